/*
 * Finds an observer state for each observation and sorts the input into usable and dropped
 * observations. An optical observation with its own site is resolved from the site's coordinates;
 * other optical ones are looked up by station code, radar ones by their receiver code. A failed
 * lookup becomes an empty optional, so a bad station costs its own observations and the loop goes
 * on. In the result, observations and observers run parallel: entry i of one belongs to entry i of
 * the other.
 */
#include "vornalis/observation/observers.hpp"

#include <algorithm>

#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/radar_generation/radar.hpp"

namespace vornalis {

namespace {

// The first three bytes of the station text, blank-padded.
std::array<std::uint8_t, 3> code_bytes(const std::string& stn) {
  std::array<std::uint8_t, 3> code{' ', ' ', ' '};
  for (std::size_t k = 0; k < 3 && k < stn.size(); ++k) code[k] = static_cast<std::uint8_t>(stn[k]);
  return code;
}

// The failure texts are not reported (the caller sees only the dropped
// observation and its code), so a roving site fails without one.
std::optional<Observer> roving_observer(const RovingSite& site, const std::string& stn, const Epoch& epoch,
                                        const EphemerisData& data) {
  // The system decides what pos1 to pos3 mean: longitude and latitude in degrees and altitude in
  // metres here, but kilometre offsets from the Earth's centre under ICRF_KM.
  if (site.sys == "WGS84") {
    auto o = roving_observer_from_geodetic(code_bytes(stn), epoch, data, site.pos1, site.pos2, site.pos3);
    if (!o) return std::nullopt;
    return std::move(*o);
  }
  // Body 399 is the Earth in NAIF numbering; a site without a centre counts as Earth-centred.
  if (site.sys != "ICRF_KM" || site.ctr.value_or(399) != 399) return std::nullopt;
  const auto earth = data.spk().state(399, 0, mjd_tdb(epoch));
  if (!earth) return std::nullopt;
  const std::array<double, 3> offset{site.pos1, site.pos2, site.pos3};
  Observer o;
  o.state.epoch = epoch;
  o.state.origin = Origin::SolarSystemBarycenter;
  o.state.frame = Frame::ICRF;
  for (std::size_t k = 0; k < 3; ++k) {
    // The ephemeris state is in km and km/s, so the velocity needs the seconds per day as well to
    // become au per day.
    o.state.position[k] = (*earth)[k] / kKmPerAu + offset[k] / kKmPerAu;
    // The site's own motion about the Earth is not given; it moves with the Earth.
    o.state.velocity[k] = (*earth)[k + 3] / kKmPerAu * kSecondsPerDay;
  }
  o.code = code_bytes(stn);
  return o;
}

}  // namespace

std::expected<Observer, ObserverError> roving_observer_from_geodetic(const std::array<std::uint8_t, 3>& code,
                                                                     const Epoch& epoch, const EphemerisData& data,
                                                                     double longitude_deg, double latitude_deg,
                                                                     double altitude_m) {
  const StationSpec spec{StationSpec::Geodetic{code, longitude_deg, latitude_deg, altitude_m}};
  return resolve_station(spec, epoch.scale, data, epoch.mjd);
}

ObserverSet observers_for_observations(std::span<const Observation> observations, const EphemerisData& data) {
  ObserverSet out;
  out.observations.reserve(observations.size());
  out.observers.reserve(observations.size());
  for (const Observation& observation : observations) {
    std::optional<Observer> observer;
    const std::string* code = nullptr;
    if (const auto* optical = std::get_if<OpticalObservation>(&observation.measurement)) {
      code = &optical->stn;
      // A site takes precedence over the station code; if it fails, the code is not tried instead.
      if (optical->site) {
        observer = roving_observer(*optical->site, optical->stn, observation.epoch, data);
      } else if (auto o = observatory_state(optical->stn, observation.epoch, data)) {
        observer = std::move(*o);
      }
    } else {
      code = &std::get<RadarObservation>(observation.measurement).rcv;
      if (auto o = observatory_state(*code, observation.epoch, data)) observer = std::move(*o);
    }
    if (observer) {
      out.observations.push_back(observation);
      out.observers.push_back(std::move(*observer));
      continue;
    }
    out.dropped.push_back(observation);
    // A code is listed once, at its first failure: three dropped observations from one station
    // give three dropped entries and one code.
    if (std::find(out.failed_codes.begin(), out.failed_codes.end(), *code) == out.failed_codes.end())
      out.failed_codes.push_back(*code);
  }
  return out;
}

}  // namespace vornalis
