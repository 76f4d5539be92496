#include "core/keyed_hash.hpp"

#include <random>

namespace vornalis::detail {

std::uint64_t process_hash_key() noexcept {
  static const std::uint64_t key = [] {
    try {
      std::random_device device;
      return (std::uint64_t{device()} << 32) ^ std::uint64_t{device()};
    } catch (...) {
      // No random source: an unkeyed table still works, only predictably.
      return std::uint64_t{0x243F6A8885A308D3ULL};
    }
  }();
  return key;
}

}  // namespace vornalis::detail
