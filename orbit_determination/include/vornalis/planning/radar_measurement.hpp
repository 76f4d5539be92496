// The radar measurement model of observation planning: the stations a radar
// candidate names, the target's size and reflectivity, the echo's
// signal-to-noise ratio from the radar equation and the accuracies of delay
// and Doppler that follow from it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vornalis/coordinates/frame.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/ephemeris_generation/generate_ephemeris.hpp"
#include "vornalis/orbits/orbits.hpp"
#include "vornalis/planning/plan_error.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

enum class RadarMode : std::uint8_t { Delay = 0, Doppler = 1, Both = 2 };

struct StationStatus {
  struct Operational {
    friend bool operator==(const Operational&, const Operational&) = default;
  };
  struct Defunct {
    std::uint32_t since_year = 0;
    friend bool operator==(const Defunct&, const Defunct&) = default;
  };
  struct NoRadarCapability {
    friend bool operator==(const NoRadarCapability&, const NoRadarCapability&) = default;
  };
  std::variant<Operational, Defunct, NoRadarCapability> value;
  friend bool operator==(const StationStatus&, const StationStatus&) = default;
};

struct RadarStation {
  std::string code;  // observatory code of the site
  StationStatus status;
  double tx_power_w = 0.0;            // used when transmitting
  double gain = 0.0;                  // linear, both roles
  double system_temperature_k = 0.0;  // used when receiving
  double frequency_hz = 0.0;          // used when transmitting

  // The stations offered to callers.
  static RadarStation goldstone();
  static RadarStation green_bank();  // receives only: no transmitter power
  static RadarStation arecibo();     // defunct since 2020
  friend bool operator==(const RadarStation&, const RadarStation&) = default;
};

// The echo's strength: given, or from the target's physical description.
struct RadarTarget {
  struct GivenSnr {
    double snr;
    friend bool operator==(const GivenSnr&, const GivenSnr&) = default;
  };
  struct Physical {
    std::optional<double> diameter_km;
    std::optional<double> h_mag;
    std::optional<double> visual_albedo;  // p_V
    std::optional<double> radar_albedo;   // OC polarisation
    std::optional<double> spin_period_h;
    double integration_time_s = 0.0;  // requested coherent integration
    friend bool operator==(const Physical&, const Physical&) = default;
  };
  std::variant<GivenSnr, Physical> value;
  friend bool operator==(const RadarTarget&, const RadarTarget&) = default;
};

struct RadarMeasurementSpec {
  RadarStation transmitter;
  RadarStation receiver;
  RadarTarget target;
  double bandwidth_hz = 0.0;        // resolution of the delay measurement
  double freq_resolution_hz = 0.0;  // Doppler resolution and noise bandwidth
  RadarMode mode = RadarMode::Both;
  friend bool operator==(const RadarMeasurementSpec&, const RadarMeasurementSpec&) = default;
};

// One measured quantity of a radar candidate: its sensitivity row to the
// orbit's Cartesian state (in the prior's frame) and its accuracy, in seconds
// for a delay and Hz for a Doppler shift.
struct RadarInformationRow {
  std::array<double, 6> row{};
  double sigma = 0.0;
};

// What a radar candidate adds to a plan: one row for `Delay` or `Doppler`,
// the delay row then the Doppler row for `Both`.
struct RadarInformation {
  std::vector<RadarInformationRow> rows;
  double snr = 0.0;
  double range_km = 0.0;
  std::vector<std::string> notes;
};

// The effective signal-to-noise ratio at a one-way range (metres), or the
// text of an invalid spec. Remarks of the computation are appended to `notes`.
std::expected<double, std::string> radar_snr(const RadarMeasurementSpec& spec, std::vector<std::string>& notes,
                                             double range_m);

// The coherent integration time (seconds): the requested time, capped by the
// speckle decorrelation time when the spin period is known.
double coherent_integration_time(bool spin_known, std::vector<std::string>& notes, double integration_time_s,
                                 double spin_period_h, double wavelength_m, double diameter_km);

// The checks of a spec that need no prediction: the resolutions the mode
// uses, then the transmitter's and the receiver's status.
std::optional<std::string> radar_spec_problem(const RadarMeasurementSpec& spec);

// The accuracies (delay seconds, Doppler Hz) of a measurement at `snr`.
std::array<double, 2> radar_accuracies(const RadarMeasurementSpec& spec, double snr);

// Validates, predicts and weights one radar candidate for the one Cartesian
// orbit of `orbit` (as the plan holds it), with the plan's settings;
// `prior_frame` is the frame the rows are turned into.
std::expected<RadarInformation, PlanError> radar_candidate_information(const RadarMeasurementSpec& spec,
                                                                       const Epoch& epoch, const Orbits& orbit,
                                                                       const EphemerisData& data,
                                                                       const EphemerisConfig& settings,
                                                                       Frame prior_frame);

}  // namespace vornalis
