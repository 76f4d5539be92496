/*
 * Checks how JSON answers become radar and observation rows, and the request body sent for the
 * latter. Radar rows are read either from an object or in place from a table of names and values,
 * and both ways must agree. For observations, ades_frame finds the array in the answer and
 * ades_object_to_row maps each element. The cached form does the same in one pass over the text,
 * so its tests run the step-by-step reading beside it and compare the rows.
 */
#include "vornalis/queries/astrometry_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <expected>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "damaged_text.hpp"
#include "queries/cached_ades.hpp"

namespace vornalis {
namespace {

using nlohmann::json;

// A complete row that reads successfully; the tests change one or two columns of it, so a refusal
// can be put down to that change.
json delay_row() {
  return json{{"des", "2004 VB"}, {"epoch", "2012-01-01 12:00:00"}, {"value", "1234.5"}, {"sigma", "0.25"},
              {"units", "us"},    {"freq", "8560"},                 {"rcvr", "-14"},     {"xmit", "-14"},
              {"bp", "C"}};
}

// Takes the row by value, so the caller's base row stays as it was. A discarded value removes the
// key, and any other value sets or adds it.
json with(json row, const std::string& key, const json& value) {
  if (value.is_discarded())
    row.erase(key);
  else
    row[key] = value;
  return row;
}

// Stands for a missing key. Null cannot do that job, because a column that is present but null is
// a case of its own.
const json kAbsent = json(json::value_t::discarded);

TEST(ReadRadarRecord, DelayAndDopplerRowsInTheirUnits) {
  const auto delay = read_radar_record(delay_row());
  ASSERT_TRUE(delay);
  EXPECT_EQ(delay->observable, RadarObservable::Delay);
  // The units "us" scale the value to seconds. The product is written out so that the exact
  // comparison sees the same floating-point rounding.
  EXPECT_EQ(delay->value, 1234.5 * 1e-6);
  EXPECT_EQ(delay->sigma, 0.25);  // microseconds, never rescaled
  EXPECT_EQ(delay->trx, "253");
  EXPECT_EQ(delay->rcv, "253");
  EXPECT_EQ(delay->obs_time, "2012-01-01T12:00:00Z");
  // The designation goes here whatever its form, and prov_id stays empty.
  EXPECT_EQ(delay->perm_id, "2004 VB");
  EXPECT_EQ(delay->frq, 8560.0);
  EXPECT_EQ(delay->com, true);
  EXPECT_FALSE(delay->log_snr || delay->prov_id || delay->trk_sub || delay->remarks);

  // With units "Hz" the value is not scaled, and a JSON number serves as well as text.
  const auto doppler = read_radar_record(with(with(delay_row(), "units", "Hz"), "value", -1.5e4));
  ASSERT_TRUE(doppler);
  EXPECT_EQ(doppler->observable, RadarObservable::Doppler);
  EXPECT_EQ(doppler->value, -1.5e4);
  EXPECT_EQ(doppler->sigma, 0.25);
}

// Each case changes one column and asks whether a record still results. Station numbers must be
// integers from the known set: -14 reads, while -14.0, 14 and "+-14" do not. A missing bp or a des
// that is no string does not cost the record.
TEST(ReadRadarRecord, ColumnCases) {
  struct Case {
    const char* name;
    std::string key;
    json value;
    bool readable;
  };
  const std::vector<Case> cases{
      {"value padded", "value", " 12.5 ", true},
      {"value null", "value", nullptr, false},
      {"value text", "value", "12,5", false},
      {"sigma absent", "sigma", kAbsent, false},
      {"units lower case", "units", "hz", false},
      {"units absent", "units", kAbsent, false},
      {"xmit number", "xmit", -14, true},
      {"xmit plus text", "xmit", "+-14", false},
      {"xmit with fraction", "xmit", -14.0, false},
      {"xmit unknown station", "xmit", -3, false},
      {"xmit positive", "xmit", 14, false},
      {"rcvr beyond 64 bits", "rcvr", "-99999999999999999999", false},
      {"epoch number", "epoch", 2012, false},
      {"freq absent", "freq", kAbsent, false},
      {"des number", "des", 5, true},
      {"bp absent", "bp", kAbsent, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_radar_record(with(delay_row(), c.key, c.value)).has_value(), c.readable);
  }
  // The numeric des is dropped rather than turned into text.
  EXPECT_FALSE(read_radar_record(with(delay_row(), "des", 5))->perm_id);
  EXPECT_FALSE(read_radar_record(json::array()));
}

TEST(ReadRadarRecord, StationsFlagsAndEpochs) {
  const std::vector<std::pair<int, const char*>> stations{{-1, "251"},  {-2, "254"},  {-9, "256"}, {-13, "252"},
                                                          {-14, "253"}, {-25, "257"}, {-38, "255"}};
  // A station number gives the same code as a JSON integer or as text, on either end of the path.
  for (const auto& [number, code] : stations) {
    EXPECT_EQ(read_radar_record(with(delay_row(), "xmit", number))->trx, code);
    EXPECT_EQ(read_radar_record(with(delay_row(), "rcvr", std::to_string(number)))->rcv, code);
  }
  // Just the exact letters "C" and "P" give a flag. Other values leave it empty, and the record
  // still reads.
  const std::vector<std::pair<json, std::optional<bool>>> flags{
      {"C", true}, {"P", false}, {"c", std::nullopt}, {"CP", std::nullopt}, {1, std::nullopt}, {kAbsent, std::nullopt}};
  for (const auto& [bp, com] : flags) EXPECT_EQ(read_radar_record(with(delay_row(), "bp", bp))->com, com) << bp;
  // The outer blanks go, the first inner blank becomes "T" and the rest is kept, so the stray " x"
  // stays in front of the added "Z".
  EXPECT_EQ(radar_epoch_to_iso(" 2012-01-01 12:00:00 x "), "2012-01-01T12:00:00 xZ");
  EXPECT_EQ(radar_epoch_to_iso("2012-01-01T12:00:00"), "2012-01-01T12:00:00Z");
}

// The table's rows as objects, after checking that each reads in place as it
// reads from its object.
std::expected<std::vector<json>, JplQueryError> radar_row_objects(const json& response) {
  const auto table = RadarTable::of(response);
  if (!table) return std::unexpected(table.error());
  std::vector<json> rows;
  // Rows that give no record are compared as well: both readings must then agree on that too.
  for (std::size_t i = 0; i < table->size(); ++i) {
    rows.push_back(table->row_object(i));
    EXPECT_EQ(read_radar_record(*table, i), read_radar_record(rows.back()));
  }
  return rows;
}

TEST(RadarTable, FieldsPairWithRowValues) {
  // A number among the names shifts the pairing: "value" labels the number's
  // column and the last value has no name.
  const json response{{"fields", {"des", 7, "value", "units"}},
                      {"data", {{"a", "x", "1.5", "us", "dropped"}, "not a row", {"b"}, {"c", "y", "2", "Hz", "z", "w"}}}};
  // With the 7 left out, the names are des, value and units, and they pair with "a", "x" and "1.5"
  // by position. The text element in the data is skipped, so four elements give three rows, and
  // the short row has just the names it has values for.
  const auto rows = radar_row_objects(response);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], (json{{"des", "a"}, {"value", "x"}, {"units", "1.5"}}));
  EXPECT_EQ((*rows)[1], (json{{"des", "b"}}));
  // A name given twice takes its later value.
  const auto twice = radar_row_objects(json{{"fields", {"des", "des"}}, {"data", {{"a", "b"}, {"c"}}}});
  // In the second row the repeated name has no value, so the earlier one, "c", stands.
  EXPECT_EQ(*twice, (std::vector<json>{json{{"des", "b"}}, json{{"des", "c"}}}));
  // Whole rows read in place as from their objects, a name given twice included.
  json fields = json::array({"units", "value", "sigma", "des", "xmit", "rcvr", "epoch", "freq", "bp", "xmit"});
  // The name xmit is given twice. The first row reaches the second one and takes -9, station 256;
  // the next row stops at bp and keeps -1, station 251. The third lacks required columns and gives
  // no record.
  const json table = {{"us", "1", "2", "d", "-1", "-2", "2012-01-01 00:00:00", "8560", "P", "-9"},
                     {"Hz", 3.5, "2", "d", "-1", "-2", "2012-01-01 00:00:00", "8560", "C"},
                     {"us", "1", "2"}};
  const auto objects = radar_row_objects(json{{"fields", fields}, {"data", table}});
  ASSERT_EQ(objects->size(), 3u);
  EXPECT_EQ(read_radar_record((*objects)[0])->trx, "256");
  EXPECT_EQ(read_radar_record((*objects)[1])->trx, "251");
  EXPECT_FALSE(read_radar_record((*objects)[2]));

