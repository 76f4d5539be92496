// Evaluations of trial orbits on real kernels for the Python cross-checks: one
// JSON request per line, one JSON answer per line.
//   {"op": "context", "spk": [paths], "gm": path}     {"ok": true}
//   {"op": "evaluate", "orbits": [O, ...], "observers": [B, ...], "obs": [A, ...], "config": C}
//       {"rows": [[ra", dec", chi2, probability, along", cross", kind], ...], "reduced_chi2": x}
//       (kind 2 when the row has no track block)
//   {"op": "stage", "orbit": O, "observers": [B, ...], "obs": [A, ...], "config": C, "n": 6 | 9,
//    "steps": [{"delta": [n], "accept": bool}, ...], "hand_over": [n] (optional)}
//       with "hand_over", the problem is handed the cache of an earlier problem accepted at that correction;
//       {"kept": bool (a cache was handed over and kept), "steps": [{"f": [...], "jacobian": [[n], ...], "cost": x, "residuals": [[ra, dec], ...] (radians),
//                   "fresh": bool, "left_out": k}, ...]}
// O = {"repr": 0 | 1 (default 0), "frame": code, "mjd": t (TDB), "elements": [6], "covariance": [36] or null,
//      "ng": {"a": [3], "covariance": [9]} or null};
// B = {"mjd": t (TDB), "state": [6] barycentric ICRF, "code": "F51"};
// A = [ra, dec, sigma"] (radians; the observation of the same index);
// C = {"tier": 0..2, "epsilon": e, "use_stm_cache": bool}.
// Failures answer {"error": message, "case": variant index}; internal stops {"stop": message}.
#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "vornalis/core/internal_stop.hpp"
#include "vornalis/development_ephemeris/tpc.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/od/evaluate_residuals.hpp"
#include "vornalis/od/fit_problem.hpp"

