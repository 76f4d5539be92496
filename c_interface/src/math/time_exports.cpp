// ISO-8601 UTC text to and from modified Julian dates in UTC or TDB.
#include <fmt/format.h>

#include <cstring>
#include <optional>

#include "lib/export_frame.hpp"
#include "vornalis.h"
#include "vornalis/time/epoch.hpp"
#include "vornalis/time/iso8601.hpp"

namespace vornalis::capi {
namespace {

// 0 UTC, 1 TDB.
std::optional<TimeScale> scale_from_code(std::int32_t code) {
  // An unknown code gives no scale instead of a default, so both exports can refuse it with the
  // message of unknown_scale.
  if (code == 0) return TimeScale::UTC;
  if (code == 1) return TimeScale::TDB;
  return std::nullopt;
}

std::string unknown_scale(std::int32_t code) {
  return fmt::format("unknown time scale: {} (expected 0=UTC, 1=TDB)", code);
}

}  // namespace
}  // namespace vornalis::capi

// Writes out only on success; each failure returns with the caller's value unchanged.
int32_t vornalis_iso_to_mjd(const char* iso, int32_t scale, double* out) {
  using namespace vornalis;
  using namespace vornalis::capi;
  return guard("vornalis_iso_to_mjd", kInternalStop, [&]() -> std::int32_t {
    if (iso == nullptr || out == nullptr) return fail(kBadArgument, "null pointer argument");
    const auto text = utf8_argument(iso, "iso");
    if (!text) return fail(kBadArgument, text.error());
    const auto time_scale = scale_from_code(scale);
    if (!time_scale) return fail(kBadArgument, unknown_scale(scale));

    // The text is parsed for either scale, so malformed text returns kFailed even when TDB is
    // asked for, and kNoResult is left to the conversion.
    const auto epoch = parse_iso8601_mjd(*text);
    if (!epoch) return fail(kFailed, "ISO parse failed: " + epoch.error().message());
    // The first parse already holds the UTC date. The TDB branch reads the same text again through
    // the converting parser instead of shifting epoch->mjd.
    if (*time_scale == TimeScale::UTC) {
      *out = epoch->mjd;
      return kOk;
    }
    // Parsing succeeded above, so a failure here can only be the date's era.
    const auto tdb = parse_iso8601_mjd_tdb(*text);
    if (!tdb) return fail(kNoResult, "UTC→TDB conversion failed: " + tdb.error().message());
    *out = *tdb;
    return kOk;
  });
}

int32_t vornalis_mjd_to_iso(int32_t scale, char* buffer, size_t buffer_len, double mjd) {
  using namespace vornalis;
  using namespace vornalis::capi;
  return guard("vornalis_mjd_to_iso", kInternalStop, [&]() -> std::int32_t {
    // The buffer is checked before the scale, so a call with both wrong reports the buffer.
    if (buffer == nullptr || buffer_len == 0) return fail(kBadArgument, "null or zero-length output buffer");
    const auto time_scale = scale_from_code(scale);
    if (!time_scale) return fail(kBadArgument, unknown_scale(scale));

    const std::string text = format_iso8601(mjd, *time_scale);
    // The terminating NUL is counted: a text of 23 characters needs 24 bytes, and a buffer of
    // exactly 24 passes.
    const std::size_t needed = text.size() + 1;
    // A short buffer is refused whole, with no truncated text written; the message gives the size
    // to retry with.
    if (needed > buffer_len)
      return fail(kFailed, fmt::format("buffer too small: need {} bytes (incl. NUL), got {}", needed, buffer_len));
    // c_str() ends in a NUL, so copying needed bytes carries the terminator along.
    std::memcpy(buffer, text.c_str(), needed);
    return kOk;
  });
}
