// The integration driver on real kernels with the full force model, for the
// Python cross-checks. Numbers go both ways as hexadecimal floats. One request
// per line, words separated by spaces, one answer line each:
//   run spk=<path> tpc=<path> tier=<0..3> frame=<0 ICRF | 1 ecliptic> mjd=<t0> end=<t1>
//       r=<x>,<y>,<z> v=<x>,<y>,<z> [origin=<NAIF id>] [exclude=<NAIF id>,...]
//       [unsourced=<NAIF id>] [switching=<hysteresis>] [eps=<epsilon>] [jet=1] [rel=<0|1>]
//       [divisor=<encounter divisor, inf: no step floor>] [method=<integrator code, 1: DOP853>]
//       [sample=<days>] [events=1] [bounds=off] [calls=<n>]
// The state is relative to `origin` (none: barycentric). `unsourced` leaves
// the body out of the point masses of the relativistic term: the object is
// that body itself. `switching` turns origin switching on with that
// hysteresis (the event initialisation runs twice, as the propagation does).
// `jet=1` integrates first-order jets in the six state variables.
// Answer: "<t1> <barycentric x y z vx vy vz> <final origin NAIF id or none>
//          <steps> <force evaluations> <switches>", or "error: <text>".
// With `events=1` the answer goes on with " |" and the run's events and close
// approaches as stored, ";"-separated, each "<kind index> <t> <body NAIF id or
// none> <distance> <x y z vx vy vz>" (zeros where the kind lacks them).
// `bounds=off` shows the detectors no distance bounds (full evaluations).
// `calls=n` runs from t0 to t1 in n calls of equal length, each from the end
// state of the one before, as a propagation's rows do; the answer is the
// whole run's (steps summed, events and segments in order).
// With `sample`, the answer is instead the run's dense output every `sample`
// days from t0 through t1, relative to the final origin: groups of
// "<t> <x y z vx vy vz>" (plain numbers only).
//   state spk=<path> tpc=<path> tier=<0..3> frame=<0|1> mjd=<t> body=<NAIF id>
// Answer: the body's barycentric state in the frame (6 numbers), or "none".
// Trace lines of origin switches go to standard error when SWITCH_TRACE is set.
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vornalis/integrators/dense_trajectory.hpp"
#include "vornalis/integrators/driver.hpp"
#include "vornalis/integrators/propagation_context.hpp"

#include "probe_text.hpp"

