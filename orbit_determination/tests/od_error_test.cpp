/*
 * Pins the exact wording, numeric codes and structural text of the orbit determination errors, and
 * the conversions that turn lower-level failures into them. Each test is a table of an error and
 * its expected forms, walked by a short loop. The first two tests cover the errors a caller
 * receives; the next covers the solver's own errors, whose structural text the conversion test
 * then expects to find embedded in the caller's errors. The last test feeds plain propagation text
 * to a parser that either recovers an epoch from it or falls back to a general error. Changing a
 * message, a code or a number format breaks rows here on purpose.
 */
#include "vornalis/common/od_error.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "../../astrodynamics/tests/kernel_fixtures.hpp"
#include "vornalis/determine/determine_error.hpp"
#include "vornalis/od/lm_error.hpp"

namespace vornalis {
namespace {

// The error tests use NaN and infinity only to see how they are printed: "NaN", "inf" and "-inf".
constexpr double kErrorNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kErrorInf = std::numeric_limits<double>::infinity();
// U+2014 with a space on each side, as the messages carry it.
#define DASH " \xE2\x80\x94 "

using OE = OdError;
using TE = TransformError;

// A transform error that itself wraps a solver error, shared by two tests. It gives three levels
// of nesting once it is put inside a DegenerateRepresentation, so a level lost in printing or
// conversion shows up.
const TE kDegenerate{TE::Propagation{KeplerError{KeplerError::NonConvergence{1000, 2.5e-7}}}};

// The rows run through codes 0 to 19. Cases that can carry optional detail appear both without and
// with it, because the two forms differ: a bare SingularNormalMatrix prints as its name alone,
// while one holding "3 of 9" gains a ": 3 of 9" suffix in the message and a braced field in the
// structural form.
TEST(OdError, EveryMessageCodeAndStructuralForm) {
  const struct {
    OdError error;
    // Written as plain numbers, so renumbering the cases fails the test. The code depends on the
    // case and not on its contents: all four NotConverged rows expect 7, whatever stopped the fit.
    int code;
    // Text for people, with rounded numbers. An update norm of 0.000123 reads 1.23e-4 with two
    // decimals, a semi-major axis of -2500 reads -2.500e3 with three, and epoch 60310.5 reads
    // 60310.50. Quotes and line breaks inside a detail appear here unescaped.
    std::string message;
    // Text that keeps the stored values exactly: the same norm reads 0.000123 and the same epoch
    // 60310.5, while quotes, tabs, newlines and backslashes are escaped. The reason a fit stopped
    // is left out, so the NotConverged rows differ here only in their two numbers and the message
    // alone tells the reasons apart. Rows whose text contains DASH use ordinary literals, since a
    // macro is not expanded inside a raw string.
    std::string debug;
  } rows[] = {
      {{OE::NotCartesian{}}, 0, "initial orbit must be Cartesian", "NotCartesian"},
      {{OE::NoCovarianceOnOrbit{}}, 1, "initial orbit must carry a covariance matrix", "NoCovarianceOnOrbit"},
      {{OE::NotSingleOrbit{}}, 2, "orbits collection must contain exactly one orbit", "NotSingleOrbit"},
      // A text with quotes and escapes in its structural form.
      {{OE::EphemerisGeneration{"bad \"kernel\"\n\tat C:\\x"}},
       3,
       "ephemeris generation failed: bad \"kernel\"\n\tat C:\\x",
       R"(EphemerisGeneration("bad \"kernel\"\n\tat C:\\x"))"},
      {{OE::SingularNormalMatrix{}}, 4, "normal matrix is singular", "SingularNormalMatrix"},
      {{OE::NoValidObservations{}}, 5, "no observations with valid Jacobians and STMs", "NoValidObservations"},
      {{OE::SingularNormalMatrix{"3 of 9"}}, 4, "normal matrix is singular: 3 of 9",
       R"(SingularNormalMatrix { detail: "3 of 9" })"},
      {{OE::NoValidObservations{"2 of 9"}}, 5, "no observations with valid Jacobians and STMs: 2 of 9",
       R"(NoValidObservations { detail: "2 of 9" })"},
      {{OE::NoObservationsForOrbit{"2024 AB"}},
       6,
       "no observations matched orbit id '2024 AB'" DASH
       "the orbit map key must equal the observations' object_id (ADES permID / provID / trkSub)",
       R"(NoObservationsForOrbit { orbit_id: "2024 AB" })"},
      {{OE::NotConverged{100, 0.000123}},
       7,
       "did not converge after 100 iterations (last update norm: 1.23e-4)",
       "NotConverged { iterations: 100, last_update_norm: 0.000123 }"},
      // What stopped the fit, and what the caller may change.
      {{OE::NotConverged{100, 4.1e10, OE::FitStop::iteration_limit}},
       7,
       "did not converge after 100 iterations (last update norm: 4.10e10): the iteration limit ran out while steps "
       "still lowered the cost; raise max_iterations, or start from an orbit nearer the observations",
       "NotConverged { iterations: 100, last_update_norm: 41000000000.0 }"},
      {{OE::NotConverged{82, 9.78e-11, OE::FitStop::no_decrease}},
       7,
       "did not converge after 82 iterations (last update norm: 9.78e-11): no trial step lowered the cost any "
       "further, short of the convergence test; loosen convergence_tol, or check the observations' weights and "
       "rejection",
       "NotConverged { iterations: 82, last_update_norm: 9.78e-11 }"},
      {{OE::NotConverged{11, 3.2e13, OE::FitStop::no_progress}},
       7,
       "did not converge after 11 iterations (last update norm: 3.20e13): the cost evaluated afresh stopped falling "
       "though the fit was still far from a minimum; check that the observations belong to one object, or start "
       "from an orbit nearer them",
       "NotConverged { iterations: 11, last_update_norm: 32000000000000.0 }"},
      {{OE::NonFiniteTrialCosts{5}},
       8,
       "5 consecutive invalid trial evaluations (non-finite or inconsistent costs)",
       "NonFiniteTrialCosts { consecutive: 5 }"},
      {{OE::NonFiniteEvaluation{"iteration 0: Cost"}},
       9,
       "non-finite initial evaluation: iteration 0: Cost",
       R"(NonFiniteEvaluation { detail: "iteration 0: Cost" })"},
      {{OE::SolverContractViolation{"x"}},
       10,
       "solver contract violation (internal bug): x",
       R"(SolverContractViolation { detail: "x" })"},
      {{OE::InvalidSolverConfig{"tau must be positive"}},
       11,
       "invalid solver configuration: tau must be positive",
       R"(InvalidSolverConfig { detail: "tau must be positive" })"},
      {{OE::PriorConstruction{"y"}}, 12, "prior construction failed: y", R"(PriorConstruction { detail: "y" })"},
      {{OE::ObservationConversion{"time conversion failed for 'x': bad"}},
       13,
       "observation conversion failed: time conversion failed for 'x': bad",
       R"(ObservationConversion("time conversion failed for 'x': bad"))"},
      {{OE::ObserverConstruction{"unknown observatory code: XYZ"}},
       14,
       "observer construction failed: unknown observatory code: XYZ",
       R"(ObserverConstruction("unknown observatory code: XYZ"))"},
      {{OE::PathologicalIOD{-2500.0, 150.0, OE::kEccentricityAbove100}},
       15,
       "IOD produced a pathological orbit (a = -2.500e3 AU, e = 1.500e2): eccentricity > 100" DASH
       "IOD converged to an unphysical orbit",
       "PathologicalIOD { a: -2500.0, e: 150.0, reason: \"eccentricity > 100" DASH
       "IOD converged to an unphysical orbit\" }"},
      {{OE::PathologicalIOD{kErrorInf, 0.5, OE::kSemiMajorAxisAbove1000AU}},
       15,
       "IOD produced a pathological orbit (a = inf AU, e = 5.000e-1): |a| > 1000 AU" DASH
       "IOD converged to an unphysical orbit",
       "PathologicalIOD { a: inf, e: 0.5, reason: \"|a| > 1000 AU" DASH "IOD converged to an unphysical orbit\" }"},
      {{OE::PropagationOutOfCoverage{60310.5, "No SPK segment covers epoch MJD TDB 60310.5 for target=3, center=0"}},
       16,
       "propagation requested ephemeris at epoch MJD TDB 60310.50 outside loaded SPK coverage" DASH
       "IOD orbit likely pathological (original error: No SPK segment covers epoch MJD TDB 60310.5 for target=3, "
       "center=0)",
       "PropagationOutOfCoverage { epoch_mjd_tdb: 60310.5, detail: \"No SPK segment covers epoch MJD TDB 60310.5 "
       "for target=3, center=0\" }"},
      {{OE::UnsupportedOutputRepresentation{Representation::Spherical}},
       17,
       "output representation Spherical is not supported for OD" DASH "use Cartesian, Keplerian, or Cometary",
       "UnsupportedOutputRepresentation(Spherical)"},
      // An error that holds a transform error renders it by its own names.
      {{OE::DegenerateRepresentation{Representation::Cometary, kDegenerate}},
       18,
       "fitted orbit cannot be transformed to Cometary (degenerate for this representation): Propagation error: "
       "Newton-Raphson did not converge after 1000 iterations (residual: 2.5e-7)",
       "DegenerateRepresentation { target: Cometary, source: Propagation(NonConvergence { iterations: 1000, "
       "residual: 2.5e-7 }) }"},
      {{OE::DegenerateRepresentation{Representation::Keplerian,
                                     TE{TE::UnsupportedFrameRotation{Frame::ITRF93, Frame::ICRF}}}},
       18,
       "fitted orbit cannot be transformed to Keplerian (degenerate for this representation): Unsupported frame "
       "rotation: ITRF93 \xE2\x86\x92 ICRF",
       "DegenerateRepresentation { target: Keplerian, source: UnsupportedFrameRotation { from: ITRF93, to: ICRF } }"},
      {{OE::DuplicateObsIds{{"b", "a"}, {}}},
       19,
       "duplicate obs_ids: b, a",
       R"(DuplicateObsIds { ids: ["b", "a"], same_measurement: [] })"},
      {{OE::DuplicateObsIds{{}, {{"c", "d"}, {"c", "e"}}}},
       19,
       "one measurement under two obs_ids: c and d, c and e (same station, epoch and angles)",
       R"(DuplicateObsIds { ids: [], same_measurement: [("c", "d"), ("c", "e")] })"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.message(), row.message);
    EXPECT_EQ(row.error.debug(), row.debug);
    // The message is added to the output because a code by itself does not identify a row; 7, for
    // instance, is expected by four of them.
    EXPECT_EQ(row.error.code(), row.code) << row.message;
  }
}

// These errors wrap those of the single stages. Each message is a prefix for the stage followed by
// the inner error's own message, so a change to an inner wording shows up here too. The structural
// form is not compared in this test.
TEST(DetermineError, EveryMessage) {
  using DE = DetermineError;
  // Kept in a variable because its own code, 15 in the table above, differs from the 4 expected
  // once it is wrapped: the outer code names the stage that failed, not the inner cause.
  const OdError pathological{OE::PathologicalIOD{-2500.0, 150.0, OE::kEccentricityAbove100}};
  const struct {
    DetermineError error;
    int code;
    // The optional count on a DifferentialCorrection decides the ending. Left out, nothing is
    // added; at 12, equal to the cap, the text names just the cap; at 5 it adds ", 5 spent". For
    // duplicates, the repeated ids and the pairs of one measurement are separate parts, joined by
    // "; " when both are present, and an empty list contributes nothing.
    std::string message;
  } rows[] = {
      {{DE::ObservationConversion{TimeConversionError{"2024-x-01", "cannot parse time: invalid month"}}},
       0,
       "observation conversion failed: time conversion failed for '2024-x-01': cannot parse time: invalid month"},
      {{DE::ObserverConstruction{3, "XYZ", ObserverError{ObserverError::UnknownObservatory{"XYZ"}}}},
       1,
       "observer construction failed for obs 3 (code XYZ): unknown observatory code: XYZ"},
      {{DE::UnsupportedRovingCoordinateSystem{"GEOCENTRIC", 17}},
       2,
       "unsupported coordinate system 'GEOCENTRIC' for roving observer at obs 17"},
      {{DE::Iod{IodError{IodError::TooFewObservations{2}}}}, 3, "IOD failed: need at least 3 observations, got 2"},
      // The whole fit message follows the prefix, reason included.
      {{DE::DifferentialCorrection{pathological}},
       4,
       "differential correction failed: IOD produced a pathological orbit (a = -2.500e3 AU, e = 1.500e2): "
       "eccentricity > 100" DASH "IOD converged to an unphysical orbit"},
      // Rescues that stopped at their cap before the failure say so.
      {{DE::DifferentialCorrection{OdError{OE::SingularNormalMatrix{}}, 12}},
       4,
       "differential correction failed: normal matrix is singular (the rescues stopped at their cap of 12 "
       "expansions)"},
      // A rescue that needed more expansions than were left.
      {{DE::DifferentialCorrection{OdError{OE::SingularNormalMatrix{}}, 5}},
       4,
       "differential correction failed: normal matrix is singular (the rescues stopped at their cap of 12 "
       "expansions, 5 spent)"},
      {{DE::DuplicateObsIds{{"A", "B"}, {}}}, 5, "duplicate obs_ids: A, B"},
      {{DE::DuplicateObsIds{{"A"}, {{"B", "C"}}}},
       5,
       "duplicate obs_ids: A; one measurement under two obs_ids: B and C (same station, epoch and angles)"},
      {{DE::RadarOnly{2}},
       6,
       "radar-only orbit determination is under-determined: 2 radar observation(s) but no optical astrometry. "
       "Radar constrains range and range-rate, not the plane-of-sky angles; provide optical observations "
       "(radar-only IOD is not yet supported)."},
      {{DE::NonGravRecovery{OdError{OE::SingularNormalMatrix{}}, DE::kNonGravRefineStage}},
       7,
       "explicit StateAndNonGrav fit could not recover non-gravitational parameters: N=9 non-gravitational refine "
       "failed (normal matrix is singular). Refusing to silently return a gravity-only state-only fit. Use "
       "SolveForParams::Auto to allow declining escalation, or supply a longer/denser arc."},
      {{DE::NonGravRecovery{OdError{OE::NoValidObservations{}}, DE::kNonGravFromStartStage}},
       7,
       "explicit StateAndNonGrav fit could not recover non-gravitational parameters: N=9 non-gravitational refine "
       "from the start orbit (the 6-parameter fit failed) failed (no observations with valid Jacobians and STMs). "
       "Refusing to silently return a gravity-only state-only fit. Use SolveForParams::Auto to allow declining "
       "escalation, or supply a longer/denser arc."},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.message(), row.message);
    // Three rows share code 4 and two each share 5 and 7, so the message is printed to tell them
    // apart.
    EXPECT_EQ(row.error.code(), row.code) << row.message;
  }
}

