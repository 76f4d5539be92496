/*
 * Predicts optical observations of a single orbit and keeps, beside the assembled ephemeris, a
 * state, two transition matrices and a light time per observation. The orbit is brought to
 * Cartesian form and propagated once over the observation epochs plus one earlier epoch; each row
 * is then computed against the resulting dense trajectory. The shorter overload only supplies the
 * default propagator to the longer one, which does the work. Cache rows follow observer order, and
 * select_ephemeris_rows relies on that when it picks rows by position.
 */
#include "vornalis/ephemeris_generation/optical_ephemeris.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/propagation/propagate.hpp"

namespace vornalis {

namespace {

EphemerisError optical_propagation_failure(PropagationError error) {
  return EphemerisError{EphemerisError::Propagation{std::move(error)}};
}

// Used both for a failed epoch conversion and for a missing dense trajectory, so the two reach the
// caller as the same error kind and differ only in text.
EphemerisError optical_aberration_message(std::string text) {
  return EphemerisError{EphemerisError::Aberration{LightTimeError{LightTimeError::Propagation{std::move(text)}}}};
}

}  // namespace

std::expected<OpticalPrediction, EphemerisError> generate_optical_with_cache(const Orbits& orbits,
                                                                             std::span<const Observer> observers,
                                                                             const EphemerisData& data,
                                                                             const EphemerisConfig& config) {
  // The callable stays alive until the call below returns, so it is valid whether
  // OpticalPropagation copies it or merely refers to it.
  auto entry = [](const Orbits& o, std::span<const Epoch> e, const EphemerisData& d, const PropagationConfig& c) {
    return propagate(o, e, d, c);
  };
  return generate_optical_with_cache(orbits, observers, data, config, OpticalPropagation(entry));
}

std::expected<OpticalPrediction, EphemerisError> generate_optical_with_cache(const Orbits& orbits,
                                                                             std::span<const Observer> observers,
                                                                             const EphemerisData& data,
                                                                             const EphemerisConfig& config,
                                                                             OpticalPropagation propagation) {
  // Everything below reads entry 0 and the cache holds one orbit id, so a batch of any other size
  // stops here.
  if (orbits.size() != 1)
    internal_stop(fmt::format(
        "generate_optical_with_cache requires exactly one input orbit (got {}); use generate_optical for batch calls",
        orbits.size()));
  if (orbits.object_ids().size() != 1 || orbits.non_grav().size() != 1 || orbits.thrust().size() != 1 ||
      orbits.photometry().size() != 1)
    internal_stop("generate_optical_with_cache: the batch lacks the orbit's optional entries");
  const std::string& id = orbits.ids()[0];
  const OrbitState& input = orbits.states()[0];
  // Elements 0 to 2 and 3 to 5 are read below as position and velocity, which holds only for a
  // Cartesian state; other representations are converted first. The reported frame still comes
  // from the input.
  OrbitState cartesian = input;
  if (input.representation != Representation::Cartesian) {
    auto converted = cartesian_input_state(input, data);
    if (!converted)
      return std::unexpected(optical_propagation_failure(PropagationError{PropagationError::Transform{id, converted.error()}}));
    cartesian = std::move(*converted);
  }

  OpticalPrediction out;
  StmCache& cache = out.cache;
  cache.orbit_id = id;
  cache.object_id = orbits.object_ids()[0];
  cache.frame = input.frame;
  // No observation, nothing to predict: the propagation would have no finite span.
  if (observers.empty()) {
    out.result = assemble_ephemeris_result(EphemerisBlock{}, orbits);
    return out;
  }
  auto epochs_tdb = observer_epochs_tdb(observers);
  if (!epochs_tdb) return std::unexpected(optical_aberration_message(std::move(epochs_tdb.error())));

  const std::size_t n = observers.size();
  const std::array<double, 3> r = {cartesian.elements[0], cartesian.elements[1], cartesian.elements[2]};
  const std::array<double, 3> v = {cartesian.elements[3], cartesian.elements[4], cartesian.elements[5]};
  // The early return for no observers guarantees that there is an element to dereference here.
  const double t_min = *std::min_element(epochs_tdb->begin(), epochs_tdb->end());
  std::vector<Epoch> epochs;
  epochs.reserve(n + 1);
  for (const Observer& o : observers) epochs.push_back(o.state.epoch);
  // Light seen at t_min left the object earlier, so the trajectory must reach back before the
  // first observation. With 3 observers the list has 4 epochs, and index 3 is this padding epoch,
  // which never becomes a row.
  epochs.push_back(
      Epoch{t_min - light_time_pad(r, v, epochs_span_days(*epochs_tdb, mjd_tdb(cartesian.epoch))), TimeScale::TDB});
  // Both epoch lists must stay equal in length and order, since the index map below is built from
  // the TDB list while the propagation received the other.
  epochs_tdb->push_back(mjd_tdb(epochs.back()));

  auto batch = single_orbit_batch(orbits, 0, cartesian);
  if (!batch) return std::unexpected(optical_propagation_failure(std::move(batch.error())));
  auto result = propagation(*batch, epochs, data, ephemeris_propagation_config(config, epochs.size()));
  if (!result) return std::unexpected(optical_propagation_failure(std::move(result.error())));

  EphemerisBlock block;
  // Propagation notes enter the block first; assemble_ephemeris_result puts its own after them.
  for (PropagationNote& note : result->notes)
    block.notes.push_back(
        DiagnosticNote{DiagnosticNote::Propagation{std::make_shared<const PropagationNote>(std::move(note))}});
  if (!result->dense)
    return std::unexpected(optical_aberration_message("ephemeris propagation produced no dense trajectory cache"));
  // map[k] is the index, among the propagated states, of the one for observers[k]; those states
  // need not be in observer order.
  const std::vector<std::size_t> map = epoch_index_map(*epochs_tdb, n, mjd_tdb(cartesian.epoch));
  const std::size_t returned = result->states.size();
  // The padding epoch counts too: for 3 observers, 4 states are needed and 3 are an error. This
  // must precede the indexing through the map.
  if (returned <= n)
    return std::unexpected(optical_propagation_failure(PropagationError{PropagationError::NotImplemented{fmt::format(
        "propagation returned {} states but {} epochs were requested (propagation may have terminated early due to "
        "a stop event or epoch limit)",
        returned, n + 1)}}));

  const SpkCollection& spk = data.spk();
  // The view below is built from flags.view() and the address of rest, so both are named locals
  // that live through the row loop.
  const SecondOrderFlags flags = second_order_flags(*result);
  const ImpactRest rest = ImpactRest::of(result->events, Frame::EclipticJ2000, data.orientation());
  const DenseOrbitView view(result->dense->trajectory, spk, result->dense->dense_output.get(), flags.view(), &rest);
  const std::optional<PhotometricModel>& photometry = orbits.photometry()[0];
  // This holds a view of cache.object_id and pointers into cartesian and orbits, so none of these
  // may change or move while rows are computed. A null pointer means no covariance or no
  // photometric model.
  const EphemerisOrbit orbit{id, cache.object_id ? std::optional<std::string_view>(*cache.object_id) : std::nullopt,
                             input.frame, cartesian.covariance ? &*cartesian.covariance : nullptr,
                             photometry ? &*photometry : nullptr};
  const EphemerisRowSettings settings{config.max_light_time_iterations, config.light_time_tolerance_days,
                                      config.compute_diagnostics};

  block.reserve(n);
  cache.states.reserve(n);
  cache.stms.reserve(n);
  cache.stms_wide.reserve(n);
  cache.light_times.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const CartesianState<double>& s = result->states.coordinates[map[k]];
    // Rotation comes before the Sun's offset is added, because that offset is already in ICRF
    // axes.
    PositionVelocity<double> at_obs{ecliptic_to_icrf(s.position), ecliptic_to_icrf(s.velocity)};
    if (s.origin != Origin::SolarSystemBarycenter) {
      // A state that is not barycentric is shifted by the Sun's state relative to the solar system
      // barycentre, taken at the observation epoch. SPK values are in km and km/s: dividing by
      // kKmPerAu gives AU, and the factor 86400 turns seconds into days, so 30 km/s becomes about
      // 0.0173 AU/day.
      auto sun = spk.state(10, 0, (*epochs_tdb)[k]);
      if (!sun) return std::unexpected(EphemerisError{EphemerisError::Spk{std::move(sun.error())}});
      for (std::size_t j = 0; j < 3; ++j) {
        at_obs.position[j] += (*sun)[j] / kKmPerAu;
        at_obs.velocity[j] += (*sun)[j + 3] / kKmPerAu * 86400.0;
      }
    }
    TransitionMatrices matrices;
    const RowOverrides overrides{&at_obs, false, &matrices, true};
    auto row = compute_ephemeris_row(observers[k], orbit, view, map[k], settings, spk, block, overrides);
    if (!row) return std::unexpected(std::move(row.error()));
    // The row call has just appended to the block, so its last entries belong to this observer;
    // they must be read before the next row is added.
    cache.states.push_back(*block.retarded_state.back());
    cache.stms.push_back(matrices.stm);
    cache.stms_wide.push_back(matrices.stm_wide);
    cache.light_times.push_back(*block.light_time.back());
  }
  out.result = assemble_ephemeris_result(std::move(block), orbits);
  return out;
}

// Rows come out in the order of positions, and repeats are kept: {2, 0, 2} gives three rows. An
// empty list gives a cache with only the identifiers and frame.
StmCache select_ephemeris_rows(const StmCache& cache, std::span<const std::size_t> positions) {
  StmCache out;
  out.orbit_id = cache.orbit_id;
  out.object_id = cache.object_id;
  out.frame = cache.frame;
  out.states.reserve(positions.size());
  out.stms.reserve(positions.size());
  out.stms_wide.reserve(positions.size());
  out.light_times.reserve(positions.size());
  // The shortest column sets the bound, so an accepted index is valid in all four: with lengths 5,
  // 5, 4 and 5, index 4 stops.
  const std::size_t n = std::min({cache.states.size(), cache.stms.size(), cache.stms_wide.size(),
                                  cache.light_times.size()});
  for (const std::size_t p : positions) {
    if (p >= n) internal_stop(fmt::format("index out of bounds: the len is {} but the index is {}", n, p));
    out.states.push_back(cache.states[p]);
    out.stms.push_back(cache.stms[p]);
    out.stms_wide.push_back(cache.stms_wide[p]);
    out.light_times.push_back(cache.light_times[p]);
  }
  return out;
}

}  // namespace vornalis
