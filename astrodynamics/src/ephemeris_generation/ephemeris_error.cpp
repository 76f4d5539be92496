/*
 * Turns the errors of the light-time solution and of ephemeris generation into text, in two forms:
 * message() gives a sentence for users, debug() the name of the alternative with its contents.
 * EphemerisError puts its own prefix before the text of the error it holds, so nested errors read
 * from the outside in. Each visit names its alternatives one by one, so a new one does not compile
 * until it has its text here.
 */
#include "vornalis/ephemeris_generation/ephemeris_error.hpp"

#include <fmt/format.h>

#include "core/debug_render.hpp"
#include "vornalis/core/format.hpp"

namespace vornalis {
using detail::debug_quoted;
using detail::Overloaded;

std::string LightTimeError::message() const {
  return std::visit(Overloaded{
                        [](const NotConverged& e) {
                          return fmt::format("light-time failed to converge after {} iterations (residual = {} days)",
                                             e.iterations, format_exp(e.residual_days, 3));
                        },
                        [](const Propagation& e) { return "propagation failed during light-time correction: " + e.text; },
                    },
                    value);
}

std::string LightTimeError::debug() const {
  return std::visit(Overloaded{
                        [](const NotConverged& e) {
                          // Doubled braces are fmt's escape for single ones, so 10 iterations
                          // print as NotConverged { iterations: 10, residual_days: ... }.
                          return fmt::format("NotConverged {{ iterations: {}, residual_days: {} }}", e.iterations,
                                             format_debug(e.residual_days));
                        },
                        [](const Propagation& e) { return "Propagation(" + debug_quoted(e.text) + ")"; },
                    },
                    value);
}

// generate_ephemeris passes only this text on, inside a CoreError, so the prefix is what still
// tells its caller which stage failed. A bad observer epoch found in orbit_rows, for example,
// reads "aberration error: propagation failed during light-time correction: observer 0 has ...".
std::string EphemerisError::message() const {
  return std::visit(Overloaded{
                        [](const Propagation& e) { return "propagation error: " + e.error.message(); },
                        [](const Aberration& e) { return "aberration error: " + e.error.message(); },
                        [](const Spk& e) { return "SPK evaluation error: " + e.error.message(); },
                        [](const ThreadPool& e) { return "thread pool error: " + e.text; },
                    },
                    value);
}

std::string EphemerisError::debug() const {
  return std::visit(Overloaded{
                        [](const Propagation& e) { return "Propagation(" + e.error.debug() + ")"; },
                        [](const Aberration& e) { return "Aberration(" + e.error.debug() + ")"; },
                        [](const Spk& e) { return "Spk(" + e.error.debug() + ")"; },
                        [](const ThreadPool& e) { return "ThreadPool(" + debug_quoted(e.text) + ")"; },
                    },
                    value);
}

}  // namespace vornalis
