#include "vornalis/events/detectors/close_approach_zone.hpp"

#include <algorithm>
#include <cmath>

#include "events/detectors/relative_motion.hpp"
#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/core/format.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/dynamics/forces/gravity/spherical_harmonics.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

namespace {

using detectors_detail::cross;
using detectors_detail::dot;
using detectors_detail::minus;
using detectors_detail::norm;
using detectors_detail::Vec3;


template <class T>
bool is_capture_start_of(const TypedEvent<T>& event, const Origin& body) {
  const auto* capture = std::get_if<typed_events::CaptureStart<T>>(&event.value);
  return capture != nullptr && capture->body_origin == body;
}

template <class T>
bool capture_started(std::span<const DetectorOutcome<T>> outcomes, const Origin& body) {
  using Outcome = DetectorOutcome<T>;
  for (const Outcome& o : outcomes) {
    if (const auto* one = std::get_if<typename Outcome::Event>(&o.value)) {
      if (is_capture_start_of(one->event, body)) return true;
    } else if (const auto* many = std::get_if<typename Outcome::Events>(&o.value)) {
      for (const TypedEvent<T>& e : many->events)
        if (is_capture_start_of(e, body)) return true;
    }
  }
  return false;
}

// The object relative to the body at a fraction of the step, as the
// refinement evaluates it.
template <class T>
StepRoot point_at(const StepContext<T>& step, const Origin& body, double s) {
  StepRoot point;
  point.epoch = step.segment.start_epoch() + step.segment.step() * s;
  const std::array<T, 3> p = step.segment.position(s);
  const std::array<T, 3> v = step.segment.velocity(s);
  const std::optional<BodyState> b = step.body_state(body, point.epoch);
  for (std::size_t k = 0; k < 3; ++k) {
    point.relative_position[k] = tavik::value_of(p[k]) - (b ? b->position[k] : 0.0);
    point.relative_velocity[k] = tavik::value_of(v[k]) - (b ? b->velocity[k] : 0.0);
  }
  point.distance = norm(point.relative_position);
  return point;
}

// The distance minimum: regula falsi on rho.v, stopping once |rho.v| is below
// d 1e-14 |v|.
template <class T>
StepRoot closest_approach(const StepContext<T>& step, const Origin& body, double g0, double g1) {
  const std::optional<StepRoot> found = refine_step_root(
      step.segment, body, step.body_state,
      [](const StepRoot& p) { return dot(p.relative_position, p.relative_velocity); },
      [](const StepRoot& p) { return p.distance * 1e-14 * norm(p.relative_velocity); }, 0.0, 1.0, g0, g1);
  if (found) return *found;
  // No strict sign change: r.v is zero at the step end (forward) or at the
  // step start (backward), which is where the minimum lies.
  return point_at(step, body, g1 == 0.0 ? 1.0 : 0.0);
}

template <class T>
DetectorOutcome<T> outcome_of(std::vector<TypedEvent<T>> events) {
  using Outcome = DetectorOutcome<T>;
  if (events.empty()) return Outcome::none();
  if (events.size() == 1) return Outcome{typename Outcome::Event{std::move(events.front())}};
  return Outcome{typename Outcome::Events{std::move(events)}};
}

// The object relative to the body, position then velocity, in the
// integration scalar: the state a two-body conic about the body is drawn
// through.
template <class T>
using RelativeState = std::array<std::array<T, 3>, 2>;

template <class T>
RelativeState<T> relative_state_of(const IntegratorState<T>& state, const BodyState& body) {
  RelativeState<T> c;
  for (std::size_t k = 0; k < 3; ++k) {
    c[0][k] = state.position[k] - body.position[k];
    c[1][k] = state.velocity[k] - body.velocity[k];
  }
  return c;
}

// The object's way in crosses the body's field radius on this step (from at
// or beyond it at the start to `end_distance` inside it at the end): the
// conic there, on the step's dense output in the integration scalar.
template <class T>
void note_field_radius_crossing(CloseApproachZoneState<T>& s, const StepContext<T>& step, const EventBody& body,
                                double end_distance) {
  const double r = body.field_radius;
  const std::optional<BodyState> b0 = step.body_state(body.body, step.t0);
  if (!b0) return;
  const detectors_detail::Relative start = detectors_detail::relative_to(step.start_state, *b0);
  if (!(start.distance >= r)) return;
  if (start.distance == r || step.t1 == step.t0) {
    s.far_conic = relative_state_of(step.start_state, *b0);
    return;
  }
  const std::optional<StepRoot> at = refine_step_root(
      step.segment, body.body, step.body_state, [r](const StepRoot& p) { return p.distance - r; },
      [r](const StepRoot&) { return 1e-9 * r; }, 0.0, 1.0, start.distance - r, end_distance - r);
  if (!at) return;
  const std::optional<BodyState> b = step.body_state(body.body, at->epoch);
  if (!b) return;
  const double frac = (at->epoch - step.segment.start_epoch()) / step.segment.step();
  const std::array<T, 3> p = step.segment.position(frac);
  const std::array<T, 3> v = step.segment.velocity(frac);
  RelativeState<T> c;
  for (std::size_t k = 0; k < 3; ++k) {
    c[0][k] = p[k] - b->position[k];
    c[1][k] = v[k] - b->velocity[k];
  }
  s.far_conic = std::move(c);
}

// The conic a close approach's target-plane point is read from: through the
// nearer step boundary, or, when the body's non-spherical field reaches that
// boundary, where the way in crossed the field's radius (for the first pass
// of a run that starts inside that radius, through the run's start).
// Near the body the zonal terms turn the osculating conic within the pass, so
// its B is no integral of the motion: its partials carry the field's 1/r^n
// terms at the periapsis and curve across the plane far more than the path
// does. The conic of the way in is the encounter's own asymptote to within
// the field's 1e-5 there; what the field does at the periapsis moves the hit
// region by kilometres, which the point then leaves out. A run that starts
// inside the radius holds no crossing; its start is the one point of its way
// in that neither the step sequence nor the run's end moves, its conic is the
// caller's own (the scalar's partials the identity there), and the field
// shapes it only by its share of the potential at the start.
template <class T>
std::optional<RelativeState<T>> encounter_conic(const CloseApproachZoneState<T>& s, const EventBody& body,
                                                 const IntegratorState<T>& nearer,
                                                 const std::optional<BodyState>& body_at_nearer) {
  if (!body_at_nearer) return std::nullopt;
  RelativeState<T> c = relative_state_of(nearer, *body_at_nearer);
  if (s.far_conic && norm(detectors_detail::value_of(c[0])) < body.field_radius) return *s.far_conic;
  return c;
}

// What an evaluation outside the zone records: r.v relative to the body and
// the end state, when the body's state is available at the step end.
template <class T>
void record_step_end(CloseApproachZoneState<T>& s, const IntegratorState<T>& end, const Origin& body,
                     BodyStateFn body_state) {
  const std::optional<BodyState> b = body_state(body, end.t);
  if (!b) return;
  const detectors_detail::Relative rel = detectors_detail::relative_to(end, *b);
  s.last_rv = dot(rel.position, rel.velocity);
  s.last_end_state = end;
}

// Where the tides of a pass come from: the body-state service and the GMs
// of the step, and the body passed. The tides are the Sun's and those of the
// body's satellites in the force model (the Moon's at the Earth); no other
// body's reaches 1e-4 of the Moon's at the Earth's field radius.
struct PassTides {
  BodyStateFn body_state;
  GmFn gm_of;
  const EventBody& body;
};

// The tidal bodies' positions relative to the body at the epoch t (AU) and
// their GMs (AU^3/day^2, 0 for none).
struct TidalBodies {
  static constexpr std::size_t kBodies = 1 + EventBody::kMaxSatellites;
  std::array<Vec3, kBodies> position{};
  std::array<double, kBodies> gm{};

