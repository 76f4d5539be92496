// The second- and third-order instances of the propagation legs: second order
// in the six state variables, and second and third order in nine variables
// (the state and A1..A3).
#include <algorithm>
#include <cstring>

#include "propagation/legs_detail.hpp"
#include "vornalis/events/impacts/agm.hpp"
#include "vornalis/events/impacts/third_order.hpp"
#include "vornalis/integrators/dense_conversion.hpp"
#include "vornalis/propagation/diagnostics.hpp"
#include "vornalis/propagation/sensitivity_tables.hpp"

namespace vornalis {
namespace {

// The fold and cusp step's events go to the event list; the result's
// bifurcation records are the same records (a close approach that is neither
// a fold nor a cusp leaves no record), so the step's diagnostics are dropped.
void append_bifurcations(std::vector<BifurcationDiagnostic>& diagnostics, std::vector<EventRecord>& found,
                         OrbitPropagation& out) {
  diagnostics.clear();
  for (EventRecord& e : found) {
    // The bifurcation is copied before the event is moved: `b` points into `e.value`, which the
    // move below may empty.
    if (const auto* b = std::get_if<event_records::Bifurcation>(&e.value)) out.bifurcation_records.push_back(*b);
    out.events.push_back(std::move(e));
  }
  // The caller passes the same vector at every step, and moving its elements out does not shrink
  // it, so it is emptied here.
  found.clear();
}

// Drains one step's records into the orbit's output, then empties the three lists so that the same
// MixtureOutput can serve the next step without handing over moved-from records twice.
void append_mixture_output(MixtureOutput& step, OrbitPropagation& out) {
  for (EventRecord& r : step.close_approaches) out.close_approaches.push_back(std::move(r));
  for (ImpactRecord& r : step.impacts) out.impacts.push_back(std::move(r));
  for (EncounterMixture& m : step.mixtures) out.mixture_entries.push_back(std::move(m));
  step.close_approaches.clear();
  step.impacts.clear();
  step.mixtures.clear();
}

// The six-variable second-order run. It keeps each dense segment in two forms, the full jet and
// its first-order truncation, and finish joins both into one retained output.
struct SecondOrderInstance {
  using J = tavik::Jet2<6>;
  const LegInputs& in;
  // Held by reference, so the caller's covariance must stay alive until the run has finished.
  const Covariance6& p0;
  PropagationContext<J>& context;
  bool record = false;
  // Filled by after_step only when the step carries states, then consumed and cleared by finish.
  std::vector<IntegratorState<J>> recorded{};
  // The first-order truncation of every kept segment, under its own budget:
  // the retained `DenseOutput` answers covariances from first partials.
  DenseBudget<tavik::Jet1<6>> first_order{};
  std::unique_ptr<JetSample> sample = std::make_unique<JetSample>();
  MixtureOutput mixtures{};
  MixtureCounters mixture_work{};  // one budget for all mixtures of the orbit
  std::vector<BifurcationDiagnostic> bifurcations{};
  std::vector<EventRecord> bifurcation_events{};

  bool record_states() const { return record; }

  void after_step(IntegrationOutput<J>& step, OrbitPropagation& out) {
    // Must come before the impact step: this call only reads the close approaches through a const
    // span, while the next one moves them away.
    third_order_encounter_diagnostics(std::span<const TypedEvent<J>>(step.close_approaches),
                                      in.config.events.body_filter, in.orbit_id, in.object_id,
                                      std::span<const double, 36>(p0), in.config.diagnostics.bifurcations,
                                      bifurcations, bifurcation_events);
    append_bifurcations(bifurcations, bifurcation_events, out);
    // The template arguments are the jet order and the number of variables. The `true` asks for
    // mixtures to be recorded, and `mixture_work` is passed by pointer so that its counts carry
    // over from step to step.
    agm_impact_probability_step<2, 6>(std::move(step.close_approaches), in.config.events.body_filter, in.orbit_id,
                                      in.object_id, std::span<const double, 36>(p0), in.initial, context, in.config,
                                      true, mixtures, &mixture_work);
    append_mixture_output(mixtures, out);
    if (step.states)
      recorded.insert(recorded.end(), std::make_move_iterator(step.states->begin()),
                      std::make_move_iterator(step.states->end()));
  }

