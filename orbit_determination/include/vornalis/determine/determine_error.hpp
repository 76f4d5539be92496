// The error of the determination of one object: everything that can stop the
// pipeline between the raw observations and the fitted orbit. It wraps the
// errors of the stages below it and adds the pipeline's own refusals; its
// message reaches the user behind "orbit determination failed: " or
// "session.refine failed: ".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vornalis/common/iod_error.hpp"
#include "vornalis/common/od_error.hpp"
#include "vornalis/observation/observation.hpp"
#include "vornalis/observers/observer_error.hpp"

namespace vornalis {

struct DetermineError {
  struct ObservationConversion {
    TimeConversionError error;
    friend bool operator==(const ObservationConversion&, const ObservationConversion&) = default;
  };
  struct ObserverConstruction {
    std::uint64_t obs_index = 0;  // the observation whose observer failed
    std::string code;             // its station code
    ObserverError source;
    friend bool operator==(const ObserverConstruction&, const ObserverConstruction&) = default;
  };
  struct UnsupportedRovingCoordinateSystem {
    std::string system;  // as the roving observation gave it
    std::uint64_t obs_index = 0;
    friend bool operator==(const UnsupportedRovingCoordinateSystem&,
                           const UnsupportedRovingCoordinateSystem&) = default;
  };
  struct Iod {
    IodError error;
    friend bool operator==(const Iod&, const Iod&) = default;
  };
  // A failed fit, or the seed gate's `PathologicalIOD`.
  struct DifferentialCorrection {
    OdError error;
    // The expansions the rescues had spent where they stopped at their cap
    // before the failure (all of it, or less where the next rescue needed
    // more than was left); 0 where they did not stop.
    std::uint32_t rescues_capped_at = 0;
    friend bool operator==(const DifferentialCorrection&, const DifferentialCorrection&) = default;
  };
  // The rows given more than once: the fit's own refusal, with its text.
  using DuplicateObsIds = OdError::DuplicateObsIds;
  struct RadarOnly {
    std::uint64_t radar_count = 0;
    friend bool operator==(const RadarOnly&, const RadarOnly&) = default;
  };
  // An explicit nine-parameter request whose stage `stage` failed; `stage` is
  // one of the fixed texts below.
  struct NonGravRecovery {
    OdError source;
    std::string_view stage;
    friend bool operator==(const NonGravRecovery&, const NonGravRecovery&) = default;
  };
  // The alternatives in the order of their codes 0 to 7.
  std::variant<ObservationConversion, ObserverConstruction, UnsupportedRovingCoordinateSystem, Iod,
               DifferentialCorrection, DuplicateObsIds, RadarOnly, NonGravRecovery>
      value;

  static constexpr std::string_view kNonGravRefineStage = "N=9 non-gravitational refine";
  static constexpr std::string_view kNonGravFromStartStage =
      "N=9 non-gravitational refine from the start orbit (the 6-parameter fit failed)";

  // 0 to 7, the position of the case above.
  std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(value.index()); }
  // "differential correction failed: normal matrix is singular", "duplicate obs_ids: A, B", ...
  std::string message() const;

  friend bool operator==(const DetermineError&, const DetermineError&) = default;
};

}  // namespace vornalis
