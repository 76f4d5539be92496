/*
 * Turns raw observation rows into the observations and matching observers that a fit takes. Rows
 * are converted first, corrected in place when a table is given, and only then paired with
 * observers. Whatever falls out on the way is kept as a residual row with a reason code.
 */
#include "vornalis/od/prepare_observations.hpp"

#include "vornalis/observation/observers.hpp"

namespace vornalis {

namespace {

constexpr std::uint8_t kReasonNoObserver = 6;
constexpr std::uint8_t kReasonRadarMode = 7;
constexpr std::uint8_t kReasonOccultation = 8;

}  // namespace

std::expected<PreparedObservations, OdError> prepare_observations(std::span<const ObservationRow> rows,
                                                                  const EphemerisData& data,
                                                                  const std::shared_ptr<const DebiasTable>& table) {
  auto converted = observations_from_rows(rows);
  if (!converted) return std::unexpected(OdError{OdError::ObservationConversion{converted.error().text()}});
  // A null table leaves the observations as converted.
  if (table) (void)debias_observations(*table, converted->observations);
  ObserverSet with_observers = observers_for_observations(converted->observations, data);

  PreparedObservations prepared;
  // Excluded rows come out grouped by reason, not in input order.
  prepared.excluded.reserve(with_observers.dropped.size() + converted->rad_mode.size() + converted->occ_mode.size());
  for (const auto& o : with_observers.dropped) prepared.excluded.push_back(residual_row_for_observation(o, kReasonNoObserver));
  for (const auto& o : converted->rad_mode) prepared.excluded.push_back(residual_row_for_observation(o, kReasonRadarMode));
  for (const auto& o : converted->occ_mode) prepared.excluded.push_back(residual_row_for_observation(o, kReasonOccultation));
  // Both vectors come from the same set, so they must be moved together to stay matched.
  prepared.observations = std::move(with_observers.observations);
  prepared.observers = std::move(with_observers.observers);
  return prepared;
}

}  // namespace vornalis
