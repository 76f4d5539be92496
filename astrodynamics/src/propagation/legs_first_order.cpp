// The first-order instances of the propagation legs, on jets in 6, 9, 12 and
// 15 variables.
#include <cstring>

#include "propagation/legs_detail.hpp"
#include "vornalis/events/detectors/capture.hpp"
#include "vornalis/events/impacts/linear.hpp"
#include "vornalis/integrators/dense_output.hpp"
#include "vornalis/propagation/diagnostics.hpp"
#include "vornalis/propagation/jet_sampling.hpp"

namespace vornalis {
namespace {

// Runs the propagation legs on first-order jets in N variables and turns the results into output
// records. The run function builds one instance over the caller's inputs and hands it to the
// shared leg driver, which works through its hooks: after_step files the encounter records and
// gathers states, push_row adds an output row, and finish turns the gathered states into
// diagnostics and the kept segments into dense output. Inputs, covariances and context are held by
// reference, so they must outlive the instance.
template <int N>
struct FirstOrderInstance {
  using J = tavik::Jet1<N>;
  const LegInputs& in;
  const FirstOrderInputs& first;
  PropagationContext<J>& context;
  bool record = false;
  std::vector<IntegratorState<J>> recorded{};
  std::unique_ptr<JetSample> sample = std::make_unique<JetSample>();
  LinearImpactOutput impacts{};

  bool record_states() const { return record; }

  void after_step(IntegrationOutput<J>& step, OrbitPropagation& out) {
    // Impact and keyhole records only for a run that carries a covariance.
    impacts.close_approaches.clear();
    // The loops below move records out but leave the moved-from elements in place, so without
    // these clears a later step could append them again.
    impacts.impacts.clear();
    impacts.keyhole_events.clear();
    impacts.keyhole_diagnostics.clear();
    // The fixed-extent span needs N * N readable values in `parameter_covariance`: 36 for N = 6,
    // 225 for N = 15. The last covariance passed is the 6 by 6 initial one, whatever N is.
    linear_impact_probability<N>(std::span<const TypedEvent<J>>(step.close_approaches), in.config.events.body_filter,
                                 in.orbit_id, in.object_id, first.has_covariance,
                                 std::span<const double, std::size_t(N) * N>(first.parameter_covariance.data(),
                                                                             std::size_t(N) * N),
                                 in.config.diagnostics.keyholes && first.has_covariance,
                                 std::span<const double, 36>(first.initial_covariance), impacts);
    for (EventRecord& r : impacts.close_approaches) out.close_approaches.push_back(std::move(r));
    for (ImpactRecord& r : impacts.impacts) out.impacts.push_back(std::move(r));
    for (EventRecord& r : impacts.keyhole_events) out.events.push_back(std::move(r));
    for (KeyholeDiagnostic& r : impacts.keyhole_diagnostics) out.keyhole_records.push_back(std::move(r));
    capture_jacobi_diagnostics<N>(first.has_covariance, first.initial_covariance,
                                  std::span<const TypedEvent<J>>(step.events), out.events, context);
    // States accumulate over the steps in order, because finish makes one diagnostics pass over
    // the complete sequence.
    if (step.states)
      recorded.insert(recorded.end(), std::make_move_iterator(step.states->begin()),
                      std::make_move_iterator(step.states->end()));
  }

  void push_row(const IntegratorState<J>& state, PropagationContext<J>& ctx, OrbitPropagation& out) {
    const CartesianState<J> jets{Epoch{state.t, TimeScale::TDB}, Origin::SolarSystemBarycenter, state.position,
                                 state.velocity, in.config.frame};
    // Fills the shared `sample`, overwriting the previous row's values, so the row below must copy
    // what it needs.
    extract_jet_sample(jets, first.parameter_covariance, *sample);
    to_barycentric_state(sample->state, ctx);
    const double epoch = mjd_tdb(sample->state.epoch);
    // The row carries a covariance only if the run was given one; the sensitivity row is pushed in
    // either case.
    out.rows.push_back(PropagatedRow{std::string(in.orbit_id), sample->state,
                                     first.has_covariance ? std::optional<Covariance6>(sample->covariance)
                                                          : std::nullopt});
    push_sensitivity_row(out.series, epoch, *sample);
  }

  void finish(std::vector<DenseSegment<J>> kept, OrbitPropagation& out) {
    if (record && !recorded.empty()) {
      DiagnosticsPass pass = first_order_diagnostics<N>(std::span<const IntegratorState<J>>(recorded),
                                                        in.config.diagnostics, in.initial.epoch.mjd, in.orbit_id,
                                                        in.object_id);
      out.diagnostics = std::move(pass.samples);
      for (EventRecord& e : pass.events) out.events.push_back(std::move(e));
    }
    recorded.clear();
    // With no kept segment `out.dense` stays unset; the diagnostics above do not depend on it.
    if (kept.empty()) return;
    std::array<double, N * N> covariance{};
    // Copies sizeof(covariance) bytes, that is N * N doubles (81 for N = 9), so the source must
    // hold at least that many.
    std::memcpy(covariance.data(), first.parameter_covariance.data(), sizeof(covariance));
    out.dense.emplace(DenseOutput::create<N>(std::move(kept), covariance, std::nullopt, legs_detail::dense_stamp(context)));
  }
};

}  // namespace

template <int N>
std::expected<void, PropagationError> run_first_order_legs(const LegInputs& inputs, const FirstOrderInputs& first,
                                                           PropagationContext<tavik::Jet1<N>>& context,
                                                           OrbitPropagation& out) {
  const DiagnosticsConfig& d = inputs.config.diagnostics;
  FirstOrderInstance<N> instance{inputs, first, context};
  // Any one of these three diagnostics turns state recording on; keyholes do not need it, being
  // handled step by step.
  instance.record = d.sensitivity || d.nonlinearity || d.lyapunov;
  return legs_detail::run_legs<tavik::Jet1<N>>(inputs, context, out, instance);
}

#define VORNALIS_FIRST_ORDER_INSTANTIATE(N)                                                                  \
  template std::expected<void, PropagationError> run_first_order_legs<N>(                                   \
      const LegInputs&, const FirstOrderInputs&, PropagationContext<tavik::Jet1<N>>&, OrbitPropagation&);
// The template is defined in this source file, so only the sizes listed here can be linked from
// elsewhere; another N needs its own line.
VORNALIS_FIRST_ORDER_INSTANTIATE(6)
VORNALIS_FIRST_ORDER_INSTANTIATE(9)
VORNALIS_FIRST_ORDER_INSTANTIATE(12)
VORNALIS_FIRST_ORDER_INSTANTIATE(15)
#undef VORNALIS_FIRST_ORDER_INSTANTIATE

}  // namespace vornalis