  // A missing list of names, one that is no array, and an answer that is no object share one
  // message.
  for (const json& bad : {json{{"data", json::array()}}, json{{"fields", "des"}}, json::array(), json("x")})
    EXPECT_EQ(radar_row_objects(bad).error().message(), "sb_radar: missing field 'fields'") << bad;
  // Unlike the names, the data may be missing or of the wrong type: the table is then empty, not
  // an error.
  for (const json& none : {json{{"fields", {"des"}}}, json{{"fields", {"des"}}, {"data", json::array()}},
                           json{{"fields", {"des"}}, {"data", json::object()}}})
    EXPECT_TRUE(radar_row_objects(none)->empty()) << none;
}

// The text is compared exactly, so member order and the lack of white space count.
TEST(MpcRequestBody, CompactWithTheDesignationEscaped) {
  EXPECT_EQ(mpc_request_body("2019 AB"), R"({"desigs":["2019 AB"],"output_format":["ADES_DF"]})");
  EXPECT_EQ(mpc_request_body("a\"b\\c"), R"({"desigs":["a\"b\\c"],"output_format":["ADES_DF"]})");
}

// The cases fix the order of the checks: top-level array, at least one element, an error member,
// then the ADES_DF array. An error therefore wins even beside a good frame, and one that is no
// string becomes "unknown error".
TEST(AdesFrame, ShapeChecksWithTheirTexts) {
  const json frame = json::array({json{{"x", 1}}});
  const std::vector<std::pair<json, std::string>> failures{
      {json::object({{"ADES_DF", frame}}), "unexpected response: expected top-level JSON array"},
      {json::array(), "API error: 2019 AB: no results returned"},
      {json::array({json{{"error", "no such object"}, {"ADES_DF", frame}}}), "API error: 2019 AB: no such object"},
      {json::array({json{{"error", 3}}}), "API error: 2019 AB: unknown error"},
      {json::array({json{{"ADES", 1}}}), "unexpected response: 2019 AB: missing or invalid ADES_DF field"},
      {json::array({json::object()}), "unexpected response: 2019 AB: missing or invalid ADES_DF field"},
      {json::array({frame}), "unexpected response: 2019 AB: missing or invalid ADES_DF field"},
      {json::array({json{{"ADES_DF", json::object()}}}), "unexpected response: 2019 AB: missing or invalid ADES_DF field"},
  };
  for (const auto& [response, text] : failures) EXPECT_EQ(ades_frame(response, "2019 AB").error().message(), text);
  // Elements after the first are never read.
  const json ok = json::array({json{{"ADES_DF", frame}}, json{{"error", "ignored"}}});
  EXPECT_EQ(*ades_frame(ok, "2019 AB").value(), frame);
}

