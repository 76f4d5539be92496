/*
 * Tests the life of a context through the C interface: building it from kernel files, merging
 * further kernels into it and freeing it. Each test gets its own directory with two good kernels,
 * a constants file and a text file that is not a kernel. The body positions in the kernels are
 * constant and differ between files, so a single coordinate tells which file answered a lookup.
 */
#include "lib/context.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "daf_test_writer.hpp"
#include "vornalis.h"

namespace {

using vornalis::testing::type2_words;
using vornalis::testing::write_daf;

constexpr double kDay = 86400.0;

// A body `v` km from its centre along each axis for two days from J2000.
std::vector<double> constant_type2(double v) { return type2_words(0.0, 2 * kDay, {{{{v}, {v}, {v}}}}); }

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("vornalis_capi_context_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    write_daf(dir_ / "sun.bsp", "DAF/SPK", {{0.0, 2 * kDay, {10, 0, 1, 2}, constant_type2(1000.0)}});
    // One segment repeats the pair 10 about 0 with another value and one adds the pair 399 about
    // 0, so a merge shows both replacement and addition.
    write_daf(dir_ / "sun_moved.bsp", "DAF/SPK",
              {{0.0, 2 * kDay, {10, 0, 1, 2}, constant_type2(2000.0)},
               {0.0, 2 * kDay, {399, 0, 1, 2}, constant_type2(3000.0)}});
    std::ofstream(dir_ / "gm.tpc") << "KPL/PCK\n\\begindata\nBODY10_GM = ( 1.3271244004127942D+11 )\n";
    std::ofstream(dir_ / "not_a_kernel.bsp") << "just text, no DAF\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

// The epoch 51545.0 is half a day after J2000, inside the two days covered. A failed lookup makes
// value() throw, which fails the test.
double sun_x_km(const VornalisContext* context) { return context->data.spk().state(10, 0, 51545.0).value()[0]; }

TEST_F(ContextTest, MinimalContextTakesMoreKernelsAndSurvivesABadOne) {
  VornalisContext* context = vornalis_context_new_minimal(path("sun.bsp").c_str(), path("gm.tpc").c_str());
  ASSERT_NE(context, nullptr) << vornalis_last_error();
  EXPECT_EQ(sun_x_km(context), 1000.0);
  EXPECT_TRUE(context->data.gm(vornalis::Origin::Sun));
  EXPECT_EQ(context->data.observatories(), nullptr);
  EXPECT_EQ(context->data.orientation(), nullptr);

  EXPECT_EQ(vornalis_context_with_spk(context, path("not_a_kernel.bsp").c_str()), -2);
  EXPECT_EQ(vornalis_context_with_spk(context, path("missing.bsp").c_str()), -2);
  EXPECT_EQ(sun_x_km(context), 1000.0);
  // Still one segment list: a merge that fails adds nothing to the context.
  EXPECT_EQ(context->data.spk().segment_lists().size(), 1u);

  ASSERT_EQ(vornalis_context_with_spk(context, path("sun_moved.bsp").c_str()), 0) << vornalis_last_error();
  EXPECT_EQ(sun_x_km(context), 2000.0);  // the file merged last supplies the pair
  EXPECT_EQ(context->data.spk().state(399, 0, 51545.0).value()[0], 3000.0);
  vornalis_context_free(context);
  vornalis_context_free(nullptr);
}

TEST_F(ContextTest, FailedConstructorsLeaveNothingBehind) {
  EXPECT_EQ(vornalis_context_new_minimal(path("missing.bsp").c_str(), path("gm.tpc").c_str()), nullptr);
  EXPECT_EQ(vornalis_context_new_minimal(path("sun.bsp").c_str(), path("missing.tpc").c_str()), nullptr);
  EXPECT_EQ(vornalis_context_new_minimal(path("not_a_kernel.bsp").c_str(), path("gm.tpc").c_str()), nullptr);
  EXPECT_EQ(vornalis_context_new_minimal(nullptr, path("gm.tpc").c_str()), nullptr);
  // A null context is a bad argument (-1), unlike the -2 for a file that cannot be loaded.
  EXPECT_EQ(vornalis_context_with_spk(nullptr, path("sun.bsp").c_str()), -1);
  // The byte FF never occurs in UTF-8, so the path is refused and no context is returned.
  EXPECT_EQ(vornalis_context_from_data_dir("bad\xff"), nullptr);
}

TEST(DefaultDataDir, IsAnOwnedString) {
  char* dir = vornalis_default_data_dir();
  ASSERT_NE(dir, nullptr) << vornalis_last_error();
  EXPECT_NE(std::string(dir), "");
  // The caller owns the string and must hand it back to the library's own free function.
  vornalis_string_free(dir);
}

}  // namespace
