/*
 * Turns an ObserverError into text and builds one from an orientation lookup that failed. The
 * error is a variant in value; message() renders it as a sentence for a user, debug() as the
 * alternative's name with its raw fields. Both dispatch through std::visit over one lambda per
 * alternative with no catch-all, so a new alternative has to be added to both before the code
 * compiles. station_orientation() goes the other way, folding an OrientationError and the epoch
 * asked for into one of the two BPC alternatives.
 */
#include "vornalis/observers/observer_error.hpp"

#include <fmt/format.h>

#include "core/debug_render.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/core/format.hpp"

namespace vornalis {
using detail::debug_quoted;
using detail::Overloaded;

std::string ObserverError::message() const {
  // std::visit needs the same return type from each lambda, which is why the bare literals below
  // are wrapped in std::string: unwrapped they would return const char* and break the build.
  return std::visit(
      Overloaded{
          [](const UnknownObservatory& e) { return "unknown observatory code: " + e.code; },
          [](const BpcCoverage& e) {
            // Six decimals of a day resolve 0.0864 s; debug() passes the same mjd through
            // format_debug instead.
            return fmt::format("BPC does not cover epoch MJD TDB = {} {}", format_fixed(e.epoch.mjd, 6),
                               debug_name(e.epoch.scale));
          },
          [](const BpcFramePair& e) {
            return fmt::format("BPC holds no orientation of frame {} relative to frame {} (asked at MJD TDB = {} {})",
                               e.body_frame, e.reference_frame, format_fixed(e.epoch.mjd, 6),
                               debug_name(e.epoch.scale));
          },
          [](const SpkTranslation& e) { return "SPK translation error: " + e.text; },
          [](const RegistryNotLoaded&) { return std::string("observatory code registry not loaded in EphemerisData"); },
          [](const EarthOrientationNotLoaded&) {
            return std::string("BPC (Earth orientation) data not loaded in EphemerisData");
          },
          [](const SpacecraftKernelNotLoaded& e) {
            return fmt::format(
                "spacecraft SPK kernel not loaded for obs code {} (NAIF id {}); register the kernel via DataManager "
                "before constructing observers at this epoch",
                observatory_code_text(e.code), e.naif_id);
          },
          [](const UnsupportedFrameTransition& e) {
            return fmt::format("unsupported observer frame transition: {} -> {} (only ICRF <-> EclipticJ2000 is "
                               "implemented)",
                               debug_text(e.source), debug_text(e.target));
          },
      },
      value);
}

std::string ObserverError::debug() const {
  return std::visit(
      Overloaded{
          [](const UnknownObservatory& e) { return "UnknownObservatory(" + debug_quoted(e.code) + ")"; },
          [](const BpcCoverage& e) {
            // Doubled braces are fmt's escape for a literal brace; a single one would be read as a
            // replacement field.
            return fmt::format("BpcCoverage {{ mjd: {}, scale: {} }}", format_debug(e.epoch.mjd),
                               debug_name(e.epoch.scale));
          },
          [](const BpcFramePair& e) {
            return fmt::format("BpcFramePair {{ body_frame: {}, reference_frame: {}, mjd: {}, scale: {} }}",
                               e.body_frame, e.reference_frame, format_debug(e.epoch.mjd), debug_name(e.epoch.scale));
          },
          [](const SpkTranslation& e) { return "SpkTranslation(" + debug_quoted(e.text) + ")"; },
          [](const RegistryNotLoaded&) { return std::string("RegistryNotLoaded"); },
          [](const EarthOrientationNotLoaded&) { return std::string("EarthOrientationNotLoaded"); },
          [](const SpacecraftKernelNotLoaded& e) {
            // Prints the three code elements one by one, where message() joins them through
            // observatory_code_text.
            return fmt::format("SpacecraftKernelNotLoaded {{ code: [{}, {}, {}], naif_id: {} }}", e.code[0], e.code[1],
                               e.code[2], e.naif_id);
          },
          [](const UnsupportedFrameTransition& e) {
            return fmt::format("UnsupportedFrameTransition {{ source: {}, target: {} }}", debug_text(e.source),
                               debug_text(e.target));
          },
      },
      value);
}

// Only NoSegments keeps its detail, the frame pair. Any other OrientationError alternative,
// including one added later, becomes BpcCoverage and carries nothing but the epoch.
ObserverError ObserverError::station_orientation(const OrientationError& error, const Epoch& epoch) {
  if (const auto* none = std::get_if<OrientationError::NoSegments>(&error.value))
    return ObserverError{BpcFramePair{none->body_frame, none->reference_frame, epoch}};
  return ObserverError{BpcCoverage{epoch}};
}

}  // namespace vornalis
