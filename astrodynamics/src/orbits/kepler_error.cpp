#include "vornalis/orbits/kepler_error.hpp"

#include <fmt/format.h>

#include "core/debug_render.hpp"
#include "vornalis/core/format.hpp"

namespace vornalis {

using detail::Overloaded;

std::string KeplerError::message() const {
  return std::visit(Overloaded{
                        [](const NonConvergence& e) {
                          return fmt::format("Newton-Raphson did not converge after {} iterations (residual: {})",
                                             e.iterations, format_debug(e.residual));
                        },
                        [](const Parabolic&) {
                          return std::string(
                              "Keplerian elements with e = 1 describe a parabola, which has no semi-major axis: "
                              "give the orbit as Cometary elements (q, e, i, raan, ap, tp)");
                        },
                    },
                    value);
}

std::string KeplerError::debug() const {
  return std::visit(Overloaded{
                        [](const NonConvergence& e) {
                          return fmt::format("NonConvergence {{ iterations: {}, residual: {} }}", e.iterations,
                                             format_debug(e.residual));
                        },
                        [](const Parabolic&) { return std::string("Parabolic"); },
                    },
                    value);
}

}  // namespace vornalis
