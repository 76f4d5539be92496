/*
 * Turns C orbit records into core orbits, and core states back into C records. Each orbit passes
 * through state_from_c, which settles the codes, then orbit_values_problem, which judges the
 * numbers still in degrees, and only then is it converted to radians and pushed. The
 * non-gravitational model is attached last, at the index of the orbit just pushed. The first
 * failure returns at once, and the partly built batch is dropped with it.
 */
#include "lib/orbit_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "lib/value_checks.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis::capi {
namespace {

CoreError invalid_argument(std::string text) { return CoreError{CoreError::InvalidArgument{std::move(text)}}; }

}  // namespace

// The value checks call this too, so the model they judge is built by the same rules as the one
// stored. With A1 to A3 all zero, the law's parameters and the time offset are ignored, whatever
// they hold.
std::optional<NonGravModel> non_grav_from_c(const VornalisOrbit& record, bool with_covariance) {
  if (record.a1 == 0.0 && record.a2 == 0.0 && record.a3 == 0.0) return std::nullopt;
  NonGravModel model;  // GModel with alpha 1, r0 1, m 2, n 0, k 0
  // The five law parameters count as one group: all zero keeps the defaults, but one nonzero value
  // takes all five as given. A record with only ng_r0 = 2.5 therefore gets alpha 0, not 1.
  const bool law_given = !(record.ng_alpha == 0.0 && record.ng_r0 == 0.0 && record.ng_m == 0.0 &&
                           record.ng_n == 0.0 && record.ng_k == 0.0);
  if (law_given) {
    model.alpha = record.ng_alpha;
    model.r0 = record.ng_r0;
    model.m = record.ng_m;
    model.n = record.ng_n;
    model.k = record.ng_k;
  }
  model.a1 = record.a1;
  model.a2 = record.a2;
  model.a3 = record.a3;
  // NOTE: the time offset is part of the model itself: without it a delayed
  // comet would be propagated as an undelayed one.
  if (std::isfinite(record.non_grav_dt)) model.dt = record.non_grav_dt;
  if (with_covariance) {
    if (record.has_non_grav_cov != 0) {
      std::array<double, 9> cov{};
      std::copy(std::begin(record.non_grav_cov), std::end(record.non_grav_cov), cov.begin());
      model.covariance = cov;
    }
  }
  return model;
}

std::optional<Frame> frame_from_code(std::int32_t code) noexcept {
  // The unsigned cast lets one comparison refuse both ends: -1 becomes 4294967295, which is above
  // 2. The cast below relies on the enumerators having the same numbers as the codes.
  if (static_cast<std::uint32_t>(code) > 2) return std::nullopt;
  return static_cast<Frame>(code);
}

std::optional<Representation> representation_from_code(std::int32_t code) noexcept {
  if (static_cast<std::uint32_t>(code) > 3) return std::nullopt;
  return static_cast<Representation>(code);
}

// Only the three codes are judged here; a NaN element or epoch passes through, so callers run
// orbit_values_problem afterwards.
std::expected<OrbitState, CoreError> state_from_c(const VornalisCoordinateState& record) {
  const auto frame = frame_from_code(record.frame);
  if (!frame) return std::unexpected(invalid_argument(fmt::format("unknown frame code: {}", record.frame)));
  const auto origin = origin_from_naif_id(record.origin);
  if (!origin) return std::unexpected(invalid_argument(fmt::format("unknown NAIF ID: {}", record.origin)));
  const auto representation = representation_from_code(record.representation);
  if (!representation)
    return std::unexpected(invalid_argument(fmt::format("unknown representation code: {}", record.representation)));

  OrbitState state;
  state.representation = *representation;
  state.epoch = Epoch{record.epoch_mjd_tdb, TimeScale::TDB};
  state.origin = *origin;
  std::copy(std::begin(record.elements), std::end(record.elements), state.elements.begin());
  state.frame = *frame;
  if (record.has_covariance != 0) {
    std::array<double, 36> cov{};
    std::copy(std::begin(record.covariance), std::end(record.covariance), cov.begin());
    state.covariance = cov;
  }
  return state;
}

// Angles are not converted, so a state held in radians must be brought to degrees before it comes
// here.
VornalisCoordinateState state_to_c(const OrbitState& state) {
  VornalisCoordinateState record{};
  record.epoch_mjd_tdb = mjd_tdb(state.epoch);
  record.origin = state.origin.naif_id();
  std::copy(state.elements.begin(), state.elements.end(), std::begin(record.elements));
  if (state.covariance) {
    std::copy(state.covariance->begin(), state.covariance->end(), std::begin(record.covariance));
    record.has_covariance = 1;
  }
  record.representation = static_cast<std::int32_t>(state.representation);
  record.frame = static_cast<std::int32_t>(state.frame);
  return record;
}

std::expected<Orbits, std::string> single_orbit_from_c(const VornalisOrbit& record, std::string id,
                                                      const EphemerisData* data) {
  auto state = state_from_c(record.state);
  if (!state) return std::unexpected("orbit conversion: " + state.error().message());
  if (auto problem = orbit_values_problem(record, /*with_non_grav_covariance=*/true, data))
    return std::unexpected("orbit conversion: " + *problem);
  Orbits orbits;
  if (auto pushed = orbits.push(std::move(id), state->to_radians()); !pushed)
    return std::unexpected("orbit push: " + pushed.error().message());
  // The batch was empty before the push, so this orbit sits at index 0; the entry can be set only
  // once the push has succeeded.
  orbits.non_grav()[0] = non_grav_from_c(record, /*with_covariance=*/true);
  return orbits;
}

// An empty span gives an empty batch, not an error.
std::expected<Orbits, std::string> orbits_from_c_batch(std::span<const VornalisOrbit> records,
                                                      const EphemerisData* data) {
  Orbits orbits;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto state = state_from_c(records[i].state);
    if (!state) return std::unexpected(fmt::format("orbit {}: {}", i, state.error().message()));
    // The parameter covariance is left out of both the check and the model below, so a bad one
    // does not refuse the record.
    if (auto problem = orbit_values_problem(records[i], /*with_non_grav_covariance=*/false, data))
      return std::unexpected(fmt::format("orbit {}: {}", i, *problem));
    if (auto pushed = orbits.push(fmt::format("orbit_{}", i), state->to_radians()); !pushed)
      return std::unexpected(fmt::format("orbit {}: {}", i, pushed.error().message()));
    // Every earlier pass pushed exactly one orbit or returned, so record i is also orbit i of the
    // batch.
    orbits.non_grav()[i] = non_grav_from_c(records[i], /*with_covariance=*/false);
  }
  return orbits;
}

}  // namespace vornalis::capi
