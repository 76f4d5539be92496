/*
 * Feeds literal ADES pipe-separated text to read_ades and compares the optical and radar rows, or
 * the exact error text, that come back. Two helpers unwrap the result, one for text that must read
 * and one for text that must fail. The later tests go below that level and call the star-count,
 * header-keyword, table-kind and error-text pieces directly. The tests share no state and can run
 * in any order.
 */
#include "vornalis/observations/ades.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace vornalis {
namespace {

using std::nullopt;

// EXPECT is used because the fatal ASSERT macros need a function returning void. After a failed
// read the caller therefore goes on with empty rows, and its own size checks have to stop it.
AdesRows read_ok(const std::string& text) {
  auto rows = read_ades(text);
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message());
  return rows ? std::move(*rows) : AdesRows{};
}

// Text that reads after all gives an empty string, which matches none of the expected messages, so
// the caller's comparison fails too.
std::string read_error(const std::string& text) {
  const auto rows = read_ades(text);
  EXPECT_FALSE(rows.has_value()) << text;
  return rows ? "" : rows.error().message();
}

// Padding around names and cells is trimmed, while the blank inside "2004 MN4" stays. Nothing in
// the expected row comes from the delay and rmsdist columns: they are accepted as field names, and
// the delay does not turn a table with ra and dec into a radar one.
TEST(AdesPsv, OpticalRowTakesEveryColumn) {
  const std::string text =
      "# version=2017\n"
      "permID |provID|trkSub|obsID|obsSubID|trkID|mode|stn|prog|sys|ctr|pos1|pos2|pos3|obsTime|ra|dec|rmsRA|rmsDec|"
      "rmsCorr|astCat|mag|rmsMag|band|photCat|photAp|logSNR|seeing|exp|rmsFit|nStars|notes|remarks|delay|rmsdist\n"
      "  433 | 2004 MN4 |trk1|oid|sub|tid| CCD |C51|01|ICRF_KM|399|1.5|-2.5|3e3|2024-01-15T12:00:00.000Z|"
      "187.5|-0.5|0.1|0.2|-0.3|Gaia2|18.5|0.05|V|Gaia3|1.5|2.25|1.1|30|0.12|+17|K|a remark|5|7\n";
  const auto [optical, radar] = read_ok(text);
  ASSERT_EQ(optical.size(), 1u);
  EXPECT_TRUE(radar.empty());
  ObservationRow want;
  want.perm_id = "433";
  want.prov_id = "2004 MN4";
  want.trk_sub = "trk1";
  want.obs_id = "oid";
  want.obs_sub_id = "sub";
  want.trk_id = "tid";
  want.mode = "CCD";
  want.stn = "C51";
  // Stays text, so the leading zero survives.
  want.prog = "01";
  want.sys = "ICRF_KM";
  want.ctr = 399;
  want.pos1 = 1.5;
  want.pos2 = -2.5;
  want.pos3 = 3000;
  want.obs_time = "2024-01-15T12:00:00.000Z";
  want.ra = 187.5;
  want.dec = -0.5;
  want.rms_ra = 0.1;
  want.rms_dec = 0.2;
  want.rms_corr = -0.3;
  want.ast_cat = "Gaia2";
  want.mag = 18.5;
  want.rms_mag = 0.05;
  want.band = "V";
  want.phot_cat = "Gaia3";
  want.phot_ap = 1.5;
  want.log_snr = 2.25;
  want.seeing = 1.1;
  want.exp = 30;
  want.rms_fit = 0.12;
  want.n_stars = 17;
  want.notes = "K";
  want.remarks = "a remark";
  // Whole-row equality also catches a cell stored in the wrong member.
  EXPECT_EQ(optical[0], want);
}

