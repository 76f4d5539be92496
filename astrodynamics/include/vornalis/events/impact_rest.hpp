// Where an object lies once it has hit a body: at rest on the body at the
// impact point, carried with the body's centre and, where the orientation
// data hold the body's frame (the Earth's ITRF93, the Moon's principal axes),
// turned with the body; its velocity is the body's at that point. What the
// propagation's rows beyond an impact hold, and what the readers that ask
// between those rows (the ephemeris rows and their light-time iteration, a
// fit's predictions) see there.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>

#include "vornalis/coordinates/frame.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/development_ephemeris/bpc.hpp"
#include "vornalis/development_ephemeris/spk.hpp"
#include "vornalis/events/event_record.hpp"
#include "vornalis/observers/observer.hpp"
#include "vornalis/orbits/two_body.hpp"

namespace vornalis {

// One impact's resting point. Borrows the orientation data.
class RestingPoint {
 public:
  // `relative_position`: the object about the body's centre at the impact
  // (AU, in `frame`, the ICRF or the ecliptic of J2000); `backward`: the
  // impact was met integrating back in time, so what lies beyond it lies
  // earlier. The point turns with the Earth or the Moon only where
  // `orientation` holds that body's frame at the impact epoch.
  RestingPoint(const Origin& body, double epoch_tdb, const std::array<double, 3>& relative_position, bool backward,
               Frame frame, const BpcData* orientation);
  static RestingPoint of(const event_records::Impact& impact, Frame frame, const BpcData* orientation);

  double epoch() const noexcept { return epoch_; }
  // A TDB epoch beyond the impact in the direction it was met (a NaN epoch
  // never is).
  bool beyond(double t) const noexcept { return backward_ ? t < epoch_ : epoch_ < t; }
  // The object's state about the barycentre in the frame at TDB epoch t; the
  // body's ephemeris must cover t.
  std::expected<PositionVelocity<double>, SpkError> state_at(const SpkCollection& spk, double t) const;

 private:
  Origin body_;
  double epoch_;
  bool backward_;
  Frame frame_;
  std::array<double, 3> relative_;                      // AU, in the frame
  std::optional<BpcBodyFrame> body_frame_;              // the body's frame in the orientation data
  std::optional<std::array<double, 3>> body_fixed_km_;  // in that frame, where its orientation turns the point
  const BpcData* orientation_;
};

// An orbit's resting points: the first impact it met going forward and going
// back in time.
class ImpactRest {
 public:
  // From the impact events among `events` (those of one orbit).
  static ImpactRest of(std::span<const EventRecord> events, Frame frame, const BpcData* orientation);
  // The resting point that TDB epoch t lies beyond, if any.
  const RestingPoint* beyond(double t) const;

 private:
  std::optional<RestingPoint> forward_, backward_;
};

}  // namespace vornalis
