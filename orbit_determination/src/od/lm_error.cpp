/*
 * Renders the solver's error types as debug text and maps a solver error onto the wider OdError.
 * Each debug() visits its variant and names the alternative held, with its fields in braces; the
 * small helpers in the anonymous namespace fix the shape of the common cases. LmError::debug()
 * nests the text of the defect or OdError it carries, so one string shows the whole chain.
 * od_error_from_lm_error consumes the LmError: it hands on a carried OdError unchanged, and
 * otherwise keeps the cause as text or a count, or reduces it to NoValidObservations.
 */
#include "vornalis/od/lm_error.hpp"

#include <fmt/format.h>

#include "core/debug_render.hpp"
#include "vornalis/core/format.hpp"

namespace vornalis {

namespace {

using detail::Overloaded;

// Doubled braces are fmt's escape for literal ones. The number goes through format_debug, as every
// double in these texts does, so that they share one number style.
std::string value_case(std::string_view name, double value) {
  return fmt::format("{} {{ value: {} }}", name, format_debug(value));
}

std::string index_case(std::string_view name, std::uint64_t index) {
  return fmt::format("{} {{ index: {} }}", name, index);
}

// For example, entry_case("JacobianEntry", 2, 5) gives "JacobianEntry { row: 2, col: 5 }".
std::string entry_case(std::string_view name, std::uint64_t row, std::uint64_t col) {
  return fmt::format("{} {{ row: {}, col: {} }}", name, row, col);
}

std::string index_value_case(std::string_view name, std::uint64_t index, double value) {
  return fmt::format("{} {{ index: {}, value: {} }}", name, index, format_debug(value));
}

// The separator goes before each element but the first, so an empty vector gives "[]" and no list
// ends in a comma.
std::string list_debug(const std::vector<double>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += format_debug(values[i]);
  }
  return out + "]";
}

// The nested error is rendered with debug(), not message(), so it keeps the same form as the text
// around it.
std::string optional_debug(const std::optional<OdError>& error) {
  return error ? "Some(" + error->debug() + ")" : "None";
}

}  // namespace

std::string LmOptionsError::debug() const {
  // std::visit needs one return type from all handlers, so those that return a bare literal spell
  // out std::string; left to deduction they would yield const char* and the visit would not
  // compile. An alternative without a handler fails to compile too.
  return std::visit(
      Overloaded{
          [](const MaxIterationsZero&) -> std::string { return "MaxIterationsZero"; },
          [](const MaxInnerTrialsZero&) -> std::string { return "MaxInnerTrialsZero"; },
          [](const TauNotPositive& e) { return value_case("TauNotPositive", e.value); },
          [](const MuMaxNotPositive& e) { return value_case("MuMaxNotPositive", e.value); },
          [](const TauExceedsMuMax& e) {
            return fmt::format("TauExceedsMuMax {{ tau: {}, mu_max: {} }}", format_debug(e.tau),
                               format_debug(e.mu_max));
          },
          [](const MinRelativeDecreaseNegative& e) { return value_case("MinRelativeDecreaseNegative", e.value); },
          [](const GtolNegative& e) { return value_case("GtolNegative", e.value); },
          [](const QtolNegative& e) { return value_case("QtolNegative", e.value); },
          [](const XtolNegative& e) { return value_case("XtolNegative", e.value); },
          [](const FtolNegative& e) { return value_case("FtolNegative", e.value); },
          [](const MaxConsecutiveInvalidZero&) -> std::string { return "MaxConsecutiveInvalidZero"; },
          [](const AvmaxNotPositive& e) { return value_case("AvmaxNotPositive", e.value); },
      },
      value);
}

std::string PriorError::debug() const {
  return std::visit(Overloaded{
                        [](const NonFiniteMean& e) { return index_case("NonFiniteMean", e.index); },
                        [](const NonFiniteCovarianceInv& e) {
                          return entry_case("NonFiniteCovarianceInv", e.row, e.col);
                        },
                        [](const NegativeDiagonal& e) {
                          return index_value_case("NegativeDiagonal", e.index, e.value);
                        },
                    },
                    value);
}

std::string NormalSystemError::debug() const {
  return std::visit(Overloaded{
                        [](const NonFiniteCost&) -> std::string { return "NonFiniteCost"; },
                        [](const NonFiniteNormal& e) { return entry_case("NonFiniteNormal", e.row, e.col); },
                        [](const NonFiniteRhs& e) { return index_case("NonFiniteRhs", e.index); },
                        [](const NegativeCost& e) { return value_case("NegativeCost", e.value); },
                        [](const NegativeDiagonal& e) {
                          // PriorError has a NegativeDiagonal with the same text; within an
                          // LmError, the enclosing InvalidPrior or InvalidSystem tells the two
                          // apart.
                          return index_value_case("NegativeDiagonal", e.index, e.value);
                        },
                    },
                    value);
}

