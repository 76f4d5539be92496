// An instant: a modified Julian date with the time scale it is counted in, and
// the conversions between UTC and TDB (leap-second table, periodic TDB - TT).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vornalis {

enum class TimeScale : std::uint8_t { UTC = 0, TDB = 1 };

// "UTC", "TDB".
std::string_view debug_name(TimeScale scale);

// Never normalised: a UTC epoch stays UTC until its TDB date is asked for, and
// any double is accepted as the date (before 1972, non-finite).
struct Epoch {
  double mjd = 0.0;  // MJD = JD - 2400000.5, in `scale`
  TimeScale scale = TimeScale::TDB;

  friend constexpr bool operator==(const Epoch&, const Epoch&) = default;
};

// The error of time conversion and of reading ISO-8601 text.
struct TimeError {
  // The ISO-8601 reader refused its input; `text` names the field at fault.
  struct ParseError {
    std::string text;
    friend bool operator==(const ParseError&, const ParseError&) = default;
  };
  // A UTC date before the leap-second table; `text` is "JD 2441317.25".
  struct BeforeLeapSecondEra {
    std::string text;
    friend bool operator==(const BeforeLeapSecondEra&, const BeforeLeapSecondEra&) = default;
  };
  std::variant<ParseError, BeforeLeapSecondEra> value;

  // "cannot parse time: ..." or "date JD ... is before leap second era (1972-01-01)".
  std::string message() const;
  // The case name and its text in double quotes: BeforeLeapSecondEra("JD 2441317.25").
  std::string debug() const;

  friend bool operator==(const TimeError&, const TimeError&) = default;
};

// TAI - UTC in seconds from the compiled-in leap-second table (1972-01-01 to
// the 2017-01-01 entry, which holds without end); none before JD 2441317.5.
std::optional<double> tai_minus_utc(double jd_utc) noexcept;

// TAI - UTC in seconds during the last second of a UTC day that ends with a
// leap second, `jd_utc_day_end` being the Julian date of the midnight that ends
// the day; none when no leap second ends that day.
std::optional<double> tai_minus_utc_before_leap_second(double jd_utc_day_end) noexcept;

// The periodic part of TDB - TT in seconds: four terms in the Earth's mean
// anomaly at the TT Julian date `jd_tt`.
double tdb_minus_tt(double jd_tt) noexcept;

// The TDB date of a UTC epoch; a TDB epoch is returned as is. Fails only for a
// UTC date before 1972.
std::expected<double, TimeError> to_tdb(const Epoch& epoch);

// The TDB date of an instant inside a leap second. A UTC date counts 86400
// seconds a day, so 23:59:60.5 has the same date as 00:00:00.5 of the next
// day; `mjd_utc` is that date and `tai_minus_utc_s` the offset of the day
// that the leap second ends (tai_minus_utc_before_leap_second).
double tdb_in_leap_second(double mjd_utc, double tai_minus_utc_s) noexcept;

namespace detail {
double mjd_tdb_of_utc(double mjd_utc);
}

// The TDB date of an epoch, on every hot path (sorting, stepping). Allocates
// nothing. A UTC epoch before 1972 is an internal stop (InternalStop): callers
// that take the date straight from outside use `to_tdb` instead.
inline double mjd_tdb(const Epoch& epoch) {
  return epoch.scale == TimeScale::UTC ? detail::mjd_tdb_of_utc(epoch.mjd) : epoch.mjd;
}

// The UTC date of a TDB date: a first guess and three fixed-point corrections
// through `to_tdb`. Never fails; before 1972 it returns the first guess, made
// with the table's last offset.
double utc_from_tdb(double mjd_tdb) noexcept;

}  // namespace vornalis
