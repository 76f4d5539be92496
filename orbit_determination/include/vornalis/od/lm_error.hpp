// The finer errors of the Levenberg-Marquardt solver. They never leave the
// solver: `od_error_from_lm_error` turns each into the `OdError` that the fit
// reports, and where a defect has no case of its own its structural form
// (`debug()`) becomes the detail text of that error, so that form is part of
// the messages users read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vornalis/common/od_error.hpp"

namespace vornalis {

// A rejected solver option; `value` is the offending number.
struct LmOptionsError {
  struct MaxIterationsZero {
    friend bool operator==(const MaxIterationsZero&, const MaxIterationsZero&) = default;
  };
  struct MaxInnerTrialsZero {
    friend bool operator==(const MaxInnerTrialsZero&, const MaxInnerTrialsZero&) = default;
  };
  struct TauNotPositive {
    double value = 0.0;
    friend bool operator==(const TauNotPositive&, const TauNotPositive&) = default;
  };
  struct MuMaxNotPositive {
    double value = 0.0;
    friend bool operator==(const MuMaxNotPositive&, const MuMaxNotPositive&) = default;
  };
  struct TauExceedsMuMax {
    double tau = 0.0;
    double mu_max = 0.0;
    friend bool operator==(const TauExceedsMuMax&, const TauExceedsMuMax&) = default;
  };
  struct MinRelativeDecreaseNegative {
    double value = 0.0;
    friend bool operator==(const MinRelativeDecreaseNegative&, const MinRelativeDecreaseNegative&) = default;
  };
  struct GtolNegative {
    double value = 0.0;
    friend bool operator==(const GtolNegative&, const GtolNegative&) = default;
  };
  struct QtolNegative {
    double value = 0.0;
    friend bool operator==(const QtolNegative&, const QtolNegative&) = default;
  };
  struct XtolNegative {
    double value = 0.0;
    friend bool operator==(const XtolNegative&, const XtolNegative&) = default;
  };
  struct FtolNegative {
    double value = 0.0;
    friend bool operator==(const FtolNegative&, const FtolNegative&) = default;
  };
  struct MaxConsecutiveInvalidZero {
    friend bool operator==(const MaxConsecutiveInvalidZero&, const MaxConsecutiveInvalidZero&) = default;
  };
  struct AvmaxNotPositive {
    double value = 0.0;
    friend bool operator==(const AvmaxNotPositive&, const AvmaxNotPositive&) = default;
  };
  std::variant<MaxIterationsZero, MaxInnerTrialsZero, TauNotPositive, MuMaxNotPositive, TauExceedsMuMax,
               MinRelativeDecreaseNegative, GtolNegative, QtolNegative, XtolNegative, FtolNegative,
               MaxConsecutiveInvalidZero, AvmaxNotPositive>
      value;

  // "TauExceedsMuMax { tau: 2e32, mu_max: 1e32 }"
  std::string debug() const;
  friend bool operator==(const LmOptionsError&, const LmOptionsError&) = default;
};

// A rejected prior on the fitted parameters.
struct PriorError {
  struct NonFiniteMean {
    std::uint64_t index = 0;
    friend bool operator==(const NonFiniteMean&, const NonFiniteMean&) = default;
  };
  // An entry of the inverse prior covariance.
  struct NonFiniteCovarianceInv {
    std::uint64_t row = 0;
    std::uint64_t col = 0;
    friend bool operator==(const NonFiniteCovarianceInv&, const NonFiniteCovarianceInv&) = default;
  };
  struct NegativeDiagonal {
    std::uint64_t index = 0;
    double value = 0.0;
    friend bool operator==(const NegativeDiagonal&, const NegativeDiagonal&) = default;
  };
  std::variant<NonFiniteMean, NonFiniteCovarianceInv, NegativeDiagonal> value;

  // "NonFiniteCovarianceInv { row: 2, col: 5 }"
  std::string debug() const;
  friend bool operator==(const PriorError&, const PriorError&) = default;
};

// A rejected normal system of one iteration.
struct NormalSystemError {
  struct NonFiniteCost {
    friend bool operator==(const NonFiniteCost&, const NonFiniteCost&) = default;
  };
  struct NonFiniteNormal {
    std::uint64_t row = 0;
    std::uint64_t col = 0;
    friend bool operator==(const NonFiniteNormal&, const NonFiniteNormal&) = default;
  };
  struct NonFiniteRhs {
    std::uint64_t index = 0;
    friend bool operator==(const NonFiniteRhs&, const NonFiniteRhs&) = default;
  };
  struct NegativeCost {
    double value = 0.0;
    friend bool operator==(const NegativeCost&, const NegativeCost&) = default;
  };
  struct NegativeDiagonal {
    std::uint64_t index = 0;
    double value = 0.0;
    friend bool operator==(const NegativeDiagonal&, const NegativeDiagonal&) = default;
  };
  std::variant<NonFiniteCost, NonFiniteNormal, NonFiniteRhs, NegativeCost, NegativeDiagonal> value;