std::string EvaluationError::debug() const {
  return std::visit(Overloaded{
                        [](const Cost&) -> std::string { return "Cost"; },
                        [](const NegativeCost& e) { return value_case("NegativeCost", e.value); },
                        [](const Residual& e) { return index_case("Residual", e.index); },
                        [](const JacobianEntry& e) { return entry_case("JacobianEntry", e.row, e.col); },
                    },
                    value);
}

std::string LmError::debug() const {
  // The cases joined with + write single braces because their strings never pass through fmt; the
  // fmt::format cases must double them.
  return std::visit(
      Overloaded{
          [](const InvalidConfig& e) { return "InvalidConfig { defect: " + e.defect.debug() + " }"; },
          [](const InvalidPrior& e) { return "InvalidPrior { defect: " + e.defect.debug() + " }"; },
          [](const InvalidSystem& e) {
            return fmt::format("InvalidSystem {{ iteration: {}, defect: {} }}", e.iteration, e.defect.debug());
          },
          [](const EmptyResiduals& e) { return fmt::format("EmptyResiduals {{ iteration: {} }}", e.iteration); },
          [](const DimensionMismatch& e) {
            return fmt::format("DimensionMismatch {{ iteration: {}, residuals: {}, jacobian: {} }}", e.iteration,
                               e.residuals, e.jacobian);
          },
          [](const ZeroDampingDiagonal& e) {
            return fmt::format("ZeroDampingDiagonal {{ iteration: {} }}", e.iteration);
          },
          [](const InitialEvaluationFailed& e) {
            return "InitialEvaluationFailed { source: " + e.source.debug() + " }";
          },
          [](const InvalidEvaluation& e) {
            return fmt::format("InvalidEvaluation {{ iteration: {}, defect: {} }}", e.iteration, e.defect.debug());
          },
          [](const PersistentInvalidTrials& e) {
            // best_x is written out in full, so this text grows with the number of fitted
            // parameters.
            return fmt::format(
                "PersistentInvalidTrials {{ iteration: {}, consecutive: {}, last_source: {}, best_x: {}, "
                "best_cost: {} }}",
                e.iteration, e.consecutive, optional_debug(e.last_source), list_debug(e.best_x),
                format_debug(e.best_cost));
          },
      },
      value);
}

OdError od_error_from_lm_error(LmError error) {
  // The inner errors are moved out; the rest of `error` (best_x with it) is
  // freed on return.
  const auto whole = [&error] { return OdError{OdError::SolverContractViolation{error.debug()}}; };
  // The visit runs on the non-const variant, so handlers can move from what it holds. whole()
  // reads all of `error`, which is sound because the two cases that call it move nothing out
  // first. EmptyResiduals and ZeroDampingDiagonal both end as NoValidObservations, and their
  // iteration number is lost.
  return std::visit(
      Overloaded{
          [](LmError::InvalidConfig& e) { return OdError{OdError::InvalidSolverConfig{e.defect.debug()}}; },
          [](LmError::InvalidPrior& e) { return OdError{OdError::PriorConstruction{e.defect.debug()}}; },
          [&](LmError::InvalidSystem&) { return whole(); },
          [&](LmError::DimensionMismatch&) { return whole(); },
          [](LmError::EmptyResiduals&) { return OdError{OdError::NoValidObservations{}}; },
          [](LmError::ZeroDampingDiagonal&) { return OdError{OdError::NoValidObservations{}}; },
          [](LmError::InitialEvaluationFailed& e) { return std::move(e.source); },
          [](LmError::InvalidEvaluation& e) {
            // The iteration is put into the text because the target error holds only a string: a
            // bad residual 4 at iteration 3 gives "iteration 3: Residual { index: 4 }". A
            // NegativeCost defect takes this path as well, although its value may be finite.
            return OdError{
                OdError::NonFiniteEvaluation{fmt::format("iteration {}: {}", e.iteration, e.defect.debug())}};
          },
          [](LmError::PersistentInvalidTrials& e) {
            // The last underlying error says more than a count, so it wins when present; the
            // iteration, best_x and best_cost are then dropped. Without it only the number of
            // consecutive failures is passed on.
            if (e.last_source) return std::move(*e.last_source);
            return OdError{OdError::NonFiniteTrialCosts{e.consecutive}};
          },
      },
      error.value);
}

}  // namespace vornalis
