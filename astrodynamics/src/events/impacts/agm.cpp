#include "vornalis/events/impacts/agm.hpp"

#include "normal_quadrature.hpp"
#include "plane_gaussian.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "tavik/linalg/eigen.hpp"
#include "vornalis/body_states/body_states.hpp"
#include "tavik/linalg/generic.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/core/random.hpp"
#include "vornalis/events/impacts/centred_offsets.hpp"
#include "vornalis/events/impacts/component.hpp"
#include "vornalis/events/impacts/linear.hpp"
#include "vornalis/integrators/driver.hpp"
#include "vornalis/integrators/integrator.hpp"

namespace vornalis {

namespace {

using J2 = tavik::Jet2<6>;

bool all_finite(std::span<const double> xs) noexcept {
  return std::all_of(xs.begin(), xs.end(), [](double x) { return std::isfinite(x); });
}

std::optional<Origin> integration_origin_of(const Origin& origin) {
  if (origin == Origin::SolarSystemBarycenter) return std::nullopt;
  return origin;
}

// The settings and origin of the working context, put back after every run.
struct ContextSnapshot {
  PropagationSettings settings;
  std::optional<Origin> origin;
};

ContextSnapshot take_snapshot(const PropagationContextBase& context) {
  return ContextSnapshot{clone_propagation_settings(context), context.origin()};
}

void put_back(PropagationContextBase& context, ContextSnapshot snapshot) {
  drop_propagation_settings(context);
  context.settings = std::move(snapshot.settings);
  context.set_origin(snapshot.origin);
}

// One component from its mean at t0 to t_end on second-order jets, with the
// detectors of the orbit's own run.
std::expected<IntegrationOutput<J2>, IntegratorError> repropagate(const Vector6& mean,
                                                                  const CartesianState<double>& s0, double t0,
                                                                  double t_end, PropagationContext<J2>& context,
                                                                  const PropagationConfig& config,
                                                                  const ImpactRecord& parent) {
  CartesianState<J2> seed;
  seed.epoch = Epoch{t0, TimeScale::TDB};
  seed.origin = s0.origin;
  seed.frame = s0.frame;
  for (std::size_t k = 0; k < 3; ++k) {
    seed.position[k] = J2::variable(mean[k], k);
    seed.velocity[k] = J2::variable(mean[k + 3], k + 3);
  }
  const auto start = initial_acceleration(seed, context);
  if (!start) return std::unexpected(start.error());
  auto made = Integrator<J2>::create(integrator_config(config), seed.position, seed.velocity);
  if (!made) return std::unexpected(made.error());
  made->set_labels(parent.orbit_id, parent.object_id);
  init_events(*made, context, event_config(config));
  // A component that hits a body is done once the close approach of that
  // passage stands (the conic of its way in): inside the body there is no
  // motion of the object, only steps shrinking towards the centre.
  IntegrateOptions options;
  options.impact_end = IntegrateOptions::ImpactEnd::after_closest_approach;
  return integrate(*made, *start, context, options, t_end);
}

Matrix6 state_transition(const IntegratorState<J2>& state) {
  Matrix6 phi{};
  for (std::size_t j = 0; j < 6; ++j) {
    const J2& x = j < 3 ? state.position[j] : state.velocity[j - 3];
    for (std::size_t k = 0; k < 6; ++k) phi[j * 6 + k] = x.gradient(k);
  }
  return phi;
}

EncounterComponent encounter_component(const typed_events::CloseApproach<J2>& a, const CartesianState<double>& s0,
                                       double weight, const Matrix6& p, const PropagationContextBase& context) {
  EncounterComponent c;
  c.origin = s0.origin;
  c.frame = s0.frame;
  c.weight = weight;
  const auto body = body_state_au(*context.system().spk, a.body_origin.naif_id(), s0.origin.naif_id(), s0.frame, a.t);
  for (std::size_t k = 0; k < 3; ++k) {
    c.mean[k] = a.relative_position[k] + body.position[k];
    c.mean[k + 3] = a.relative_velocity[k] + body.velocity[k];
  }
  c.covariance = congruence_6x6(state_transition(a.nearer_state), p);
  return c;
}

}  // namespace

bool step_gate_open(const ImpactRecord& record, double threshold) noexcept {
  return record.nonlinearity ? *record.nonlinearity > threshold : threshold < 0.0;
}

bool recursion_entry_open(const ImpactRecord& parent, double threshold) noexcept {
  return !(parent.nonlinearity.value_or(0.0) <= threshold);
}

bool component_gate_open(const ImpactRecord& component, double threshold) noexcept {
  return component.nonlinearity.value_or(0.0) > threshold;
}

const typed_events::CloseApproach<J2>* nearest_close_approach(const std::vector<TypedEvent<J2>>& approaches,
                                                         const Origin& body, double te) {
  const typed_events::CloseApproach<J2>* best = nullptr;
  double best_gap = 0.0;
  for (const TypedEvent<J2>& event : approaches) {
    const auto* ca = std::get_if<typed_events::CloseApproach<J2>>(&event.value);
    if (ca == nullptr || ca->body_origin != body) continue;
    const double gap = std::fabs(ca->t - te);
    if (std::isnan(gap)) internal_stop("NaN epoch difference while matching a mixture component's close approach");
    if (best == nullptr || gap < best_gap) {
      best = ca;
      best_gap = gap;
    }
  }
  return best;
}

std::optional<MixtureParameters> mixture_parameters(const UncertaintyMethod& method) noexcept {
  if (const auto* m = std::get_if<UncertaintyMethod::GaussianMixture>(&method.value))
    return MixtureParameters{m->gm_threshold, m->gm_max_depth, m->gm_components_per_split};
  if (const auto* a = std::get_if<UncertaintyMethod::Auto>(&method.value))
    return MixtureParameters{a->threshold_mixture, a->gm_max_depth, a->gm_components_per_split, true};
  return std::nullopt;
}

Vector6 GaussianSplit::component_mean(std::size_t i) const noexcept {
  Vector6 m = mean;
  if (n < 2) return m;
  const double along = centred_offset(n, i) * spacing;
  for (std::size_t k = 0; k < 6; ++k) m[k] += along * direction[k];
  return m;
}

double GaussianSplit::component_weight(std::size_t i) const noexcept {
  const double z = centred_offset(n, i) * weight_slope;
  return std::exp(-0.5 * z * z) / weight_sum;
}

namespace {

// Beyond this many components the grid's ends carry below 1e-17 of the
// centre's weight and its ripple is below exp(-80) of the sums: they are
// their integrals to rounding, sqrt(2 pi) / z and sqrt(2 pi) / z^3.
constexpr std::size_t kSplitGridSumLimit = 36;

// The sum of the split's unnormalised weights exp(-(o_i z)^2 / 2) and of
// o_i^2 times them.
std::array<double, 2> split_grid_sums(std::size_t n, double z) noexcept {
  constexpr double kSqrtTwoPi = 2.5066282746310002;
  if (n > kSplitGridSumLimit) return {kSqrtTwoPi / z, kSqrtTwoPi / (z * z * z)};
  std::array<double, 2> sums{};
  for (std::size_t i = 0; i < n; ++i) {
    const double o = centred_offset(n, i);
    const double e = std::exp(-0.5 * (o * z) * (o * z));
    sums[0] += e;
    sums[1] += e * o * o;
  }
  return sums;
}

}  // namespace

std::optional<GaussianSplit> split_gaussian(const Vector6& mean, const Matrix6& covariance, const Vector6& v,
                                            std::size_t n) noexcept {
  if (!all_finite(mean) || !all_finite(covariance) || !all_finite(v) || n == 0) return std::nullopt;
  double q = 0.0;
  for (const double x : v) q += x * x;
  const double length = std::sqrt(q);
  if (q == 0.0 || !std::isfinite(length)) return std::nullopt;
  Vector6 w{};
  for (std::size_t k = 0; k < 6; ++k) w[k] = v[k] / length;
  GaussianSplit s;
  s.mean = mean;
  s.n = n;
  s.direction = w;
  s.covariance = covariance;
  if (n == 1) return s;
  const double sigma2 = quadratic_form_6(w, covariance);
  if (sigma2 < 0.0) return std::nullopt;
  const double nd = static_cast<double>(n);
  s.weight_slope = 3.0 / std::sqrt(nd);
  const std::array<double, 2> sums = split_grid_sums(n, s.weight_slope);
  s.weight_sum = sums[0];
  // NOTE: the split divides the scalar y = w^T x and moves the state with y
  // as the Gaussian's own regression does: means along P w, shared covariance
  // P - (1 - s^2) (P w)(P w)^T / sigma^2. Removing (1 - s^2) sigma^2 w w^T
  // instead, as if w were an eigenvector of P, keeps the mixture's moments
  // but leaves a component covariance with a negative eigenvalue whenever
  // (w^T P w)(w^T P^-1 w) > 1 / (1 - s^2); when w is an eigenvector of P the
  // two rules agree.
  Vector6 g{};
  double g2 = 0.0;
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) g[i] += covariance[i * 6 + j] * w[j];
    g2 += g[i] * g[i];
  }
  if (sigma2 == 0.0 || g2 == 0.0) return s;  // no spread along w: n copies of the parent
  const double g_norm = std::sqrt(g2);
  // s^2 = 1 / (1 + V), in y's variance: the components' own share.
  const double within = 1.0 / (1.0 + sums[1] / sums[0]);
  const double shrink = (1.0 - within) / sigma2;
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) s.covariance[i * 6 + j] -= shrink * g[i] * g[j];
  for (std::size_t k = 0; k < 6; ++k) s.direction[k] = g[k] / g_norm;
  // s in y's standard deviations, carried to the state by P w / sigma^2.
  s.spacing = std::sqrt(within) * g_norm / std::sqrt(sigma2);
  return s;
}

