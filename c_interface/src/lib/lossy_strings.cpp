/*
 * Copies result text through new_c_string, turning its null into an exception so that callers need
 * no check.
 */
#include "lib/lossy_strings.hpp"

#include <new>

#include "lib/export_frame.hpp"

namespace vornalis::capi {

char* string_to_c_lossy(std::string_view text) {
  char* out = new_c_string(text.find('\0') == std::string_view::npos ? text : std::string_view("?"));
  if (out == nullptr) throw std::bad_alloc();
  return out;
}

}  // namespace vornalis::capi
