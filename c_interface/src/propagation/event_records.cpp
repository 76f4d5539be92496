/*
 * Turns one core event into a flat C record in which each field the event's kind does not supply
 * keeps an "unset" value. event_to_c asks for the event's name first, which decides whether it is
 * exported, then starts from a blank record, lets the branch for its kind fill the numbers, and
 * allocates the strings last. The branch returns borrowed labels (orbit, body, epoch) that are
 * turned into owned C strings only at the end. Counting uses the same name test as conversion, so
 * a caller can size an array from the count and fill it exactly.
 */
#include "propagation/event_records.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>
#include <variant>

#include "lib/export_frame.hpp"
#include "lib/lossy_strings.hpp"

namespace vornalis::capi {
namespace {

// NaN marks an absent number, since 0 can be a real distance or probability.
constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();
constexpr double kKmPerAu = 149597870.7;
constexpr std::uint8_t kUnsetKind = 255;

namespace er = event_records;

// Value initialisation comes first: it makes the string pointers NULL, which the cleanup in
// event_to_c relies on. The sentinels then go over the numeric fields, so a kind's branch need
// only write what it has.
VornalisEvent unset_event() {
  VornalisEvent e{};
  e.body_naif_id = 0;
  e.epoch_mjd_tdb = kNoValue;
  e.distance_au = e.distance_km = e.relative_velocity_au_day = kNoValue;
  e.previous_kind = e.resolved_kind = kUnsetKind;
  e.kappa = e.threshold_below = e.threshold_above = kNoValue;
  e.two_body_energy = kNoValue;
  e.jacobi_constant = e.jacobi_constant_sigma = e.jacobi_constant_l1 = e.jacobi_constant_l2 = kNoValue;
  // -1 rather than 0, so that a capture end with no periapses differs from an event that has no
  // such count.
  e.n_periapses = -1;
  e.impact_latitude_deg = e.impact_longitude_deg = e.impact_altitude_km = kNoValue;
  e.shadow_fraction = e.illumination = kNoValue;
  e.relative_x = e.relative_y = e.relative_z = kNoValue;
  e.relative_vx = e.relative_vy = e.relative_vz = kNoValue;
  e.effective_radius_au = e.effective_radius_km = e.sigma_distance_au = kNoValue;
  e.ip_linear = e.ip_second_order = e.nonlinearity = e.ip_agm = e.ip_mc = e.ip_agm_error = kNoValue;
  e.agm_status = kNoAgmStatus;
  return e;
}

double length(const std::array<double, 3>& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

double value_or_nan(const std::optional<double>& value) { return value ? *value : kNoValue; }

// agm_status_to_c converts by a plain cast, so the enum and the C codes must agree number for
// number; a change to either side stops the build here.
static_assert(static_cast<int>(AgmStatus::not_refined) == VORNALIS_AGM_NOT_REFINED &&
              static_cast<int>(AgmStatus::refined) == VORNALIS_AGM_REFINED &&
              static_cast<int>(AgmStatus::budget_ended) == VORNALIS_AGM_BUDGET_ENDED &&
              static_cast<int>(AgmStatus::failed) == VORNALIS_AGM_FAILED &&
              static_cast<int>(AgmStatus::below_floor) == VORNALIS_AGM_BELOW_FLOOR);

void set_surface_point(VornalisEvent& e, const std::optional<BodyFixedGeometry>& point) {
  // Without a surface point the three impact fields keep their NaN.
  if (!point) return;
  e.impact_latitude_deg = point->latitude_deg;
  e.impact_longitude_deg = point->longitude_deg;
  e.impact_altitude_km = point->altitude_km;
}

// Shared by capture start and capture end, which offer the same member names. The Jacobi values
// are optional and become NaN when missing, while the two-body energy is always copied.
template <class Capture>
void set_capture(VornalisEvent& e, const Capture& c) {
  e.distance_au = c.distance_au;
  e.distance_km = c.distance_km;
  e.relative_velocity_au_day = c.relative_speed;
  e.two_body_energy = c.two_body_energy;
  e.jacobi_constant = value_or_nan(c.jacobi_constant);
  e.jacobi_constant_sigma = value_or_nan(c.jacobi_constant_sigma);
  e.jacobi_constant_l1 = value_or_nan(c.jacobi_constant_l1);
  e.jacobi_constant_l2 = value_or_nan(c.jacobi_constant_l2);
}

// The numeric fields of a kind, its body (none for the central periapse, the
// empty text for a regime change) and its identifiers.
struct Labels {
  // Points into the event record, as does the body view below, so labels must be used while that
  // record is alive.
  const std::string* orbit_id = nullptr;
  // No value leaves the C record's body pointer NULL, whereas an empty view yields an allocated
  // empty string.
  std::optional<std::string_view> body;
  std::int32_t naif_id = 0;
  Epoch epoch;
};

template <class R>
Labels labels_with_body(const R& r) {
  return Labels{&r.orbit_id, std::string_view(r.body), r.body_origin.naif_id(), r.epoch};
}

template <class R>
Labels fill_kind(const R& r, VornalisEvent& e) {
  // The kind is chosen at compile time, so each instantiation holds one branch and may use members
  // that other kinds lack.
  if constexpr (std::is_same_v<R, er::CloseApproachStart> || std::is_same_v<R, er::CloseApproachEnd>) {
    e.distance_au = r.distance_au;
    e.distance_km = r.distance_km;
    return labels_with_body(r);
  } else if constexpr (std::is_same_v<R, er::Periapsis>) {
    e.distance_au = r.distance_au;
    e.distance_km = r.distance_km;
    e.relative_velocity_au_day = r.relative_speed;
    e.relative_x = r.relative_position[0];
    e.relative_y = r.relative_position[1];
    e.relative_z = r.relative_position[2];
    e.relative_vx = r.relative_velocity[0];
    e.relative_vy = r.relative_velocity[1];
    e.relative_vz = r.relative_velocity[2];
    return labels_with_body(r);
  } else if constexpr (std::is_same_v<R, er::AtmosphericEntry>) {
    e.distance_au = r.distance_au;
    // This kind's kilometres are derived from its distance in au: 0.001 au gives 0.001 *
    // 149597870.7 = 149597.8707 km.
    e.distance_km = r.distance_au * kKmPerAu;
    e.relative_velocity_au_day = length(r.relative_velocity);
    set_surface_point(e, r.geometry);
    return labels_with_body(r);
  } else if constexpr (std::is_same_v<R, er::AtmosphericExit>) {
    // Only the au distance is written; the kilometres and the speed stay NaN for an exit.
    e.distance_au = r.distance_au;
    return labels_with_body(r);
  } else if constexpr (std::is_same_v<R, er::Impact>) {
    // An impact's distance is the length of its relative position: (3, 4, 0) would give 5, and the
    // kilometres follow from that result.
    e.distance_au = length(r.relative_position);
    e.distance_km = e.distance_au * kKmPerAu;
    e.relative_velocity_au_day = length(r.relative_velocity);
    set_surface_point(e, r.geometry);
    return labels_with_body(r);
  } else if constexpr (std::is_same_v<R, er::PossibleImpact>) {
    const ImpactRecord& ip = r.record();
    e.distance_au = ip.miss_distance_au;
    e.distance_km = ip.miss_distance_km;
    e.relative_velocity_au_day = ip.relative_velocity_au_day;
    e.effective_radius_au = ip.effective_radius_au;
    e.effective_radius_km = ip.effective_radius_km;
    e.sigma_distance_au = ip.sigma_distance_au;
    e.ip_linear = ip.ip_linear;
    // These estimates are optional in the record, and a missing one is reported as NaN rather than
    // as a probability of 0.
    e.ip_second_order = value_or_nan(ip.ip_second_order);
    e.nonlinearity = value_or_nan(ip.nonlinearity);
    e.ip_agm = value_or_nan(ip.ip_agm);
    e.ip_mc = value_or_nan(ip.ip_mc);
    e.ip_agm_error = value_or_nan(ip.ip_agm_error);
    e.agm_status = agm_status_to_c(ip.agm_status);
    return labels_with_body(ip);
  } else if constexpr (std::is_same_v<R, er::CovarianceRegimeChange>) {
    e.previous_kind = r.previous_kind;
    e.resolved_kind = r.resolved_kind;
    e.kappa = r.kappa;
    e.threshold_below = r.threshold_below;
    e.threshold_above = r.threshold_above;
    // A regime change reports 0 in these three fields, not the NaN of an unset field, so zero here
    // is no measured distance.
    e.distance_au = e.distance_km = e.relative_velocity_au_day = 0.0;
    return Labels{&r.orbit_id, std::string_view(), 0, r.epoch};
  } else if constexpr (std::is_same_v<R, er::CaptureStart>) {
    set_capture(e, r);
    return labels_with_body(r);
  } else if constexpr (std::is_same_v<R, er::CaptureEnd>) {
    set_capture(e, r);
    // Capture start shares the other fields but has no count, and keeps -1.
    e.n_periapses = static_cast<std::int32_t>(r.n_periapses);
    return labels_with_body(r);
  } else if constexpr (std::is_same_v<R, er::ShadowEntry> || std::is_same_v<R, er::ShadowExit>) {
    e.shadow_fraction = r.shadow_fraction;
    e.illumination = r.illumination;
    return labels_with_body(r);
  } else if constexpr (std::is_same_v<R, er::LagrangePointEntry> || std::is_same_v<R, er::LagrangePointExit>) {
    e.distance_au = r.distance_au;
    e.distance_km = r.distance_au * kKmPerAu;
    return labels_with_body(r);
  } else if constexpr (std::is_same_v<R, er::EphemerisOverlap>) {
    e.distance_au = r.distance_au;
    e.distance_km = r.distance_au * kKmPerAu;
    e.relative_velocity_au_day = r.relative_speed;
    return labels_with_body(r);
  } else if constexpr (std::is_same_v<R, er::CentralPeriapse>) {
    e.distance_au = r.distance_au;
    e.distance_km = r.distance_km;
    // No body at all: the C record gets a NULL body and the identifier -1, unlike a regime change
    // with its empty text and 0.
    return Labels{&r.orbit_id, std::nullopt, -1, r.epoch};
  } else {
    // The orbit pointer is null here and event_to_c dereferences it, so a kind that event_name
    // names must have a branch above.
    return Labels{};  // the internal kinds: never asked for
  }
}

// NOTE: alternative by alternative rather than std::visit, whose
// std::bad_variant_access would be instantiated here and, being a standard
// type, leave the library as an exported symbol.
template <std::size_t I = 0>
Labels fill_fields(const EventRecord& record, VornalisEvent& e) {
  if constexpr (I < std::variant_size_v<decltype(EventRecord::value)>) {
    if (const auto* r = std::get_if<I>(&record.value)) return fill_kind(*r, e);
    return fill_fields<I + 1>(record, e);
  } else {
    // Reached only when no alternative matched, as for a variant left without a value.
    return Labels{};
  }
}

}  // namespace

std::size_t count_exported_events(std::span<const EventRecord> records) {
  std::size_t n = 0;
  for (const EventRecord& r : records) n += event_name(r).has_value() ? 1 : 0;
  return n;
}

bool event_to_c(const EventRecord& record, const ObjectTextLookup& object_texts, VornalisEvent& out) {
  const std::optional<std::string> name = event_name(record);
  // An unexported kind leaves before anything is allocated or `out` is touched.
  if (!name) return false;
  VornalisEvent e = unset_event();
  const Labels labels = fill_fields(record, e);
  e.body_naif_id = labels.naif_id;
  e.epoch_mjd_tdb = mjd_tdb(labels.epoch);

  // The strings last, so that nothing above leaves one behind.
  struct Strings {
    // Releases the strings made so far if a later step throws. Pointers not yet filled are still
    // NULL from unset_event.
    VornalisEvent& e;
    bool keep = false;
    ~Strings() {
      if (!keep) release_event_strings(e);
    }
  } strings{e};
  e.event_type = string_to_c_lossy(*name);
  e.orbit_id = string_to_c_lossy(*labels.orbit_id);
  const auto object = object_texts.find(*labels.orbit_id);
  // An orbit without an entry in the lookup gets an empty object text, not a NULL pointer.
  e.object_id = string_to_c_lossy(object == object_texts.end() ? std::string_view() : object->second);
  if (labels.body) e.body = string_to_c_lossy(*labels.body);
  // Set once the last string exists; from here the local record no longer frees them, and the copy
  // into `out` passes them to the caller. Strings already in `out` are overwritten, not released.
  strings.keep = true;
  out = e;
  return true;
}

void release_event_strings(VornalisEvent& event) noexcept {
  release_c_string(event.event_type);
  release_c_string(event.orbit_id);
  release_c_string(event.object_id);
  release_c_string(event.body);
  // Clearing the pointers means a second release of the same record finds only NULLs.
  event.event_type = event.orbit_id = event.object_id = event.body = nullptr;
}

std::int32_t agm_status_to_c(const std::optional<AgmStatus>& status) noexcept {
  return status ? static_cast<std::int32_t>(*status) : kNoAgmStatus;
}

}  // namespace vornalis::capi
