// The result-file exports end to end on small hand-built records, so that
// the conversions and the three writers also run under the sanitizers (the
// Python tests read the files with independent readers).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/utf8.hpp"
#include "io/parquet/parquet.hpp"
#include "io/result_rows.hpp"
#include "vornalis.h"

namespace vornalis::capi {
namespace {

constexpr double kResultNaN = std::numeric_limits<double>::quiet_NaN();

// Gives the appending function a fresh string, so each case compares only its own output.
std::string lossy(std::string_view text) {
  std::string out;
  detail::append_utf8_lossy(out, text);
  return out;
}

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubsequence) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Cases of the Unicode standard's "U+FFFD substitution of maximal subparts".
  EXPECT_EQ(lossy("plain"), "plain");
  // The literal is split because b is a hex digit and would otherwise become part of the \xFF
  // escape.
  EXPECT_EQ(lossy("a\xFF" "b"), "a" + fffd + "b");
  // E2 opens a three-byte sequence and 82 is a valid second byte, so both belong to one unfinished
  // sequence and share one replacement.
  EXPECT_EQ(lossy("\xE2\x82"), fffd);                         // truncated at the end: one
  EXPECT_EQ(lossy("\xE2\x82x"), fffd + "x");                  // truncated inside: one
  // After ED only 80 to 9F may follow. A0 ends the sequence at once, and each of the three bytes
  // is then replaced alone.
  EXPECT_EQ(lossy("\xED\xA0\x80"), fffd + fffd + fffd);       // a surrogate: three
  EXPECT_EQ(lossy("\xC0\xAF"), fffd + fffd);                  // overlong: two
  EXPECT_EQ(lossy("\xF4\x90\x80\x80"), fffd + fffd + fffd + fffd);  // above U+10FFFF
  EXPECT_EQ(lossy("\xF0\x9F\x98\x84!"), "\xF0\x9F\x98\x84!");
  EXPECT_EQ(lossy(""), "");
}