// The structural form of the solver's errors, shape by shape.
TEST(LmError, StructuralForms) {
  using LO = LmOptionsError;
  using NS = NormalSystemError;
  using EV = EvaluationError;
  // The table holds finished strings rather than errors, because the rows come from several
  // unrelated types that could not share one column.
  const struct {
    std::string got;
    // Indices print as unsigned whole numbers over the full 64-bit range, so 18446744073709551615
    // must not turn into -1. Floating-point fields carry ".0" when whole, which is how 2.0 is told
    // from an index of 2. A missing source reads None and a present one Some(...), with its inner
    // text escaped as in the outer forms.
    std::string expected;
  } rows[] = {
      // A case without fields, and with named fields in declaration order.
      {LO{LO::MaxIterationsZero{}}.debug(), "MaxIterationsZero"},
      {EV{EV::Cost{}}.debug(), "Cost"},
      {LO{LO::TauExceedsMuMax{2.0, 1.0}}.debug(), "TauExceedsMuMax { tau: 2.0, mu_max: 1.0 }"},
      {LO{LO::TauExceedsMuMax{2e32, 1e32}}.debug(), "TauExceedsMuMax { tau: 2e32, mu_max: 1e32 }"},
      {PriorError{PriorError::NonFiniteCovarianceInv{2, 5}}.debug(), "NonFiniteCovarianceInv { row: 2, col: 5 }"},
      {PriorError{PriorError::NegativeDiagonal{1, -2.5}}.debug(), "NegativeDiagonal { index: 1, value: -2.5 }"},
      {NS{NS::NonFiniteNormal{0, 8}}.debug(), "NonFiniteNormal { row: 0, col: 8 }"},
      {NS{NS::NonFiniteRhs{18446744073709551615u}}.debug(), "NonFiniteRhs { index: 18446744073709551615 }"},
      {EV{EV::JacobianEntry{3, 1}}.debug(), "JacobianEntry { row: 3, col: 1 }"},
      // Nested cases, the iteration before the defect.
      {LmError{LmError::InvalidSystem{3, NS{NS::NegativeDiagonal{4, -0.001}}}}.debug(),
       "InvalidSystem { iteration: 3, defect: NegativeDiagonal { index: 4, value: -0.001 } }"},
      {LmError{LmError::InvalidConfig{LO{LO::QtolNegative{-1.0}}}}.debug(),
       "InvalidConfig { defect: QtolNegative { value: -1.0 } }"},
      {LmError{LmError::DimensionMismatch{0, 40, 38}}.debug(),
       "DimensionMismatch { iteration: 0, residuals: 40, jacobian: 38 }"},
      // An unnamed value, inside a named field.
      {LmError{LmError::InitialEvaluationFailed{OdError{OE::UnsupportedOutputRepresentation{
           Representation::Keplerian}}}}
           .debug(),
       "InitialEvaluationFailed { source: UnsupportedOutputRepresentation(Keplerian) }"},
      // Lists, options absent and present, texts with escapes.
      {LmError{LmError::PersistentInvalidTrials{7, 5, std::nullopt, {1.0, -0.5, 1e-5, kErrorNaN, 0.0, -kErrorInf}, 0.25}}
           .debug(),
       "PersistentInvalidTrials { iteration: 7, consecutive: 5, last_source: None, best_x: [1.0, -0.5, 1e-5, NaN, "
       "0.0, -inf], best_cost: 0.25 }"},
      {LmError{LmError::PersistentInvalidTrials{2, 5, OdError{OE::EphemerisGeneration{"a\"b"}}, {}, kErrorInf}}.debug(),
       R"(PersistentInvalidTrials { iteration: 2, consecutive: 5, last_source: Some(EphemerisGeneration("a\"b")), )"
       R"(best_x: [], best_cost: inf })"},
  };
  // Both strings are shown when a row fails, so no row label is needed.
  for (const auto& row : rows) EXPECT_EQ(row.got, row.expected);

  // Rule 5 on its own: shortest round trip, ".0" on whole numbers, an exponent
  // below 1e-4 and from 1e16 up.
  const struct {
    double value;
    // The limits are tested from both sides: 1e-4 stays "0.0001" while 9.5e-5 takes an exponent,
    // and 1e15 is written out in full while 1e16 is not. Negative zero keeps its sign. The sum 0.1
    // + 0.2 needs 17 digits to read back as the same double, so its text must not be shortened to
    // "0.3".
    const char* text;
  } numbers[] = {{1e-4, "0.0001"}, {9.5e-5, "9.5e-5"},  {1e15, "1000000000000000.0"}, {1e16, "1e16"},
                 {0.0, "0.0"},     {-0.0, "-0.0"},      {0.5, "0.5"},                  {-3.2e20, "-3.2e20"},
                 {2.5e-7, "2.5e-7"}, {kErrorNaN, "NaN"},     {kErrorInf, "inf"},                 {0.1 + 0.2, "0.30000000000000004"}};
  // TauNotPositive serves as a carrier because its single field is a double. Building it does not
  // check the value, which lets positive numbers such as 0.5 pass through. The std::string in
  // front is needed so that + joins text instead of being applied to two character pointers.
  for (const auto& n : numbers)
    EXPECT_EQ(LO{LO::TauNotPositive{n.value}}.debug(), std::string("TauNotPositive { value: ") + n.text + " }");
}

