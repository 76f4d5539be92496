// The fields every impact record takes from its close approach alone, before
// any uncertainty is mapped: shared by the linear and the component records.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vornalis/events/impacts/linear.hpp"

namespace vornalis::impacts_detail {

template <class CloseApproach>
ImpactRecord record_head(const CloseApproach& ca, double radius, std::string_view orbit_id,
                         const std::optional<std::string>& object_id) {
  ImpactRecord rec;
  rec.orbit_id = std::string(orbit_id);
  rec.object_id = object_id;
  rec.body = ca.body;
  rec.body_origin = ca.body_origin;
  rec.epoch = Epoch{ca.t, TimeScale::TDB};
  rec.miss_distance_au = ca.distance;
  rec.miss_distance_km = ca.distance * kKmPerAu;
  rec.relative_velocity_au_day = ca.relative_speed;
  rec.effective_radius_au = radius;
  rec.effective_radius_km = radius * kKmPerAu;
  return rec;
}

}  // namespace vornalis::impacts_detail