namespace {

// The point of a picture at the deviation d from its mean, and its Jacobian
// there.
std::array<double, 2> point_at(const QuadraticPoint& q, const Vector6& d) noexcept {
  std::array<double, 2> b = q.b0;
  for (std::size_t k = 0; k < 2; ++k)
    for (std::size_t i = 0; i < 6; ++i) {
      double hd = 0.0;
      for (std::size_t l = 0; l < 6; ++l) hd += q.hessians[k][i * 6 + l] * d[l];
      b[k] += (q.jacobian[k][i] + 0.5 * hd) * d[i];
    }
  return b;
}

std::array<Vector6, 2> jacobian_at(const QuadraticPoint& q, const Vector6& d) noexcept {
  std::array<Vector6, 2> j{};
  for (std::size_t k = 0; k < 2; ++k)
    for (std::size_t i = 0; i < 6; ++i) {
      j[k][i] = q.jacobian[k][i];
      for (std::size_t l = 0; l < 6; ++l) j[k][i] += q.hessians[k][i * 6 + l] * d[l];
    }
  return j;
}

// The point's linear covariance under covariance p at the Jacobian j, with
// the products p j^T.
impacts_detail::PlaneProjection<6> plane_projection(const Matrix6& p, const std::array<Vector6, 2>& j) noexcept {
  return impacts_detail::plane_projection<6>(std::span<const double, 36>(p), j);
}

// The regression of the deviation on the point under covariance p at the
// Jacobian j: the columns p j^T S^-1 (S = j p j^T). False without spread in
// the plane.
bool plane_regression(const Matrix6& p, const std::array<Vector6, 2>& j, std::array<Vector6, 2>& g) noexcept {
  const impacts_detail::PlaneProjection<6> projection = plane_projection(p, j);
  return impacts_detail::plane_regression<6>(projection, plane_precision(projection.covariance), g);
}

// The deviation at the hits of N(mean, p) under the picture's start's conic
// (picture_hits); `mean` itself where the picture has no such conic or the
// Gaussian does not reach the disc.
Vector6 conic_hits(const SecondOrderPicture& parent, const Vector6& mean, const Matrix6& p) noexcept {
  const std::optional<Vector6> along = picture_hits(parent, mean, p);
  if (!along) return mean;
  Vector6 d = mean;
  for (std::size_t k = 0; k < 6; ++k) d[k] += (*along)[k];
  return d;
}

}  // namespace

Vector6 component_expansion(const SecondOrderPicture& parent, const Vector6& parent_hits, const Vector6& mean,
                            const Matrix6& p) noexcept {
  const QuadraticPoint& q = parent.point;
  // The component's linear picture where the parent's model was taken (its
  // hits), and the centroid of the disc's edge under it.
  const std::array<Vector6, 2> j_hits = jacobian_at(q, parent_hits);
  const std::array<double, 2> b_hits = point_at(q, parent_hits);
  std::array<double, 2> b_mean = b_hits;
  for (std::size_t k = 0; k < 2; ++k)
    for (std::size_t i = 0; i < 6; ++i) b_mean[k] += j_hits[k][i] * (mean[i] - parent_hits[i]);
  const std::array<double, 3> cov = plane_projection(p, j_hits).covariance;
  const std::optional<std::array<double, 2>> e = disc_edge_centroid(b_mean, cov, parent.radius);
  // NOTE: a picture drawn through each state's own conic at the start is
  // exact along its conditioning direction, while its quadratic point holds
  // only near where its jets were taken. A component whose edge that point
  // does not reach, but whose own line bends back to the body (its mean past
  // its own periapsis, outbound, its run finding no pass), has its hits
  // where its own conic puts them.
  if (!e) return conic_hits(parent, mean, p);
  // The most likely deviation of N(mean, p) whose point lies at e in the
  // parent's model: the linear regression at the hits' Jacobian, then
  // Gauss-Newton steps, each halved towards the last while it does not bring
  // the point nearer e (a bent point that does not pass through e: the state
  // whose point comes nearest it).
  std::array<Vector6, 2> g{};
  if (!plane_regression(p, j_hits, g)) return mean;
  Vector6 d = mean;
  for (std::size_t i = 0; i < 6; ++i) d[i] += g[0][i] * ((*e)[0] - b_mean[0]) + g[1][i] * ((*e)[1] - b_mean[1]);
  const auto miss = [&](const Vector6& x, std::array<double, 2>& y) {
    const std::array<double, 2> b = point_at(q, x);
    y = {(*e)[0] - b[0], (*e)[1] - b[1]};
    return y[0] * y[0] + y[1] * y[1];
  };
  std::array<double, 2> y{};
  double left = miss(d, y);
  const double r2 = parent.radius * parent.radius;
  for (int step = 0; step < 16 && left > 1e-12 * r2; ++step) {
    const std::array<Vector6, 2> j = jacobian_at(q, d);
    if (!plane_regression(p, j, g)) break;
    Vector6 next = mean;
    for (std::size_t k = 0; k < 2; ++k) {
      double target = y[k];
      for (std::size_t i = 0; i < 6; ++i) target += j[k][i] * (d[i] - mean[i]);
      for (std::size_t i = 0; i < 6; ++i) next[i] += g[k][i] * target;
    }
    bool nearer = false;
    for (int half = 0; half < 8 && !nearer; ++half) {
      std::array<double, 2> y_next{};
      const double left_next = miss(next, y_next);
      if (left_next < left) {
        d = next, y = y_next, left = left_next, nearer = true;
      } else {
        for (std::size_t i = 0; i < 6; ++i) next[i] = 0.5 * (next[i] + d[i]);
      }
    }
    if (!nearer) break;
  }
  for (const double x : d)
    if (!std::isfinite(x)) return mean;
  return d;
}

namespace {

// The squared length of a gap in the plane in the point's linear spread at
// the deviation d of picture q under covariance p.
double whitened_gap2(const std::array<double, 2>& gap, const QuadraticPoint& q, const Vector6& d,
                     const Matrix6& p) noexcept {
  const std::array<double, 4> w = plane_precision(plane_projection(p, jacobian_at(q, d)).covariance);
  return gap[0] * (w[0] * gap[0] + w[1] * gap[1]) + gap[1] * (w[2] * gap[0] + w[3] * gap[1]);
}

}  // namespace

