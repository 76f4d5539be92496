// Observations as they enter the system: the fields of the ADES standard as
// text and numbers, as read, with no unit conversion. Readers (ADES, MPC
// 80-column, the C boundary, the radar query) produce them; the conversion
// to fitted observations reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornalis {

// One optical (astrometric) observation. An optional field may be absent,
// which is not the same as present and empty.
struct ObservationRow {
  std::optional<std::string> perm_id;     // "permID"
  std::optional<std::string> prov_id;     // "provID"
  std::optional<std::string> trk_sub;     // "trkSub"
  std::optional<std::string> obs_id;      // "obsID"
  std::optional<std::string> obs_sub_id;  // "obsSubID"
  std::optional<std::string> trk_id;      // "trkID"
  std::string stn;                        // observatory code, "stn"
  std::optional<std::string> mode;        // "mode": "CCD", "PHO", ...
  std::optional<std::string> prog;        // "prog"
  std::optional<std::string> sys;         // coordinate system of the site position, "sys"
  std::optional<double> ctr;              // centre body of `sys`, "ctr"
  std::optional<double> pos1;             // site position in `sys`, "pos1".."pos3"
  std::optional<double> pos2;
  std::optional<double> pos3;
  std::string obs_time;  // ISO-8601 UTC text, "obsTime"
  double ra = 0.0;       // degrees, "ra"
  double dec = 0.0;      // degrees, "dec"
  std::optional<double> rms_ra;    // arcseconds, "rmsRA"
  std::optional<double> rms_dec;   // arcseconds, "rmsDec"
  std::optional<double> rms_corr;  // "rmsCorr"
  std::optional<std::string> ast_cat;  // star catalogue name, "astCat"
  std::optional<double> mag;           // "mag"
  std::optional<double> rms_mag;       // "rmsMag"
  std::optional<std::string> band;     // "band"
  std::optional<std::string> phot_cat;  // "photCat"
  std::optional<double> phot_ap;        // "photAp"
  std::optional<double> log_snr;        // "logSNR"
  std::optional<double> seeing;         // "seeing"
  std::optional<double> exp;            // "exp"
  std::optional<double> rms_fit;        // "rmsFit"
  std::optional<std::uint32_t> n_stars;  // "nStars"
  std::optional<std::string> notes;      // "notes"
  std::optional<std::string> remarks;    // "remarks"

  friend bool operator==(const ObservationRow&, const ObservationRow&) = default;
};

enum class RadarObservable : std::uint8_t { Delay, Doppler };

// One radar measurement.
struct RadarObservationRow {
  RadarObservable observable = RadarObservable::Delay;
  // A delay in seconds ("delay") or a Doppler shift in hertz ("doppler").
  double value = 0.0;
  // Its uncertainty: a delay's in microseconds ("rmsDelay"), a Doppler
  // shift's in hertz ("rmsDoppler").
  double sigma = 0.0;
  std::optional<double> log_snr;  // "logSNR"
  std::string trx;                // transmitting station, "trx"
  std::string rcv;                // receiving station, "rcv"
  std::string obs_time;           // ISO-8601 UTC text, "obsTime"
  std::optional<std::string> perm_id;
  std::optional<std::string> prov_id;
  std::optional<std::string> trk_sub;
  std::optional<std::string> remarks;
  double frq = 0.0;         // transmitter frequency in megahertz, "frq"
  std::optional<bool> com;  // "com"; the fit reads an absent flag as true

  friend bool operator==(const RadarObservationRow&, const RadarObservationRow&) = default;
};

// The radar sigmas (microseconds of delay, hertz of Doppler shift) a fit can
// weight by. The best ranging and Doppler measurements reach about 0.1
// microsecond and 0.01 hertz; 1e-6 lies four orders below both. 1e12 (a
// sigma of 11.6 days of delay, or a terahertz, above any carrier) says no
// more than "no weight" does, and keeps the squared residual ratios of the
// fit far inside a double.
inline constexpr double kMinRadarSigma = 1e-6;
inline constexpr double kMaxRadarSigma = 1e12;

// The round trips a radar delay (seconds) can time. An echo from a body above
// the atmosphere (100 km) returns to a ground station after 0.67 ms at the
// least; 1e-4 s lies below that. 1e5 s is the round trip to 100 AU, three
// times Neptune's distance and beyond the farthest radar target by far (the
// Saturnian system, 9 AU, 2.5 hours).
inline constexpr double kMinRadarDelaySeconds = 1e-4;
inline constexpr double kMaxRadarDelaySeconds = 1e5;

// The transmitter frequencies (megahertz) a Doppler shift can be measured at.
// A wave below the plasma frequency of the medium it crosses does not
// propagate: the solar wind's, 9 kHz times the square root of its electron
// density per cm^3, stays above 2.8 kHz near the Earth even in the sparsest
// wind recorded (0.1 per cm^3), and the Earth's ionosphere turns back every
// wave below about a megahertz. 1e-3 MHz (1 kHz) lies below both, and four
// orders below the lowest carrier radar astronomy has used (tens of
// megahertz). 1e6 MHz (a terahertz, the upper bound of the Doppler sigmas)
// lies far above any radar carrier (the planetary radars transmit at 430 to
// 8,560 MHz) and keeps the predicted shift inside a double.
inline constexpr double kMinRadarFrequencyMhz = 1e-3;
inline constexpr double kMaxRadarFrequencyMhz = 1e6;

// The Doppler shift an echo can carry at a carrier f: a target at radial
// speed v shifts it by 2 f v / c to first order, so that every target slower
// than light gives less than 2 f in size (the exact two-way factor passes it
// only above half the speed of light, some 250 times the speed of a
// sungrazer at perihelion).
inline constexpr double kMaxDopplerPerCarrier = 2.0;

// Why a radar measurement cannot enter a fit, naming its fields as the
// caller knows them: a delay outside [kMinRadarDelaySeconds,
// kMaxRadarDelaySeconds], a Doppler shift that is not finite, a transmitter
// frequency `frq_mhz` outside [kMinRadarFrequencyMhz, kMaxRadarFrequencyMhz],
// a shift (of either sign: the target approaches or recedes) of
// kMaxDopplerPerCarrier times the carrier or more in size, or a sigma
// outside [kMinRadarSigma, kMaxRadarSigma] (NaN included). A delay does not
// read its frequency (NaN passes). "delay is not a round trip in [0.0001,
// 100000] seconds: -5", "frq is not a frequency in [0.001, 1e+06] MHz: -1",
// "doppler is not a shift smaller than 17120000000 Hz in size, twice the
// carrier (a target slower than light): 1e+200",
// "rmsDelay is not a sigma in [1e-06, 1e+12] microseconds: -1".
std::optional<std::string> radar_value_problem(RadarObservable observable, double value, double sigma,
                                               double frq_mhz, std::string_view value_field,
                                               std::string_view sigma_field);

}  // namespace vornalis
