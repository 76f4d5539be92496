/*
 * Checks how HTTP header values are read and how they decide whether a remote file differs from
 * the stored metadata. The parsing tests cover length text and permitted characters; the
 * comparison test feeds pairs of lengths and dates to the change rule.
 */
#include "vornalis/data/freshness.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace vornalis {
namespace {

// One leading plus is allowed, but at least one digit must follow and no spaces are skipped.
// 18446744073709551615 still fits; one more gives no value instead of wrapping.
TEST(HttpHeaderValues, ContentLengthParsesAsUnsigned64WithOptionalPlus) {
  const struct {
    const char* value;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"123", 123},
      {"+123", 123},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"100000000000000000000", std::nullopt},
      {"12a", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.value), c.expected) << c.value;
  // Tab and the characters from space to tilde pass, as does an empty value; other control bytes,
  // DEL and non-ASCII bytes do not.
  EXPECT_TRUE(is_visible_header_value("Tue, 01 Jul 2025\t12:00:00 GMT ~"));
  EXPECT_TRUE(is_visible_header_value(""));
  EXPECT_FALSE(is_visible_header_value("caf\xc3\xa9"));
  EXPECT_FALSE(is_visible_header_value("a\x7f"));
  EXPECT_FALSE(is_visible_header_value("a\x01"));
}

// A field counts only when both sides have it: lengths 10 and none with equal dates mean
// unchanged. Dates are compared as text, not as times, so a different case or a doubled space
// counts as a change.
TEST(Freshness, ALengthDecidesFirstThenTheDateTextByte) {
  const std::optional<std::uint64_t> none;
  const std::optional<std::string> no_date;
  const struct {
    std::optional<std::uint64_t> remote_len, local_len;
    std::optional<std::string> remote_date, local_date;
    bool changed;
  } cases[] = {
      {10, 11, "d", "d", true},
      {10, 10, "d1", "d2", true},
      {10, 10, "d", "d", false},
      {10, 10, no_date, "d", false},
      {10, 10, "d", no_date, false},
      {none, 10, "d1", "d2", true},
      {10, none, "d", "d", false},
      {none, none, "d", "d", false},
      {none, none, no_date, no_date, false},
      {11, 10, "same", "same", true},
      {10, 10, "Tue, 01 Jul 2025 12:00:00 GMT", "tue, 01 jul 2025 12:00:00 gmt", true},
      {10, 10, "Tue, 01 Jul 2025 12:00:00 GMT", "Tue,  01 Jul 2025 12:00:00 GMT", true},
      {10, 10, "", "", false},
  };
  for (const auto& c : cases) {
    const HttpHeaders remote{c.remote_len, c.remote_date};
    const FileMeta meta{"u", 0, c.local_len, c.local_date, "m"};
    EXPECT_EQ(headers_changed(remote, meta), c.changed)
        << c.remote_len.value_or(0) << " " << c.local_len.value_or(0) << " " << c.remote_date.value_or("-") << " | "
        << c.local_date.value_or("-");
  }
}

}  // namespace
}  // namespace vornalis
