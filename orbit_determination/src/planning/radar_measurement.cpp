/*
 * Works out what one candidate radar observation would tell about an orbit.
 * `radar_candidate_information` checks the spec, predicts the echo for a single transmitter,
 * receiver and epoch, and turns the delay into a range. `radar_snr` uses that range for the
 * signal-to-noise ratio unless the target carries a given one, and `radar_accuracies` turns the
 * ratio into the sigmas. The partials of delay and Doppler are rotated into the prior's frame and
 * paired with those sigmas, one row for each observable the mode measures. Problems come back as
 * error values, while assumptions made on the way are added to `notes`.
 */
#include "vornalis/planning/radar_measurement.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "vornalis/body_states/batch_frame_rotation.hpp"
#include "vornalis/core/format.hpp"
#include "vornalis/radar_generation/radar.hpp"

namespace vornalis {
namespace {

constexpr double kSpeedOfLightMS = 299792458.0;
constexpr double kBoltzmann = 1.380649e-23;  // J/K
constexpr double kFourPiCubed = 1984.4017075391882;
// Turns a squared diameter into the area of its disc.
constexpr double kQuarterPi = 0.7853981633974483;
constexpr double kTwoPi = 6.283185307179586;
// Diameter (km) of a body of absolute magnitude 0 and geometric albedo 1.
constexpr double kDiameterAtH0AlbedoOne = 1329.0;

// Gives a message for the two statuses that rule a station out and nothing for any other status.
// `role` only words the message.
std::optional<std::string> status_problem(const RadarStation& station, std::string_view role) {
  return std::visit(
      [&](const auto& s) -> std::optional<std::string> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, StationStatus::Defunct>)
          return fmt::format("{} station {} is defunct (since {}) \u2014 cannot be scheduled", role, station.code,
                             s.since_year);
        else if constexpr (std::is_same_v<S, StationStatus::NoRadarCapability>)
          return fmt::format("{} station {} has no radar capability", role, station.code);
        else
          return std::nullopt;
      },
      station.status.value);
}

// The transmitter is checked first, so when neither station can be used only its problem is
// reported.
std::optional<std::string> stations_problem(const RadarMeasurementSpec& spec) {
  if (auto p = status_problem(spec.transmitter, "transmit")) return p;
  return status_problem(spec.receiver, "receive");
}

bool measures_delay(RadarMode mode) { return mode == RadarMode::Delay || mode == RadarMode::Both; }
bool measures_doppler(RadarMode mode) { return mode == RadarMode::Doppler || mode == RadarMode::Both; }

// The target's diameter (km), from H and p_V when it is not given.
std::expected<double, std::string> target_diameter_km(const RadarTarget::Physical& target,
                                                      std::vector<std::string>& notes) {
  if (target.diameter_km) {
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    // A given diameter wins: H and the visual albedo are then not read.
    if (!(*target.diameter_km > 0.0))
      return std::unexpected(fmt::format("diameter_km must be > 0, got {}", format_plain(*target.diameter_km)));
    return *target.diameter_km;
  }
  if (!target.h_mag)
    return std::unexpected(std::string(
        "radar cross-section needs diameter_km or (h_mag + visual_albedo); none may default (a 2-mag H error is a "
        "16x SNR error)"));
  if (!target.visual_albedo) return std::unexpected(std::string("H\u2192diameter needs visual_albedo (p_V); no default"));
  if (!(*target.visual_albedo > 0.0))
    return std::unexpected(fmt::format("visual_albedo must be > 0, got {}", format_plain(*target.visual_albedo)));
  notes.emplace_back("diameter derived from H + p_V");
  // Each 5 magnitudes of H shrink the diameter tenfold. For H = 20 and p_V = 0.25 this is 1329 /
  // 0.5 * 10^-4, about 0.266 km.
  return kDiameterAtH0AlbedoOne / std::sqrt(*target.visual_albedo) * std::pow(10.0, -0.2 * *target.h_mag);
}

}  // namespace

RadarStation RadarStation::goldstone() {
  // The values are positional: code, status, transmit power in W, antenna gain, system temperature
  // in K and frequency in Hz. The gain is a plain ratio, not decibels: 25118864.3 is 10^7.4, or 74
  // dB.
  return {"253", {StationStatus::Operational{}}, 450000.0, 25118864.315095823, 15.0, 8560000000.0};
}

RadarStation RadarStation::green_bank() {
  // The transmit power is 0, so this preset only works as a receiver: as the transmitter of a
  // physical target it gives an SNR of 0, which `radar_candidate_information` refuses.
  return {"256", {StationStatus::Operational{}}, 0.0, 39810717.05534969, 18.0, 8560000000.0};
}