namespace {

using nlohmann::json;
using namespace vornalis;

std::optional<EphemerisData> g_data;

json context(const json& req) {
  SpkCollection spk;
  for (const auto& path : req.at("spk")) {
    auto loaded = SpkCollection::load(::open(path.get<std::string>().c_str(), O_RDONLY | O_CLOEXEC));
    if (!loaded) return {{"error", loaded.error().message()}};
    spk.merge(std::move(*loaded));
  }
  auto pck = TextPck::parse(req.at("gm").get<std::string>());
  if (!pck) return {{"error", pck.error().message()}};
  g_data.emplace(std::move(spk), gm_table_from(*pck), EphemerisData::GravityFieldMap{}, std::nullopt, std::nullopt);
  return {{"ok", true}};
}

OrbitState state_of(const json& o) {
  OrbitState s;
  s.frame = static_cast<Frame>(o.at("frame").get<int>());
  s.epoch = Epoch{o.at("mjd").get<double>(), TimeScale::TDB};
  s.elements = o.at("elements").get<std::array<double, 6>>();
  if (o.contains("covariance") && !o.at("covariance").is_null())
    s.covariance = o.at("covariance").get<std::array<double, 36>>();
  return s;
}

std::optional<NonGravModel> model_of(const json& o) {
  if (!o.contains("ng") || o.at("ng").is_null()) return std::nullopt;
  NonGravModel m;
  const auto a = o.at("ng").at("a").get<std::array<double, 3>>();
  m.a1 = a[0];
  m.a2 = a[1];
  m.a3 = a[2];
  m.covariance = o.at("ng").at("covariance").get<std::array<double, 9>>();
  return m;
}

struct Arc {
  std::vector<Observation> observations;
  std::vector<Observer> observers;
};

Arc arc_of(const json& req) {
  Arc arc;
  const json& b = req.at("observers");
  const json& a = req.at("obs");
  for (std::size_t k = 0; k < b.size(); ++k) {
    Observer o;
    o.state.epoch = Epoch{b[k].at("mjd").get<double>(), TimeScale::TDB};
    const auto x = b[k].at("state").get<std::array<double, 6>>();
    o.state.position = {x[0], x[1], x[2]};
    o.state.velocity = {x[3], x[4], x[5]};
    const std::string code = b[k].at("code").get<std::string>();
    for (std::size_t i = 0; i < 3 && i < code.size(); ++i) o.code[i] = static_cast<std::uint8_t>(code[i]);
    arc.observers.push_back(o);
    OpticalObservation m;
    m.ra = a[k][0].get<double>();
    m.dec = a[k][1].get<double>();
    const double sigma = a[k][2].get<double>();
    m.sigma = std::array<double, 2>{sigma, sigma};
    m.stn = code;
    arc.observations.push_back(Observation{m, "o" + std::to_string(k), o.state.epoch});
  }
  return arc;
}

OdConfig config_of(const json& c) {
  OdConfig config;
  config.force_model = static_cast<ForceModelTier>(c.value("tier", 1));
  config.epsilon = c.value("epsilon", 1e-9);
  config.use_stm_cache = c.value("use_stm_cache", true);
  return config;
}

json od_error(const OdError& e) { return {{"error", e.message()}, {"case", e.value.index()}}; }

json evaluate(const json& req) {
  std::vector<std::string> ids;
  std::vector<OrbitState> states;
  for (const auto& o : req.at("orbits")) {
    OrbitState s = state_of(o);
    s.representation = static_cast<Representation>(o.value("repr", 0));
    ids.push_back("obj" + std::to_string(ids.size()));
    states.push_back(s);
  }
  auto orbits = Orbits::create(std::move(ids), std::move(states));
  if (!orbits) return {{"error", orbits.error().message()}};
  const Arc arc = arc_of(req);
  const auto out = evaluate_residuals(*orbits, arc.observations, arc.observers, *g_data, config_of(req.at("config")));
  if (!out) return od_error(out.error());
  json rows = json::array();
  for (const ResidualRow& r : out->rows)
    rows.push_back({r.ra_residual, r.dec_residual, r.chi2, r.probability, r.track ? r.track->along_track : 0.0,
                    r.track ? r.track->cross_track : 0.0, r.track ? (r.track->covariance ? 1 : 0) : 2});
  return {{"rows", rows}, {"reduced_chi2", out->summary.reduced_chi2}};
}

template <std::size_t N>
json stage(const json& req) {
  const OrbitState s = state_of(req.at("orbit"));
  const Arc arc = arc_of(req);
  const OdConfig config = config_of(req.at("config"));
  std::vector<double> ra, dec;
  std::vector<Epoch> epochs;
  for (const Observation& o : arc.observations) {
    ra.push_back(o.ra());
    dec.push_back(o.dec());
    epochs.push_back(o.epoch);
  }
  WeightingConfig own;
  own.sigma_policy = SigmaPolicy::Own;
  std::vector<WeightMatrix> weights = optical_weight_matrices(own, arc.observations);
  const StateHead head{s.epoch, s.origin, s.elements, s.frame};
  const Matrix6 covariance = s.covariance.value_or(Matrix6{});
  const auto make = [&](std::optional<CachedPredictions> handed_in) {
    return new_fit_problem<N>(head, covariance, model_of(req.at("orbit")), "obj", arc.observations, arc.observers,
                              ra, dec, weights, epochs, *g_data, config, std::move(handed_in), {0.0, 0.0, 0.0});
  };
  std::optional<CachedPredictions> handed_in;
  if (req.contains("hand_over")) {
    // The cache of an earlier fit, built at reference + hand_over.
    FitProblem<N> earlier = make(std::nullopt);
    const auto at = req.at("hand_over").get<std::array<double, N>>();
    if (auto ok = compute_residuals_and_partials(earlier, at); !ok) return od_error(ok.error());
    on_step_accepted(earlier, at);
    handed_in = CachedPredictions{*earlier.cache, earlier.cache_build_state};
  }
  FitProblem<N> problem = make(std::move(handed_in));
  const bool kept = problem.cache.has_value();
  json steps = json::array();
  for (const auto& step : req.at("steps")) {
    const auto delta = step.at("delta").get<std::array<double, N>>();
    if (auto ok = compute_residuals_and_partials(problem, delta); !ok) return od_error(ok.error());
    const StagedEvaluation<N>& e = *problem.staged;
    json residuals = json::array();
    for (const auto& r : e.optical.residuals) residuals.push_back(r);
    steps.push_back({{"f", e.residuals},
                     {"jacobian", e.jacobian},
                     {"cost", e.cost},
                     {"residuals", residuals},
                     {"fresh", e.cache.has_value()},
                     {"left_out", e.left_out}});
    if (step.value("accept", false)) on_step_accepted(problem, delta);
  }
  return {{"steps", steps}, {"kept", kept}};
}

json answer(const json& req) {
  const std::string op = req.at("op").get<std::string>();
  if (op == "context") return context(req);
  if (!g_data) return {{"error", "no context"}};
  if (op == "evaluate") return evaluate(req);
  if (op == "stage") return req.value("n", 6) == 9 ? stage<9>(req) : stage<6>(req);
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
