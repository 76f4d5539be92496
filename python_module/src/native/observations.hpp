// Optical and radar observations between the module's records and the
// engine's: the engine-owned arrays and their release, the reading of one C
// record, the conversion of records into engine arrays through the copy
// exports, and the ADES reading call. No Python object is touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native/engine_error.hpp"
#include "vornalis.h"

namespace vornalis::py {

// The engine-owned arrays of one read, query or copy; an empty side is null
// and 0. Released exactly once, on every path, by its destructor.
class ObservationArrays {
 public:
  ObservationArrays() = default;
  ObservationArrays(VornalisObservation* optical, std::size_t n_optical, VornalisRadarObservation* radar,
                    std::size_t n_radar) noexcept
      : optical_(optical), n_optical_(n_optical), radar_(radar), n_radar_(n_radar) {}
  ObservationArrays(const ObservationArrays&) = delete;
  ObservationArrays& operator=(const ObservationArrays&) = delete;
  ObservationArrays(ObservationArrays&& other) noexcept { *this = std::move(other); }
  ObservationArrays& operator=(ObservationArrays&& other) noexcept;
  ~ObservationArrays() { release_observation_arrays(); }

  std::span<const VornalisObservation> optical() const noexcept { return {optical_, n_optical_}; }
  std::span<const VornalisRadarObservation> radar() const noexcept { return {radar_, n_radar_}; }

  // `vornalis_observations_free` on the optical side when it is not null,
  // then `vornalis_radar_observations_free` on the radar side; both sides
  // are null and 0 afterwards.
  void release_observation_arrays() noexcept;

 private:
  VornalisObservation* optical_ = nullptr;
  std::size_t n_optical_ = 0;
  VornalisRadarObservation* radar_ = nullptr;
  std::size_t n_radar_ = 0;
};

// The module's copy of one optical record.
struct ObservationRecord {
  std::optional<std::string> perm_id, prov_id, trk_sub, obs_id, obs_sub_id, trk_id;
  std::string stn;
  std::optional<std::string> mode, prog, sys;
  std::optional<double> ctr, pos1, pos2, pos3;
  std::string obs_time;
  double ra = 0.0, dec = 0.0, rms_ra = 0.0, rms_dec = 0.0;
  std::optional<double> rms_corr;
  std::optional<std::string> ast_cat;
  std::optional<double> mag, rms_mag;
  std::optional<std::string> band, phot_cat;
  std::optional<double> phot_ap, log_snr, seeing, exp, rms_fit;
  std::optional<std::int32_t> n_stars;
  std::optional<std::string> notes, remarks;
};

enum class RadarKind : std::uint8_t { Delay, Doppler };

// The module's copy of one radar row (ADES radar units, unconverted).
struct RadarObservationRecord {
  RadarKind kind = RadarKind::Delay;
  double value = 0.0;
  double sigma = 0.0;
  std::optional<double> log_snr;
  std::string trx, rcv, obs_time;
  std::optional<std::string> perm_id, prov_id, trk_sub, remarks;
  double frq = 0.0;
  std::optional<bool> com;
};

// Strings copied with invalid UTF-8 replaced by U+FFFD (NULL absent; a NULL
// time ""); `stn` up to its first NUL, at most 4 bytes; NaN floats absent
// except ra, dec, rms_ra, rms_dec; a negative count absent.
ObservationRecord observation_record_from_c(const VornalisObservation& record);

// Kind 1 Doppler, any other delay (its pair read); codes up to the first NUL,
// at most 4 bytes; com 1 true, 0 false, else unknown; NaN log_snr absent.
std::vector<RadarObservationRecord> radar_records_from_c(std::span<const VornalisRadarObservation> records);

// Both lists into engine arrays through the copy exports (an empty side is
// not sent). An optional string or a time holding a NUL byte fails with
// "{key} contains a NUL byte" before the engine is called.
EngineResult<ObservationArrays> observations_to_c(const std::vector<ObservationRecord>& optical,
                                                  const std::vector<RadarObservationRecord>& radar);

// `vornalis_read_ades` on the text itself (the engine opens no file); a text
// holding a NUL byte fails with "input contains a NUL byte" before the call.
EngineResult<ObservationArrays> engine_read_ades(std::string_view text);

}  // namespace vornalis::py