// Member names are all lower case here. Numbers may come as text for most of the members tried,
// but text that gives no finite number leaves the member empty, and so does a number where text is
// expected.
TEST(AdesObjectToRow, NormalisationAndMapping) {
  // The explicit length 3 keeps the NUL inside the notes; a plain literal would end at it.
  const json element{{"permid", "433"},   {"provid", ""},      {"trksub", 5},       {"stn", "F51"},
                     {"obstime", "2024"}, {"ra", "123.456"},   {"dec", -12.5},      {"rmsra", "NaN"},
                     {"rmsdec", " 1"},    {"mag", "inf"},      {"rmsmag", "1e-1"},  {"logsnr", "2.5"},
                     {"seeing", 1.25},    {"ctr", "399"},      {"notes", std::string("a\0b", 3)},   {"remarks", "r"}};
  const ObservationRow row = ades_object_to_row(element);
  EXPECT_EQ(row.perm_id, "433");
  EXPECT_EQ(row.prov_id, "");  // the C record gets NULL for it
  EXPECT_FALSE(row.trk_sub);
  EXPECT_EQ(row.stn, "F51");
  EXPECT_EQ(row.obs_time, "2024");
  EXPECT_EQ(row.ra, 123.456);
  EXPECT_EQ(row.dec, -12.5);
  EXPECT_FALSE(row.rms_ra);   // "NaN" becomes null
  EXPECT_FALSE(row.rms_dec);  // blanks are not removed before reading
  EXPECT_FALSE(row.mag);
  EXPECT_EQ(row.rms_mag, 0.1);
  EXPECT_FALSE(row.log_snr);  // not among the members read from text
  EXPECT_EQ(row.seeing, 1.25);
  EXPECT_EQ(row.ctr, 399.0);
  EXPECT_EQ(row.remarks, "r");
  EXPECT_EQ(row.notes, std::string("a\0b", 3));  // the C record gets the empty text
  EXPECT_FALSE(row.pos1 || row.exp || row.band);
  // The same member does read when it is a JSON number.
  EXPECT_EQ(ades_object_to_row(json{{"logsnr", 2.5}}).log_snr, 2.5);

  // An integer within the signed 64-bit range is cut to its low 32 bits, read as signed, and
  // dropped if negative. This differs from parse_n_stars, which clamps. 12.0 is a floating-point
  // value in JSON and so no count.
  const std::vector<std::pair<json, std::optional<std::uint32_t>>> counts{
      {12, 12u},
      {12.0, std::nullopt},
      {"12", std::nullopt},
      {kAbsent, std::nullopt},
      {json(std::uint64_t{4294967308}), 12u},          // 2^32 + 12: its low 32 bits
      {json(std::uint64_t{9223372036854775808u}), std::nullopt},  // 2^63: beyond the signed range
      {-5, std::nullopt},
      {json(std::int64_t{2147483648}), std::nullopt},  // 2^31 cuts to a negative count
  };
  for (const auto& [value, count] : counts)
    EXPECT_EQ(ades_object_to_row(with(json::object(), "nstars", value)).n_stars, count) << value;

  // An element that is no object still gives a row. Its angles are NaN, which keeps a missing
  // angle apart from a real 0, and its station and time are empty text.
  const ObservationRow empty = ades_object_to_row(json("not an object"));
  EXPECT_TRUE(std::isnan(empty.ra) && std::isnan(empty.dec));
  EXPECT_EQ(empty.obs_time, "");
  EXPECT_EQ(empty.stn, "");
  EXPECT_FALSE(empty.perm_id || empty.n_stars || empty.rms_ra);
  EXPECT_TRUE(std::isnan(ades_object_to_row(json::object()).ra));
}

