// The error of the orbit fit: every operation of the fit (residuals and
// partials, predictions, the solver, rejection passes, the output transform,
// refinement and evaluation of a given orbit) fails with one of these cases,
// and its message is the text that finally reaches the caller.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vornalis/coordinates/representation.hpp"
#include "vornalis/coordinates/transform_error.hpp"

namespace vornalis {

struct OdError {
  struct NotCartesian {
    friend bool operator==(const NotCartesian&, const NotCartesian&) = default;
  };
  struct NoCovarianceOnOrbit {
    friend bool operator==(const NoCovarianceOnOrbit&, const NoCovarianceOnOrbit&) = default;
  };
  struct NotSingleOrbit {
    friend bool operator==(const NotSingleOrbit&, const NotSingleOrbit&) = default;
  };
  // A prediction could not be made or set up; the cause's text.
  struct EphemerisGeneration {
    std::string text;
    friend bool operator==(const EphemerisGeneration&, const EphemerisGeneration&) = default;
  };
  // `detail`, when not empty, names what the caller gave that the fit could
  // not use and what may be changed; it follows the fixed text after ": ".
  struct SingularNormalMatrix {
    std::string detail;
    friend bool operator==(const SingularNormalMatrix&, const SingularNormalMatrix&) = default;
  };
  struct NoValidObservations {
    std::string detail;
    friend bool operator==(const NoValidObservations&, const NoValidObservations&) = default;
  };
  struct NoObservationsForOrbit {
    std::string orbit_id;
    friend bool operator==(const NoObservationsForOrbit&, const NoObservationsForOrbit&) = default;
  };
  // Which test ended a fit short of a minimum, so that the message can say
  // what the caller may change; `unnamed` adds nothing to the message.
  enum class FitStop : std::uint8_t {
    unnamed,
    iteration_limit,  // steps still lowered the cost when max_iterations ran out
    no_decrease,      // no trial step lowered the cost before the damping or the trials ran out
    no_progress,      // the cost evaluated exactly stopped falling while the linear model still promised a decrease
  };
  struct NotConverged {
    std::uint64_t iterations = 0;
    double last_update_norm = 0.0;
    FitStop stop = FitStop::unnamed;
    friend bool operator==(const NotConverged&, const NotConverged&) = default;
  };
  struct NonFiniteTrialCosts {
    std::uint64_t consecutive = 0;
    friend bool operator==(const NonFiniteTrialCosts&, const NonFiniteTrialCosts&) = default;
  };
  struct NonFiniteEvaluation {
    std::string detail;
    friend bool operator==(const NonFiniteEvaluation&, const NonFiniteEvaluation&) = default;
  };
  struct SolverContractViolation {
    std::string detail;
    friend bool operator==(const SolverContractViolation&, const SolverContractViolation&) = default;
  };
  struct InvalidSolverConfig {
    std::string detail;
    friend bool operator==(const InvalidSolverConfig&, const InvalidSolverConfig&) = default;
  };
  struct PriorConstruction {
    std::string detail;
    friend bool operator==(const PriorConstruction&, const PriorConstruction&) = default;
  };
  // An input row could not become an observation; the cause's text.
  struct ObservationConversion {
    std::string text;
    friend bool operator==(const ObservationConversion&, const ObservationConversion&) = default;
  };
  struct ObserverConstruction {
    std::string text;
    friend bool operator==(const ObserverConstruction&, const ObserverConstruction&) = default;
  };
  // A seed orbit that no fit should start from. `reason` is one of the
  // raiser's fixed texts (kEccentricityAbove100, kSemiMajorAxisAbove1000AU).
  struct PathologicalIOD {
    double a = 0.0;  // AU
    double e = 0.0;
    std::string_view reason;
    friend bool operator==(const PathologicalIOD&, const PathologicalIOD&) = default;
  };
  // A prediction asked the kernels for an epoch they do not cover; `detail` is
  // the whole message of the failed propagation.
  struct PropagationOutOfCoverage {
    double epoch_mjd_tdb = 0.0;
    std::string detail;
    friend bool operator==(const PropagationOutOfCoverage&, const PropagationOutOfCoverage&) = default;
  };
  struct UnsupportedOutputRepresentation {
    Representation representation = Representation::Cartesian;
    friend bool operator==(const UnsupportedOutputRepresentation&, const UnsupportedOutputRepresentation&) = default;
  };
  struct DegenerateRepresentation {
    Representation target = Representation::Cartesian;
    TransformError source;
    friend bool operator==(const DegenerateRepresentation&, const DegenerateRepresentation&) = default;
  };
  // Observations given to a fit more than once (`repeated_obs_ids`): each
  // identifier that several rows carry, once, in the order of its first
  // repeat; and each pair of identifiers under which one measurement is
  // given twice, the earlier row's first.
  struct DuplicateObsIds {
    std::vector<std::string> ids;
    std::vector<std::array<std::string, 2>> same_measurement;
    bool empty() const noexcept { return ids.empty() && same_measurement.empty(); }
    friend bool operator==(const DuplicateObsIds&, const DuplicateObsIds&) = default;
  };
  // The alternatives in the order of their codes 0 to 19.
  std::variant<NotCartesian, NoCovarianceOnOrbit, NotSingleOrbit, EphemerisGeneration, SingularNormalMatrix,
               NoValidObservations, NoObservationsForOrbit, NotConverged, NonFiniteTrialCosts, NonFiniteEvaluation,
               SolverContractViolation, InvalidSolverConfig, PriorConstruction, ObservationConversion,
               ObserverConstruction, PathologicalIOD, PropagationOutOfCoverage, UnsupportedOutputRepresentation,
               DegenerateRepresentation, DuplicateObsIds>
      value;

  // The fixed texts of `PathologicalIOD` that the determination's seed gate
  // uses (the eccentricity is tested first).
  static constexpr std::string_view kEccentricityAbove100 =
      "eccentricity > 100 \u2014 IOD converged to an unphysical orbit";
  static constexpr std::string_view kSemiMajorAxisAbove1000AU =
      "|a| > 1000 AU \u2014 IOD converged to an unphysical orbit";

  // 0 to 19, the position of the case above.
  std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(value.index()); }
  // "did not converge after 100 iterations (last update norm: 1.23e-4)", ...
  std::string message() const;
  // The case and its fields: "NotConverged { iterations: 100, last_update_norm: 0.000123 }",
  // "EphemerisGeneration(\"...\")". Solver defects that have no case of their
  // own reach the user through this form.
  std::string debug() const;

  friend bool operator==(const OdError&, const OdError&) = default;
};

// The refusal of rows given more than once, the same for every fit:
// "duplicate obs_ids: a, b" for identifiers that several rows carry, "one
// measurement under two obs_ids: c and d (same station, epoch and angles)"
// for a measurement given again under another identifier, the pairs joined
// by ", " and both parts by "; ".
std::string duplicate_obs_ids_text(const OdError::DuplicateObsIds& repeats);

// The fit's error for the message of a failed propagation, ephemeris
// generation, radar prediction or orbit-batch construction: a text that names
// an epoch the kernels do not cover ("No SPK segment covers epoch MJD TDB
// <number> ...") gives `PropagationOutOfCoverage` with that epoch, any other
// text `EphemerisGeneration`.
OdError od_error_from_propagation(std::string text);

}  // namespace vornalis
