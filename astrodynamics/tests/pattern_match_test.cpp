/*
 * Checks name matching against patterns with `*`, and the choice of the newest matching file in a
 * folder. The matcher is tested on plain strings. The chooser runs on real files in a temporary
 * folder, whose modification times are set explicitly so that results do not depend on the clock
 * or on the order of creation.
 */
#include "vornalis/data/pattern_match.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vornalis {
namespace {

// Pieces may not share characters: "earth_predict.bpc" fails because "earth_" and "_predict.bpc"
// need 18 characters and the name has 17. A star may match nothing, case counts, and `?` and `[`
// stand for themselves.
TEST(PatternMatch, MatchesPrefixSuffixAndInnerPiecesInOrder) {
  const struct {
    const char* name;
    const char* pattern;
    bool matches;
  } cases[] = {
      {"earth_2025_250826_2125_predict.bpc", "earth_*_*_*_predict.bpc", true},
      {"earth_a_b_c_predict.bpc", "earth_*_*_*_predict.bpc", true},
      {"earth_predict.bpc", "earth_*_*_*_predict.bpc", false},
      {"earth_620120_250826.bpc", "earth_620120_*.bpc", true},
      {"moon_pa_de440_.bpc", "moon_pa_de440_*.bpc", true},
      {"moon_pa_de440_200625.BPC", "moon_pa_de440_*.bpc", false},
      {"a", "a*a", false},
      {"aa", "a*a", true},
      {"aba", "a*b*a", true},
      {"ab", "a*b*b", false},
      {"abxbcz", "a*b*bc*z", true},
      {"abcz", "a*bc*b*z", false},
      {"abcz", "a*b*c*z", true},
      {"x", "*", true},
      {"", "*", true},
      {"", "**", true},
      {"earth_latest_high_prec.bpc", "earth_latest_high_prec.bpc", true},
      {"earth_latest_high_prec.bpcx", "earth_latest_high_prec.bpc", false},
      {"a?c", "a?c", true},
      {"abc", "a?c", false},
      {"a[b]c", "a[b]*", true},
  };
  for (const auto& c : cases) EXPECT_EQ(matches_pattern(c.name, c.pattern), c.matches) << c.name << " ~ " << c.pattern;
}

class NewestMatch : public testing::Test {
 protected:
  void SetUp() override {
    // One folder per test: CTest runs the tests of this fixture in parallel.
    dir_ = std::filesystem::path(testing::TempDir()) /
           (std::string("pattern_match_") + testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run may have left, since a stale file with a later time could
    // win.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A file with the given modification time (seconds, nanoseconds).
  void touch(const std::string& name, long sec, long nsec = 0) {
    // The temporary stream closes at the end of this statement. The time must be set after that,
    // because a later write would replace it with the current time.
    std::ofstream(dir_ / name) << name;
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / name).c_str(), times, 0), 0);
  }

  std::filesystem::path dir_;
};

// The first two candidates differ by one nanosecond (2000 s + 6 against + 5), so comparing whole
// seconds is not enough. The .tmp.bpc file fits the pattern but is the oldest, and the files at
// 9000 do not fit it.
TEST_F(NewestMatch, PicksTheLatestModificationTimeNotTheLatestNameDate) {
  touch("earth_620120_250826.bpc", 2000, 5);
  touch("earth_620120_260101.bpc", 1000);
  touch("earth_620120_240101.bpc", 2000, 6);
  touch("earth_620120_990101.bpc.meta.json", 9000);
  touch("earth_620120_990101.tmp.bpc", 1);
  touch("earth_620120_999999.bpc.tmp", 9000);
  touch("other.bpc", 9000);
  EXPECT_EQ(find_newest_match(dir_, "earth_620120_*.bpc"), "earth_620120_240101.bpc");
  touch("earth_620120_260101.bpc", 3000);
  EXPECT_EQ(find_newest_match(dir_, "earth_620120_*.bpc"), "earth_620120_260101.bpc");
}

TEST_F(NewestMatch, SkipsSidecarsAndTemporaryFilesEvenWhenNewest) {
  touch("a.bpc", 100);
  touch("a.meta.json", 200);
  touch("a.tmp", 300);
  EXPECT_EQ(find_newest_match(dir_, "a*"), "a.bpc");
  // Even a pattern that names the temporary file exactly finds nothing.
  EXPECT_EQ(find_newest_match(dir_, "a.tmp"), std::nullopt);
}

TEST_F(NewestMatch, UsesTheLinkItselfAndAnswersNothingWithoutAMatch) {
  touch("target.bpc", 5000);
  touch("moon_pa_de440_1.bpc", 2000);
  std::filesystem::create_symlink(dir_ / "target.bpc", dir_ / "moon_pa_de440_2.bpc");
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  // Sets the time of the link itself. Judged by its target (5000) the link would win; by its own
  // time (1000) it loses to the file at 2000.
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "moon_pa_de440_2.bpc").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(find_newest_match(dir_, "moon_pa_de440_*.bpc"), "moon_pa_de440_1.bpc");
  EXPECT_EQ(find_newest_match(dir_, "earth_*_*_*_predict.bpc"), std::nullopt);
  EXPECT_EQ(find_newest_match(dir_ / "missing", "*"), std::nullopt);
  EXPECT_EQ(find_newest_match(dir_, "target.bpc"), "target.bpc");
  EXPECT_EQ(find_newest_match(dir_, "absent.bpc"), std::nullopt);
}

TEST_F(NewestMatch, EqualTimesKeepTheFirstListed) {
  for (const char* name : {"e_1.bpc", "e_2.bpc", "e_3.bpc", "e_4.bpc"}) touch(name, 4000, 7);
  std::string first;
  // Directory order is unspecified, so the expected name is read from a listing instead of being
  // assumed to be e_1.bpc.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    first = entry.path().filename().string();
    break;
  }
  EXPECT_EQ(find_newest_match(dir_, "e_*.bpc"), first);
}

}  // namespace
}  // namespace vornalis
