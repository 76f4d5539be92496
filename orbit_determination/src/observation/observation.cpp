/*
 * Turns optical and radar rows into the observations a fit uses, and finds those given more than
 * once. Both conversions read the time text as a finite TDB epoch and bring the values to radians,
 * seconds and hertz; a time that cannot be read ends the conversion with an error. The range check
 * for radar values works in the units of the row, so it belongs before the conversion, which does
 * not call it. The optical accessors stop the program when called on a radar observation. The
 * duplicate search compares the converted values exactly.
 */
#include "vornalis/observation/observation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "vornalis/core/internal_stop.hpp"
#include "vornalis/time/iso8601.hpp"

namespace vornalis {

namespace {

// The refusal is joined straight to the rest of the message, so it must end in a space. The
// reference returned points into o and lives no longer than it.
const OpticalObservation& optical_or_stop(const Observation& o, std::string_view refusal) {
  if (const auto* optical = std::get_if<OpticalObservation>(&o.measurement)) return *optical;
  internal_stop(std::string(refusal) + "called on a " + std::string(o.kind_name()) + " observation");
}

// Truncation toward zero into the 32-bit range, saturating at both ends (NaN
// gives 0): a plain cast of NaN or of an out-of-range value is undefined.
std::int32_t saturate_i32(double x) noexcept {
  if (std::isnan(x)) return 0;
  // Both limits are exact as doubles, and whatever lies strictly between them truncates into
  // range: -3.9 gives -3.
  if (x <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  if (x >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(x);
}

std::expected<Epoch, TimeConversionError> epoch_of(const std::string& obs_time) {
  const auto tdb = parse_iso8601_mjd_tdb(obs_time);
  if (!tdb) return std::unexpected(TimeConversionError{obs_time, tdb.error().message()});
  // NOTE: seconds such as "NaN", "inf" or "1e999" read as numbers, but the
  // fit orders observations by their dates and stops on one it cannot order.
  if (!std::isfinite(*tdb)) return std::unexpected(TimeConversionError{obs_time, "the epoch is not a number"});
  return Epoch{*tdb, TimeScale::TDB};
}

// Low 16 bits of (low word of the RA bits) XOR (high word of the Dec bits):
// tells apart rows at one station and time that differ in position.
std::string fallback_id(const ObservationRow& row) {
  const auto ra_bits = std::bit_cast<std::uint64_t>(row.ra);
  const auto dec_bits = std::bit_cast<std::uint64_t>(row.dec);
  const auto h = static_cast<std::uint32_t>(ra_bits) ^ static_cast<std::uint32_t>(dec_bits >> 32);
  char hex[8];
  // The mask leaves four digits, so 0x1234ABCD prints as abcd and fits the buffer with its
  // terminator. Sixteen bits can collide, so the id is not guaranteed to be unique.
  std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(h & 0xFFFFu));
  return row.stn + "_" + row.obs_time + "_" + hex;
}

// One optical measurement as a fit weighs it: the station (and where a
// roving one stood), the epoch, the catalogue and the two angles, each equal
// to the last digit the rows carry; a text read twice gives the same double.
// The catalogue is part of it because debiasing moves rows of two catalogues
// apart: with or without a table, such rows are two reductions, not one row
// given twice. The sigmas are not: a measurement given twice with two
// uncertainties still counts its one error twice.
struct MeasurementKey {
  Epoch epoch;
  // Not owned: it must not be null when keys are compared or hashed, and the observation must
  // outlive the key.
  const OpticalObservation* optical = nullptr;

  friend bool operator==(const MeasurementKey& a, const MeasurementKey& b) {
    return a.epoch == b.epoch && a.optical->ra == b.optical->ra && a.optical->dec == b.optical->dec &&
           a.optical->stn == b.optical->stn && a.optical->site == b.optical->site &&
           a.optical->ast_cat == b.optical->ast_cat;
  }
};

struct MeasurementHash {
  // -0.0 and 0.0 are one angle and must meet in one bucket.
  static std::size_t bits(double x) noexcept { return x == 0.0 ? 0 : std::bit_cast<std::uint64_t>(x); }
  // Site and catalogue are left out of the hash. Keys that differ only there share a hash value
  // and are told apart by the equality test, so adding a field to that test needs no change here.
  std::size_t operator()(const MeasurementKey& k) const noexcept {
    std::size_t h = std::hash<std::string_view>{}(k.optical->stn);
    for (const std::size_t v : {bits(k.epoch.mjd), bits(k.optical->ra), bits(k.optical->dec)})
      h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

// Ignores ASCII case whatever the locale, so "rad" and "Rad" match "RAD". The pattern must be
// upper case and at least three characters long; a missing mode or one of another length matches
// nothing.
bool mode_is(const std::optional<std::string>& mode, std::string_view upper) {
  if (!mode || mode->size() != 3) return false;
  for (std::size_t k = 0; k < 3; ++k) {
    char c = (*mode)[k];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[k]) return false;
  }
  return true;
}

}  // namespace

std::string_view Observation::kind_name() const noexcept {
  if (const auto* radar = std::get_if<RadarObservation>(&measurement))
    return radar->kind == RadarKind::Delay ? "radar delay" : "radar Doppler";
  return "optical";
}

double Observation::ra() const { return optical_or_stop(*this, "ra() is optical-only; ").ra; }

double Observation::dec() const { return optical_or_stop(*this, "dec() is optical-only; ").dec; }

// In arcseconds, unlike the angles, which are in radians. Empty when the row did not give both
// uncertainties.
const std::optional<std::array<double, 2>>& Observation::sigma() const {
  return optical_or_stop(*this, "sigma() is optical-only; ").sigma;
}

double Observation::sigma_corr() const {
  return optical_or_stop(*this, "sigma_corr() is optical-only; ").rms_corr.value_or(0.0);
}

// In square radians, with the correlation taken as 0 when absent. Sigmas of 0.5 and 0.2 arcseconds
// with correlation 0.5 have an off-diagonal term of 0.05 square arcseconds before conversion.
std::optional<Matrix2x2> Observation::covariance() const {
  const auto& optical = optical_or_stop(*this, "covariance() is the 2\u00d72 optical form; ");
  if (!optical.sigma) return std::nullopt;
  const double sa = (*optical.sigma)[0] * kRadiansPerArcsecond;
  const double sd = (*optical.sigma)[1] * kRadiansPerArcsecond;
  const double c = optical.rms_corr.value_or(0.0) * sa * sd;
  return Matrix2x2{{{sa * sa, c}, {c, sd * sd}}};
}

std::string TimeConversionError::text() const { return "time conversion failed for '" + obs_time + "': " + message; }

// All or nothing: the first unreadable time discards the rows already converted. Each of the three
// output lists keeps the order of the rows.
std::expected<ConvertedObservations, TimeConversionError> observations_from_rows(std::span<const ObservationRow> rows) {
  ConvertedObservations out;
  for (const ObservationRow& row : rows) {
    auto epoch = epoch_of(row.obs_time);
    if (!epoch) return std::unexpected(std::move(epoch.error()));
    OpticalObservation optical;
    optical.ra = row.ra * kDegreesToRadians;
    optical.dec = row.dec * kDegreesToRadians;
    // One uncertainty without the other is dropped, since the pair is stored as a whole. The
    // correlation is kept either way.
    if (row.rms_ra && row.rms_dec) optical.sigma = std::array<double, 2>{*row.rms_ra, *row.rms_dec};
    optical.rms_corr = row.rms_corr;
    optical.stn = row.stn;
    optical.ast_cat = row.ast_cat;
    // A site needs its system and all three coordinates; with any of them missing the observation
    // has no site. The centre is optional and arrives as a double, hence the saturating
    // conversion.
    if (row.sys && row.pos1 && row.pos2 && row.pos3) {
      std::optional<std::int32_t> ctr;
      if (row.ctr) ctr = saturate_i32(*row.ctr);
      optical.site = RovingSite{*row.sys, ctr, *row.pos1, *row.pos2, *row.pos3};
    }
    Observation o;
    o.measurement = std::move(optical);
    // The row's own id comes first, then its sub-id, and only then one built from station, time
    // and position.
    o.obs_id = row.obs_id ? *row.obs_id : row.obs_sub_id ? *row.obs_sub_id : fallback_id(row);
    o.epoch = *epoch;
    auto& list = mode_is(row.mode, "RAD") ? out.rad_mode : mode_is(row.mode, "OCC") ? out.occ_mode : out.observations;
    list.push_back(std::move(o));
  }
  return out;
}

// Returns the first problem found, or nothing when the values are acceptable. The range tests are
// written as negations of "inside" so that NaN, which fails every comparison, is refused. The
// carrier frequency is examined only for Doppler.
std::optional<std::string> radar_value_problem(RadarObservable observable, double value, double sigma,
                                               double frq_mhz, std::string_view value_field,
                                               std::string_view sigma_field) {
  const bool delay = observable == RadarObservable::Delay;
  if (delay && !(value >= kMinRadarDelaySeconds && value <= kMaxRadarDelaySeconds))
    return fmt::format("{} is not a round trip in [{:g}, {:g}] seconds: {}", value_field, kMinRadarDelaySeconds,
                       kMaxRadarDelaySeconds, value);
  if (!delay && !std::isfinite(value)) return fmt::format("{} is not finite: {}", value_field, value);
  if (!delay && !(frq_mhz >= kMinRadarFrequencyMhz && frq_mhz <= kMaxRadarFrequencyMhz))
    return fmt::format("frq is not a frequency in [{:g}, {:g}] MHz: {}", kMinRadarFrequencyMhz, kMaxRadarFrequencyMhz,
                       frq_mhz);
  // The frequency has passed its own range test by now when the row is Doppler, so the limit is
  // meaningful. By the factor of two in the message, a 2380 MHz carrier allows shifts below 4.76e9
  // Hz; the limit itself is refused.
  if (const double most = kMaxDopplerPerCarrier * frq_mhz * 1e6; !delay && !(std::fabs(value) < most))
    return fmt::format("{} is not a shift smaller than {} Hz in size, twice the carrier (a target slower than light): "
                       "{}",
                       value_field, most, value);
  if (sigma >= kMinRadarSigma && sigma <= kMaxRadarSigma) return std::nullopt;
  return fmt::format("{} is not a sigma in [{:g}, {:g}] {}: {}", sigma_field, kMinRadarSigma, kMaxRadarSigma,
                     delay ? "microseconds" : "Hz", sigma);
}

std::expected<Observation, TimeConversionError> observation_from_radar_row(const RadarObservationRow& row) {
  auto epoch = epoch_of(row.obs_time);
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  const bool delay = row.observable == RadarObservable::Delay;
  RadarObservation radar;
  radar.kind = delay ? RadarKind::Delay : RadarKind::Doppler;
  radar.trx = row.trx;
  radar.rcv = row.rcv;
  radar.com = row.com.value_or(true);
  radar.value = row.value;
  radar.sigma = delay ? row.sigma * 1e-6 : row.sigma;  // microseconds to seconds
  radar.frequency_hz = row.frq * 1e6;                  // MHz to Hz
  // The last alternative is a temporary, which makes the whole expression a temporary copy;
  // binding it to the reference keeps it alive to the end of the function.
  const std::string& object = row.perm_id   ? *row.perm_id
                              : row.prov_id ? *row.prov_id
                              : row.trk_sub ? *row.trk_sub
                                            : std::string("radar");
  Observation o;
  // The suffix keeps apart a delay and a Doppler value measured at the same time between the same
  // stations.
  o.obs_id = object + "_" + row.trx + "_" + row.rcv + "_" + row.obs_time + "_" + (delay ? "delay" : "doppler");
  o.measurement = std::move(radar);
  o.epoch = *epoch;
  return o;
}

// Entry i of the requests, values, kinds and sigmas describes the same observation, so all four
// must grow together. A single optical observation fails the whole call.
std::expected<RadarInputs, OdError> radar_inputs_from_radar_observations(std::span<const Observation> observations) {
  RadarInputs out;
  for (const Observation& o : observations) {
    const auto* radar = std::get_if<RadarObservation>(&o.measurement);
    if (radar == nullptr)
      return std::unexpected(
          OdError{OdError::EphemerisGeneration{"RadarInputs::from_radar_observations received an optical observation"}});
    out.requests.push_back(RadarRequest{StationSpec{StationSpec::Code{radar->trx}},
                                        StationSpec{StationSpec::Code{radar->rcv}}, o.epoch, radar->frequency_hz});
    out.values.push_back(radar->value);
    out.kinds.push_back(static_cast<std::uint8_t>(radar->kind));
    out.sigmas.push_back(radar->sigma);
  }
  return out;
}

// Looks for two kinds of repetition: an id used again, and one optical measurement given under
// different ids. Both containers refer into the observations instead of copying them.
OdError::DuplicateObsIds repeated_rows(std::span<const Observation> observations) {
  OdError::DuplicateObsIds out;
  std::unordered_set<std::string_view> seen;
  std::unordered_map<MeasurementKey, const Observation*, MeasurementHash> measured;
  seen.reserve(observations.size());
  measured.reserve(observations.size());
  for (const Observation& o : observations) {
    if (!seen.insert(o.obs_id).second) {
      // The search keeps an id used three times from being listed twice. The row then skips the
      // measurement test, so it is reported under one heading only.
      if (std::ranges::find(out.ids, o.obs_id) == out.ids.end()) out.ids.push_back(o.obs_id);
      continue;
    }
    const auto* optical = std::get_if<OpticalObservation>(&o.measurement);
    if (optical == nullptr) continue;
    // The first row stays in the map, so equal measurements a, b and c are reported as the pairs
    // a, b and a, c.
    const auto [first, fresh] = measured.try_emplace(MeasurementKey{o.epoch, optical}, &o);
    if (!fresh) out.same_measurement.push_back({first->second->obs_id, o.obs_id});
  }
  return out;
}

}  // namespace vornalis