bool pictures_agree(const SecondOrderPicture& parent, const Vector6& hits, const SecondOrderPicture& own,
                    const Vector6& mean, const Matrix6& p) noexcept {
  Vector6 d{};
  for (std::size_t k = 0; k < 6; ++k) d[k] = hits[k] - mean[k];
  const std::array<double, 2> b_parent = point_at(parent.point, hits);
  const std::array<double, 2> b_own = point_at(own.point, d);
  return whitened_gap2({b_parent[0] - b_own[0], b_parent[1] - b_own[1]}, own.point, d, p) <=
         kPictureAgreement * kPictureAgreement;
}

namespace {

// The span of the standard normal across the residual's direction that the
// quadrature covers (below 2e-9 of the measure lies beyond), its first
// panels and its tolerance, relative to the probability.
constexpr double kAcrossReach = 6.0;
constexpr std::size_t kAcrossSpans = 12;
constexpr double kAcrossTolerance = 1e-6;

// The components across the residual of a picture whose nodes are each
// state's own conic at the start: the rest's direction that bends most, y
// (standard normal), and the components N(y g, rest), rest = p - g g^T (g the
// state's regression on y); together they are the parent Gaussian exactly.
// None where the rest has no spread along that direction.
struct AcrossTheResidual {
  Vector6 g{};
  Matrix6 rest{};
};

std::optional<AcrossTheResidual> across_split(const SecondOrderPicture& picture, const Matrix6& p) noexcept {
  Matrix6 spread = p;
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) spread[i * 6 + j] -= picture.conditioned[i] * picture.conditioned[j];
  const Matrix6 form = target_plane_second_order(picture.linear, picture.point.hessians, spread).split_form;
  const Vector6 v = tavik::power_iteration_6x6(mul_6x6(form, spread), 200, 1e-12).vector;
  const double sigma2 = quadratic_form_6(v, spread);
  if (!(sigma2 > 0.0) || !std::isfinite(sigma2)) return std::nullopt;
  const Vector6 sv = tavik::mat_vec_6x6(spread, v);
  AcrossTheResidual out;
  for (std::size_t k = 0; k < 6; ++k) out.g[k] = sv[k] / std::sqrt(sigma2);
  out.rest = p;
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) out.rest[i * 6 + j] -= out.g[i] * out.g[j];
  return out;
}

// The picture's probability of the component at y, read through the
// picture moved to its mean.
double component_across(const SecondOrderPicture& picture, const AcrossTheResidual& across, double y) noexcept {
  Vector6 offset{};
  for (std::size_t k = 0; k < 6; ++k) offset[k] = y * across.g[k];
  return picture_probability(picture, offset, across.rest);
}

// The probability of N(0, p) through a picture whose nodes are each state's
// own conic at the start, the bend its conditioning leaves taken across as
// well: the components across the residual integrated over y, each read
// through the picture moved to its mean. None where a component's reading
// is not finite.
std::optional<MixtureProbability> across_the_residual(const SecondOrderPicture& picture, const Matrix6& p) noexcept {
  const std::optional<AcrossTheResidual> across = across_split(picture, p);
  if (!across) return std::nullopt;
  // NOTE: y is taken by the adaptive rule, not by a fixed normal rule: where
  // the rest's direction is the long axis of a line that only touches the
  // disc, the probability given y is a peak a fraction of a sigma wide, which
  // twenty Gauss-Hermite nodes step over (they read 0.0004 for 0.078).
  std::uint32_t count = 0;
  const auto given = [&](double y) {
    ++count;
    return 0.3989422804014327 * std::exp(-0.5 * y * y) * component_across(picture, *across, y);
  };
  std::array<std::array<double, 2>, kAcrossSpans> spans{};
  const double width = 2.0 * kAcrossReach / static_cast<double>(kAcrossSpans);
  for (std::size_t i = 0; i < kAcrossSpans; ++i)
    spans[i] = {-kAcrossReach + width * static_cast<double>(i), -kAcrossReach + width * static_cast<double>(i + 1)};
  const double value = impacts_detail::adaptive_nested(given, std::span<const std::array<double, 2>>(spans),
                                                       kAcrossTolerance);
  if (!std::isfinite(value)) return std::nullopt;
  return MixtureProbability{std::min(std::max(value, 0.0), 1.0), count};
}

// The same by the three-point Gauss-Hermite rule in y (nodes 0 and +-sqrt(3),
// weights 2/3 and 1/6): three components, a first look at what the bend
// across moves. NaN where a reading is not finite.
double across_the_residual_at_three(const SecondOrderPicture& picture, const Matrix6& p) noexcept {
  const std::optional<AcrossTheResidual> across = across_split(picture, p);
  if (!across) return std::numeric_limits<double>::quiet_NaN();
  const double root3 = std::sqrt(3.0);
  return (4.0 * component_across(picture, *across, 0.0) + component_across(picture, *across, -root3) +
          component_across(picture, *across, root3)) /
         6.0;
}

}  // namespace

PropagationContext<J2> mixture_context(const PropagationContextBase& context, const CartesianState<double>& s0) {
  PropagationContext<J2> work(context);
  work.set_origin(integration_origin_of(s0.origin));
  work.settings.non_grav_variables.reset();
  if (work.settings.thrust) work.settings.thrust->correction_variables.clear();
  return work;
}

