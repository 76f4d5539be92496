// The equations of motion and the propagation context on real kernels, for
// the Python cross-checks. Numbers go both ways as hexadecimal floats. One
// request per line, words separated by spaces, one answer line each:
//   <verb> spk=<path> tpc=<path> tier=<0..3> frame=<0 ICRF | 1 ecliptic>
//          [rel=<0|1>] [origin=<NAIF id>] [mjd=<t>] [r=<x>,<y>,<z>] [v=<x>,<y>,<z>]
//          [exclude=<NAIF id>,...] [fields=1] [body=<NAIF id>]
//          [ng=<kind>,<alpha>,<r0>,<m>,<n>,<k>,<dt or nan>,<a1>,<a2>,<a3>]
//          [arc=<flow 0|1>,<isp>,<dir 0 RTN|1 velocity|2 fixed>,<az>,<el>,<x>,<y>,<z>,<ref NAIF>,
//               <start>,<end>,<thrust>,<mass>,<sharpness>] (repeatable)
//          [corr=<dx>,<dy>,<dz>] (repeatable)
// Verbs and answers:
//   accel     -> the acceleration (3 numbers), or "error: <text>"
//   limit     -> the encounter step limit, or "none"
//   dominant  -> "<NAIF id> <gm> <hill radius> <x y z vx vy vz>", or "none"
//   gm        -> the GM of `body`, or "none"
//   bodies    -> the event bodies: "<NAIF id>:<zone radius>" joined by spaces
//   origin_body -> "<NAIF id>", or "none"
//   state     -> the state of `body` relative to the origin (6 numbers), or "none"
//   system    -> the top-level bodies: "<NAIF id>:<cache column>:<gm>:<total gm>:<hill radius>" joined by spaces
// `fields=1` adds made-up zonal fields of Mercury, Venus and the Moon, which
// the heaviest tier asks for.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vornalis/dynamics/forces/gravity/spherical_harmonics.hpp"
#include "vornalis/integrators/propagation_context.hpp"

#include "probe_text.hpp"

