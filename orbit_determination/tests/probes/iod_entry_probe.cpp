// Candidate generation, candidate refinement and the entry of initial orbit
// determination for the Python cross-checks: one JSON request per line, one
// JSON answer per line. Numbers print in the shortest form that reads back
// exactly.
//   {"op": "context", "spk": [paths], "bpc": [paths], "obscodes": path, "gm_pck": path}
//       the context of the later requests (every key optional); {"ok": true}
//   {"op": "refine", "state": [6], "epoch": MJD TDB, "gm", "obs": [[3]], "t", "ra", "dec", "w": [[4]],
//    "max_iterations", "tolerance"}
//       {"state": [6], "covariance": [36] | null, "iterations", "converged"} | {"code", "error"}
//   {"op": "light_time", "triplet": [i, j, k], "t", "ra", "dec", "obs": [[3]], "max_iterations", "tolerance"}
//       the Gauss solution of the triplet and its light-time refinement:
//       {"gauss": [6], "epoch", "refined": [6]} | {"code", "error"}
//   {"op": "snr", "ra", "dec", "cov": [[4] | null], "sigma"}  -> {"snr"}
//   {"op": "iod", "ades": text, "config": {...}}
//       ADES text read, converted, given observers and passed to initial orbit
//       determination; config keys: "weighting" ("own": policy Own, no layers,
//       or "default"), "opposition_gap_days" (null: none), "max_iod_arc_days",
//       "refine_max_iterations", "refine_tolerance", "max_iod_fractional_sigma_a";
//       {"state": [6], "epoch", "origin", "initial_state": [6], "rival": [6] | null, "covariance", "triplet",
//        "subset", "apparitions", "iterations", "converged", "method", "t": the TDB dates of the observations
//        as the engine read them} | {"code", "error"}
// Internal stops answer {"stop": message}.
#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "vornalis/core/internal_stop.hpp"
#include "vornalis/development_ephemeris/tpc.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/iod/initial_orbit_determination.hpp"
#include "vornalis/iod/iod_candidates.hpp"
#include "vornalis/iod/refinement.hpp"
#include "vornalis/observation/observation.hpp"
#include "vornalis/observation/observers.hpp"
#include "vornalis/observations/ades.hpp"
#include "iod/iod_methods.hpp"

