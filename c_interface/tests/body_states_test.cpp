/*
 * Tests how the C interface checks requests for body and observer states, and how it turns core
 * records into C arrays that the caller must release. The fixture writes one small kernel and a
 * constants file for the whole suite and shares one context, so its tests must leave that context
 * as they found it. Some tests call the request checks directly, others go through the exported
 * functions. The last two need no kernel: they hand core records to the writers, read the C
 * records back and release them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daf_test_writer.hpp"
#include "lib/export_frame.hpp"
#include "observers/observer_states.hpp"
#include "states/body_states.hpp"

namespace vornalis::capi {
namespace {

// A minimal context of one small kernel: the requests only need a handle.
class StatesRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("vornalis_capi_states_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The segment covers one day, 0 to 86400 s from J2000 (MJD 51544.5 to 51545.5), for target 10
    // about centre 0. Each axis has a single constant coefficient of 1 km, so the position is the
    // same at every covered epoch.
    testing::write_daf(dir_ / "sun.bsp", "DAF/SPK",
                       {{0.0, 86400.0, {10, 0, 1, 2}, testing::type2_words(0.0, 86400.0, {{{{1.0}, {1.0}, {1.0}}}})}});
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // next line opens the file.
    std::ofstream(dir_ / "gm.tpc") << "KPL/PCK\n\\begindata\nBODY10_GM = ( 1.3271244004127942D+11 )\n";
    context_ = vornalis_context_new_minimal((dir_ / "sun.bsp").c_str(), (dir_ / "gm.tpc").c_str());
    ASSERT_NE(context_, nullptr) << vornalis_last_error();
  }
  static void TearDownTestSuite() {
    vornalis_context_free(context_);
    std::filesystem::remove_all(dir_);
  }

  static inline std::filesystem::path dir_;
  static inline VornalisContext* context_ = nullptr;
};

TEST_F(StatesRequestTest, StatesArgumentsAreCheckedInOrder) {
  const double epochs[2] = {51545.0, 51545.5};
  VornalisStateResult out{};
  struct Case {
    bool context, epochs, out;
    std::int32_t target, center;
    std::uint32_t frame;
    const char* message;
  };
  // The first four rows add one valid pointer at a time and keep both bodies at 3 and the frame at
  // 9. The later rows then repair the target and the centre in turn, so that a row still carries
  // the faults of the checks behind its own.
  const Case cases[] = {
      {false, false, false, 3, 3, 9, "null context pointer"},
      {true, false, false, 3, 3, 9, "null epochs pointer"},
      {true, true, false, 3, 3, 9, "null result_out pointer"},
      {true, true, true, 3, 3, 9, "unknown target NAIF id: 3"},
      {true, true, true, 399, -5, 9, "unknown center NAIF id: -5"},
      {true, true, true, 399, 10, 3, "Invalid argument: unknown frame code: 3"},
      {true, true, true, 399, 10, 0xFFFFFFFFu, "Invalid argument: unknown frame code: 4294967295"},
  };
  for (const Case& c : cases) {
    const auto request = check_states_request(c.context ? context_ : nullptr, c.target, c.center,
                                              c.epochs ? epochs : nullptr, 2, c.frame, c.out ? &out : nullptr);
    ASSERT_FALSE(request) << c.message;
    EXPECT_EQ(request.error(), kBadArgument);
  }
  // Small bodies are numbered from 2000000, so 2000433 becomes asteroid 433. Centre 0 is the solar
  // system barycentre and frame code 1 the J2000 ecliptic.
  const auto request = check_states_request(context_, 2000433, 0, epochs, 2, 1, &out);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->target, Origin::asteroid(433));
  EXPECT_EQ(request->center, Origin::SolarSystemBarycenter);
  EXPECT_EQ(request->frame, Frame::EclipticJ2000);
  EXPECT_EQ(request->epochs_mjd_tdb.size(), 2u);
  // The request points into the context instead of copying its data, so the context must outlive
  // it.
  EXPECT_EQ(request->data, &context_->data);
}

TEST_F(StatesRequestTest, ObserverArgumentsAreCheckedInOrder) {
  const double epochs[1] = {60000.0};
  VornalisObserverResult out{};
  const char* good[] = {"500", "C51"};
  // The null stands at index 1, ahead of the byte at index 2 that is not UTF-8.
  const char* with_null[] = {"500", nullptr, "\xff"};
  // The byte E2 opens a three-byte character, but the string ends after its second byte, so the
  // valid part stops at index 1.
  const char* bad_text[] = {"500", "X\xe2\x82"};
  struct Case {
    bool context;
    const char* const* codes;
    std::size_t n_codes;
    bool epochs, out;
    const char* message;
  };
  const Case cases[] = {
      {false, nullptr, 0, false, false, "null context pointer"},
      {true, nullptr, 0, false, false, "null obs_codes pointer"},
      {true, good, 2, false, false, "null epochs pointer"},
      {true, good, 2, true, false, "null result_out pointer"},
      {true, with_null, 3, true, true, "null observatory code string"},
      {true, bad_text, 2, true, true, "invalid UTF-8 in observatory code: incomplete utf-8 byte sequence from index 1"},
  };
  for (const Case& c : cases) {
    const auto request = check_observers_request(c.context ? context_ : nullptr, c.codes, c.n_codes,
                                                 c.epochs ? epochs : nullptr, 1, c.out ? &out : nullptr);
    ASSERT_FALSE(request) << c.message;
    EXPECT_EQ(request.error(), kBadArgument);
  }
  const auto request = check_observers_request(context_, good, 2, epochs, 1, &out);
  ASSERT_TRUE(request);
  // The codes are string views, which do not own their text: the viewed strings must stay alive
  // while the request is used.
  EXPECT_EQ(request->codes, (std::vector<std::string_view>{"500", "C51"}));
}

// The exports end to end on the small kernel (the Sun 1 km from the
// barycentre on day 0), for the sanitizer build; the values are checked
// against CSPICE by the Python tests.
TEST_F(StatesRequestTest, ExportsFillAndFreeTheirResults) {
  const double epochs[3] = {51544.5, 51544.75, 51545.0};
  VornalisStateResult states{};
  ASSERT_EQ(vornalis_get_states(context_, 10, 0, epochs, 3, 0, &states), kOk) << vornalis_last_error();
  ASSERT_EQ(states.count, 3u);
  // The kernel's 1 km becomes astronomical units: 1 / 149597870.7.
  EXPECT_DOUBLE_EQ(states.states[1].x, 1.0 / 149597870.7);
  EXPECT_EQ(states.states[2].epoch, 51545.0);
  vornalis_state_result_free(&states);
  // A repeated free is allowed because the first one clears the pointer and the count; a null
  // result is accepted too.
  vornalis_state_result_free(&states);
  vornalis_state_result_free(nullptr);

  // Coverage ends at 51545.5, so 51547.0 lies outside. One such epoch fails the whole call, and no
  // partial array comes back for the epoch that was covered.
  const double outside[2] = {51544.5, 51547.0};
  EXPECT_EQ(vornalis_get_states(context_, 10, 0, outside, 2, 0, &states), kFailed);
  EXPECT_EQ(states.states, nullptr);
  // Zero epochs is a valid request that yields zero records.
  EXPECT_EQ(vornalis_get_states(context_, 0, 10, epochs, 0, 1, &states), kOk);
  EXPECT_EQ(states.count, 0u);

  const char* codes[] = {"500"};
  VornalisObserverResult observers{};
  EXPECT_EQ(vornalis_get_observers(context_, codes, 1, epochs, 1, &observers), kBadArgument);  // no registry
  // With zero codes the call succeeds although this context has no observatory registry, and the
  // result holds no array.
  EXPECT_EQ(vornalis_get_observers(context_, codes, 0, epochs, 3, &observers), kOk);
  EXPECT_EQ(observers.observers, nullptr);
  vornalis_observer_result_free(&observers);
  vornalis_observer_result_free(nullptr);
}

TEST(StateResult, RecordsCarryTdbEpochFrameAsAskedAndCentre) {
  std::vector<CartesianState<double>> states(2);
  states[0].epoch = Epoch{60000.0, TimeScale::TDB};
  states[0].position = {1.0, 2.0, 3.0};
  states[0].velocity = {4.0, 5.0, 6.0};
  // The same number on the UTC scale is a different instant, so the record must hold the converted
  // TDB value, not 60000.0.
  states[1].epoch = Epoch{60000.0, TimeScale::UTC};
  VornalisStateResult out{};
  ASSERT_EQ(write_states_result(states, 1, 10, &out), kOk);
  ASSERT_EQ(out.count, 2u);
  const VornalisBodyState& r = out.states[0];
  EXPECT_EQ(r.epoch, 60000.0);
  EXPECT_EQ(r.x, 1.0);
  EXPECT_EQ(r.vz, 6.0);
  EXPECT_EQ(r.frame, 1u);
  EXPECT_EQ(r.origin, 10);
  EXPECT_EQ(out.states[1].epoch, mjd_tdb(states[1].epoch));
  release_state_result(&out);
  EXPECT_EQ(out.states, nullptr);
  EXPECT_EQ(out.count, 0u);
  release_state_result(&out);
  release_state_result(nullptr);

  // An empty input gives a null array and count 0, so there is nothing to release.
  ASSERT_EQ(write_states_result({}, 0, 0, &out), kOk);
  EXPECT_EQ(out.states, nullptr);
  EXPECT_EQ(out.count, 0u);
}

TEST(ObserverResult, RecordsKeepTheOrderCodesAndNights) {
  // A sample's code is three bytes without a terminator, while the C record holds a terminated
  // string. A missing night becomes -1, because the C field cannot be empty.
  const std::vector<ObserverSample> samples = {
      {{'5', '0', '0'}, 60000.0, {1.0, 0.0, 0.0}, {0.0, 0.01, 0.0}, 20230225},
      {{'C', '5', '7'}, 60000.0, {1.0, 0.1, 0.0}, {0.0, 0.02, 0.0}, std::nullopt},
  };
  VornalisObserverResult out{};
  ASSERT_EQ(write_observers_result(samples, &out), kOk);
  ASSERT_EQ(out.count, 2u);
  EXPECT_STREQ(out.observers[0].obs_code, "500");
  EXPECT_EQ(out.observers[0].observing_night, 20230225);
  EXPECT_STREQ(out.observers[1].obs_code, "C57");
  EXPECT_EQ(out.observers[1].observing_night, -1);
  EXPECT_EQ(out.observers[1].y, 0.1);
  EXPECT_EQ(out.observers[1].vy, 0.02);
  release_observer_result(&out);
  EXPECT_EQ(out.observers, nullptr);
  release_observer_result(&out);
  release_observer_result(nullptr);
}

}  // namespace
}  // namespace vornalis::capi
