#include "vornalis/events/impacts/agm.hpp"

#include <algorithm>
#include <cmath>

#include "tavik/linalg/eigen.hpp"
#include "vornalis/body_states/body_states.hpp"
#include "vornalis/core/internal_stop.hpp"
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
    return MixtureParameters{a->threshold_mixture, a->gm_max_depth, a->gm_components_per_split};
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

PropagationContext<J2> mixture_context(const PropagationContextBase& context, const CartesianState<double>& s0) {
  PropagationContext<J2> work(context);
  work.set_origin(integration_origin_of(s0.origin));
  work.settings.non_grav_variables.reset();
  if (work.settings.thrust) work.settings.thrust->correction_variables.clear();
  return work;
}

std::expected<std::optional<MixtureProbability>, IntegratorError> agm_impact_probability(
    const ImpactRecord& parent, const Matrix6& split_form, const CartesianState<double>& s0, const Matrix6& p,
    PropagationContext<J2>& context,
    const PropagationConfig& config, double threshold, std::size_t depth,
    std::vector<EncounterComponent>* components, MixtureCounters* counters) {
  const std::optional<MixtureParameters> params = mixture_parameters(config.uncertainty_method);
  if (!params) return std::nullopt;
  MixtureCounters local;
  if (counters == nullptr) counters = &local;
  const std::uint64_t max_depth = params->max_depth;
  if (!(depth < max_depth) || !recursion_entry_open(parent, threshold) || !parent.miss_distance_hessian)
    return std::nullopt;
  // The direction w is a functional of the state: the dominant eigenvector
  // of K P, K the split form. The split moves the means along P w, an
  // eigenvector of P K, which in whitened variables is the direction along
  // which the target-plane point bends most.
  const Matrix6 m = mul_6x6(split_form, p);
  const Vector6 v = tavik::power_iteration_6x6(m, 200, 1e-12).vector;
  const Vector6 mean{s0.position[0], s0.position[1], s0.position[2], s0.velocity[0], s0.velocity[1], s0.velocity[2]};
  const std::optional<GaussianSplit> split = split_gaussian(mean, p, v, params->n_components);
  if (!split) return std::nullopt;

  const double t0 = mjd_tdb(s0.epoch);
  const double te = mjd_tdb(parent.epoch);
  const double t_end = te >= t0 ? te + 1.0 : te - 1.0;
  // NOTE: the components and the depth are the caller's numbers, and every
  // component re-runs the whole span on second-order jets: without a bound on
  // their product a long span or a large split runs for hours.
  if (depth == 0) counters->exhausted = false;
  const double span = std::fabs(t_end - t0);
  double sum = 0.0;
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < split->n; ++i) {
    if (!(counters->span_days + span <= counters->span_limit_days)) {
      counters->exhausted = true;
      return std::nullopt;
    }
    counters->span_days += span;
    ContextSnapshot snapshot = take_snapshot(context);
    const Vector6 m_i = split->component_mean(i);
    ++counters->repropagations;
    auto run = repropagate(m_i, s0, t0, t_end, context, config, parent);
    // The run may have moved the integration origin (an origin switch at the
    // body): the context is put back before anything else, the deeper
    // components' runs included, starts from it.
    put_back(context, std::move(snapshot));
    if (!run) return std::unexpected(run.error());
    double p_i = 0.0;
    const auto* a = nearest_close_approach(run->close_approaches, parent.body_origin, te);
    std::optional<ImpactRecord> r_i;
    Matrix6 form_i{};
    if (a != nullptr) {
      if (depth == 0 && components != nullptr)
        components->push_back(encounter_component(*a, s0, split->component_weight(i), split->covariance, context));
      r_i = component_impact_probability<2, 6>(*a, std::span<const double, 36>(split->covariance), parent.orbit_id,
                                               parent.object_id, &form_i);
    }
    if (!r_i) {
      ++count;
    } else {
      p_i = r_i->ip_second_order ? *r_i->ip_second_order : r_i->ip_linear;
      std::optional<MixtureProbability> deeper;
      if (depth + 1 < max_depth && component_gate_open(*r_i, threshold)) {
        CartesianState<double> s_i = s0;
        s_i.epoch = Epoch{t0, TimeScale::TDB};
        for (std::size_t k = 0; k < 3; ++k) {
          s_i.position[k] = m_i[k];
          s_i.velocity[k] = m_i[k + 3];
        }
        auto below = agm_impact_probability(*r_i, form_i, s_i, split->covariance, context, config, threshold, depth + 1,
                                            nullptr, counters);
        if (!below) return std::unexpected(below.error());
        if (counters->exhausted) return std::nullopt;
        deeper = *below;
      }
      if (deeper) {
        p_i = deeper->probability;
        count += deeper->n_components;
      } else {
        ++count;
      }
    }
    sum += split->component_weight(i) * p_i;
  }
  return MixtureProbability{std::min(std::max(sum, 0.0), 1.0), count};
}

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
    Matrix6 split_form{};
    std::optional<ImpactRecord> record =
        component_impact_probability<Order, N>(*ca, covariance, orbit_id, object_id, &split_form);
    if (!record) continue;
    if (params) {
      const double t = params->threshold;
      if (step_gate_open(*record, t)) {
        if (!work) work.emplace(mixture_context(context, initial));
        std::vector<EncounterComponent> components;
        auto mixed = agm_impact_probability(*record, split_form, initial, p6, *work, config, t, 0,
                                            record_mixtures ? &components : nullptr, counters);
        if (mixed && *mixed) {
          record->ip_agm = (*mixed)->probability;
          record->agm_n_components = (*mixed)->n_components;
          if (!components.empty()) out.mixtures.push_back(EncounterMixture{std::move(components), record->epoch});
        }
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
