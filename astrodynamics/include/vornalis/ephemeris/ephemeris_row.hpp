// One ephemeris row: what one observer at one epoch sees of one propagated
// orbit. Light time by Newton iteration against the trajectory (with a linear
// fallback), the astrometric topocentric position (light time only: no stellar
// aberration, no deflection), range, right ascension, declination and their
// rates in ICRF, and the covariance and sensitivities of those six values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "tavik/jets.hpp"
#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/coordinates/frame.hpp"
#include "vornalis/development_ephemeris/spk.hpp"
#include "vornalis/events/impact_rest.hpp"
#include "vornalis/ephemeris_generation/ephemeris_error.hpp"
#include "vornalis/ephemeris_result/ephemeris_result.hpp"
#include "vornalis/integrators/dense_output.hpp"
#include "vornalis/integrators/dense_trajectory.hpp"
#include "vornalis/observers/observer.hpp"
#include "vornalis/orbits/orbits.hpp"
#include "vornalis/orbits/two_body.hpp"
#include "vornalis/states/cartesian_state.hpp"

namespace vornalis {

inline constexpr double kSpeedOfLightAuPerDay = 173.1446326742403;
// The light-time iteration gives up once the distance exceeds this multiple of
// its first value.
inline constexpr double kLightTimeDivergenceFactor = 10.0;

using Matrix6x9 = std::array<double, 54>;  // row-major
using Tensor6x6x6Row = std::array<double, 216>;

// The state-transition matrices of a run at an epoch, both ecliptic and from
// the orbit's epoch; each absent when the run did not keep it.
struct TransitionMatrices {
  std::optional<Matrix6> stm;  // d(state at t)/d(initial state)
  // The first nine columns of the wide matrix: the initial state, then A1,
  // A2, A3.
  std::optional<Matrix6x9> stm_wide;
};

// What a row reads of a propagated orbit. The propagation result implements it
// over its dense trajectory and state-transition cache; tests implement it over
// analytic orbits.
class PropagatedOrbit {
 public:
  virtual ~PropagatedOrbit() = default;
  // The object's position (AU) and velocity (AU/day) about the barycentre in
  // the ecliptic of J2000 at a TDB date, or none outside the run's span.
  virtual std::optional<PositionVelocity<double>> barycentric_ecliptic_state(double mjd_tdb) const = 0;
  // Both matrices at a TDB date in one lookup; the narrow one only when
  // `with_stm` (rows need it only for an orbit with a covariance).
  virtual TransitionMatrices transition_matrices(double mjd_tdb, bool with_stm) const = 0;
  // Whether the run kept a second-order tensor at this index of its per-epoch
  // lists.
  virtual bool has_second_order(std::size_t epoch_index) const = 0;
};

// A propagation run's dense trajectory (about the origins its segments carry,
// re-centred with the kernels), its optional first-order dense output for the
// state-transition matrices, and the per-epoch flags of its second-order
// tensors. Everything is borrowed and must outlive the view.
class DenseOrbitView final : public PropagatedOrbit {
 public:
  // `rest`: the orbit's resting states beyond its impacts (in the ecliptic of
  // J2000), where its integration ended; none: the trajectory is all.
  DenseOrbitView(const DenseTrajectory<double>& trajectory, const SpkCollection& spk,
                 const DenseOutput* dense_output = nullptr, std::span<const bool> second_order = {},
                 const ImpactRest* rest = nullptr)
      : trajectory_(trajectory), spk_(spk), dense_output_(dense_output), second_order_(second_order), rest_(rest) {}

  std::optional<PositionVelocity<double>> barycentric_ecliptic_state(double mjd_tdb) const override;
  // Both from one evaluation of the first-order dense output; the wide matrix
  // when the run carried more than the six state variables.
  TransitionMatrices transition_matrices(double mjd_tdb, bool with_stm) const override;
  bool has_second_order(std::size_t epoch_index) const override;

