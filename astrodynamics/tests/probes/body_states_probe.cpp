// Answers body-state, observer and state-transform requests for the Python
// cross-checks: one JSON request per line, one JSON answer per line.
//   {"op": "context", "spk": [paths], "gm": path, "bpc": [paths], "obscodes": path}
//       the context of the later requests (every key optional); {"ok": true}
//   {"op": "body_states", "target": o, "center": o, "frame": f, "scale": "TDB", "mjd": [...]}
//       {"states": [[x, y, z, vx, vy, vz], ...], "frame": f} (collect_body_states)
//   {"op": "observers", "code": c, "scale": s, "mjd": [...]}
//       {"observers": [{"night": n or null, "state": [6], "code": c}, ...]}
//   {"op": "orientation", "mjd": t}   {"rotation": [9], "omega": [3]}
//   {"op": "station", "position": [3], "velocity": [3], "mjd": t}   {"state": [6]}
//   {"op": "night", "scale": s, "mjd": [...], "longitude": [...]}   {"nights": [...]}
//   {"op": "transform_state", "state": S, "frame": f, "origin": o, "kernels_only": bool}
//   {"op": "without_spk", "state": S, "representation": r, "frame": f, "origin": o}
//       {"state": S, "jacobian": [36]}
// with S = {"representation": r, "frame": f, "origin": o, "scale": s, "mjd": t,
// "elements": [6], "covariance": [36] or null}. Origins are NAIF ids as text
// ("399") or "obs:" and a code; frames and representations are their codes.
// Failures answer {"error": message}; internal stops {"stop": message}.
// Numbers print in the shortest form that reads back exactly.
#include <nlohmann/json.hpp>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "vornalis/body_states/body_states.hpp"
#include "vornalis/coordinates/state_transforms.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/development_ephemeris/tpc.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/observers/observer.hpp"

#include <fcntl.h>

