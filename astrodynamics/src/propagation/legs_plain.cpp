// The plain-number instance of the propagation legs.
#include "propagation/legs_detail.hpp"

namespace vornalis {
namespace {

// Runs the propagation legs on plain doubles, with no partial derivatives and so no covariance in
// any row. The run function hands one instance to the shared leg driver; after_step records close
// approaches, push_row converts each state and appends a row, and finish wraps the kept segments.
struct PlainInstance {
  const LegInputs& in;

  bool record_states() const { return false; }

  void after_step(IntegrationOutput<double>& step, OrbitPropagation& out) {
    // The approaches are moved out of the step, so its list must not be read after this call.
    std::vector<EventRecord> approaches =
        record_close_approaches(std::move(step.close_approaches), in.config.events.body_filter, in.orbit_id,
                                in.object_id);
    for (EventRecord& r : approaches) out.close_approaches.push_back(std::move(r));
  }

  void push_row(const IntegratorState<double>& state, PropagationContext<double>& context, OrbitPropagation& out) {
    CartesianState<double> row_state;
    row_state.epoch = Epoch{state.t, TimeScale::TDB};
    row_state.frame = in.config.frame;
    row_state.position = state.position;
    row_state.velocity = state.velocity;
    to_barycentric_state(row_state, context);
    const double epoch = mjd_tdb(row_state.epoch);
    out.rows.push_back(PropagatedRow{std::string(in.orbit_id), row_state, std::nullopt});
    // Pushed with every row, so `out.series` gets an entry at this epoch although there are no
    // sensitivities.
    push_placeholder_row(out.series, epoch);
  }

  void finish(std::vector<DenseSegment<double>> kept, OrbitPropagation& out) {
    // Without kept segments `out.dense` stays unset.
    if (kept.empty()) return;
    out.dense.emplace(RetainedDenseOutput{dense_trajectory_from_segments(std::move(kept)), std::nullopt, nullptr});
  }
};

}  // namespace

std::expected<void, PropagationError> run_plain_legs(const LegInputs& inputs, PropagationContext<double>& context,
                                                     OrbitPropagation& out) {
  PlainInstance instance{inputs};
  return legs_detail::run_legs<double>(inputs, context, out, instance);
}

}  // namespace vornalis