 private:
  const DenseTrajectory<double>& trajectory_;
  const SpkCollection& spk_;
  const DenseOutput* dense_output_;
  std::span<const bool> second_order_;
  const ImpactRest* rest_;
};

// The orbit a row belongs to, as the generators prepared it (Cartesian).
struct EphemerisOrbit {
  std::string_view orbit_id;
  std::optional<std::string_view> object_id;
  Frame frame = Frame::ICRF;                       // of the orbit's input state
  const Matrix6* covariance = nullptr;             // of the input state, if any
  const PhotometricModel* photometry = nullptr;    // if any
};

struct EphemerisRowSettings {
  std::uint64_t max_light_time_iterations = 3;
  double light_time_tolerance_days = 1e-10;
  bool compute_diagnostics = false;
};

struct AberratedState {
  CartesianState<double> state;  // emission epoch (TDB), barycentric, ICRF
  double light_time = 0.0;       // days
};

// The target where it was when the light reaching the observer at t_obs left
// it: Newton passes on tau - |P(t_obs - tau) - O| / c from tau0 = |P0 - O| / c
// (the observer kept at t_obs), converged when a step is below the tolerance
// (strictly); after N passes without convergence, with N = 0, or once the
// distance exceeds ten times its first value, one Newton step on the target
// moved linearly from (p0, v0). Fails only when the trajectory does not cover a
// light-time epoch.
std::expected<AberratedState, EphemerisError> aberrated_state(double t_obs, const std::array<double, 3>& observer,
                                                              const PositionVelocity<double>& at_observer_epoch,
                                                              const PropagatedOrbit& orbit,
                                                              std::uint64_t max_iterations, double tolerance);

// The aberrated state seen from the observer: the observer's epoch and code,
// position and velocity differences, ICRF. Both must be barycentric ICRF
// states, otherwise an internal stop.
CartesianState<double> topocentric_from_aberrated(const CartesianState<double>& aberrated, const Observer& observer);

// (rho, ra, dec, vrho, vra, vdec) of a Cartesian position and velocity; ra in
// [0, 2 pi); at the origin all six are 0, on the pole both rates are 0.
std::array<double, 6> spherical_values(const std::array<double, 6>& cartesian);
// The same with its 6x6 Jacobian (row = spherical value), on first-order jets.
std::array<double, 6> spherical_values_with_jacobian(const std::array<double, 6>& cartesian, Matrix6& jacobian);
// d2(spherical value i)/d(x_j) d(x_k) at [i * 36 + j * 6 + k], on second-order
// jets.
Tensor6x6x6Row cartesian_to_spherical_hessian(const std::array<double, 6>& cartesian);

// A 6x9 Jacobian whose state columns are with respect to an ecliptic initial
// state and whose rows are ecliptic, turned into ICRF rows, and for an ICRF
// orbit into ICRF columns (A1..A3 columns kept). Other frames come back
// unchanged (rows refuse such orbits before they get here).
Matrix6x9 rotate_state_jacobian(Frame frame, const Matrix6x9& jacobian);
// A B for A 6x6 and B 6x9.
Matrix6x9 mat6_times_jacobian6x9(const Matrix6& a, const Matrix6x9& b);

// An ecliptic state-transition matrix (ecliptic correction to ecliptic
// change) as the map from a correction in the orbit's frame to a change of the
// ICRF state: R Phi R^T for ICRF, R Phi for EclipticJ2000, Phi for any other
// frame.
Matrix6 rotate_state_transition(Frame frame, const Matrix6& phi);

// The sensitivity S = J Phi' of a spherical row and its covariance S P0 S^T.
struct RowSensitivity {
  Matrix6 sensitivity;
  Matrix6 covariance;
};
// From the spherical Jacobian J of the row and an already rotated Phi'.
RowSensitivity row_covariance_and_sensitivity(const Matrix6& spherical_jacobian, const Matrix6& rotated_phi,
                                              const Matrix6& covariance);
// From the topocentric state of the row and an ecliptic Phi, rotated for the
// orbit's frame as `rotate_state_transition` does.
RowSensitivity row_covariance_and_sensitivity(Frame frame, const CartesianState<double>& topocentric,
                                              const Matrix6& phi, const Matrix6& covariance);

// The six numbers of a Cartesian state, position first.
std::array<double, 6> cartesian_values(const CartesianState<double>& s);
// The topocentric state with its six numbers replaced by the spherical values.
CartesianState<double> spherical_row(const CartesianState<double>& topocentric, const std::array<double, 6>& values);

// The light time moves with a correction. `map` (6 rows of K, row-major)
// takes a correction to the change of the target's state at a fixed epoch; the
// light that leaves the target at t_e and reaches a receiver fixed in place
// and time, c (t_r - t_e) = |r(t_e) - receiver|, then leaves at
// dt_e = -u . dr / (c + u . v) later (u the unit vector from the receiver to
// the target, v and a the target's velocity and acceleration at t_e), and the
// state it shows moves by (v, a) dt_e more. Adds that motion to `map` and
// returns dt_e per column. Every vector in the axes of the map's rows.
template <std::size_t K>
std::array<double, K> add_emission_epoch_motion(std::array<double, 6 * K>& map, const std::array<double, 3>& unit,
                                                const std::array<double, 3>& velocity,
                                                const std::array<double, 3>& acceleration) {
  const double denominator =
      kSpeedOfLightAuPerDay + unit[0] * velocity[0] + unit[1] * velocity[1] + unit[2] * velocity[2];
  std::array<double, K> dt{};
  for (std::size_t j = 0; j < K; ++j)
    dt[j] = -(unit[0] * map[j] + unit[1] * map[K + j] + unit[2] * map[2 * K + j]) / denominator;
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t j = 0; j < K; ++j) {
      map[k * K + j] += velocity[k] * dt[j];
      map[(k + 3) * K + j] += acceleration[k] * dt[j];
    }
  return dt;
}

