/*
 * Checks the parser of 80-column observation records by building one valid line and overwriting
 * chosen columns of it. Each altered line goes through `read_one`, which parses it and hands back
 * the single row, so a test compares just the fields its edit affects. The last two tests call the
 * parser directly, because they look at texts of several lines and at the error messages. No state
 * is shared between tests: the record is built anew and edits are made on copies.
 */
#include "vornalis/observations/mpc80.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vornalis {
namespace {

using std::nullopt;

// Writes `text` into `line` from the 1-based `column` on.
std::string put(std::string line, std::size_t column, std::string_view text) {
  // Pads a line that is too short with blanks first, since `replace` throws when its start lies
  // past the end. Columns count bytes, so a two-byte character fills two of them. `line` is taken
  // by value, which leaves the caller's record unchanged and lets calls be nested.
  if (line.size() < column - 1 + text.size()) line.resize(column - 1 + text.size(), ' ');
  line.replace(column - 1, text.size(), text);
  return line;
}

// 433 observed on 2024-01-15.5 at RA 12 30 00.000, Dec -00 30 00.00, V 18.5,
// Gaia2, station 568.
std::string base_record() {
  // Columns left blank here stand for absent fields; 6-12 stay blank, so the base record has no
  // provisional designation.
  std::string line(80, ' ');
  line = put(line, 1, "00433");
  line = put(line, 15, "C");
  line = put(line, 16, "2024 01 15.50000");
  line = put(line, 33, "12 30 00.000");
  line = put(line, 45, "-00 30 00.00");
  // One text fills three fields: 18.5 in columns 66-69, a blank in 70, the band V in 71 and the
  // catalogue letter V in 72, which reads as Gaia2.
  line = put(line, 66, "18.5 VV");
  line = put(line, 78, "568");
  return line;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed parse, or a
// row count other than one, gives a default row, so the caller's comparisons still run without
// touching a missing element.
ObservationRow read_one(const std::string& line) {
  auto rows = parse_mpc80(line);
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message());
  if (!rows || rows->size() != 1) return {};
  return rows->front();
}

TEST(Mpc80, ReadsEveryFieldOfARecord) {
  const ObservationRow row = read_one(base_record());
  EXPECT_EQ(row.perm_id, "433");
  EXPECT_EQ(row.prov_id, nullopt);
  EXPECT_EQ(row.trk_sub, nullopt);
  EXPECT_EQ(row.mode, "CCD");
  EXPECT_EQ(row.obs_time, "2024-01-15T12:00:00.000Z");
  // 12 h 30 min is 12.5 h, times 15 degrees per hour. The value is exact in binary, so it can be
  // compared with ==.
  EXPECT_EQ(row.ra, 187.5);
  // The degrees are 00, so the minus has to be taken from the sign column itself; a sign carried
  // by the parsed number would be lost.
  EXPECT_EQ(row.dec, -0.5);
  EXPECT_EQ(row.mag, 18.5);
  EXPECT_EQ(row.band, "V");
  EXPECT_EQ(row.ast_cat, "Gaia2");
  EXPECT_EQ(row.stn, "568");
  // Nothing else is read from the record.
  ObservationRow rest = row;
  // Resetting the fields checked above and comparing with a default row makes the test fail if the
  // parser fills in any further field.
  rest.perm_id = rest.mode = rest.band = rest.ast_cat = nullopt;
  rest.mag = nullopt;
  rest.obs_time = rest.stn = "";
  rest.ra = rest.dec = 0.0;
  EXPECT_EQ(rest, ObservationRow{});
}

TEST(Mpc80, Designations) {
  struct Case {
    std::string perm, prov;
    std::optional<std::string> perm_id, prov_id, trk_sub;
  };
  // In a packed number the first character counts ten thousands in base 62 (A is 10, z is 61):
  // z9999 is 61 * 10000 + 9999 = 619999. A tilde starts at 620000 with base-62 digits after it, so
  // ~000z adds 61. In K07Tf8A, K is century 20, T and A are the letters, and f8 is 41 * 10 + 8 =
  // 418; a count of 00 is left out.
  const Case cases[] = {
      {"00433", "       ", "433", nullopt, nullopt},
      {"A0000", "", "100000", nullopt, nullopt},
      {"~0000", "", "620000", nullopt, nullopt},
      {"~000z", "", "620061", nullopt, nullopt},
      {"z9999", "", "619999", nullopt, nullopt},
      {"  433", "", "433", nullopt, nullopt},
      {"~00-0", "ABC1234", nullopt, nullopt, "ABC1234"},  // not base 62
      {"A00x0", "ABC1234", nullopt, nullopt, "ABC1234"},
      {"     ", "K07Tf8A", nullopt, "2007 TA418", nullopt},
      {"     ", "J95X00A", nullopt, "1995 XA", nullopt},
      {"     ", "K07A01B", nullopt, "2007 AB1", nullopt},
      {"     ", "K07Az9B", nullopt, "2007 AB619", nullopt},
      // Years before 1925 are written as the plain year.
      {"     ", "I98A00B", nullopt, "1898 AB", nullopt},
      {"00433", "K07Tf8A", "433", "2007 TA418", nullopt},
      // Survey designations and a blank column 12 are not decoded.
      {"     ", "PLS2040", nullopt, nullopt, "PLS2040"},
      {"     ", "K07Tf8 ", nullopt, nullopt, "K07Tf8"},
      {"     ", "KX7Tf8A", nullopt, nullopt, "KX7Tf8A"},
      {"     ", "ABC1234", nullopt, nullopt, "ABC1234"},
      {"     ", " \xC3\xA9t\xC3\xA9 ", nullopt, nullopt, "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) {
    // Blank padding to the full field width keeps digits of the base record from showing through a
    // shorter text.
    std::string line = put(base_record(), 1, c.perm + std::string(5 - c.perm.size(), ' '));
    // `min` keeps the unsigned subtraction from wrapping should a text be longer than seven bytes.
    line = put(line, 6, c.prov + std::string(7 - std::min<std::size_t>(7, c.prov.size()), ' '));
    const ObservationRow row = read_one(line);
    EXPECT_EQ(row.perm_id, c.perm_id) << c.perm << "|" << c.prov;
    EXPECT_EQ(row.prov_id, c.prov_id) << c.perm << "|" << c.prov;
    EXPECT_EQ(row.trk_sub, c.trk_sub) << c.perm << "|" << c.prov;
  }
}

TEST(Mpc80, Note2Modes) {
  const std::pair<char, std::optional<std::string>> cases[] = {
      {'A', "PHO"}, {'C', "CCD"}, {'E', "CCD"}, {'H', "CCD"}, {'O', "CCD"}, {'c', "CCD"}, {'M', "MIC"},
      {'N', "VID"}, {'V', "VID"}, {'n', "VID"}, {'T', "MER"}, {'P', nullopt}, {' ', nullopt}, {'R', nullopt},
      {'X', nullopt}, {'S', nullopt}, {'B', nullopt},
  };
  // Column 15 holds the note. An unmapped one leaves the mode empty and is no error, as `read_one`
  // expects the parse to succeed.
  for (const auto& [note, mode] : cases) EXPECT_EQ(read_one(put(base_record(), 15, std::string(1, note))).mode, mode) << note;
}

TEST(Mpc80, TimesAreWrittenWithoutCarry) {
  // Hours and minutes are cut to whole numbers before the seconds are rounded to three decimals,
  // so 59.99999 s prints as 60.000 and the minute stays at 23. Out-of-range days are accepted too:
  // a negative or NaN day gives 00, and 1e300 stops at 4294967295, the largest 32-bit unsigned
  // value.
  const std::pair<std::string, std::string> cases[] = {
      {"15.5     ", "2024-01-15T12:00:00.000Z"},
      // 0.1 day is a hair under 8640 s in double precision.
      {"15.1     ", "2024-01-15T02:23:60.000Z"},
      {"15       ", "2024-01-15T00:00:00.000Z"},
      {"01.999999", "2024-01-01T23:59:59.914Z"},
      {"-1.5     ", "2024-01-00T00:00:-0.000Z"},
      {"nan      ", "2024-01-00T00:00:   nanZ"},
      {"1e300    ", "2024-01-4294967295T4294967295:12:48.000Z"},
  };
  for (const auto& [day, want] : cases) EXPECT_EQ(read_one(put(base_record(), 24, day)).obs_time, want) << day;
  // The year is padded with zeros to four characters, the sign included.
  EXPECT_EQ(read_one(put(base_record(), 16, "  -5")).obs_time.substr(0, 8), "-005-01-");
}

TEST(Mpc80, AnglesPhotometryCatalogueAndStation) {
  // 36 s of right ascension is 0.01 h, hence 0.15 degrees.
  EXPECT_EQ(read_one(put(base_record(), 33, "00 00 36.000")).ra, 0.15);
  EXPECT_EQ(read_one(put(base_record(), 45, "+45 00 00.00")).dec, 45.0);
  EXPECT_EQ(read_one(put(base_record(), 45, " 45 00 00.00")).dec, 45.0);
  // Six blanks also wipe the band in column 71; the five in the next check stop at column 70 and
  // leave it.
  EXPECT_EQ(read_one(put(base_record(), 66, "      ")).mag, nullopt);
  EXPECT_EQ(read_one(put(base_record(), 66, "     ")).band, "V");  // a band without a magnitude
  // An unreadable magnitude is dropped and the row kept, whereas unreadable angles make the whole
  // parse fail.
  EXPECT_EQ(read_one(put(base_record(), 66, "17.x ")).mag, nullopt);
  EXPECT_EQ(read_one(put(base_record(), 71, " ")).band, nullopt);
  EXPECT_EQ(read_one(put(base_record(), 72, "5")).ast_cat, nullopt);
  EXPECT_EQ(read_one(put(base_record(), 72, "[")).ast_cat, nullopt);
  EXPECT_EQ(read_one(put(base_record(), 72, "V")).ast_cat, "Gaia2");
  EXPECT_EQ(read_one(put(base_record(), 78, " G9")).stn, "G9");
  // Columns past 80 are not read.
  EXPECT_EQ(read_one(base_record() + "extra").stn, "568");
}

TEST(Mpc80, StarCatalogueLetters) {
  const std::string upper[] = {"AC",     "SAO1984", "SAO",    "AGK3",  "FK4",    "ACRS",   "LickGas",
                               "Ida93",  "Perth70", "COSMOS", "Yale",  "2MASS",  "GSC2.3", "SDSS7",
                               "SSTRC1", "MPOSC3",  "CMC15",  "SSTRC4", "URAT1", "URAT2",  "Gaia1",
                               "Gaia2",  "Gaia3",   "Gaia3E", "UCAC5", "ATLAS2"};
  const std::string lower[] = {"USNOA1", "USNOSA1", "USNOA2", "USNOSA2", "UCAC1", "Tyc1",  "Tyc2",
                               "GSC1.0", "GSC1.1",  "GSC1.2", "GSC2.2",  "ACT",   "GSCACT", "SDSS8",
                               "USNOB1", "PPM",     "UCAC4",  "UCAC2",   "USNOB2", "PPMXL", "UCAC3",
                               "NOMAD",  "CMC14",   "Hip2",   "Hip1",    "GSC"};
  // The tables are indexed by distance from 'A' and 'a', so the order of their entries is the
  // mapping itself.
  for (int i = 0; i < 26; ++i) {
    EXPECT_EQ(star_catalog_name(static_cast<char>('A' + i)), upper[i]);
    EXPECT_EQ(star_catalog_name(static_cast<char>('a' + i)), lower[i]);
  }
  // Includes the direct neighbours of both letter ranges (@ and [, ` and {) to catch bounds off by
  // one, and bytes above 0x7F, which are negative where char is signed.
  for (const char c : std::string("0123456789[\\]^_`{ @~\x80\xff")) EXPECT_EQ(star_catalog_name(c), nullopt) << c;
}

TEST(Mpc80, LinesSkippedAndNumbered) {
  const std::string good = base_record();
  // Mixes LF and CRLF endings, and the last record has no line end, yet must still be read.
  const std::string text =
      "# comment\n!note\r\n\n   \t\n" + good + "\r\n" + put(good, 1, "00434") + "\n" + put(good, 1, "00435");
  const auto rows = parse_mpc80(text);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].perm_id, "433");
  EXPECT_EQ((*rows)[2].perm_id, "435");
  // A text without records is a success with no rows, not an error.
  EXPECT_TRUE(parse_mpc80("").value().empty());
  EXPECT_TRUE(parse_mpc80("\n\n").value().empty());
}

