// The one event representation that results, the C interface and the event
// files read: the 21 kinds of `EventKind`, each with its fields. Epochs are TDB;
// distances AU unless named km (km = AU x 149597870.7); velocities AU/day.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vornalis/coordinates/frame_rotation.hpp"  // kKmPerAu
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/events/body_fixed_geometry.hpp"
#include "vornalis/events/impact_record.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

// The index is the kind's position.
enum class EventKind : std::uint8_t {
  close_approach_start = 0,
  close_approach_end = 1,
  periapsis = 2,  // the close-approach record
  atmospheric_entry = 3,
  atmospheric_exit = 4,
  impact = 5,
  possible_impact = 6,
  sensitivity_exceeded = 7,   // internal
  lyapunov_exceeded = 8,      // internal
  nonlinearity_exceeded = 9,  // internal
  keyhole = 10,               // internal
  bifurcation = 11,           // internal
  covariance_regime_change = 12,
  capture_start = 13,
  capture_end = 14,
  shadow_entry = 15,
  shadow_exit = 16,
  lagrange_point_entry = 17,
  lagrange_point_exit = 18,
  ephemeris_overlap = 19,
  central_periapse = 20,
};

inline constexpr std::size_t kEventKindCount = 21;

namespace event_records {

struct CloseApproachStart {
  std::string orbit_id;
  std::string body;
  std::optional<std::string> object_id{};
  Epoch epoch;
  Origin body_origin = Origin::SolarSystemBarycenter;
  double distance_au = 0.0;
  double distance_km = 0.0;
  friend bool operator==(const CloseApproachStart&, const CloseApproachStart&) = default;
};

struct CloseApproachEnd {
  std::string orbit_id;
  std::string body;
  std::optional<std::string> object_id{};
  Epoch epoch;
  Origin body_origin = Origin::SolarSystemBarycenter;
  double distance_au = 0.0;
  double distance_km = 0.0;
  friend bool operator==(const CloseApproachEnd&, const CloseApproachEnd&) = default;
};

struct Periapsis {
  std::optional<double> radius_km{};  // the body's
  std::optional<double> spare_1{};    // filled by no producer
  std::optional<double> spare_2{};    // filled by no producer
  std::string orbit_id;
  std::string body;
  std::optional<std::string> object_id{};
  Epoch epoch;
  Origin body_origin = Origin::SolarSystemBarycenter;
  double distance_au = 0.0;
  double distance_km = 0.0;
  double relative_speed = 0.0;
  std::array<double, 3> relative_position{};
  std::array<double, 3> relative_velocity{};
  // The passage goes below the body's surface (recorded at its crossing on
  // the way in): the impact stands for it among a run's events.
  bool below_surface = false;
  // Filled after the run for the Earth and the Moon, when orientation data exist.
  std::optional<std::array<double, 3>> body_fixed_position_km{};
  std::optional<std::array<double, 3>> body_fixed_velocity_km_s{};
  std::optional<BodyFixedGeometry> geometry{};
  friend bool operator==(const Periapsis&, const Periapsis&) = default;
};

struct AtmosphericEntry {
  std::string orbit_id;
  std::string body;
  std::optional<std::string> object_id{};
  Epoch epoch;
  Origin body_origin = Origin::SolarSystemBarycenter;
  double distance_au = 0.0;
  std::array<double, 3> relative_position{};
  std::array<double, 3> relative_velocity{};
  std::optional<BodyFixedGeometry> geometry{};
  friend bool operator==(const AtmosphericEntry&, const AtmosphericEntry&) = default;
};

// NOTE: an exit keeps the relative state of its crossing although no exporter
// shows it: reversing a backward run turns the exit into the entry of forward
// time, which needs the real state (a zero one would place the entry at the
// body's pole, thousands of km below its surface).
struct AtmosphericExit {
  std::string orbit_id;
  std::string body;
  std::optional<std::string> object_id{};
  Epoch epoch;
  Origin body_origin = Origin::SolarSystemBarycenter;
  double distance_au = 0.0;
  std::array<double, 3> relative_position{};
  std::array<double, 3> relative_velocity{};
  friend bool operator==(const AtmosphericExit&, const AtmosphericExit&) = default;
};

struct Impact {
  std::string orbit_id;
  std::string body;
  std::optional<std::string> object_id{};
  Epoch epoch;
  Origin body_origin = Origin::SolarSystemBarycenter;
  std::array<double, 3> relative_position{};
  std::array<double, 3> relative_velocity{};
  std::optional<BodyFixedGeometry> geometry{};
  // Met integrating back in time (an object that left the body there, run
  // backward): what lies beyond it lies earlier. Set where the impact is
  // detected, so that no later step has to guess the direction.
  bool backward = false;
  friend bool operator==(const Impact&, const Impact&) = default;
};

// Owns its ImpactRecord; copies copy it. Its labels and epoch are the record's.
class PossibleImpact {
 public:
  explicit PossibleImpact(ImpactRecord record) : record_(std::make_unique<ImpactRecord>(std::move(record))) {}
  PossibleImpact(const PossibleImpact& other) : record_(std::make_unique<ImpactRecord>(*other.record_)) {}
  PossibleImpact& operator=(const PossibleImpact& other) {
    if (this != &other) record_ = std::make_unique<ImpactRecord>(*other.record_);
    return *this;
  }
  PossibleImpact(PossibleImpact&&) noexcept = default;
  PossibleImpact& operator=(PossibleImpact&&) noexcept = default;
  ~PossibleImpact() = default;

