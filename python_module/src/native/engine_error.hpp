// The call layer's error value and the engine calls every module function
// shares: the last-error text, ISO-8601 round trips through the engine, C
// strings for paths and the default data directory. Nothing here touches a
// Python object, so all of it may run with the interpreter lock released.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vornalis::py {

// A failure of the engine (its last-error text and return code) or of the
// call layer itself (code -1). The message is kept as the bytes it came
// with: invalid UTF-8 becomes U+FFFD only when Python sees it.
struct EngineError {
  std::string message;
  std::int32_t code = -1;

  // "{message} (code {code})", or "vornalis error (code {code})" when the
  // message is empty: the text of the exception that Python sees.
  std::string display() const;
};

template <class T>
using EngineResult = std::expected<T, EngineError>;

inline std::unexpected<EngineError> engine_failure(std::string message, std::int32_t code = -1) {
  return std::unexpected(EngineError{std::move(message), code});
}

// Right after a failed engine call on this thread: its last-error text with
// `code` (-1 for an export that signalled failure by a null pointer).
EngineError last_engine_error(std::int32_t code);

// Time-scale codes of the engine.
inline constexpr std::int32_t kScaleUtc = 0;
inline constexpr std::int32_t kScaleTdb = 1;

// `vornalis_mjd_to_iso` into a zeroed 64-byte buffer; the text up to its NUL.
EngineResult<std::string> engine_mjd_to_iso(std::int32_t scale, double mjd);

// `vornalis_iso_to_mjd`; a text with a NUL byte never reaches the engine.
EngineResult<double> engine_iso_to_mjd(std::string_view iso, std::int32_t scale);

// An epoch as the module's records hold it.
struct Epoch {
  double mjd = 0.0;
  std::int32_t scale = kScaleTdb;
};

// The MJD in TDB of an epoch: TDB passes bit for bit, UTC is printed by the
// engine in UTC and read back in TDB (leap seconds, 32.184 s, TDB-TT terms).
EngineResult<double> reexpress_epoch_as_tdb(const Epoch& epoch);

// A NUL-terminated copy of a text bound for the engine.
using CString = std::unique_ptr<char[]>;
CString make_c_string(std::string_view text);

// A path for the engine: UTF-8 ("path is not valid UTF-8") without NUL bytes
// ("path contains a NUL byte"), checked in that order.
EngineResult<CString> path_to_cstring(std::string_view path);

// An optional cache directory: absent stays absent (no cache).
EngineResult<std::optional<CString>> cache_dir_to_cstring(const std::optional<std::string>& dir);

// The next name of a query's list of object ids as a C string; one holding a
// NUL byte stops the list with "object_id contains a NUL byte: {name}".
EngineResult<CString> next_object_id_cstring(std::string_view name);

// The same for the designations of the astrometry queries: "designation
// contains a NUL byte: {designation}".
EngineResult<CString> next_designation_cstring(std::string_view designation);

// `vornalis_default_data_dir`, copied and released.
EngineResult<std::string> engine_default_data_dir();

// One field of a `VornalisVersions` record, copied (not released).
EngineResult<std::string> version_field_to_string(const char* field);

// Whether `text` is well-formed UTF-8.
bool is_utf8(std::string_view text) noexcept;

}  // namespace vornalis::py