RadarStation RadarStation::arecibo() {
  // The defunct status makes `stations_problem` turn this station down in either role, whatever
  // its power and gain.
  return {"251", {StationStatus::Defunct{2020}}, 900000.0, 19952623.149688788, 25.0, 2380000000.0};
}

// Returns the requested time or the spin limit, whichever is shorter, and leaves a note when the
// limit is unknown or applied. With a wavelength of 0.035 m, a period of 2.4 h and a diameter of
// 0.5 km the limit is 302.4 / 3141.6, about 0.096 s, so a request for 60 s is cut to that.
double coherent_integration_time(bool spin_known, std::vector<std::string>& notes, double integration_time_s,
                                 double spin_period_h, double wavelength_m, double diameter_km) {
  if (!spin_known) {
    notes.emplace_back("spin period unknown \u2014 coherent integration uncapped");
    return integration_time_s;
  }
  // Speckle decorrelation: the echo stays coherent while the target turns by
  // about one wavelength over its diameter.
  const double t_max = wavelength_m * spin_period_h * 3600.0 / (kTwoPi * 1000.0 * diameter_km);
  if (integration_time_s > t_max) {
    notes.emplace_back("coherent integration capped by spin (speckle decorrelation)");
    return t_max;
  }
  return integration_time_s;
}

std::expected<double, std::string> radar_snr(const RadarMeasurementSpec& spec, std::vector<std::string>& notes,
                                             double range_m) {
  // A given ratio is returned as it stands, before any station or target check and without notes;
  // the caller tests that it is finite and positive.
  if (const auto* given = std::get_if<RadarTarget::GivenSnr>(&spec.target.value)) return given->snr;
  if (auto problem = stations_problem(spec)) return std::unexpected(std::move(*problem));
  // The dereference relies on `Physical` being the only alternative left once `GivenSnr` has
  // returned. A further kind of target would need its own branch above.
  const auto& target = *std::get_if<RadarTarget::Physical>(&spec.target.value);
  const auto diameter_km = target_diameter_km(target, notes);
  if (!diameter_km) return std::unexpected(diameter_km.error());
  if (!target.radar_albedo)
    return std::unexpected(std::string("radar cross-section needs radar_albedo (OC, \u22480.1\u20130.2); no default"));
  if (!(*target.radar_albedo > 0.0))
    return std::unexpected(fmt::format("radar_albedo must be > 0, got {}", format_plain(*target.radar_albedo)));

  const double wavelength_m = kSpeedOfLightMS / spec.transmitter.frequency_hz;
  const double d_m = 1000.0 * *diameter_km;
  // The disc's area scaled by the radar albedo: 0.5 km across with an albedo of 0.1 gives about
  // 19635 m².
  const double cross_section_m2 = kQuarterPi * d_m * d_m * *target.radar_albedo;
  // A period that is zero, negative or NaN counts as unknown, which lifts the cap instead of
  // dividing the echo's time down to nothing. The 0.0 passed below in that case is not read.
  const bool spin_known = target.spin_period_h && *target.spin_period_h > 0.0;
  const double t = coherent_integration_time(spin_known, notes, target.integration_time_s,
                                             spin_known ? *target.spin_period_h : 0.0, wavelength_m, *diameter_km);
  // The radar equation, integrated coherently over t in a noise bandwidth of
  // the frequency resolution.
  const double r2 = range_m * range_m;
  // Range enters to the fourth power, so doubling it divides the ratio by 16, while four times the
  // coherent time only doubles it. The frequency resolution counts here even in delay mode, where
  // `radar_spec_problem` does not check it; a zero there gives infinity, which the caller refuses.
  return std::sqrt(t) * spec.transmitter.tx_power_w * spec.transmitter.gain * spec.receiver.gain * wavelength_m *
         wavelength_m * cross_section_m2 /
         (std::sqrt(spec.freq_resolution_hz) * kFourPiCubed * (r2 * r2) * kBoltzmann *
          spec.receiver.system_temperature_k);
}

// Checks only the width that the mode uses, then both stations. A delay measurement may therefore
// carry any frequency resolution, and a Doppler measurement any bandwidth.
std::optional<std::string> radar_spec_problem(const RadarMeasurementSpec& spec) {
  if (measures_delay(spec.mode) && !(spec.bandwidth_hz > 0.0))
    return fmt::format("bandwidth_hz must be > 0 for a delay measurement, got {}", format_plain(spec.bandwidth_hz));
  if (measures_doppler(spec.mode) && !(spec.freq_resolution_hz > 0.0))
    return fmt::format("freq_resolution_hz must be > 0 for a Doppler measurement, got {}",
                       format_plain(spec.freq_resolution_hz));
  return stations_problem(spec);
}