  // False where a state the tides need is missing.
  bool read(const PassTides& tides, double t) {
    const std::optional<BodyState> at = tides.body_state(tides.body.body, t);
    if (!at) return false;
    const auto take = [&](std::size_t k, const Origin& origin, double mass) {
      const std::optional<BodyState> other = tides.body_state(origin, t);
      if (!other) return false;
      gm[k] = mass;
      position[k] = minus(other->position, at->position);
      return true;
    };
    if (tides.body.body != Origin::Sun)
      if (const std::optional<double> sun = tides.gm_of(Origin::Sun); sun && !take(0, Origin::Sun, *sun)) return false;
    for (std::size_t k = 0; k < tides.body.n_satellites; ++k)
      if (!take(1 + k, tides.body.satellites[k], tides.body.satellite_gm[k])) return false;
    return true;
  }
  // The tidal acceleration at rho relative to the body.
  Vec3 acceleration(const Vec3& rho) const noexcept {
    Vec3 a{};
    for (std::size_t k = 0; k < kBodies; ++k) {
      if (gm[k] == 0.0) continue;
      const Vec3 d = minus(position[k], rho);
      const double dn = norm(d), pn = norm(position[k]);
      const double near = gm[k] / (dn * dn * dn), far = gm[k] / (pn * pn * pn);
      for (std::size_t i = 0; i < 3; ++i) a[i] += near * d[i] - far * position[k][i];
    }
    return a;
  }
};

// Gauss-Legendre nodes and weights on [-1, 1], 16 points, positive half
// (mpmath at 40 digits). The rate of the periapsis distance along the conic is
// smooth in the true anomaly: 16 points take it to rounding on passes at 1 to
// 40 km/s from 1.3 to 10.4 Earth radii out.
constexpr std::array<double, 8> kLimbNodes = {0.09501250983763744, 0.28160355077925891, 0.45801677765722739,
                                              0.61787624440264375, 0.75540440835500303, 0.86563120238783174,
                                              0.94457502307323258, 0.98940093499164993};
constexpr std::array<double, 8> kLimbWeights = {0.1894506104550685,  0.18260341504492359, 0.16915651939500254,
                                                0.14959598881657673, 0.12462897125553387, 0.095158511682492785,
                                                0.062253523938647893, 0.027152459411754095};

// For the passes of an encounter that graze the body's surface: how far the
// field moves the edge of the target disc, at the angles of
// typed_events::kLimbAngles in the target plane of the conic through the
// relative state (position AU, velocity AU/day, in the integration frame),
// whose periapsis falls near the epoch `t_pass` (MJD TDB). `gm` and `radius`
// are the body's (its point mass and the disc's radius), `field_radius` the
// distance beyond which the field is left out (the conic's own, where nearer).
//
// NOTE: the point is the two-body conic of the way in; the field turns each
// path within the pass, so that a path hits where its conic's periapsis lies
// below the surface by the field's own change of the periapsis distance. To
// first order in the field that change is the integral of the rate of the
// osculating periapsis distance q = h^2 / (mu (1 + e)) along the grazing
// conic from where the point leaves the field out to its periapsis (at the
// surface), and the edge of the disc moves by it times -dB/dq = -(q + mu /
// v_inf^2) / B. The grazing conics of one plane differ only in their angle
// about the incoming direction; their periapses are the surface, their
// speeds the nominal's v_inf. Against integrations of the same paths with the
// Earth's J2 to J4 from 10.4 Earth radii, within 2 m of shifts up to 3.3 km.
// The conic read at the field's radius (or at a start inside it) leaves out
// the other bodies' tides over the same stretch as well, which the conic of
// a body without a field, read at the nearer step, carries: a slow pass
// spends hours inside the Earth's field radius, and the Sun's and the Moon's
// tides move its point there by a kilometre (a few percent of a tail's
// probability). With `tides`, their rate of q enters the same integral.
// With `turns`, the same for the grazing conics of S turned by kLimbTurn
// towards T and towards R gives the series' change per radian of the turn
// (forward differences: the shift varies over turns of a radian, and the
// difference's rounding stays near 1e-12 of it).
// None without a hyperbolic conic, or where the body's rotation is missing.
std::optional<typed_events::LimbShift> limb_shift(const HarmonicsAttachment& harmonics, double gm, double radius,
                                                  double field_radius, const std::array<double, 3>& position,
                                                  const std::array<double, 3>& velocity, double t_pass,
                                                  const PassTides* tides, bool turns) {
  if (!harmonics.field || !(gm > 0.0) || !(radius > 0.0)) return std::nullopt;
  const GravityField& field = *harmonics.field;
  const auto scaled = [](const Vec3& a, double k) { return Vec3{a[0] * k, a[1] * k, a[2] * k}; };
  const auto plus = [](const Vec3& a, const Vec3& b) { return Vec3{a[0] + b[0], a[1] + b[1], a[2] + b[2]}; };
  // The incoming direction S of the conic, as its target-plane point takes it.
  const double r = norm(position);
  const double v2 = dot(velocity, velocity);
  const double v_inf2 = v2 - 2.0 * gm / r;
  const Vec3 h = cross(position, velocity);
  Vec3 e = minus(scaled(position, (v2 - gm / r) / gm), scaled(velocity, dot(position, velocity) / gm));
  const double e2 = dot(e, e);
  if (!(v_inf2 > 0.0) || !(e2 > 0.0)) return std::nullopt;
  const double v_inf = std::sqrt(v_inf2);
  const Vec3 s = scaled(plus(e, scaled(cross(h, e), v_inf / gm)), 1.0 / e2);
  const std::array<Vec3, 2> axes = detectors_detail::target_plane_axes(s);
  const Vec3 s_hat = scaled(s, 1.0 / norm(s));
  // The incoming directions and plane axes of the families: S, then S turned
  // towards each axis (that axis turned with it).
  constexpr double kLimbTurn = 1e-4;
  const std::size_t n_families = turns ? 3 : 1;
  std::array<Vec3, 3> family_s = {s_hat, s_hat, s_hat};
  std::array<std::array<Vec3, 2>, 3> family_axes = {axes, axes, axes};
  for (std::size_t m = 0; m + 1 < n_families; ++m) {
    family_s[m + 1] = plus(scaled(s_hat, std::cos(kLimbTurn)), scaled(axes[m], std::sin(kLimbTurn)));
    family_axes[m + 1][m] = minus(scaled(axes[m], std::cos(kLimbTurn)), scaled(s_hat, std::sin(kLimbTurn)));
  }
  // The grazing conics: periapsis q = R, eccentricity 1 + q v_inf^2 / mu; the
  // periapsis direction p and q-hat = h-hat x p in the plane of S and B-hat,
  // with S = (p + sqrt(e^2 - 1) q-hat) / e and B-hat = (sqrt(e^2 - 1) p - q-hat) / e.
  const double q = radius;
  const double ecc = 1.0 + q * v_inf2 / gm;
  const double semi_latus = q * (1.0 + ecc);
  const double cos_a = 1.0 / ecc, sin_a = std::sqrt(ecc * ecc - 1.0) / ecc;
  const double from = std::min(r, field_radius);
  if (!(from > q)) return std::nullopt;
  // The true anomaly of the way in at `from`; nodes over [f0, 0].
  const double f0 = -std::acos(std::clamp((semi_latus / from - 1.0) / ecc, -1.0, 1.0));
  const double h_norm = std::sqrt(gm * semi_latus);
  const double speed_scale = std::sqrt(gm / semi_latus);
  const double a_abs = gm / v_inf2;
  const double mean_motion = std::sqrt(gm / (a_abs * a_abs * a_abs));
  const double field_radius_au = field.radius_km() / kKmPerAu;
  const double field_mu = field.gm_km3_s2() * 86400.0 * 86400.0 / (kKmPerAu * kKmPerAu * kKmPerAu);
  const std::uint64_t max_order = std::min(harmonics.max_order, field.max_order());
  constexpr std::size_t kNodes = 2 * kLimbNodes.size();
  // The true anomaly of node j, its weight and its epoch: its time from the
  // periapsis by the hyperbolic anomaly F, tanh(F / 2) = sqrt((e - 1) /
  // (e + 1)) tan(f / 2).
  const auto anomaly = [f0](std::size_t j) {
    const std::size_t i = j % kLimbNodes.size();
    return 0.5 * f0 * (1.0 - (j < kLimbNodes.size() ? kLimbNodes[i] : -kLimbNodes[i]));
  };
  const auto epoch = [&](double f) {
    const double big_f = 2.0 * std::atanh(std::sqrt((ecc - 1.0) / (ecc + 1.0)) * std::tan(0.5 * f));
    return t_pass + (ecc * std::sinh(big_f) - big_f) / mean_motion;
  };
  // The tides at every node, or at none where a state they need is missing.
  std::array<TidalBodies, kNodes> tidal{};
  bool with_tides = tides != nullptr;
  for (std::size_t j = 0; j < kNodes && with_tides; ++j) with_tides = tidal[j].read(*tides, epoch(anomaly(j)));
  std::array<std::array<double, typed_events::kLimbAngles>, 3> dq{};
  for (std::size_t j = 0; j < kNodes; ++j) {
    const double f = anomaly(j);
    const double weight = 0.5 * -f0 * kLimbWeights[j % kLimbNodes.size()];
    const double cf = std::cos(f), sf = std::sin(f);
    const double rf = semi_latus / (1.0 + ecc * cf);
    const double t = epoch(f);
    const std::expected<Rotation3, std::string> m = body_fixed_rotation(harmonics, t);
    if (!m) return std::nullopt;
    for (std::size_t i = 0; i < n_families * typed_events::kLimbAngles; ++i) {
      const std::size_t family = i / typed_events::kLimbAngles, k = i % typed_events::kLimbAngles;
      const double theta = 6.283185307179586 * double(k) / double(typed_events::kLimbAngles);
      const std::array<Vec3, 2>& ax = family_axes[family];
      const Vec3 b_hat = plus(scaled(ax[0], std::cos(theta)), scaled(ax[1], std::sin(theta)));
      const Vec3 p_hat = plus(scaled(family_s[family], cos_a), scaled(b_hat, sin_a));
      const Vec3 q_hat = minus(scaled(family_s[family], sin_a), scaled(b_hat, cos_a));
      const Vec3 rho = plus(scaled(p_hat, rf * cf), scaled(q_hat, rf * sf));
      const Vec3 vel = plus(scaled(p_hat, -speed_scale * sf), scaled(q_hat, speed_scale * (ecc + cf)));
      const std::array<double, 3> body = {(*m)[0] * rho[0] + (*m)[1] * rho[1] + (*m)[2] * rho[2],
                                          (*m)[3] * rho[0] + (*m)[4] * rho[1] + (*m)[5] * rho[2],
                                          (*m)[6] * rho[0] + (*m)[7] * rho[1] + (*m)[8] * rho[2]};
      const std::array<double, 3> g = harmonic_field_acceleration<double>(
          field.c(), field.s(), field_radius_au, field_mu, harmonics.max_degree, max_order, body);
      Vec3 acc = {(*m)[0] * g[0] + (*m)[3] * g[1] + (*m)[6] * g[2], (*m)[1] * g[0] + (*m)[4] * g[1] + (*m)[7] * g[2],
                  (*m)[2] * g[0] + (*m)[5] * g[1] + (*m)[8] * g[2]};
      if (with_tides) acc = plus(acc, tidal[j].acceleration(rho));
      // dq/dt = 2 h.(r x a) / (mu (1 + e)) - h^2 / (mu (1 + e)^2) de/dt, with
      // de/dt = p.(a x h + v x (r x a)) / mu, and dt/df = r^2 / |h|.
      const Vec3 hk = cross(rho, vel);
      const Vec3 torque = cross(rho, acc);
      const double de = dot(p_hat, plus(cross(acc, hk), cross(vel, torque))) / gm;
      const double rate = 2.0 * dot(hk, torque) / (gm * (1.0 + ecc)) -
                          h_norm * h_norm / (gm * (1.0 + ecc) * (1.0 + ecc)) * de;
      dq[family][k] += weight * rate * rf * rf / h_norm;
    }
  }
  // The edge moves by -dq dB/dq, B^2 = q^2 + 2 mu q / v_inf^2; the series
  // interpolates it at the angles.
  const double slope = (q + gm / v_inf2) / std::sqrt(q * q + 2.0 * gm * q / v_inf2);
  constexpr std::size_t n = typed_events::kLimbAngles;
  // The series through one family's shifts.
  const auto series = [slope](const std::array<double, n>& family_dq) {
    typed_events::LimbSeries out;
    for (std::size_t k = 0; k < n; ++k) {
      const double shift = -family_dq[k] * slope;
      out.mean += shift / double(n);
      const double theta = 6.283185307179586 * double(k) / double(n);
      for (std::size_t m = 1; m <= typed_events::kLimbHarmonics; ++m) {
        const double share = m == typed_events::kLimbHarmonics ? 1.0 / double(n) : 2.0 / double(n);
        out.cos[m - 1] += share * shift * std::cos(double(m) * theta);
        out.sin[m - 1] += share * shift * std::sin(double(m) * theta);
      }
    }
    return out;
  };
  typed_events::LimbShift out;
  static_cast<typed_events::LimbSeries&>(out) = series(dq[0]);
  for (std::size_t m = 0; m + 1 < n_families; ++m) {
    std::array<double, n> change{};
    for (std::size_t k = 0; k < n; ++k) change[k] = (dq[m + 1][k] - dq[0][k]) / kLimbTurn;
    out.per_turn[m] = series(change);
  }
  return out;
}

// The body's zonal field about its pole at `t_pass` (MJD TDB), to the degree
// the force model sums; none where the body's rotation is missing.
std::optional<typed_events::PassField> pass_field(const HarmonicsAttachment& harmonics, double t_pass) {
  if (!harmonics.field) return std::nullopt;
  const std::expected<Rotation3, std::string> m = body_fixed_rotation(harmonics, t_pass);
  if (!m) return std::nullopt;
  const GravityField& field = *harmonics.field;
  typed_events::PassField out;
  // The body's z axis in the integration frame: body = M rho.
  out.pole = {(*m)[6], (*m)[7], (*m)[8]};
  out.radius = field.radius_km() / kKmPerAu;
  out.gm = field.gm_km3_s2() * 86400.0 * 86400.0 / (kKmPerAu * kKmPerAu * kKmPerAu);
  out.degree = static_cast<std::size_t>(
      std::min<std::uint64_t>({harmonics.max_degree, field.max_degree(), typed_events::kPassFieldDegree}));
  for (std::size_t n = 2; n <= out.degree; ++n) out.c[n] = field.c()[GravityField::index(n, 0)];
  return out;
}

// The close-approach event of the body at the plain point `at`, with the
// two step-boundary states, nearer first, and the target-plane point from
// the two-body conic through the relative state `conic` (absent when the
// body's state is missing), with the squared distance and speed of the run's
// start `start` where the run started in the zone and this is its first pass;
// `step` the step whose services give the tides within the pass (none for a
// start inside the body).
template <class T>
TypedEvent<T> close_approach_event(const EventBody& body, const StepRoot& at, const IntegratorState<T>& nearer,
                                   const std::optional<RelativeState<T>>& conic, const IntegratorState<T>& other,
                                   bool below_surface, const std::optional<RelativeState<T>>& start,
                                   const StepContext<T>* step) {
  typed_events::CloseApproach<T> e;
  e.radius = body.optional_radius();
  e.body = body.name;
  e.body_origin = body.body;
  e.gm = body.gm;
  e.t = at.epoch;
  e.distance = at.distance;
  e.relative_speed = norm(at.relative_velocity);
  e.relative_position = at.relative_position;
  e.relative_velocity = at.relative_velocity;
  e.nearer_state = nearer;
  e.other_state = other;
  if (conic) e.target_plane = detectors_detail::target_plane_point((*conic)[0], (*conic)[1], body.gm);
  // Only runs that map uncertainty read the disc's edge.
  if constexpr (tavik::jet_order_v<T> > 0)
    if (e.target_plane && e.target_plane->focused && body.harmonics && e.radius) {
      const std::optional<PassTides> tides =
          step != nullptr ? std::optional<PassTides>(PassTides{step->body_state, step->gm_of, body}) : std::nullopt;
      // The turned directions serve the records that read each state's own
      // conic at its start: second-order jets of a run's first pass from
      // within the zone.
      const bool turns = start.has_value() && tavik::jet_order_v<T> >= 2;
      e.target_plane->limb_shift = limb_shift(
          *body.harmonics, body.gm, *e.radius, body.field_radius, detectors_detail::value_of((*conic)[0]),
          detectors_detail::value_of((*conic)[1]), at.epoch, tides ? &*tides : nullptr, turns);
      if (start) e.target_plane->field = pass_field(*body.harmonics, at.epoch);
    }
  if (e.target_plane && e.target_plane->focused && start) e.target_plane->start = *start;
  e.below_surface = below_surface;
  return TypedEvent<T>{std::move(e)};
}

// The close approach of a passage that goes below the surface on this step,
// recorded at its surface crossing on the way in (found inside [0, hi] of the
// step; f_hi is distance minus surface radius at hi, g_hi r.v there), with
// the conic through the step's start, the last boundary above the surface (or
// on it, for a start on the surface heading up that falls back within the
// step). None when the body's state is missing at the start.
template <class T>
std::optional<TypedEvent<T>> passage_below_surface(const StepContext<T>& step, const CloseApproachZoneState<T>& s,
                                                   const EventBody& body, const detectors_detail::Surface& surface,
                                                   double hi, double f_hi, double g_hi) {
  const std::optional<BodyState> b = step.body_state(body.body, step.t0);
  if (!b) return std::nullopt;
  const detectors_detail::Relative start = detectors_detail::relative_to(step.start_state, *b);
  const double f_lo = start.distance - surface.radius_along(start.position);
  std::optional<StepRoot> crossing;
  if (f_hi <= 0.0)
    crossing = detectors_detail::refine_surface_descent(step, body.body, surface, hi, f_lo, f_hi,
                                                        dot(start.position, start.velocity), g_hi);
  if (!crossing) crossing = StepRoot{step.t0, start.distance, start.position, start.velocity};
  return close_approach_event(body, *crossing, step.start_state, encounter_conic(s, body, step.start_state, b),
                              step.end_state, true, s.run_start, &step);
}

}  // namespace

