/*
 * Renders an uncertainty failure as text in two forms: a sentence that explains the cause, and a
 * structured dump with the alternative's name and fields. Both methods visit the variant `value`
 * with one lambda per alternative. A new alternative therefore needs a lambda in both visitors, or
 * std::visit does not compile.
 */
#include "vornalis/uncertainty/uncertainty_error.hpp"

#include <fmt/format.h>

#include "core/debug_render.hpp"

namespace vornalis {
using detail::debug_quoted;
using detail::Overloaded;

std::string UncertaintyError::message() const {
  // std::visit needs the same return type from every lambda, so the fixed texts are wrapped in
  // std::string to match what fmt::format returns; a bare literal would yield const char* and
  // break the build.
  return std::visit(
      Overloaded{
          [](const NoInitialCovariance&) {
            return std::string(
                "sensitivity chain has no initial covariance (propagation was f64-only or the input orbit had no "
                "covariance)");
          },
          [](const NoStm&) { return std::string("no STM stored at this epoch"); },
          [](const OrderUnavailable& e) {
            return fmt::format("covariance order {} unavailable: {}", debug_text(e.order), e.reason);
          },
          [](const WidthUnavailable& e) {
            return fmt::format("covariance at solved-for width {} unavailable (max {} at this order): {}", e.width,
                               e.max_width, e.reason);
          },
          [](const MixtureEmpty&) {
            return std::string("epoch resolved to Mixture but no mixture components were retained");
          },
          [](const MonteCarloEpoch&) {
            return std::string(
                "epoch resolved to Monte Carlo; its sample covariance comes from the MC propagation path, not the "
                "chain-based Uncertainty handle");
          },
          [](const BasisMismatch& e) {
            // The component's basis comes first and the chain's second, both as frame/origin, so
            // the reader can tell which half differs.
            return fmt::format("mixture component basis ({}/{}) does not match the chain basis ({}/{})",
                               debug_text(e.component_frame), e.component_origin.debug_text(),
                               debug_text(e.chain_frame), e.chain_origin.debug_text());
          },
      },
      value);
}

std::string UncertaintyError::debug() const {
  return std::visit(
      Overloaded{
          [](const NoInitialCovariance&) { return std::string("NoInitialCovariance"); },
          [](const NoStm&) { return std::string("NoStm"); },
          [](const OrderUnavailable& e) {
            return fmt::format("OrderUnavailable {{ order: {}, reason: {} }}", debug_text(e.order),
                               debug_quoted(e.reason));
          },
          [](const WidthUnavailable& e) {
            // Doubled braces are fmt's escape for literal ones: width 9 and max_width 6 print as
            // "WidthUnavailable { width: 9, max_width: 6, ...". The reason goes through
            // debug_quoted here, while message() inserts it as it stands.
            return fmt::format("WidthUnavailable {{ width: {}, max_width: {}, reason: {} }}", e.width, e.max_width,
                               debug_quoted(e.reason));
          },
          [](const MixtureEmpty&) { return std::string("MixtureEmpty"); },
          [](const MonteCarloEpoch&) { return std::string("MonteCarloEpoch"); },
          [](const BasisMismatch& e) {
            return fmt::format(
                "BasisMismatch {{ component_frame: {}, component_origin: {}, chain_frame: {}, chain_origin: {} }}",
                debug_text(e.component_frame), e.component_origin.debug_text(), debug_text(e.chain_frame),
                e.chain_origin.debug_text());
          },
      },
      value);
}

}  // namespace vornalis
