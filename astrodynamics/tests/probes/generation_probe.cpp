// Batch ephemerides and optical predictions on real kernels for the Python
// cross-checks: one JSON request per line, one JSON answer per line.
//   {"op": "context", "spk": [paths], "gm": path, "bpc": [paths], "obscodes": path}     {"ok": true}
//       (every key but "spk" optional)
//   {"op": "generate", "orbits": [O, ...], "observers": [B, ...], "settings": S}
//       {"rows": [R, ...], "sensitivities": [E, ...], "notes": n}   (generate_ephemeris, degrees)
//   {"op": "optical", "orbits": [O, ...], "observers": [B, ...], "settings": S, "stop_on_impact": bool}
//       {"rows": [R, ...], "sensitivities": [E, ...], "notes": n, "cache": C}   (radians)
//   {"op": "trajectory", "orbit": O, "observers": [B, ...], "settings": S, "at": [t, ...], "span_only": bool}
//       {"states": [[6] or null, ...], "span": [start, end]}: the barycentric ecliptic states of the dense trajectory of the
//       run that the batch generator makes for this orbit and these observers (with "span_only", the run
//       of the radar predictor: from the earliest epoch less the pad to the latest).
//   {"op": "radar", "orbit": O, "requests": [Q, ...], "settings": S}
//       {"predictions": [P, ...], "sensitivities": [{"transmitter", "receiver", "epochs", "wide": [bool]}],
//        "initial_covariance": [36] or null, "frame": code}
//   {"op": "observables", "bounce": [6], "tx": [6], "rx": [6], "sun": [3], "f": Hz}
//       {"delay_s", "doppler_hz", "delay_gradient": [6], "doppler_gradient": [6]}
//   {"op": "station", "spec": T, "scale": s, "mjd": t}   {"state": [6], "night": n or null, "code": c,
//       "text": the station-code text}
//   {"op": "geodetic", "lat": deg, "lon": deg, "alt": m}   {"km": [3]}
// Q = {"tx": T, "rx": T, "mjd": t, "scale": s, "f": Hz}; T = "253" (a code) or {"bytes": [3 bytes],
// "lon": deg, "lat": deg, "alt": m} (a geodetic site). P = {"receive_epoch", "delay_s", "doppler_hz",
// "delay_partials", "doppler_partials", "has_wide", "delay_partials_wide", "doppler_partials_wide"}.
// O = {"id": text, "object_id": text or null, "repr": 0 | 1, "frame": code, "origin": NAIF id,
//      "scale": "TDB" | "UTC", "mjd": t, "elements": [6], "covariance": [36] or null,
//      "photometry": {"system": 0..2, "h": H, "slope1": s1, "slope2": s2} or null,
//      "ng": {"a": [A1, A2, A3], "covariance": [9]} or null}.
// B = {"mjd": t (or its text), "scale": "UTC" | "TDB", "state": [6] barycentric ICRF, "code": "F51"}, or
//     {"mjd": t, "scale": s, "site": "T01"} for the registry's observer of that code.
// S = {"iterations": n, "tolerance": tol, "diagnostics": bool, "frame": code, "tier": 0..3, "stm": bool,
//      "threads": n}.
// R holds "orbit_id", "object_id", "state" [6], "covariance", "light_time", "retarded" [6], "retarded_epoch",
// "retarded_covariance", "jacobian", "jacobian_wide", "hessian", the eleven geometry columns and "code".
// E = {"orbit_id", "obs_code", "epochs", "jacobians": [[36] or null], "jacobians_wide": [[54] or null],
//      "frame"}. C = {"orbit_id", "object_id", "frame", "states": [[6]], "epochs": [t], "stms", "stms_wide",
//      "light_times"}.
// Failures answer {"error": message}; internal stops {"stop": message}.
#include <nlohmann/json.hpp>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "probe_context.hpp"
#include "vornalis/body_states/body_states.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/development_ephemeris/tpc.hpp"
#include "vornalis/dynamics/forces/gravity/spherical_harmonics.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/ephemeris_generation/generate_ephemeris.hpp"
#include "vornalis/ephemeris_generation/optical_ephemeris.hpp"
#include "vornalis/observers/observer.hpp"
#include "vornalis/propagation/propagate.hpp"
#include "vornalis/radar_generation/radar.hpp"

