// The failure of an integration: a step that cannot shrink further, a driver
// call out of steps or wall time, a force evaluation, an origin switch or a
// state faster than light; and
// step settings that the integrator refuses at construction.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace vornalis {

struct IntegratorError {
  struct StepSizeTooSmall {
    double dt;  // the signed step (days)
    double t;   // MJD TDB reached
    friend bool operator==(const StepSizeTooSmall&, const StepSizeTooSmall&) = default;
  };
  struct MaxStepsExceeded {
    std::uint64_t steps;
    double t;
    double t_final;
    friend bool operator==(const MaxStepsExceeded&, const MaxStepsExceeded&) = default;
  };
  struct ForceModel {
    std::string message;
    friend bool operator==(const ForceModel&, const ForceModel&) = default;
  };
  struct WallTimeExceeded {
    double elapsed;  // s
    double limit;    // s
    std::uint64_t steps;
    double t;
    double t_final;
    friend bool operator==(const WallTimeExceeded&, const WallTimeExceeded&) = default;
  };
  struct MissingBodyState {
    std::int32_t naif_id;
    double t;
    friend bool operator==(const MissingBodyState&, const MissingBodyState&) = default;
  };
  // Neither the first step nor the minimum step is positive: with no encounter
  // floor the integration would take zero-length steps until its step limit.
  struct NoStepProgress {
    double dt_initial;  // days
    double dt_min;      // days
    friend bool operator==(const NoStepProgress&, const NoStepProgress&) = default;
  };
  // A minimum step that is not a number or exceeds the method's largest step.
  struct MinStepOutOfRange {
    double dt_min;  // days
    double dt_max;  // days
    friend bool operator==(const MinStepOutOfRange&, const MinStepOutOfRange&) = default;
  };
  // A step that ends at a speed (relative to the integration origin) of the
  // speed of light or more: no force a body undergoes does that, so the
  // orbit's inputs, not the integration, are at fault.
  struct FasterThanLight {
    double speed;  // AU/day
    double t;      // MJD TDB at the step's end
    friend bool operator==(const FasterThanLight&, const FasterThanLight&) = default;
  };
  // A step at dt_min whose error estimate stays above epsilon step after
  // step, with no encounter floor above dt_min: the estimate is its own
  // rounding there, which no shorter step lowers, so epsilon cannot be met.
  // Likewise steps at an encounter floor too fine to guard that rounding
  // (`divisor` then names the encounter divisor; 0 otherwise).
  struct EstimateAtRounding {
    double dt;             // the signed step (days)
    double t;              // MJD TDB reached
    double epsilon;        // the tolerance asked for
    std::uint64_t steps;   // steps at dt_min above it
    double divisor = 0.0;  // the encounter divisor whose floor was too fine; 0 at dt_min
    friend bool operator==(const EstimateAtRounding&, const EstimateAtRounding&) = default;
  };
  // A step at the encounter step floor (the local encounter time scale over
  // the encounter divisor) whose error estimate the method refuses above the
  // floor: no step may be shorter there, so the floor cannot hold epsilon.
  struct FloorTooCoarse {
    double dt;       // the signed step (days)
    double t;        // MJD TDB reached
    double epsilon;  // the tolerance asked for
    double error;    // the step's error estimate in units of epsilon
    double divisor;  // the encounter divisor that set the floor; 0 when the context has none
    friend bool operator==(const FloorTooCoarse&, const FloorTooCoarse&) = default;
  };
  std::variant<StepSizeTooSmall, MaxStepsExceeded, ForceModel, WallTimeExceeded, MissingBodyState, NoStepProgress,
               MinStepOutOfRange, FasterThanLight, EstimateAtRounding, FloorTooCoarse>
      value;

  // "Step size too small: dt=1e-13 at t=60000.123457"; the rounding case
  // continues with its cause and what to change.
  std::string message() const;
  // "StepSizeTooSmall { dt: 1e-13, t: 60000.123456789 }"
  std::string debug() const;

  friend bool operator==(const IntegratorError&, const IntegratorError&) = default;
};

}  // namespace vornalis
