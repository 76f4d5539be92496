// libFuzzer target of the orbit CSV reader: any byte string is read as a
// file's text. An error message is a valid outcome; a crash or a sanitizer
// report is not.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vornalis/io/orbit_text_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto rows = vornalis::parse_orbit_csv(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!rows) (void)rows.error().size();
  return 0;
}
