/*
 * Looks up body states in an SPK collection and converts them from km and km/s to AU and AU/day,
 * turned into the requested frame. `origin_state` instead chains segments itself and leaves its
 * sum in km and km/s. Failures take two roads: `origin_state`, `body_state` and
 * `collect_body_states` return them, while `body_state_au`, and `barycentric_dense_state` through
 * it, end in `internal_stop`.
 */
#include "vornalis/body_states/body_states.hpp"

#include <string_view>

#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/core/internal_stop.hpp"

namespace vornalis {

namespace {

// Only the first `n` hops count; `n` = 0 is the barycenter itself, with nothing to sum.
struct HopChain {
  std::array<SpkPair, 2> hops{};
  std::size_t n = 0;
};

// The center of each hop is the target of the next and the last center is 0, so the summed hops
// give the origin relative to the solar system barycenter: Earth is 399 about 3 plus 3 about 0. An
// asteroid goes through the Sun (10). Observatory shares Earth's chain, so it yields the
// geocenter's state.
HopChain hop_chain(const Origin& origin) {
  using K = Origin::Kind;
  switch (origin.kind()) {
    case K::SolarSystemBarycenter: return {};
    case K::Sun: return {{SpkPair{10, 0}}, 1};
    case K::Mercury: return {{SpkPair{199, 1}, SpkPair{1, 0}}, 2};
    case K::Venus: return {{SpkPair{299, 2}, SpkPair{2, 0}}, 2};
    case K::Earth:
    case K::Observatory: return {{SpkPair{399, 3}, SpkPair{3, 0}}, 2};
    case K::Moon: return {{SpkPair{301, 3}, SpkPair{3, 0}}, 2};
    case K::MarsBarycenter:
    case K::JupiterBarycenter:
    case K::SaturnBarycenter:
    case K::UranusBarycenter:
    case K::NeptuneBarycenter:
    case K::PlutoBarycenter: return {{SpkPair{origin.naif_id(), 0}}, 1};
    case K::Asteroid: return {{SpkPair{origin.naif_id(), 10}, SpkPair{10, 0}}, 2};
  }
  return {};
}

[[noreturn]] void stop_on_lookup(const SpkError& error) {
  internal_stop("SPK evaluation failed for body state lookup: " + error.debug());
}

}  // namespace

// Velocity also needs the seconds in a day: 30 km/s becomes about 0.0173 AU/day.
PositionVelocity<double> spk_state_to_au(const SpkState& s) noexcept {
  return {{s[0] / kKmPerAu, s[1] / kKmPerAu, s[2] / kKmPerAu},
          {s[3] / kKmPerAu * kSecondsPerDay, s[4] / kKmPerAu * kSecondsPerDay, s[5] / kKmPerAu * kSecondsPerDay}};
}

std::expected<SpkState, SpkTranslationError> origin_state(const SpkCollection& spk, const Origin& origin,
                                                          double mjd_tdb) {
  SpkState sum{};
  if (origin == Origin::SolarSystemBarycenter) return sum;
  const double et = spk_et_from_mjd_tdb(mjd_tdb);
  const HopChain chain = hop_chain(origin);
  for (std::size_t h = 0; h < chain.n; ++h) {
    const SpkPair pair = chain.hops[h];
    const SpkSegmentList* list = spk.find(pair.target, pair.center);
    // A pair absent from the collection is a different error from a pair whose segments do not
    // reach the epoch, which is caught below.
    if (list == nullptr)
      return std::unexpected(SpkTranslationError{SpkTranslationError::MissingSegment{pair.target, pair.center}});
    // Coverage is tested on `et`, but the segment is evaluated at the MJD; the two time arguments
    // are not interchangeable. `evaluate` returns a plain state with no error, so this test has to
    // come first.
    const SpkSegment* segment = list->covering(et);
    if (segment == nullptr)
      return std::unexpected(SpkTranslationError{
          SpkTranslationError::SPK{SpkError{SpkError::EpochOutOfRange{mjd_tdb, pair.target, pair.center}}}});
    const SpkState s = segment->evaluate(mjd_tdb);
    for (std::size_t k = 0; k < 6; ++k) sum[k] += s[k];
  }
  return sum;
}

PositionVelocity<double> body_state_au(const SpkCollection& spk, std::int32_t target, std::int32_t center, Frame frame,
                                       double mjd_tdb) {
  const auto s = spk.state(target, center, mjd_tdb);
  if (!s) stop_on_lookup(s.error());
  PositionVelocity<double> out = spk_state_to_au(*s);
  // ITRF93 and Galactic leave the switch and reach the stop below, unlike in `body_state`, which
  // does rotate to Galactic.
  switch (frame) {
    case Frame::ICRF: return out;
    case Frame::EclipticJ2000: return {icrf_to_ecliptic(out.position), icrf_to_ecliptic(out.velocity)};
    case Frame::ITRF93:
    case Frame::Galactic: break;
  }
  internal_stop(std::string("body_state: frame ") + std::string(debug_text(frame)) +
                " is not supported for body re-centering \u2014 only ICRF and EclipticJ2000 have an implemented "
                "rotation; ITRF93/Galactic would need a non-constant transform");
}

std::expected<CartesianState<double>, SpkError> body_state(const SpkCollection& spk, const Origin& target,
                                                           const Origin& center, const Epoch& epoch, Frame frame) {
  const std::int32_t target_id = target.naif_id();
  const std::int32_t center_id = center.naif_id();
  const double t = mjd_tdb(epoch);
  const auto s = spk.state(target_id, center_id, t);
  if (!s) return std::unexpected(s.error());
  const PositionVelocity<double> pv = spk_state_to_au(*s);
  CartesianState<double> out{epoch, center, pv.position, pv.velocity, Frame::ICRF};
  // `out.frame` names the axes actually delivered: a request for ITRF93 comes back in ICRF axes
  // and labelled ICRF, so read the frame from the result.
  switch (frame) {
    case Frame::ICRF:
    case Frame::ITRF93: break;
    case Frame::EclipticJ2000:
      out.position = icrf_to_ecliptic(pv.position);
      out.velocity = icrf_to_ecliptic(pv.velocity);
      out.frame = Frame::EclipticJ2000;
      break;
    case Frame::Galactic:
      out.position = icrf_to_galactic(pv.position);
      out.velocity = icrf_to_galactic(pv.velocity);
      out.frame = Frame::Galactic;
      break;
  }
  return out;
}

std::expected<std::vector<BodyStateRow>, CoreError> collect_body_states(const SpkCollection& spk,
                                                                        const Origin& target, const Origin& center,
                                                                        std::span<const Epoch> epochs, Frame frame) {
  const std::string name = target.debug_text();
  std::vector<BodyStateRow> rows;
  rows.reserve(epochs.size());
  for (const Epoch& epoch : epochs) {
    auto state = body_state(spk, target, center, epoch, frame);
    // The first failing epoch discards the rows gathered so far, and the SPK error survives only
    // as its message text. An empty list of epochs gives an empty result without a lookup.
    if (!state) return std::unexpected(CoreError{CoreError::InvalidArgument{state.error().message()}});
    rows.push_back(BodyStateRow{name, std::nullopt, *state, std::nullopt});
  }
  return rows;
}

std::optional<PositionVelocity<double>> barycentric_dense_state(const std::optional<DenseState>& sample,
                                                                const SpkCollection& spk, double mjd_tdb) {
  if (!sample) return std::nullopt;
  PositionVelocity<double> out{sample->position, sample->velocity};
  // Without an origin the sample is passed through as it stands, with no lookup.
  if (!sample->origin) return out;
  // Center 0 makes the body's state barycentric, so adding it to the body-relative sample moves
  // the sample to the barycenter: 0.01 AU from a body at 1.0 AU gives 1.01 on that axis. The sum
  // holds only for samples in EclipticJ2000 axes, AU and AU/day.
  const PositionVelocity<double> body = body_state_au(spk, sample->origin->naif_id(), 0, Frame::EclipticJ2000, mjd_tdb);
  for (std::size_t k = 0; k < 3; ++k) {
    out.position[k] += body.position[k];
    out.velocity[k] += body.velocity[k];
  }
  return out;
}

}  // namespace vornalis
