// vornalis_query_sbdb on answers seeded into a cache directory: covariance
// rows too short for what is read from them fail in order (the sanitizer
// build checks that nothing is read past a row), and a batch is freed twice.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vornalis.h"
#include "vornalis/query/query_json.hpp"

namespace {

using nlohmann::json;

// The values are strings, with the larger one on the diagonal. Rows and columns are counted
// separately, so a test can ask for too few rows of full length.
json rows_of(std::size_t n_rows, std::size_t n_values) {
  json data = json::array();
  for (std::size_t r = 0; r < n_rows; ++r) {
    json row = json::array();
    for (std::size_t v = 0; v < n_values; ++v) row.push_back(r == v ? "1.0E-10" : "2.0E-12");
    data.push_back(row);
  }
  return data;
}

// With with_a the orbit also carries A1 to A3, and the covariance then needs nine rows of nine
// values: six for the elements and three for these. The caller has to pass data of the matching
// size.
json answer(const json& data, bool with_a = false) {
  json elements = json::array();
  for (const auto& [name, value] : {std::pair{"q", "0.9"}, {"e", "0.2"}, {"i", "3.5"}, {"om", "204.4"},
                                    {"w", "126.6"}, {"tp", "2459914.2"}})
    elements.push_back(json{{"name", name}, {"value", value}});
  json orbit{{"epoch", "2460000.5"}, {"elements", elements}, {"covariance", {{"data", data}}}};
  if (with_a)
    orbit["model_pars"] = json::array({json{{"name", "A1"}, {"value", "1e-9"}, {"n", 1}},
                                       json{{"name", "A2"}, {"value", "1e-10"}, {"n", 2}},
                                       json{{"name", "A3"}, {"value", "1e-11"}, {"n", 3}}});
  return json{{"object", {{"fullname", "2019 AB"}}}, {"orbit", orbit}};
}

class SbdbExport : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("vornalis_sbdb_export_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The export's code for one seeded answer; `out` as the export left it.
  std::int32_t run(const json& body, VornalisOrbitBatch& out) {
    const vornalis::ResponseCache cache = vornalis::cache_settings_for_dir(dir_.string());
    // Stored under the key for the same id and in the same directory that the export is given
    // below; if either differed, the query would not find this answer. Each call replaces the
    // answer of the one before.
    vornalis::cache_store(cache, vornalis::cache_key(vornalis::CacheService::Sbdb, "x"), body);
    const char* ids[] = {"x"};
    return vornalis_query_sbdb(ids, 1, dir_.c_str(), &out);
  }

  std::filesystem::path dir_;
};

TEST_F(SbdbExport, RowsTooShortToReadFailInOrder) {
  // Six rows, but row 4 has lost its last value, so counting the rows alone would not catch it.
  json short_value_row = rows_of(6, 6);
  short_value_row[4].erase(5);
  // The shape is complete and only the value at row 2, column 3 is null, which gives the other
  // message, about a value and not a row.
  json null_value = rows_of(6, 6);
  null_value[2][3] = nullptr;
  // The last row keeps eight values, enough for the six elements; what is missing is its ninth,
  // the diagonal entry of A3.
  json short_a3_row = rows_of(9, 9);
  short_a3_row[8].erase(8);
  const struct {
    const char* name;
    json body;
    const char* error;
  } cases[] = {
      {"five rows", answer(rows_of(5, 6)), "SBDB query failed: sbdb: missing field 'covariance.data row'"},
      {"no rows", answer(json::array()), "SBDB query failed: sbdb: missing field 'covariance.data row'"},
      {"a row of five", answer(short_value_row), "SBDB query failed: sbdb: missing field 'covariance.data row'"},
      {"A3 row of eight", answer(short_a3_row, true), "SBDB query failed: sbdb: missing field 'covariance.data row'"},
      {"a null value", answer(null_value), "SBDB query failed: sbdb: missing field 'covariance.data value'"},
  };
  for (const auto& c : cases) {
    VornalisOrbitBatch out{};
    // A count that the export would not leave by itself: finding 5 again after the failure shows
    // that the caller's batch was not touched.
    out.count = 5;
    EXPECT_EQ(run(c.body, out), -2) << c.name;
    EXPECT_STREQ(vornalis_last_error(), c.error) << c.name;
    EXPECT_EQ(out.count, 5u) << c.name;
    EXPECT_EQ(out.orbits, nullptr) << c.name;
  }
}

TEST_F(SbdbExport, ABatchIsFreedOnceWhateverTheCalls) {
  VornalisOrbitBatch out{};
  ASSERT_EQ(run(answer(rows_of(9, 9), true), out), 0) << vornalis_last_error();
  ASSERT_EQ(out.count, 1u);
  EXPECT_STREQ(out.orbit_ids[0], "2019 AB#0");
  EXPECT_STREQ(out.object_ids[0], "2019 AB");
  EXPECT_EQ(out.orbits[0].state.has_covariance, 1);
  EXPECT_EQ(out.orbits[0].a3, 1e-11);
  // Freeing also resets the count and the pointer, and that is why the second call on the same
  // batch finds nothing to release.
  vornalis_orbits_batch_free(&out);
  EXPECT_EQ(out.count, 0u);
  EXPECT_EQ(out.orbits, nullptr);
  vornalis_orbits_batch_free(&out);
  vornalis_orbits_batch_free(nullptr);
}

}  // namespace
