// Hashing under a key drawn once per process, so that the bucket layout of a
// table filled from a file cannot be predicted (and attacked) from the file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vornalis::detail {

// The process's key, drawn from the operating system's random source on first use.
std::uint64_t process_hash_key() noexcept;

// A 64-bit value mixed with the process key (splitmix64 finalizer).
inline std::size_t keyed_hash(std::uint64_t value) noexcept {
  std::uint64_t z = value ^ process_hash_key();
  z += 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return static_cast<std::size_t>(z ^ (z >> 31));
}

}  // namespace vornalis::detail