namespace {

// What one record's mixture shares down its tree: the orbit's start (its
// origin, frame and TDB epoch), the working context and the configuration,
// the split settings and the budget of the orbit's component runs.
// A component run's start, its span and its pass by the parent's body (none
// where it met none), kept so that a deeper refinement of the same record
// reads the runs the shallower one made instead of making them again.
struct ComponentPass {
  Vector6 start{};
  double t_end = 0.0;
  double te = 0.0;
  std::optional<typed_events::CloseApproach<J2>> approach;
};

struct MixtureScope {
  const CartesianState<double>& s0;
  double t0 = 0.0;
  PropagationContext<J2>& context;
  const PropagationConfig& config;
  MixtureParameters params;
  MixtureCounters& counters;
  std::vector<ComponentPass> passes{};
};

// One Gaussian of the tree: its record and second-order picture, its mean
// at the initial epoch and its covariance, the deviation from its mean at
// which its picture's jets were taken, its depth, and (the root only) where
// the first split's components are recorded.
struct MixtureNode {
  const ImpactRecord& record;
  const SecondOrderPicture& picture;
  Vector6 mean{};
  const Matrix6& covariance;
  Vector6 hits{};
  std::size_t depth = 0;
  std::vector<EncounterComponent>* components = nullptr;
};

// The span a node's component runs re-propagate: from the initial epoch to
// a day past the node's encounter (te), in `days`.
struct NodeSpan {
  double te = 0.0;
  double t_end = 0.0;
  double days = 0.0;
};

NodeSpan node_span(const MixtureScope& scope, const ImpactRecord& record) {
  NodeSpan span;
  span.te = mjd_tdb(record.epoch);
  span.t_end = span.te >= scope.t0 ? span.te + 1.0 : span.te - 1.0;
  span.days = std::fabs(span.t_end - scope.t0);
  return span;
}

// One run's span taken from the budget; false, and the budget marked
// exhausted, where it would pass the limit.
bool spend(MixtureCounters& counters, double days) {
  if (!(counters.span_days + days <= counters.span_limit_days)) {
    counters.exhausted = true;
    return false;
  }
  counters.span_days += days;
  ++counters.repropagations;
  return true;
}

// The pass by the parent's body, nearest its encounter, of the component run
// from `start` over the node's span: the scope's own where it made that run
// already, else one run (its span spent from the budget; null where the
// budget cannot pay it). The context is put back right after the run (the
// run may have moved the integration origin), so that every later run, the
// deeper components' included, starts from it.
std::expected<const ComponentPass*, IntegratorError> component_pass(MixtureScope& scope, const ImpactRecord& parent,
                                                                    const Vector6& start, const NodeSpan& span) {
  for (const ComponentPass& pass : scope.passes)
    if (pass.start == start && pass.t_end == span.t_end && pass.te == span.te) return &pass;
  if (!spend(scope.counters, span.days)) return nullptr;
  ContextSnapshot snapshot = take_snapshot(scope.context);
  auto run = repropagate(start, scope.s0, scope.t0, span.t_end, scope.context, scope.config, parent);
  put_back(scope.context, std::move(snapshot));
  if (!run) return std::unexpected(run.error());
  ComponentPass pass{start, span.t_end, span.te, std::nullopt};
  if (const auto* a = nearest_close_approach(run->close_approaches, parent.body_origin, span.te)) pass.approach = *a;
  scope.passes.push_back(std::move(pass));
  return &scope.passes.back();
}

// Draws of the engine's own runs about a record's hits: an importance-sampled
// Monte Carlo of its Gaussian N(mean, P) whose every draw is a plain run of
// the whole span, hit where it passes within the body's radius (or crosses
// its surface). The draws' target-plane coordinate b (the record's picture
// made affine at its most likely hits, b = c + A u for the whitened
// deviation u) is drawn from the Gaussian's own density of it times a round
// Gaussian kDrawReach disc radii wide about the body, and the rest of u from
// its regression on b; each hit counts the ratio of the Gaussian's density
// to the draws', Z / g(b) (g the round Gaussian, Z the two's overlap), so the
// share stays unbiased wherever the real hits lie, and only its spread
// grows where the picture misplaces them. None where the Gaussian or its
// picture has no spread to draw in.
struct EngineDraws {
  double p = 0.0;
  double standard_error = 0.0;
  std::uint64_t n = 0;
  std::uint64_t hits = 0;
};

// The round Gaussian's width in disc radii: about a quarter of the draws
// hit where the picture at the hits holds, each hit's weight within 1.4 of
// the least.
constexpr double kDrawReach = 1.25;
// Picture steps towards the engine's hits (each one run on second-order
// jets, kept with the record's other runs).
constexpr int kHitSteps = 3;
constexpr std::uint64_t kDrawSeed = 0x5eed0d1a3ULL;
// The draws go on until they hold kDecisiveDrawHits hits (a standard error
// of about a twelfth), at least kFewestDraws and at most kMostDraws of
// them, or until the budget ends.
constexpr std::uint64_t kFewestDraws = 400;
constexpr std::uint64_t kMostDraws = 4000;
constexpr std::uint64_t kDecisiveDrawHits = 100;
// A plain run costs about a fortieth of a run on second-order jets over the
// same span (2.3 ms against 100 ms over 228 days): the budget's share of a
// draw.
constexpr double kDrawShareOfRun = 1.0 / 40.0;
constexpr double kTwoPi = 6.283185307179586;

bool spend_draw(MixtureCounters& counters, double days) {
  const double share = kDrawShareOfRun * days;
  if (!(counters.span_days + share <= counters.span_limit_days)) {
    counters.exhausted = true;
    return false;
  }
  counters.span_days += share;
  return true;
}

// The record's picture taken where the engine's own runs put its hits: each
// step runs from the hits its last picture gives and takes the picture of
// that run, taken there, for the next (a picture taken at the mean
// misplaces them by several disc radii where the map bends by hundreds of
// the line's widths). `hits` and `seed` (where `picture` was taken) are
// deviations from the mean.
struct PictureAtHits {
  SecondOrderPicture picture;
  Vector6 hits{};
  Vector6 seed{};
};

std::expected<PictureAtHits, IntegratorError> picture_at_hits(MixtureScope& scope, const MixtureNode& root,
                                                              const NodeSpan& span) {
  PictureAtHits out{root.picture};
  for (int step = 0; step < kHitSteps; ++step) {
    Vector6 offset{};
    for (std::size_t k = 0; k < 6; ++k) offset[k] = -out.seed[k];
    const Vector6 d = component_expansion(out.picture, Vector6{}, offset, root.covariance);
    Vector6 start = root.mean;
    for (std::size_t k = 0; k < 6; ++k) {
      out.hits[k] = out.seed[k] + d[k];
      start[k] += out.hits[k];
    }
    const auto pass = component_pass(scope, root.record, start, span);
    if (!pass) return std::unexpected(pass.error());
    if (*pass == nullptr || !(*pass)->approach) break;
    SecondOrderPicture next;
    if (!component_impact_probability<2, 6>(*(*pass)->approach, std::span<const double, 36>(root.covariance),
                                            root.record.orbit_id, root.record.object_id, &next, nullptr))
      break;
    out.picture = next;
    out.seed = out.hits;
  }
  return out;
}

// The draws' plane: the picture made affine at the hits, b = c + A u for the
// whitened deviation u (x = mean + L u), S = A A^T, and the draws' density
// of b, N(c, S) times N(0, g2 I): a Gaussian about `mu` with Cholesky factor
// (lq0, 0; lq1, lq2) of its covariance, and Z = N(c; 0, S + g2 I).
struct DrawPlane {
  Matrix6 l{};
  std::array<Vector6, 2> a{};
  std::array<double, 2> c{};
  std::array<double, 4> s_inverse{};
  std::array<double, 2> mu{};
  std::array<double, 3> lq{};
  double g2 = 0.0;
  double z = 0.0;
};

std::optional<DrawPlane> draw_plane(const PictureAtHits& at, const Matrix6& l) noexcept {
  const double radius = at.picture.radius;
  if (!(radius > 0.0)) return std::nullopt;
  Vector6 from_seed{};
  for (std::size_t k = 0; k < 6; ++k) from_seed[k] = at.hits[k] - at.seed[k];
  const std::array<Vector6, 2> j = jacobian_at(at.picture.point, from_seed);
  DrawPlane out;
  out.l = l;
  out.c = point_at(at.picture.point, from_seed);
  for (std::size_t k = 0; k < 2; ++k)
    for (std::size_t i = 0; i < 6; ++i) {
      out.c[k] -= j[k][i] * at.hits[i];
      for (std::size_t m = i; m < 6; ++m) out.a[k][i] += j[k][m] * l[m * 6 + i];
    }
  std::array<double, 3> s{};
  for (std::size_t i = 0; i < 6; ++i) {
    s[0] += out.a[0][i] * out.a[0][i];
    s[1] += out.a[0][i] * out.a[1][i];
    s[2] += out.a[1][i] * out.a[1][i];
  }
  const double det_s = s[0] * s[2] - s[1] * s[1];
  if (!(det_s > 0.0) || !std::isfinite(det_s)) return std::nullopt;
  out.s_inverse = {s[2] / det_s, -s[1] / det_s, -s[1] / det_s, s[0] / det_s};
  out.g2 = kDrawReach * kDrawReach * radius * radius;
  const std::array<double, 3> precision = {out.s_inverse[0] + 1.0 / out.g2, out.s_inverse[1],
                                           out.s_inverse[3] + 1.0 / out.g2};
  const double det_q = precision[0] * precision[2] - precision[1] * precision[1];
  const std::array<double, 3> q = {precision[2] / det_q, -precision[1] / det_q, precision[0] / det_q};
  const std::array<double, 2> sc = {out.s_inverse[0] * out.c[0] + out.s_inverse[1] * out.c[1],
                                    out.s_inverse[2] * out.c[0] + out.s_inverse[3] * out.c[1]};
  out.mu = {q[0] * sc[0] + q[1] * sc[1], q[1] * sc[0] + q[2] * sc[1]};
  out.lq[0] = std::sqrt(q[0]);
  out.lq[1] = q[1] / out.lq[0];
  out.lq[2] = std::sqrt(std::max(q[2] - out.lq[1] * out.lq[1], 0.0));
  const std::array<double, 3> sum = {s[0] + out.g2, s[1], s[2] + out.g2};
  const double det_sum = sum[0] * sum[2] - sum[1] * sum[1];
  const double m2 = (sum[2] * out.c[0] * out.c[0] - 2.0 * sum[1] * out.c[0] * out.c[1] + sum[0] * out.c[1] * out.c[1]) /
                    det_sum;
  out.z = std::exp(-0.5 * m2) / (kTwoPi * std::sqrt(det_sum));
  if (!std::isfinite(out.z) || !std::isfinite(out.lq[0]) || !std::isfinite(out.lq[2])) return std::nullopt;
  return out;
}

// One draw's start and its weight Z / g(b); none where the regression is not
// finite.
std::optional<std::pair<Vector6, double>> draw_start(const DrawPlane& plane, const Vector6& mean,
                                                     ChaChaRng& rng) noexcept {
  const double e0 = standard_normal(rng), e1 = standard_normal(rng);
  const std::array<double, 2> b = {plane.mu[0] + plane.lq[0] * e0, plane.mu[1] + plane.lq[1] * e0 + plane.lq[2] * e1};
  Vector6 u{};
  for (double& x : u) x = standard_normal(rng);
  // u = A^+ (b - c) + (I - A^+ A) xi, A^+ = A^T S^-1: the regression of the
  // whitened deviation on its point.
  std::array<double, 2> y = {b[0] - plane.c[0], b[1] - plane.c[1]};
  for (std::size_t k = 0; k < 2; ++k)
    for (std::size_t i = 0; i < 6; ++i) y[k] -= plane.a[k][i] * u[i];
  const std::array<double, 2> r = {plane.s_inverse[0] * y[0] + plane.s_inverse[1] * y[1],
                                   plane.s_inverse[2] * y[0] + plane.s_inverse[3] * y[1]};
  for (std::size_t i = 0; i < 6; ++i) u[i] += plane.a[0][i] * r[0] + plane.a[1][i] * r[1];
  Vector6 start = mean;
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t m = 0; m <= i; ++m) start[i] += plane.l[i * 6 + m] * u[m];
  for (const double x : start)
    if (!std::isfinite(x)) return std::nullopt;
  const double weight = plane.z * kTwoPi * plane.g2 * std::exp(0.5 * (b[0] * b[0] + b[1] * b[1]) / plane.g2);
  return std::pair{start, weight};
}