  const ImpactRecord& record() const { return *record_; }
  ImpactRecord& record() { return *record_; }

  friend bool operator==(const PossibleImpact& a, const PossibleImpact& b) { return *a.record_ == *b.record_; }

 private:
  std::unique_ptr<ImpactRecord> record_;
};

// A diagnostic of the propagation above its threshold.
struct ThresholdExceeded {
  std::string orbit_id;
  std::optional<std::string> object_id{};
  Epoch epoch;
  double value = 0.0;
  double threshold = 0.0;
  friend bool operator==(const ThresholdExceeded&, const ThresholdExceeded&) = default;
};
struct SensitivityExceeded : ThresholdExceeded {};
struct LyapunovExceeded : ThresholdExceeded {};
struct NonlinearityExceeded : ThresholdExceeded {};

struct Keyhole {
  std::string orbit_id;
  std::string body;
  std::optional<std::string> object_id{};
  Epoch epoch;
  Origin body_origin = Origin::SolarSystemBarycenter;
  double keyhole_ratio = 0.0;
  double keyhole_length_km = 0.0;
  friend bool operator==(const Keyhole&, const Keyhole&) = default;
};

struct Bifurcation {
  std::string orbit_id;
  std::string body;
  std::string bifurcation_label;  // "fold", "cusp" or "fold+cusp"
  std::optional<std::string> object_id{};
  Epoch epoch;
  Origin body_origin = Origin::SolarSystemBarycenter;
  double hessian_determinant = 0.0;
  double condition_ratio = 0.0;
  friend bool operator==(const Bifurcation&, const Bifurcation&) = default;
};

struct CovarianceRegimeChange {
  std::uint8_t previous_kind = 0;
  std::uint8_t resolved_kind = 0;
  std::string orbit_id;
  std::optional<std::string> object_id{};
  Epoch epoch;
  double kappa = 0.0;
  double threshold_below = 0.0;
  double threshold_above = 0.0;
  friend bool operator==(const CovarianceRegimeChange&, const CovarianceRegimeChange&) = default;
};

struct CaptureStart {
  std::optional<double> jacobi_constant{};
  std::optional<double> jacobi_constant_sigma{};
  std::optional<double> jacobi_constant_l1{};
  std::optional<double> jacobi_constant_l2{};
  std::string orbit_id;
  std::string body;
  std::optional<std::string> object_id{};
  Epoch epoch;
  Origin body_origin = Origin::SolarSystemBarycenter;
  double distance_au = 0.0;
  double distance_km = 0.0;
  double two_body_energy = 0.0;
  double relative_speed = 0.0;
  friend bool operator==(const CaptureStart&, const CaptureStart&) = default;
};

struct CaptureEnd {
  std::optional<double> jacobi_constant{};
  std::optional<double> jacobi_constant_sigma{};
  std::optional<double> jacobi_constant_l1{};
  std::optional<double> jacobi_constant_l2{};
  std::string orbit_id;
  std::string body;
  std::optional<std::string> object_id{};
  Epoch epoch;
  Origin body_origin = Origin::SolarSystemBarycenter;
  double distance_au = 0.0;
  double distance_km = 0.0;
  double two_body_energy = 0.0;
  double relative_speed = 0.0;
  std::uint32_t n_periapses = 0;
  friend bool operator==(const CaptureEnd&, const CaptureEnd&) = default;
};

struct ShadowEntry {
  std::string orbit_id;
  std::string body;
  std::optional<std::string> object_id{};
  Epoch epoch;
  Origin body_origin = Origin::SolarSystemBarycenter;
  double shadow_fraction = 0.0;
  double illumination = 1.0;  // 1 - shadow_fraction
  std::uint8_t shadow_class = 0;
  friend bool operator==(const ShadowEntry&, const ShadowEntry&) = default;
};

struct ShadowExit {
  std::string orbit_id;
  std::string body;
  std::optional<std::string> object_id{};
  Epoch epoch;
  Origin body_origin = Origin::SolarSystemBarycenter;
  double shadow_fraction = 0.0;
  double illumination = 1.0;
  std::uint8_t shadow_class = 0;
  friend bool operator==(const ShadowExit&, const ShadowExit&) = default;
};

struct LagrangePointEntry {
  std::optional<double> extra{};  // copied from the typed event
  std::string orbit_id;
  std::string body;  // "Sun–Earth L2"
  std::optional<std::string> object_id{};
  Epoch epoch;
  Origin body_origin = Origin::SolarSystemBarycenter;  // the secondary
  Origin primary = Origin::SolarSystemBarycenter;
  Origin secondary = Origin::SolarSystemBarycenter;
  double distance_au = 0.0;
  std::uint8_t lagrange_point = 0;  // 0 .. 4 for L1 .. L5
  friend bool operator==(const LagrangePointEntry&, const LagrangePointEntry&) = default;
};

struct LagrangePointExit {
  std::optional<double> extra{};
  std::string orbit_id;
  std::string body;
  std::optional<std::string> object_id{};
  Epoch epoch;
  Origin body_origin = Origin::SolarSystemBarycenter;
  Origin primary = Origin::SolarSystemBarycenter;
  Origin secondary = Origin::SolarSystemBarycenter;
  double distance_au = 0.0;
  std::uint8_t lagrange_point = 0;
  friend bool operator==(const LagrangePointExit&, const LagrangePointExit&) = default;
};

struct EphemerisOverlap {
  std::string orbit_id;
  std::string body;
  std::optional<std::string> object_id{};
  Epoch epoch;
  Origin body_origin = Origin::SolarSystemBarycenter;
  double distance_au = 0.0;
  double relative_speed = 0.0;
  friend bool operator==(const EphemerisOverlap&, const EphemerisOverlap&) = default;
};

struct CentralPeriapse {
  std::string orbit_id;
  std::optional<std::string> object_id{};
  Epoch epoch;
  double distance_au = 0.0;
  double distance_km = 0.0;
  friend bool operator==(const CentralPeriapse&, const CentralPeriapse&) = default;
};

}  // namespace event_records