// The filled value cell decides the observable: the first row has a delay and blank Doppler cells,
// the other two the reverse. The last two rows end one cell short of the header, which is
// accepted.
TEST(AdesPsv, RadarRows) {
  const std::string text =
      "# version=2017\n"
      "permID|provID|trkSub|trx|rcv|obsTime|delay|rmsDelay|doppler|rmsDoppler|frq|com|logSNR|remarks|mode\n"
      "433||| -14| 253|2024-01-15T12:00:00Z|1234.5678|0.5|||8560|1|3.5|echo|RAD\n"
      "|2004 MN4|t|-14|-14|2024-01-16T00:00:00Z|||-12345.6|0.25|2380|0||\n"
      "433|||-14|-14|2024-01-17T00:00:00Z|||1.0|0.1|2380|||\n";
  const auto [optical, radar] = read_ok(text);
  EXPECT_TRUE(optical.empty());
  ASSERT_EQ(radar.size(), 3u);
  RadarObservationRow delay;
  delay.observable = RadarObservable::Delay;
  // The cell's number is kept as written, whereas read_radar_record scales its delays.
  delay.value = 1234.5678;
  delay.sigma = 0.5;
  delay.log_snr = 3.5;
  delay.trx = "-14";
  delay.rcv = "253";
  delay.obs_time = "2024-01-15T12:00:00Z";
  delay.perm_id = "433";
  delay.remarks = "echo";
  delay.frq = 8560;
  delay.com = true;
  EXPECT_EQ(radar[0], delay);
  RadarObservationRow doppler;
  doppler.observable = RadarObservable::Doppler;
  doppler.value = -12345.6;
  doppler.sigma = 0.25;
  doppler.trx = doppler.rcv = "-14";
  doppler.obs_time = "2024-01-16T00:00:00Z";
  doppler.prov_id = "2004 MN4";
  doppler.trk_sub = "t";
  doppler.frq = 2380;
  doppler.com = false;
  EXPECT_EQ(radar[1], doppler);
  // The com cell has three outcomes: "1" gave true, "0" gave false, and a blank one stays empty
  // rather than becoming false.
  EXPECT_EQ(radar[2].com, nullopt);
}

// Row 3 falls in a block with no field-name line yet, and row 4 follows a new one. The radar table
// then takes over without a "#" line between, and row 5 shows that optical reading resumes after
// it.
TEST(AdesPsv, BlocksKeepTextOrder) {
  const std::string row = "|C51|2024-01-15T00:00:00Z|10|20\n";
  const std::string OPTICAL_HEADER = "permID|stn|obsTime|ra|dec\n";
  const std::string text =
      "# version=2017\n"
      "# observatory\n! mpcCode C51\n" +
      OPTICAL_HEADER + "1" + row + "2" + row +
      "# observatory\n! mpcCode 568\n"
      "3" + row +  // no field-name line since the block closed: ignored
      OPTICAL_HEADER + "4" + row +
      "trx|rcv|obsTime|delay|rmsDelay|frq\n"
      "-14|-14|2024-01-15T00:00:00Z|1|2|8560\n"
      "# observatory\n" +
      OPTICAL_HEADER + "5" + row;
  const auto [optical, radar] = read_ok(text);
  std::vector<std::string> ids;
  // A row without an id appears as "?", so the list comparison reports it in its place.
  for (const auto& r : optical) ids.push_back(r.perm_id.value_or("?"));
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "4", "5"}));
  EXPECT_EQ(radar.size(), 1u);
}