  // "NegativeDiagonal { index: 4, value: -0.001 }"
  std::string debug() const;
  friend bool operator==(const NormalSystemError&, const NormalSystemError&) = default;
};

// A rejected evaluation of residuals and Jacobian.
struct EvaluationError {
  // The cost is not finite.
  struct Cost {
    friend bool operator==(const Cost&, const Cost&) = default;
  };
  struct NegativeCost {
    double value = 0.0;
    friend bool operator==(const NegativeCost&, const NegativeCost&) = default;
  };
  // The residual at `index` is not finite.
  struct Residual {
    std::uint64_t index = 0;
    friend bool operator==(const Residual&, const Residual&) = default;
  };
  struct JacobianEntry {
    std::uint64_t row = 0;
    std::uint64_t col = 0;
    friend bool operator==(const JacobianEntry&, const JacobianEntry&) = default;
  };
  std::variant<Cost, NegativeCost, Residual, JacobianEntry> value;

  // "Residual { index: 12 }", "Cost"
  std::string debug() const;
  friend bool operator==(const EvaluationError&, const EvaluationError&) = default;
};

// The solver's failure; `iteration` is the iteration at which the defect was
// found. The same type serves the six- and the nine-parameter fit (only the
// length of `best_x` differs).
struct LmError {
  struct InvalidConfig {
    LmOptionsError defect;
    friend bool operator==(const InvalidConfig&, const InvalidConfig&) = default;
  };
  struct InvalidPrior {
    PriorError defect;
    friend bool operator==(const InvalidPrior&, const InvalidPrior&) = default;
  };
  struct InvalidSystem {
    std::uint64_t iteration = 0;
    NormalSystemError defect;
    friend bool operator==(const InvalidSystem&, const InvalidSystem&) = default;
  };
  struct EmptyResiduals {
    std::uint64_t iteration = 0;
    friend bool operator==(const EmptyResiduals&, const EmptyResiduals&) = default;
  };
  // The residual and Jacobian sizes that do not match.
  struct DimensionMismatch {
    std::uint64_t iteration = 0;
    std::uint64_t residuals = 0;
    std::uint64_t jacobian = 0;
    friend bool operator==(const DimensionMismatch&, const DimensionMismatch&) = default;
  };
  struct ZeroDampingDiagonal {
    std::uint64_t iteration = 0;
    friend bool operator==(const ZeroDampingDiagonal&, const ZeroDampingDiagonal&) = default;
  };
  struct InitialEvaluationFailed {
    OdError source;
    friend bool operator==(const InitialEvaluationFailed&, const InitialEvaluationFailed&) = default;
  };
  struct InvalidEvaluation {
    std::uint64_t iteration = 0;
    EvaluationError defect;
    friend bool operator==(const InvalidEvaluation&, const InvalidEvaluation&) = default;
  };
  struct PersistentInvalidTrials {
    std::uint64_t iteration = 0;
    std::uint64_t consecutive = 0;       // consecutive invalid trials
    std::optional<OdError> last_source;  // the error of the last failed trial, if it failed with one
    std::vector<double> best_x;          // best parameter vector so far: 6 or 9 entries
    double best_cost = 0.0;
    friend bool operator==(const PersistentInvalidTrials&, const PersistentInvalidTrials&) = default;
  };
  std::variant<InvalidConfig, InvalidPrior, InvalidSystem, EmptyResiduals, DimensionMismatch, ZeroDampingDiagonal,
               InitialEvaluationFailed, InvalidEvaluation, PersistentInvalidTrials>
      value;

  // "InvalidSystem { iteration: 3, defect: NegativeDiagonal { index: 4, value: -0.001 } }"
  std::string debug() const;
  friend bool operator==(const LmError&, const LmError&) = default;
};

// The `OdError` that the fit reports for a solver failure. The errors inside
// `InitialEvaluationFailed` and a `PersistentInvalidTrials` with a last source
// come back unchanged; the rest become fit errors whose detail is the
// structural form of the defect.
OdError od_error_from_lm_error(LmError error);

}  // namespace vornalis