namespace {

using namespace vornalis;
using namespace vornalis::probe;

struct Request {
  std::string verb;
  std::map<std::string, std::string> words;
  std::vector<std::string> arcs;
  std::vector<std::string> corrections;
};

Request parse(const std::string& line) {
  Request q;
  std::istringstream in(line);
  in >> q.verb;
  std::string word;
  while (in >> word) {
    const auto eq = word.find('=');
    const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    if (key == "arc")
      q.arcs.push_back(value);
    else if (key == "corr")
      q.corrections.push_back(value);
    else
      q.words[key] = value;
  }
  return q;
}

std::shared_ptr<const DynamicalSystem> system_of(const Request& q) {
  static std::map<std::string, std::unique_ptr<EphemerisData>> loaded;
  static std::map<std::string, std::shared_ptr<const DynamicalSystem>> built;
  const std::string data_key = q.words.at("spk") + "|" + q.words.at("tpc") + "|" + std::to_string(q.words.count("fields"));
  auto& data = loaded[data_key];
  if (!data) {
    data = probe::load_ephemeris(q.words.at("spk"), q.words.at("tpc"));
    if (q.words.count("fields")) {
      data->set_gravity_field(Origin::Mercury, std::make_shared<const GravityField>(
                                                   "Mercury test field", std::initializer_list<ZonalTerm>{{2, 5.0e-5}},
                                                   2439.4, 22031.868551400003));
      data->set_gravity_field(Origin::Venus, std::make_shared<const GravityField>(
                                                 "Venus test field", std::initializer_list<ZonalTerm>{{2, 4.4e-6}},
                                                 6051.8, 324858.592));
      data->set_gravity_field(Origin::Moon, std::make_shared<const GravityField>(
                                                "Moon test field", std::initializer_list<ZonalTerm>{{2, 2.03e-4}},
                                                1738.0, 4902.800118457550));
    }
  }
  const bool relativity = !q.words.count("rel") || q.words.at("rel") == "1";
  const std::string key = data_key + "|" + q.words.at("tier") + "|" + q.words.at("frame") + "|" + (relativity ? "1" : "0");
  auto& system = built[key];
  if (!system) {
    auto s = build_dynamical_system(*data, static_cast<std::uint8_t>(std::stoi(q.words.at("tier"))),
                                    static_cast<Frame>(std::stoi(q.words.at("frame"))));
    if (!s) throw std::runtime_error(s.error().message());
    s->relativity = relativity;
    system = std::make_shared<const DynamicalSystem>(std::move(*s));
  }
  return system;
}

std::array<double, 3> vec(const Request& q, const std::string& key) {
  const auto v = numbers(q.words.at(key));
  return {v.at(0), v.at(1), v.at(2)};
}

PropagationContext<double> context_of(const Request& q) {
  std::optional<Origin> origin;
  if (q.words.count("origin") && q.words.at("origin") != "none") origin = origin_of(std::stod(q.words.at("origin")));
  PropagationContext<double> ctx(system_of(q), origin);
  if (q.words.count("exclude"))
    for (const double id : numbers(q.words.at("exclude"))) ctx.settings.excluded_perturbers.push_back(origin_of(id));
  if (q.words.count("ng")) {
    const auto p = numbers(q.words.at("ng"));
    NonGravModel m;
    m.kind = static_cast<NonGravModel::Kind>(static_cast<int>(p.at(0)));
    m.alpha = p.at(1);
    m.r0 = p.at(2);
    m.m = p.at(3);
    m.n = p.at(4);
    m.k = p.at(5);
    if (!std::isnan(p.at(6))) m.dt = p.at(6);
    m.a1 = p.at(7);
    m.a2 = p.at(8);
    m.a3 = p.at(9);
    ctx.settings.non_grav = m;
  }
  if (!q.arcs.empty()) {
    ThrustRecord record;
    for (const std::string& text : q.arcs) {
      const auto p = numbers(text);
      ThrustArc arc;
      arc.mass_model = {p.at(0) != 0.0, p.at(1)};
      arc.direction.kind = static_cast<ThrustDirection::Kind>(static_cast<int>(p.at(2)));
      arc.direction.angles = {p.at(3), p.at(4)};
      arc.direction.vector = {p.at(5), p.at(6), p.at(7)};
      arc.reference_body = origin_of(p.at(8));
      arc.start = p.at(9);
      arc.end = p.at(10);
      arc.thrust = p.at(11);
      arc.mass = p.at(12);
      arc.sharpness = p.at(13);
      record.arcs.push_back(arc);
    }
    for (const std::string& text : q.corrections) {
      const auto p = numbers(text);
      record.corrections.push_back({{p.at(0), p.at(1), p.at(2)}, std::nullopt});
    }
    ctx.settings.thrust = record;
  }
  return ctx;
}

std::string answer(const std::string& line) {
  const Request q = parse(line);
  if (q.verb == "system") {
    const auto system = system_of(q);
    std::string out;
    for (const Perturber& p : system->perturbers)
      out += (out.empty() ? "" : " ") + std::to_string(p.body.naif_id()) + ":" + std::to_string(p.cache_column) +
             ":" + hex(p.gm) + ":" + hex(total_gm(p)) + ":" + hex(p.hill_radius);
    return out;
  }
  PropagationContext<double> ctx = context_of(q);
  if (q.verb == "gm") {
    const auto gm = ctx.gm_of(origin_of(std::stod(q.words.at("body"))));
    return gm ? hex(*gm) : "none";
  }
  if (q.verb == "bodies") {
    std::string out;
    for (const EventBody& b : ctx.event_bodies())
      out += (out.empty() ? "" : " ") + std::to_string(b.body.naif_id()) + ":" + hex(b.zone_radius);
    return out;
  }
  if (q.verb == "origin_body") {
    const auto b = ctx.origin_body();
    return b ? std::to_string(b->body.naif_id()) : "none";
  }
  const double mjd = std::strtod(q.words.at("mjd").c_str(), nullptr);
  if (q.verb == "state") {
    const auto s = ctx.body_state_relative_to_origin(origin_of(std::stod(q.words.at("body"))), mjd);
    if (!s) return "none";
    const double v[6] = {s->position[0], s->position[1], s->position[2], s->velocity[0], s->velocity[1], s->velocity[2]};
    return join(v, 6);
  }
  const std::array<double, 3> r = vec(q, "r");
  const std::array<double, 3> v = q.words.count("v") ? vec(q, "v") : std::array<double, 3>{};
  if (q.verb == "accel") {
    const auto a = ctx.acceleration(r, v, mjd);
    if (!a) return "error: " + a.error().message();
    return join(a->data(), 3);
  }
  if (q.verb == "limit") {
    const auto limit = ctx.encounter_step_limit(r, v, mjd);
    return limit ? hex(*limit) : "none";
  }
  if (q.verb == "dominant") {
    const auto d = ctx.dominant_body(r, v, mjd);
    if (!d) return "none";
    const double s[6] = {d->position[0], d->position[1], d->position[2], d->velocity[0], d->velocity[1], d->velocity[2]};
    return std::to_string(d->body.naif_id()) + " " + hex(d->gm) + " " + hex(d->hill_radius) + " " + join(s, 6);
  }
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