// The one-pass reading of a cached observation answer against the whole
// reading it stands in for (the entry decoded, its key checked, the answer's
// checks, each object mapped): a hit gives the same rows after those already
// there, a miss is a miss of the whole reading, and either of those or a
// decline leaves the rows it did not add untouched.
using query_detail::CachedReading;

// Must equal the key written out in the raw JSON texts below, or those entries turn into misses.
constexpr std::string_view kAdesKey = "mpc_obs|433";

// NaN angles compared as equal.
std::vector<ObservationRow> comparable(std::vector<ObservationRow> rows) {
  for (ObservationRow& row : rows) {
    if (std::isnan(row.ra)) row.ra = -1e300;
    if (std::isnan(row.dec)) row.dec = -1e300;
  }
  return rows;
}

// Reads the text both ways and returns the one-pass outcome, so that the caller can also check
// which outcome it was. Without that, a reader that declined everything would pass.
CachedReading expect_same_as_whole_reading(const std::string& text) {
  ObservationRow before;
  // A row already in place shows that a hit appends and does not replace.
  before.stn = "kept";
  std::vector<ObservationRow> rows{before};
  const CachedReading reading = read_cached_ades(text, kAdesKey, rows);
  const auto response = query_detail::cache_entry_response(text, kAdesKey);
  if (reading == CachedReading::Hit) {
    EXPECT_TRUE(response.has_value()) << text;
    // Returns by hand, because the fatal ASSERT macros cannot be used in a function with a return
    // value.
    if (!response) return reading;
    const auto frame = ades_frame(*response, "433");
    EXPECT_TRUE(frame.has_value()) << text;
    if (!frame) return reading;
    std::vector<ObservationRow> whole{before};
    for (const json& element : **frame) whole.push_back(ades_object_to_row(element));
    EXPECT_EQ(comparable(rows), comparable(whole)) << text;
  } else {
    // A decline says nothing about the whole reading, which may succeed or fail, so just the row
    // count is checked for it.
    if (reading == CachedReading::Miss) {
      EXPECT_FALSE(response.has_value()) << text;
    }
    EXPECT_EQ(rows.size(), 1u) << text;
  }
  return reading;
}

