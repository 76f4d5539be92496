/*
 * Renders an SPK lookup error as text, either as a sentence or as a struct-like dump of its
 * fields.
 */
#include "vornalis/development_ephemeris/spk_error.hpp"

#include <fmt/format.h>

#include "vornalis/core/format.hpp"

namespace vornalis {

std::string SpkError::message() const {
  if (const auto* e = std::get_if<EpochOutOfRange>(&value))
    return fmt::format("No SPK segment covers epoch MJD TDB {} for target={}, center={}", format_plain(e->mjd_tdb),
                       e->target, e->center);
  // std::get throws std::bad_variant_access for an alternative other than this one, so a new error
  // kind needs its own branch above.
  const auto& e = std::get<NoPath>(value);
  return fmt::format("No SPK segment path found for target={}, center={}", e.target, e.center);
}

std::string SpkError::debug() const {
  if (const auto* e = std::get_if<EpochOutOfRange>(&value))
    return fmt::format("EpochOutOfRange {{ mjd_tdb: {}, target: {}, center: {} }}", format_debug(e->mjd_tdb),
                       e->target, e->center);
  const auto& e = std::get<NoPath>(value);
  // Doubled braces print as single ones, for example NoPath { target: 399, center: 0 }.
  return fmt::format("NoPath {{ target: {}, center: {} }}", e.target, e.center);
}

}  // namespace vornalis
