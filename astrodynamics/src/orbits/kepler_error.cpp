/*
 * Renders a KeplerError, a variant in value, either as a sentence that says what to do instead or
 * as a field dump. message() picks its wording from flags and numbers stored in the error, so
 * whoever raises it must fill them consistently; nothing is recomputed here. debug() prints the
 * stored fields without interpreting them. Each lambda returns std::string, as std::visit requires
 * one common type.
 */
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
                          // The advice works because Cometary elements store q, which stays finite
                          // at e = 1, while a = q / (1 - e) would divide by zero.
                          return std::string(
                              "Keplerian elements with e = 1 describe a parabola, which has no semi-major axis: "
                              "give the orbit as Cometary elements (q, e, i, raan, ap, tp)");
                        },
                        [](const NearlyRadial& e) {
                          // The cometary flag selects both the element set and the quantity that
                          // suffers: each set stores one of q and a and derives the other through
                          // 1 - e. Near e = 1 that factor loses digits: with 1 - e = 1e-8, a
                          // change of 1e-16 in e shifts it by one part in 1e8, ten times the limit
                          // quoted.
                          return fmt::format(
                              "{} elements cannot hold this state: its conic runs within rounding of a line through "
                              "the origin (q {} AU, e {}, {} AU out), where the rounding of e moves {}, and with it "
                              "the state, by more than a part in a billion; keep it as Cartesian elements",
                              e.cometary ? "Cometary" : "Keplerian", format_debug(e.q), format_debug(e.e),
                              format_debug(e.r), e.cometary ? "the semi-major axis q / (1 - e)" : "q = a (1 - e)");
                        },
                        [](const KeplerianRounding& e) {
                          // Order matters: given_cometary wins, and cometary_holds is consulted
                          // only when the state was not given as Cometary elements. Both sentences
                          // below end with this text.
                          const std::string elsewhere =
                              e.given_cometary   ? "keep it as the Cometary elements it is given in"
                              : e.cometary_holds ? "give it as Cometary elements (q, e, i, raan, ap, tp), which hold it"
                                                 : "keep it as Cartesian elements: Cometary elements cannot hold it "
                                                   "either";
                          // The exact comparison is intended for an e that has already rounded: 1
                          // - 1e-17 is stored as 1.0. The general sentence is skipped then, so
                          // by_anomaly, moved and ma do not appear.
                          if (e.e == 1.0)
                            return fmt::format("Keplerian elements cannot hold this state: its e rounds to 1, a "
                                               "parabola, which has no semi-major axis ({} AU out); {}",
                                               format_debug(e.r), elsewhere);
                          // by_anomaly names the element whose rounding does the damage. moved is
                          // a fraction of the state's size, so 1e-8 means ten parts in a billion.
                          return fmt::format(
                              "Keplerian elements cannot hold this state: half a unit in the last place of {} moves "
                              "the state they give by {} of its size, more than a part in a billion (e {}, ma {} rad, "
                              "{} AU out); {}",
                              e.by_anomaly ? "ma" : "e", format_debug(e.moved), format_debug(e.e),
                              format_debug(e.ma), format_debug(e.r), elsewhere);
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
                        [](const NearlyRadial& e) {
                          return fmt::format("NearlyRadial {{ cometary: {}, q: {}, e: {}, r: {} }}", e.cometary,
                                             format_debug(e.q), format_debug(e.e), format_debug(e.r));
                        },
                        [](const KeplerianRounding& e) {
                          // Prints both flags and all the numbers even at e = 1, so it shows what
                          // message() leaves out there.
                          return fmt::format(
                              "KeplerianRounding {{ by_anomaly: {}, cometary_holds: {}, moved: {}, e: {}, ma: {}, r: {}, "
                              "given_cometary: {} }}",
                              e.by_anomaly, e.cometary_holds, format_debug(e.moved), format_debug(e.e),
                              format_debug(e.ma), format_debug(e.r), e.given_cometary);
                        },
                    },
                    value);
}

}  // namespace vornalis
