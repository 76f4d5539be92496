// Every message and debug form of the core's error families, word for word.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "vornalis/body_states/spk_translation_error.hpp"
#include "vornalis/coordinates/transform_error.hpp"
#include "vornalis/core/core_error.hpp"
#include "vornalis/ephemeris_generation/ephemeris_error.hpp"
#include "vornalis/integrators/integrator_error.hpp"
#include "vornalis/orbits/kepler_error.hpp"
#include "vornalis/orbits/orbits.hpp"
#include "vornalis/propagation/propagation_error.hpp"
#include "vornalis/query/query_error.hpp"
#include "vornalis/uncertainty/uncertainty_error.hpp"

namespace {

using namespace vornalis;

// One pair of finished texts. Both members are owning strings, so a row can outlive the temporary
// error object whose text it holds; that object is gone by the time the loop at the end of the
// test reads the row. Rows are filled by position, so the produced text comes first and the
// expected text second. Swapping them would not change whether a row passes, but a failure report
// would then label the two texts the wrong way round.
struct MessageRow {
  // Filled while the table is being built, so all the rows of a test are rendered before its first
  // comparison. An exception thrown while rendering one row therefore ends that test with none of
  // its rows compared.
  std::string got;
  std::string expected;
};

// One observatory origin for both tables, because its two renderings differ. The display text
// joins the characters, as in Observatory(C51). The debug text lists them as byte values, and 'C',
// '5', '1' are 67, 53, 49 in ASCII, giving Observatory([67, 53, 49]). SameOrigin is expected to
// use the first in its message and MissingSPK the second, so the rows using this constant catch a
// message that switches from one form to the other.
constexpr Origin kC51 = Origin::observatory('C', '5', '1');

// Builds the non-convergence case for both tables, alone and wrapped in a TransformError. The
// count is a 32-bit unsigned value, and the row with 4294967295 is its maximum, which would print
// as -1 if it passed through a signed 32-bit type. The residuals cover the changes of number form:
// 0.5 stays plain, 3.0 keeps its decimal zero, and 2.5e-7 and 1.5e16 go to exponent form with no
// plus sign or padding zeros.
KeplerError kepler(std::uint32_t iterations, double residual) {
  // The inner braces make the case and the outer ones put it into the error type, the same
  // two-level pattern the table rows use. The values are given by position, iterations before
  // residual, so reordering the fields of the case would have to be followed here.
  return KeplerError{KeplerError::NonConvergence{iterations, residual}};
}

// The same error is rendered in three ways: its own message, its message inside
// PropagationError::Integration, and its debug form. Sharing one object ties these rows together,
// so changing a value here means changing the expected text in all three.
IntegratorError step_too_small() {
  // The time has nine decimals so that the two forms differ. The message rounds it to six, giving
  // t=60000.123457, while the debug form keeps 60000.123456789. The step of 1e-13 shows why dt is
  // not printed with six decimals as well: it would read 0.000000.
  return IntegratorError{IntegratorError::StepSizeTooSmall{1e-13, 60000.123456789}};
}

// The first string is the name shown between backticks, and the second completes the phrase after
// "requires a", its own article included, so it has to read as a noun phrase. The error is checked
// once against its literal text and once inside PropagationError::Diagnostics, which is expected
// to pass the text through with no prefix of its own.
DiagnosticsError diagnostics() { return DiagnosticsError{"nonlinearity", "a jet-based method (FirstOrder or higher)"}; }

// Checks message(), plus two debug() forms placed beside the messages they belong to. Wrapping
// errors are tested by nesting: each layer normally puts its own prefix before the inner text, so
// an SPK error inside a translation error inside a TransformError reads "Translation error: SPK
// evaluation error: No SPK segment covers ...". CoreError::Propagation is given text that is
// already rendered, so its row expects the prefix twice, "Propagation error: propagation error:
// ...". Rewording an inner error therefore breaks the rows of the types that wrap it too.
TEST(ErrorMessages, EveryCase) {
  using OB = OrbitsBuildError;
  using ST = SpkTranslationError;
  using TE = TransformError;
  using IE = IntegratorError;
  using PE = PropagationError;
  using UE = UncertaintyError;
  using LT = LightTimeError;
  using EE = EphemerisError;
  using JQ = JplQueryError;
  using MQ = MpcQueryError;
  using CE = CoreError;
  // The target comes first and the center second, the order in which the text prints them. 399 and
  // 3 differ, so a swap of the two would be seen. The row using it expects SpkTranslationError to
  // add "SPK evaluation error: " in front.
  const SpkError no_path{SpkError::NoPath{399, 3}};
  // The epoch comes before target and center in this case. 60000.5 is exact in binary, so the
  // expected digits do not hang on rounding. The error is used through two routes, inside a
  // translation error within TransformError and directly in PropagationError::SpkEvaluation. Both
  // end in the same text, but only the first also carries "Translation error: ".
  const SpkError out_of_range{SpkError::EpochOutOfRange{60000.5, 399, 3}};

  // Some cases choose their wording from their values, so they need several rows. In
  // KeplerianRounding the first flag names ma when true and e when false, and the second decides
  // whether Cometary elements are advised. An infinite move replaces the "half a unit in the last
  // place" sentence with the one about e rounding to 1. The optional last flag, when true, advises
  // keeping the given Cometary elements although the second flag is false. In EstimateAtRounding,
  // leaving out the divisor gives 0.0 and the dt_min wording, while 1e6 gives the encounter floor
  // wording. A new branch in such a message needs a row here.
  const MessageRow rows[] = {
      // OrbitsBuildError
      {OB{OB::MixedRepresentation{Representation::Cartesian, Representation::Keplerian}}.message(),
       "mixed representations: expected Cartesian, got Keplerian"},
      {OB{OB::MixedRepresentation{Representation::Cometary, Representation::Spherical}}.message(),
       "mixed representations: expected Cometary, got Spherical"},
      {OB{OB::LengthMismatch{3, 2}}.message(), "length mismatch: 3 orbit IDs but 2 coordinates"},
      {OB{OB::Empty{}}.message(), "empty orbits collection"},
      // KeplerError: the residual in debug form
      {kepler(1000, 0.5).message(), "Newton-Raphson did not converge after 1000 iterations (residual: 0.5)"},
      {kepler(1000, 2.5e-7).message(), "Newton-Raphson did not converge after 1000 iterations (residual: 2.5e-7)"},
      {kepler(12, 3.0).message(), "Newton-Raphson did not converge after 12 iterations (residual: 3.0)"},
      {kepler(4294967295u, 1.5e16).message(),
       "Newton-Raphson did not converge after 4294967295 iterations (residual: 1.5e16)"},
      {KeplerError{KeplerError::Parabolic{}}.message(),
       "Keplerian elements with e = 1 describe a parabola, which has no semi-major axis: give the orbit as "
       "Cometary elements (q, e, i, raan, ap, tp)"},
      // Keplerian elements that cannot hold their state: the element named,
      // and the set that holds it.
      {KeplerError{KeplerError::KeplerianRounding{true, true, 2.5e-6, 0.999999956, 6.28318, 1.25}}.message(),
       "Keplerian elements cannot hold this state: half a unit in the last place of ma moves the state they give "
       "by 2.5e-6 of its size, more than a part in a billion (e 0.999999956, ma 6.28318 rad, 1.25 AU out); give it "
       "as Cometary elements (q, e, i, raan, ap, tp), which hold it"},
      {KeplerError{KeplerError::KeplerianRounding{false, false, 5e-8, 1.0000000000000009, -3.0, 524.0}}.message(),
       "Keplerian elements cannot hold this state: half a unit in the last place of e moves the state they give "
       "by 5e-8 of its size, more than a part in a billion (e 1.0000000000000009, ma -3.0 rad, 524.0 AU out); "
       "keep it as Cartesian elements: Cometary elements cannot hold it either"},
      {KeplerError{KeplerError::KeplerianRounding{false, false, std::numeric_limits<double>::infinity(), 1.0, 0.5,
                                                  1.0}}
           .message(),
       "Keplerian elements cannot hold this state: its e rounds to 1, a parabola, which has no semi-major axis "
       "(1.0 AU out); keep it as Cartesian elements: Cometary elements cannot hold it either"},
      // Given as Cometary elements, the state stays in them.
      {KeplerError{KeplerError::KeplerianRounding{false, false, 5e-8, 1.0000000000000009, -3.0, 524.0, true}}
           .message(),
       "Keplerian elements cannot hold this state: half a unit in the last place of e moves the state they give "
       "by 5e-8 of its size, more than a part in a billion (e 1.0000000000000009, ma -3.0 rad, 524.0 AU out); "
       "keep it as the Cometary elements it is given in"},
      // SpkTranslationError: `SameOrigin` shows the display text
      {ST{ST::SPK{no_path}}.message(), "SPK evaluation error: No SPK segment path found for target=399, center=3"},
      {ST{ST::MissingSegment{399, 3}}.message(), "SPK missing segment for target=399, center=3"},
      {ST{ST::SameOrigin{Origin::Sun}}.message(), "Origin and target are the same: Sun"},
      {ST{ST::SameOrigin{Origin::SolarSystemBarycenter}}.message(),
       "Origin and target are the same: Solar System Barycenter"},
      {ST{ST::SameOrigin{Origin::asteroid(704)}}.message(), "Origin and target are the same: Asteroid 704 (Interamnia)"},
      {ST{ST::SameOrigin{kC51}}.message(), "Origin and target are the same: Observatory(C51)"},
      // TransformError: origins and frames by their debug texts, the arrow U+2192
      {TE{TE::Propagation{kepler(1000, 0.5)}}.message(),
       "Propagation error: Newton-Raphson did not converge after 1000 iterations (residual: 0.5)"},
      // A refused element set is no propagation: its own text alone.
      {TE{TE::Propagation{KeplerError{KeplerError::Parabolic{}}}}.message(),
       "Keplerian elements with e = 1 describe a parabola, which has no semi-major axis: give the orbit as "
       "Cometary elements (q, e, i, raan, ap, tp)"},
      {TE{TE::Translation{ST{ST::SPK{out_of_range}}}}.message(),
       "Translation error: SPK evaluation error: No SPK segment covers epoch MJD TDB 60000.5 for target=399, center=3"},
      {TE{TE::Translation{ST{ST::MissingSegment{10, 0}}}}.message(),
       "Translation error: SPK missing segment for target=10, center=0"},
      {TE{TE::UnsupportedFrameRotation{Frame::ITRF93, Frame::ICRF}}.message(),
       "Unsupported frame rotation: ITRF93 \u2192 ICRF"},
      {TE{TE::UnsupportedFrameRotation{Frame::Galactic, Frame::EclipticJ2000}}.message(),
       "Unsupported frame rotation: Galactic \u2192 EclipticJ2000"},
      {TE{TE::MissingGravitationalParameter{Origin::asteroid(433)}}.message(),
       "No gravitational parameter found for origin Asteroid(433)"},
      {TE{TE::MissingGravitationalParameter{Origin::SolarSystemBarycenter}}.message(),
       "No gravitational parameter found for origin SolarSystemBarycenter"},
      {TE{TE::MissingSPK{kC51, Origin::MarsBarycenter}}.message(),
       "Origin translation Observatory([67, 53, 49]) \u2192 MarsBarycenter requires SPK data but none was provided"},
      // IntegratorError: dt in exponent form, t with six decimals, seconds with one
      {step_too_small().message(), "Step size too small: dt=1e-13 at t=60000.123457"},
      {IE{IE::StepSizeTooSmall{-2.5e-13, 60000.5}}.message(), "Step size too small: dt=-2.5e-13 at t=60000.500000"},
      {IE{IE::MaxStepsExceeded{0, 60000.0, 60010.25}}.message(),
       "Max steps exceeded: 0 steps, reached t=60000.000000, target t_final=60010.250000"},
      {IE{IE::ForceModel{"Sun state unavailable"}}.message(), "Force model error: Sun state unavailable"},
      {IE{IE::WallTimeExceeded{12.36, 10.0, 5000, 60001.25, 59000.0000004}}.message(),
       "Wall time exceeded: 12.4s > 10.0s limit after 5000 steps, reached t=60001.250000, target "
       "t_final=59000.000000"},
      // 60000.1234565 is 60000.12345649999... in binary: rounds down.
      {IE{IE::MissingBodyState{301, 60000.1234565}}.message(),
       "Missing body state for NAIF id 301 at t=60000.123456 (MJD TDB) during origin-switch transform"},
      // Step settings refused at construction
      {IE{IE::NoStepProgress{0.0, 0.0}}.message(),
       "Invalid integrator settings: dt_initial=0.0 and dt_min=0.0 allow no step of positive length"},
      {IE{IE::MinStepOutOfRange{150.0, 100.0}}.message(),
       "Invalid integrator settings: dt_min=150.0 must be a number no larger than the largest step dt_max=100.0"},
      {IE{IE::MinStepOutOfRange{std::nan(""), 100.0}}.message(),
       "Invalid integrator settings: dt_min=NaN must be a number no larger than the largest step dt_max=100.0"},
      // GR15's estimate at its rounding: the cause and the settings that move it
      {IE{IE::EstimateAtRounding{1e-6, 68689.25, 1e-11, 1000}}.message(),
       "Step size too small: dt=1e-6 at t=68689.250000: the error estimate stayed above epsilon=1e-11 on 1000 "
       "steps at dt_min, where it is the rounding of the accelerations and no shorter step lowers it; raise "
       "epsilon, or lower encounter_timescale_divisor so that the encounter step floor lies above dt_min"},
      {IE{IE::EstimateAtRounding{-1e-6, 68689.25, 1e-11, 1000}}.debug(),
       "EstimateAtRounding { dt: -1e-6, t: 68689.25, epsilon: 1e-11, steps: 1000, divisor: 0.0 }"},
      // ... and at an encounter floor too fine to guard that rounding
      {IE{IE::EstimateAtRounding{2e-7, 60000.25, 1e-9, 1000, 1e6}}.message(),
       "Step size too small: dt=2e-7 at t=60000.250000: the error estimate stayed above epsilon=1e-9 on 1000 steps "
       "shorter than a sixteenth of a thousandth of the local two-body period, where it is the rounding of the "
       "accelerations: the encounter step floor of encounter_timescale_divisor 1e6 is too fine to carry the run "
       "past it; raise epsilon, or lower encounter_timescale_divisor to 16000 or less"},
      // A step held at an encounter floor too long to meet epsilon: the floor named, not the step
      {IE{IE::FloorTooCoarse{0.44, 60009.5, 1e-9, 123456.7, 1.0}}.message(),
       "Encounter step floor too coarse: dt=4.4e-1 at t=60009.500000: no step here may be shorter than the local "
       "encounter time over encounter_timescale_divisor 1.0, and the error estimate of a step that long is "
       "1.23e+05 times epsilon=1e-9; raise encounter_timescale_divisor (1000 by default)"},
      {IE{IE::FloorTooCoarse{-0.44, 60009.5, 1e-9, 123456.7, 1.0}}.debug(),
       "FloorTooCoarse { dt: -0.44, t: 60009.5, epsilon: 1e-9, error: 123456.7, divisor: 1.0 }"},
      // DiagnosticsError
      {diagnostics().message(),
       "diagnostic `nonlinearity` requires a jet-based method (FirstOrder or higher); the selected uncertainty "
       "method does not produce it"},
      // PropagationError
      {PE{PE::Integration{"X", step_too_small()}}.message(),
       "Integration error for 'X': Step size too small: dt=1e-13 at t=60000.123457"},
      {PE{PE::Transform{"2024 AB", TE{TE::MissingSPK{Origin::Sun, Origin::Earth}}}}.message(),
       "Transform error for '2024 AB': Origin translation Sun \u2192 Earth requires SPK data but none was provided"},
      {PE{PE::NoGm{Origin::JupiterBarycenter}}.message(), "No GM found for origin JupiterBarycenter"},
      {PE{PE::Orbits{OB{OB::Empty{}}}}.message(), "Orbits error: empty orbits collection"},
      {PE{PE::EmptyTimes{}}.message(), "Times array is empty"},
      {PE{PE::NotImplemented{"wide thrust rotation"}}.message(), "Not implemented: wide thrust rotation"},
      {PE{PE::SpkEvaluation{out_of_range}}.message(),
       "SPK evaluation error: No SPK segment covers epoch MJD TDB 60000.5 for target=399, center=3"},
      {PE{PE::SystemBuild{"ITRF93 is not an integration frame"}}.message(),
       "System build error: ITRF93 is not an integration frame"},
      {PE{PE::ThreadPool{"cannot spawn"}}.message(), "Thread pool error: cannot spawn"},
      {PE{PE::Diagnostics{diagnostics()}}.message(), diagnostics().message()},
      {PE{PE::Allocation{"cannot hold the deviates of 5 Monte Carlo samples"}}.message(),
       "Allocation error: cannot hold the deviates of 5 Monte Carlo samples"},
      // UncertaintyError
      {UE{UE::NoInitialCovariance{}}.message(),
       "sensitivity chain has no initial covariance (propagation was f64-only or the input orbit had no covariance)"},
      {UE{UE::NoStm{}}.message(), "no STM stored at this epoch"},
      {UE{UE::OrderUnavailable{CovarianceOrder::SecondOrder, "no STT \u2014 propagation was not SecondOrder/ThirdOrder"}}
           .message(),
       "covariance order SecondOrder unavailable: no STT \u2014 propagation was not SecondOrder/ThirdOrder"},
      {UE{UE::OrderUnavailable{CovarianceOrder::ThirdOrder, "no STT3 \u2014 propagation was not ThirdOrder"}}.message(),
       "covariance order ThirdOrder unavailable: no STT3 \u2014 propagation was not ThirdOrder"},
      {UE{UE::WidthUnavailable{9, 6, "no wide STT"}}.message(),
       "covariance at solved-for width 9 unavailable (max 6 at this order): no wide STT"},
      {UE{UE::MixtureEmpty{}}.message(), "epoch resolved to Mixture but no mixture components were retained"},
      {UE{UE::MonteCarloEpoch{}}.message(),
       "epoch resolved to Monte Carlo; its sample covariance comes from the MC propagation path, not the chain-based "
       "Uncertainty handle"},
      {UE{UE::BasisMismatch{Frame::EclipticJ2000, Origin::Sun, Frame::ICRF, Origin::SolarSystemBarycenter}}.message(),
       "mixture component basis (EclipticJ2000/Sun) does not match the chain basis (ICRF/SolarSystemBarycenter)"},
      // LightTimeError: the residual in exponent form with three decimals
      {LT{LT::NotConverged{10, 0.0012346}}.message(),
       "light-time failed to converge after 10 iterations (residual = 1.235e-3 days)"},
      {LT{LT::NotConverged{3, 2.0}}.message(), "light-time failed to converge after 3 iterations (residual = 2.000e0 days)"},
      {LT{LT::NotConverged{0, std::numeric_limits<double>::infinity()}}.message(),
       "light-time failed to converge after 0 iterations (residual = inf days)"},
      {LT{LT::Propagation{"ephemeris trajectory out of coverage at MJD TDB 60000.5"}}.message(),
       "propagation failed during light-time correction: ephemeris trajectory out of coverage at MJD TDB 60000.5"},
      // EphemerisError
      {EE{EE::Propagation{PE{PE::EmptyTimes{}}}}.message(), "propagation error: Times array is empty"},
      {EE{EE::Aberration{LT{LT::Propagation{"x"}}}}.message(),
       "aberration error: propagation failed during light-time correction: x"},
      {EE{EE::Spk{SpkError{SpkError::NoPath{2000433, 10}}}}.message(),
       "SPK evaluation error: No SPK segment path found for target=2000433, center=10"},
      {EE{EE::ThreadPool{"cannot spawn"}}.message(), "thread pool error: cannot spawn"},
      // JplQueryError: the JSON reader's position only when it knows a line
      {JQ{JQ::Http{"Connection refused"}}.message(), "HTTP error: Connection refused"},
      {JQ{JQ::Json{{"expected value", JsonReaderError::Position{1, 1}}}}.message(),
       "JSON error: expected value at line 1 column 1"},
      {JQ{JQ::Json{{"unexpected end of body", std::nullopt}}}.message(), "JSON error: unexpected end of body"},
      {JQ{JQ::MissingField{"horizons", "result"}}.message(), "horizons: missing field 'result'"},
      {JQ{JQ::Api{"No matches found."}}.message(), "API error: No matches found."},
      {JQ{JQ::Orbits{OB{OB::LengthMismatch{2, 1}}}}.message(),
       "Orbits error: length mismatch: 2 orbit IDs but 1 coordinates"},
      {JQ{JQ::NotFinite{"horizons", "RA", "1e999"}}.message(), "horizons: field 'RA' is not a finite number: 1e999"},
      // MpcQueryError: no trailing space without a delay
      {MQ{MQ::Http{"timed out"}}.message(), "HTTP error: timed out"},
      {MQ{MQ::Json{{"trailing characters", JsonReaderError::Position{3, 14}}}}.message(),
       "JSON error: trailing characters at line 3 column 14"},
      {MQ{MQ::Xml{"unclosed tag"}}.message(), "XML error: unclosed tag"},
      {MQ{MQ::UnexpectedResponse{"empty body"}}.message(), "unexpected response: empty body"},
      {MQ{MQ::Api{"bad designation"}}.message(), "API error: bad designation"},
      {MQ{MQ::NotOnNeocp{"P21abcd"}}.message(), "P21abcd: not currently on the NEOCP"},
      {MQ{MQ::RateLimited{30}}.message(), "HTTP 429: rate limited by MPC; retry after 30 s"},
      {MQ{MQ::RateLimited{std::nullopt}}.message(), "HTTP 429: rate limited by MPC"},
      // CoreError: thresholds in plain form
      {CE{CE::Transform{TE{TE::UnsupportedFrameRotation{Frame::ITRF93, Frame::ICRF}}}}.message(),
       "Transform error: Unsupported frame rotation: ITRF93 \u2192 ICRF"},
      {CE{CE::Io{"No such file or directory (os error 2)"}}.message(),
       "I/O error: No such file or directory (os error 2)"},
      {CE{CE::Daf{DafError{DafError::InvalidFormat{"Expected DAF/SPK"}}}}.message(),
       "DAF error: Invalid Format: Expected DAF/SPK"},
      {CE{CE::Tpc{TpcError{TpcError::Io{"permission denied"}}}}.message(), "TPC error: TPC I/O error: permission denied"},
      {CE{CE::InvalidArgument{"unknown frame code: 3"}}.message(), "Invalid argument: unknown frame code: 3"},
      {CE{CE::Propagation{"propagation error: Times array is empty"}}.message(),
       "Propagation error: propagation error: Times array is empty"},
      {CE{CE::UnrepresentableAutoBand{0.00001, 0.25}}.message(),
       "Unrepresentable Auto band: dravenholt threshold_second=0.00001 != threshold_mixture=0.25; vornalis-core's "
       "3-knob Auto collapses these to a single value"},
      {CE{CE::UnrepresentableAutoSigmaPoint{2.0, 16}}.message(),
       "Unrepresentable Auto sigma-point fallback: dravenholt n_sigma=2, samples_per_plane=16 differ from "
       "vornalis-core defaults (n_sigma=1.0, samples_per_plane=8) and are not exposed at this surface"},
  };
  // EXPECT_EQ records a mismatch and goes on, so one run lists all the wrong rows; ASSERT_EQ would
  // stop at the first. Every failure is reported at this same line with no row number, so the row
  // has to be found by searching the table for the printed expected text. The reference avoids
  // copying two strings per row.
  for (const MessageRow& r : rows) EXPECT_EQ(r.got, r.expected);
}

TEST(ErrorMessages, DebugForms) {
  using OB = OrbitsBuildError;
  using TE = TransformError;
  using ST = SpkTranslationError;
  using IE = IntegratorError;
  using PE = PropagationError;
  using UE = UncertaintyError;
  using MQ = MpcQueryError;
  using CE = CoreError;
  // Numbers here follow one rule, whatever format the message uses: whole values keep a decimal
  // zero, as in 150.0, and small ones take exponent form. The Auto band threshold 0.00001 is thus
  // 1e-5 here but 0.00001 in its message. Origins also differ between the forms: asteroid 704 is
  // Asteroid(704) here, while the SameOrigin message gives its number and name. The
  // KeplerianRounding row leaves out its last value, and so also pins the default given_cometary:
  // false. Fields are expected in a fixed order, so reordering them in the output breaks these
  // rows.
  const MessageRow rows[] = {
      {kepler(1000, 2.5e-7).debug(), "NonConvergence { iterations: 1000, residual: 2.5e-7 }"},
      {KeplerError{KeplerError::Parabolic{}}.debug(), "Parabolic"},
      {KeplerError{KeplerError::KeplerianRounding{true, false, 2.5e-6, 0.5, 6.0, 1.25}}.debug(),
       "KeplerianRounding { by_anomaly: true, cometary_holds: false, moved: 2.5e-6, e: 0.5, ma: 6.0, r: 1.25, "
       "given_cometary: false }"},
      {OB{OB::MixedRepresentation{Representation::Cartesian, Representation::Keplerian}}.debug(),
       "MixedRepresentation { expected: Cartesian, got: Keplerian }"},
      {OB{OB::LengthMismatch{3, 2}}.debug(), "LengthMismatch { ids: 3, coords: 2 }"},
      {OB{OB::Empty{}}.debug(), "Empty"},
      {ST{ST::SameOrigin{Origin::asteroid(704)}}.debug(), "SameOrigin(Asteroid(704))"},
      {TE{TE::Propagation{kepler(1000, 3.0)}}.debug(),
       "Propagation(NonConvergence { iterations: 1000, residual: 3.0 })"},
      {TE{TE::Translation{ST{ST::SPK{SpkError{SpkError::NoPath{399, 3}}}}}}.debug(),
       "Translation(SPK(NoPath { target: 399, center: 3 }))"},
      {TE{TE::Translation{ST{ST::MissingSegment{399, 3}}}}.debug(),
       "Translation(MissingSegment { target: 399, center: 3 })"},
      {TE{TE::UnsupportedFrameRotation{Frame::ITRF93, Frame::ICRF}}.debug(),
       "UnsupportedFrameRotation { from: ITRF93, to: ICRF }"},
      {TE{TE::MissingGravitationalParameter{Origin::asteroid(433)}}.debug(),
       "MissingGravitationalParameter { origin: Asteroid(433) }"},
      {TE{TE::MissingSPK{kC51, Origin::SolarSystemBarycenter}}.debug(),
       "MissingSPK { from: Observatory([67, 53, 49]), to: SolarSystemBarycenter }"},
      {step_too_small().debug(), "StepSizeTooSmall { dt: 1e-13, t: 60000.123456789 }"},
      {IE{IE::ForceModel{"tab\there"}}.debug(), "ForceModel(\"tab\\there\")"},
      {IE{IE::NoStepProgress{0.0, -1e-9}}.debug(), "NoStepProgress { dt_initial: 0.0, dt_min: -1e-9 }"},
      {IE{IE::MinStepOutOfRange{150.0, 100.0}}.debug(), "MinStepOutOfRange { dt_min: 150.0, dt_max: 100.0 }"},
      {PE{PE::Integration{"a\"b", IE{IE::MissingBodyState{5, 60000.0}}}}.debug(),
       "Integration { orbit_id: \"a\\\"b\", error: MissingBodyState { naif_id: 5, t: 60000.0 } }"},
      {PE{PE::EmptyTimes{}}.debug(), "EmptyTimes"},
      {UE{UE::OrderUnavailable{CovarianceOrder::ThirdOrder, "r"}}.debug(),
       "OrderUnavailable { order: ThirdOrder, reason: \"r\" }"},
      {MQ{MQ::RateLimited{std::nullopt}}.debug(), "RateLimited { retry_after_s: None }"},
      {MQ{MQ::RateLimited{30}}.debug(), "RateLimited { retry_after_s: Some(30) }"},
      {CE{CE::UnrepresentableAutoBand{0.00001, 0.25}}.debug(),
       "UnrepresentableAutoBand { threshold_second: 1e-5, threshold_mixture: 0.25 }"},
      {CE{CE::InvalidArgument{"line\nbreak \x01"}}.debug(), "InvalidArgument(\"line\\nbreak \\u{1}\")"},
  };
  for (const MessageRow& r : rows) EXPECT_EQ(r.got, r.expected);
}

}  // namespace
