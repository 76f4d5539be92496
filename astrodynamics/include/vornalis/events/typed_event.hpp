// What an event detector reports during an integration: one of fourteen kinds,
// each with its own fields. Epochs t are MJD TDB; distances AU; velocities
// AU/day; relative quantities are the object's minus the body's.
//
// Detectors leave `orbit_id` empty and `object_id` absent; the driver stamps
// the run's labels when it stores the event. `body` is the event body's name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "vornalis/coordinates/origin.hpp"
#include "vornalis/integrators/integrator_state.hpp"
#include "vornalis/integrators/propagation_scalars.hpp"

namespace vornalis {

namespace typed_events {

struct CloseApproachStart {
  std::string orbit_id;
  std::optional<std::string> object_id{};
  std::string body;
  Origin body_origin = Origin::SolarSystemBarycenter;
  double t = 0.0;
  double distance = 0.0;
};

struct CloseApproachEnd {
  std::string orbit_id;
  std::optional<std::string> object_id{};
  std::string body;
  Origin body_origin = Origin::SolarSystemBarycenter;
  double t = 0.0;
  double distance = 0.0;
};

// How a body's non-spherical field, with the other bodies' tides over the
// same stretch of the way in, moves the edge of the target disc over the
// passes that graze its surface, as a trigonometric series in the angle theta
// of the edge point from T towards R (AU): shift(theta) = mean +
// sum_m (cos[m - 1] cos(m theta) + sin[m - 1] sin(m theta)), m = 1 ..
// kLimbHarmonics, interpolating the shift at kLimbAngles angles (a zonal
// field of degree n gives terms up to m = n). Positive: the disc is larger
// there.
inline constexpr std::size_t kLimbAngles = 16;
inline constexpr std::size_t kLimbHarmonics = kLimbAngles / 2;
struct LimbSeries {
  double mean = 0.0;
  std::array<double, kLimbHarmonics> cos{};
  std::array<double, kLimbHarmonics> sin{};
};
// The series of the grazing passes along the plane's incoming direction S,
// and, where the passes of one spread come in along directions of their own
// (a start in the body's well, whose states' asymptotes turn by degrees
// across the spread), the series' change per radian of S turned towards T
// and towards R (zero elsewhere): the field and the tides act on a grazing
// path by where it runs past the body, which its direction of approach moves.
struct LimbShift : LimbSeries {
  std::array<LimbSeries, 2> per_turn{};
};

// A body's zonal field over a pass, for the states of a run that starts in
// its zone whose conics there are bound: such a state meets the body where
// the field, over its own way in, brings its periapsis below the surface,
// which no series over the grazing conics of one incoming direction holds
// (the bound states' conics differ by their starts as much as by their
// directions). The pole (a unit vector in the integration frame) at the
// pass, the reference radius (AU) and GM (AU^3/day^2) of the coefficients,
// and the unnormalized C(n, 0) = -J_n, n = 2 .. degree (kPassFieldDegree at
// most: a field summed further keeps the terms to it, the Earth's beyond
// them each below 3e-4 of its J2).
inline constexpr std::size_t kPassFieldDegree = 8;
struct PassField {
  std::array<double, 3> pole{};
  double radius = 0.0;
  double gm = 0.0;
  std::array<double, kPassFieldDegree + 1> c{};
  std::size_t degree = 0;
};

// The point of an encounter in its target plane, in the integration scalar:
// what every Gaussian impact probability maps and integrates. For a
// hyperbolic two-body conic about the body, the incoming asymptote's B vector
// as (B.T, B.R) in the axes of the nominal plane, met by the focused disc;
// for a body without GM, the rectilinear plane; for a bound conic, (q, 0) with
// q its periapsis distance, met by the body's radius.
template <class T>
struct TargetPlanePoint {
  std::array<T, 2> b{};  // AU
  bool focused = false;  // the disc is R sqrt(1 + 2 mu / (R v_inf^2))
  double v_inf = 0.0;    // AU/day, the hyperbolic excess speed (focused only)
  // The squared distance (AU^2) and speed (AU^2/day^2) of the relative state
  // the conic is drawn through, in the scalar (focused only): v_inf^2 =
  // speed2 - 2 mu / sqrt(distance2) at any state of the spread, so that the
  // disc can be read at the states that reach it. Polynomials of the state
  // where the conic's state is (a start inside the field), unlike v_inf.
  T distance2{};
  T speed2{};
  // For the first pass of a run that starts in the body's zone: the run's
  // start relative to the body (position, then velocity), in the scalar
  // (focused only): linear in the start, so that each state's two-body
  // energy there, speed^2 - 2 mu / distance, is exact from its first
  // partials whatever the jets' order; the run's work on it up to the conic
  // is the difference from the conic's.
  std::optional<std::array<std::array<T, 3>, 2>> start{};
  // For a body whose field the force model sums (focused only): what the
  // field and the tides do within the pass, which the conic leaves out;
  // with `start`, the field itself, which the start's bound states meet.
  std::optional<LimbShift> limb_shift{};
  std::optional<PassField> field{};
};

// The minimum of a close approach, kept with the two step-boundary states in
// the integration scalar so that later stages can map uncertainty. For a
// passage that goes below the body's surface, the plain fields are those of
// the surface crossing on the way in (its epoch, the relative state there and
// its distance): the object has no closest approach of its own there.
template <class T>
struct CloseApproach {
  std::optional<double> radius{};  // AU, the body's
  std::optional<double> spare_1{};  // filled by no detector
  std::optional<double> spare_2{};  // filled by no detector
  std::string orbit_id;
  std::optional<std::string> object_id{};
  std::string body;
  Origin body_origin = Origin::SolarSystemBarycenter;
  double gm = 0.0;  // AU^3/day^2, the body's
  double t = 0.0;   // epoch of minimum distance
  double distance = 0.0;
  double relative_speed = 0.0;
  std::array<double, 3> relative_position{};
  std::array<double, 3> relative_velocity{};
  IntegratorState<T> nearer_state;  // at the step boundary nearer in time to t
  IntegratorState<T> other_state;   // at the other boundary
  // From the two-body conic through `nearer_state` (for a passage below the
  // surface, the last step boundary above it; for a body whose non-spherical
  // field reaches that state, the point where the way in crossed the field's
  // radius). Absent when the body's state is missing at that state's epoch,
  // where no conic can be drawn; an event without it is read as the point
  // (d, 0) of its distance.
  std::optional<TargetPlanePoint<T>> target_plane{};
  bool below_surface = false;  // the passage goes below the body's surface
};

struct AtmosphericEntry {
  std::string orbit_id;
  std::optional<std::string> object_id{};
  std::string body;
  Origin body_origin = Origin::SolarSystemBarycenter;
  double t = 0.0;
  double distance = 0.0;
  std::array<double, 3> relative_position{};
  std::array<double, 3> relative_velocity{};
};

struct AtmosphericExit {
  std::string orbit_id;
  std::optional<std::string> object_id{};
  std::string body;
  Origin body_origin = Origin::SolarSystemBarycenter;
  double t = 0.0;
  double distance = 0.0;
  std::array<double, 3> relative_position{};
  std::array<double, 3> relative_velocity{};
};

struct Impact {
  std::string orbit_id;
  std::optional<std::string> object_id{};
  std::string body;
  Origin body_origin = Origin::SolarSystemBarycenter;
  double t = 0.0;
  double distance = 0.0;
  std::array<double, 3> relative_position{};
  std::array<double, 3> relative_velocity{};
  // Met integrating back in time: the object left the body there.
  bool backward = false;
};

template <class T>
struct CaptureStart {
  std::optional<double> jacobi_constant{};
  std::optional<double> jacobi_constant_l1{};
  std::optional<double> jacobi_constant_l2{};
  std::string orbit_id;
  std::optional<std::string> object_id{};
  std::string body;
  Origin body_origin = Origin::SolarSystemBarycenter;
  double t = 0.0;
  double distance = 0.0;
  double two_body_energy = 0.0;
  double relative_speed = 0.0;
  IntegratorState<T> state;  // the object's, at t
  // The integration origin `state` is relative to (none: barycentric).
  std::optional<Origin> integration_origin{};
};

template <class T>
struct CaptureEnd {
  std::optional<double> jacobi_constant{};
  std::optional<double> jacobi_constant_l1{};
  std::optional<double> jacobi_constant_l2{};
  std::string orbit_id;
  std::optional<std::string> object_id{};
  std::string body;
  Origin body_origin = Origin::SolarSystemBarycenter;
  double t = 0.0;
  double distance = 0.0;
  double two_body_energy = 0.0;
  double relative_speed = 0.0;
  IntegratorState<T> state;
  std::uint32_t n_periapses = 0;
  // The integration origin `state` is relative to (none: barycentric).
  std::optional<Origin> integration_origin{};
};

struct ShadowEntry {
  std::string orbit_id;
  std::optional<std::string> object_id{};
  std::string body;
  Origin body_origin = Origin::SolarSystemBarycenter;
  double t = 0.0;
  double fraction = 0.0;  // shadowed fraction of the Sun's disc
  std::uint8_t shadow_class = 0;
};

struct ShadowExit {
  std::string orbit_id;
  std::optional<std::string> object_id{};
  std::string body;
  Origin body_origin = Origin::SolarSystemBarycenter;
  double t = 0.0;
  double fraction = 0.0;
  std::uint8_t shadow_class = 0;
};

struct EphemerisOverlap {
  std::string orbit_id;
  std::optional<std::string> object_id{};
  std::string body;
  Origin body_origin = Origin::SolarSystemBarycenter;
  double t = 0.0;
  double distance = 0.0;
  double relative_speed = 0.0;
};

struct LagrangePointEntry {
  std::optional<double> extra{};  // carried to the record as it is
  std::string orbit_id;
  std::optional<std::string> object_id{};
  Origin primary = Origin::SolarSystemBarycenter;
  Origin secondary = Origin::SolarSystemBarycenter;
  double t = 0.0;
  double distance = 0.0;
  std::uint8_t lagrange_point = 0;  // 0 .. 4 for L1 .. L5
};

struct LagrangePointExit {
  std::optional<double> extra{};
  std::string orbit_id;
  std::optional<std::string> object_id{};
  Origin primary = Origin::SolarSystemBarycenter;
  Origin secondary = Origin::SolarSystemBarycenter;
  double t = 0.0;
  double distance = 0.0;
  std::uint8_t lagrange_point = 0;
};

struct CentralPeriapse {
  std::string orbit_id;
  std::optional<std::string> object_id{};
  double t = 0.0;
  double distance = 0.0;  // from the current integration origin
};

}  // namespace typed_events

template <class T>
struct TypedEvent {
  std::variant<typed_events::CloseApproachStart, typed_events::CloseApproachEnd, typed_events::CloseApproach<T>,
               typed_events::AtmosphericEntry, typed_events::AtmosphericExit, typed_events::Impact,
               typed_events::CaptureStart<T>, typed_events::CaptureEnd<T>, typed_events::ShadowEntry,
               typed_events::ShadowExit, typed_events::EphemerisOverlap, typed_events::LagrangePointEntry,
               typed_events::LagrangePointExit, typed_events::CentralPeriapse>
      value;

  bool is_close_approach() const { return std::holds_alternative<typed_events::CloseApproach<T>>(value); }
};

}  // namespace vornalis