namespace {

using nlohmann::json;
using namespace vornalis;

std::optional<EphemerisData> g_data;

json context(const json& req) {
  SpkCollection spk;
  if (req.contains("spk"))
    for (const auto& path : req.at("spk")) {
      auto loaded = SpkCollection::load(::open(path.get<std::string>().c_str(), O_RDONLY | O_CLOEXEC));
      if (!loaded) return {{"error", loaded.error().message()}};
      spk.merge(std::move(*loaded));
    }
  std::optional<ObservatoryRegistry> registry;
  if (req.contains("obscodes")) {
    auto r = read_obscodes(req.at("obscodes").get<std::string>());
    if (!r) return {{"error", "obscodes"}};
    registry = std::move(*r);
  }
  GmTable gm;
  if (req.contains("gm_pck")) {
    auto pck = TextPck::parse(req.at("gm_pck").get<std::string>());
    if (!pck) return {{"error", "gm_pck"}};
    gm = gm_table_from(*pck);
  }
  g_data.emplace(std::move(spk), std::move(gm), EphemerisData::GravityFieldMap{}, std::nullopt, std::move(registry));
  if (req.contains("bpc"))
    for (const auto& path : req.at("bpc"))
      if (auto ok = g_data->load_bpc(path.get<std::string>()); !ok) return {{"error", ok.error().message()}};
  return {{"ok", true}};
}

std::vector<Vec3<double>> vectors(const json& j) {
  std::vector<Vec3<double>> out;
  for (const auto& v : j) out.push_back({v[0].get<double>(), v[1].get<double>(), v[2].get<double>()});
  return out;
}

json state_json(const CartesianState<double>& s) {
  return json::array({s.position[0], s.position[1], s.position[2], s.velocity[0], s.velocity[1], s.velocity[2]});
}

json error_json(const IodError& e) { return {{"code", e.code()}, {"error", e.message()}}; }

json refine(const json& req) {
  const auto x = req.at("state").get<std::vector<double>>();
  const CartesianState<double> state{Epoch{req.at("epoch").get<double>(), TimeScale::TDB}, Origin::Sun,
                                     {x[0], x[1], x[2]}, {x[3], x[4], x[5]}, Frame::ICRF};
  const auto obs = vectors(req.at("obs"));
  const auto t = req.at("t").get<std::vector<double>>();
  const auto ra = req.at("ra").get<std::vector<double>>();
  const auto dec = req.at("dec").get<std::vector<double>>();
  std::vector<WeightMatrix> w;
  for (const auto& m : req.at("w")) w.push_back({m[0], m[1], m[2], m[3]});
  const auto out = refine_iod_candidate(state, req.at("gm").get<double>(), obs, t, ra, dec, w,
                                        req.at("max_iterations").get<std::uint64_t>(),
                                        req.at("tolerance").get<double>());
  if (!out) return error_json(out.error());
  return {{"state", state_json(out->state)},
          {"covariance", out->covariance ? json(*out->covariance) : json(nullptr)},
          {"iterations", out->iterations},
          {"converged", out->converged}};
}

json light_time(const json& req) {
  const auto tr = req.at("triplet").get<std::vector<std::uint64_t>>();
  const IodTriplet triplet{tr[0], tr[1], tr[2]};
  const auto t = req.at("t").get<std::vector<double>>();
  const auto ra = req.at("ra").get<std::vector<double>>();
  const auto dec = req.at("dec").get<std::vector<double>>();
  const auto obs = vectors(req.at("obs"));
  const std::vector<Vec3<double>> vel(obs.size());
  const std::vector<std::optional<Matrix2x2>> cov(obs.size());
  GaussConfig config;
  config.max_iterations = req.at("max_iterations").get<std::uint64_t>();
  config.tolerance = req.at("tolerance").get<double>();
  const auto pick = [&](const std::vector<double>& v) { return std::array{v[tr[0]], v[tr[1]], v[tr[2]]}; };
  const auto g = gauss_iod(pick(ra), pick(dec), pick(t), {obs[tr[0]], obs[tr[1]], obs[tr[2]]}, GaussConfig{},
                           0.00029591220828411956);
  if (!g) return error_json(g.error());
  const IodObservations view{ra, dec, t, obs, vel, cov};
  const auto refined = iod_detail::light_time_refinement(g->state, triplet, view, config);
  return {{"gauss", state_json(g->state)}, {"epoch", refined.epoch.mjd}, {"refined", state_json(refined)}};
}

json snr(const json& req) {
  const auto ra = req.at("ra").get<std::vector<double>>();
  const auto dec = req.at("dec").get<std::vector<double>>();
  std::vector<std::optional<Matrix2x2>> cov;
  for (const auto& c : req.at("cov")) {
    if (c.is_null())
      cov.emplace_back();
    else
      cov.push_back(Matrix2x2{{{c[0].get<double>(), c[1].get<double>()}, {c[2].get<double>(), c[3].get<double>()}}});
  }
  return {{"snr", curvature_snr(ra, dec, cov, req.at("sigma").get<double>())}};
}

OdConfig od_config(const json& j) {
  OdConfig c = OdConfig::defaults();
  c.debiasing = nullptr;
  if (j.value("weighting", std::string("default")) == "own") c.weighting = WeightingConfig{{}, 1.0, SigmaPolicy::Own};
  if (j.contains("opposition_gap_days"))
    c.iod.opposition_gap_days = j.at("opposition_gap_days").is_null()
                                    ? std::nullopt
                                    : std::optional<double>(j.at("opposition_gap_days").get<double>());
  c.iod.max_iod_arc_days = j.value("max_iod_arc_days", c.iod.max_iod_arc_days);
  c.iod.iod_refine_max_iterations = j.value("refine_max_iterations", c.iod.iod_refine_max_iterations);
  c.iod.iod_refine_tolerance = j.value("refine_tolerance", c.iod.iod_refine_tolerance);
  c.iod.max_iod_fractional_sigma_a = j.value("max_iod_fractional_sigma_a", c.iod.max_iod_fractional_sigma_a);
  return c;
}

json iod(const json& req) {
  const auto rows = read_ades(req.at("ades").get<std::string>());
  if (!rows) return {{"error", rows.error().message()}};
  const auto converted = observations_from_rows(rows->first);
  if (!converted) return {{"error", converted.error().text()}};
  const ObserverSet set = observers_for_observations(converted->observations, *g_data);
  if (!set.dropped.empty()) return {{"error", "observations without an observer"}};
  const auto out = initial_orbit_determination(set.observations, set.observers, *g_data,
                                               od_config(req.value("config", json::object())));
  if (!out) return error_json(out.error());
  std::vector<double> t;
  for (const Observation& o : set.observations) t.push_back(mjd_tdb(o.epoch));
  json a = json(nullptr);
  if (out->apparitions) a = *out->apparitions;
  return {{"state", state_json(out->state)},
          {"epoch", out->state.epoch.mjd},
          {"origin", out->state.origin.debug_text()},
          {"initial_state", state_json(out->initial_state)},
          {"rival", out->rival ? state_json(*out->rival) : json(nullptr)},
          {"covariance", out->covariance ? json(*out->covariance) : json(nullptr)},
          {"triplet", out->triplet ? json(*out->triplet) : json(nullptr)},
          {"subset", out->subset ? json(*out->subset) : json(nullptr)},
          {"apparitions", a},
          {"iterations", out->iterations},
          {"converged", out->converged},
          {"method", int(out->method)},
          {"t", t}};
}

json answer(const json& req) {
  const std::string op = req.at("op").get<std::string>();
  if (op == "context") return context(req);
  if (op == "refine") return refine(req);
  if (op == "light_time") return light_time(req);
  if (op == "snr") return snr(req);
  if (op == "iod") return iod(req);
  return {{"error", "unknown op " + op}};
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    json out;
    try {
      out = answer(json::parse(line));
    } catch (const InternalStop& e) {
      out = {{"stop", e.what()}};
    }
    std::cout << out.dump() << "\n" << std::flush;
  }
  return 0;
}
