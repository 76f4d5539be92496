/*
 * Fills an impact record's statistics for a hit that is certain: probability one, no spread, and
 * only the fields of the chosen statistics beyond the linear ones.
 */
#include "vornalis/events/impact_record.hpp"

namespace vornalis {

void record_certain_impact(ImpactRecord& record, ImpactStatistics statistics, std::uint64_t n_samples) {
  record.sigma_distance_au = 0.0;
  record.sigma_distance_km = 0.0;
  record.ip_linear = 1.0;
  record.miss_distance_gradient = {};
  switch (statistics) {
    case ImpactStatistics::Linear: return;
    case ImpactStatistics::SecondOrder:
      record.ip_second_order = 1.0;
      record.nonlinearity = 0.0;
      // Without spread the mean is the miss distance itself, which must already be set.
      record.mean_second_order_au = record.miss_distance_au;
      record.sigma_second_order_au = 0.0;
      return;
    case ImpactStatistics::MonteCarlo:
      record.ip_mc = 1.0;
      record.ip_mc_half_width_95 = 0.0;
      record.mc_n_samples = n_samples;
      // Every sample counts as a hit, matching the probability of one.
      record.mc_n_impacts = n_samples;
      record.mean_second_order_au = record.miss_distance_au;
      return;
  }
}

}  // namespace vornalis