#include <fcntl.h>

namespace {

using nlohmann::json;
using namespace vornalis;

std::optional<EphemerisData> g_data;

// A number, or its text ("nan", "inf") where JSON has none.
double number_of(const json& j) {
  return j.is_string() ? std::strtod(j.get<std::string>().c_str(), nullptr) : j.get<double>();
}

TimeScale scale_of(const json& j) { return j.get<std::string>() == "UTC" ? TimeScale::UTC : TimeScale::TDB; }

json optional_number(const std::optional<double>& x) { return x ? json(*x) : json(nullptr); }

template <std::size_t K>
json block_at(const OptionalBlocks<K>& column, std::size_t i) {
  const auto* b = column.get(i);
  return b != nullptr ? json(*b) : json(nullptr);
}

template <class M>
json optional_matrix(const std::optional<M>& m) {
  return m ? json(*m) : json(nullptr);
}

json context(const json& req) { return probe_context::load(req, g_data); }

Orbits orbits_of(const json& list) {
  Orbits orbits;
  for (const auto& o : list) {
    OrbitState s;
    s.representation = static_cast<Representation>(o.value("repr", 0));
    s.frame = static_cast<Frame>(o.at("frame").get<int>());
    const auto origin = origin_from_naif_id(o.value("origin", 0));
    if (!origin) throw std::runtime_error("unknown origin");
    s.origin = *origin;
    s.epoch = Epoch{o.at("mjd").get<double>(), scale_of(o.value("scale", json("TDB")))};
    s.elements = o.at("elements").get<std::array<double, 6>>();
    if (o.contains("covariance") && !o.at("covariance").is_null())
      s.covariance = o.at("covariance").get<std::array<double, 36>>();
    if (auto pushed = orbits.push(o.at("id").get<std::string>(), s); !pushed)
      throw std::runtime_error(pushed.error().message());
    if (o.contains("object_id") && !o.at("object_id").is_null())
      orbits.object_ids().back() = o.at("object_id").get<std::string>();
    if (o.contains("ng") && !o.at("ng").is_null()) {
      const json& g = o.at("ng");
      NonGravModel model;
      const auto a = g.at("a").get<std::array<double, 3>>();
      model.a1 = a[0];
      model.a2 = a[1];
      model.a3 = a[2];
      if (g.contains("covariance")) model.covariance = g.at("covariance").get<std::array<double, 9>>();
      orbits.non_grav().back() = model;
    }
    if (o.contains("photometry") && !o.at("photometry").is_null()) {
      const json& m = o.at("photometry");
      PhotometricModel model;
      model.phot_system = static_cast<PhotometricModel::System>(m.at("system").get<int>());
      model.h_mag = m.at("h").get<double>();
      model.slope1 = m.at("slope1").get<double>();
      model.slope2 = m.value("slope2", 0.0);
      orbits.photometry().back() = model;
    }
  }
  return orbits;
}

std::vector<Observer> observers_of(const json& list) {
  std::vector<Observer> out;
  for (const auto& b : list) {
    const Epoch epoch{number_of(b.at("mjd")), scale_of(b.at("scale"))};
    if (b.contains("site")) {
      auto o = observatory_state(b.at("site").get<std::string>(), epoch, *g_data);
      if (!o) throw std::runtime_error(o.error().message());
      out.push_back(*o);
      continue;
    }
    Observer observer;
    observer.state.epoch = epoch;
    const auto x = b.at("state").get<std::array<double, 6>>();
    observer.state.position = {x[0], x[1], x[2]};
    observer.state.velocity = {x[3], x[4], x[5]};
    const std::string code = b.at("code").get<std::string>();
    for (std::size_t k = 0; k < 3 && k < code.size(); ++k) observer.code[k] = static_cast<std::uint8_t>(code[k]);
    out.push_back(observer);
  }
  return out;
}

EphemerisConfig settings_of(const json& s) {
  EphemerisConfig c;
  c.max_light_time_iterations = s.value("iterations", std::uint64_t{3});
  c.light_time_tolerance_days = s.value("tolerance", 1e-10);
  c.compute_diagnostics = s.value("diagnostics", false);
  c.propagation.frame = static_cast<Frame>(s.value("frame", 1));
  c.propagation.force_model = static_cast<ForceModelTier>(s.value("tier", 1));
  c.propagation.compute_stm = s.value("stm", false);
  c.propagation.num_threads = s.value("threads", std::size_t{0});
  return c;
}

json rows_json(const EphemerisResult& r) {
  json out = json::array();
  for (std::size_t i = 0; i < r.size(); ++i) {
    const auto& st = r.state[i];
    json row = {
        {"orbit_id", r.orbit_id[i]},
        {"object_id", r.object_id[i] ? json(*r.object_id[i]) : json(nullptr)},
        {"state", {st.position[0], st.position[1], st.position[2], st.velocity[0], st.velocity[1], st.velocity[2]}},
        {"epoch", st.epoch.mjd},
        {"code", observatory_code_text(r.observer[i]->code)},
        {"light_time", optional_number(r.light_time[i])},
        {"covariance", block_at(r.covariance, i)},
        {"retarded_covariance", block_at(r.retarded_covariance, i)},
        {"phase_angle", optional_number(r.phase_angle[i])},
        {"elongation", optional_number(r.elongation[i])},
        {"heliocentric_distance", optional_number(r.heliocentric_distance[i])},
        {"mag", optional_number(r.mag[i])},
        {"mag_sigma", optional_number(r.mag_sigma[i])},
        {"zenith_angle", optional_number(r.zenith_angle[i])},
        {"azimuth", optional_number(r.azimuth[i])},
        {"hour_angle", optional_number(r.hour_angle[i])},
        {"lunar_elongation", optional_number(r.lunar_elongation[i])},
        {"position_angle", optional_number(r.position_angle[i])},
        {"sky_rate", optional_number(r.sky_rate[i])},
    };
    if (r.retarded_state[i]) {
      const auto& ret = *r.retarded_state[i];
      row["retarded"] = {ret.position[0], ret.position[1], ret.position[2],
                         ret.velocity[0], ret.velocity[1], ret.velocity[2]};
      row["retarded_epoch"] = ret.epoch.mjd;
    }
    out.push_back(row);
  }
  return out;
}

json sensitivities_json(const std::vector<EphemerisSensitivity>& list) {
  json out = json::array();
  for (const EphemerisSensitivity& s : list) {
    json jac = json::array(), wide = json::array(), hess = json::array();
    for (std::size_t k = 0; k < s.epochs.size(); ++k) {
      jac.push_back(block_at(s.jacobians, k));
      wide.push_back(block_at(s.jacobians_wide, k));
      hess.push_back(block_at(s.hessians, k));
    }
    out.push_back({{"orbit_id", s.orbit_id}, {"obs_code", s.obs_code}, {"epochs", s.epochs}, {"jacobians", jac},
                   {"jacobians_wide", wide}, {"hessians", hess}, {"frame", static_cast<int>(s.frame)},
                   {"object_id", s.object_id ? json(*s.object_id) : json(nullptr)}});
  }
  return out;
}

json result_json(const EphemerisResult& r) {
  return {{"rows", rows_json(r)}, {"sensitivities", sensitivities_json(r.sensitivities)}, {"notes", r.notes.size()}};
}

json cache_json(const StmCache& c) {
  json states = json::array(), epochs = json::array(), stms = json::array(), wide = json::array();
  for (std::size_t k = 0; k < c.size(); ++k) {
    const auto& s = c.states[k];
    states.push_back({s.position[0], s.position[1], s.position[2], s.velocity[0], s.velocity[1], s.velocity[2]});
    epochs.push_back(s.epoch.mjd);
    stms.push_back(optional_matrix(c.stms[k]));
    wide.push_back(optional_matrix(c.stms_wide[k]));
  }
  return {{"orbit_id", c.orbit_id}, {"object_id", c.object_id ? json(*c.object_id) : json(nullptr)},
          {"frame", static_cast<int>(c.frame)}, {"states", states}, {"epochs", epochs}, {"stms", stms},
          {"stms_wide", wide}, {"light_times", c.light_times}};
}

json generate(const json& req) {
  const Orbits orbits = orbits_of(req.at("orbits"));
  const std::vector<Observer> observers = observers_of(req.at("observers"));
  auto r = generate_ephemeris(*g_data, orbits, observers, settings_of(req.at("settings")));
  if (!r) return {{"error", r.error().message()}};
  return result_json(*r);
}

json optical(const json& req) {
  const Orbits orbits = orbits_of(req.at("orbits"));
  const std::vector<Observer> observers = observers_of(req.at("observers"));
  const EphemerisConfig config = settings_of(req.at("settings"));
  // A run that stops at an Earth impact, as orbit determination never asks.
  auto stopping = [](const Orbits& o, std::span<const Epoch> e, const EphemerisData& d, PropagationConfig c) {
    c.stop_condition = StopCondition{std::nullopt, Origin::Earth, StopCondition::Kind::Impact};
    return propagate(o, e, d, c);
  };
  auto stopping_ref = [&](const Orbits& o, std::span<const Epoch> e, const EphemerisData& d,
                          const PropagationConfig& c) { return stopping(o, e, d, c); };
  auto r = req.value("stop_on_impact", false)
               ? generate_optical_with_cache(orbits, observers, *g_data, config, OpticalPropagation(stopping_ref))
               : generate_optical_with_cache(orbits, observers, *g_data, config);
  if (!r) return {{"error", r.error().message()}};
  json out = result_json(r->result);
  out["cache"] = cache_json(r->cache);
  return out;
}

json trajectory(const json& req) {
  const Orbits orbits = orbits_of(json::array({req.at("orbit")}));
  const std::vector<Observer> observers = observers_of(req.at("observers"));
  const EphemerisConfig config = settings_of(req.at("settings"));
  const PropagationConfig propagation = ephemeris_propagation_config(config);
  auto cartesian = orbits.states()[0].representation == Representation::Cartesian
                       ? std::expected<OrbitState, TransformError>(orbits.states()[0])
                       : cartesian_input_state(orbits.states()[0], *g_data);
  if (!cartesian) return {{"error", cartesian.error().message()}};
  auto batch = single_orbit_batch(orbits, 0, *cartesian);
  if (!batch) return {{"error", batch.error().message()}};
  // The epochs of the batch generator: the observers', then the pad epoch.
  std::vector<Epoch> epochs;
  double t_min = std::numeric_limits<double>::infinity();
  for (const Observer& o : observers) {
    epochs.push_back(o.state.epoch);
    t_min = std::min(t_min, mjd_tdb(o.state.epoch));
  }
  const auto& e = cartesian->elements;
  std::vector<double> epochs_tdb;
  for (const Observer& o : observers) epochs_tdb.push_back(mjd_tdb(o.state.epoch));
  const double pad =
      light_time_pad({e[0], e[1], e[2]}, {e[3], e[4], e[5]}, epochs_span_days(epochs_tdb, mjd_tdb(cartesian->epoch)));
  if (req.value("span_only", false)) {
    // The radar run's two epochs: the earliest less the pad, and the latest.
    double t_max = -std::numeric_limits<double>::infinity();
    for (const Observer& o : observers) t_max = std::max(t_max, mjd_tdb(o.state.epoch));
    epochs = {Epoch{t_min - pad, TimeScale::TDB}, Epoch{t_max, TimeScale::TDB}};
  } else {
    epochs.push_back(Epoch{t_min - pad, TimeScale::TDB});
  }
  auto built = build_dynamical_system(*g_data, static_cast<std::uint8_t>(propagation.force_model), propagation.frame);
  if (!built) return {{"error", built.error().message()}};
  built->encounter_divisor = propagation.encounter_timescale_divisor;
  const auto system = std::make_shared<const DynamicalSystem>(std::move(*built));
  auto result = propagate_batch(*batch, epochs, system, propagation);
  if (!result) return {{"error", result.error().message()}};
  if (!result->dense) return {{"error", "no dense trajectory"}};
  json states = json::array();
  for (const double t : req.at("at")) {
    const auto s = body_state_dense_or_spk(result->dense->trajectory, g_data->spk(), t);
    if (!s) {
      states.push_back(nullptr);
      continue;
    }
    states.push_back({s->position[0], s->position[1], s->position[2], s->velocity[0], s->velocity[1], s->velocity[2]});
  }
  return {{"states", states}, {"span", {result->dense->trajectory.start, result->dense->trajectory.end}}};
}

StationSpec spec_of(const json& j) {
  if (j.is_string()) return StationSpec{StationSpec::Code{j.get<std::string>()}};
  StationSpec::Geodetic g;
  const auto bytes = j.at("bytes").get<std::vector<int>>();
  for (std::size_t k = 0; k < 3; ++k) g.code[k] = static_cast<std::uint8_t>(bytes.at(k));
  g.longitude_deg = j.at("lon").get<double>();
  g.latitude_deg = j.at("lat").get<double>();
  g.altitude_m = j.at("alt").get<double>();
  return StationSpec{g};
}

PositionVelocity<double> pv_of(const json& j) {
  const auto x = j.get<std::array<double, 6>>();
  return {{x[0], x[1], x[2]}, {x[3], x[4], x[5]}};
}

json radar(const json& req) {
  const Orbits orbits = orbits_of(json::array({req.at("orbit")}));
  std::vector<RadarRequest> requests;
  for (const auto& q : req.at("requests"))
    requests.push_back(RadarRequest{spec_of(q.at("tx")), spec_of(q.at("rx")),
                                    Epoch{number_of(q.at("mjd")), scale_of(q.value("scale", json("TDB")))},
                                    q.value("f", 8560e6)});
  auto r = generate_radar(orbits, requests, *g_data, settings_of(req.at("settings")));
  if (!r) return {{"error", r.error().message()}};
  json predictions = json::array(), groups = json::array();
  for (const RadarPrediction& p : r->predictions)
    predictions.push_back({{"receive_epoch", p.receive_epoch}, {"delay_s", p.delay_s}, {"doppler_hz", p.doppler_hz},
                           {"delay_partials", p.delay_partials}, {"doppler_partials", p.doppler_partials},
                           {"has_wide", p.has_wide_partials}, {"delay_partials_wide", p.delay_partials_wide},
                           {"doppler_partials_wide", p.doppler_partials_wide}});
  for (const RadarSensitivity& s : r->sensitivities) {
    json wide = json::array();
    for (const auto& w : s.jacobians_wide) wide.push_back(w.has_value());
    groups.push_back({{"transmitter", s.transmitter}, {"receiver", s.receiver}, {"epochs", s.epochs},
                      {"wide", wide}, {"frame", static_cast<int>(s.frame)}, {"orbit_id", s.orbit_id}});
  }
  return {{"predictions", predictions}, {"sensitivities", groups},
          {"initial_covariance", optional_matrix(r->initial_covariance)}, {"frame", static_cast<int>(r->frame)}};
}

json observables(const json& req) {
  const RadarObservables o = radar_observables(pv_of(req.at("bounce")), pv_of(req.at("tx")), pv_of(req.at("rx")),
                                               req.at("sun").get<std::array<double, 3>>(), req.at("f").get<double>());
  return {{"delay_s", o.delay_s}, {"doppler_hz", o.doppler_hz}, {"delay_gradient", o.delay_gradient},
          {"doppler_gradient", o.doppler_gradient}};
}

json station(const json& req) {
  const StationSpec spec = spec_of(req.at("spec"));
  auto o = resolve_station(spec, scale_of(req.at("scale")), *g_data, number_of(req.at("mjd")));
  if (!o) return {{"error", o.error().message()}, {"text", station_code_text(spec)}};
  const auto& st = o->state;
  return {{"state", {st.position[0], st.position[1], st.position[2], st.velocity[0], st.velocity[1], st.velocity[2]}},
          {"night", o->night ? json(*o->night) : json(nullptr)},
          {"code", observatory_code_text(o->code)},
          {"text", station_code_text(spec)}};
}

json answer(const json& req) {
  const std::string op = req.at("op").get<std::string>();
  if (op == "context") return context(req);
  if (op == "observables") return observables(req);
  if (op == "geodetic")
    return {{"km", geodetic_body_fixed_km(req.at("lat").get<double>(), req.at("lon").get<double>(),
                                          req.at("alt").get<double>())}};
  if (!g_data) return {{"error", "no context"}};
  if (op == "generate") return generate(req);
  if (op == "optical") return optical(req);
  if (op == "trajectory") return trajectory(req);
  if (op == "radar") return radar(req);
  if (op == "station") return station(req);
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
    } catch (const std::exception& e) {
      out = {{"error", std::string("probe: ") + e.what()}};
    }
    std::cout << out.dump() << '\n' << std::flush;
  }
  return 0;
}