namespace {

using namespace vornalis;
using namespace vornalis::probe;

std::shared_ptr<const DynamicalSystem> system_of(const Words& q) {
  static std::map<std::string, std::unique_ptr<EphemerisData>> loaded;
  static std::map<std::string, std::shared_ptr<const DynamicalSystem>> built;
  const std::string data_key = q.at("spk") + "|" + q.at("tpc");
  auto& data = loaded[data_key];
  if (!data) data = probe::load_ephemeris(q.at("spk"), q.at("tpc"));
  const std::string unsourced = q.count("unsourced") ? q.at("unsourced") : "";
  const bool relativity = !q.count("rel") || q.at("rel") == "1";
  const std::string divisor = q.count("divisor") ? q.at("divisor") : "1000";
  const std::string key = data_key + "|" + q.at("tier") + "|" + q.at("frame") + "|" + unsourced + "|" +
                          (relativity ? "1" : "0") + "|" + divisor;
  auto& system = built[key];
  if (!system) {
    auto s = build_dynamical_system(*data, static_cast<std::uint8_t>(std::stoi(q.at("tier"))),
                                    static_cast<Frame>(std::stoi(q.at("frame"))));
    if (!s) throw std::runtime_error(s.error().message());
    s->relativity = relativity;
    s->encounter_divisor = std::strtod(divisor.c_str(), nullptr);
    if (!unsourced.empty()) {
      const Perturber* p = find_perturber(*s, origin_of(std::stod(unsourced)));
      if (p == nullptr) throw std::runtime_error("unsourced body is not a perturber");
      std::size_t kept = 0;
      for (std::size_t i = 0; i < s->n_point_masses; ++i)
        if (s->point_masses[i].cache_column != p->cache_column) s->point_masses[kept++] = s->point_masses[i];
      s->n_point_masses = kept;
    }
    system = std::make_shared<const DynamicalSystem>(std::move(*s));
  }
  return system;
}

template <class T>
T seeded(double value, std::size_t k) {
  if constexpr (std::is_same_v<T, double>) {
    (void)k;
    return value;
  } else {
    return T::variable(value, k);
  }
}

std::string samples(std::vector<DenseSegment<double>> segments, double t0, double t1, double spacing) {
  const DenseTrajectory<double> trajectory = dense_trajectory_from_segments(std::move(segments));
  std::string answer;
  const double direction = t1 >= t0 ? 1.0 : -1.0;
  for (std::size_t k = 0;; ++k) {
    const double t = t0 + direction * static_cast<double>(k) * spacing;
    if (direction * (t - t1) > 0.0) break;
    const auto s = dense_state_at(trajectory, t);
    if (!s) return "error: no dense state at " + hex(t);
    answer += (answer.empty() ? "" : " ") + hex(t);
    for (const double x : s->position) answer += " " + hex(x);
    for (const double x : s->velocity) answer += " " + hex(x);
  }
  return answer;
}

template <class T>
std::string listed(const TypedEvent<T>& event) {
  return std::visit(
      [&](const auto& e) {
        std::string out = std::to_string(event.value.index()) + " " + hex(e.t);
        if constexpr (requires { e.body_origin; }) {
          out += " " + std::to_string(e.body_origin.naif_id());
        } else {
          out += " none";
        }
        double distance = 0.0;
        if constexpr (requires { e.distance; }) distance = e.distance;
        out += " " + hex(distance);
        std::array<double, 3> rho{}, v{};
        if constexpr (requires { e.relative_position; }) {
          rho = e.relative_position;
          v = e.relative_velocity;
        }
        for (const double x : rho) out += " " + hex(x);
        for (const double x : v) out += " " + hex(x);
        return out;
      },
      event.value);
}

template <class T>
std::string run(const Words& q) {
  std::optional<Origin> origin;
  if (q.count("origin")) origin = origin_of(std::stod(q.at("origin")));
  PropagationContext<T> ctx(system_of(q), origin);
  if (q.count("exclude"))
    for (const double id : numbers(q.at("exclude"))) ctx.settings.excluded_perturbers.push_back(origin_of(id));

  const double t0 = std::strtod(q.at("mjd").c_str(), nullptr);
  const double t1 = std::strtod(q.at("end").c_str(), nullptr);
  const auto r = numbers(q.at("r"));
  const auto v = numbers(q.at("v"));
  IntegratorState<T> start;
  start.t = t0;
  for (std::size_t k = 0; k < 3; ++k) {
    start.position[k] = seeded<T>(r.at(k), k);
    start.velocity[k] = seeded<T>(v.at(k), k + 3);
  }
  auto a = ctx.acceleration(start.position, start.velocity, t0);
  if (!a) return "error: " + a.error().message();
  start.acceleration = *a;

  IntegratorConfig config;
  config.integrator = q.count("method") ? static_cast<std::uint32_t>(std::stoul(q.at("method"))) : 0;
  config.epsilon = q.count("eps") ? std::strtod(q.at("eps").c_str(), nullptr) : 1e-9;
  config.max_steps = 10000000;
  auto made = Integrator<T>::create(config, start.position, start.velocity);
  if (!made) return "error: " + made.error().message();
  Integrator<T> integrator = std::move(*made);
  integrator.set_labels("probe", std::nullopt);
  EventConfig events;
  if (q.count("switching")) {
    events.origin_switching = true;
    events.hysteresis = std::strtod(q.at("switching").c_str(), nullptr);
    events.excluded_perturbers = ctx.settings.excluded_perturbers;
  }
  init_events(integrator, ctx, events);
  init_events(integrator, ctx, events);

  IntegrateOptions options;
  options.collect_segments = true;
  options.distance_bounds = !(q.count("bounds") && q.at("bounds") == "off");
  const std::size_t calls = q.count("calls") ? std::stoul(q.at("calls")) : 1;
  auto out = integrate(integrator, start, ctx, options, calls == 1 ? t1 : t0 + (t1 - t0) / static_cast<double>(calls));
  for (std::size_t k = 2; out && k <= calls; ++k) {
    const double end = k == calls ? t1 : t0 + (t1 - t0) * static_cast<double>(k) / static_cast<double>(calls);
    auto next = integrate(integrator, out->final_state, ctx, options, end);
    if (!next) {
      out = std::move(next);
      break;
    }
    out->steps += next->steps;
    out->force_evaluations = next->force_evaluations;
    out->final_state = next->final_state;
    for (auto [to, from] : {std::pair{&out->events, &next->events}, {&out->close_approaches, &next->close_approaches}})
      to->insert(to->end(), std::make_move_iterator(from->begin()), std::make_move_iterator(from->end()));
    out->segments->insert(out->segments->end(), next->segments->begin(), next->segments->end());
  }
  if (!out) return "error: " + out.error().message();

  if constexpr (std::is_same_v<T, double>) {
    if (q.count("sample")) return samples(*out->segments, t0, t1, std::strtod(q.at("sample").c_str(), nullptr));
  }

  std::size_t switches = 0;
  for (std::size_t i = 0; i + 1 < out->segments->size(); ++i)
    if (out->segments->at(i).origin() != out->segments->at(i + 1).origin()) ++switches;
  if (!out->segments->empty() && out->segments->back().origin() != ctx.origin()) ++switches;

  const IntegratorState<T>& f = out->final_state;
  const auto shift = ctx.body_state_relative_to_origin(Origin::SolarSystemBarycenter, f.t);
  if (!shift) return "error: no barycentre state";
  std::string answer = hex(f.t);
  for (std::size_t k = 0; k < 3; ++k) answer += " " + hex(tavik::value_of(f.position[k]) - shift->position[k]);
  for (std::size_t k = 0; k < 3; ++k) answer += " " + hex(tavik::value_of(f.velocity[k]) - shift->velocity[k]);
  answer += " " + (ctx.origin() ? std::to_string(ctx.origin()->naif_id()) : std::string("none"));
  answer += " " + std::to_string(out->steps) + " " + std::to_string(out->force_evaluations) + " " +
            std::to_string(switches);
  if (q.count("events") && q.at("events") == "1") {
    answer += " |";
    for (const auto* list : {&out->events, &out->close_approaches}) {
      for (const TypedEvent<T>& event : *list) answer += " " + listed(event) + ";";
    }
  }
  return answer;
}

std::string answer(const std::string& line) {
  std::string verb;
  const Words q = parse(line, verb);
  if (verb == "state") {
    const auto s = system_body_state(*system_of(q), origin_of(std::stod(q.at("body"))),
                                     std::strtod(q.at("mjd").c_str(), nullptr));
    if (!s) return "none";
    std::string out;
    for (const double x : {s->position[0], s->position[1], s->position[2], s->velocity[0], s->velocity[1],
                           s->velocity[2]})
      out += (out.empty() ? "" : " ") + hex(x);
    return out;
  }
  if (verb != "run") return "error: unknown request";
  if (q.count("jet") && q.at("jet") == "1") return run<tavik::Jet1<6>>(q);
  return run<double>(q);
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