// The alternatives are in EventKind order: value.index() is the kind.
struct EventRecord {
  std::variant<event_records::CloseApproachStart, event_records::CloseApproachEnd, event_records::Periapsis,
               event_records::AtmosphericEntry, event_records::AtmosphericExit, event_records::Impact,
               event_records::PossibleImpact, event_records::SensitivityExceeded, event_records::LyapunovExceeded,
               event_records::NonlinearityExceeded, event_records::Keyhole, event_records::Bifurcation,
               event_records::CovarianceRegimeChange, event_records::CaptureStart, event_records::CaptureEnd,
               event_records::ShadowEntry, event_records::ShadowExit, event_records::LagrangePointEntry,
               event_records::LagrangePointExit, event_records::EphemerisOverlap, event_records::CentralPeriapse>
      value;

  EventKind kind() const { return static_cast<EventKind>(value.index()); }

  friend bool operator==(const EventRecord&, const EventRecord&) = default;
};

// The exported name of a record's kind, none for the five internal kinds. The
// Lagrange kinds name their point: "lagrange_point_l2_entry".
std::optional<std::string> event_name(const EventRecord& record);

// "L1" .. "L5" for points 0 .. 4; "L?" for a byte outside that range.
std::string lagrange_point_text(std::uint8_t point);

// The record's epoch; for `possible_impact` its ImpactRecord's.
Epoch event_epoch(const EventRecord& record);

// The identifier of the record's orbit; for `possible_impact` its ImpactRecord's.
const std::string& event_orbit_id(const EventRecord& record);

// The kinds whose epochs belong to an encounter's own timeline: the bounds of
// a close approach, periapses, the atmosphere, impacts and shadows.
bool encounter_event_kind(EventKind kind);

// A deep copy: texts and a possible impact's ImpactRecord included.
EventRecord clone_event_record(const EventRecord& record);

}  // namespace vornalis
