// When the integration should change its central body: the pull of a body is
// compared with that of the body at the centre (or the Sun while the
// integration is barycentric or about this body), with hysteresis so that the
// origin does not flip back and forth.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <typeindex>

#include "vornalis/coordinates/origin.hpp"
#include "vornalis/events/system.hpp"
#include "vornalis/integrators/perturber.hpp"
#include "vornalis/integrators/propagation_scalars.hpp"

namespace vornalis {

struct OriginSwitchZoneState final : DetectorState {
  // At rest while not switched: beyond its quiet zone an evaluation asks for
  // nothing.
  OriginSwitchZoneState() { at_rest = true; }
  // True from this detector's request to switch to its body until its request
  // to switch back; other detectors' switches leave it alone.
  bool switched = false;
};

// Asks for its body when the body's pull exceeds (1 + h) times the comparison
// pull or the object is bound to the body inside the body's Hill sphere, and
// for `parent` when the pull falls below max(1 - h, 1e-6) times and the object
// is not so bound; no decision while the body's pull exceeds the other's more
// than 1e8 times. A missing state or GM, or a degenerate distance, gives no
// event and leaves the state alone. Its quiet zone, about an origin, is where
// the distance bounds keep the body's pull at most (1 + h) times the
// comparison pull and the object outside the Hill sphere; without either GM it
// is quiet everywhere.
template <class T>
class OriginSwitchZone final : public EventDetector<T> {
 public:
  OriginSwitchZone(EventBody body, double hysteresis)
      : body_(std::move(body)), parent_(Origin::SolarSystemBarycenter), hysteresis_(hysteresis) {}

  std::string_view name() const override {
    return "dravenholt::events::detectors::origin_switch_zone::OriginSwitchZone";
  }
  EventTarget target() const override { return EventTarget{EventTarget::Body{body_.body}}; }
  DetectorOutcome<T> evaluate(const StepContext<T>& step, DetectorState& state) const override;
  std::unique_ptr<DetectorState> new_state() const override { return std::make_unique<OriginSwitchZoneState>(); }
  std::type_index state_type_id() const override { return typeid(OriginSwitchZoneState); }
  std::optional<QuietZone> quiet_zone(const std::optional<Origin>& origin, GmFn gm_of) const override;

  const EventBody& body() const { return body_; }
  const Origin& parent() const { return parent_; }
  double hysteresis() const { return hysteresis_; }

 private:
  // The body whose pull the body's is compared with about `origin`.
  Origin compared_with(const std::optional<Origin>& origin) const;

  EventBody body_;
  Origin parent_;  // the origin to return to: the barycentre
  double hysteresis_;
};

#define VORNALIS_ORIGIN_SWITCH_ZONE_EXTERN(T) extern template class OriginSwitchZone<T>;
VORNALIS_PROPAGATION_SCALARS(VORNALIS_ORIGIN_SWITCH_ZONE_EXTERN)
#undef VORNALIS_ORIGIN_SWITCH_ZONE_EXTERN

}  // namespace vornalis