// Gives each test an empty directory of its own and helpers that read back what the writers
// produced.
class ResultFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Tests within one process
    // reuse the name, which works because TearDown removes the directory after each.
    dir_ = std::filesystem::temp_directory_path() / ("vornalis_result_files_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }
  static std::string text_of(const std::string& p) {
    // Binary mode keeps the bytes as written, which the Parquet reader and the exact text
    // comparisons need.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static parquet::Table table_of(const std::string& p) {
    const std::string bytes = text_of(p);
    auto table = parquet::read_parquet(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(table.has_value());
    // The failed check above does not stop the helper, so an unreadable file yields an empty
    // table.
    return table ? std::move(*table) : parquet::Table{};
  }

  std::filesystem::path dir_;
};

TEST_F(ResultFiles, EventsInTheThreeFormats) {
  VornalisEvent events[2];
  for (VornalisEvent& e : events) {
    // Zeroed first, then the measured values become NaN, because 0 would be written as a real
    // number.
    e = VornalisEvent{};
    e.epoch_mjd_tdb = e.distance_au = e.distance_km = e.relative_velocity_au_day = kResultNaN;
    e.kappa = e.threshold_below = e.threshold_above = kResultNaN;
    e.two_body_energy = e.jacobi_constant = e.jacobi_constant_sigma = kResultNaN;
    e.jacobi_constant_l1 = e.jacobi_constant_l2 = kResultNaN;
    e.impact_latitude_deg = e.impact_longitude_deg = e.impact_altitude_km = kResultNaN;
    e.shadow_fraction = e.illumination = kResultNaN;
    e.relative_x = e.relative_y = e.relative_z = e.relative_vx = e.relative_vy = e.relative_vz = kResultNaN;
    e.effective_radius_au = e.effective_radius_km = e.sigma_distance_au = kResultNaN;
    e.ip_linear = e.ip_second_order = e.nonlinearity = e.ip_agm = e.ip_mc = kResultNaN;
    e.n_periapses = -1;
    // The code 255 stands for no kind and must come out as -1 in the files, as the second event
    // shows.
    e.previous_kind = e.resolved_kind = 255;
  }
  // The events hold only pointers to these arrays, so they must outlive all three write calls. The
  // comma forces quoting in CSV, and the lone FF byte forces a replacement character.
  char type[] = "covariance_regime_change", orbit[] = "o,1", bad[] = "b\xFFy";
  events[0].event_type = type;
  events[0].orbit_id = orbit;
  events[0].body = bad;
  events[0].body_naif_id = 0;
  events[0].epoch_mjd_tdb = 60000.5;
  events[0].previous_kind = 0;
  events[0].resolved_kind = 2;
  events[0].kappa = 2.5e20;
  events[1].epoch_mjd_tdb = 1e-7;  // every text NULL
  events[1].body_naif_id = -1;

  ASSERT_EQ(vornalis_events_write_csv(path("e.csv").c_str(), events, 2), 0);
  std::istringstream lines(text_of(path("e.csv")));
  std::string header, first, second, rest;
  std::getline(lines, header);
  std::getline(lines, first);
  std::getline(lines, second);
  // The last row's line break must not leave a further line behind it.
  EXPECT_FALSE(std::getline(lines, rest));
  EXPECT_TRUE(header.starts_with("orbit_id,event_type,body,body_naif_id,epoch_mjd_tdb,"));
  EXPECT_TRUE(header.ends_with(",previous_kind,resolved_kind,kappa,threshold_below,threshold_above"));
  EXPECT_TRUE(first.starts_with("\"o,1\",covariance_regime_change,b\xEF\xBF\xBDy,0,60000.5,NaN,"));
  EXPECT_TRUE(first.ends_with(",0,2,2.5e20,NaN,NaN"));
  // Null texts become empty fields, hence the three leading commas before the body id.
  EXPECT_TRUE(second.starts_with(",,,-1,1e-7,"));
  EXPECT_TRUE(second.ends_with(",-1,-1,NaN,NaN,NaN"));

  ASSERT_EQ(vornalis_events_write_json(path("e.json").c_str(), events, 2), 0);
  const std::string json = text_of(path("e.json"));
  EXPECT_TRUE(json.starts_with("[\n  {\n    \"orbit_id\": \"o,1\",\n    \"event_type\": \"covariance_regime_change\",\n"));
  // JSON spells the exponent with a plus sign, whereas the CSV above has 2.5e20 for the same
  // number.
  EXPECT_NE(json.find("\"kappa\": 2.5e+20,"), std::string::npos);
  EXPECT_NE(json.find("\"n_periapses\": -1,"), std::string::npos);
  // JSON has no NaN, so it is written as null. The file ends at the bracket with no line break.
  EXPECT_TRUE(json.ends_with("\"threshold_above\": null\n  }\n]"));

  ASSERT_EQ(vornalis_events_write_parquet(path("e.parquet").c_str(), events, 2), 0);
  const parquet::Table table = table_of(path("e.parquet"));
  ASSERT_EQ(table.columns.size(), kEventColumns.size());
  EXPECT_EQ(table.num_rows, 2u);
  EXPECT_EQ(table.columns[2].text(0), "b\xEF\xBF\xBDy");
  // Columns 33 to 35 are previous_kind, resolved_kind and kappa, in the order of the CSV header.
  // Inserting a column before them shifts these indexes.
  EXPECT_EQ(table.columns[33].i32(0), 0);
  EXPECT_EQ(table.columns[34].i32(1), -1);
  EXPECT_EQ(table.columns[35].f64(0), 2.5e20);
  // The column is not nullable, although the second event has no orbit id.
  EXPECT_FALSE(table.columns[0].field.nullable);
}

TEST_F(ResultFiles, EntriesAndResidualsWithoutRowsAndFailures) {
  // Null rows with a count of 5 must be treated as no rows, so the writers succeed without reading
  // any.
  for (auto write : {vornalis_ephemeris_write_csv, vornalis_ephemeris_write_json, vornalis_ephemeris_write_parquet})
    ASSERT_EQ(write(path("n").c_str(), nullptr, 5), 0);
  EXPECT_TRUE(text_of(path("n")).starts_with("PAR1"));  // the last writer's file replaced the others'
  EXPECT_EQ(table_of(path("n")).num_rows, 0u);
  EXPECT_EQ(vornalis_residuals_write_json(path("r.json").c_str(), nullptr, 0), 0);
  EXPECT_EQ(text_of(path("r.json")), "[]");

  VornalisResidualRow rows[1]{};
  // Any non-zero byte counts as selected, so 2 is written as true.
  rows[0].selected = 2;
  rows[0].chi2 = kResultNaN;
  EXPECT_EQ(vornalis_residuals_write_csv(nullptr, rows, 1), -1);
  EXPECT_STREQ(vornalis_last_error(), "null path argument");
  // A path that is not valid UTF-8 is an argument error, -1 like the null path, while failing to
  // create the file gives -2.
  EXPECT_EQ(vornalis_residuals_write_parquet("bad\xFF", rows, 1), -1);
  // The subdirectory does not exist and the writers do not create it, so opening the file fails.
  EXPECT_EQ(vornalis_residuals_write_csv(path("missing/r.csv").c_str(), rows, 1), -2);
  // Read directly after the failing call, before another failure can replace the text. The prefix
  // tells the CSV writer from the Parquet one below.
  EXPECT_STREQ(vornalis_last_error(), "csv create: No such file or directory (os error 2)");
  EXPECT_EQ(vornalis_residuals_write_parquet(path("missing/r.parquet").c_str(), rows, 1), -2);
  EXPECT_STREQ(vornalis_last_error(), "create: No such file or directory (os error 2)");
  ASSERT_EQ(vornalis_residuals_write_csv(path("r.csv").c_str(), rows, 1), 0);
  EXPECT_EQ(text_of(path("r.csv")),
            "ra_residual_arcsec,dec_residual_arcsec,chi2,probability,selected\n0.0,0.0,NaN,0.0,true\n");

  VornalisEphemerisEntry entry{};
  // Four characters without a terminating zero. All of them must come back, so a conversion that
  // reserved the last place for a terminator would return only C51.
  char four[4] = {'C', '5', '1', 'X'};
  std::copy(std::begin(four), std::end(four), entry.obs_code);
  ASSERT_EQ(vornalis_ephemeris_write_parquet(path("e.parquet").c_str(), &entry, 1), 0);
  const parquet::Table table = table_of(path("e.parquet"));
  EXPECT_EQ(table.columns[0].text(0), "");
  EXPECT_EQ(table.columns[1].text(0), "C51X");
}

}  // namespace
}  // namespace vornalis::capi
