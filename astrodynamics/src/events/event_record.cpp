/*
 * Answers questions about an event record whatever type it holds: its public name, epoch, orbit id
 * and whether its kind belongs to an encounter. Names come from a table indexed by the variant's
 * active alternative, except for Lagrange point events, whose names are built from the point.
 * Epoch and orbit id are read by visiting the value, with possible impacts reached through their
 * inner record.
 */
#include "vornalis/events/event_record.hpp"

#include <string_view>

namespace vornalis {

namespace {

// The order must follow the alternatives of the record's variant, because event_name indexes by
// position. An empty entry makes event_name return no name.
constexpr std::array<std::string_view, kEventKindCount> kNames = {
    "close_approach_start",
    "close_approach_end",
    "periapsis",
    "atmospheric_entry",
    "atmospheric_exit",
    "impact",
    "possible_impact",
    "",  // sensitivity_exceeded: internal
    "",  // lyapunov_exceeded: internal
    "",  // nonlinearity_exceeded: internal
    "",  // keyhole: internal
    "",  // bifurcation: internal
    "covariance_regime_change",
    "capture_start",
    "capture_end",
    "shadow_entry",
    "shadow_exit",
    "",  // lagrange_point_entry: named by its point
    "",  // lagrange_point_exit: named by its point
    "ephemeris_overlap",
    "central_periapse",
};

std::string lower_case(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

// The point counts from zero: 0 gives L1 and 4 gives L5.
std::string lagrange_point_text(std::uint8_t point) {
  if (point > 4) return "L?";
  return std::string("L") + static_cast<char>('1' + point);
}

std::optional<std::string> event_name(const EventRecord& record) {
  // Point 1 gives lagrange_point_l2_entry. These two types are tested before the table lookup,
  // where their empty entries would yield no name.
  if (const auto* e = std::get_if<event_records::LagrangePointEntry>(&record.value)) {
    return "lagrange_point_" + lower_case(lagrange_point_text(e->lagrange_point)) + "_entry";
  }
  if (const auto* e = std::get_if<event_records::LagrangePointExit>(&record.value)) {
    return "lagrange_point_" + lower_case(lagrange_point_text(e->lagrange_point)) + "_exit";
  }
  const std::string_view name = kNames[record.value.index()];
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

Epoch event_epoch(const EventRecord& record) {
  return std::visit(
      [](const auto& r) -> Epoch {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, event_records::PossibleImpact>) {
          return r.record().epoch;
        } else {
          return r.epoch;
        }
      },
      record.value);
}

const std::string& event_orbit_id(const EventRecord& record) {
  // The explicit reference return type matters: a deduced one would copy the string and leave the
  // caller a dangling reference. The result must not outlive the record.
  return std::visit(
      [](const auto& r) -> const std::string& {
        if constexpr (requires { r.orbit_id; }) {
          return r.orbit_id;
        } else {
          return r.record().orbit_id;
        }
      },
      record.value);
}

bool encounter_event_kind(EventKind kind) {
  switch (kind) {
    case EventKind::close_approach_start:
    case EventKind::close_approach_end:
    case EventKind::periapsis:
    case EventKind::atmospheric_entry:
    case EventKind::atmospheric_exit:
    case EventKind::impact:
    case EventKind::possible_impact:
    case EventKind::shadow_entry:
    case EventKind::shadow_exit:
      return true;
    // A kind not listed above counts as outside an encounter.
    default:
      return false;
  }
}

EventRecord clone_event_record(const EventRecord& record) { return record; }

}  // namespace vornalis