// Whether the plain run from `start` over the span passes within the body's
// radius at its pass nearest the record's encounter, or crosses the body's
// surface.
std::expected<bool, IntegratorError> plain_run_hits(MixtureScope& scope, PropagationContext<double>& plain,
                                                    const ImpactRecord& record, const Vector6& x,
                                                    const NodeSpan& span) {
  CartesianState<double> start;
  start.epoch = Epoch{scope.t0, TimeScale::TDB};
  start.origin = scope.s0.origin;
  start.frame = scope.s0.frame;
  for (std::size_t i = 0; i < 3; ++i) {
    start.position[i] = x[i];
    start.velocity[i] = x[i + 3];
  }
  ContextSnapshot snapshot = take_snapshot(plain);
  const auto initial = initial_acceleration(start, plain);
  if (!initial) return std::unexpected(initial.error());
  auto made = Integrator<double>::create(integrator_config(scope.config), start.position, start.velocity);
  if (!made) return std::unexpected(made.error());
  made->set_labels(record.orbit_id, record.object_id);
  init_events(*made, plain, event_config(scope.config));
  IntegrateOptions options;
  options.impact_end = IntegrateOptions::ImpactEnd::after_closest_approach;
  auto run = integrate(*made, *initial, plain, options, span.t_end);
  put_back(plain, std::move(snapshot));
  if (!run) return std::unexpected(run.error());
  for (const TypedEvent<double>& event : run->events)
    if (const auto* impact = std::get_if<typed_events::Impact>(&event.value);
        impact != nullptr && impact->body_origin == record.body_origin)
      return true;
  const typed_events::CloseApproach<double>* nearest = nullptr;
  for (const TypedEvent<double>& event : run->close_approaches) {
    const auto* ca = std::get_if<typed_events::CloseApproach<double>>(&event.value);
    if (ca != nullptr && ca->body_origin == record.body_origin &&
        (nearest == nullptr || std::fabs(ca->t - span.te) < std::fabs(nearest->t - span.te)))
      nearest = ca;
  }
  return nearest != nullptr && nearest->radius && nearest->distance < *nearest->radius;
}

std::expected<std::optional<EngineDraws>, IntegratorError> engine_draws(MixtureScope& scope, const MixtureNode& root) {
  const std::optional<Matrix6> l = tavik::cholesky<6>(root.covariance);
  if (!l) return std::nullopt;
  const NodeSpan span = node_span(scope, root.record);
  const auto at = picture_at_hits(scope, root, span);
  if (!at) return std::unexpected(at.error());
  const std::optional<DrawPlane> plane = draw_plane(*at, *l);
  if (!plane) return std::nullopt;
  PropagationContext<double> plain(scope.context);
  ChaChaRng rng(pcg32_key(kDrawSeed));
  double total = 0.0, total2 = 0.0;
  EngineDraws out;
  for (; out.n < kMostDraws && (out.n < kFewestDraws || out.hits < kDecisiveDrawHits); ++out.n) {
    if (!spend_draw(scope.counters, span.days)) break;
    const auto drawn = draw_start(*plane, root.mean, rng);
    if (!drawn) return std::nullopt;
    const auto hit = plain_run_hits(scope, plain, root.record, drawn->first, span);
    if (!hit) return std::unexpected(hit.error());
    if (!*hit) continue;
    ++out.hits;
    total += drawn->second;
    total2 += drawn->second * drawn->second;
  }
  if (out.n == 0) return std::nullopt;
  const double nd = static_cast<double>(out.n);
  out.p = total / nd;
  out.standard_error = std::sqrt(std::max(total2 / nd - out.p * out.p, 0.0) / nd);
  return out;
}

// NOTE: a record read through each state's own conic at the start takes the
// bend along its conditioning direction exactly, to every order: each node
// of its quadrature is that state's exact map to the pass. Only the bend
// across that direction, the conditioning's residual, enters by its
// moments. Where the residual is below the threshold the record is its own
// leaf, its second order the mixture's answer; split anyway, its
// components' pictures, moved from where their jets were taken along a line
// that bends by thousands of its widths, miss part of what their Gaussians
// carry, and more at every level. Where it is not, the bend across is taken
// by components along it read through the same conics, which need no runs:
// a split into three along it, corrected on the parent's picture, keeps the
// parent's second order and its error (the components' pictures read the
// narrowed bend as the components' own records do), and its centre narrows
// by 0.87 a level where a bend of tens of widths needs a tenth.
bool reads_start_conics(const MixtureNode& node) noexcept {
  return node.picture.start_conic && node.record.ip_second_order && node.record.conditioning_residual;
}

MixtureProbability start_conic_answer(const MixtureNode& node, double threshold) noexcept {
  const MixtureProbability second{*node.record.ip_second_order, 1};
  if (*node.record.conditioning_residual < threshold) return second;
  return across_the_residual(node.picture, node.covariance).value_or(second);
}

// The node's split. The direction w is a functional of the state: the
// dominant eigenvector of K P, K the split form. The split moves the means
// along P w, an eigenvector of P K, which in whitened variables is the
// direction along which the target-plane point bends most.
//
// NOTE: the components' second order takes the bend along its own
// conditioning direction exactly, and only what it leaves enters by its
// moments. Where that residual bend alone would call for a mixture (a map
// that bends two ways), the split runs where it lies instead: the dominant
// direction of the split form of the rest, P - s s^T (s the conditioning
// direction), which narrows the components along the bend their second
// order does not take.
std::optional<GaussianSplit> node_split(const MixtureNode& node, double threshold, std::size_t n) {
  Matrix6 form = node.picture.split_form;
  Matrix6 spread = node.covariance;
  if (node.record.conditioning_residual && *node.record.conditioning_residual >= threshold) {
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t j = 0; j < 6; ++j) spread[i * 6 + j] -= node.picture.conditioned[i] * node.picture.conditioned[j];
    form = target_plane_second_order(node.picture.linear, node.picture.point.hessians, spread).split_form;
  }
  const Vector6 v = tavik::power_iteration_6x6(mul_6x6(form, spread), 200, 1e-12).vector;
  return split_gaussian(node.mean, node.covariance, v, n);
}