// The conversion takes one of three routes. Configuration, prior, system, dimension and evaluation
// defects put their structural text into the detail of a new error. Empty residuals and a zero
// damping diagonal become NoValidObservations and drop their numbers. An error raised by the
// evaluation itself is handed back unchanged, without any solver wrapper around it.
TEST(LmError, ConversionToFitErrors) {
  using LO = LmOptionsError;
  using NS = NormalSystemError;
  using EV = EvaluationError;
  // Inner errors with every field set, to show that they come back whole.
  const OdError coverage{OE::PropagationOutOfCoverage{60310.5, "No SPK segment covers epoch MJD TDB 60310.5 x"}};
  // Reuses the nested transform error, so the conversion has to carry a deep value through and not
  // just a string.
  const OdError degenerate{OE::DegenerateRepresentation{Representation::Cometary, kDegenerate}};
  const struct {
    LmError error;
    // PersistentInvalidTrials shows how the source decides the result: with none, the error
    // becomes NonFiniteTrialCosts and keeps just the count of 5; with one, that source is the
    // result and the count is dropped. The iteration, the best point, whether of 9 or 6 values,
    // and the best cost do not reach the result in either case.
    OdError expected;
    // Spelled out for the rows that build a new error; the two that pass an inner error through
    // compare with that error's own message instead.
    std::string message;
  } rows[] = {
      {{LmError::InvalidConfig{LO{LO::TauNotPositive{0.0}}}},
       {OE::InvalidSolverConfig{"TauNotPositive { value: 0.0 }"}},
       "invalid solver configuration: TauNotPositive { value: 0.0 }"},
      {{LmError::InvalidPrior{PriorError{PriorError::NonFiniteCovarianceInv{2, 5}}}},
       {OE::PriorConstruction{"NonFiniteCovarianceInv { row: 2, col: 5 }"}},
       "prior construction failed: NonFiniteCovarianceInv { row: 2, col: 5 }"},
      {{LmError::InvalidSystem{3, NS{NS::NegativeDiagonal{4, -0.001}}}},
       {OE::SolverContractViolation{"InvalidSystem { iteration: 3, defect: NegativeDiagonal { index: 4, value: "
                                    "-0.001 } }"}},
       "solver contract violation (internal bug): InvalidSystem { iteration: 3, defect: NegativeDiagonal { index: "
       "4, value: -0.001 } }"},
      {{LmError::EmptyResiduals{0}}, {OE::NoValidObservations{}}, "no observations with valid Jacobians and STMs"},
      {{LmError::DimensionMismatch{0, 40, 38}},
       {OE::SolverContractViolation{"DimensionMismatch { iteration: 0, residuals: 40, jacobian: 38 }"}},
       "solver contract violation (internal bug): DimensionMismatch { iteration: 0, residuals: 40, jacobian: 38 }"},
      {{LmError::ZeroDampingDiagonal{4}}, {OE::NoValidObservations{}}, "no observations with valid Jacobians and STMs"},
      {{LmError::InitialEvaluationFailed{coverage}}, coverage, coverage.message()},
      // "initial" stands whatever the iteration.
      {{LmError::InvalidEvaluation{7, EV{EV::Residual{12}}}},
       {OE::NonFiniteEvaluation{"iteration 7: Residual { index: 12 }"}},
       "non-finite initial evaluation: iteration 7: Residual { index: 12 }"},
      {{LmError::InvalidEvaluation{0, EV{EV::Cost{}}}},
       {OE::NonFiniteEvaluation{"iteration 0: Cost"}},
       "non-finite initial evaluation: iteration 0: Cost"},
      {{LmError::PersistentInvalidTrials{9, 5, std::nullopt, std::vector<double>(9, 1.5), 3.0}},
       {OE::NonFiniteTrialCosts{5}},
       "5 consecutive invalid trial evaluations (non-finite or inconsistent costs)"},
      {{LmError::PersistentInvalidTrials{9, 5, degenerate, std::vector<double>(6, 1.5), 3.0}},
       degenerate,
       degenerate.message()},
  };
  for (const auto& row : rows) {
    const OdError got = od_error_from_lm_error(row.error);
    // The value is compared first, which covers the case and its stored fields; the message check
    // after it pins what a caller would read.
    EXPECT_EQ(got, row.expected) << row.message;
    EXPECT_EQ(got.message(), row.message);
  }
  // The inner errors never show the solver's rendering.
  EXPECT_EQ(coverage.message().find("InitialEvaluationFailed"), std::string::npos);
}

