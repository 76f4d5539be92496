/*
 * Turns a planning error into readable text. PlanError holds one of several alternatives in a
 * variant, and std::visit picks the PlanMessage overload for the one it holds, which adds the
 * details that alternative carries.
 */
#include "vornalis/planning/plan_error.hpp"

#include <fmt/format.h>

namespace vornalis {
namespace {

// There is no catch-all overload, so an alternative that none of these accepts stops the build
// instead of producing an empty message.
struct PlanMessage {
  std::string operator()(const PlanError::ObserverConstruction& e) const {
    return fmt::format("observer construction failed for {}: {}", e.code, e.cause);
  }
  std::string operator()(const PlanError::EphemerisGeneration& e) const {
    return "ephemeris generation failed: " + e.cause;
  }
  std::string operator()(const PlanError::NoCovariance&) const { return "orbit must carry a covariance matrix"; }
  std::string operator()(const PlanError::SingularPrior&) const { return "prior covariance is singular"; }
  std::string operator()(const PlanError::SingularInformation&) const {
    return "accumulated information matrix is singular (non-invertible)";
  }
  // The chain frame is text already, since predict_optical stores the output of debug_text, while
  // the prior frame is still a Frame and is converted here.
  std::string operator()(const PlanError::FrameMismatch& e) const {
    return fmt::format(
        "sensitivity chain frame {} does not match prior orbit frame {} (only ICRF <-> EclipticJ2000 is defined)",
        e.chain, debug_text(e.prior));
  }
  std::string operator()(const PlanError::OriginMismatch& e) const {
    return fmt::format(
        "sensitivity chain origin {} does not match prior orbit origin {} (frame rotations have no origin leg)",
        e.chain.debug_text(), e.prior.debug_text());
  }
  std::string operator()(const PlanError::RadarPredictionUnavailable& e) const {
    return fmt::format(
        "radar prediction unavailable at receive station {} (no chain/Jacobian from generate_radar) \u2014 the "
        "measurement cannot be folded",
        e.station);
  }
  std::string operator()(const PlanError::InvalidRadarSpec& e) const {
    return "invalid radar measurement spec: " + e.text;
  }
  std::string operator()(const PlanError::NoObservations&) const { return "no observations provided"; }
};

}  // namespace

std::string PlanError::message() const { return std::visit(PlanMessage{}, value); }

}  // namespace vornalis
