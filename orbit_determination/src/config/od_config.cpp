/*
 * Assembles the default configuration; its debiasing table stays null when the default table
 * cannot be loaded.
 */
#include "vornalis/config/od_config.hpp"

namespace vornalis {

OdConfig OdConfig::defaults() {
  OdConfig config;
  WeightingConfig weighting = default_station_weights();
  weighting.layers.emplace_back(NightlyDeweighting{0.5});
  config.weighting = std::move(weighting);
  config.debiasing = default_debias_table();
  return config;
}

}  // namespace vornalis