// Everything here must read without an error, even where no row results.
TEST(AdesPsv, LinesAndCellsThatAreNotRows) {
  struct Case {
    const char* what;
    std::string text;
    // Expected optical rows; the radar list must be empty in each case, even for the table with
    // trx, rcv and delay.
    std::size_t n_optical;
  };
  const std::string row = "433||C51|2024-01-15T00:00:00Z|10|20\n";
  const std::string header = "permID|provID|stn|obsTime|ra|dec\n";
  // In the rmsDist case the unknown name keeps the whole line from counting as a field-name line,
  // so the row after it has no table and is skipped. The literal with the ideographic space is
  // split before 433 because a hex escape takes in every hex digit that follows it.
  const Case cases[] = {
      {"version only", "# version=2017\n", 0},
      {"empty text", "", 0},
      {"blank lines", "\n  \n\t\n", 0},
      {"data before header", "# version=2017\n" + row + header + row, 1},
      {"rmsDist without header", "# version=2017\npermID|rmsDist|stn|obsTime|ra|dec\n" + row, 0},
      {"radar table with ra and dec is optical",
       "# version=2017\ntrx|rcv|stn|obsTime|ra|dec|delay\n-14|-14|C51|2024-01-15T00:00:00Z|1|2|3\n", 1},
      {"CRLF", "# version=2017\r\n" + header + "433||C51|2024-01-15T00:00:00Z|10|20\r\n", 1},
      {"NBSP and ideographic space trimmed",
       "\xC2\xA0# version=2017\n" + header + "\xE3\x80\x80" "433\xC2\xA0||C51|2024-01-15T00:00:00Z|10|20\n", 1},
      {"trailing bar and extra pieces", "# version=2017\n" + header + "433||C51|2024-01-15T00:00:00Z|10|20|x|\n", 1},
      {"free text, keyword and comment lines",
       "# version=2017\n#nospace\nfree text\n! \n!x y\n# comment\n! line hello there\n" + header + row, 1},
      {"marker after leading blank", "   provID|stn|obsTime|ra|dec\n" "X|C51|2024-01-15T00:00:00Z|1|2\n", 1},
  };
  for (const auto& c : cases) {
    const auto [optical, radar] = read_ok(c.text);
    EXPECT_EQ(optical.size(), c.n_optical) << c.what;
    EXPECT_TRUE(radar.empty()) << c.what;
  }
  // A row with "ra" blank keeps 0.0; duplicate columns: the later non-empty cell wins.
  const auto [optical, radar] =
      read_ok("# version=2017\npermID|stn|obsTime|ra|dec|mag|mag\n433|C51|2024-01-15T00:00:00Z||20|1|2\n"
              "434|C51|2024-01-15T00:00:00Z||20|3|\n");
  ASSERT_EQ(optical.size(), 2u);
  // A blank ra cell is accepted, whereas a table without the ra column fails, as the failure cases
  // below show.
  EXPECT_EQ(optical[0].ra, 0.0);
  EXPECT_EQ(optical[0].dec, 20.0);
  // Cells "1|2" give 2, while "3|" gives 3 because the blank second cell does not erase the first.
  EXPECT_EQ(optical[0].mag, 2.0);
  EXPECT_EQ(optical[1].mag, 3.0);
  EXPECT_EQ(optical[0].obs_time, "2024-01-15T00:00:00Z");
}

TEST(AdesPsv, NStarsTruncatesAndSaturates) {
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {"12", 12},          {"+12", 12},        {"12.7", 12},          {"-3", 0},      {"0", 0},
      {"4294967295", 4294967295u}, {"4294967296", 4294967295u}, {"1e30", 4294967295u}, {"nan", 0},
      {"-inf", 0},         {"inf", 4294967295u}, {" 7 ", 7},        {"abc", nullopt}, {"0x10", nullopt},
      {"nan(1)", nullopt}, {"7 stars", nullopt},
  };
  for (const auto& [cell, want] : cases) {
    const auto got = parse_n_stars(cell, 4);
    if (want) {
      ASSERT_TRUE(got.has_value()) << cell;
      EXPECT_EQ(*got, *want) << cell;
    } else {
      ASSERT_FALSE(got.has_value()) << cell;
      // The bare text, without the "Invalid argument: PSV parse error:" that read_ades puts in
      // front; the 4 passed above comes back as the line number.
      EXPECT_EQ(got.error().message(),
                "line 4: cannot parse '" + cell + "' as integer for 'nStars'");
    }
  }
}

