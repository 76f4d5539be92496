/*
 * Renders a CoreError as text in two forms, a sentence for people and a structural form that names
 * the case and its fields. Both visit the same variant with one lambda per case and no catch-all,
 * so std::visit stops compiling when a case has no lambda. Wrapped errors supply their own text,
 * which goes behind a prefix.
 */
#include "vornalis/core/core_error.hpp"

#include <fmt/format.h>

#include "core/debug_render.hpp"
#include "vornalis/core/format.hpp"

namespace vornalis {
using detail::debug_quoted;
using detail::Overloaded;

std::string CoreError::message() const {
  return std::visit(
      Overloaded{
          [](const Transform& e) { return "Transform error: " + e.error.message(); },
          [](const Io& e) { return "I/O error: " + e.description; },
          [](const Daf& e) { return "DAF error: " + e.error.message(); },
          [](const Tpc& e) { return "TPC error: " + e.error.message(); },
          [](const InvalidArgument& e) { return "Invalid argument: " + e.text; },
          [](const Propagation& e) { return "Propagation error: " + e.text; },
          [](const UnrepresentableAutoBand& e) {
            // Shortest round-trip digits keep two different finite thresholds apart in the text
            // even if they differ only in the last bit. A whole value shows no fraction: 2.0 reads
            // "2".
            return fmt::format(
                "Unrepresentable Auto band: dravenholt threshold_second={} != threshold_mixture={}; vornalis-core's "
                "3-knob Auto collapses these to a single value",
                format_plain(e.threshold_second), format_plain(e.threshold_mixture));
          },
          [](const UnrepresentableAutoSigmaPoint& e) {
            // The defaults are literals in this text, so a change of the real ones has to be
            // repeated here.
            return fmt::format(
                "Unrepresentable Auto sigma-point fallback: dravenholt n_sigma={}, samples_per_plane={} differ from "
                "vornalis-core defaults (n_sigma=1.0, samples_per_plane=8) and are not exposed at this surface",
                format_plain(e.n_sigma), e.samples_per_plane);
          },
      },
      value);
}

// Plain texts are quoted and escaped, so that a quote or line break inside one cannot be taken for
// the structure around it.
std::string CoreError::debug() const {
  return std::visit(
      Overloaded{
          [](const Transform& e) { return "Transform(" + e.error.debug() + ")"; },
          [](const Io& e) { return "Io(" + debug_quoted(e.description) + ")"; },
          // The kernel readers' errors have no structural form of their own.
          [](const Daf& e) { return "Daf(" + debug_quoted(e.error.message()) + ")"; },
          [](const Tpc& e) { return "Tpc(" + debug_quoted(e.error.message()) + ")"; },
          [](const InvalidArgument& e) { return "InvalidArgument(" + debug_quoted(e.text) + ")"; },
          [](const Propagation& e) { return "Propagation(" + debug_quoted(e.text) + ")"; },
          [](const UnrepresentableAutoBand& e) {
            // Doubled braces are fmt's escape for one literal brace. Unlike in message(), 2.0
            // reads "2.0" here.
            return fmt::format("UnrepresentableAutoBand {{ threshold_second: {}, threshold_mixture: {} }}",
                               format_debug(e.threshold_second), format_debug(e.threshold_mixture));
          },
          [](const UnrepresentableAutoSigmaPoint& e) {
            return fmt::format("UnrepresentableAutoSigmaPoint {{ n_sigma: {}, samples_per_plane: {} }}",
                               format_debug(e.n_sigma), e.samples_per_plane);
          },
      },
      value);
}

}  // namespace vornalis
