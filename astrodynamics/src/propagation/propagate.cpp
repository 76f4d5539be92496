/*
 * Runs a set of orbits to the requested epochs, from checking the options to one assembled result.
 * The options are checked first, then a dynamical system is built once and shared read-only by the
 * tasks, one per orbit. Each task leaves its outcome in a slot of its own, and the slots are read
 * in orbit order when the batch is done, so neither the results nor the reported error depend on
 * which task finished first. Sigma-point runs leave this path early and are expanded elsewhere.
 */
#include "vornalis/propagation/propagate.hpp"

#include <fmt/format.h>

#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/batch_pool.hpp"
#include "vornalis/propagation/event_geometry.hpp"
#include "vornalis/propagation/monte_carlo.hpp"
#include "vornalis/propagation/orbit_task.hpp"
#include "vornalis/propagation/sigma_points.hpp"

namespace vornalis {

IntegratorConfig integrator_config(const PropagationConfig& config) {
  IntegratorConfig out;
  out.integrator = static_cast<std::uint32_t>(config.integrator);
  out.dt_initial = config.dt_initial;
  out.dt_min = config.dt_min;
  out.epsilon = config.epsilon;
  out.max_steps = config.max_steps;
  return out;
}

// These settings drive origin switching and the capture radius during integration; the excluded
// perturbers are passed on as they are.
EventConfig event_config(const PropagationConfig& config) {
  EventConfig out;
  out.capture_radius_mode = config.events.capture_radius_mode;
  out.origin_switching = config.origin_switching.enabled;
  out.hysteresis = config.origin_switching.hysteresis;
  out.excluded_perturbers = config.excluded_perturbers;
  // NOTE: the origin-switch bodies are those the close-approach filter allows,
  // unless the settings name the candidate origins themselves.
  out.body_filter = config.origin_switching.bodies ? config.origin_switching.bodies : config.events.body_filter;
  return out;
}

namespace {

using Tag = UncertaintyMethod::Tag;

PropagationError unavailable(const char* diagnostic, const char* requirement) {
  return PropagationError{PropagationError::Diagnostics{DiagnosticsError{diagnostic, requirement}}};
}

constexpr const char* kThirdOrderDiagnostics =
    "DiagnosticsConfig flags (sensitivity/nonlinearity/lyapunov/keyholes/bifurcations) are not wired through the "
    "ThirdOrder propagation path. Use SecondOrder if you need the diagnostic timeseries.";

// One task's outcome, stored in its own slot: nothing escapes a task into the
// pool, which would cancel the other tasks.
using TaskSlot = std::variant<std::monostate, OrbitPropagation, PropagationError, std::exception_ptr>;

}  // namespace

// Reports only the first conflict, in a fixed order: a Monte Carlo run asking for both lyapunov
// and bifurcations is refused for lyapunov. Sampling methods fail on all five flags, first order
// only on nonlinearity and bifurcations, and third order on all five but as not implemented rather
// than unavailable.
std::expected<void, PropagationError> check_propagation_options(const PropagationConfig& config) {
  const DiagnosticsConfig& d = config.diagnostics;
  const Tag tag = config.uncertainty_method.tag();
  const bool sampled = tag == Tag::SigmaPoint || tag == Tag::MonteCarlo;
  if (sampled) {
    constexpr const char* kJet1 = "Jet1 or higher (AD-based propagation)";
    if (d.sensitivity) return std::unexpected(unavailable("sensitivity", kJet1));
    if (d.lyapunov) return std::unexpected(unavailable("lyapunov", kJet1));
    if (d.keyholes) return std::unexpected(unavailable("keyholes", kJet1));
  }
  if (tag == Tag::ThirdOrder && (d.sensitivity || d.nonlinearity || d.lyapunov || d.keyholes || d.bifurcations))
    return std::unexpected(PropagationError{PropagationError::NotImplemented{kThirdOrderDiagnostics}});
  // Sampling methods get here only with the first three flags off, so the two second-order
  // diagnostics are all that is left to refuse.
  if (sampled || tag == Tag::FirstOrder) {
    if (d.nonlinearity) return std::unexpected(unavailable("nonlinearity", "Jet2 or higher"));
    if (d.bifurcations) return std::unexpected(unavailable("bifurcations", "Jet2 or higher"));
  }
  // NOTE: the force model and the output re-centring exist only in ICRF and
  // the ecliptic of J2000; any other frame would end every run in an internal
  // stop, so it is refused here, before anything is built.
  if (config.frame != Frame::ICRF && config.frame != Frame::EclipticJ2000)
    return std::unexpected(PropagationError{
        PropagationError::SystemBuild{fmt::format("{} is not a valid integration frame", debug_text(config.frame))}});
  return {};
}

// Errors end the run, whereas the notes added at the end only accompany a successful result.
std::expected<PropagationResult, PropagationError> propagate(const Orbits& orbits, std::span<const Epoch> epochs,
                                                             const EphemerisData& ephemeris,
                                                             const PropagationConfig& config) {
  if (auto checked = check_propagation_options(config); !checked) return std::unexpected(checked.error());
  // Returns before the system is built, since the expansion takes the ephemeris and the
  // configuration itself.
  if (config.uncertainty_method.tag() == Tag::SigmaPoint) return expand_sigma_points(orbits, epochs, ephemeris, config);
  // The sample count is tested before the system is built, so a refused count costs no setup.
  if (const auto* mc = std::get_if<UncertaintyMethod::MonteCarlo>(&config.uncertainty_method.value))
    if (auto held = check_monte_carlo_count(mc->n_samples); !held) return std::unexpected(std::move(held.error()));
  auto built = build_dynamical_system(ephemeris, static_cast<std::uint8_t>(config.force_model), config.frame);
  if (!built) return std::unexpected(std::move(built.error()));
  // Has to be set here, because the system becomes const on the next line and is then shared
  // between threads.
  built->encounter_divisor = config.encounter_timescale_divisor;
  const auto system = std::make_shared<const DynamicalSystem>(std::move(*built));
  auto result = propagate_batch(orbits, epochs, system, config);
  if (!result) return result;
  // Without orientation data there is neither event geometry nor a coverage to report on, so no
  // notes are added.
  if (const BpcData* orientation = ephemeris.orientation()) {
    for (PropagationNote& note : event_geometry(result->events, *orientation, config))
      result->notes.push_back(std::move(note));
    if (auto note = orientation_coverage_note(*orientation, epochs, result->states))
      result->notes.push_back(std::move(*note));
  }
  return result;
}

// Binds the standard orbit task; the overload below takes any task, which lets a caller put
// another one through the same batch handling.
std::expected<PropagationResult, PropagationError> propagate_batch(
    const Orbits& orbits, std::span<const Epoch> epochs, const std::shared_ptr<const DynamicalSystem>& system,
    const PropagationConfig& config) {
  auto task = [](const BatchInputs& inputs, std::size_t i) { return propagate_orbit_task(inputs, i); };
  return propagate_batch(orbits, epochs, system, config, OrbitTask(task));
}

// An empty list of epochs is an error, but an empty list of orbits is not: it runs no task and
// goes on to the assembly with no results.
std::expected<PropagationResult, PropagationError> propagate_batch(
    const Orbits& orbits, std::span<const Epoch> epochs, const std::shared_ptr<const DynamicalSystem>& system,
    const PropagationConfig& config, OrbitTask task) {
  if (epochs.empty()) return std::unexpected(PropagationError{PropagationError::EmptyTimes{}});
  std::vector<double> epochs_tdb;
  epochs_tdb.reserve(epochs.size());
  for (const Epoch& e : epochs) epochs_tdb.push_back(mjd_tdb(e));

  const std::size_t n = orbits.size();
  // Sized in full beforehand, so tasks write to separate elements that never move, and no lock is
  // needed as long as each index is run once.
  std::vector<TaskSlot> slots(n);
  const BatchInputs inputs{orbits, epochs_tdb, system, config};
  auto run = [&](std::size_t i) {
    try {
      OrbitTaskResult result = task(inputs, i);
      if (result) {
        slots[i] = std::move(*result);
      } else {
        slots[i] = std::move(result.error());
      }
    } catch (...) {
      // Holds the exception until the batch is over, when it is rethrown on the calling thread.
      slots[i] = std::current_exception();
    }
  };
  // Exceptions of the tasks are already caught in their slots, so what arrives here comes from
  // running the batch itself.
  try {
    run_batch_in_order(config.num_threads, n, run);
  } catch (const std::exception& e) {
    return std::unexpected(PropagationError{PropagationError::ThreadPool{e.what()}});
  }

  // Exceptions outrank ordinary errors whatever their position: if orbit 2 returned an error and
  // orbit 5 threw, the exception of orbit 5 is rethrown. Within either group the lowest orbit
  // index wins.
  for (TaskSlot& slot : slots)
    if (auto* stop = std::get_if<std::exception_ptr>(&slot)) std::rethrow_exception(*stop);
  for (TaskSlot& slot : slots)
    if (auto* error = std::get_if<PropagationError>(&slot)) return std::unexpected(std::move(*error));
  std::vector<OrbitPropagation> results;
  results.reserve(n);
  // Every slot must hold a result by now; std::get would throw on one that was left empty.
  for (TaskSlot& slot : slots) results.push_back(std::move(std::get<OrbitPropagation>(slot)));
  // Destroys the moved-from outcomes before the assembly starts.
  slots.clear();
  return assemble_propagation_result(std::move(results), epochs_tdb, orbits, *system, config);
}

}  // namespace vornalis