  void keep_segment(DenseBudget<J>& budget, DenseSegment<J> segment) {
    // The truncation is taken while the segment is still intact; the line below moves it into the
    // driver's budget.
    keep_dense_segment(first_order, jet2_segment_to_jet1(segment));
    keep_dense_segment(budget, std::move(segment));
  }

  void push_row(const IntegratorState<J>& state, PropagationContext<J>& ctx, OrbitPropagation& out) {
    const CartesianState<J> jets{Epoch{state.t, TimeScale::TDB}, Origin::SolarSystemBarycenter, state.position,
                                 state.velocity, in.config.frame};
    extract_jet_sample(jets, std::span<const double>(p0), *sample);
    to_barycentric_state(sample->state, ctx);
    // A covariance is attached to every row here, since this run cannot be started without `p0`.
    out.rows.push_back(
        PropagatedRow{std::string(in.orbit_id), sample->state, std::optional<Covariance6>(sample->covariance)});
    // The STT is dereferenced without a test, so this relies on extract_jet_sample having filled
    // it for second-order jets.
    push_second_order_row(out.series, sample->stm, *sample->stt, mjd_tdb(sample->state.epoch));
  }

  // Runs the diagnostics pass over the recorded states first, then builds the dense output from
  // both sets of segments.
  void finish(std::vector<DenseSegment<J>> kept, OrbitPropagation& out) {
    if (record && !recorded.empty()) {
      DiagnosticsPass pass = second_order_diagnostics(std::span<const IntegratorState<J>>(recorded),
                                                      in.config.diagnostics, in.initial.epoch.mjd, p0, in.orbit_id,
                                                      in.object_id);
      out.diagnostics = std::move(pass.samples);
      for (EventRecord& e : pass.events) out.events.push_back(std::move(e));
    }
    recorded.clear();
    // Both forms are needed: the truncated segments answer covariances and the full jets form the
    // second-order trajectory. If either list is empty, `out.dense` stays unset.
    if (kept.empty() || first_order.kept.empty()) return;
    out.dense.emplace(build_second_order_dense_output(std::move(first_order.kept), p0,
                                                      dense_trajectory_from_segments(std::move(kept)),
                                                      legs_detail::dense_stamp(context)));
  }
};

// The nine-variable run for order 2 or 3, with a 9 by 9 covariance. Both orders share the row and
// dense output code; the fold and cusp step and the recording of mixtures depend on Order.
template <int Order>
struct NineVariableInstance {
  using J = tavik::Jet<Order, 9>;
  const LegInputs& in;
  // A view of the caller's 81 values, not a copy, so the array behind it must outlive the run.
  std::span<const double, 81> covariance;
  PropagationContext<J>& context;
  DenseBudget<tavik::Jet1<9>> first_order{};
  std::unique_ptr<JetSample> sample = std::make_unique<JetSample>();
  MixtureOutput mixtures{};
  MixtureCounters mixture_work{};  // one budget for all mixtures of the orbit
  std::vector<BifurcationDiagnostic> bifurcations{};
  std::vector<EventRecord> bifurcation_events{};

  // No states are recorded, and finish accordingly has no diagnostics pass, even if the
  // configuration asks for sensitivity, nonlinearity or Lyapunov output.
  bool record_states() const { return false; }

  void after_step(IntegrationOutput<J>& step, OrbitPropagation& out) {
    // For order 2 this block is discarded at compile time, so such a run adds no bifurcation
    // records here. For order 3 it has to precede the impact step, which moves the close
    // approaches away.
    if constexpr (Order == 3) {
      third_order_encounter_diagnostics<9>(std::span<const TypedEvent<J>>(step.close_approaches),
                                           in.config.events.body_filter, in.orbit_id, in.object_id, covariance,
                                           in.config.diagnostics.bifurcations, bifurcations, bifurcation_events);
      append_bifurcations(bifurcations, bifurcation_events, out);
    }
    // The third-order run's mixture refines its impact probabilities only:
    // no mixture is recorded for it.
    agm_impact_probability_step<Order, 9>(std::move(step.close_approaches), in.config.events.body_filter,
                                          in.orbit_id, in.object_id, covariance, in.initial, context, in.config,
                                          Order == 2, mixtures, &mixture_work);
    append_mixture_output(mixtures, out);
  }

  // Only the first-order truncations are retained, so the jet segments are
  // not kept at all.
  void keep_segment(DenseBudget<J>&, DenseSegment<J> segment) {
    keep_dense_segment(first_order, jet2_segment_to_jet1(segment));
  }

