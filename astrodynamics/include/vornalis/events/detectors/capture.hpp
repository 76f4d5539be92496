// Captures: the object becoming bound to a body (capture_start) and unbound
// again (capture_end), judged by the sign of the two-body energy relative to
// the body while the object is inside a capture radius. Each capture event
// carries the Jacobi constant of the object in the restricted three-body
// problem of the body and its primary (the Earth for the Moon, the Sun for
// every other body) with those of the collinear points L1 and L2; after a
// first-order run the one-sigma uncertainty of that constant is added to the
// matching records.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "tavik/jets.hpp"
#include "vornalis/events/event_record.hpp"
#include "vornalis/events/system.hpp"
#include "vornalis/events/typed_event.hpp"
#include "vornalis/integrators/perturber.hpp"
#include "vornalis/integrators/perturber_state_cache.hpp"
#include "vornalis/integrators/propagation_scalars.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

// A body of the restricted three-body problem: position (AU), velocity
// (AU/day) and GM (AU^3/day^2), plain numbers in one frame about one origin.
struct PairBody {
  std::array<double, 3> position{};
  std::array<double, 3> velocity{};
  double gm = 0.0;
};

// The Jacobi constant (AU^2/day^2) of an object at r, v in the problem of the
// primary and the secondary, their pair's osculating orbit giving the mean
// motion and the rotation's axis:
// C_J = 2 n (rho x rho_dot).h_hat + 2 (GM_p/r1 + GM_s/r2) - |rho_dot|^2,
// rho and rho_dot about the pair's barycentre.
double jacobi_constant(const std::array<double, 3>& r, const std::array<double, 3>& v, const PairBody& primary,
                       const PairBody& secondary);

// Distances of L1 and L2 from the secondary in units of the pair's separation,
// for the mass ratio mu_r = GM_s / (GM_p + GM_s): Newton's method on the
// collinear quintics from cbrt(mu_r / 3).
struct CollinearDistances {
  double l1;
  double l2;
};
CollinearDistances collinear_lagrange_distances(double mass_ratio);

// The Jacobi constants (AU^2/day^2) of the collinear points L1 and L2.
struct CollinearJacobi {
  double l1;
  double l2;
};
CollinearJacobi jacobi_constants_l1_l2(const PairBody& primary, const PairBody& secondary);

struct CaptureState final : DetectorState {
  // The two-body energy at the previous evaluation inside the capture radius;
  // NaN: none.
  double last_energy = std::numeric_limits<double>::quiet_NaN();
  bool warned = false;  // the missing-GM message has been written
};

// The capture radius of a body: three Hill radii (mode 0), three tenths of a
// Hill radius (mode 1), the zone radius (any other mode); none in modes 0 and
// 1 for a body without a Hill radius.
std::optional<double> capture_radius(const EventBody& body, std::uint8_t capture_radius_mode);

// The first evaluation inside the capture radius only stores the energy;
// leaving the radius forgets it without closing an open capture. Without the
// primary's GM the events carry no Jacobi values and a message goes to
// standard error, once per detector and run.
template <class T>
class Capture final : public EventDetector<T> {
 public:
  Capture(EventBody body, std::uint8_t capture_radius_mode)
      : body_(std::move(body)), capture_radius_mode_(capture_radius_mode) {}

  std::string_view name() const override { return "dravenholt::events::detectors::capture::Capture"; }
  EventTarget target() const override { return EventTarget{EventTarget::Body{body_.body}}; }
  DetectorOutcome<T> evaluate(const StepContext<T>& step, DetectorState& state) const override;
  std::unique_ptr<DetectorState> new_state() const override { return std::make_unique<CaptureState>(); }
  std::type_index state_type_id() const override { return typeid(CaptureState); }
  std::optional<QuietZone> quiet_zone(const std::optional<Origin>&, GmFn) const override {
    const std::optional<double> radius = capture_radius(body_, capture_radius_mode_);
    if (!radius) return std::nullopt;
    return QuietZone::beyond(body_.body, *radius);
  }

  const EventBody& body() const { return body_; }
  std::uint8_t capture_radius_mode() const { return capture_radius_mode_; }

 private:
  EventBody body_;
  std::uint8_t capture_radius_mode_;
};

// The primary whose pair with `body` the Jacobi constants describe.
inline Origin jacobi_primary_of(const Origin& body) { return body == Origin::Moon ? Origin::Earth : Origin::Sun; }

// The gradient of the Jacobi constant with respect to the six initial state
// variables, from the object's step-end state in first-order jets; the pair's
// quantities are plain numbers.
template <int N>
std::array<double, 6> jacobi_constant_gradient(const std::array<tavik::Jet1<N>, 3>& r,
                                               const std::array<tavik::Jet1<N>, 3>& v, const PairBody& primary,
                                               const PairBody& secondary);

