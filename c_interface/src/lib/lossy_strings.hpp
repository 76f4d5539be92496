// Strings of result records: every text the library writes into a record it
// hands out goes through here.
#pragma once

#include <string_view>

namespace vornalis::capi {

// A new C string of `text` for the caller (release_c_string); a text holding
// a NUL byte becomes "?", since it cannot cross as a C string. Throws
// std::bad_alloc when memory is short (the export's guard reports it).
char* string_to_c_lossy(std::string_view text);

}  // namespace vornalis::capi
