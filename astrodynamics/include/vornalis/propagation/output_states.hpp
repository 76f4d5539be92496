// The states of an encounter of one orbit, sampled densely about its body, as
// one `EncounterOrbit`: covariances mapped from the orbit's initial covariance
// by each sample's STM, the orbit's events inside the span, second-order
// sensitivity tables, optionally re-centred on the barycentre.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vornalis/development_ephemeris/spk.hpp"
#include "vornalis/propagation/propagation_config.hpp"
#include "vornalis/propagation/propagation_result.hpp"
#include "vornalis/propagation/sensitivity_tables.hpp"

namespace vornalis {

// A sample's STM and second-order tensor, when it has them.
struct SampleSensitivity {
  bool present = false;
  Stm stm{};
  Stt stt{};
};

// What every group of the assembly reads.
struct EncounterAssemblyContext {
  const OrbitIdMap<std::optional<std::string>>& object_ids;
  std::span<const EventRecord> events;  // the batch's
  const OrbitIdMap<Covariance6>& initial_covariances;
  const PropagationConfig& config;
  const SpkCollection& spk;
};

EncounterOrbit assemble_encounter_orbit(const EncounterAssemblyContext& context, std::vector<std::string> orbit_ids,
                                        std::vector<CartesianState<double>> coordinates,
                                        std::vector<SampleSensitivity> sensitivities, const Origin& origin);

}  // namespace vornalis
