/*
 * Renders an SPK translation error as text in two forms, a sentence from `message` and a
 * structure-like form from `debug`, each by visiting the stored alternative and delegating to the
 * nested error or origin where there is one.
 */
#include "vornalis/body_states/spk_translation_error.hpp"

#include <fmt/format.h>

#include "core/debug_render.hpp"

namespace vornalis {
using detail::Overloaded;

std::string SpkTranslationError::message() const {
  return std::visit(Overloaded{
                        [](const SPK& e) { return "SPK evaluation error: " + e.error.message(); },
                        [](const MissingSegment& e) {
                          return fmt::format("SPK missing segment for target={}, center={}", e.target, e.center);
                        },
                        [](const SameOrigin& e) { return "Origin and target are the same: " + e.origin.display_text(); },
                    },
                    value);
}

std::string SpkTranslationError::debug() const {
  return std::visit(Overloaded{
                        [](const SPK& e) { return "SPK(" + e.error.debug() + ")"; },
                        [](const MissingSegment& e) {
                          // Doubled braces are fmt's escape for literal ones: target 399 and
                          // center 3 print as "MissingSegment { target: 399, center: 3 }".
                          return fmt::format("MissingSegment {{ target: {}, center: {} }}", e.target, e.center);
                        },
                        [](const SameOrigin& e) { return "SameOrigin(" + e.origin.debug_text() + ")"; },
                    },
                    value);
}

}  // namespace vornalis