// The epoch is recovered from message text alone, so the parser relies on the exact marker phrase.
// Building one input from a real lookup failure ties this test to the wording the lookup really
// produces: if that wording drifted away from the marker, the row would fall back to
// EphemerisGeneration and fail.
TEST(OdError, FromPropagationText) {
  const std::string marker = "No SPK segment covers epoch MJD TDB ";
  // A real failed lookup: an Earth segment over days 0 to 20 asked for day 30.
  const auto lookup =
      kernel_fixtures::spk_of({kernel_fixtures::linear(399, 3, 0, 20, {4000, -3000, 2000})})
          .state(399, 3, kernel_fixtures::mjd_of_day(30.25));
  // An ASSERT rather than an EXPECT, because the next statement reads error(), which must not be
  // done on a lookup that succeeded.
  ASSERT_FALSE(lookup.has_value());
  // The prefixes place the marker in the middle of the text, so it has to be searched for and not
  // just expected at the start. The row for this text expects 51574.75, which is day 30.25 counted
  // from MJD 51544.5, the J2000 epoch.
  const std::string real = "Translation error: SPK evaluation error: " + lookup.error().message();

  const struct {
    std::string text;
    // What stands between the marker and the next space must be a number as a whole. A sign and an
    // exponent are accepted, so "-1.25e3" gives -1250. A number that ends the text, a second space
    // before it, a letter O among the digits or a comma directly after it all give no epoch. A bad
    // number after the first marker is final: a valid one after a second marker is not tried.
    std::optional<double> epoch;  // none: EphemerisGeneration
  } rows[] = {
      {marker + "60000.5 for target=399, center=3", 60000.5},
      {"SPK evaluation error: " + marker + "-1.25e3 for target=399, center=3", -1250.0},
      {real, 51574.75},
      // The number must be followed by a space.
      {"propagation failed: " + marker + "60000.5", std::nullopt},
      {marker + " 60000.5 for target=399", std::nullopt},
      {marker + "6000O.5 for target=399", std::nullopt},
      {marker + "60000.5,target=399", std::nullopt},
      // The first marker counts, whatever follows.
      {marker + "x for 1; " + marker + "60000.5 for 2", std::nullopt},
      {marker + "60001.5 for 1; " + marker + "60000.5 for 2", 60001.5},
      {"ephemeris trajectory out of coverage at MJD TDB 60000.5 for target=399", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    // Text that cannot be parsed, the empty string included, still yields an error value, so the
    // caller needs no separate path for it.
    const OdError e = od_error_from_propagation(row.text);
    // Both outcomes keep the input text whole, so nothing of the original failure is lost even
    // when an epoch was found. The extra parentheses around the expected value stop the macro from
    // splitting it at the commas inside its braces.
    if (row.epoch)
      EXPECT_EQ(e, (OdError{OE::PropagationOutOfCoverage{*row.epoch, row.text}})) << row.text;
    else
      EXPECT_EQ(e, (OdError{OE::EphemerisGeneration{row.text}})) << row.text;
  }
}

}  // namespace
}  // namespace vornalis