// Gives the delay sigma in seconds, then the Doppler sigma in Hz, whatever the mode; the caller
// drops the one it does not need. `snr` must be positive. An SNR of 50 makes the root 10, so 1 MHz
// of bandwidth gives 5e-8 s and a resolution of 1 Hz gives 0.1 Hz.
std::array<double, 2> radar_accuracies(const RadarMeasurementSpec& spec, double snr) {
  const double root = std::sqrt(2.0 * snr);
  return {1.0 / (2.0 * spec.bandwidth_hz * root), spec.freq_resolution_hz / root};
}

std::expected<RadarInformation, PlanError> radar_candidate_information(const RadarMeasurementSpec& spec,
                                                                       const Epoch& epoch, const Orbits& orbit,
                                                                       const EphemerisData& data,
                                                                       const EphemerisConfig& settings,
                                                                       Frame prior_frame) {
  // Done before the prediction, so a bad spec costs no ephemeris work.
  if (auto problem = radar_spec_problem(spec)) return std::unexpected(PlanError{PlanError::InvalidRadarSpec{*problem}});
  const auto unavailable = [&] { return std::unexpected(PlanError{PlanError::RadarPredictionUnavailable{spec.receiver.code}}); };

  // There is just one request, which is why the code below reads only the front of each result.
  const std::vector<RadarRequest> requests{RadarRequest{StationSpec{StationSpec::Code{spec.transmitter.code}},
                                                        StationSpec{StationSpec::Code{spec.receiver.code}}, epoch,
                                                        spec.transmitter.frequency_hz}};
  auto predicted = generate_radar(orbit, requests, data, settings);
  if (!predicted) return std::unexpected(PlanError{PlanError::EphemerisGeneration{predicted.error().message()}});
  if (predicted->predictions.empty()) return unavailable();

  RadarInformation out;
  // The delay covers the way out and back, hence the half: 2 s is a range of 299792.458 km.
  const double range_m = predicted->predictions.front().delay_s * kSpeedOfLightMS * 0.5;
  out.range_km = range_m / 1000.0;
  const auto snr = radar_snr(spec, out.notes, range_m);
  if (!snr) return std::unexpected(PlanError{PlanError::InvalidRadarSpec{snr.error()}});
  // Applies to given and computed ratios alike. Zero would make both sigmas infinite, and a
  // negative ratio would make them NaN.
  if (!(std::isfinite(*snr) && *snr > 0.0))
    return std::unexpected(PlanError{
        PlanError::InvalidRadarSpec{fmt::format("effective SNR must be finite and > 0, got {}", format_plain(*snr))}});
  out.snr = *snr;

  if (predicted->sensitivities.empty()) return unavailable();
  const RadarSensitivity& chain = predicted->sensitivities.front();
  // The delay and Doppler rows are gradients: each 3-vector of position and
  // velocity partials turns like a vector.
  FrameBatch batch;
  batch.ids = {chain.orbit_id, chain.transmitter, chain.receiver};
  batch.values = chain.epochs;
  batch.label = chain.object_id;
  batch.frame = chain.frame;
  for (const auto& rows : chain.jacobians) {
    // A missing Jacobian keeps an empty slot, so that the groups stay in step with the epochs in
    // `batch.values`.
    if (!rows) {
      batch.vector_groups.emplace_back(std::nullopt);
      continue;
    }
    // The delay partials fill the first six places and the Doppler partials the last six, making
    // four 3-vectors to rotate. The split after the rotation relies on this order.
    std::array<double, 12> group{};
    std::copy(rows->first.begin(), rows->first.end(), group.begin());
    std::copy(rows->second.begin(), rows->second.end(), group.begin() + 6);
    batch.vector_groups.emplace_back(group);
  }
  const auto rotated = rotate_batch_frame(batch, prior_frame, 0);
  if (!rotated)
    return std::unexpected(PlanError{PlanError::FrameMismatch{rotated.error().debug(), prior_frame}});
  // The slot for the first epoch may be one left empty above, so it is tested before it is read.
  if (rotated->vector_groups.empty() || !rotated->vector_groups.front()) return unavailable();
  const std::array<double, 12>& group = *rotated->vector_groups.front();

  const auto [sigma_delay, sigma_doppler] = radar_accuracies(spec, out.snr);
  RadarInformationRow delay{{}, sigma_delay};
  RadarInformationRow doppler{{}, sigma_doppler};
  std::copy(group.begin(), group.begin() + 6, delay.row.begin());
  std::copy(group.begin() + 6, group.end(), doppler.row.begin());
  // With both observables measured, the delay row comes first.
  if (measures_delay(spec.mode)) out.rows.push_back(delay);
  if (measures_doppler(spec.mode)) out.rows.push_back(doppler);
  return out;
}

}  // namespace vornalis
