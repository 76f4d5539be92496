// One attempt of an adaptive step of the 15th-order Gauss-Radau integrator for
// r'' = a(r, v, t): Everhart's method in the IAS15 formulation (Rein & Spiegel
// 2015, MNRAS 446, 1424): b and g coefficients, a predictor-corrector
// iteration, compensated summation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "vornalis/integrators/integration_context.hpp"
#include "vornalis/integrators/integrator.hpp"
#include "vornalis/integrators/integrator_error.hpp"
#include "vornalis/integrators/propagation_context.hpp"
#include "vornalis/integrators/propagation_scalars.hpp"

namespace vornalis {

namespace gr15 {

// The Gauss-Radau spacings on [0, 1] of Everhart's 15th-order method: the roots
// h of P7(2h - 1) + P8(2h - 1) (Legendre polynomials), h = 0 among them.
// Computed with mpmath at 60 digits and rounded once; tests/test_gr15.py checks
// every bit of these tables.
inline constexpr std::array<double, 8> nodes = {
    0.0,
    0.05626256053692215,
    0.18024069173689236,
    0.3526247171131696,
    0.5471536263305554,
    0.7342101772154105,
    0.8853209468390958,
    0.9775206135612875,
};

// 1/(h_n - h_k) for n = 1 .. 7 and, within n, k = n-1 down to 0; each the exact
// quotient rounded once.
inline constexpr std::array<double, 28> reciprocal_differences = {
    17.773808914078,    8.065938648381886,  5.548136718537217,  5.801001559264061,  3.374249976962635,
    2.835876078644439,  5.140624105810934,  2.725442211808226,  2.037111835358585,  1.8276402675175978,
    5.345976899871108,  2.620644926387035,  1.8051535801402512, 1.4750402175604116, 1.3620078160624696,
    6.617662013702424,  2.957116017290456,  1.8772424961868102, 1.418278263734739,  1.2061876660584456,
    1.1295338753367898, 10.846026190236845, 4.109975778344559,  2.323598300219694,  1.6002665494908164,
    1.2542646222818779, 1.0854721939386425, 1.0229963298234868,
};

// r(n, k) of the table above, 1 <= n <= 7, 0 <= k < n.
constexpr double reciprocal_difference(std::size_t n, std::size_t k) {
  return reciprocal_differences[n * (n - 1) / 2 + (n - 1 - k)];
}

// c(i, j), 1 <= j <= i <= 7, at [i-1][j-1]: the coefficient of tau^j in
// tau (tau - h_1) ... (tau - h_(i-1)); converts g (Newton form over the nodes)
// to b (powers of tau): b_(j-1) = sum over i >= j of c(i, j) g_(i-1).
inline constexpr std::array<std::array<double, 7>, 7> c_matrix = {{
    {1.0, 0, 0, 0, 0, 0, 0},
    {-0.05626256053692215, 1.0, 0, 0, 0, 0, 0},
    {0.01014080283006363, -0.23650325227381452, 1.0, 0, 0, 0, 0},
    {-0.0035758977292516176, 0.09353769525946207, -0.5891279693869842, 1.0, 0, 0, 0},
    {0.001956565409947221, -0.05475538688906869, 0.41588120008230683, -1.1362815957175396, 1.0, 0, 0},
    {-0.0014365302363708915, 0.042158527721268706, -0.3600995965020568, 1.250150711840691, -1.87049177293295, 1.0,
     0},
    {0.0012717903090268678, -0.03876035791590677, 0.360962243452846, -1.466884208400427, 2.9061362593084294,
     -2.7558127197720457, 1.0},
}};

constexpr double c(std::size_t i, std::size_t j) { return c_matrix[i - 1][j - 1]; }

// Largest growth factor of an accepted step; a rejection is err^(-1/7) < 1/4.
inline constexpr double max_growth = 4.0;
// The error ratio above which a step above the floor is refused,
// max_growth^7.
inline constexpr double refusal_factor = [] {
  double power = 1.0;
  for (int k = 0; k < 7; ++k) power *= max_growth;
  return power;
}();
// Larger step ratios to the last accepted step start the iteration from zero.
inline constexpr double max_prediction_ratio = 20.0;
// Steps at dt_min whose error estimate exceeds epsilon, counted since a step
// longer than recovered_steps_of_min * dt_min was last accepted: the step
// that brings the count to this fails the run, the estimate taken for its
// rounding; the steps before it are accepted. A jump in the force takes one
// such step, a pass through a point mass's centre some tens (22 through the
// Earth's at 15 km/s with dt_min 1e-6 day), and the steps grow past 16 dt_min
// in two more (at most fourfold a step); an estimate at its rounding floor
// hovers near dt_min, a few tenths of its steps under epsilon.
inline constexpr std::uint64_t max_over_epsilon_at_min = 1000;
inline constexpr double recovered_steps_of_min = 16.0;
// The largest encounter divisor whose floor (the local two-body period over
// the divisor) still guards the estimate's rounding: sixteen times the
// default of 1000. Above it, steps over epsilon at or below a sixteenth of a
// thousandth of the period count as those at dt_min do, and the step that
// brings the count to max_over_epsilon_at_min fails the run; one longer than
// recovered_steps_of_min times that length resets the count.
inline constexpr double guarding_divisor = 16000.0;
// The encounter divisor whose floor is chosen for the estimate's rounding
// (the default): at it and above, steps at the floor are accepted whatever
// their estimate. A smaller divisor D sets a floor 1000 / D times coarser,
// where the estimate may be the step's truncation (a tenth of the local
// period at D = 10). A step at that floor whose estimate a step above the
// floor would be refused for (err above refusal_factor) has its iteration
// run once more over the default's floor here (the floor times D / 1000):
// rounding is alike on both, a short step's truncation falls as the seventh
// power of its length, and a step across a fast pass lies far past that
// range. One whose estimate exceeds the shorter one's (or epsilon, if that
// is larger) by refusal_factor fails the run (FloorTooCoarse), as no
// shorter step may follow; one within it is accepted as at the default.
// From D = 250 up (4^-7 = (250 / 1000)^7) a truncation that follows the
// seventh power stays within the factor.
inline constexpr double rounding_divisor = 1000.0;
// The largest share of a step's length by which the epoch may misstate it:
// t0 + dt rounds by at most half a unit in the last place of the epoch, so
// every step of at least eight such units passes, and one shorter passes only
// where the epoch holds it closely (the last step of a call, t_end - t0).
inline constexpr double epoch_step_tolerance = 1.0 / 16.0;
// Step reduction after an attempt whose error estimate or end state is not a
// finite number, where err^(-1/7) says nothing.
inline constexpr double non_finite_shrink = 0.25;

}  // namespace gr15

enum class StepStatus : std::uint8_t { Accepted = 0, Rejected = 1, Failed = 2 };

template <class T>
struct StepOutcome {
  IntegratorState<T> state;  // reached; the unchanged start state unless Accepted
  double dt_taken = 0.0;     // signed; 0 unless Accepted
  double dt_next = 0.0;      // magnitude of the next proposed step
  StepStatus status = StepStatus::Rejected;
  std::optional<IntegratorError> error;  // present exactly when Failed
};

// One GR15 attempt of the signed step dt from `state`, whose acceleration must
// be the force model's there. `step_floor` is the context's encounter bound
// (0 when none); steps at or below a step_floor above dt_min are accepted
// whatever their error, unless that floor comes from a divisor below
// gr15::rounding_divisor and the estimate exceeds that of a step at the
// default's floor by the refusal factor (FloorTooCoarse,
// gr15::rounding_divisor). Accepted: advances the step memory (last_dense, b,
// compensations). Rejected: the memory is as before apart from h,
// force_evaluations and pc_cap_hits. Failed: a force evaluation failed, or
// gave an acceleration that is not a finite number at the step's start
// position and velocity at one of its epochs (ForceModel, naming it; made
// only when the step's values are not finite), or the step cannot make
// progress (StepSizeTooSmall): a zero
// step with no floor, a step the epoch cannot hold (epoch_step_tolerance),
// or a non-finite error estimate or end state at a step that cannot
// shrink; an estimate above epsilon at dt_min, with no
// encounter floor above it (or at or below a sixteenth of a thousandth of the
// local period, under a divisor above guarding_divisor), on the
// max_over_epsilon_at_min-th such step counted since a step above
// recovered_steps_of_min times that length was last accepted
// (EstimateAtRounding: epsilon below the estimate's rounding there, named
// with the settings that move it). Steps at dt_min over
// epsilon are accepted until then; steps up to that bound that meet epsilon
// neither count nor reset the count.
// The body lives in src/integrators/gauss_radau_15_detail.hpp and is
// instantiated, with the propagation context, in one source.
template <tavik::Scalar T, class C>
  requires PropagationContextFor<C, T>
StepOutcome<T> step_adaptive(Gr15<T>& gr15, const IntegratorState<T>& state, C& context, double dt,
                             double step_floor);

// The dense output of the last accepted step: its start (last_dense), signed
// length, b and the compensations at its start; no origin. False, `into`
// unchanged, before the first accepted step and after an origin switch. A
// segment that holds a GR15 series is written over in place.
template <class T>
bool gr15_segment(const Gr15Memory<T>& memory, DenseSegment<T>& into) {
  if (!memory.last_dense) return false;
  auto* series = std::get_if<Gr15Series<T>>(&into.value);
  if (series == nullptr) series = &into.value.template emplace<Gr15Series<T>>();
  const Gr15StepStart<T>& s = *memory.last_dense;
  series->origin.reset();
  series->start = s.t0;
  series->step = memory.dt_last;
  series->p0 = s.x0;
  series->v0 = s.v0;
  series->a0 = s.a0;
  series->b = memory.b;
  series->cp = memory.residual_x0;
  series->cv = memory.residual_v0;
  return true;
}

// The same as a segment of its own; none before the first accepted step and
// after an origin switch.
template <class T>
std::optional<DenseSegment<T>> gr15_segment(const Gr15Memory<T>& memory) {
  DenseSegment<T> out;
  if (!gr15_segment(memory, out)) return std::nullopt;
  return out;
}

#define VORNALIS_GR15_STEP_EXTERN(T)                                                                            \
  extern template StepOutcome<T> step_adaptive<T, PropagationContext<T>>(Gr15<T>&, const IntegratorState<T>&,  \
                                                                         PropagationContext<T>&, double, double);
VORNALIS_PROPAGATION_SCALARS(VORNALIS_GR15_STEP_EXTERN)
#undef VORNALIS_GR15_STEP_EXTERN

}  // namespace vornalis
