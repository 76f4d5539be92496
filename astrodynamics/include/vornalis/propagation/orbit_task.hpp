// One orbit of a batch: its task on the batch's pool (the worker context and
// the automatic method's two passes), the per-orbit propagation with its
// choice of instance, and the steps that every propagation leg shares: the
// target split, the output re-centring, the stop checks, the thinning of kept
// dense segments and the close-approach records of plain runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornalis/events/typed_event.hpp"
#include "vornalis/integrators/dense.hpp"
#include "vornalis/integrators/dense_output.hpp"
#include "vornalis/integrators/dense_trajectory.hpp"
#include "vornalis/integrators/propagation_context.hpp"
#include "vornalis/propagation/propagate.hpp"

namespace vornalis {

// Builds the orbit's own propagation context and propagates orbit i; the
// automatic method runs a first-order pass first and the full settings again
// when an impact record of that pass calls for it.
OrbitTaskResult propagate_orbit_task(const BatchInputs& inputs, std::size_t i);

// The state a run of the orbit starts from: Cartesian about the barycentre
// in `frame`, or the refusal of a state that cannot be converted or moves at
// or above the speed of light there.
std::expected<OrbitState, PropagationError> starting_state(std::string_view orbit_id, const OrbitState& state,
                                                           const DynamicalSystem& system, Frame frame);

// Propagates one orbit to the targets (MJD TDB, the batch's order) on the
// worker's context.
OrbitTaskResult propagate_orbit(std::string_view orbit_id, const std::optional<std::string>& object_id,
                                const OrbitState& state, std::span<const double> epochs_tdb,
                                PropagationContextBase& context, const PropagationConfig& config);

// Whether the automatic method runs the orbit again: some impact record of the
// first pass has ip_linear strictly above ip_threshold_percent / 100, or a
// start_conic_nonlinearity at or above the method's linear threshold (a NaN
// never qualifies).
bool auto_rerun_needed(std::span<const ImpactRecord> impacts, double ip_threshold_percent, double threshold_linear);

// The automatic method's regime analysis: every row takes the highest kind
// of the close-approach windows that contain it, from each window's
// nonlinearity index kappa over the impact records of its body and span;
// each window with kappa >= threshold_linear adds a regime-change event at
// its start and end. A stay in a zone that the run cuts (the zone is not
// left before the run's last epoch, or was entered before its first; t0 is
// the epoch both legs start from) makes a window up to that end of the run,
// without a regime-change event at the cut end. The event list is sorted by
// epoch before and after.
void resolve_auto_kinds(OrbitPropagation& out, double t0, const UncertaintyMethod::Auto& method,
                        std::string_view orbit_id, const std::optional<std::string>& object_id);

// The generic propagation machinery's instances that the dispatch chooses.
enum class PropagationInstance : std::uint8_t {
  MonteCarlo,
  SecondOrder9,
  ThirdOrder9,
  ThirdOrder6,
  FirstOrder6,  // with the state's covariance, all zero without one
  FirstOrder9,
  FirstOrder12,
  FirstOrder15,
  SecondOrder6,
  Plain,
};

// The instance for a method, whether the state has a covariance, whether the
// non-gravitational covariance is present, the number of thrust corrections
// with a covariance and `compute_stm`; the first matching rule wins. Refusals
// are `NotImplemented`.
std::expected<PropagationInstance, PropagationError> choose_instance(const UncertaintyMethod& method,
                                                                     bool has_covariance, bool non_grav_covariance,
                                                                     std::size_t n_thrust_corrections,
                                                                     bool compute_stm, std::string_view orbit_id);

// The targets at or after t0 in ascending order and those before it in
// descending order; NaN targets are dropped. Stable.
struct TargetSplit {
  std::vector<double> forward;
  std::vector<double> backward;
};
TargetSplit split_targets(std::span<const double> epochs_tdb, double t0);

// Appends a row without sensitivity: the epoch, an all-zero STM, every
// optional tensor absent.
void push_placeholder_row(SensitivitySeries& series, double epoch_tdb);

// Re-expresses a state integrated about the context's current origin about
// the barycentre, in the state's frame; the state's origin becomes the
// barycentre.
void to_barycentric_state(CartesianState<double>& state, const PropagationContextBase& context);

// The runtime record of a stop condition.
struct StopTracker {
  std::optional<EventRecord> stop_event;
  StopCondition condition;
  std::optional<Origin> zone_body;
  bool has_covariance = false;
  bool waiting_for_zone_exit = false;
  bool stopped = false;
};

// The stop checks after a target reached by integration: first on the events
// appended since the previous check, then on the close-approach records.
void scan_stop_events(StopTracker& tracker, std::span<const EventRecord> events);
void scan_stop_close_approaches(StopTracker& tracker, std::span<const EventRecord> close_approaches);

// The kept dense segments of one orbit run, shared by its legs, thinned once
// half of the budget is used.
template <class T>
struct DenseBudget {
  std::vector<DenseSegment<T>> kept;
  std::uint64_t limit = 0;
  double t_last = -std::numeric_limits<double>::infinity();  // start of the last kept segment
};
template <class T>
void keep_dense_segment(DenseBudget<T>& budget, DenseSegment<T> segment);

// Close-approach records of a run, filtered by body; only the plain parts of
// the detected approaches are read.
template <class T>
std::vector<EventRecord> record_close_approaches(std::vector<TypedEvent<T>> detected,
                                                 const std::optional<std::vector<Origin>>& body_filter,
                                                 std::string_view orbit_id,
                                                 const std::optional<std::string>& object_id);

// The body whose surface encloses a start for certain: below the surface the
// impact detector meets (an oblate body's ellipsoid along the start's
// direction) by more than the rounding of the start's conversion to the
// barycentre. Such a start is an impact at its own epoch, whatever its
// latitude and velocity: the object is in the body, and the force at its
// centre is singular. A start on the surface is the detectors' (it hits at
// its epoch when heading down in the run's direction, and where it falls
// back when heading up). Bodies without a radius or a state at the epoch are
// skipped.
struct StartInsideBody {
  Origin body = Origin::SolarSystemBarycenter;
  std::string name;
  double distance = 0.0;                    // AU from the centre
  std::array<double, 3> relative_position{};  // AU, about the body
  std::array<double, 3> relative_velocity{};  // AU/day
  EventBody event_body;                       // the body as the detectors see it
  BodyState body_state;                       // the body's barycentric state at the start
};
std::optional<StartInsideBody> start_inside_body(const PropagationContextBase& context,
                                                 const CartesianState<double>& state, double t0);

// What one orbit's legs read.
struct LegInputs {
  std::string_view orbit_id;
  const std::optional<std::string>& object_id;
  const CartesianState<double>& initial;  // barycentric, output frame, epoch TDB
  std::span<const double> forward;        // ascending
  std::span<const double> backward;       // descending
  const PropagationConfig& config;
  StopTracker* tracker;  // null without a stop condition
  // Whether a forward leg that hit a body goes on to its closest approach to
  // it: its record is read after the run (impact probabilities from a
  // covariance, the Monte Carlo tallies, the encounter sampling). Otherwise
  // the leg ends at the impact.
  bool closest_approach_after_impact = true;
};

// The plain-number legs: forward, then backward from the initial state again;
// rows, placeholder sensitivity rows, events and close-approach records are
// appended to `out`.
std::expected<void, PropagationError> run_plain_legs(const LegInputs& inputs, PropagationContext<double>& context,
                                                     OrbitPropagation& out);

// What a first-order run reads besides the legs' inputs.
struct FirstOrderInputs {
  std::span<const double> parameter_covariance;  // N x N, row-major, jet variables' order
  const Covariance6& initial_covariance;         // of the initial Cartesian state, zeros without one
  bool has_covariance;                           // rows carry a covariance; impacts and Jacobi sigmas
};

// The first-order legs on jets in N = 6, 9, 12 or 15 variables: rows with
// their covariance and sensitivity rows, events, close approaches, the capture
// events' Jacobi sigmas, the diagnostics pass and the retained dense output.
template <int N>
std::expected<void, PropagationError> run_first_order_legs(const LegInputs& inputs, const FirstOrderInputs& first,
                                                           PropagationContext<tavik::Jet1<N>>& context,
                                                           OrbitPropagation& out);

// The second-order legs in the six state variables: rows with the mapped
// covariance, sensitivity rows with the STM and STT, the bifurcation and
// Gaussian-mixture steps at close approaches, the diagnostics pass and the
// retained dense output.
std::expected<void, PropagationError> run_second_order_legs(const LegInputs& inputs, const Covariance6& p0,
                                                            PropagationContext<tavik::Jet2<6>>& context,
                                                            OrbitPropagation& out);

// The third-order legs in the six state variables: rows with the linearly
// mapped covariance, sensitivity rows with the STM, STT and STT3, the
// bifurcation step and the third-order impact records at close approaches,
// and the retained first-order dense output of the truncated segments.
std::expected<void, PropagationError> run_third_order_legs(const LegInputs& inputs, const Covariance6& p0,
                                                           PropagationContext<tavik::Jet3<6>>& context,
                                                           OrbitPropagation& out);

// The legs on jets of order 2 or 3 in nine variables (the state and A1..A3,
// whose jet indices the caller has set in the context; they are cleared
// again at the end): rows mapped from the 9 x 9 covariance, wide sensitivity
// rows, the Gaussian-mixture step (after the bifurcation step on third order)
// and a first-order dense output of the runs' truncated segments.
template <int Order>
std::expected<void, PropagationError> run_nine_variable_legs(const LegInputs& inputs,
                                                             std::span<const double, 81> covariance,
                                                             PropagationContext<tavik::Jet<Order, 9>>& context,
                                                             OrbitPropagation& out);
extern template std::expected<void, PropagationError> run_nine_variable_legs<2>(
    const LegInputs&, std::span<const double, 81>, PropagationContext<tavik::Jet2<9>>&, OrbitPropagation&);
extern template std::expected<void, PropagationError> run_nine_variable_legs<3>(
    const LegInputs&, std::span<const double, 81>, PropagationContext<tavik::Jet3<9>>&, OrbitPropagation&);

// The retained dense output of a second-order run: the plain trajectory and
// a first-order six-variable `DenseOutput` of the first-order truncations of
// the run's segments, beside the second-order trajectory as given.
RetainedDenseOutput build_second_order_dense_output(std::vector<DenseSegment<tavik::Jet1<6>>> first_order,
                                                    const Covariance6& p0,
                                                    std::optional<DenseTrajectory<tavik::Jet2<6>>> second_order,
                                                    const DenseOutputStamp& stamp);

#define VORNALIS_FIRST_ORDER_EXTERN(N)                                                                           \
  extern template std::expected<void, PropagationError> run_first_order_legs<N>(                                \
      const LegInputs&, const FirstOrderInputs&, PropagationContext<tavik::Jet1<N>>&, OrbitPropagation&);
VORNALIS_FIRST_ORDER_EXTERN(6)
VORNALIS_FIRST_ORDER_EXTERN(9)
VORNALIS_FIRST_ORDER_EXTERN(12)
VORNALIS_FIRST_ORDER_EXTERN(15)
#undef VORNALIS_FIRST_ORDER_EXTERN

#define VORNALIS_RECORD_CA_EXTERN(T)                                                                         \
  extern template std::vector<EventRecord> record_close_approaches<T>(                                       \
      std::vector<TypedEvent<T>>, const std::optional<std::vector<Origin>>&, std::string_view,                \
      const std::optional<std::string>&);
VORNALIS_PROPAGATION_SCALARS(VORNALIS_RECORD_CA_EXTERN)
#undef VORNALIS_RECORD_CA_EXTERN

#define VORNALIS_KEEP_DENSE_EXTERN(T) extern template void keep_dense_segment<T>(DenseBudget<T>&, DenseSegment<T>);
VORNALIS_PROPAGATION_SCALARS(VORNALIS_KEEP_DENSE_EXTERN)
#undef VORNALIS_KEEP_DENSE_EXTERN

}  // namespace vornalis
