#include "vornalis/events/impact_rest.hpp"

#include <cmath>

#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/observers/observer.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {
namespace {

using Vector3 = std::array<double, 3>;

Vector3 rest_to_icrf(const Vector3& v, Frame frame) { return frame == Frame::EclipticJ2000 ? ecliptic_to_icrf(v) : v; }
Vector3 rest_from_icrf(const Vector3& v, Frame frame) { return frame == Frame::EclipticJ2000 ? icrf_to_ecliptic(v) : v; }

}  // namespace

RestingPoint::RestingPoint(const Origin& body, double epoch_tdb, const std::array<double, 3>& relative_position,
                           bool backward, Frame frame, const BpcData* orientation)
    : body_(body),
      epoch_(epoch_tdb),
      backward_(backward),
      frame_(frame),
      relative_(relative_position),
      orientation_(orientation) {
  // NOTE: each body turns only with its own frame, the one its gravity field
  // is turned by: the Earth with ITRF93, the Moon with its principal axes. A
  // point on the Moon turned by the Earth's rotation would still lie on the
  // Moon's sphere but drift in longitude; a body without its frame in the
  // orientation data (or without one at all) keeps the offset from its
  // centre in inertial axes.
  if (orientation_ == nullptr) return;
  if (body_ == Origin::Earth) {
    body_frame_ = kItrf93Frame;
  } else if (body_ == Origin::Moon) {
    body_frame_ = kMoonPrincipalAxesFrame;
  } else {
    return;
  }
  const auto turned = body_orientation_icrf(*orientation_, *body_frame_, epoch_);
  if (!turned) return;
  const Vector3 r = rest_to_icrf(relative_, frame_);
  const Vector3 r_km = {r[0] * kKmPerAu, r[1] * kKmPerAu, r[2] * kKmPerAu};
  // `rotation` takes body-fixed vectors to the ICRF; its transpose goes back.
  const std::array<double, 9>& m = turned->rotation;
  body_fixed_km_ = Vector3{m[0] * r_km[0] + m[3] * r_km[1] + m[6] * r_km[2],
                           m[1] * r_km[0] + m[4] * r_km[1] + m[7] * r_km[2],
                           m[2] * r_km[0] + m[5] * r_km[1] + m[8] * r_km[2]};
}

RestingPoint RestingPoint::of(const event_records::Impact& impact, Frame frame, const BpcData* orientation) {
  return RestingPoint(impact.body_origin, mjd_tdb(impact.epoch), impact.relative_position, impact.backward, frame,
                      orientation);
}

std::expected<PositionVelocity<double>, SpkError> RestingPoint::state_at(const SpkCollection& spk, double t) const {
  auto centre = spk.state(body_.naif_id(), 0, t);
  if (!centre) return std::unexpected(std::move(centre.error()));
  SpkState km = *centre;
  std::optional<SpkState> turned;
  if (body_fixed_km_) {
    if (auto local = body_fixed_state_icrf(*orientation_, *body_frame_, *body_fixed_km_, Vector3{}, t))
      turned = *local;
  }
  if (turned) {
    for (std::size_t k = 0; k < 6; ++k) km[k] += (*turned)[k];
  } else {
    // Where the orientation does not reach t the point keeps its offset.
    const Vector3 r = rest_to_icrf(relative_, frame_);
    for (std::size_t k = 0; k < 3; ++k) km[k] += r[k] * kKmPerAu;
  }
  const double scale = kSecondsPerDay / kKmPerAu;
  return PositionVelocity<double>{
      rest_from_icrf(Vector3{km[0] / kKmPerAu, km[1] / kKmPerAu, km[2] / kKmPerAu}, frame_),
      rest_from_icrf(Vector3{km[3] * scale, km[4] * scale, km[5] * scale}, frame_)};
}

ImpactRest ImpactRest::of(std::span<const EventRecord> events, Frame frame, const BpcData* orientation) {
  ImpactRest out;
  for (const EventRecord& e : events) {
    const auto* impact = std::get_if<event_records::Impact>(&e.value);
    if (impact == nullptr) continue;
    const RestingPoint point = RestingPoint::of(*impact, frame, orientation);
    // No epoch lies beyond a NaN one.
    if (std::isnan(point.epoch())) continue;
    std::optional<RestingPoint>& side = impact->backward ? out.backward_ : out.forward_;
    // The first impact met in each direction.
    if (!side || point.beyond(side->epoch())) side = point;
  }
  return out;
}

const RestingPoint* ImpactRest::beyond(double t) const {
  if (forward_ && forward_->beyond(t)) return &*forward_;
  if (backward_ && backward_->beyond(t)) return &*backward_;
  return nullptr;
}

}  // namespace vornalis