// One component of a split: its record (none where its run met no body), its
// picture, its mean, its mean less the state its run started from, whether
// the run started at the mean, and its own answer.
struct Child {
  std::optional<ImpactRecord> record;
  SecondOrderPicture picture;
  Vector6 mean{};
  Vector6 to_mean{};
  bool at_mean = false;
  double p = 0.0;
};

enum class ChildRun { done, out_of_budget };

// The record of component i of the node's split.
//
// NOTE: a component answers for the probability its own Gaussian carries
// near the body, so its second-order picture is taken where that Gaussian
// meets the body: its run starts from the state of its Gaussian that the
// parent's picture puts at the centroid of the disc's edge (the parent's
// picture holds there, its own jets having been taken near its hits), and
// the record reads the run's polynomial moved to the component's mean. Read
// about its mean, a component whose hits lie a width or more off has the
// map's third-order term at its hits: on a line of variations that bends by
// tens of its widths per sigma, its own line then passes the body by a
// hundred widths, and the mixture keeps only the share of the components
// whose means lie near the hits. The first split's recorded components are
// their means' own runs; such a run's record stands where its picture
// agrees with the parent's at the component's hits (a map that bends little
// there), elsewhere the component runs again from its hits.
std::expected<ChildRun, IntegratorError> run_child(MixtureScope& scope, const MixtureNode& node,
                                                   const GaussianSplit& split, std::size_t i, const NodeSpan& span,
                                                   Child& child) {
  const ImpactRecord& parent = node.record;
  const Vector6 m_i = split.component_mean(i);
  child.mean = m_i;
  Vector6 offset{};
  for (std::size_t k = 0; k < 6; ++k) offset[k] = m_i[k] - node.mean[k];
  const Vector6 at_hits = component_expansion(node.picture, node.hits, offset, split.covariance);
  Vector6 start = node.mean;
  bool moved = false;
  for (std::size_t k = 0; k < 6; ++k) {
    start[k] += at_hits[k];
    child.to_mean[k] = m_i[k] - start[k];
    moved = moved || child.to_mean[k] != 0.0;
  }
  child.at_mean = !moved;
  const auto record_of = [&](const typed_events::CloseApproach<J2>& a, const Vector6* to_mean) {
    return component_impact_probability<2, 6>(a, std::span<const double, 36>(split.covariance), parent.orbit_id,
                                              parent.object_id, &child.picture, to_mean);
  };
  const bool recorded = node.depth == 0 && node.components != nullptr;
  if (recorded) {
    const auto own = component_pass(scope, parent, m_i, span);
    if (!own) return std::unexpected(own.error());
    if (*own == nullptr) return ChildRun::out_of_budget;
    if (const auto& a = (*own)->approach) {
      node.components->push_back(
          encounter_component(*a, scope.s0, split.component_weight(i), split.covariance, scope.context));
      child.record = record_of(*a, nullptr);
      child.at_mean =
          child.at_mean || (child.record && pictures_agree(node.picture, at_hits, child.picture, offset,
                                                           split.covariance));
    }
    if (!child.at_mean) child.record.reset();
  }
  if (!recorded || !child.at_mean) {
    const Vector6 from = child.at_mean ? m_i : start;
    const auto run = component_pass(scope, parent, from, span);
    if (!run) return std::unexpected(run.error());
    if (*run == nullptr) return ChildRun::out_of_budget;
    if (const auto& a = (*run)->approach) child.record = record_of(*a, child.at_mean ? nullptr : &child.to_mean);
  }
  if (child.record) child.p = child.record->ip_second_order ? *child.record->ip_second_order : child.record->ip_linear;
  return ChildRun::done;
}

std::expected<std::optional<MixtureProbability>, IntegratorError> mixture_of(MixtureScope& scope,
                                                                             const MixtureNode& node);

// The mixtures of the components that call for a split of their own (none
// for the others). They share what the budget has left: each in turn may
// spend an even share of what remains, so that what one leaves passes to
// the next; the one carrying the most probability goes last and inherits
// what the others leave.
std::expected<std::vector<std::optional<MixtureProbability>>, IntegratorError> refine_children(
    MixtureScope& scope, const MixtureNode& node, const GaussianSplit& split, const std::vector<Child>& children) {
  const double threshold = scope.params.threshold;
  std::vector<std::size_t> order;
  if (node.depth + 1 < scope.params.max_depth)
    for (std::size_t i = 0; i < split.n; ++i)
      if (children[i].record && component_gate_open(*children[i].record, threshold)) order.push_back(i);
  std::ranges::stable_sort(order, {}, [&](std::size_t i) { return split.component_weight(i) * children[i].p; });
  std::vector<std::optional<MixtureProbability>> deeper(split.n);
  MixtureCounters& counters = scope.counters;
  const double limit = counters.span_limit_days;
  for (std::size_t j = 0; j < order.size(); ++j) {
    const std::size_t i = order[j];
    const Child& child = children[i];
    MixtureNode below{*child.record, child.picture, child.mean, split.covariance, Vector6{}, node.depth + 1, nullptr};
    if (!child.at_mean)
      for (std::size_t k = 0; k < 6; ++k) below.hits[k] = -child.to_mean[k];
    const double share = (limit - counters.span_days) / static_cast<double>(order.size() - j);
    counters.span_limit_days = counters.span_days + share;
    auto answer = mixture_of(scope, below);
    counters.span_limit_days = limit;
    if (!answer) return std::unexpected(answer.error());
    deeper[i] = *answer;
  }
  return deeper;
}

// NOTE: a finite mixture is not its parent Gaussian (three components a split
// hold the density at the centre 0.5 % high at one level and 1 % at three,
// and 4.8 sigmas out 0.76 and 0.58 of it), so the components' weighted
// answers, each exact for its own Gaussian, carry the split's own error
// beside what they refine. The mixture reads that error on the parent's own
// picture, each component's Gaussian read through it, and answers with the
// parent's second order corrected by what each component sees that the
// parent's picture does not: where the parent's picture holds, the answer is
// its second order whatever the split; where the components' pictures hold,
// the split's error on the truth and on the parent's picture cancel to the
// product of the two.
MixtureProbability corrected_answer(const MixtureNode& node, const GaussianSplit& split,
                                    const std::vector<Child>& children,
                                    const std::vector<std::optional<MixtureProbability>>& deeper) noexcept {
  double sum = node.record.ip_second_order ? *node.record.ip_second_order : node.record.ip_linear;
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < split.n; ++i) {
    double p_i = children[i].p;
    if (deeper[i]) {
      p_i = deeper[i]->probability;
      count += deeper[i]->n_components;
    } else {
      ++count;
    }
    Vector6 offset{};
    for (std::size_t k = 0; k < 6; ++k) offset[k] = children[i].mean[k] - node.mean[k];
    sum += split.component_weight(i) * (p_i - picture_probability(node.picture, offset, split.covariance));
  }
  return MixtureProbability{std::min(std::max(sum, 0.0), 1.0), count};
}

