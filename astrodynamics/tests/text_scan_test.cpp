/*
 * Checks the helpers that turn raw text into numbers and fields: float parsing, trimming, and the
 * search for white space. The tests are independent and compare results on literal strings, with
 * non-ASCII characters spelled as UTF-8 bytes. Offsets and lengths therefore count bytes, not
 * characters.
 */
#include "core/text_scan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace vornalis::detail {
namespace {

TEST(TextScan, ParseFloatAcceptsExactlyTheDecimalGrammar) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    std::optional<double> want;
  };
  // Out-of-range numbers are still accepted: overflow gives a signed infinity and underflow gives
  // zero. A zero mantissa stays 0 even when its exponent exceeds 64 bits. Size is judged on the
  // whole number: 1e-21 times 1e330 is 1e309, above the largest double.
  const Case cases[] = {
      {"3.9860043543609598E+05", 398600.43543609598},
      {"-0.5", -0.5},
      {"+2", 2.0},
      {"1.", 1.0},
      {".25", 0.25},
      {"1.e3", 1000.0},
      {"5e-1", 0.5},
      {"0.1", 0.1},
      {"1e400", inf},
      {"-1e400", -inf},
      {"123456789e-500", 0.0},
      {"0e99999999999999999999", 0.0},
      {"0.000000000000000000001e330", inf},
      {"INF", inf},
      {"-Infinity", -inf},
      {"", std::nullopt},
      {"+", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0 2.0", std::nullopt},
      {"1D5", std::nullopt},
      {"infin", std::nullopt},
      {"nan(1)", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_float(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  // NaN never equals itself and -0 equals 0, so these need isnan and signbit instead of the
  // table's EXPECT_EQ.
  EXPECT_TRUE(std::isnan(parse_float("NaN").value()));
  EXPECT_TRUE(std::signbit(parse_float("-nan").value()));
  EXPECT_TRUE(std::signbit(parse_float("-0").value()));
}

TEST(TextScan, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_whitespace(" \t 500\r\n"), "500");
  // NBSP, EM SPACE and IDEOGRAPHIC SPACE are white space; ZERO WIDTH SPACE is not.
  EXPECT_EQ(trim_whitespace("\xC2\xA0" "a b\xE2\x80\x83\xE3\x80\x80"), "a b");
  EXPECT_EQ(trim_whitespace("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");
  EXPECT_EQ(trim_whitespace("x\xC3\xA9"), "x\xC3\xA9");
  EXPECT_EQ(trim_whitespace("   "), "");
  EXPECT_EQ(trim_whitespace_start("  a  "), "a  ");
}

TEST(TextScan, FindWhitespaceGivesTheFirstCodePoint) {
  struct Case {
    std::string text;
    std::size_t offset, length;
  };
  // Without a match the offset is the text's size and the length 0. Only one code point is
  // measured: NBSP followed by a space gives 2, not 3.
  const Case cases[] = {
      {"key value", 3, 1},
      {"k\xC3\xA9\xE3\x80\x80v", 3, 3},  // IDEOGRAPHIC SPACE after an e-acute
      {"a\xC2\xA0 b", 1, 2},
      {"\xE2\x80\x8B", 3, 0},  // ZERO WIDTH SPACE is no white space
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    const auto at = find_whitespace(c.text);
    EXPECT_EQ(at.offset, c.offset) << c.text;
    EXPECT_EQ(at.length, c.length) << c.text;
  }
}

}  // namespace
}  // namespace vornalis::detail
