// One attempt of an adaptive step of the explicit Runge-Kutta method of Dormand
// and Prince of order 8 with embedded estimators of orders 5 and 3 (DOP853;
// Hairer, Norsett & Wanner, Solving ODEs I, 2nd ed., sec. II.10), on the
// first-order system y = (position, velocity), y' = (velocity, acceleration),
// and the process-wide weight table of its degree-6 dense output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <utility>

#include "vornalis/integrators/dense.hpp"
#include "vornalis/integrators/gauss_radau_15.hpp"
#include "vornalis/integrators/integration_context.hpp"
#include "vornalis/integrators/integrator.hpp"
#include "vornalis/integrators/integrator_error.hpp"
#include "vornalis/integrators/propagation_context.hpp"

namespace vornalis {

namespace dop853 {

// The published coefficients (Hairer's dop853.f), each decimal literal rounded
// once to the nearest double. Stage s (1 .. 13) is at index s - 1; stage 13 is
// the derivative at the new state: c_13 = 1 and a_13,j = b_j.
inline constexpr std::array<double, 13> c = {
    0.0,
    0.526001519587677318785587544488e-01,
    0.789002279381515978178381316732e-01,
    0.118350341907227396726757197510,
    0.281649658092772603273242802490,
    0.333333333333333333333333333333,
    0.25,
    0.307692307692307692307692307692,
    0.651282051282051282051282051282,
    0.6,
    0.857142857142857142857142857142,
    1.0,
    1.0,
};

// a_ij at a[i-1][j-1], j < i; row 13 holds b_1 .. b_12.
inline constexpr std::array<std::array<double, 12>, 13> a = {{
    {},
    {5.26001519587677318785587544488e-2},
    {1.97250569845378994544595329183e-2, 5.91751709536136983633785987549e-2},
    {2.95875854768068491816892993775e-2, 0.0, 8.87627564304205475450678981324e-2},
    {2.41365134159266685502369798665e-1, 0.0, -8.84549479328286085344864962717e-1,
     9.24834003261792003115737966543e-1},
    {3.7037037037037037037037037037e-2, 0.0, 0.0, 1.70828608729473871279604482173e-1,
     1.25467687566822425016691814123e-1},
    {3.7109375e-2, 0.0, 0.0, 1.70252211019544039314978060272e-1, 6.02165389804559606850219397283e-2,
     -1.7578125e-2},
    {3.70920001185047927108779319836e-2, 0.0, 0.0, 1.70383925712239993810214054705e-1,
     1.07262030446373284651809199168e-1, -1.53194377486244017527936158236e-2,
     8.27378916381402288758473766002e-3},
    {6.24110958716075717114429577812e-1, 0.0, 0.0, -3.36089262944694129406857109825,
     -8.68219346841726006818189891453e-1, 2.75920996994467083049415600797e1, 2.01540675504778934086186788979e1,
     -4.34898841810699588477366255144e1},
    {4.77662536438264365890433908527e-1, 0.0, 0.0, -2.48811461997166764192642586468,
     -5.90290826836842996371446475743e-1, 2.12300514481811942347288949897e1, 1.52792336328824235832596922938e1,
     -3.32882109689848629194453265587e1, -2.03312017085086261358222928593e-2},
    {-9.3714243008598732571704021658e-1, 0.0, 0.0, 5.18637242884406370830023853209,
     1.09143734899672957818500254654, -8.14978701074692612513997267357, -1.85200656599969598641566180701e1,
     2.27394870993505042818970056734e1, 2.49360555267965238987089396762, -3.0467644718982195003823669022},
    {2.27331014751653820792359768449, 0.0, 0.0, -1.05344954667372501984066689879e1,
     -2.00087205822486249909675718444, -1.79589318631187989172765950534e1, 2.79488845294199600508499808837e1,
     -2.85899827713502369474065508674, -8.87285693353062954433549289258, 1.23605671757943030647266201528e1,
     6.43392746015763530355970484046e-1},
    {5.42937341165687622380535766363e-2, 0.0, 0.0, 0.0, 0.0, 4.45031289275240888144113950566,
     1.89151789931450038304281599044, -5.8012039600105847814672114227, 3.1116436695781989440891606237e-1,
     -1.52160949662516078556178806805e-1, 2.01365400804030348374776537501e-1, 4.47106157277725905176885569043e-2},
}};

// Weights of the 8th-order solution; b_2 .. b_5 are zero.
inline constexpr std::array<double, 12> b = a[12];

// Weights of the 3rd-order solution, applied to stages 1, 9 and 12.
inline constexpr std::array<double, 3> bhh = {
    0.244094488188976377952755905512,
    0.733846688281611857341361741547,
    0.220588235294117647058823529412e-1,
};

// The 5th-order error weights er_1, er_6 .. er_12 (er_2 .. er_5 are zero).
inline constexpr std::array<double, 12> er = {
    0.1312004499419488073250102996e-1,
    0.0,
    0.0,
    0.0,
    0.0,
    -0.1225156446376204440720569753e+1,
    -0.4957589496572501915214079952,
    0.1664377182454986536961530415e+1,
    -0.3503288487499736816886487290,
    0.3341791187130174790297318841,
    0.8192320648511571246570742613e-1,
    -0.2235530786388629525884427845e-1,
};

// The stages that carry weight in the dense output, 0-based, in the order of
// the weight system's unknowns: stages 1, 6, 7, 8, 9, 10, 11, 12, 13.
inline constexpr std::array<std::size_t, 9> weighted_stages = {0, 5, 6, 7, 8, 9, 10, 11, 12};

// The 9 x 9 matrix of the conditions on the weight polynomials, one column per
// weighted stage s: rows 0 .. 5 are c_s^q, row 6 a_s,4, row 7 a_s,5 and row 8
// c_s a_s,4. With right-hand side B[q][q] = 1/(q + 1) the solution's column p
// holds the coefficients of theta^(p+1).
using WeightSystem = std::array<std::array<double, 9>, 9>;
WeightSystem weight_system();

// Gaussian elimination with partial pivoting (the first row of largest
// magnitude on ties) and back-substitution; the table's row of every stage,
// zero rows for stages 2 .. 5 and a zero constant term. A pivot below 1e-30 in
// magnitude is an internal stop.
Dop853WeightTable solve_weight_system(const WeightSystem& system);

// How often the process has built its weight table: 1 once any DOP853 step has
// been accepted.
std::uint64_t tableau_builds();

}  // namespace dop853

// The process-wide dense-output weight table, built on the first call under a
// once-only guard (concurrent first callers wait) and never freed.
const Dop853WeightTable& dop853_tableau();

// (velocity, acceleration) at a state: the context's acceleration, or
// `ForceModel` carrying its text.
template <tavik::Scalar T, class C>
  requires PropagationContextFor<C, T>
std::expected<std::pair<std::array<T, 3>, std::array<T, 3>>, IntegratorError> state_derivative(
    C& context, const std::array<T, 3>& position, const std::array<T, 3>& velocity, double t) {
  auto a = context.acceleration(position, velocity, t);
  if (!a) return std::unexpected(IntegratorError{IntegratorError::ForceModel{force_model_message(a.error())}});
  return std::pair{velocity, *a};
}

// One DOP853 attempt of the signed step h from `state`, whose acceleration must
// be the force model's there; exactly 12 force evaluations whatever the
// outcome (fewer only when one fails, more when an error that is not a
// number sends for its cause). `step_floor` is the context's encounter bound
// (0 when none); the floor is max(hmin, |step_floor|).
// Accepted: last_dense holds the step's Dop853Dense segment (no origin),
// facold and h_last are updated. Rejected: nothing but force_evaluations
// changes. Failed: a force evaluation failed, or gave an acceleration that is
// not a finite number at the step's start position and velocity at one of its
// epochs (ForceModel, naming it; made only when the error is not a number), or
// a rejected step at the floor cannot shrink: FloorTooCoarse where
// |step_floor| sets the floor and the error estimate is a number,
// StepSizeTooSmall otherwise.
// The body lives in src/integrators/dop853_detail.hpp and is instantiated,
// with the propagation context, in one source.
template <tavik::Scalar T, class C>
  requires PropagationContextFor<C, T>
StepOutcome<T> step_adaptive(Dop853<T>& dop853, const IntegratorState<T>& state, C& context, double h,
                             double step_floor);

// The scalars that integrate with DOP853: plain numbers, second- and
// third-order jets (first-order jets always run GR15).
#define VORNALIS_DOP853_SCALARS(X) \
  X(double)                        \
  X(tavik::Jet2<6>)                \
  X(tavik::Jet2<9>)                \
  X(tavik::Jet3<6>)                \
  X(tavik::Jet3<9>)

#define VORNALIS_DOP853_STEP_EXTERN(T)                                                                            \
  extern template StepOutcome<T> step_adaptive<T, PropagationContext<T>>(Dop853<T>&, const IntegratorState<T>&,  \
                                                                         PropagationContext<T>&, double, double);
VORNALIS_DOP853_SCALARS(VORNALIS_DOP853_STEP_EXTERN)
#undef VORNALIS_DOP853_STEP_EXTERN

}  // namespace vornalis
