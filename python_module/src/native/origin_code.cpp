/*
 * Maps centres and bodies between NAIF ids, the module's tags and text. Two constant tables carry
 * the named bodies: one, indexed by tag, gives id and display name, the other gives the tag of
 * each accepted spelling. Asteroids have no table row; their id is computed from their number. A
 * name is trimmed, lower-cased and then either parsed as an asteroid or looked up, while the id
 * list functions share one loop that stops at the first id without a code.
 */
#include "native/origin_code.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>

namespace vornalis::py {
namespace {

// The base itself is no asteroid, since it would give number 0; the last id is included and gives
// number 999999.
constexpr std::int32_t kAsteroidBase = 2000000;
constexpr std::int32_t kAsteroidLast = 2999999;

// A row's position is its tag: `naif_id` and `display_name` index the table directly, so moving a
// row would silently change which body a stored code means.
struct Body {
  std::int32_t naif_id;
  std::string_view display;
};

// Tags 0 to 11, in tag order.
constexpr std::array<Body, 12> kBodies{{{0, "SSB"},
                                        {10, "Sun"},
                                        {199, "Mercury"},
                                        {299, "Venus"},
                                        {399, "Earth"},
                                        {301, "Moon"},
                                        {4, "Mars Barycenter"},
                                        {5, "Jupiter Barycenter"},
                                        {6, "Saturn Barycenter"},
                                        {7, "Uranus Barycenter"},
                                        {8, "Neptune Barycenter"},
                                        {9, "Pluto Barycenter"}}};

struct Spelling {
  std::string_view name;
  std::uint32_t tag;
};

// Names must be lower-case, as they are compared with a lower-cased key. The array size must equal
// the number of rows: a spare slot would hold an empty name with tag 0, and blank input would then
// be read as the solar system barycenter. Bare planet names from Mars outwards mean the
// barycenter, so "mars" gives id 4, while "earth" gives 399.
constexpr std::array<Spelling, 26> kSpellings{{{"ssb", 0},
                                               {"solar system barycenter", 0},
                                               {"solar_system_barycenter", 0},
                                               {"sun", 1},
                                               {"mercury", 2},
                                               {"venus", 3},
                                               {"earth", 4},
                                               {"moon", 5},
                                               {"mars", 6},
                                               {"mars barycenter", 6},
                                               {"mars_barycenter", 6},
                                               {"jupiter", 7},
                                               {"jupiter barycenter", 7},
                                               {"jupiter_barycenter", 7},
                                               {"saturn", 8},
                                               {"saturn barycenter", 8},
                                               {"saturn_barycenter", 8},
                                               {"uranus", 9},
                                               {"uranus barycenter", 9},
                                               {"uranus_barycenter", 9},
                                               {"neptune", 10},
                                               {"neptune barycenter", 10},
                                               {"neptune_barycenter", 10},
                                               {"pluto", 11},
                                               {"pluto barycenter", 11},
                                               {"pluto_barycenter", 11}}};

// Code points with the White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at byte i of well-formed UTF-8 and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  // Read as unsigned, because a signed char would make bytes from 0x80 up negative and pass them
  // as ASCII. Example: E2 80 83 gives (2 << 12) | (0 << 6) | 3 = 0x2003, a white space character
  // of length 3.
  const auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (c < 0x80) return {c, 1};
  if (c < 0xE0 && i + 1 < s.size()) return {(static_cast<char32_t>(c & 0x1F) << 6) | cont(1), 2};
  if (c < 0xF0 && i + 2 < s.size()) return {(static_cast<char32_t>(c & 0x0F) << 12) | (cont(1) << 6) | cont(2), 3};
  if (i + 3 < s.size())
    return {(static_cast<char32_t>(c & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
  // A sequence cut off by the end of the text lands here. The length 1 keeps the callers' loops
  // moving and inside the text, and U+FFFD is not white space, so trimming keeps the byte.
  return {0xFFFD, 1};
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto [c, len] = decode_at(s, begin);
    if (!is_white_space(c)) break;
    begin += len;
  }
  // Scan forwards so that multi-byte characters are read whole; the last
  // non-blank character ends the text.
  std::size_t end = begin;
  // Stepping backwards by bytes could mistake the tail of a letter for a blank: the second byte of
  // U+00C5 is 0x85, itself a white space code point. Inner blanks survive because `end` moves only
  // past non-blank characters; for " Sun " it stops at 4, giving 3 characters from 1. An all-blank
  // text leaves `end` at `begin` and yields an empty view.
  for (std::size_t i = begin; i < s.size();) {
    const auto [c, len] = decode_at(s, i);
    i += len;
    if (!is_white_space(c)) end = i;
  }
  return s.substr(begin, end - begin);
}

// NOTE: lower-cases ASCII only. Every accepted name and every character that
// can follow "asteroid_" is ASCII, and the one non-ASCII letter whose full
// lower-case mapping is ASCII (KELVIN SIGN to "k") lower-cases to a letter no
// accepted name holds, so the outcome equals that of the full mapping.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An optional single sign, then one or more ASCII digits, nothing else, in
// the range of a signed 32-bit integer.
std::optional<std::int32_t> parse_i32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Refuses both an empty text and a lone sign; a second sign, as in "+-5", fails the digit test
  // below.
  if (s.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // One more than the maximum is let through so that -2147483648 can still be formed; the range
    // test after the sign is applied refuses +2147483648. Leaving the loop here also keeps a long
    // run of digits from overflowing the 64-bit value.
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min())
    return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// All or nothing: one unmapped id discards the codes gathered so far. Order and duplicates are
// kept, and an empty list gives an empty vector. The id is appended straight to `text`, which must
// therefore end with its own separator.
std::expected<std::vector<OriginCode>, OriginIdError> collect(std::span<const std::int32_t> ids,
                                                              std::string_view text) {
  std::vector<OriginCode> out;
  out.reserve(ids.size());
  for (const std::int32_t id : ids) {
    const auto code = maybe_origin_from_naif_id(id);
    if (!code) return std::unexpected(OriginIdError{fmt::format("{}{}", text, id)});
    out.push_back(*code);
  }
  return out;
}

}  // namespace

std::int32_t OriginCode::naif_id() const noexcept {
  if (tag < kBodies.size()) return kBodies[tag].naif_id;
  // Added as unsigned, so that no signed overflow can occur whatever `number` holds; 433 gives
  // 2000433.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(kAsteroidBase) + number);
}

std::string OriginCode::display_name() const {
  if (tag < kBodies.size()) return std::string(kBodies[tag].display);
  return fmt::format("asteroid_{}", number);
}

// The table is searched first, then the asteroid range, so 2000433 gives tag 12 with number 433.
// Callers that need an error text wrap this function and add their own.
std::optional<OriginCode> maybe_origin_from_naif_id(std::int32_t naif_id) noexcept {
  for (std::uint32_t tag = 0; tag < kBodies.size(); ++tag)
    if (kBodies[tag].naif_id == naif_id) return OriginCode{tag, 0};
  if (naif_id > kAsteroidBase && naif_id <= kAsteroidLast)
    return OriginCode{OriginCode::Asteroid, static_cast<std::uint32_t>(naif_id - kAsteroidBase)};
  return std::nullopt;
}

std::expected<OriginCode, OriginIdError> origin_from_naif_id(std::int32_t naif_id) {
  const auto code = maybe_origin_from_naif_id(naif_id);
  if (!code) return std::unexpected(OriginIdError{fmt::format("unknown NAIF id for origin: {}", naif_id)});
  return *code;
}

std::expected<std::vector<OriginCode>, OriginIdError> origin_codes(std::span<const std::int32_t> ids) {
  return collect(ids, "unknown NAIF id for origin: ");
}

std::expected<std::vector<OriginCode>, OriginIdError> excluded_perturber_codes(std::span<const std::int32_t> ids) {
  return collect(ids, "unknown NAIF id in excluded_perturbers: ");
}

std::expected<std::vector<OriginCode>, OriginIdError> body_filter_codes(std::span<const std::int32_t> ids) {
  return collect(ids, "unknown NAIF id in body_filter: ");
}

EngineResult<OriginCode> parse_origin_name(std::string_view name) {
  // Only the key is normalised; the messages below quote `name` as the caller wrote it, blanks and
  // capitals included.
  const std::string key = lower_ascii(trim_white_space(name));
  constexpr std::string_view kAsteroidPrefix = "asteroid_";
  if (key.starts_with(kAsteroidPrefix)) {
    // A sign and leading zeros are accepted, so "asteroid_+0433" is 433, but a blank after the
    // underscore is not. Zero and negative numbers parse and are then refused with their own
    // message.
    const auto number = parse_i32(std::string_view(key).substr(kAsteroidPrefix.size()));
    if (!number) return engine_failure(fmt::format("asteroid number must be a positive integer: {}", name));
    if (*number <= 0) return engine_failure(fmt::format("asteroid number must be positive: {}", name));
    // NOTE: a number whose NAIF id 2000000 + n would not fit 32 signed bits
    // is refused here as not an integer of the accepted kind, so no id wraps.
    if (*number > std::numeric_limits<std::int32_t>::max() - kAsteroidBase)
      return engine_failure(fmt::format("asteroid number must be a positive integer: {}", name));
    return OriginCode{OriginCode::Asteroid, static_cast<std::uint32_t>(*number)};
  }
  // The whole key must match, so "mars bary" is refused. Every display name, once lower-cased, is
  // among these spellings and thus reads back to its own tag.
  for (const Spelling& s : kSpellings)
    if (key == s.name) return OriginCode{s.tag, 0};
  return engine_failure(fmt::format("unknown origin: {}", name));
}

EngineError unrecognized_body_name_error(std::string_view name) {
  return EngineError{fmt::format("C ABI returned unrecognized body name: {}", name), -1};
}

}  // namespace vornalis::py
