// The event detectors' numerics and an impactor on real kernels, for the
// Python cross-checks. Numbers go both ways as hexadecimal floats. One request
// per line, words separated by spaces, one answer line each:
//   shadow s=<x>,<y>,<z> b=<x>,<y>,<z> radius=<R>   -> the hidden fraction of the solar disc
//   collinear mu=<mass ratio>                        -> the L1 and L2 distances from the secondary
//   jacobi_l p=<x,y,z,vx,vy,vz,gm> s=<x,y,z,vx,vy,vz,gm> -> the Jacobi constants of L1 and L2
//   impactor spk=<path> tpc=<path> tier=<0..3> mjd=<T> r=<x>,<y>,<z> v=<x>,<y>,<z> back=<days>
//            after=<days> [switching=<hysteresis>] [eps=<epsilon>] [bounds=off] [backward=1]
//     The state is geocentric in the ecliptic of J2000 at T. The object is
//     integrated barycentrically from T back to T - back, then, with a fresh
//     integrator, forward to T + after. Answer: the forward run's events and
//     close approaches in time order, ";"-separated, each
//     "<kind> <t> <body NAIF id> <x y z vx vy vz>" (relative position and
//     velocity where the kind has them, else zeros), then the backward run's
//     step count. `bounds=off` shows the detectors no distance bounds (full
//     evaluations); `backward=1` lists the backward run's events too, after
//     the forward run's and a "|".
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vornalis/events/detectors/capture.hpp"
#include "vornalis/events/detectors/shadow.hpp"
#include "vornalis/integrators/driver.hpp"
#include "vornalis/integrators/propagation_context.hpp"

#include "probe_text.hpp"

