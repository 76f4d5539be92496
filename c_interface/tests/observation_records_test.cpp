/*
 * Checks the conversion of optical and radar observations between C records and C++ rows in both
 * directions, and the exports that copy or query such records. An absent value is NULL, NaN, a
 * negative star count or a `com` of 255 in a record, and an empty optional in a row. The tests go
 * from single conversions to array copies and then to whole queries answered from a cache. Strings
 * in records filled by the library belong to those records and must be released once by the
 * matching free function, whereas the input records built here point at literals and must never be
 * passed to one.
 */
#include "od/observation_records.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "vornalis.h"
#include "vornalis/query/query_json.hpp"

namespace vornalis::capi {
namespace {

constexpr double kObservationNaN = std::numeric_limits<double>::quiet_NaN();

// A caller's record: every string NULL, the angles 0, every other number
// NaN, count absent.
VornalisObservation blank_record(const char* obs_time = "2024-01-15T12:00:00Z") {
  // Value-initialization makes the strings NULL and the angles 0. The other measurements need an
  // explicit NaN, since a 0 there would count as a measured value.
  VornalisObservation r{};
  std::memcpy(r.stn, "F51", 4);
  // The field is a plain char*, hence the cast. The record serves only as input, so the literal is
  // not written to.
  r.obs_time = const_cast<char*>(obs_time);
  for (double* x : {&r.ctr, &r.pos1, &r.pos2, &r.pos3, &r.rms_ra, &r.rms_dec, &r.rms_corr, &r.mag, &r.rms_mag,
                    &r.phot_ap, &r.log_snr, &r.seeing, &r.exp, &r.rms_fit})
    *x = kObservationNaN;
  r.n_stars = -1;
  return r;
}

VornalisRadarObservation blank_radar(std::uint8_t kind = VORNALIS_RADAR_KIND_DELAY) {
  VornalisRadarObservation r{};
  std::memcpy(r.trx, "253", 4);
  std::memcpy(r.rcv, "251", 4);
  r.obs_time = const_cast<char*>("2011-09-21T06:40:00Z");
  r.kind = kind;
  // Both the delay and the Doppler pair are filled, with different numbers, so a test can tell
  // which pair a conversion read.
  r.delay = 1222.5;
  r.rms_delay = 1.0;
  r.doppler = -4.25;
  r.rms_doppler = 0.25;
  r.frq = 8560;
  // 255 marks the flag as absent; 0 and 1 are its real values.
  r.com = 255;
  r.log_snr = kObservationNaN;
  return r;
}

std::string convert_error(const VornalisObservation& record) {
  const auto rows = observations_from_c(&record, 1);
  EXPECT_FALSE(rows.has_value());
  // After an unexpected success there is no error to read, so an empty string is returned and the
  // caller's comparison fails as well.
  return rows ? "" : rows.error();
}

ObservationRow convert(const VornalisObservation& record) {
  auto rows = observations_from_c(&record, 1);
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error());
  // The fallback row keeps the test from reading a result that does not exist once the failure has
  // been recorded.
  return rows ? rows->front() : ObservationRow{};
}

TEST(ObservationsFromC, StringsStationsAndAbsentValues) {
  VornalisObservation r = blank_record("");
  // An empty optional text such as `mode` counts as absent, unlike the empty obs_time, which is
  // required and is passed on.
  r.mode = const_cast<char*>("");
  r.perm_id = const_cast<char*>("433");
  r.ra = -0.25;  // any finite right ascension is a direction
  r.dec = 1.5;
  // Zero stars is a real count; -1, tried further down, is the absent one.
  r.n_stars = 0;
  ObservationRow row = convert(r);
  EXPECT_EQ(row.obs_time, "");  // kept: the time parser refuses it later
  EXPECT_EQ(row.mode, std::nullopt);
  EXPECT_EQ(row.perm_id, "433");
  EXPECT_EQ(row.ra, -0.25);
  EXPECT_EQ(row.dec, 1.5);
  EXPECT_EQ(row.n_stars, 0u);
  for (const auto* x : {&row.ctr, &row.pos1, &row.pos2, &row.pos3, &row.rms_ra, &row.rms_dec, &row.rms_corr,
                        &row.mag, &row.rms_mag, &row.phot_ap, &row.log_snr, &row.seeing, &row.exp, &row.rms_fit})
    EXPECT_EQ(*x, std::nullopt);
  r.n_stars = -1;
  EXPECT_EQ(convert(r).n_stars, std::nullopt);

  struct Station {
    char bytes[4];
    std::string want;
  };
  // Three bytes at most are read, and a NUL ends the code earlier: F51X gives F51, and a leading
  // NUL gives an empty code. The limit counts bytes, not characters, so the two-byte C3 A9 leaves
  // room for one more. Invalid UTF-8 gives three blanks instead of an error.
  const Station stations[] = {{{'F', '5', '1', 'X'}, "F51"}, {{'G', '9', '\0', '\0'}, "G9"},
                              {{'\xff', 'A', 'B', '\0'}, "   "}, {{'\xC3', '\xA9', 'x', 'y'}, "\xC3\xA9x"},
                              {{'\0', '\0', '\0', 'Z'}, ""}};
  for (const auto& s : stations) {
    std::memcpy(r.stn, s.bytes, 4);
    EXPECT_EQ(convert(r).stn, s.want);
  }
}

TEST(ObservationsFromC, Refusals) {
  VornalisObservation r = blank_record();
  r.obs_time = nullptr;
  EXPECT_EQ(convert_error(r), "null obs_time pointer in observation");
  r = blank_record("2024\xff");
  EXPECT_EQ(convert_error(r), "invalid UTF-8 in obs_time: invalid utf-8 sequence of 1 bytes from index 4");
  r = blank_record();
  r.mode = const_cast<char*>("CC\xff");
  EXPECT_EQ(convert_error(r), "invalid UTF-8 in mode: invalid utf-8 sequence of 1 bytes from index 2");
  r = blank_record();
  // E2 82 opens a three-byte character that the text ends too soon to complete. The index counts
  // from the start of the field, after the three bytes of "ok ".
  r.remarks = const_cast<char*>("ok \xE2\x82");
  EXPECT_EQ(convert_error(r), "invalid UTF-8 in remarks: incomplete utf-8 byte sequence from index 3");
  // The first record that fails ends the conversion.
  VornalisObservation two[] = {blank_record(), blank_record()};
  // Only the second record is faulty, so this also shows that the good first one is not returned
  // as a partial result.
  two[1].obs_time = nullptr;
  EXPECT_FALSE(observations_from_c(two, 2).has_value());
}

TEST(RadarObservationsFromC, KindsFlagsAndNames) {
  VornalisRadarObservation delay = blank_radar(VORNALIS_RADAR_KIND_DELAY);
  VornalisRadarObservation doppler = blank_radar(VORNALIS_RADAR_KIND_DOPPLER);
  doppler.com = 0;
  doppler.log_snr = 3.5;
  VornalisRadarObservation flagged = blank_radar();
  flagged.com = 1;
  VornalisRadarObservation odd = blank_radar();
  // 7 is neither a flag value nor the absent marker, and it is expected to read as absent without
  // an error.
  odd.com = 7;
  const VornalisRadarObservation records[] = {delay, doppler, flagged, odd};
  const auto rows = radar_observations_from_c(records, 4);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ((*rows)[0].observable, RadarObservable::Delay);
  EXPECT_EQ((*rows)[0].value, 1222.5);
  EXPECT_EQ((*rows)[0].sigma, 1.0);
  EXPECT_EQ((*rows)[0].com, std::nullopt);
  EXPECT_EQ((*rows)[0].trx, "253");
  EXPECT_EQ((*rows)[0].log_snr, std::nullopt);
  // Kind 1 reads the Doppler pair and ignores the delay fields.
  EXPECT_EQ((*rows)[1].observable, RadarObservable::Doppler);
  EXPECT_EQ((*rows)[1].value, -4.25);
  EXPECT_EQ((*rows)[1].sigma, 0.25);
  EXPECT_EQ((*rows)[1].com, false);
  EXPECT_EQ((*rows)[1].log_snr, 3.5);
  EXPECT_EQ((*rows)[2].com, true);
  EXPECT_EQ((*rows)[3].com, std::nullopt);

  // The kind decides which pair of fields is read, so an unknown one is refused, unlike an odd
  // `com`.
  VornalisRadarObservation bad = blank_radar(2);
  EXPECT_EQ(radar_observations_from_c(&bad, 1).error(),
            "unsupported radar kind = 2 (expected VORNALIS_RADAR_KIND_DELAY = 0 or VORNALIS_RADAR_KIND_DOPPLER = 1)");
  bad = blank_radar();
  bad.prov_id = const_cast<char*>("\xff");
  EXPECT_EQ(radar_observations_from_c(&bad, 1).error(),
            "invalid UTF-8 in radar prov_id: invalid utf-8 sequence of 1 bytes from index 0");
  bad = blank_radar();
  bad.obs_time = nullptr;
  EXPECT_EQ(radar_observations_from_c(&bad, 1).error(), "null obs_time pointer in radar observation");
  bad = blank_radar();
  bad.obs_time = const_cast<char*>("x\xff");
  EXPECT_EQ(radar_observations_from_c(&bad, 1).error(),
            "invalid UTF-8 in radar obs_time: invalid utf-8 sequence of 1 bytes from index 1");
}

TEST(ObservationToC, AbsentAndEmptyGiveNullAndNaN) {
  ObservationRow row;
  row.perm_id = "433";
  row.prov_id = "";
  // The length 3 keeps the NUL inside the text. A C string cannot carry what follows it, so the
  // field comes out empty, but not NULL as an absent one would.
  row.remarks = std::string("a\0b", 3);
  row.stn = "ABCD";
  row.obs_time = "2024-01-15T12:00:00Z";
  row.ra = 10.0;
  row.mag = 18.5;
  // The largest 32-bit unsigned count does not fit the signed field and is capped at INT32_MAX. A
  // plain cast would give -1, which means absent.
  row.n_stars = 4294967295u;
  VornalisObservation out{};
  observation_to_c(row, out);
  EXPECT_STREQ(out.perm_id, "433");
  EXPECT_EQ(out.prov_id, nullptr);
  EXPECT_EQ(out.trk_sub, nullptr);
  EXPECT_STREQ(out.remarks, "");  // a text holding a NUL byte
  // All four bytes are compared, to show that "ABCD" is cut to three characters and the last byte
  // stays a terminator.
  EXPECT_EQ(std::string(out.stn, 4), std::string("ABC\0", 4));
  EXPECT_STREQ(out.obs_time, "2024-01-15T12:00:00Z");
  EXPECT_EQ(out.mag, 18.5);
  EXPECT_TRUE(std::isnan(out.rms_mag) && std::isnan(out.ctr) && std::isnan(out.rms_ra));
  EXPECT_EQ(out.n_stars, INT32_MAX);
  row.n_stars.reset();
  // Releases the strings before `out` is filled a second time. The pointer is also reset to NULL,
  // so the record does not keep an address that is no longer valid.
  free_observation_strings(out);
  EXPECT_EQ(out.obs_time, nullptr);
  observation_to_c(row, out);
  EXPECT_EQ(out.n_stars, -1);
  free_observation_strings(out);

  RadarObservationRow radar;
  radar.observable = RadarObservable::Doppler;
  // A row has one value and one sigma; `observable` picks the pair of C fields that receives them,
  // and the other pair becomes NaN. The same -4.25 therefore lands in `doppler` here and in
  // `delay` after the switch below.
  radar.value = -4.25;
  radar.sigma = 0.25;
  radar.trx = "253";
  radar.rcv = "25";
  radar.obs_time = "t";
  radar.frq = 2380;
  VornalisRadarObservation r{};
  radar_observation_to_c(radar, r);
  EXPECT_EQ(r.kind, VORNALIS_RADAR_KIND_DOPPLER);
  EXPECT_TRUE(std::isnan(r.delay) && std::isnan(r.rms_delay));
  EXPECT_EQ(r.doppler, -4.25);
  EXPECT_EQ(r.rms_doppler, 0.25);
  EXPECT_EQ(r.com, 255);
  EXPECT_TRUE(std::isnan(r.log_snr));
  EXPECT_EQ(std::string(r.rcv, 4), std::string("25\0\0", 4));
  EXPECT_EQ(r.perm_id, nullptr);
  free_radar_observation_strings(r);
  radar.observable = RadarObservable::Delay;
  // An explicit false becomes 0, whereas the unset flag in the first conversion became 255.
  radar.com = false;
  radar_observation_to_c(radar, r);
  EXPECT_EQ(r.kind, VORNALIS_RADAR_KIND_DELAY);
  EXPECT_EQ(r.delay, -4.25);
  EXPECT_TRUE(std::isnan(r.doppler) && std::isnan(r.rms_doppler));
  EXPECT_EQ(r.com, 0);
  free_radar_observation_strings(r);
}

TEST(ObservationCopyExports, CopiesEveryStringOnce) {
  std::vector<VornalisObservation> input = {blank_record(), blank_record()};
  input[0].perm_id = const_cast<char*>("433");
  // The array copy does not check the encoding, while converting the same record to a row would
  // refuse it.
  input[0].remarks = const_cast<char*>("not \xff UTF-8 is copied as is");
  input[1].mode = const_cast<char*>("CCD");
  input[1].ra = 12.5;
  VornalisObservation* out = nullptr;
  // Starts at a wrong count, so the check for 2 proves that the export wrote it.
  size_t n = 99;
  ASSERT_EQ(vornalis_observations_from_array(input.data(), input.size(), &out, &n), 0);
  ASSERT_EQ(n, 2u);
  // A different address with equal text shows a copy of its own, which can be released without
  // touching the input.
  EXPECT_NE(out[0].perm_id, input[0].perm_id);
  EXPECT_STREQ(out[0].perm_id, "433");
  EXPECT_STREQ(out[0].remarks, input[0].remarks);
  EXPECT_NE(out[0].obs_time, input[0].obs_time);
  EXPECT_EQ(out[0].prov_id, nullptr);
  EXPECT_STREQ(out[1].mode, "CCD");
  EXPECT_EQ(out[1].ra, 12.5);
  EXPECT_EQ(std::memcmp(out[1].stn, "F51", 4), 0);
  vornalis_observations_free(out, n);  // every string once, under ASan

  std::vector<VornalisRadarObservation> radar = {blank_radar(), blank_radar(VORNALIS_RADAR_KIND_DOPPLER)};
  radar[1].remarks = const_cast<char*>("echo");
  VornalisRadarObservation* radar_out = nullptr;
  ASSERT_EQ(vornalis_radar_observations_from_array(radar.data(), radar.size(), &radar_out, &n), 0);
  EXPECT_STREQ(radar_out[1].remarks, "echo");
  EXPECT_NE(radar_out[1].remarks, radar[1].remarks);
  EXPECT_EQ(radar_out[0].remarks, nullptr);
  EXPECT_EQ(radar_out[1].kind, VORNALIS_RADAR_KIND_DOPPLER);
  vornalis_radar_observations_free(radar_out, n);
  // A value no fit can use in the third record, after two copied with their
  // strings: refused, the outputs left empty and the copies released (under
  // ASan a leak or a double free shows here).
  radar.push_back(blank_radar());
  // A sigma has to be at least 1e-06, so -1 is refused. Records are numbered from 0 in the
  // message, which makes the third one 2.
  radar[2].rms_delay = -1.0;
  // Starts non-null, and `n` still has the count from the earlier call, so the null and 0 checked
  // below must have been written by the failing call. The address is taken after push_back, which
  // may move the vector's elements.
  radar_out = &radar[0];
  EXPECT_EQ(vornalis_radar_observations_from_array(radar.data(), radar.size(), &radar_out, &n), -1);
  EXPECT_STREQ(vornalis_last_error(),
               "radar observation 2: rms_delay is not a sigma in [1e-06, 1e+12] microseconds: -1");
  EXPECT_EQ(radar_out, nullptr);
  EXPECT_EQ(n, 0u);

  // A null array must be accepted even with a count of 3, without visiting any record.
  vornalis_observations_free(nullptr, 3);
  vornalis_radar_observations_free(nullptr, 0);
}

// Whole query calls answered from a seeded cache, each result released with
// its free export: the sanitizer build finds a leak or a double free here.
TEST(AstrometryQueryExports, RepeatedCachedCallsReleaseEverything) {
  // The process id keeps test runs going on at the same time from sharing a cache directory.
  const auto dir = std::filesystem::temp_directory_path() / ("vornalis-astrometry-" + std::to_string(::getpid()));
  const ResponseCache cache = cache_settings_for_dir(dir.string());
  using nlohmann::json;
  const json row = {"2004 VB", "2012-01-01 12:00:00", "1234.5", "0.25", "us", "8560", "-14", "-14", "C"};
  // The key joins a source name and the designation, and must equal the key the export looks up,
  // or the call would not be answered from this entry. Each value in a row belongs to the field
  // name at the same position.
  cache_store(cache, "sb_radar|2004 VB",
              json{{"fields", {"des", "epoch", "value", "sigma", "units", "freq", "rcvr", "xmit", "bp"}},
                   {"data", {row, row}}});
  const json ades = {{"permid", "433"}, {"stn", "F51"}, {"obstime", "2024-01-15T12:00:00Z"}, {"ra", "1.5"},
                     {"remarks", "r"}};
  cache_store(cache, "mpc_obs|433", json::array({json{{"ADES_DF", {ades, ades, ades}}}}));
  cache_store(cache, "mpc_obs|434", json::array({json{{"ADES_DF", {ades, ades, ades}}}}));
  // An answer without any table makes this name fail. Listed after "433", it ends a query that
  // already has three good rows.
  cache_store(cache, "mpc_obs|bad", json::array());
  const std::string dir_text = dir.string();
  const char* radar_names[] = {"2004 VB"};
  const char* optical_names[] = {"433", "434"};
  const char* bad_names[] = {"433", "bad"};
  for (int i = 0; i < 100; ++i) {
    VornalisRadarObservation* radar = nullptr;
    std::size_t n_radar = 0;
    ASSERT_EQ(vornalis_query_radar(radar_names, 1, dir_text.c_str(), &radar, &n_radar), 0) << vornalis_last_error();
    ASSERT_EQ(n_radar, 2u);
    // The cached epoch has a blank between date and time; the export returns it in ISO form with T
    // and Z.
    EXPECT_STREQ(radar[1].obs_time, "2012-01-01T12:00:00Z");
    vornalis_radar_observations_free(radar, n_radar);
    VornalisObservation* optical = nullptr;
    std::size_t n_optical = 0;
    ASSERT_EQ(vornalis_query_observations(optical_names, 2, dir_text.c_str(), &optical, &n_optical), 0);
    // Two names with three rows each are joined in one array, so index 5 is the last row of "434".
    ASSERT_EQ(n_optical, 6u);
    EXPECT_STREQ(optical[5].remarks, "r");
    vornalis_observations_free(optical, n_optical);
    // One bad name fails the whole call, and the rows of "433" are not handed out. `optical` still
    // has the address freed just above, so the check that follows shows that the failing call
    // cleared it.
    EXPECT_EQ(vornalis_query_observations(bad_names, 2, dir_text.c_str(), &optical, &n_optical), -2);
    EXPECT_TRUE(optical == nullptr && n_optical == 0);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vornalis::capi