// The mixture of one node: nothing where it does not call for a split; the
// integration error of the first component run that fails.
//
// NOTE: the components and the depth are the caller's numbers, and every
// component re-runs the whole span on second-order jets: without a bound on
// their product a long span or a large split runs for hours. A split below
// the first is paid whole or not at all: one that cannot pay its
// components' runs leaves its parent component whole, with the component's
// own answer, so that a deeper mixture refines what the budget reaches and
// still answers. Only the first split, the mixture itself, is abandoned when
// the budget runs out.
std::expected<std::optional<MixtureProbability>, IntegratorError> mixture_of(MixtureScope& scope,
                                                                             const MixtureNode& node) {
  const double threshold = scope.params.threshold;
  if (!(node.depth < scope.params.max_depth) || !recursion_entry_open(node.record, threshold) ||
      !node.record.miss_distance_hessian)
    return std::nullopt;
  if (reads_start_conics(node)) return start_conic_answer(node, threshold);
  const std::optional<GaussianSplit> split = node_split(node, threshold, scope.params.n_components);
  if (!split) return std::nullopt;
  const NodeSpan span = node_span(scope, node.record);
  if (node.depth == 0) scope.counters.exhausted = false;
  if (node.depth != 0 &&
      !(scope.counters.span_days + static_cast<double>(split->n) * span.days <= scope.counters.span_limit_days)) {
    scope.counters.split_refused = true;
    return std::nullopt;
  }
  std::vector<Child> children(split->n);
  for (std::size_t i = 0; i < split->n; ++i) {
    const auto ran = run_child(scope, node, *split, i, span, children[i]);
    if (!ran) return std::unexpected(ran.error());
    if (*ran == ChildRun::out_of_budget) return std::nullopt;
  }
  const auto deeper = refine_children(scope, node, *split, children);
  if (!deeper) return std::unexpected(deeper.error());
  return corrected_answer(node, *split, children, *deeper);
}

// A record's refined answer, with how much its last refinement moved it
// (NaN where the method keeps no such measure).
struct RefinedAnswer {
  MixtureProbability answer;
  double change = std::numeric_limits<double>::quiet_NaN();
};

bool accepted(double change, double refined, double previous) noexcept {
  return change <= kAcceptedChange * std::max(refined, previous);
}

// Draws of the record's own conics that decide between the quadrature
// across the residual and second order where the two disagree: at
// p = 0.004 a standard error of 5 %, in about a tenth of a second.
// Draws of the record's own conics, the exact map the quadratures read, and
// the hits below which their share decides nothing by itself: at p = 0.004
// (200 hits) a standard error of 7 %, in about 0.05 s.
constexpr std::uint64_t kConicDraws = 50000;
constexpr double kDecisiveHits = 200.0;

// The candidate of `candidates` that the draws agree with (within three of
// their standard errors plus kAcceptedChange), in order, with its error: how
// far it lies from the draws, or their 95 % half-width where that is more.
std::optional<RefinedAnswer> agreeing(const HitFraction& draws,
                                      std::initializer_list<MixtureProbability> candidates) noexcept {
  const double half_width = 1.96 * draws.standard_error;
  for (const MixtureProbability& candidate : candidates) {
    const double gap = std::fabs(candidate.probability - draws.p);
    if (gap <= 3.0 * draws.standard_error + kAcceptedChange * std::max(candidate.probability, draws.p))
      return RefinedAnswer{candidate, std::max(gap, half_width)};
  }
  return std::nullopt;
}

// A share too rare for the plain draws to see (a tail of 1e-5 to 1e-7 gives
// them a hit or none), drawn where it lies: the draws of the record's own
// conics about the most likely state that hits, in the plane of the
// conditioning direction and the residual's (start_conic_nearest_hit),
// weighted back to the Gaussian. Where they hit often enough to decide,
// second order stands if they move it by at most kAcceptedChange, its
// error that move plus their 95 % half-width; else their share is the
// answer, its error the larger of how far it moved second order and their
// half-width. None where no state within reach hits or the draws about it
// hit too rarely; the quadrature then decides.
//
// NOTE: the error keeps the move from second order, not the draws' noise
// alone: the draws see the conics' map exactly but not what it leaves out.
// A bound state meets the body by its conic's periapsis, without the
// field's shift of the edge: on tails at 1.2 km/s from 2.6 Earth radii
// (hits on bound states) the draws read 0.88 and 0.90 of the truth with J2
// to J4 and 1.01 of the first without them, with a 4 % standard error.
std::optional<RefinedAnswer> refine_in_the_tail(const MixtureNode& root, const MixtureProbability& kept) noexcept {
  const std::optional<AcrossTheResidual> across = across_split(root.picture, root.covariance);
  if (!across) return std::nullopt;
  const StartConic& conic = *root.picture.start_conic;
  const auto hits = start_conic_nearest_hit(conic, root.covariance, root.picture.conditioned, across->g);
  if (!hits) return std::nullopt;
  const HitFraction tail = start_conic_hit_fraction(conic, root.covariance, root.picture.extra, kConicDraws, *hits);
  if (static_cast<double>(tail.hits) < kDecisiveHits) return std::nullopt;
  const double half_width = 1.96 * tail.standard_error;
  const double change = std::fabs(tail.p - kept.probability);
  if (accepted(change, tail.p, kept.probability)) return RefinedAnswer{kept, change + half_width};
  return RefinedAnswer{MixtureProbability{tail.p, 1}, std::max(change, half_width)};
}

// A record read through each state's own conics at the start, refined
// across its conditioning residual, the cheapest look first: three
// components across (where they move the answer by at most
// kAcceptedChange, the record keeps its second order); then, where the
// draws of its own conics hit often enough to decide, second order if they
// agree with it; where they hit too rarely, draws about the states that hit
// (refine_in_the_tail); then the quadrature across the residual, accepted where it
// agrees with second order, else the one of the two the draws agree with,
// else the draws' own share.
//
// NOTE: the quadrature reads each component across the residual through the
// record's conics moved to its mean to first order in the state; on lines
// tangent to the limb at 3 km/s from 3 Earth radii (residual 0.4 to 0.8)
// that reading puts the probability 4 to 30 times too high, while second
// order there is within 3 %. Neither answer can vouch for itself; the draws
// of the exact map can, where they hit.
RefinedAnswer refine_across_the_residual(const MixtureNode& root, double second) noexcept {
  const MixtureProbability kept{second, 1};
  // Three components across: where they move nothing, neither does the
  // quadrature's hundreds (on the 10 R lines from inside the well, 8 s
  // where second order takes 10 ms).
  const double glance = across_the_residual_at_three(root.picture, root.covariance);
  if (accepted(std::fabs(glance - second), glance, second)) return RefinedAnswer{kept, std::fabs(glance - second)};
  const HitFraction draws =
      start_conic_hit_fraction(*root.picture.start_conic, root.covariance, root.picture.extra, kConicDraws);
  if (static_cast<double>(draws.hits) >= kDecisiveHits) {
    if (const auto answer = agreeing(draws, {kept})) return *answer;
  } else if (const auto answer = refine_in_the_tail(root, kept)) {
    return *answer;
  }
  const std::optional<MixtureProbability> across = across_the_residual(root.picture, root.covariance);
  if (!across) return RefinedAnswer{kept};
  const double refined = across->probability;
  if (accepted(std::fabs(refined - second), refined, second)) return RefinedAnswer{*across, std::fabs(refined - second)};
  if (const auto answer = agreeing(draws, {*across, kept})) return *answer;
  return RefinedAnswer{MixtureProbability{draws.p, 1}, 1.96 * draws.standard_error};
}

// The mixture one level deeper at a time, every level's runs kept for the
// next, down to the method's depth, until a level moves the answer by at
// most kAcceptedChange; `moved` where some level moved it by more.
struct Levels {
  std::optional<RefinedAnswer> refined;
  bool moved = false;
};

std::expected<Levels, IntegratorError> refine_by_levels(MixtureScope& scope, const MixtureNode& root, double second) {
  const std::uint64_t deepest = scope.params.max_depth;
  Levels out;
  double previous = second;
  for (std::uint64_t depth = 1; depth <= deepest; ++depth) {
    scope.params.max_depth = depth;
    scope.counters.split_refused = false;
    if (root.components != nullptr) root.components->clear();
    const auto answer = mixture_of(scope, root);
    if (!answer) return std::unexpected(answer.error());
    if (!*answer) break;
    const double p = (*answer)->probability;
    const double change = std::fabs(p - previous);
    // A level the budget stopped short reads what the level above read:
    // its change is no measure, the last one that refined is.
    if (scope.counters.split_refused && out.refined) {
      out.refined->answer = **answer;
      break;
    }
    out.refined = RefinedAnswer{**answer, change};
    if (accepted(change, p, previous)) break;
    out.moved = true;
    previous = p;
  }
  scope.params.max_depth = deepest;
  return out;
}