TEST(CachedAdes, ReadsAsTheWholeReadingOrDeclines) {
  // The first object mixes readable and unreadable forms, and its nested "extra" holds another
  // "ra" that must not replace the outer one. The elements after it include wrong types and
  // non-objects, each of which still has to give a row.
  const json objects = json::array({
      json{{"permid", "433"}, {"provid", ""}, {"trksub", 5}, {"stn", "F51"}, {"obstime", "2024-01-01T12:00:00.000Z"},
           {"ra", "123.456"}, {"dec", -12.5}, {"rmsra", "NaN"}, {"rmsdec", " 1"}, {"mag", "inf"}, {"rmsmag", "1e-1"},
           {"logsnr", "2.5"}, {"seeing", 1.25}, {"ctr", "399"}, {"notes", std::string("a\0b", 3)}, {"remarks", "r\u00e9\"\\"},
           {"nstars", 4294967308u}, {"exp", 30}, {"pos1", -7}, {"extra", json{{"ra", 1}, {"n", json::array({1, 2})}}}},
      json{{"stn", 51}, {"obstime", nullptr}, {"ra", true}, {"nstars", -5}, {"logsnr", 2}, {"band", json::array()}},
      "not an object", 12, nullptr, json::object(), json{{"nstars", 2147483648}, {"rmsfit", "0x10"}},
  });
  // An indent of 2 prints over several lines, and -1 prints without white space.
  const auto entry = [&](const json& response, int indent) {
    return json{{"key", kAdesKey}, {"response", response}}.dump(indent);
  };
  // The last "key" decides: "mpc_obs|1" followed by the right key is a hit, and the right key
  // followed by an array is a miss. A repeated "response" or "ADES_DF" is declined instead. The
  // sixth entry is picked by its index further down, so new cases must not go in before it.
  const std::vector<std::pair<std::string, CachedReading>> cases{
      // Printed as the cache stores it, and without white space.
      {entry(json::array({json{{"ADES_DF", objects}}}), 2), CachedReading::Hit},
      {entry(json::array({json{{"ADES_DF", objects}}}), -1), CachedReading::Hit},
      {entry(json::array({json{{"ADES_DF", json::array()}}}), 2), CachedReading::Hit},
      // Other members around "ADES_DF", later elements (never checked), other entry members first.
      {entry(json::array({json{{"a", json::array({json::object()})}, {"ADES_DF", objects}, {"z", "error"}},
                          json{{"error", "x"}}, 3}), 2), CachedReading::Hit},
      {R"({"response": [{"ADES_DF": [{"ra": "1"}]}], "note": {"k": [true, false]}, "key": "mpc_obs|433"})",
       CachedReading::Hit},
      // A name given twice takes its later value; escaped names; a name padded with NUL is another name.
      {R"({"key":"mpc_obs|433","response":[{"ADES_DF":[{"ra":"1","ra":2.5,"stn":"F51","stn":null,)"
       R"("r\u0061":"3","dec\u0000":"4","\u006eotes":"\ud83d\ude00","notes":"\u00e9\t"}]}]})",
       CachedReading::Hit},
      {R"({"key":"mpc_obs|1","key":"mpc_obs|433","response":[{"ADES_DF":[{"mag":"1"}]}]})", CachedReading::Hit},
      // Another key, a key that is no string, no key, no response.
      {R"({"key":"mpc_obs|434","response":[{"ADES_DF":[{"mag":"1"}]}]})", CachedReading::Miss},
      {R"({"key":"mpc_obs|433","key":["mpc_obs|433"],"response":[{"ADES_DF":[]}]})", CachedReading::Miss},
      {R"({"response":[{"ADES_DF":[{"mag":"1"}]}]})", CachedReading::Miss},
      {R"({"key":"mpc_obs|433"})", CachedReading::Miss},
      {"{}", CachedReading::Miss},
      // Left to the whole reading: the answer's failures, the entry's other
      // forms, what the fast decoder declines, and broken texts.
      {entry(json::array({json{{"error", "no such object"}, {"ADES_DF", objects}}}), 2), CachedReading::Declined},
      {entry(json::array({json{{"ADES_DF", json::object()}}}), 2), CachedReading::Declined},
      {entry(json::array(), 2), CachedReading::Declined},
      {entry(json::array({objects}), 2), CachedReading::Declined},
      {entry(json{{"ADES_DF", objects}}, 2), CachedReading::Declined},
      {R"(["mpc_obs|433", [{"ADES_DF": [{"ra": "1"}]}]])", CachedReading::Declined},
      {R"({"key":"mpc_obs|433","response":[{"ADES_DF":[]}],"response":[{"ADES_DF":[{"ra":"1"}]}]})",
       CachedReading::Declined},
      {R"({"key":"mpc_obs|433","response":[{"ADES_DF":[{"ra":"1"}],"ADES_DF":[]}]})", CachedReading::Declined},
      {R"({"key":"mpc_obs|433","response":[{"ADES_DF":[{"nstars":12345678901234567890}]}]})", CachedReading::Declined},
      {R"({"key":"mpc_obs|433","response":[{"ADES_DF":[{"ra":"1"}]}]} x)", CachedReading::Declined},
      {R"({"key":"mpc_obs|433","response":[{"ADES_DF":[{"ra":"1"])", CachedReading::Declined},
      {"\xEF\xBB\xBF{\"key\":\"mpc_obs|433\",\"response\":[{\"ADES_DF\":[]}]}", CachedReading::Declined},
      {"{\"key\":\"mpc_obs|433\",\"response\":[{\"ADES_DF\":[{\"ra\":\"\xC3\"}]}]}", CachedReading::Declined},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(expect_same_as_whole_reading(text), expected) << text;

  // Both readings share the member names: their values checked once here.
  std::vector<ObservationRow> rows;
  ASSERT_EQ(read_cached_ades(cases[5].first, kAdesKey, rows), CachedReading::Hit);
  ASSERT_EQ(rows.size(), 1u);
  // Three values compete: "1", then 2.5, then "3" under a name whose escape spells "ra". The last
  // one wins.
  EXPECT_EQ(rows[0].ra, 3.0);
  // The value "4" belongs to a name with a NUL at its end, so dec itself was not given.
  EXPECT_TRUE(std::isnan(rows[0].dec));
  // The later null takes away the earlier "F51", unlike a later blank cell in the pipe-separated
  // tables.
  EXPECT_EQ(rows[0].stn, "");
  EXPECT_EQ(rows[0].notes, "\xC3\xA9\t");
}

// Seeded damage to cached answers (bytes changed, inserted, removed): no text
// the one-pass reading takes is read otherwise by the whole reading.
TEST(CachedAdes, DamagedEntriesNeverReadOtherwise) {
  const std::vector<std::string> seeds = {
      R"({"key": "mpc_obs|433", "response": [{"ADES_DF": [{"ra": "12.5", "dec": -3, "stn": "F51", "nstars": 12,)"
      R"( "obstime": "2024-01-01T00:00:00Z", "permid": "433"}, {"rmsra": "1e-1", "logsnr": 1.5}, 7]}, {"x": 1}]})",
      R"({"key": "mpc_obs|433", "response": [{"ADES_DF": [{"mag": "18.5", "notes": "\u00e9\"", "ra": null}]}]})",
  };
  // JSON punctuation, digits and the letters of true, false and null, so that damage often stays
  // close to valid JSON. The last two bytes are not valid UTF-8 by themselves.
  const std::string alphabet = "{}[]\",:\\ -.0123456789eEtrufalsn\n\x80\xC3";
  // The fixed seed repeats the same random sequence on each run, so a failure can be reproduced.
  std::mt19937_64 rng(20261215);
  int hits = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string text = damaged_text(seeds[static_cast<std::size_t>(round) % seeds.size()], alphabet, rng);
    if (expect_same_as_whole_reading(text) == CachedReading::Hit) ++hits;
    // Stops at the first failing text instead of reporting thousands of them.
    if (::testing::Test::HasFailure()) return;
  }
  // Some of the damage leaves a readable answer, so both branches are exercised.
  EXPECT_GT(hits, 1000);
}

}  // namespace
}  // namespace vornalis
