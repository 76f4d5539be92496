// The frame that every C export is built on: result codes, the per-thread
// last-error slot, the guard that keeps every exception inside the library,
// and the small helpers of argument checking and C allocation.
//
// An export reads:
//
//   int32_t vornalis_thing(const char* text, double* out) {
//     return capi::guard("vornalis_thing", capi::kInternalStop, [&] {
//       if (!text || !out) return capi::fail(capi::kBadArgument, "null pointer argument");
//       const auto s = capi::utf8_argument(text, "text");
//       if (!s) return capi::fail(capi::kBadArgument, s.error());
//       ...
//       return capi::kOk;
//     });
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vornalis::capi {

// Result codes shared by every export.
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kBadArgument = -1;
inline constexpr std::int32_t kFailed = -2;
inline constexpr std::int32_t kNoResult = -3;
inline constexpr std::int32_t kAllocationFailed = -5;
inline constexpr std::int32_t kInternalStop = -99;

// Makes `message` the calling thread's last error. A message holding a NUL
// byte is stored as "unknown error". Stops (InternalStop) when the thread's
// slot has already been released during thread teardown.
void set_last_error(std::string_view message);

// `set_last_error` that never throws: when the slot is gone or memory is
// short, the message is dropped. For the guard's catch handler.
void set_last_error_noexcept(std::string_view message) noexcept;

// The current text of the calling thread's slot (created empty on first use);
// null once the slot has been released during thread teardown.
const char* last_error_text() noexcept;

// Stores `message` and returns `code`: `return fail(kBadArgument, "...");`.
inline std::int32_t fail(std::int32_t code, std::string_view message) {
  set_last_error(message);
  return code;
}

// Stores `message` and returns a null pointer of the export's type.
inline std::nullptr_t fail_null(std::string_view message) {
  set_last_error(message);
  return nullptr;
}

// The guard's answer to a failed allocation.
template <class R>
R allocation_failed(std::string_view export_name, R on_stop) noexcept {
  try {
    std::string message = "allocation failed in ";
    message += export_name;
    set_last_error_noexcept(message);
  } catch (...) {
  }
  if constexpr (std::is_same_v<R, std::int32_t>) {
    return kAllocationFailed;
  } else {
    return on_stop;
  }
}

// Runs an export's body so that nothing escapes. A failed allocation
// (std::bad_alloc, or std::length_error from a container asked for more
// elements than it can address) is memory the input asks for and the process
// cannot give, not a fault: "allocation failed in " + `export_name` is stored
// as the last error and kAllocationFailed returned (a pointer export returns
// null). Any other exception (an internal stop, anything else) is caught, its
// payload dropped, "panic in " + `export_name` stored, and `on_stop`
// returned. RAII in the body releases what it built before the catch runs.
template <class R, class Body>
R guard(std::string_view export_name, R on_stop, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    return allocation_failed(export_name, on_stop);
  } catch (const std::length_error&) {
    return allocation_failed(export_name, on_stop);
  } catch (...) {
    try {
      std::string message = "panic in ";
      message += export_name;
      set_last_error_noexcept(message);
    } catch (...) {
    }
    return on_stop;
  }
}

// For the exports that return a pointer: NULL on a caught stop.
template <class Body>
auto guard_pointer(std::string_view export_name, Body&& body) noexcept -> decltype(body()) {
  return guard<decltype(body())>(export_name, nullptr, std::forward<Body>(body));
}

// For the free exports: a caught stop is swallowed without a message.
template <class Body>
void guard_silent(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
  }
}

// The text of a C string argument when it is UTF-8; otherwise the whole
// message "invalid UTF-8 in <name>: <description of the bad sequence>".
std::expected<std::string_view, std::string> utf8_argument(const char* text, std::string_view name);

// Describes why `text` is not UTF-8, in the fixed words of the boundary:
// "invalid utf-8 sequence of 1 bytes from index 3" or "incomplete utf-8 byte
// sequence from index 3". None when it is UTF-8.
std::optional<std::string> utf8_problem(std::string_view text);

// A heap copy of `text` with a terminating NUL, from the C allocator; null
// when memory is short. Ownership passes to the caller (vornalis_string_free).
char* new_c_string(std::string_view text) noexcept;

// Releases a string from `new_c_string`: its first byte is cleared, then it is
// freed. Null is a no-op.
void release_c_string(char* text) noexcept;

// An uninitialised array of `n` records from the C allocator, for result
// records; null when `n` is 0, when the size overflows or memory is short
// (tell the last two apart from the first by `n`).
template <class T>
T* allocate_array(std::size_t n) noexcept {
  if (n == 0 || n > std::numeric_limits<std::size_t>::max() / sizeof(T)) return nullptr;
  return static_cast<T*>(std::malloc(n * sizeof(T)));
}

}  // namespace vornalis::capi