template <class T>
TypedEvent<T> passage_at_start(const EventBody& body, const IntegratorState<T>& start, const BodyState& body_state) {
  const detectors_detail::Relative rel = detectors_detail::relative_to(start, body_state);
  const std::optional<RelativeState<T>> conic(relative_state_of(start, body_state));
  TypedEvent<T> event =
      close_approach_event<T>(body, StepRoot{start.t, rel.distance, rel.position, rel.velocity}, start, conic, start,
                              true, conic, nullptr);
  // NOTE: a start at the body's centre, or within a rounding of it (a
  // distance whose square is 0), lies on no conic: its point would be NaN.
  // The point is left absent, and the records read the distance alone, which
  // there stands for a certain impact.
  auto& ca = std::get<typed_events::CloseApproach<T>>(event.value);
  if (ca.target_plane && !(std::isfinite(tavik::value_of(ca.target_plane->b[0])) &&
                           std::isfinite(tavik::value_of(ca.target_plane->b[1]))))
    ca.target_plane.reset();
  return event;
}

template <class T>
void CloseApproachZone<T>::settle(const IntegratorState<T>& end_state, BodyStateFn body_state,
                                  DetectorState& state) const {
  CloseApproachZoneState<T>& s = detector_state_as<CloseApproachZoneState<T>>(state);
  if (!s.pending) return;
  if (s.pending_direction * (end_state.t - s.pending_t) < 0.0)
    internal_stop("a close-approach zone settles at the step it left for later");
  s.pending = false;
  s.at_rest = false;
  record_step_end(s, end_state, body_.body, body_state);
}

