/*
 * Turns a TransformError into text: message() gives a sentence for a reader, debug() the case name
 * with its fields. Both visit the same variant with one lambda per case, and std::visit requires
 * each case to be handled, so a new one must be added to both before the code compiles. Wrapped
 * errors supply their own text, which is joined to a prefix or case name.
 */
#include "vornalis/coordinates/transform_error.hpp"

#include <fmt/format.h>

#include "core/debug_render.hpp"

namespace vornalis {
using detail::Overloaded;

std::string TransformError::message() const {
  return std::visit(
      Overloaded{
          [](const Propagation& e) {
            // NOTE: only a two-body propagation that did not converge is a
            // propagation error; the other cases refuse the element set
            // asked for (or given), and say so themselves.
            if (std::holds_alternative<KeplerError::NonConvergence>(e.error.value))
              return "Propagation error: " + e.error.message();
            // No prefix here, as nothing was propagated when an element set is refused.
            return e.error.message();
          },
          [](const Translation& e) { return "Translation error: " + e.error.message(); },
          [](const UnsupportedFrameRotation& e) {
            return fmt::format("Unsupported frame rotation: {} \u2192 {}", debug_text(e.from), debug_text(e.to));
          },
          [](const MissingGravitationalParameter& e) {
            // debug_text() also works for an observatory, for which naif_id() would stop.
            return "No gravitational parameter found for origin " + e.origin.debug_text();
          },
          [](const MissingSPK& e) {
            // From Sun to Earth this starts "Origin translation Sun → Earth".
            return fmt::format("Origin translation {} \u2192 {} requires SPK data but none was provided",
                               e.from.debug_text(), e.to.debug_text());
          },
          [](const Observer& e) { return "Observer error: " + e.error.message(); },
      },
      value);
}

std::string TransformError::debug() const {
  return std::visit(
      Overloaded{
          [](const Propagation& e) { return "Propagation(" + e.error.debug() + ")"; },
          [](const Translation& e) { return "Translation(" + e.error.debug() + ")"; },
          [](const UnsupportedFrameRotation& e) {
            // Doubled braces are how fmt writes a literal brace.
            return fmt::format("UnsupportedFrameRotation {{ from: {}, to: {} }}", debug_text(e.from), debug_text(e.to));
          },
          [](const MissingGravitationalParameter& e) {
            // Plain concatenation, so the braces stay single.
            return "MissingGravitationalParameter { origin: " + e.origin.debug_text() + " }";
          },
          [](const MissingSPK& e) {
            // From Sun to Earth this reads "MissingSPK { from: Sun, to: Earth }".
            return fmt::format("MissingSPK {{ from: {}, to: {} }}", e.from.debug_text(), e.to.debug_text());
          },
          [](const Observer& e) { return "Observer(" + e.error.debug() + ")"; },
      },
      value);
}

}  // namespace vornalis
