#include "vornalis/orbits/kepler_error.hpp"

#include <fmt/format.h>

#include "vornalis/core/format.hpp"

namespace vornalis {

std::string KeplerError::message() const {
  const auto& e = std::get<NonConvergence>(value);
  return fmt::format("Newton-Raphson did not converge after {} iterations (residual: {})", e.iterations,
                     format_debug(e.residual));
}

std::string KeplerError::debug() const {
  const auto& e = std::get<NonConvergence>(value);
  return fmt::format("NonConvergence {{ iterations: {}, residual: {} }}", e.iterations, format_debug(e.residual));
}

}  // namespace vornalis