// The boundary state of a close approach whose minimum lies in the first half
// of the next step is this one; the conic through it is drawn against the
// body's state about the origin of that step.
template <class T>
void CloseApproachZone<T>::origin_switched(const IntegratorState<T>& end_state, DetectorState& state) const {
  CloseApproachZoneState<T>& s = detector_state_as<CloseApproachZoneState<T>>(state);
  if (s.last_end_state && s.last_end_state->t == end_state.t) s.last_end_state = end_state;
}

template <class T>
DetectorOutcome<T> CloseApproachZone<T>::evaluate(const StepContext<T>& step, DetectorState& state) const {
  using Outcome = DetectorOutcome<T>;
  CloseApproachZoneState<T>& s = detector_state_as<CloseApproachZoneState<T>>(state);
  // Primed and outside, and still outside at the step end: nothing to report,
  // and what the step leaves behind is only needed once the object comes near.
  if (s.primed && !s.inside && detectors_detail::beyond(step, body_.body, body_.zone_radius)) {
    if (!s.pending) {
      s.pending = true;
      s.pending_t = step.t1;
      s.pending_direction = step.direction;
      s.at_rest = true;
    }
    return Outcome::none();
  }
  if (s.pending) {
    // The last step left for later is the one before this, the first of them
    // or one after it (the driver leaves out the steps of a state at rest):
    // its end is this start.
    if (s.pending_direction * (step.t0 - s.pending_t) < 0.0)
      internal_stop("a close-approach zone settles at the step it left for later");
    s.pending = false;
    s.at_rest = false;
    record_step_end(s, step.start_state, body_.body, step.body_state);
  }
  const std::optional<BodyState> body = step.body_state(body_.body, step.t1);
  if (!body) return Outcome::none();
  const detectors_detail::Relative rel = detectors_detail::relative_to(step.end_state, *body);
  const double l = rel.distance;
  const double g1 = dot(rel.position, rel.velocity);
  const bool capture = capture_started(step.step_events, body_.body);
  const std::optional<detectors_detail::Surface> surface = detectors_detail::surface_of(body_);
  const bool below = surface && surface->below(l, rel.position);
  if (l < body_.field_radius) note_field_radius_crossing(s, step, body_, l);
  std::vector<TypedEvent<T>> events;
  if (!s.primed) {
    // A leg that begins inside the zone opens the stay at its own start: else
    // the stay would show only from the second step on, a row at the start
    // would lie in no window, and the two legs of one run would split one stay
    // into two. The step is then judged as any other, from the start state.
    const std::optional<BodyState> at_start = step.body_state(body_.body, step.t0);
    if (at_start) {
      const detectors_detail::Relative rel0 = detectors_detail::relative_to(step.start_state, *at_start);
      if (body_.field_radius > rel0.distance) s.far_conic = relative_state_of(step.start_state, *at_start);
      if (body_.zone_radius > rel0.distance) {
        s.run_start = relative_state_of(step.start_state, *at_start);
        s.inside = true;
        s.last_rv = dot(rel0.position, rel0.velocity);
        s.last_end_state = step.start_state;
        s.below = false;
        s.primed = true;
        events.push_back(TypedEvent<T>{
            typed_events::CloseApproachStart{"", std::nullopt, body_.name, body_.body, step.t0, rel0.distance}});
        // A start on the surface heading down (a few rounding errors below it
        // as often as above) crosses nothing on its way in, yet the impact
        // detector finds it hitting at its own epoch: its passage is recorded
        // there, and the step is then one below the surface. Heading up, it
        // leaves the surface as a start above it does (one deeper inside
        // the body is not integrated at all), and a fall back within the
        // step is a passage.
        if (surface && detectors_detail::meets_surface_at_start(
                           step.direction, rel0.distance - surface->radius_along(rel0.position),
                           dot(rel0.position, rel0.velocity), l - surface->radius_along(rel.position))) {
          events.push_back(passage_at_start(body_, step.start_state, *at_start));
          s.below = true;
          s.run_start.reset();
        }
      }
    }
    if (!s.primed) {
      s.last_rv = g1;
      s.last_end_state = step.end_state;
      s.below = below;
      s.primed = true;
      return Outcome::none();
    }
  }

  const double zone = body_.zone_radius;
  if (capture) {
    if (zone > l)
      s.inside = true;
    else if (l >= zone)
      s.inside = false;
  } else if (zone > l && !s.inside) {
    s.inside = true;
    events.push_back(TypedEvent<T>{typed_events::CloseApproachStart{"", std::nullopt, body_.name, body_.body, step.t1, l}});
  } else if (l >= zone && s.inside) {
    s.inside = false;
    s.run_start.reset();
    events.push_back(TypedEvent<T>{typed_events::CloseApproachEnd{"", std::nullopt, body_.name, body_.body, step.t1, l}});
  }

  const double g0 = s.last_rv;
  const bool was_below = s.below;
  s.below = below;
  // Below the surface, and on the step that comes out, any minimum is the
  // interior's: the conic of the way in stands for the passage.
  if (s.inside && !was_below && below) {
    if (auto e = passage_below_surface(step, s, body_, *surface, 1.0, l - surface->radius_along(rel.position), g1))
      events.push_back(std::move(*e));
    s.far_conic.reset();
    s.run_start.reset();
  } else if (s.inside && !was_below && detectors_detail::is_minimum(step.direction, g0, g1)) {
    const StepRoot ca = closest_approach(step, body_.body, g0, g1);
    if (surface && surface->below(ca.distance, ca.relative_position)) {
      // In and out within the step: the way in ends at the minimum.
      const double s_m = step.t1 != step.t0 ? (ca.epoch - step.t0) / (step.t1 - step.t0) : 0.0;
      if (auto e = passage_below_surface(step, s, body_, *surface, s_m,
                                         ca.distance - surface->radius_along(ca.relative_position), 0.0))
        events.push_back(std::move(*e));
      s.last_rv = g1;
      s.last_end_state = step.end_state;
      s.far_conic.reset();
      s.run_start.reset();
      return outcome_of(std::move(events));
    }
    const double distance_km = ca.distance * kKmPerAu;
    const double from_position_km = norm(ca.relative_position) * kKmPerAu;
    if (!(std::fabs(from_position_km - distance_km) <= 1e-10 * std::fmax(distance_km, 1.0))) {
      internal_stop("CA detector field-consistency invariant violated: ||r_rel|| · KM_PER_AU = " +
                    format_plain(from_position_km) + " but distance_km = " + format_plain(distance_km) +
                    " (body = " + body_.body.display_text() + ", t_ca = " + format_plain(ca.epoch) + ")");
    }
    const double frac = (ca.epoch - step.t0) / (step.t1 - step.t0);
    if (step.t1 != step.t0 && frac < 0.5)
      events.push_back(close_approach_event(
          body_, ca, *s.last_end_state,
          encounter_conic(s, body_, *s.last_end_state, step.body_state(body_.body, step.t0)), step.end_state, false,
          s.run_start, &step));
    else
      events.push_back(close_approach_event(body_, ca, step.end_state, encounter_conic(s, body_, step.end_state, body),
                                            *s.last_end_state, false, s.run_start, &step));
    s.far_conic.reset();
    s.run_start.reset();
  }
  s.last_rv = g1;
  s.last_end_state = step.end_state;
  return outcome_of(std::move(events));
}

void sort_close_approach_records(std::vector<EventRecord>& records) {
  for (const EventRecord& r : records) {
    if (std::isnan(mjd_tdb(event_epoch(r)))) internal_stop("close-approach epochs are numbers when ordered");
  }
  std::stable_sort(records.begin(), records.end(), [](const EventRecord& a, const EventRecord& b) {
    return mjd_tdb(event_epoch(a)) < mjd_tdb(event_epoch(b));
  });
}

#define VORNALIS_CLOSE_APPROACH_ZONE_INSTANTIATE(T) \
  template class CloseApproachZone<T>;               \
  template TypedEvent<T> passage_at_start<T>(const EventBody&, const IntegratorState<T>&, const BodyState&);
VORNALIS_PROPAGATION_SCALARS(VORNALIS_CLOSE_APPROACH_ZONE_INSTANTIATE)
#undef VORNALIS_CLOSE_APPROACH_ZONE_INSTANTIATE

}  // namespace vornalis