  void push_row(const IntegratorState<J>& state, PropagationContext<J>& ctx, OrbitPropagation& out) {
    const CartesianState<J> jets{Epoch{state.t, TimeScale::TDB}, Origin::SolarSystemBarycenter, state.position,
                                 state.velocity, in.config.frame};
    // The full 9 by 9 covariance goes in, while the row below takes the six-dimensional state
    // covariance from the sample.
    extract_jet_sample(jets, std::span<const double>(covariance), *sample);
    to_barycentric_state(sample->state, ctx);
    out.rows.push_back(
        PropagatedRow{std::string(in.orbit_id), sample->state, std::optional<Covariance6>(sample->covariance)});
    push_sensitivity_row(out.series, mjd_tdb(sample->state.epoch), *sample);
  }

  // The driver's segment list is ignored, because keep_segment stored the truncations in
  // `first_order` instead.
  void finish(std::vector<DenseSegment<J>>, OrbitPropagation& out) {
    if (!first_order.kept.empty()) {
      std::array<double, 81> p{};
      // The output is given an array of its own, so it does not refer back to the caller's
      // covariance after the run.
      std::copy(covariance.begin(), covariance.end(), p.begin());
      out.dense.emplace(
          DenseOutput::create<9>(std::move(first_order.kept), p, std::nullopt, legs_detail::dense_stamp(context)));
    }
  }
};

}  // namespace

// Joins first-order segments with an optional second-order trajectory. The third-order run also
// uses it, passing no trajectory because it keeps only truncated segments.
RetainedDenseOutput build_second_order_dense_output(std::vector<DenseSegment<tavik::Jet1<6>>> first_order,
                                                    const Covariance6& p0,
                                                    std::optional<DenseTrajectory<tavik::Jet2<6>>> second_order,
                                                    const DenseOutputStamp& stamp) {
  return DenseOutput::create<6>(std::move(first_order), p0, std::move(second_order), stamp);
}

std::expected<void, PropagationError> run_second_order_legs(const LegInputs& inputs, const Covariance6& p0,
                                                            PropagationContext<tavik::Jet2<6>>& context,
                                                            OrbitPropagation& out) {
  const DiagnosticsConfig& d = inputs.config.diagnostics;
  // The arguments initialize the first three members in declaration order and the rest take their
  // defaults, so reordering the fields would change what is bound here.
  auto instance = std::make_unique<SecondOrderInstance>(inputs, p0, context);
  instance->record = d.sensitivity || d.nonlinearity || d.lyapunov;
  // Has to be set before the legs run, since keep_segment draws on this budget while they do.
  instance->first_order.limit = inputs.config.max_dense_steps;
  return legs_detail::run_legs<tavik::Jet2<6>>(inputs, context, out, *instance);
}

template <int Order>
std::expected<void, PropagationError> run_nine_variable_legs(const LegInputs& inputs,
                                                             std::span<const double, 81> covariance,
                                                             PropagationContext<tavik::Jet<Order, 9>>& context,
                                                             OrbitPropagation& out) {
  auto instance = std::make_unique<NineVariableInstance<Order>>(inputs, covariance, context);
  instance->first_order.limit = inputs.config.max_dense_steps;
  // The result is held rather than returned at once, so that the settings below are reset on the
  // error path too.
  auto ran = legs_detail::run_legs<tavik::Jet<Order, 9>>(inputs, context, out, *instance);
  // The parameters' jet indices belong to this run only, failed or not.
  context.settings.non_grav_variables.reset();
  // Thrust settings are optional, so their variable list is cleared only when they are present.
  if (context.settings.thrust) context.settings.thrust->correction_variables.clear();
  return ran;
}

// Orders 2 and 3 are the only ones instantiated; a further order would need its own line here to
// link from other sources.
template std::expected<void, PropagationError> run_nine_variable_legs<2>(const LegInputs&, std::span<const double, 81>,
                                                                         PropagationContext<tavik::Jet2<9>>&,
                                                                         OrbitPropagation&);
template std::expected<void, PropagationError> run_nine_variable_legs<3>(const LegInputs&, std::span<const double, 81>,
                                                                         PropagationContext<tavik::Jet3<9>>&,
                                                                         OrbitPropagation&);

}  // namespace vornalis
