// UTF-8 validation for texts that arrive as raw bytes (observatory codes,
// identifiers read from files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornalis::detail {

// Where a text stops being UTF-8: the index of the first bad byte, and the
// length of the invalid sequence there (absent when the text ends inside one).
struct Utf8Error {
  std::size_t valid_up_to;
  std::optional<std::size_t> error_len;
};

// Validation by the Unicode Table 3-7 of well-formed byte sequences: no
// overlong forms, no surrogates, nothing above U+10FFFF. None when valid.
inline std::optional<Utf8Error> utf8_error(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return Utf8Error{i, 1};
    }
    // Count the bytes of the sequence that are well formed.
    std::size_t good = 1;
    if (i + 1 < n && s[i + 1] >= lo && s[i + 1] <= hi) {
      good = 2;
      while (good < len && i + good < n && s[i + good] >= 0x80 && s[i + good] <= 0xBF) ++good;
    }
    if (good == len) {
      i += len;
      continue;
    }
    if (i + good == n) return Utf8Error{i, std::nullopt};
    return Utf8Error{i, good};
  }
  return std::nullopt;
}

// Appends `text` with every maximal ill-formed subsequence replaced by U+FFFD
// (the Unicode "substitution of maximal subparts" practice, which Python's
// errors="replace" decoding also follows).
inline void append_utf8_lossy(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const auto error = utf8_error(text);
    if (!error) {
      out.append(text);
      return;
    }
    out.append(text.substr(0, error->valid_up_to));
    out.append("\xEF\xBF\xBD");
    text.remove_prefix(error->valid_up_to + error->error_len.value_or(text.size() - error->valid_up_to));
  }
}

}  // namespace vornalis::detail