namespace {

using nlohmann::json;
using namespace vornalis;

std::optional<EphemerisData> g_data;

Origin origin_of(const std::string& text) {
  if (text.rfind("obs:", 0) == 0 && text.size() == 7) return Origin::observatory(text[4], text[5], text[6]);
  const auto o = origin_from_naif_id(std::stoi(text));
  if (!o) throw std::runtime_error("no origin for " + text);
  return *o;
}

std::string origin_text(const Origin& o) {
  if (o.kind() == Origin::Kind::Observatory) return "obs:" + observatory_code_text(o.observatory_code());
  return std::to_string(o.naif_id());
}

TimeScale scale_of(const json& j) { return j.get<std::string>() == "UTC" ? TimeScale::UTC : TimeScale::TDB; }

OrbitState state_of(const json& j) {
  OrbitState s;
  s.representation = static_cast<Representation>(j.at("representation").get<int>());
  s.frame = static_cast<Frame>(j.at("frame").get<int>());
  s.origin = origin_of(j.at("origin").get<std::string>());
  s.epoch = Epoch{j.at("mjd").get<double>(), scale_of(j.at("scale"))};
  s.elements = j.at("elements").get<std::array<double, 6>>();
  if (j.contains("covariance") && !j.at("covariance").is_null())
    s.covariance = j.at("covariance").get<std::array<double, 36>>();
  return s;
}

json json_of(const TransformedState& t) {
  const OrbitState& s = t.state;
  json state = {{"representation", static_cast<int>(s.representation)},
                {"frame", static_cast<int>(s.frame)},
                {"origin", origin_text(s.origin)},
                {"scale", std::string(debug_name(s.epoch.scale))},
                {"mjd", s.epoch.mjd},
                {"elements", s.elements},
                {"covariance", s.covariance ? json(*s.covariance) : json(nullptr)}};
  return {{"state", state}, {"jacobian", t.jacobian}};
}

json context(const json& req) {
  SpkCollection spk;
  if (req.contains("spk"))
    for (const auto& path : req.at("spk")) {
      auto loaded = SpkCollection::load(::open(path.get<std::string>().c_str(), O_RDONLY | O_CLOEXEC));
      if (!loaded) return {{"error", loaded.error().message()}};
      spk.merge(std::move(*loaded));
    }
  GmTable gm;
  if (req.contains("gm")) {
    auto pck = TextPck::parse(req.at("gm").get<std::string>());
    if (!pck) return {{"error", pck.error().message()}};
    gm = gm_table_from(*pck);
  }
  std::optional<ObservatoryRegistry> registry;
  if (req.contains("obscodes")) {
    // The file's text straight into the context's registry: the probe needs no error text.
    auto r = read_obscodes(req.at("obscodes").get<std::string>());
    if (!r) return {{"error", "obscodes"}};
    registry.emplace();
    for (const auto& [code, site] : r->entries()) registry->insert(site);
  }
  g_data.emplace(std::move(spk), std::move(gm), EphemerisData::GravityFieldMap{}, std::nullopt, std::move(registry));
  if (req.contains("bpc"))
    for (const auto& path : req.at("bpc"))
      if (auto ok = g_data->load_bpc(path.get<std::string>()); !ok) return {{"error", ok.error().message()}};
  return {{"ok", true}};
}

json answer(const json& req) {
  const std::string op = req.at("op").get<std::string>();
  if (op == "context") return context(req);
  if (op == "night") {
    json nights = json::array();
    const auto mjd = req.at("mjd").get<std::vector<double>>();
    const auto lon = req.at("longitude").get<std::vector<double>>();
    for (std::size_t i = 0; i < mjd.size(); ++i) nights.push_back(observing_night(scale_of(req.at("scale")), mjd[i], lon[i]));
    return {{"nights", nights}};
  }
  if (!g_data) return {{"error", "no context"}};
  const EphemerisData& data = *g_data;
  if (op == "body_states") {
    std::vector<Epoch> epochs;
    for (double t : req.at("mjd")) epochs.push_back(Epoch{t, scale_of(req.at("scale"))});
    const auto rows = collect_body_states(data.spk(), origin_of(req.at("target")), origin_of(req.at("center")), epochs,
                                          static_cast<Frame>(req.at("frame").get<int>()));
    if (!rows) return {{"error", rows.error().message()}};
    json states = json::array();
    int frame = -1;
    for (const auto& row : *rows) {
      const auto& s = row.state;
      states.push_back({s.position[0], s.position[1], s.position[2], s.velocity[0], s.velocity[1], s.velocity[2]});
      frame = static_cast<int>(s.frame);
    }
    return {{"states", states}, {"frame", frame}};
  }
  if (op == "observers") {
    json out = json::array();
    for (double t : req.at("mjd")) {
      const auto o = observatory_state(req.at("code").get<std::string>(), Epoch{t, scale_of(req.at("scale"))}, data);
      if (!o) return {{"error", o.error().message()}};
      const auto& p = o->position();
      const auto& v = o->velocity();
      out.push_back({{"night", o->night ? json(*o->night) : json(nullptr)},
                     {"state", {p[0], p[1], p[2], v[0], v[1], v[2]}},
                     {"code", observatory_code_text(o->code)}});
    }
    return {{"observers", out}};
  }
  if (op == "orientation" || op == "station") {
    if (data.orientation() == nullptr) return {{"error", "no orientation"}};
    const double t = req.at("mjd").get<double>();
    if (op == "orientation") {
      const auto e = earth_orientation_itrf93(*data.orientation(), t);
      if (!e) return {{"error", "not covered"}};
      return {{"rotation", e->rotation}, {"omega", e->angular_velocity}};
    }
    const auto s = station_state_icrf(*data.orientation(), req.at("position").get<std::array<double, 3>>(),
                                      req.at("velocity").get<std::array<double, 3>>(), t);
    if (!s) return {{"error", "not covered"}};
    return {{"state", *s}};
  }
  if (op == "transform_state" || op == "without_spk") {
    const OrbitState in = state_of(req.at("state"));
    const Frame frame = static_cast<Frame>(req.at("frame").get<int>());
    const Origin origin = origin_of(req.at("origin"));
    std::expected<TransformedState, TransformError> out;
    if (op == "without_spk")
      out = transform_state_without_spk(in, static_cast<Representation>(req.at("representation").get<int>()), frame,
                                        origin, data.gm_table());
    else if (req.value("kernels_only", false))
      out = transform_state(in, frame, origin, data.spk(), data.gm_table());
    else
      out = transform_state(in, frame, origin, data);
    if (!out) return {{"error", out.error().message()}};
    return json_of(*out);
  }
  return {{"error", "unknown op " + op}};
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    json out;
    try {
      out = answer(json::parse(line));
    } catch (const InternalStop& stop) {
      out = {{"stop", stop.what()}};
    }
    std::cout << out.dump() << '\n' << std::flush;
  }
  return 0;
}
