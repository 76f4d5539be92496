/*
 * Turns a determination error into text by visiting its variant with one overload per alternative.
 * Where an alternative wraps a lower-level error, the text of that error is embedded, so the first
 * cause stays readable. std::visit needs a match for every alternative, so a new kind of error
 * does not compile until it has an overload here.
 */
#include "vornalis/determine/determine_error.hpp"

#include "vornalis/determine/retry_context.hpp"

#include <fmt/format.h>

namespace vornalis {

namespace {

struct Message {
  std::string operator()(const DetermineError::ObservationConversion& e) const {
    return "observation conversion failed: " + e.error.text();
  }
  std::string operator()(const DetermineError::ObserverConstruction& e) const {
    return fmt::format("observer construction failed for obs {} (code {}): {}", e.obs_index, e.code,
                       e.source.message());
  }
  std::string operator()(const DetermineError::UnsupportedRovingCoordinateSystem& e) const {
    return fmt::format("unsupported coordinate system '{}' for roving observer at obs {}", e.system, e.obs_index);
  }
  std::string operator()(const DetermineError::Iod& e) const { return "IOD failed: " + e.error.message(); }
  std::string operator()(const DetermineError::DifferentialCorrection& e) const {
    // Zero adds no note about the rescues. Otherwise the value is the number of expansions spent
    // when the budget ran out. At or above the cap the text names the cap alone; below it, the
    // amount spent is given as well.
    if (e.rescues_capped_at == 0) return "differential correction failed: " + e.error.message();
    if (e.rescues_capped_at >= RescueBudget::kExpansions)
      return fmt::format("differential correction failed: {} (the rescues stopped at their cap of {} expansions)",
                         e.error.message(), RescueBudget::kExpansions);
    // A rescue that needed more than was left did not start.
    return fmt::format(
        "differential correction failed: {} (the rescues stopped at their cap of {} expansions, {} spent)",
        e.error.message(), RescueBudget::kExpansions, e.rescues_capped_at);
  }
  std::string operator()(const DetermineError::DuplicateObsIds& e) const { return duplicate_obs_ids_text(e); }
  // Raised before any fit starts, when the input has radar rows but no optical ones.
  std::string operator()(const DetermineError::RadarOnly& e) const {
    return fmt::format(
        "radar-only orbit determination is under-determined: {} radar observation(s) but no optical astrometry. "
        "Radar constrains range and range-rate, not the plane-of-sky angles; provide optical observations "
        "(radar-only IOD is not yet supported).",
        e.radar_count);
  }
  // Names both the stage that failed and its cause, because the caller asked for these parameters
  // explicitly and gets an error in place of a smaller fit.
  std::string operator()(const DetermineError::NonGravRecovery& e) const {
    return fmt::format(
        "explicit StateAndNonGrav fit could not recover non-gravitational parameters: {} failed ({}). Refusing to "
        "silently return a gravity-only state-only fit. Use SolveForParams::Auto to allow declining escalation, or "
        "supply a longer/denser arc.",
        e.stage, e.source.message());
  }
};

}  // namespace

std::string DetermineError::message() const { return std::visit(Message{}, value); }

}  // namespace vornalis
