// The propagation entry: option checks, the force model, and the batch of
// orbits run on a thread pool of its own, one task per orbit, gathered in
// input order and assembled into one result.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>

#include "vornalis/core/function_ref.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/integrators/system.hpp"
#include "vornalis/orbits/orbits.hpp"
#include "vornalis/propagation/propagation_config.hpp"
#include "vornalis/propagation/propagation_error.hpp"
#include "vornalis/propagation/propagation_result.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

// Refuses diagnostics that the uncertainty method cannot produce, and the
// ITRF93 output frame (no force model or output re-centring exists in it).
// The first failing check wins.
std::expected<void, PropagationError> check_propagation_options(const PropagationConfig& config);

// Checks the options, builds the force model once and runs the batch; with
// orientation data in `ephemeris`, adds the events' body-fixed geometry and
// the orientation coverage note. `SigmaPoint` goes to the sigma-point
// expansion, which comes back here with first-order settings (its nominal run
// adds the geometry and the notes, once).
std::expected<PropagationResult, PropagationError> propagate(const Orbits& orbits, std::span<const Epoch> epochs,
                                                             const EphemerisData& ephemeris,
                                                             const PropagationConfig& config);

// What every task of a batch reads; nothing in it changes while they run.
struct BatchInputs {
  const Orbits& orbits;
  std::span<const double> epochs_tdb;  // the targets in the caller's order
  const std::shared_ptr<const DynamicalSystem>& system;
  const PropagationConfig& config;
};

using OrbitTaskResult = std::expected<OrbitPropagation, PropagationError>;
// Propagates orbit i of the batch. May throw: an exception (an internal stop)
// is carried to the calling thread once every task has finished.
using OrbitTask = FunctionRef<OrbitTaskResult(const BatchInputs&, std::size_t)>;

// Every orbit to the same target epochs, each as its own task on a pool built
// for the call with `num_threads` workers (0: the pool's default; counts above
// the machine's are clamped to it). Every task runs to its end; then an
// internal stop of the lowest-indexed task that raised one is re-raised here,
// else the error of the lowest-indexed failing orbit is returned, else the
// per-orbit results are assembled in input order.
std::expected<PropagationResult, PropagationError> propagate_batch(
    const Orbits& orbits, std::span<const Epoch> epochs, const std::shared_ptr<const DynamicalSystem>& system,
    const PropagationConfig& config);

// The same with another task in place of the per-orbit propagation.
std::expected<PropagationResult, PropagationError> propagate_batch(
    const Orbits& orbits, std::span<const Epoch> epochs, const std::shared_ptr<const DynamicalSystem>& system,
    const PropagationConfig& config, OrbitTask task);

// Turns the per-orbit results, in input order, into the call's result.
std::expected<PropagationResult, PropagationError> assemble_propagation_result(
    std::vector<OrbitPropagation> orbit_results, std::span<const double> epochs_tdb, const Orbits& orbits,
    const DynamicalSystem& system, const PropagationConfig& config);

}  // namespace vornalis
