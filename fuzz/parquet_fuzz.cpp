// libFuzzer target of the Parquet container's reader: any byte string is read
// as a whole file. An error value is a valid outcome; a crash, a sanitizer
// report or an out-of-memory stop is not.
#include <cstddef>
#include <cstdint>
#include <span>

#include "io/parquet/parquet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto table = vornalis::parquet::read_parquet(std::span<const std::uint8_t>(data, size));
  if (table)
    for (const auto& c : table->columns) (void)c.field.type.name.size();
  return 0;
}
