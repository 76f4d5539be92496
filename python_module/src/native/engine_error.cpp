/*
 * Turns the engine's C conventions (return codes, null pointers, a last-error text) into
 * EngineResult values, and turns string views into the NUL-terminated copies the engine reads.
 * Refusals decided here go through engine_failure with code -1; a nonzero return code or a null
 * from the engine goes through last_engine_error, which has to run right after the failed call.
 * make_c_string copies without looking at the bytes, so the functions that use it test for NUL
 * bytes first.
 */
#include "native/engine_error.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "vornalis.h"

namespace vornalis::py {

std::string EngineError::display() const {
  if (message.empty()) return fmt::format("vornalis error (code {})", code);
  return fmt::format("{} (code {})", message, code);
}

EngineError last_engine_error(std::int32_t code) {
  // A null text gives an empty message, which display() then replaces by its generic wording, so
  // the code still reaches the reader.
  const char* text = vornalis_last_error();
  return EngineError{text == nullptr ? std::string() : std::string(text), code};
}

EngineResult<std::string> engine_mjd_to_iso(std::int32_t scale, double mjd) {
  std::array<char, 64> buffer{};
  const std::int32_t rc = vornalis_mjd_to_iso(scale, buffer.data(), buffer.size(), mjd);
  if (rc != 0) return std::unexpected(last_engine_error(rc));
  // strnlen stops at the buffer's end, so a text that filled all 64 bytes without a NUL would
  // still be read within bounds.
  return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

EngineResult<double> engine_iso_to_mjd(std::string_view iso, std::int32_t scale) {
  // A C string ends at its first NUL, so the engine would otherwise parse only the part before it
  // and could accept a text the caller never meant.
  if (iso.find('\0') != std::string_view::npos) return engine_failure("ISO string contains an interior NUL byte");
  const CString text = make_c_string(iso);
  double out = 0.0;
  const std::int32_t rc = vornalis_iso_to_mjd(text.get(), scale, &out);
  if (rc != 0) return std::unexpected(last_engine_error(rc));
  return out;
}

EngineResult<double> reexpress_epoch_as_tdb(const Epoch& epoch) {
  // The test is for UTC alone: any other scale code, not just kScaleTdb, returns its MJD
  // unchanged.
  if (epoch.scale != kScaleUtc) return epoch.mjd;
  const auto text = engine_mjd_to_iso(kScaleUtc, epoch.mjd);
  if (!text) return std::unexpected(text.error());
  return engine_iso_to_mjd(*text, kScaleTdb);
}

CString make_c_string(std::string_view text) {
  CString out(new char[text.size() + 1]);
  // An empty view may hold a null data pointer, which memcpy must not receive even for a size of
  // 0.
  if (!text.empty()) std::memcpy(out.get(), text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

EngineResult<CString> path_to_cstring(std::string_view path) {
  if (!is_utf8(path)) return engine_failure("path is not valid UTF-8");
  if (path.find('\0') != std::string_view::npos) return engine_failure("path contains a NUL byte");
  return make_c_string(path);
}

EngineResult<std::optional<CString>> cache_dir_to_cstring(const std::optional<std::string>& dir) {
  // Success without a value is distinct from an error. A directory that is present but empty is
  // not absent: it becomes a C string holding only the NUL.
  if (!dir) return std::optional<CString>();
  if (!is_utf8(*dir)) return engine_failure("cache_dir is not valid UTF-8");
  if (dir->find('\0') != std::string::npos) return engine_failure("cache_dir contains a NUL byte");
  return std::optional<CString>(make_c_string(*dir));
}

namespace {

// One text of a query's list; `what` names it in the refusal of a NUL byte.
EngineResult<CString> listed_cstring(std::string_view what, std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return engine_failure(std::string(what) + " contains a NUL byte: " + std::string(text));
  return make_c_string(text);
}

}  // namespace

EngineResult<CString> next_object_id_cstring(std::string_view name) { return listed_cstring("object_id", name); }

EngineResult<CString> next_designation_cstring(std::string_view designation) {
  return listed_cstring("designation", designation);
}

EngineResult<std::string> engine_default_data_dir() {
  char* raw = vornalis_default_data_dir();
  if (raw == nullptr) return std::unexpected(last_engine_error(-1));
  // The copy comes before the release because raw is gone afterwards, and the UTF-8 test comes
  // after it so that a refusal cannot leak raw.
  std::string text(raw);
  vornalis_string_free(raw);
  if (!is_utf8(text)) return engine_failure("default data dir is not valid UTF-8");
  return text;
}

EngineResult<std::string> version_field_to_string(const char* field) {
  if (field == nullptr) return engine_failure("version field is null");
  std::string text(field);
  if (!is_utf8(text)) return engine_failure("version field is not valid UTF-8");
  return text;
}

// The lead byte fixes the sequence length and the range of the second byte; later bytes need only
// lie in 80 to BF. For E2 82 AC, len is 3, both 82 and AC pass, and i moves on by 3. C0, C1, F5 to
// FF and a stray continuation byte match no lead range and end in the final else.
bool is_utf8(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // The narrowed bounds refuse overlong forms and values past U+10FFFF. E0 9F BF would spell
      // U+07FF, which fits in two bytes, so the second byte must be at least A0; F4 90 80 80 would
      // spell U+110000, so it must be at most 8F.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Has to precede the reads below: a sequence cut off by the end of the text is refused here
    // instead of being read past it.
    if (i + len > n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

}  // namespace vornalis::py
