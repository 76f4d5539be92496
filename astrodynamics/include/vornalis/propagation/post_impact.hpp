// The output states of an orbit beyond its impact: the object rests where it
// hit, carried along with the rotating Earth where the force model holds Earth
// orientation data, otherwise frozen at its state at impact; such a row keeps
// the covariance and sensitivity entries of the orbit's last row at or before
// the impact.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vornalis/coordinates/frame.hpp"
#include "vornalis/development_ephemeris/bpc.hpp"
#include "vornalis/development_ephemeris/spk.hpp"
#include "vornalis/events/event_record.hpp"
#include "vornalis/integrators/system.hpp"
#include "vornalis/orbits/orbits.hpp"
#include "vornalis/orbits/two_body.hpp"
#include "vornalis/propagation/ordering.hpp"
#include "vornalis/propagation/propagation_error.hpp"
#include "vornalis/propagation/propagation_result.hpp"
#include "vornalis/states/cartesian_state.hpp"

namespace vornalis {

// Where an object came to rest: its state at impact about the barycentre in
// the output frame and, on the Earth with orientation data, the impact point
// fixed to the Earth.
struct ImpactPoint {
  std::optional<std::array<double, 3>> fixed_point;  // km, Earth-fixed (ITRF93)
  std::array<double, 3> position{};                  // AU
  std::array<double, 3> velocity{};                  // AU/day
  Origin body = Origin::Earth;
};

// One orbit's resting states beyond its impacts at any epoch: what its rows
// beyond an impact hold, for readers that ask between the rows (the
// ephemeris rows and their light-time iteration). Borrows the kernels.
class ImpactRest {
 public:
  // From the impact events among `events` of the propagation of `orbit` (a
  // batch of one), in `frame`; a failed SPK lookup of an impacted body is the
  // `SpkEvaluation` error.
  static std::expected<ImpactRest, PropagationError> of(std::span<const EventRecord> events, const Orbits& orbit,
                                                        const SpkCollection& spk, const BpcData* orientation,
                                                        Frame frame);
  // The TDB epoch of the impact that TDB epoch t lies beyond, if any.
  std::optional<double> beyond(double t) const;
  // The resting state about the barycentre at TDB epoch t beyond an impact;
  // none elsewhere or where the kernels do not reach.
  std::optional<PositionVelocity<double>> state_at(double t) const;

 private:
  struct Side {
    double epoch = 0.0;  // TDB
    ImpactPoint point;
  };
  std::optional<Side> forward_, backward_;
  const SpkCollection* spk_ = nullptr;
  const BpcData* orientation_ = nullptr;
  Frame frame_ = Frame::EclipticJ2000;
};

// The batch's rows, as the assembly holds them: parallel columns, one entry
// per output state, and the batch series aligned with them.
struct BatchRows {
  std::span<const std::string> ids;
  std::span<CartesianState<double>> coordinates;
  std::span<std::optional<Covariance6>> covariances;
  SensitivitySeries& series;
};

// Replaces the rows that lie beyond an impact of their own orbit in the
// direction it was met: later than an impact met forward, earlier than one met
// going back in time. `impacts` holds every impact event of `events`, in event
// order; `frame` is the output frame. A failed SPK lookup of the impacted body
// is the `SpkEvaluation` error; an unavailable orientation only selects the
// frozen state.
std::expected<void, PropagationError> replace_states_after_impact(std::span<const ImpactEpoch> impacts,
                                                                  std::span<const EventRecord> events, BatchRows rows,
                                                                  const DynamicalSystem& system, Frame frame);

}  // namespace vornalis
