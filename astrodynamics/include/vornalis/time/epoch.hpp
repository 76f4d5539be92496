// An instant: a modified Julian date with the time scale it is counted in.
#pragma once

#include <cstdint>

namespace vornalis {

enum class TimeScale : std::uint8_t { UTC = 0, TDB = 1 };

// Never normalised: a UTC epoch stays UTC until its TDB date is asked for, and
// any double is accepted as the date (before 1972, non-finite).
struct Epoch {
  double mjd = 0.0;  // MJD = JD - 2400000.5, in `scale`
  TimeScale scale = TimeScale::TDB;

  friend constexpr bool operator==(const Epoch&, const Epoch&) = default;
};

}  // namespace vornalis
