// Sidecar texts: any bytes either parse into a FileMeta that writes back and
// reads again to the same values, or fail with an I/O error; never a crash.
#include "vornalis/data/file_meta.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto meta = vornalis::parse_file_meta(text);
  if (!meta) {
    if (!std::holds_alternative<vornalis::DataError::Io>(meta.error().value)) std::abort();
    return 0;
  }
  const auto again = vornalis::parse_file_meta(vornalis::write_file_meta(*meta));
  if (!again || *again != *meta) std::abort();
  return 0;
}
