/*
 * Keeps one atomic counter for the process, handed out by reference to callers.
 */
#include "integrators/force_evaluation_tally.hpp"

namespace vornalis::detail {

std::atomic<std::uint64_t>& force_evaluation_tally() noexcept {
  static std::atomic<std::uint64_t> tally{0};
  return tally;
}

}  // namespace vornalis::detail
