#include "vornalis/coordinates/gm_table.hpp"

namespace vornalis {

std::optional<double> gm(const GmTable& table, const Origin& origin) {
  if (table.gm_km3_s2.empty()) return std::nullopt;
  const auto it = table.gm_km3_s2.find(origin.naif_id());
  if (it == table.gm_km3_s2.end()) return std::nullopt;
  return it->second * table.scale;
}

std::expected<double, TransformError> origin_gm(const GmTable& table, const Origin& origin) {
  if (const auto value = gm(table, origin)) return *value;
  if (origin != Origin::SolarSystemBarycenter)
    return std::unexpected(TransformError{TransformError::MissingGravitationalParameter{origin}});

  // NOTE: the order of the sum is fixed so that the barycentre's GM is the same
  // bits on every run; it starts from -0.0, the identity of IEEE addition.
  static constexpr Origin kMassiveBodies[] = {
      Origin::Sun,
      Origin::Mercury,
      Origin::Venus,
      Origin::Earth,
      Origin::Moon,
      Origin::MarsBarycenter,
      Origin::JupiterBarycenter,
      Origin::SaturnBarycenter,
      Origin::UranusBarycenter,
      Origin::NeptuneBarycenter,
      Origin::PlutoBarycenter,
  };
  double total = -0.0;
  for (const Origin& body : kMassiveBodies)
    if (const auto value = gm(table, body)) total += *value;
  if (total > 0.0) return total;
  if (const auto sun = gm(table, Origin::Sun)) return *sun;
  return std::unexpected(TransformError{TransformError::MissingGravitationalParameter{Origin::Sun}});
}

}  // namespace vornalis