TEST(Mpc80, ErrorsQuoteTheRawColumns) {
  const std::string good = base_record();
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {put(put(good, 1, "     "), 6, "       "), "MPC 80-col line 1: no designation in columns 1-12"},
      {put(good, 16, "    "), "MPC 80-col line 1: bad year: '    '"},
      {put(good, 16, "20x4"), "MPC 80-col line 1: bad year: '20x4'"},
      {put(good, 21, "-1"), "MPC 80-col line 1: bad month: '-1'"},
      {put(good, 24, "15.5.0   "), "MPC 80-col line 1: bad day: '15.5.0   '"},
      {put(good, 33, "1x"), "MPC 80-col line 1: bad RA hours: '1x'"},
      {put(good, 36, "  "), "MPC 80-col line 1: bad RA minutes: '  '"},
      {put(good, 39, "0x.000"), "MPC 80-col line 1: bad RA seconds: '0x.000'"},
      {put(good, 46, "0x"), "MPC 80-col line 1: bad Dec degrees: '0x'"},
      {put(good, 49, "3x"), "MPC 80-col line 1: bad Dec minutes: '3x'"},
      {put(good, 51, " 0x.00"), "MPC 80-col line 1: bad Dec seconds: ' 0x.00'"},
      {put(good, 78, "   "), "MPC 80-col line 1: missing observatory code in columns 78-80"},
      // A line bad in both date and station reports the date.
      {put(put(good, 16, "    "), 78, "   "), "MPC 80-col line 1: bad year: '    '"},
      // A record cut after column 70 is padded and fails on the station.
      {good.substr(0, 70), "MPC 80-col line 1: missing observatory code in columns 78-80"},
      // An indented comment is a record.
      {"# fine\n #comment", "MPC 80-col line 2: bad year: '    '"},
      {good + "\r\n\r\n" + put(good, 16, "    "), "MPC 80-col line 3: bad year: '    '"},
      // A two-byte character across the edge of columns 16-19 and 70/71.
      {put(good, 19, "\xC3\xA9"), "MPC 80-col line 1: multi-byte character crosses the edge of columns 16-19"},
      {put(good, 71, "\xC3\xA9"), "MPC 80-col line 1: multi-byte character crosses the edge of column 71"},
      {put(good, 80, "\xE3\x80\x80"), "MPC 80-col line 1: multi-byte character crosses the edge of columns 78-80"},
  };
  for (const auto& c : cases) {
    const auto rows = parse_mpc80(c.text);
    // Stops here if the parse succeeded, since there would be no error to read below.
    ASSERT_FALSE(rows.has_value()) << c.message;
    EXPECT_EQ(rows.error().message(), c.message);
  }
  // `debug()` spells out the variant with its members, while `message()` gives the sentence for
  // the user; an I/O error carries no line number.
  EXPECT_EQ((Mpc80Error{Mpc80Error::Line{"bad year: '    '", 2}}.debug()),
            "Line { message: \"bad year: '    '\", line: 2 }");
  EXPECT_EQ((Mpc80Error{Mpc80Error::Io{"gone"}}.message()), "MPC 80-col I/O error: gone");
}

}  // namespace
}  // namespace vornalis
