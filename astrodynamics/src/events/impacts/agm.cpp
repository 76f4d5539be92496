#include "vornalis/events/impacts/agm.hpp"

#include "mixture_tree.hpp"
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

std::optional<Origin> integration_origin_of(const Origin& origin) {
  if (origin == Origin::SolarSystemBarycenter) return std::nullopt;
  return origin;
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

bool below_refinement_floor(const ImpactRecord& record) noexcept {
  const double second = record.ip_second_order.value_or(record.ip_linear);
  const double bound = std::max(record.ip_linear, second) + std::fabs(record.ip_linear - second);
  return bound < kRefinementFloor;  // a NaN is refined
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

PropagationContext<J2> mixture_context(const PropagationContextBase& context, const CartesianState<double>& s0) {
  PropagationContext<J2> work(context);
  work.set_origin(integration_origin_of(s0.origin));
  work.settings.non_grav_variables.reset();
  if (work.settings.thrust) work.settings.thrust->correction_variables.clear();
  return work;
}

namespace mixture_detail {

ContextSnapshot take_snapshot(const PropagationContextBase& context) {
  return ContextSnapshot{clone_propagation_settings(context), context.origin()};
}

void put_back(PropagationContextBase& context, ContextSnapshot snapshot) {
  drop_propagation_settings(context);
  context.settings = std::move(snapshot.settings);
  context.set_origin(snapshot.origin);
}

NodeSpan node_span(const MixtureScope& scope, const ImpactRecord& record) {
  NodeSpan span;
  span.te = mjd_tdb(record.epoch);
  span.t_end = span.te >= scope.t0 ? span.te + 1.0 : span.te - 1.0;
  span.days = std::fabs(span.t_end - scope.t0);
  return span;
}

namespace {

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

}  // namespace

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

bool accepted(double change, double refined, double previous) noexcept {
  return change <= kAcceptedChange * std::max(refined, previous);
}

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

namespace {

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
// The mixture one level deeper at a time, every level's runs kept for the
// next, down to `deepest`, until a level moves the answer by at
// most kAcceptedChange; `moved` where some level moved it by more.
struct Levels {
  std::optional<RefinedAnswer> refined;
  bool moved = false;
};

std::expected<Levels, IntegratorError> refine_by_levels(MixtureScope& scope, const MixtureNode& root, double second,
                                                       std::uint64_t deepest) {
  const std::uint64_t method_depth = scope.params.max_depth;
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
      out.refined->budget_ended = true;
      break;
    }
    out.refined = RefinedAnswer{**answer, change};
    if (accepted(change, p, previous)) break;
    out.moved = true;
    previous = p;
  }
  scope.params.max_depth = method_depth;
  return out;
}
// NOTE: a first split that moves second order by little does not show that
// second order holds: where the map bends by tens of the line's widths and
// more, the three components read the parent's own picture again, and
// second order's error lies in the terms past the second that no picture
// about the mean holds (a line fitted 7.5 months before a 3 km/s pass,
// nonlinearity 93: the split moved second order by 0.9 % while it read 1.21
// of the truth). The record's picture taken again where the engine's run
// puts the hits holds those terms where the probability lies, so second
// order read through it about the same Gaussian measures them (0.85 of the
// mean's reading on that line, 1.02 of the truth). The reading, with the
// levels' count of components and its gap from the levels' answer as its
// change (none where the covariance has no Cholesky factor); one run on
// second-order jets, kept for the engine's draws.
std::expected<std::optional<RefinedAnswer>, IntegratorError> read_from_the_hits(MixtureScope& scope,
                                                                                const MixtureNode& root,
                                                                                const RefinedAnswer& levels) {
  const std::optional<DrawFactor> l = draw_factor(root.covariance, scope.s0.frame);
  if (!l) return std::nullopt;
  const auto at = picture_at_hits(scope, root, *l, node_span(scope, root.record), 1);
  if (!at) return std::unexpected(at.error());
  Vector6 mean{};
  for (std::size_t k = 0; k < 6; ++k) mean[k] = -at->seed[k];
  const double from_hits = picture_probability(at->picture, mean, root.covariance);
  return RefinedAnswer{MixtureProbability{from_hits, levels.answer.n_components},
                       std::fabs(from_hits - levels.answer.probability)};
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
// the answer is read once more from the hits (read_from_the_hits): it
// stands where that reading agrees with it, and else the engine's draws
// judge it, the reading from the hits their first candidate. Where the
// first split moves the answer, the engine's draws,
// which check any mixture that moved, are made next: where they agree with
// the first split, it stands and the deeper levels are not made (they
// would refine it within the draws' error, which the record keeps, at
// three runs a component); otherwise the levels go on and the same draws
// judge where they end. Where the depth or the budget ends first, the
// record keeps the last change it measured, so that the answer does not
// look converged.
std::expected<std::optional<RefinedAnswer>, IntegratorError> refine_by_measured_change(MixtureScope& scope,
                                                                                      const MixtureNode& root) {
  if (scope.params.max_depth == 0 || !root.record.miss_distance_hessian) return std::nullopt;
  const double second = root.record.ip_second_order ? *root.record.ip_second_order : root.record.ip_linear;
  if (reads_start_conics(root)) return refine_across_the_residual(root, scope.s0.frame, second);
  const auto first = refine_by_levels(scope, root, second, 1);
  if (!first) return std::unexpected(first.error());
  if (!first->refined) return first->refined;
  if (!first->moved) {
    const auto seen = read_from_the_hits(scope, root, *first->refined);
    if (!seen) return std::unexpected(seen.error());
    if (!*seen) return first->refined;
    const double p = first->refined->answer.probability;
    if (accepted((*seen)->change, (*seen)->answer.probability, p)) {
      RefinedAnswer out = *first->refined;
      out.change = std::isnan(out.change) ? (*seen)->change : std::max(out.change, (*seen)->change);
      return out;
    }
    const auto drawn = engine_draws(scope, root);
    if (!drawn) return std::unexpected(drawn.error());
    return judged_by_engine_draws(*drawn, second, **seen);
  }
  const auto drawn = engine_draws(scope, root);
  if (!drawn) return std::unexpected(drawn.error());
  if (const auto confirmed = confirmed_by_engine_draws(*drawn, *first->refined)) return *confirmed;
  // The first split's runs are kept: its level is read again without runs.
  const auto levels = refine_by_levels(scope, root, second, scope.params.max_depth);
  if (!levels) return std::unexpected(levels.error());
  return judged_by_engine_draws(*drawn, second, levels->refined.value_or(*first->refined));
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

}  // namespace mixture_detail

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
    if (params) record->agm_status = AgmStatus::not_refined;
    if (refine && params->by_measured_change && below_refinement_floor(*record)) {
      record->agm_status = AgmStatus::below_floor;
    } else if (refine) {
      if (!work) work.emplace(mixture_context(context, initial));
      std::vector<EncounterComponent> components;
      MixtureCounters own;
      MixtureCounters& spent = counters ? *counters : own;
      auto mixed = mixture_detail::record_mixture(*record, picture, initial, p6, *work, config, *params,
                                                  record_mixtures ? &components : nullptr, spent);
      if (!mixed) {
        record->agm_status = AgmStatus::failed;
      } else if (*mixed) {
        record->ip_agm = (*mixed)->answer.probability;
        record->agm_n_components = (*mixed)->answer.n_components;
        if (!std::isnan((*mixed)->change)) record->ip_agm_error = (*mixed)->change;
        record->agm_status = (*mixed)->budget_ended ? AgmStatus::budget_ended : AgmStatus::refined;
        if (!components.empty()) out.mixtures.push_back(EncounterMixture{std::move(components), record->epoch});
      } else if (spent.exhausted) {
        record->agm_status = AgmStatus::budget_ended;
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