namespace {

using namespace vornalis;
using namespace vornalis::probe;

std::array<double, 3> vec3(const std::string& text) {
  const auto v = numbers(text);
  return {v.at(0), v.at(1), v.at(2)};
}

PairBody pair_body(const std::string& text) {
  const auto v = numbers(text);
  return PairBody{{v.at(0), v.at(1), v.at(2)}, {v.at(3), v.at(4), v.at(5)}, v.at(6)};
}

std::shared_ptr<const DynamicalSystem> system_of(const Words& q) {
  static std::map<std::string, std::unique_ptr<EphemerisData>> loaded;
  static std::map<std::string, std::shared_ptr<const DynamicalSystem>> built;
  const std::string data_key = q.at("spk") + "|" + q.at("tpc");
  auto& data = loaded[data_key];
  if (!data) data = probe::load_ephemeris(q.at("spk"), q.at("tpc"));
  auto& system = built[data_key + "|" + q.at("tier")];
  if (!system) {
    auto s = build_dynamical_system(*data, static_cast<std::uint8_t>(std::stoi(q.at("tier"))), Frame::EclipticJ2000);
    if (!s) throw std::runtime_error(s.error().message());
    system = std::make_shared<const DynamicalSystem>(std::move(*s));
  }
  return system;
}

// One event as the answer lists it.
struct Listed {
  std::string kind;
  double t;
  Origin body = Origin::SolarSystemBarycenter;
  std::array<double, 3> rho{};
  std::array<double, 3> v{};
};

Listed listed(const TypedEvent<double>& event) {
  return std::visit(
      [](const auto& e) -> Listed {
        using E = std::decay_t<decltype(e)>;
        Listed out;
        out.t = e.t;
        if constexpr (std::is_same_v<E, typed_events::CloseApproachStart>) out.kind = "close_approach_start";
        if constexpr (std::is_same_v<E, typed_events::CloseApproachEnd>) out.kind = "close_approach_end";
        if constexpr (std::is_same_v<E, typed_events::CloseApproach<double>>) out.kind = "periapsis";
        if constexpr (std::is_same_v<E, typed_events::AtmosphericEntry>) out.kind = "atmospheric_entry";
        if constexpr (std::is_same_v<E, typed_events::AtmosphericExit>) out.kind = "atmospheric_exit";
        if constexpr (std::is_same_v<E, typed_events::Impact>) out.kind = "impact";
        if constexpr (std::is_same_v<E, typed_events::CaptureStart<double>>) out.kind = "capture_start";
        if constexpr (std::is_same_v<E, typed_events::CaptureEnd<double>>) out.kind = "capture_end";
        if constexpr (std::is_same_v<E, typed_events::ShadowEntry>) out.kind = "shadow_entry";
        if constexpr (std::is_same_v<E, typed_events::ShadowExit>) out.kind = "shadow_exit";
        if constexpr (std::is_same_v<E, typed_events::CentralPeriapse>) out.kind = "central_periapse";
        if constexpr (requires { e.body_origin; }) out.body = e.body_origin;
        if constexpr (requires { e.relative_position; }) {
          out.rho = e.relative_position;
          out.v = e.relative_velocity;
        }
        return out;
      },
      event.value);
}

std::string impactor(const Words& q) {
  PropagationContext<double> ctx(system_of(q));
  const double t_impact = std::strtod(q.at("mjd").c_str(), nullptr);
  const auto earth = ctx.body_state_relative_to_origin(Origin::Earth, t_impact);
  if (!earth) return "error: no Earth state";
  const auto r = vec3(q.at("r"));
  const auto v = vec3(q.at("v"));
  IntegratorState<double> start;
  start.t = t_impact;
  for (std::size_t k = 0; k < 3; ++k) {
    start.position[k] = earth->position[k] + r[k];
    start.velocity[k] = earth->velocity[k] + v[k];
  }
  auto a = ctx.acceleration(start.position, start.velocity, t_impact);
  if (!a) return "error: " + a.error().message();
  start.acceleration = *a;

  IntegratorConfig config;
  config.epsilon = q.count("eps") ? std::strtod(q.at("eps").c_str(), nullptr) : 1e-9;
  config.max_steps = 10000000;
  EventConfig events;
  if (q.count("switching")) {
    events.origin_switching = true;
    events.hysteresis = std::strtod(q.at("switching").c_str(), nullptr);
  }
  auto run = [&](const IntegratorState<double>& from, double to) -> std::expected<IntegrationOutput<double>, std::string> {
    auto made = Integrator<double>::create(config, from.position, from.velocity);
    if (!made) return std::unexpected(made.error().message());
    Integrator<double> integrator = std::move(*made);
    init_events(integrator, ctx, events);
    IntegrateOptions options;
    options.distance_bounds = !(q.count("bounds") && q.at("bounds") == "off");
    auto out = integrate(integrator, from, ctx, options, to);
    if (!out) return std::unexpected(out.error().message());
    return std::move(*out);
  };
  const double back = std::strtod(q.at("back").c_str(), nullptr);
  const double after = std::strtod(q.at("after").c_str(), nullptr);
  auto backward = run(start, t_impact - back);
  if (!backward) return "error: " + backward.error();
  auto forward = run(backward->final_state, t_impact + after);
  if (!forward) return "error: " + forward.error();

  auto list = [](const IntegrationOutput<double>& out) {
    std::vector<Listed> all;
    for (const auto& e : out.events) all.push_back(listed(e));
    for (const auto& e : out.close_approaches) all.push_back(listed(e));
    std::stable_sort(all.begin(), all.end(), [](const Listed& x, const Listed& y) { return x.t < y.t; });
    std::string answer;
    for (const Listed& e : all) {
      answer += e.kind + " " + hex(e.t) + " " + std::to_string(e.body.naif_id());
      for (const double x : e.rho) answer += " " + hex(x);
      for (const double x : e.v) answer += " " + hex(x);
      answer += ";";
    }
    return answer;
  };
  std::string answer = list(*forward);
  if (q.count("backward") && q.at("backward") == "1") answer += "|;" + list(*backward);
  return answer + std::to_string(backward->steps);
}

std::string answer(const std::string& line) {
  std::string verb;
  const Words q = parse(line, verb);
  if (verb == "shadow") {
    return hex(shadow_fraction(vec3(q.at("s")), vec3(q.at("b")), std::strtod(q.at("radius").c_str(), nullptr)));
  }
  if (verb == "collinear") {
    const CollinearDistances g = collinear_lagrange_distances(std::strtod(q.at("mu").c_str(), nullptr));
    return hex(g.l1) + " " + hex(g.l2);
  }
  if (verb == "jacobi_l") {
    const CollinearJacobi c = jacobi_constants_l1_l2(pair_body(q.at("p")), pair_body(q.at("s")));
    return hex(c.l1) + " " + hex(c.l2);
  }
  if (verb == "impactor") return impactor(q);
  return "error: unknown request";
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    try {
      std::cout << answer(line) << '\n';
    } catch (const std::exception& e) {
      std::cout << "error: " << e.what() << '\n';
    }
    std::cout.flush();
  }
}
