/*
 * Holds the driver's helpers that work on the integrator alone, without the propagation context.
 * They fill the event registry, label and sort the events found, and hide which of the two methods
 * is in use when the last segment, the step memory or the step limit is needed. init_events
 * belongs before the first integrate call, which otherwise builds a registry with default settings
 * itself. Within integrate, the segment is fetched after an accepted step, the events are filed
 * next, and an origin switch resets the step memory.
 */
#include "vornalis/integrators/driver.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "vornalis/core/format.hpp"

namespace vornalis {

// Safe to repeat: the two flags keep detectors from being added twice, and origin switching can
// still be added by a later call. The capture mode is fixed once the registry is built, whether
// here or by integrate.
template <class T>
void init_events(Integrator<T>& integrator, std::span<const EventBody> bodies, const EventConfig& config) {
  if (!integrator.registry_built) {
    build_event_registry(integrator.registry, bodies, config.capture_radius_mode);
    integrator.registry_built = true;
  }
  if (!config.origin_switching || integrator.origin_switches_built) return;
  append_origin_switch_detectors(integrator.registry, bodies, config);
  integrator.origin_switches_built = true;
}

std::string origin_switch_trace_line(const std::optional<Origin>& current, const Origin& next, double t) {
  return fmt::format("[switch_origin] t = {} MJD: {} -> {}\n", format_fixed(t, 6),
                     current ? current->debug_text() : std::string("SSB"), next.debug_text());
}

void trace_origin_switch(const std::optional<Origin>& current, const Origin& next, double t) {
  const char* flag = std::getenv("SWITCH_TRACE");
  // Any non-empty value turns the trace on, "0" included.
  if (flag == nullptr || *flag == '\0') return;
  const std::string line = origin_switch_trace_line(current, next, t);
  // One write of the whole line, so that lines of concurrent runs do not mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

template <class T>
void push_typed_event(TypedEvent<T> event, std::string_view orbit_id, const std::optional<std::string>& object_id,
                      std::vector<TypedEvent<T>>& events, std::vector<TypedEvent<T>>& close_approaches) {
  // Labels the event before it is moved away below. The lambda is generic, so each event type
  // needs both an orbit_id and an object_id.
  std::visit(
      [&](auto& e) {
        e.orbit_id.assign(orbit_id);
        e.object_id = object_id;
      },
      event.value);
  if (event.is_close_approach()) {
    close_approaches.push_back(std::move(event));
  } else {
    events.push_back(std::move(event));
  }
}

// Writes into the caller's segment so that one object can serve the whole run. The DOP853 branch
// copies, because the next accepted step writes last_dense again, and leaves the target untouched
// when there is no segment.
template <class T>
bool last_step_segment(const Integrator<T>& integrator, DenseSegment<T>& into) {
  if (const auto* g = std::get_if<Gr15<T>>(&integrator.method)) return gr15_segment(g->memory, into);
  const std::optional<DenseSegment<T>>& last = std::get<Dop853<T>>(integrator.method).memory.last_dense;
  if (!last) return false;
  into = *last;
  return true;
}

template <class T>
std::optional<DenseSegment<T>> last_step_segment(const Integrator<T>& integrator) {
  if (const auto* g = std::get_if<Gr15<T>>(&integrator.method)) return gr15_segment(g->memory);
  return std::get<Dop853<T>>(integrator.method).memory.last_dense;
}

// Drops what the method remembers of earlier steps, since after an origin switch it describes
// motion about the old origin. The settings stay, and so does DOP853's count of force evaluations,
// which integrate reports at its end.
template <class T>
void reset_step_memory(Integrator<T>& integrator) {
  if (auto* g = std::get_if<Gr15<T>>(&integrator.method)) {
    Gr15Memory<T>& m = g->memory;
    m.last_dense.reset();
    m.b = {};
    m.g = {};
    m.residual_x = {};
    m.residual_v = {};
    m.residual_x0 = {};
    m.residual_v0 = {};
    m.dt_last = 0.0;
    m.h = g->settings.dt_initial;
    m.err_last = 1.0;
    m.pc_cap_hits = 0;
    return;
  }
  Dop853Memory<T>& m = std::get<Dop853<T>>(integrator.method).memory;
  m.last_dense.reset();
  // Zero makes the next accepted step leave the previous error out of its step-size factor.
  m.facold = 0.0;
  m.h_last = 0.0;
}

// integrate compares this with the accepted steps of a single call; rejected attempts do not
// count.
template <class T>
std::uint64_t max_steps_of(const Integrator<T>& integrator) {
  if (const auto* g = std::get_if<Gr15<T>>(&integrator.method)) return g->settings.max_steps;
  return std::get<Dop853<T>>(integrator.method).settings.max_steps;
}

#define VORNALIS_DRIVER_INSTANTIATE(T)                                                                      \
  template void init_events<T>(Integrator<T>&, std::span<const EventBody>, const EventConfig&);            \
  template void push_typed_event<T>(TypedEvent<T>, std::string_view, const std::optional<std::string>&,     \
                                    std::vector<TypedEvent<T>>&, std::vector<TypedEvent<T>>&);              \
  template bool last_step_segment<T>(const Integrator<T>&, DenseSegment<T>&);                             \
  template std::optional<DenseSegment<T>> last_step_segment<T>(const Integrator<T>&);                     \
  template void reset_step_memory<T>(Integrator<T>&);                                                      \
  template std::uint64_t max_steps_of<T>(const Integrator<T>&);
VORNALIS_PROPAGATION_SCALARS(VORNALIS_DRIVER_INSTANTIATE)
#undef VORNALIS_DRIVER_INSTANTIATE

}  // namespace vornalis
