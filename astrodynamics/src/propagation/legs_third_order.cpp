// The third-order instance of the propagation legs in the six state
// variables: rows with the linearly mapped covariance beside the STM, STT and
// STT3, the fold and cusp step and the third-order impact records at close
// approaches, and a first-order dense output of the truncated segments.
#include "propagation/legs_detail.hpp"
#include "vornalis/events/impacts/third_order.hpp"
#include "vornalis/integrators/dense_conversion.hpp"

namespace vornalis {
namespace {

struct ThirdOrderInstance {
  using J = tavik::Jet3<6>;
  const LegInputs& in;
  const Covariance6& p0;
  PropagationContext<J>& context;
  // Only the first-order truncations are kept (a third-order segment is nine
  // jets of 84 values): the retained output answers from first partials.
  DenseBudget<tavik::Jet1<6>> first_order{};
  std::unique_ptr<JetSample> sample = std::make_unique<JetSample>();
  std::vector<BifurcationDiagnostic> bifurcations{};
  std::vector<EventRecord> bifurcation_events{};

  bool record_states() const { return false; }

  void after_step(IntegrationOutput<J>& step, OrbitPropagation& out) {
    third_order_encounter_diagnostics<6>(std::span<const TypedEvent<J>>(step.close_approaches),
                                         in.config.events.body_filter, in.orbit_id, in.object_id,
                                         std::span<const double, 36>(p0), in.config.diagnostics.bifurcations,
                                         bifurcations, bifurcation_events);
    // The records are the fold and cusp events themselves; the diagnostics
    // of the step are not kept.
    bifurcations.clear();
    for (EventRecord& e : bifurcation_events) {
      if (const auto* b = std::get_if<event_records::Bifurcation>(&e.value)) out.bifurcation_records.push_back(*b);
      out.events.push_back(std::move(e));
    }
    bifurcation_events.clear();
    third_order_impact_probability<6>(std::move(step.close_approaches), in.config.events.body_filter, in.orbit_id,
                                      in.object_id, std::span<const double, 36>(p0), in.initial, context, in.config,
                                      out.close_approaches, out.impacts);
  }

  void keep_segment(DenseBudget<J>&, DenseSegment<J> segment) {
    keep_dense_segment(first_order, jet2_segment_to_jet1(segment));
  }

  void push_row(const IntegratorState<J>& state, PropagationContext<J>& ctx, OrbitPropagation& out) {
    const CartesianState<J> jets{Epoch{state.t, TimeScale::TDB}, Origin::SolarSystemBarycenter, state.position,
                                 state.velocity, in.config.frame};
    // The six-variable third-order sample: covariance STM P0 STM^T, the
    // tensors beside it (never folded into the row covariance).
    extract_jet_sample(jets, std::span<const double>(p0), *sample);
    to_barycentric_state(sample->state, ctx);
    out.rows.push_back(
        PropagatedRow{std::string(in.orbit_id), sample->state, std::optional<Covariance6>(sample->covariance)});
    push_sensitivity_row(out.series, mjd_tdb(sample->state.epoch), *sample);
  }

  void finish(std::vector<DenseSegment<J>>, OrbitPropagation& out) {
    if (first_order.kept.empty()) return;
    out.dense.emplace(build_second_order_dense_output(std::move(first_order.kept), p0, std::nullopt,
                                                      legs_detail::dense_stamp(context)));
  }
};

}  // namespace

std::expected<void, PropagationError> run_third_order_legs(const LegInputs& inputs, const Covariance6& p0,
                                                           PropagationContext<tavik::Jet3<6>>& context,
                                                           OrbitPropagation& out) {
  auto instance = std::make_unique<ThirdOrderInstance>(inputs, p0, context);
  instance->first_order.limit = inputs.config.max_dense_steps;
  return legs_detail::run_legs<tavik::Jet3<6>>(inputs, context, out, *instance);
}

}  // namespace vornalis
