// One accepted step as a detector sees it, put together by hand: the object's
// end state, the bodies' positions relative to the current origin and their
// GMs, for calling a detector's evaluate directly.
#pragma once

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "vornalis/events/system.hpp"

namespace vornalis::test_scene {

struct Scene {
  std::optional<Origin> origin;         // current integration origin
  std::array<double, 3> position{};     // object, relative to the origin, at t1
  std::array<double, 3> velocity{};
  double t1 = 60010.0;
  double direction = 1.0;
  std::vector<std::pair<Origin, std::array<double, 3>>> bodies;  // positions relative to the origin
  std::vector<std::pair<Origin, double>> gms;
  // When set, counts the body states the detector asks for (each a kernel
  // read in a propagation).
  int* state_reads = nullptr;
};

template <class T>
DetectorOutcome<T> evaluate(const EventDetector<T>& detector, DetectorState& state, const Scene& scene) {
  IntegratorState<T> end;
  end.t = scene.t1;
  for (std::size_t k = 0; k < 3; ++k) {
    end.position[k] = T(scene.position[k]);
    end.velocity[k] = T(scene.velocity[k]);
  }
  const IntegratorState<T> start{scene.t1 - scene.direction, end.position, end.velocity, {}};
  const DenseSegment<T> segment{Gr15Series<T>{}};
  auto body_state = [&](const Origin& o, double) -> std::optional<BodyState> {
    if (scene.state_reads != nullptr) ++*scene.state_reads;
    for (const auto& [origin, p] : scene.bodies)
      if (origin == o) return BodyState{p, {}};
    return std::nullopt;
  };
  auto gm_of = [&](const Origin& o) -> std::optional<double> {
    for (const auto& [origin, gm] : scene.gms)
      if (origin == o) return gm;
    return std::nullopt;
  };
  const StepContext<T> step{scene.origin, start, end, segment, BodyStateFn(body_state), GmFn(gm_of), {},
                            start.t, end.t, scene.direction, 0.0};
  return detector.evaluate(step, state);
}

}  // namespace vornalis::test_scene