// The mean acceleration between two velocities `dt` days apart (later minus
// earlier); zero over no interval. The light-time corrections need it only to
// a relative tau * |da/dt| / |a|.
inline std::array<double, 3> mean_acceleration(const std::array<double, 3>& earlier,
                                               const std::array<double, 3>& later, double dt) {
  if (!(dt > 0.0)) return {0.0, 0.0, 0.0};
  return {(later[0] - earlier[0]) / dt, (later[1] - earlier[1]) / dt, (later[2] - earlier[2]) / dt};
}

// Appends the orbit identifier, spherical row, covariance, observer (its frame
// set to ICRF), light time and 6x6 sensitivity of one row. Every other column
// of the block is the caller's to append.
void push_ephemeris_row(EphemerisBlock& block, std::string_view orbit_id, const CartesianState<double>& row,
                        const std::optional<Matrix6>& covariance, const Observer& observer,
                        std::optional<double> light_time, const std::optional<Matrix6>& sensitivity);

// Computes the row of `observer` and appends it to `block`, or fails with
// nothing appended. `epoch_index` is where the observer's epoch lies in the
// run's per-epoch lists. With diagnostics the observing geometry is added from
// the kernels in `spk` (Sun, Earth, Moon).
//
// NOTE: an orbit whose frame is neither ICRF nor EclipticJ2000 is refused with
// the propagation's transform error ("Unsupported frame rotation: <frame> →
// EclipticJ2000"): its covariance would be combined with ecliptic
// state-transition matrices and its sensitivities labelled with axes they are
// not in.
std::expected<void, EphemerisError> compute_ephemeris_row(const Observer& observer, const EphemerisOrbit& orbit,
                                                          const PropagatedOrbit& propagated,
                                                          std::size_t epoch_index,
                                                          const EphemerisRowSettings& settings,
                                                          const SpkCollection& spk, EphemerisBlock& block);

// What the orbit-determination predictor changes in a row.
struct RowOverrides {
  // The target at the observer's epoch (barycentric ICRF), in place of the
  // trajectory's: the propagation's own output state there.
  const PositionVelocity<double>* at_observer_epoch = nullptr;
  bool retarded_covariance = true;
  // Receives both matrices; the narrow one is then looked up whether or not
  // the orbit has a covariance.
  TransitionMatrices* matrices = nullptr;
  // The matrices (and so the sensitivities and the covariance) follow the
  // light time: taken at the emission epoch rather than the observer's, and
  // moved along the target's motion by the change of the emission epoch with
  // the correction (`add_emission_epoch_motion`). A fit's partials need it:
  // without it a short arc of a close object gets covariances tens of per cent
  // off.
  bool light_time_partials = false;
};
std::expected<void, EphemerisError> compute_ephemeris_row(const Observer& observer, const EphemerisOrbit& orbit,
                                                          const PropagatedOrbit& propagated,
                                                          std::size_t epoch_index,
                                                          const EphemerisRowSettings& settings,
                                                          const SpkCollection& spk, EphemerisBlock& block,
                                                          const RowOverrides& overrides);

}  // namespace vornalis
