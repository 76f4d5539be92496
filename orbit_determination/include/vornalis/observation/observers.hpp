// One observer per observation: from the observatory-code registry (ground
// sites and space telescopes), from WGS84 geodetic coordinates, or from a
// position in ICRF kilometres about the Earth's centre. Observations whose
// observer cannot be built are set aside, not failed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/observation/observation.hpp"
#include "vornalis/observers/observer.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

struct ObserverSet {
  std::vector<Observation> observations;  // those with an observer
  std::vector<Observer> observers;        // parallel to `observations`
  std::vector<Observation> dropped;       // those without
  // The distinct station codes of `dropped` (bytes compared), in the order
  // of their first failure.
  std::vector<std::string> failed_codes;
};

// Each observer carries the observation's own epoch, its scale unchanged.
// Never fails: a per-observation failure moves the observation to `dropped`.
ObserverSet observers_for_observations(std::span<const Observation> observations, const EphemerisData& data);

// A site on the WGS84 ellipsoid (east longitude and latitude in degrees,
// altitude in metres) at `epoch`, with its observing night.
std::expected<Observer, ObserverError> roving_observer_from_geodetic(const std::array<std::uint8_t, 3>& code,
                                                                     const Epoch& epoch, const EphemerisData& data,
                                                                     double longitude_deg, double latitude_deg,
                                                                     double altitude_m);

}  // namespace vornalis
