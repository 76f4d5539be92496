// The observations that orbit determination fits: one measurement each (an
// optical right ascension and declination, a radar echo delay or a radar
// Doppler shift) with its identifier and epoch, converted from the input rows,
// and the radar ones gathered into the inputs of radar prediction.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vornalis/common/od_error.hpp"
#include "vornalis/coordinates/angle_units.hpp"
#include "vornalis/observation/observation_row.hpp"
#include "vornalis/radar_generation/radar.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

inline constexpr double kRadiansPerArcsecond = 4.84813681109536e-6;

// Where a roving observer stood, as the row gave it; the observer lookup
// interprets the three components by `sys`.
struct RovingSite {
  std::string sys;                 // "WGS84", "ICRF_KM", ...
  std::optional<std::int32_t> ctr;  // centre body of `sys`
  double pos1 = 0.0;
  double pos2 = 0.0;
  double pos3 = 0.0;
  friend bool operator==(const RovingSite&, const RovingSite&) = default;
};

struct OpticalObservation {
  double ra = 0.0;   // radians
  double dec = 0.0;  // radians
  // (RA, Dec) in arcseconds; only when the row gave both.
  std::optional<std::array<double, 2>> sigma;
  std::optional<double> rms_corr;
  std::string stn;
  std::optional<std::string> ast_cat;
  std::optional<RovingSite> site;
  friend bool operator==(const OpticalObservation&, const OpticalObservation&) = default;
};

enum class RadarKind : std::uint8_t { Delay = 0, Doppler = 1 };

struct RadarObservation {
  RadarKind kind = RadarKind::Delay;
  std::string trx;  // transmitting station
  std::string rcv;  // receiving station
  bool com = true;  // refers to the centre of mass
  double value = 0.0;         // seconds for a delay, Hz for a Doppler shift
  double sigma = 0.0;         // same unit as `value`
  double frequency_hz = 0.0;  // of the transmitter
  friend bool operator==(const RadarObservation&, const RadarObservation&) = default;
};

using Matrix2x2 = std::array<std::array<double, 2>, 2>;

struct Observation {
  std::variant<OpticalObservation, RadarObservation> measurement;
  std::string obs_id;
  Epoch epoch;

  bool is_optical() const noexcept { return std::holds_alternative<OpticalObservation>(measurement); }
  // "optical", "radar delay" or "radar Doppler".
  std::string_view kind_name() const noexcept;

  // Optical only: each stops the request on a radar observation, since callers
  // hand these to the fit's optical paths alone.
  double ra() const;
  double dec() const;
  const std::optional<std::array<double, 2>>& sigma() const;
  double sigma_corr() const;  // 0 when the row had none
  // [[sa^2, r sa sd], [r sa sd, sd^2]] in square radians; none without sigmas.
  std::optional<Matrix2x2> covariance() const;

  friend bool operator==(const Observation&, const Observation&) = default;
};

// Whole-value copy; observations own all their texts.
inline Observation clone_observation(const Observation& o) { return o; }

// Optical observations sorted by the row's mode, each list in input order.
struct ConvertedObservations {
  std::vector<Observation> observations;
  std::vector<Observation> rad_mode;  // mode "RAD" in any letter case
  std::vector<Observation> occ_mode;  // mode "OCC" in any letter case
};

// One row's time text could not be read or lies before 1972.
struct TimeConversionError {
  std::string obs_time;
  std::string message;  // the time reader's message
  // "time conversion failed for '<obs_time>': <message>".
  std::string text() const;
  friend bool operator==(const TimeConversionError&, const TimeConversionError&) = default;
};

// The epochs are TDB dates of the UTC texts; an instant inside a leap second
// keeps its own date. The first row whose time fails ends the call and nothing
// converted is kept.
std::expected<ConvertedObservations, TimeConversionError> observations_from_rows(std::span<const ObservationRow> rows);

std::expected<Observation, TimeConversionError> observation_from_radar_row(const RadarObservationRow& row);

// The requests, values, kinds and sigmas of radar observations, parallel and in
// order. An optical observation fails the call.
std::expected<RadarInputs, OdError> radar_inputs_from_radar_observations(std::span<const Observation> observations);

// The rows that a fit would weigh more than once: each identifier that
// more than one observation carries, once, in the order of its first repeat
// (the empty identifier counts like any other), and each pair of identifiers
// under which one optical measurement (station, epoch, catalogue and angles)
// is given twice. Every fit refuses such a list: a row given twice weighs
// twice, and the covariance shrinks as if the sky had been observed again.
// Two stations at one epoch, or a radar echo beside an optical row, are
// separate measurements.
OdError::DuplicateObsIds repeated_rows(std::span<const Observation> observations);

}  // namespace vornalis
