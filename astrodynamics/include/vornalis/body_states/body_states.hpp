// States of solar-system bodies from the SPK kernels, in the engine's units
// (AU, AU/day): the barycentric state of an origin, one body relative to
// another, batches over epochs, and the propagated object itself read from a
// run's dense output and re-centred with the kernels.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vornalis/body_states/dense_state.hpp"
#include "vornalis/body_states/spk_translation_error.hpp"
#include "vornalis/coordinates/frame.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/core/core_error.hpp"
#include "vornalis/development_ephemeris/spk.hpp"
#include "vornalis/development_ephemeris/spk_error.hpp"
#include "vornalis/orbits/two_body.hpp"
#include "vornalis/states/cartesian_state.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

// A kernel state (km, km/s) in AU and AU/day: position / 149597870.7,
// velocity / 149597870.7 * 86400.
PositionVelocity<double> spk_state_to_au(const SpkState& state) noexcept;

// The state of an origin relative to the solar-system barycentre (km, km/s,
// ICRF) as the sum of fixed kernel hops, each looked up in its own orientation
// only: Sun (10, 0); Mercury (199, 1), (1, 0); Venus (299, 2), (2, 0); Earth
// (399, 3), (3, 0); Moon (301, 3), (3, 0); the barycentres of Mars to Pluto
// (4..9, 0); asteroid n (2000000 + n, 10), (10, 0). The barycentre itself is
// zero without a lookup. An observatory gets the Earth's chain: re-centring on
// a site must not come here (see `change_origin`).
// A pair without segments is `MissingSegment`; a pair whose segments do not
// cover the epoch is `SPK(EpochOutOfRange)`. Allocates nothing.
std::expected<SpkState, SpkTranslationError> origin_state(const SpkCollection& spk, const Origin& origin,
                                                          double mjd_tdb);

// `target` relative to `center` in ICRF or EclipticJ2000, AU and AU/day. A
// failed lookup stops the request ("SPK evaluation failed for body state
// lookup: " and the lookup error's debug form), and so does any other frame.
PositionVelocity<double> body_state_au(const SpkCollection& spk, std::int32_t target, std::int32_t center, Frame frame,
                                       double mjd_tdb);

// The state of `target` relative to `center` at the TDB date of `epoch`, in
// AU and AU/day. EclipticJ2000 and Galactic rotate the kernel's ICRF axes;
// ICRF and ITRF93 keep them and are marked ICRF (no Earth rotation here). The
// result keeps the caller's epoch and has `center` as its origin. An
// observatory has no NAIF id: asking stops the request.
std::expected<CartesianState<double>, SpkError> body_state(const SpkCollection& spk, const Origin& target,
                                                           const Origin& center, const Epoch& epoch, Frame frame);

// One row of a batch of body states.
struct BodyStateRow {
  std::string id;                         // the target origin's debug text
  std::optional<std::string> object_id;   // none for body states
  CartesianState<double> state;
  std::optional<std::array<double, 36>> covariance;  // none for body states
};

// `body_state` at each epoch in order. The first failing epoch drops the rows
// built so far and gives `InvalidArgument` carrying the lookup's message.
std::expected<std::vector<BodyStateRow>, CoreError> collect_body_states(const SpkCollection& spk,
                                                                        const Origin& target, const Origin& center,
                                                                        std::span<const Epoch> epochs, Frame frame);

// A dense trajectory as the body-state lookup reads it: a free function
// `dense_state_at(trajectory, mjd_tdb)` that gives none outside its coverage.
template <class Trajectory>
concept DenseStateSource = requires(const Trajectory& trajectory, double mjd_tdb) {
  { dense_state_at(trajectory, mjd_tdb) } -> std::same_as<std::optional<DenseState>>;
};

// A dense sample made barycentric in EclipticJ2000: a sample without origin is
// returned as it is, one about a body gets that body's barycentric state from
// `body_state_au` (EclipticJ2000) added, with its stops. An observatory origin
// stops the request (it has no NAIF id). None stays none.
std::optional<PositionVelocity<double>> barycentric_dense_state(const std::optional<DenseState>& sample,
                                                                const SpkCollection& spk, double mjd_tdb);

// The propagated object's barycentric EclipticJ2000 state at an epoch, or none
// when the trajectory does not reach it. The trajectory must hold
// EclipticJ2000 states: the kernel offset is rotated into that frame.
template <DenseStateSource Trajectory>
std::optional<PositionVelocity<double>> body_state_dense_or_spk(const Trajectory& trajectory, const SpkCollection& spk,
                                                                double mjd_tdb) {
  return barycentric_dense_state(dense_state_at(trajectory, mjd_tdb), spk, mjd_tdb);
}

}  // namespace vornalis