// NOTE: where the mixture moves second order, its levels can come to agree
// with each other without either holding: three components a split narrow
// the Gaussian by 0.87 a level, so where the map bends by hundreds of the
// line's widths each level's components read the same pictures as the level
// above (on a fitted line 7.5 months before a 3 km/s pass, nonlinearity
// 417, levels 2 and 3 agreed within 0.1 % at 1.57 of the truth, and more
// components a split moved it further off). Neither the levels nor the
// pictures can see that error; the engine's own runs can. So a mixture that
// moved the answer is checked against the draws of engine_draws: the
// mixture's answer where they agree with it (within three of their standard
// errors plus kAcceptedChange), else second order's where they agree with
// that, else their own share, with its error the larger of the distance and
// their 95 % half-width. Draws too few in hits to decide leave the answer
// with an error that reaches past them.
std::expected<RefinedAnswer, IntegratorError> checked_by_engine_draws(MixtureScope& scope, const MixtureNode& root,
                                                                      double second, const RefinedAnswer& refined) {
  const auto drawn = engine_draws(scope, root);
  if (!drawn) return std::unexpected(drawn.error());
  if (!*drawn) return refined;
  const EngineDraws& d = **drawn;
  const std::uint32_t count = refined.answer.n_components;
  if (d.hits >= kDecisiveDrawHits) {
    const HitFraction draws{d.p, d.standard_error, d.n};
    if (const auto answer = agreeing(draws, {refined.answer, MixtureProbability{second, count}})) return *answer;
    return RefinedAnswer{MixtureProbability{std::min(d.p, 1.0), count}, 1.96 * d.standard_error};
  }
  RefinedAnswer out = refined;
  out.change = std::max(refined.change, std::fabs(refined.answer.probability - d.p) + 1.96 * d.standard_error);
  return out;
}

// NOTE: the automatic method chooses by the error it measures, not by a gate
// on the record's nonlinearity or conditioning residual: the scale of
// second order's error against the residual holds on whitened maps but not
// across the well, where a slow pass's spread leaves 0.06 to 0.27 of
// residual and second order reads 14 to 34 % low. So it compares its answer
// with a refinement and refines while the two differ by more than
// kAcceptedChange. A record read
// through each state's own conics at the start is refined by the
// quadrature across its residual (no runs; the bend along its conditioning
// is already exact). Any other record is refined by its mixture one level
// deeper at a time: where the first split moves nothing, its deeper levels,
// whose runs the first split's answer does not pay for, are not made, and
// nothing more is spent; where a level moves the answer, the engine's draws
// check where the levels end. Where the depth or the budget ends first, the
// record keeps the last change it measured, so that the answer does not
// look converged.
std::expected<std::optional<RefinedAnswer>, IntegratorError> refine_by_measured_change(MixtureScope& scope,
                                                                                      const MixtureNode& root) {
  if (scope.params.max_depth == 0 || !root.record.miss_distance_hessian) return std::nullopt;
  const double second = root.record.ip_second_order ? *root.record.ip_second_order : root.record.ip_linear;
  if (reads_start_conics(root)) return refine_across_the_residual(root, second);
  const auto levels = refine_by_levels(scope, root, second);
  if (!levels) return std::unexpected(levels.error());
  if (!levels->refined || !levels->moved) return levels->refined;
  const auto checked = checked_by_engine_draws(scope, root, second, *levels->refined);
  if (!checked) return std::unexpected(checked.error());
  return *checked;
}

// The mixture of an orbit's impact record, its picture about the initial
// state s0 (taken at s0 itself) and its covariance p: by the method's depth,
// or for the automatic method by the change it measures.
std::expected<std::optional<RefinedAnswer>, IntegratorError> record_mixture(
    const ImpactRecord& record, const SecondOrderPicture& picture, const CartesianState<double>& s0, const Matrix6& p,
    PropagationContext<J2>& context, const PropagationConfig& config, const MixtureParameters& params,
    std::vector<EncounterComponent>* components, MixtureCounters& counters) {
  MixtureScope scope{s0, mjd_tdb(s0.epoch), context, config, params, counters};
  const Vector6 mean{s0.position[0], s0.position[1], s0.position[2], s0.velocity[0], s0.velocity[1], s0.velocity[2]};
  const MixtureNode root{record, picture, mean, p, Vector6{}, 0, components};
  if (params.by_measured_change) return refine_by_measured_change(scope, root);
  const auto answer = mixture_of(scope, root);
  if (!answer) return std::unexpected(answer.error());
  if (!*answer) return std::nullopt;
  return RefinedAnswer{**answer};
}

}  // namespace

template <int Order, int N>
void agm_impact_probability_step(std::vector<TypedEvent<tavik::Jet<Order, N>>> close_approaches,
                                 const std::optional<std::vector<Origin>>& body_filter, std::string_view orbit_id,
                                 const std::optional<std::string>& object_id,
                                 std::span<const double, std::size_t(N) * N> covariance,
                                 const CartesianState<double>& initial, const PropagationContextBase& context,
                                 const PropagationConfig& config, bool record_mixtures, MixtureOutput& out,
                                 MixtureCounters* counters) {
  if (body_filter && body_filter->empty()) return;
  const std::optional<MixtureParameters> params = mixture_parameters(config.uncertainty_method);
  Matrix6 p6{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) p6[i * 6 + j] = covariance[i * N + j];
  std::optional<PropagationContext<J2>> work;
  for (const TypedEvent<tavik::Jet<Order, N>>& event : close_approaches) {
    const auto* ca = std::get_if<typed_events::CloseApproach<tavik::Jet<Order, N>>>(&event.value);
    if (ca == nullptr || !body_selected(ca->body_origin, body_filter)) continue;
    out.close_approaches.push_back(close_approach_record(*ca, orbit_id, object_id));
    SecondOrderPicture picture;
    std::optional<ImpactRecord> record =
        component_impact_probability<Order, N>(*ca, covariance, orbit_id, object_id, &picture);
    if (!record) continue;
    // The automatic method refines a record read through each state's own
    // conics at the start whatever its nonlinearity: its refinement makes no
    // runs, and the nonlinearity does not predict what it moves.
    const bool refine = params && (step_gate_open(*record, params->threshold) ||
                                   (params->by_measured_change && picture.start_conic && record->ip_second_order &&
                                    record->conditioning_residual));
    if (refine) {
      if (!work) work.emplace(mixture_context(context, initial));
      std::vector<EncounterComponent> components;
      MixtureCounters own;
      auto mixed = record_mixture(*record, picture, initial, p6, *work, config, *params,
                                  record_mixtures ? &components : nullptr, counters ? *counters : own);
      if (mixed && *mixed) {
        record->ip_agm = (*mixed)->answer.probability;
        record->agm_n_components = (*mixed)->answer.n_components;
        if (!std::isnan((*mixed)->change)) record->ip_agm_error = (*mixed)->change;
        if (!components.empty()) out.mixtures.push_back(EncounterMixture{std::move(components), record->epoch});
      }
    }
    out.impacts.push_back(std::move(*record));
  }
}

#define VORNALIS_AGM_STEP_INSTANCE(O, N)                                                                         \
  template void agm_impact_probability_step<O, N>(                                                             \
      std::vector<TypedEvent<tavik::Jet<O, N>>>, const std::optional<std::vector<Origin>>&, std::string_view,  \
      const std::optional<std::string>&, std::span<const double, std::size_t(N) * N>,                          \
      const CartesianState<double>&, const PropagationContextBase&, const PropagationConfig&, bool, MixtureOutput&, \
      MixtureCounters*);
VORNALIS_AGM_STEP_INSTANCE(2, 6)
VORNALIS_AGM_STEP_INSTANCE(2, 9)
VORNALIS_AGM_STEP_INSTANCE(3, 6)
VORNALIS_AGM_STEP_INSTANCE(3, 9)
#undef VORNALIS_AGM_STEP_INSTANCE

}  // namespace vornalis
