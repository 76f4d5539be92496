#include "vornalis/time/epoch.hpp"

#include <array>
#include <cmath>
#include <cstdio>

#include "vornalis/core/format.hpp"
#include "vornalis/core/internal_stop.hpp"

namespace vornalis {
namespace {

struct LeapEntry {
  double jd_utc;  // first UTC Julian date of the offset
  double tai_minus_utc;
};

// IERS Bulletin C, 1972-01-01 to 2017-01-01. Compiled in on purpose: results
// must not depend on a file found at run time.
constexpr std::array<LeapEntry, 28> kLeapSeconds{{
    {2441317.5, 10.0}, {2441499.5, 11.0}, {2441683.5, 12.0}, {2442048.5, 13.0}, {2442413.5, 14.0},
    {2442778.5, 15.0}, {2443144.5, 16.0}, {2443509.5, 17.0}, {2443874.5, 18.0}, {2444239.5, 19.0},
    {2444786.5, 20.0}, {2445151.5, 21.0}, {2445516.5, 22.0}, {2446247.5, 23.0}, {2447161.5, 24.0},
    {2447892.5, 25.0}, {2448257.5, 26.0}, {2448804.5, 27.0}, {2449169.5, 28.0}, {2449534.5, 29.0},
    {2450083.5, 30.0}, {2450630.5, 31.0}, {2451179.5, 32.0}, {2453736.5, 33.0}, {2454832.5, 34.0},
    {2456109.5, 35.0}, {2457204.5, 36.0}, {2457754.5, 37.0},
}};

constexpr double kTtMinusTai = 32.184;  // seconds
constexpr double kDaySeconds = 86400.0;
constexpr double kMjdOffset = 2400000.5;

// The UTC -> TDB steps shared by the fallible and the stopping form. Returns
// false (and leaves `mjd_tdb` alone) when the date precedes the table; builds no
// text, so the normal path allocates nothing.
double tdb_of_utc_with_offset(double jd_utc, double leap) noexcept {
  const double jd_tt = jd_utc + (leap + kTtMinusTai) / kDaySeconds;
  return jd_tt + tdb_minus_tt(jd_tt) / kDaySeconds - kMjdOffset;
}

bool utc_to_tdb(double mjd_utc, double& mjd_tdb) noexcept {
  const double jd = mjd_utc + kMjdOffset;
  const std::optional<double> leap = tai_minus_utc(jd);
  if (!leap) return false;
  mjd_tdb = tdb_of_utc_with_offset(jd, *leap);
  return true;
}

TimeError before_leap_second_era(double mjd_utc) {
  return TimeError{TimeError::BeforeLeapSecondEra{"JD " + format_plain(mjd_utc + kMjdOffset)}};
}

// The text in double quotes, with quotes, backslashes and control characters
// escaped so that the form reads unambiguously.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string_view debug_name(TimeScale scale) { return scale == TimeScale::UTC ? "UTC" : "TDB"; }

std::string TimeError::message() const {
  if (const auto* e = std::get_if<ParseError>(&value)) return "cannot parse time: " + e->text;
  const auto& e = std::get<BeforeLeapSecondEra>(value);
  return "date " + e.text + " is before leap second era (1972-01-01)";
}

std::string TimeError::debug() const {
  if (const auto* e = std::get_if<ParseError>(&value)) return "ParseError(" + quoted(e->text) + ")";
  return "BeforeLeapSecondEra(" + quoted(std::get<BeforeLeapSecondEra>(value).text) + ")";
}

std::optional<double> tai_minus_utc(double jd_utc) noexcept {
  if (jd_utc < kLeapSeconds.front().jd_utc) return std::nullopt;
  // NOTE: searched from the newest entry down; a NaN date fails every test and
  // ends on the first entry, so it converts to NaN without a failure.
  for (std::size_t i = kLeapSeconds.size() - 1; i > 0; --i)
    if (jd_utc >= kLeapSeconds[i].jd_utc) return kLeapSeconds[i].tai_minus_utc;
  return kLeapSeconds.front().tai_minus_utc;
}

std::optional<double> tai_minus_utc_before_leap_second(double jd_utc_day_end) noexcept {
  // Entry 0 starts the table; it ends no day with a leap second.
  for (std::size_t i = 1; i < kLeapSeconds.size(); ++i)
    if (kLeapSeconds[i].jd_utc == jd_utc_day_end) return kLeapSeconds[i - 1].tai_minus_utc;
  return std::nullopt;
}

// Four leading terms of TDB - TT in the Earth's mean anomaly g, at the
// geocentre: within 51 us of the full series over 1900-2100, ample for the
// 40 us resolution that a Julian date near 2.4e6 carries anyway.
double tdb_minus_tt(double jd_tt) noexcept {
  const double t = (jd_tt - 2451545.0) / 36525.0;
  const double g = (357.5277233 + 35999.05034 * t) * 0.017453292519943295;
  return 0.001657 * std::sin(g) + 0.000022 * std::sin(2.0 * g) + 0.000014 * std::sin(3.0 * g - 2.7) +
         0.000005 * std::sin(4.0 * g - 3.5);
}

std::expected<double, TimeError> to_tdb(const Epoch& epoch) {
  if (epoch.scale != TimeScale::UTC) return epoch.mjd;
  double mjd = 0.0;
  if (!utc_to_tdb(epoch.mjd, mjd)) return std::unexpected(before_leap_second_era(epoch.mjd));
  return mjd;
}

double tdb_in_leap_second(double mjd_utc, double tai_minus_utc_s) noexcept {
  return tdb_of_utc_with_offset(mjd_utc + kMjdOffset, tai_minus_utc_s);
}

namespace detail {

double mjd_tdb_of_utc(double mjd_utc) {
  double mjd = 0.0;
  if (!utc_to_tdb(mjd_utc, mjd)) [[unlikely]]
    internal_stop("mjd_tdb() requires post-1972 UTC epoch; use to_tdb() for fallible conversion: " +
                  before_leap_second_era(mjd_utc).debug());
  return mjd;
}

}  // namespace detail

double utc_from_tdb(double mjd_tdb) noexcept {
  const double jd = mjd_tdb + kMjdOffset;
  const double jd_tt = jd - tdb_minus_tt(jd) / kDaySeconds;
  const double leap = tai_minus_utc(jd_tt).value_or(kLeapSeconds.back().tai_minus_utc);
  double u = jd_tt - (leap + kTtMinusTai) / kDaySeconds - kMjdOffset;
  // NOTE: exactly three corrections, no convergence test; a guess before 1972
  // ends the iteration with the current value.
  for (int i = 0; i < 3; ++i) {
    double tdb = 0.0;
    if (!utc_to_tdb(u, tdb)) break;
    u = u + (mjd_tdb - tdb);
  }
  return u;
}

}  // namespace vornalis