// Sets `jacobi_constant_sigma` = sqrt(|g^T P g|) (g the Jacobi constant's
// gradient, P the 6x6 row-major initial covariance) on the first capture
// record of the same body within 1e-10 day of each capture event of a
// first-order run. The pair's states and GMs come from the context at the
// event's epoch, about the integration origin the event's state was made in
// (the context's origin is restored afterwards); an event without them, or
// without a matching record, is skipped. Nothing happens without a covariance
// or without events.
template <int N, class C>
void capture_jacobi_diagnostics(bool has_covariance, const std::array<double, 36>& covariance,
                                std::span<const TypedEvent<tavik::Jet1<N>>> events, std::vector<EventRecord>& records,
                                C& context) {
  if (!has_covariance || events.empty()) return;
  // NOTE: after a run with origin switches the context's origin is the last
  // one; each event's pair must be read about the origin of the event's own
  // state, or the Jacobi gradient mixes two centres.
  struct OriginRestore {
    C& context;
    std::optional<Origin> saved;
    ~OriginRestore() { context.set_origin(saved); }
  } restore{context, context.origin()};
  for (const TypedEvent<tavik::Jet1<N>>& event : events) {
    const IntegratorState<tavik::Jet1<N>>* state = nullptr;
    double t = 0.0;
    Origin body = Origin::SolarSystemBarycenter;
    std::optional<Origin> event_origin;
    if (const auto* start = std::get_if<typed_events::CaptureStart<tavik::Jet1<N>>>(&event.value)) {
      state = &start->state;
      t = start->t;
      body = start->body_origin;
      event_origin = start->integration_origin;
    } else if (const auto* end = std::get_if<typed_events::CaptureEnd<tavik::Jet1<N>>>(&event.value)) {
      state = &end->state;
      t = end->t;
      body = end->body_origin;
      event_origin = end->integration_origin;
    } else {
      continue;
    }
    context.set_origin(event_origin);
    const Origin primary_origin = jacobi_primary_of(body);
    const std::optional<BodyState> primary_state = context.body_state_relative_to_origin(primary_origin, t);
    const std::optional<double> primary_gm = context.gm_of(primary_origin);
    if (!primary_state || !primary_gm) continue;
    const std::optional<BodyState> body_state = context.body_state_relative_to_origin(body, t);
    const std::optional<double> body_gm = context.gm_of(body);
    if (!body_state || !body_gm) continue;
    const PairBody primary{primary_state->position, primary_state->velocity, *primary_gm};
    const PairBody secondary{body_state->position, body_state->velocity, *body_gm};
    const std::array<double, 6> g = jacobi_constant_gradient<N>(state->position, state->velocity, primary, secondary);
    double form = 0.0;
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t j = 0; j < 6; ++j) form += g[i] * covariance[6 * i + j] * g[j];
    const double sigma = std::sqrt(std::fabs(form));
    for (EventRecord& record : records) {
      std::optional<double>* slot = nullptr;
      if (auto* rs = std::get_if<event_records::CaptureStart>(&record.value)) {
        if (std::fabs(mjd_tdb(rs->epoch) - t) < 1e-10 && rs->body_origin == body) slot = &rs->jacobi_constant_sigma;
      } else if (auto* re = std::get_if<event_records::CaptureEnd>(&record.value)) {
        if (std::fabs(mjd_tdb(re->epoch) - t) < 1e-10 && re->body_origin == body) slot = &re->jacobi_constant_sigma;
      }
      if (slot != nullptr) {
        *slot = sigma;
        break;
      }
    }
  }
}

#define VORNALIS_CAPTURE_EXTERN(T) extern template class Capture<T>;
VORNALIS_PROPAGATION_SCALARS(VORNALIS_CAPTURE_EXTERN)
#undef VORNALIS_CAPTURE_EXTERN
extern template std::array<double, 6> jacobi_constant_gradient<6>(const std::array<tavik::Jet1<6>, 3>&,
                                                                  const std::array<tavik::Jet1<6>, 3>&,
                                                                  const PairBody&, const PairBody&);
extern template std::array<double, 6> jacobi_constant_gradient<9>(const std::array<tavik::Jet1<9>, 3>&,
                                                                  const std::array<tavik::Jet1<9>, 3>&,
                                                                  const PairBody&, const PairBody&);
extern template std::array<double, 6> jacobi_constant_gradient<12>(const std::array<tavik::Jet1<12>, 3>&,
                                                                   const std::array<tavik::Jet1<12>, 3>&,
                                                                   const PairBody&, const PairBody&);
extern template std::array<double, 6> jacobi_constant_gradient<15>(const std::array<tavik::Jet1<15>, 3>&,
                                                                   const std::array<tavik::Jet1<15>, 3>&,
                                                                   const PairBody&, const PairBody&);

}  // namespace vornalis