// Texts are compared whole, so a change of wording, line number or order of checks shows here.
TEST(AdesPsv, FailuresAndTheirTexts) {
  const std::string radar_header = "trx|rcv|obsTime|delay|rmsDelay|doppler|rmsDoppler|frq|com\n";
  struct Case {
    std::string text;
    std::string message;
  };
  // The row "-14|-14|t|1||2||8560|" has both values and lacks both sigmas; it is reported for the
  // two values, so that check precedes the sigma check. In the last two cases the year comes from
  // columns 16 to 19: "obs/x.psv" ends before them and gives blanks, while "permID |stn|obsTime"
  // has "Time" there. The blank before its first bar keeps that line from being a marker.
  const Case cases[] = {
      {"permID|stn|obsTime|ra|dec\n||||", "Invalid argument: PSV parse error: line 2: missing required field 'stn'"},
      {"# version=2017\npermID|stn|obsTime|ra|dec\n433|C51||1|2",
       "Invalid argument: PSV parse error: line 3: missing required field 'obsTime'"},
      {"# version=2017\npermID|stn|obsTime|ra|dec|rmsRA\n433|C51|t|1|2|12.5x",
       "Invalid argument: PSV parse error: line 3: cannot parse '12.5x' as float for 'rmsRA'"},
      {"# version=2017\npermID|stn|obsTime|ra|dec|pos1\n433|C51|t|1|2|0x1p3",
       "Invalid argument: PSV parse error: line 3: cannot parse '0x1p3' as float for 'pos1'"},
      {"# version=2017\npermID|stn|obsTime|ra|dec\n433|C51|t|ten|2",
       "Invalid argument: PSV parse error: line 3: cannot parse 'ten' as float for 'ra'"},
      {"# version=2017\npermID|stn|obsTime|ra|dec|nStars\n433|C51|t|1|2|many",
       "Invalid argument: PSV parse error: line 3: cannot parse 'many' as integer for 'nStars'"},
      // Radar checks, in their order.
      {"# version=2017\n" + radar_header + "||||||||", "Invalid argument: PSV parse error: line 3: missing required field 'trx'"},
      {"# version=2017\n" + radar_header + "-14||||||||", "Invalid argument: PSV parse error: line 3: missing required field 'rcv'"},
      {"# version=2017\n" + radar_header + "-14|-14|||||||",
       "Invalid argument: PSV parse error: line 3: missing required field 'obsTime'"},
      {"# version=2017\n" + radar_header + "-14|-14|t|1|2||||",
       "Invalid argument: PSV parse error: line 3: missing required field 'frq'"},
      {"# version=2017\n" + radar_header + "-14|-14|t|1||2||8560|",
       "Invalid argument: PSV parse error: line 3: radar record has both a delay and a Doppler value (only one is "
       "allowed)"},
      {"# version=2017\n" + radar_header + "-14|-14|t|||||8560|",
       "Invalid argument: PSV parse error: line 3: radar record has neither a delay nor a Doppler value"},
      {"# version=2017\n" + radar_header + "-14|-14|t|1||||8560|",
       "Invalid argument: PSV parse error: line 3: missing required field 'rmsDelay'"},
      {"# version=2017\n" + radar_header + "-14|-14|t|||1||8560|",
       "Invalid argument: PSV parse error: line 3: missing required field 'rmsDoppler'"},
      {"# version=2017\n" + radar_header + "-14|-14|t|1|2|||8560|2",
       "Invalid argument: PSV parse error: line 3: cannot parse '2' as integer for 'com'"},
      // The first failing line ends the read; lines are counted with blanks and comments.
      {"# version=2017\n\n# comment\r\npermID|stn|obsTime|ra|dec\n433|C51|t|1|2\n433||t|1|2\n",
       "Invalid argument: PSV parse error: line 6: missing required field 'stn'"},
      {"# version=2017\npermID|stn|obsTime|ra|dec\n433|C51|t|1|2\xff\n",
       "Invalid argument: PSV parse error: I/O error: stream did not contain valid UTF-8"},
      // rmsDist (capital D) is no field name: the line is data under the last header.
      {"# version=2017\npermID|provID|stn|obsTime|ra|dec\npermID|rmsDist|stn|obsTime|ra|dec\n",
       "Invalid argument: PSV parse error: line 3: cannot parse 'ra' as float for 'ra'"},
      // Data under a field-name line that makes no table.
      {"# version=2017\npermID|stn|obsTime|ra|mag\n433|C51|2024-01-15T00:00:00Z|1|2\n",
       "Invalid argument: PSV parse error: line 3: missing required field 'dec'"},
      {"permID|ra\n1|x\n", "Invalid argument: PSV parse error: line 2: missing required field 'dec'"},
      {"permID|stn|obsTime|dec\n433|C51|t|2\n", "Invalid argument: PSV parse error: line 2: missing required field 'ra'"},
      // No marker: the text is 80-column records. A path is text, not a file.
      {"obs/x.psv", "Invalid argument: MPC80 parse error: MPC 80-col line 1: bad year: '    '"},
      {"permID |stn|obsTime|ra|dec\n", "Invalid argument: MPC80 parse error: MPC 80-col line 1: bad year: 'Time'"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

// One header is built up call by call, so later expectations depend on the earlier calls.
TEST(AdesPsv, HeaderKeywords) {
  AdesHeader header;
  // A keyword outside any section changes nothing.
  apply_header_keyword(header, nullopt, "name", "nobody");
  EXPECT_EQ(header, AdesHeader{});
  apply_header_keyword(header, "observatory", "name", "Mt. Lemmon");
  ASSERT_TRUE(header.observatory.has_value());
  // The section comes into being with its first keyword, and the code not yet given is empty text.
  EXPECT_EQ(header.observatory->mpc_code, "");
  apply_header_keyword(header, "observatory", "mpcCode", "G96");
  EXPECT_EQ(header.observatory, (AdesObservatory{"G96", "Mt. Lemmon"}));
  apply_header_keyword(header, "submitter", "institution", "LPL");
  apply_header_keyword(header, "submitter", "name", "A. B.");
  // A repeated name replaces the earlier one and leaves the institution alone.
  apply_header_keyword(header, "submitter", "name", "C. D.");
  EXPECT_EQ(header.submitter, (AdesSubmitter{"C. D.", "LPL"}));
  // In the list sections each name is appended instead, and the initials key adds nothing.
  apply_header_keyword(header, "observers", "name", "X");
  apply_header_keyword(header, "observers", "name", "Y");
  apply_header_keyword(header, "observers", "initials", "Z");
  apply_header_keyword(header, "measurers", "name", "M");
  apply_header_keyword(header, "comment", "line", "first");
  apply_header_keyword(header, "comment", "line", "second");
  EXPECT_EQ(header.observers, (std::vector<std::string>{"X", "Y"}));
  EXPECT_EQ(header.measurers, (std::vector<std::string>{"M"}));
  EXPECT_EQ(header.comments, (std::vector<std::string>{"first", "second"}));
  apply_header_keyword(header, "telescope", "unknown", "x");
  EXPECT_EQ(header.telescope, AdesTelescope{});  // created empty by any key
  apply_header_keyword(header, "telescope", "aperture", "1.5");
  apply_header_keyword(header, "telescope", "fRatio", "1.6");
  apply_header_keyword(header, "telescope", "fRatio", "fast");  // unreadable: empty again
  apply_header_keyword(header, "telescope", "pixelScale", "1e0");
  apply_header_keyword(header, "telescope", "design", "Reflector");
  apply_header_keyword(header, "telescope", "detector", "CCD");
  apply_header_keyword(header, "telescope", "filter", "none");
  apply_header_keyword(header, "telescope", "arraySize", "10k x 10k");
  EXPECT_EQ(header.telescope, (AdesTelescope{1.5, nullopt, 1.0, "Reflector", "CCD", "none", "10k x 10k"}));
  apply_header_keyword(header, "software", "astrometry", "a");
  apply_header_keyword(header, "software", "photometry", "p");
  apply_header_keyword(header, "software", "fitOrder", "3");
  apply_header_keyword(header, "software", "objectDetection", "o");
  EXPECT_EQ(header.software, (AdesSoftware{"a", "p", "3", "o"}));
  // Unlike the telescope, this section is not created by the keyword.
  apply_header_keyword(header, "fundingSource", "name", "ignored");
  EXPECT_EQ(header.funding_source, nullopt);
}

TEST(AdesPsv, TableKinds) {
  const auto kind = [](std::vector<std::string> names) {
    ColumnHeader header;
    for (std::size_t i = 0; i < names.size(); ++i) header.emplace_back(i, names[i]);
    return classify_table(header);
  };
  // The pair ra and dec makes a table optical in any order, even beside a delay. Without the pair,
  // a delay or doppler column makes it radar, even next to a lone ra.
  EXPECT_EQ(kind({"ra", "dec"}), TableKind::Optical);
  EXPECT_EQ(kind({"dec", "delay", "ra"}), TableKind::Optical);
  EXPECT_EQ(kind({"ra", "doppler"}), TableKind::Radar);
  EXPECT_EQ(kind({"delay"}), TableKind::Radar);
  EXPECT_EQ(kind({"ra", "stn"}), TableKind::Other);
  EXPECT_EQ(kind({}), TableKind::Other);
}

TEST(AdesPsv, ErrorDebugForms) {
  // The inner parentheses are needed because the preprocessor does not group by braces and would
  // split the macro's arguments at the commas.
  EXPECT_EQ((PsvError{PsvError::FloatParse{3, "rmsRA", "12.5x"}}.debug()),
            "FloatParse { line: 3, field: \"rmsRA\", value: \"12.5x\" }");
  EXPECT_EQ(PsvError{PsvError::NoHeader{}}.message(), "no data table header found");
}

}  // namespace
}  // namespace vornalis
