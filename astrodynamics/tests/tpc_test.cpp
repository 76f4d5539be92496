/*
 * Checks the reading of GM values from text PCK files into a table keyed by body ID. The fixture
 * writes each literal text to a real file and hands its path to TextPck::parse, which returns
 * either the table or a TpcError. The tests cover which lines count as assignments, files without
 * data, the exact wording of failures, and lines longer than one read.
 */
#include "vornalis/development_ephemeris/tpc.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>

namespace vornalis {
namespace {

class TextPckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string leaf = "vornalis_tpc_";
    // The process ID and test name keep tests that run in parallel processes out of each other's
    // directories.
    leaf.append(std::to_string(::getpid())).append("_").append(
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    dir_ = std::filesystem::temp_directory_path() / leaf;
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const std::string& text) {
    std::string leaf = std::to_string(n_files_++);
    leaf.append(".tpc");
    const auto path = dir_ / leaf;
    // Binary mode keeps line endings and invalid bytes exactly as given. The temporary stream is
    // destroyed at the end of this statement, so the text is flushed and the file closed before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::expected<TextPck, TpcError> parse(const std::string& text) { return TextPck::parse(write(text)); }

  // Copies the table into an ordered map, so comparisons do not depend on the order in which its
  // entries are held.
  static std::map<std::int32_t, double> sorted(const TextPck& t) { return {t.gm_km3_s2.begin(), t.gm_km3_s2.end()}; }

  std::filesystem::path dir_;
  int n_files_ = 0;
};

TEST_F(TextPckTest, ReadsGmAssignmentsOnly) {
  // Only text between \begindata and \begintext counts, so bodies 1 and 6 are absent. A repeated
  // body keeps its last value (7 gives 7.5), leading zeros in the ID are dropped, and D or d works
  // as an exponent mark: 1.4d1 is 14.
  const auto t = parse(
      "KPL/PCK\r\n"
      "BODY1_GM = ( 1.0 )  outside any data section\n"
      "\\begindata\n"
      "   BODY399_GM = ( 3.9860043543609598E+05 )\n"
      "BODY301_GM=(4.9028001184575496D+03)\r\n"
      "BODY10_GM = 1.3271244004193938E+11\n"
      "BODY399_RADII = ( 6378.1366 6378.1366 6356.7519 )\n"
      "BODY399_GM_SIGMA = ( 1.0 )\n"
      "BODY399_GM L = ( 2.0 )\n"
      "BODY399_GML = ( 3.0 )\n"
      "BODY2000001_GM = ( 62.6284 )\n"
      "BODY2000002_GM = ( 1.4d1 )\n"
      "BODY-5_GM = ( 4.0 )\n"
      "BODY_GM = ( 5.0 )\n"
      "BODY4_GMX = ( 4.2828375815756102D+04 )\n"
      "BODY5_GM = ) 9.0 (\n"
      "BODY399_PM = ( 190.147\n"
      "               360.9856235 0. )\n"
      "\\begintext\n"
      "BODY6_GM = ( 6.0 )\n"
      "\\begindata\n"
      "BODY7_GM = ( 7.0 )\n"
      "BODY7_GM = ( 7.5 )\n"
      "BODY0000008_GM = ( 8.0 )\n"
      "xBODY9_GM = ( -inf ) BODY3_GM\n"
      "BODY11_GM = ( 1.0e2 )");  // last line without a line break
  ASSERT_TRUE(t.has_value()) << t.error().message();
  const std::map<std::int32_t, double> want{
      {399, 398600.43543609598}, {301, 4902.8001184575496}, {2000001, 62.6284}, {2000002, 14.0},
      {4, 42828.375815756102},   {7, 7.5},                  {8, 8.0},           {9, -std::numeric_limits<double>::infinity()},
      {11, 100.0},
  };
  EXPECT_EQ(sorted(*t), want);
}

TEST_F(TextPckTest, EmptyAndHeaderOnlyFilesGiveEmptyTables) {
  // The header check applies to the first line that is not blank, so a file of blank lines passes
  // with an empty table. Indentation and further words around KPL/PCK are accepted.
  for (const char* text : {"", "\n  \n\t\n", "KPL/PCK\n", "  KPL/PCK extra\n\\begindata\n"}) {
    const auto t = parse(text);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_TRUE(t->gm_km3_s2.empty());
  }
}

TEST_F(TextPckTest, FailuresCarryTheExactMessage) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Line numbers start at 1 and include blank lines. The echoed line keeps its spaces but loses
  // its line ending, while the quoted header is trimmed and has its quotes and backslashes
  // escaped. 2147483648 is one more than a 32-bit signed ID can hold. The invalid byte in the last
  // row fails the whole file, although a good assignment precedes it.
  const Case cases[] = {
      {"\n\nKPL/FK\n", "TPC invalid header: expected KPL/PCK, got \"KPL/FK\""},
      {"  Comment \"quoted\" first\\\nKPL/PCK\n",
       "TPC invalid header: expected KPL/PCK, got \"Comment \\\"quoted\\\" first\\\\\""},
      {"KPL/PCK\n\\begindata\n\nBODY99999999999_GM = ( 1.0 )\n",
       "TPC parse error at line 4: cannot parse NAIF ID: \"99999999999\"\n  line: BODY99999999999_GM = ( 1.0 )"},
      {"KPL/PCK\n\\begindata\nBODY2147483648_GM = 1\n",
       "TPC parse error at line 3: cannot parse NAIF ID: \"2147483648\"\n  line: BODY2147483648_GM = 1"},
      {"KPL/PCK\n\\begindata\n  BODY399_GM = ( 1.0 2.0 )  \r\n",
       "TPC parse error at line 3: cannot parse GM value: \"1.0 2.0\"\n  line:   BODY399_GM = ( 1.0 2.0 )  "},
      {"KPL/PCK\n\\begindata\nBODY399_GM = ( 1.0D )\n",
       "TPC parse error at line 3: cannot parse GM value: \"1.0D\"\n  line: BODY399_GM = ( 1.0D )"},
      {"KPL/PCK\n\\begindata\nBODY399_GM = ()\n",
       "TPC parse error at line 3: cannot parse GM value: \"\"\n  line: BODY399_GM = ()"},
      {"KPL/PCK\n\\begindata\nBODY1_GM = ( 1 )\n\xff\n", "TPC I/O error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    const auto t = parse(c.text);
    // Calling error() on a result that holds a value is undefined behaviour, so the test must stop
    // here if parsing succeeded.
    ASSERT_FALSE(t.has_value()) << c.message;
    EXPECT_EQ(t.error().message(), c.message);
  }
  const auto missing = TextPck::parse(dir_ / "absent.tpc");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "TPC I/O error: No such file or directory");
  // On Linux a directory can be opened for reading and fails only at the read, so this exercises a
  // later failure than the absent file does.
  const auto directory = TextPck::parse(dir_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(), "TPC I/O error: Is a directory");
}

TEST_F(TextPckTest, LinesLongerThanTheReadBuffer) {
  // A data line split across several 8192-byte reads, and a line number past it.
  const std::string pad(20000, ' ');
  std::string text = "KPL/PCK\n\\begindata\nBODY399_GM = (";
  text.append(pad).append("398600.5").append(pad).append(")\nBODY1_GM = ( 2 )\n");
  const auto t = parse(text);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(sorted(*t), (std::map<std::int32_t, double>{{1, 2.0}, {399, 398600.5}}));
  std::string bad_text = "KPL/PCK\n\\begindata\n";
  bad_text.append(pad).append("\nBODY1_GM = ( x )\n");
  const auto bad = parse(bad_text);
  ASSERT_FALSE(bad.has_value());
  const auto* e = std::get_if<TpcError::Parse>(&bad.error().value);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->line_number, 4u);
}

}  // namespace
}  // namespace vornalis
