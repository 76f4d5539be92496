// The failures of propagation: per-orbit integration and transform failures,
// missing data, option checks and the thread pool.
#pragma once

#include <string>
#include <variant>

#include "vornalis/coordinates/origin.hpp"
#include "vornalis/coordinates/transform_error.hpp"
#include "vornalis/development_ephemeris/spk_error.hpp"
#include "vornalis/integrators/integrator_error.hpp"
#include "vornalis/orbits/orbits.hpp"

namespace vornalis {

// A requested diagnostic that the selected uncertainty method does not produce.
struct DiagnosticsError {
  std::string diagnostic;      // the diagnostic's name
  std::string required_class;  // the class of method that produces it

  // "diagnostic `nonlinearity` requires a jet-based method; the selected ..."
  std::string message() const;
  // "DiagnosticsError { diagnostic: \"...\", required_class: \"...\" }"
  std::string debug() const;

  friend bool operator==(const DiagnosticsError&, const DiagnosticsError&) = default;
};

struct PropagationError {
  struct Integration {
    std::string orbit_id;
    IntegratorError error;
    friend bool operator==(const Integration&, const Integration&) = default;
  };
  struct Transform {
    std::string orbit_id;
    TransformError error;
    friend bool operator==(const Transform&, const Transform&) = default;
  };
  struct NoGm {
    Origin origin;
    friend bool operator==(const NoGm&, const NoGm&) = default;
  };
  struct Orbits {
    OrbitsBuildError error;
    friend bool operator==(const Orbits&, const Orbits&) = default;
  };
  struct EmptyTimes {
    friend bool operator==(const EmptyTimes&, const EmptyTimes&) = default;
  };
  struct NotImplemented {
    std::string text;
    friend bool operator==(const NotImplemented&, const NotImplemented&) = default;
  };
  struct SpkEvaluation {
    SpkError error;
    friend bool operator==(const SpkEvaluation&, const SpkEvaluation&) = default;
  };
  struct SystemBuild {
    std::string text;
    friend bool operator==(const SystemBuild&, const SystemBuild&) = default;
  };
  struct ThreadPool {
    std::string text;
    friend bool operator==(const ThreadPool&, const ThreadPool&) = default;
  };
  struct Diagnostics {
    DiagnosticsError error;
    friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
  };
  // Storage sized by a caller's count (Monte Carlo samples, sigma points)
  // that cannot be held; the C interface reports it as an allocation failure.
  struct Allocation {
    std::string text;
    friend bool operator==(const Allocation&, const Allocation&) = default;
  };
  std::variant<Integration, Transform, NoGm, Orbits, EmptyTimes, NotImplemented, SpkEvaluation, SystemBuild,
               ThreadPool, Diagnostics, Allocation>
      value;

  // "Integration error for 'X': Step size too small: dt=1e-13 at t=60000.123457";
  // `Diagnostics` shows the inner message alone.
  std::string message() const;
  // "Integration { orbit_id: \"X\", error: StepSizeTooSmall { ... } }"
  std::string debug() const;

  friend bool operator==(const PropagationError&, const PropagationError&) = default;
};

}  // namespace vornalis
