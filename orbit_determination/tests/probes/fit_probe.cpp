// Evaluations of trial orbits on real kernels for the Python cross-checks: one
// JSON request per line, one JSON answer per line.
//   {"op": "context", "spk": [paths], "gm": path, "bpc": [paths] (optional), "obscodes": path (optional)}
//       {"ok": true}
//   {"op": "evaluate", "orbits": [O, ...], "observers": [B, ...], "obs": [A, ...], "config": C}
//       {"rows": [[ra", dec", chi2, probability, along", cross", kind], ...], "reduced_chi2": x}
//       (kind 2 when the row has no track block)
//   {"op": "stage", "orbit": O, "observers": [B, ...], "obs": [A, ...], "config": C, "n": 6 | 9,
//    "steps": [{"delta": [n], "accept": bool}, ...], "hand_over": [n] (optional)}
//       with "hand_over", the problem is handed the cache of an earlier problem accepted at that correction;
//       "radar": [R, ...] (optional) the problem's radar observations;
//       {"kept": bool (a cache was handed over and kept), "steps": [{"f": [...], "jacobian": [[n], ...], "cost": x, "residuals": [[ra, dec], ...] (radians),
//                   "fresh": bool, "left_out": k,
//                   "radar_cache": {"key": [n], "values": [...], "rows": [[n], ...]} or null}, ...]}
//   {"op": "fit", "orbit": O, "observers": [B, ...], "obs": [A, ...], "config": C, "n": 6 | 9}
//       levenberg_marquardt_fit from the orbit: {"elements": [6], "covariance": [n*n], "iterations": i,
//       "converged": bool, "last_update_norm": x, "cost": sum of the accepted chi2, "left_out": k,
//       "non_grav": [3], "cache": bool}
//   {"op": "drive", "orbit": O, "observers": [B, ...], "obs": [A, ...], "config": C, "radar": [R, ...] (optional),
//    "schedule": [[i, ...], ...] (optional), "two_orbits": bool (optional), "counts": bool (optional)}
//       the fit driver: {"elements": [6], "frame": f, "origin": NAIF id, "solve_for": code,
//       "mjd": t, "repr": r, "covariance": [36], "covariance_9x9": [81] or null, "non_grav_delta": [3] or null,
//       "ng": {"a": [3], "covariance": [9] or null} or null, "iterations": k, "summary": [reduced chi2, chi2, dof,
//       rms ra, rms dec], "rows": [[ra", dec", chi2, selected, reason or -1, influence 0 | 1], ...],
//       "acceptability": {field: value, ...}, "forces": force evaluations of the call, "seconds": its wall time}
//   {"op": "refine", the same fields}: the refinement of the given orbit, answered as "drive"
//   {"op": "two_body", "n": 6 | 9, "mu": GM, "t0": t, "reference": [6] heliocentric, "epochs": [t, ...],
//    "observers": [[3] heliocentric, ...], "obs": [[ra, dec], ...], "sigma": radians,
//    "terms": [[[3], [3]], ...] (n = 9: the RA cos(dec) and Dec residuals' terms linear in x[6..8]),
//    "at": [[n], ...] (optional: answer f there), "options": L (optional: fit)}
//       {"f": [[...], ...]} or the fit's {"x": [n], "covariance": [n*n], "iterations": i, "converged": bool,
//       "cost": x, "last_update_norm": x}
//   {"op": "linear", "a": [[n], ...], "b": [...], "options": L}: the fit of A x - b, answered as two_body's fit
//   {"op": "records", "cases": [[ra_o, dec_o, ra_c, dec_c, ra_rate, dec_rate, w00, w01, w10, w11], ...]}
//       optical_residual_record and its residual row: {"records": [{"kind", "ra", "dec", "along", "cross",
//       "sigma_along", "sigma_cross", "angle" (radians), "cov": [4], "row": {"along", "cross", "sigma_along",
//       "sigma_cross", "angle" (degrees), "cov": [4] or null} or null}, ...]}
//   {"op": "nuisance_fit", "orbit": O, "observers": [...], "obs": [...], "config": C, "n": 6 | 9,
//    "specs": [S, ...], "prior": [n*n] or absent}
//       the solver's fit with these station blocks: {"elements": [6], "covariance": [n*n], "non_grav": [3],
//        "iterations": k, "q": x, "converged": bool, "residuals": [[ra, dec], ...] (radians), "chi2": [...],
//        "estimates": [E, ...] or null}
//   {"op": "nuisance_linear", "n": 6 | 9, "H": [[2n], ...], "W": [[4], ...], "r": [[2], ...], "codes": [...],
//    "rates": [[2], ...], "specs": [S, ...], "max_iterations": k, "tol": x, "prior": [n*n] or absent}
//       the same iteration on residuals r - H delta: {"delta", "covariance", "nuisance", "groups": [[key, count,
//        offset], ...], "group_covariances", "estimates", "corrections", "iterations", "q", "converged"}
//   {"op": "inverse", "m": [rows*cols], "rows": r, "cols": c}   {"inverse": [...] or null}
// S = {"kind": "radec" | "timing", "sigma": s or null (timing without prior), "overrides": {code: s},
//      "only": [codes] | "except": [codes] (absent: all), "min_obs": k};
// E = {"code", "n_obs", "ra", "sigma_ra", "dec", "sigma_dec", "timing", "sigma_timing", "significance"}
//     (NaN as null);
// L = {"gtol", "qtol", "ftol", "max_iterations"} (the solver's defaults where absent);
// O = {"repr": 0 | 1 (default 0), "frame": code, "mjd": t (TDB), "elements": [6], "covariance": [36] or null,
//      "ng": {"a": [3], "covariance": [9]} or null};
// B = {"mjd": t (TDB), "state": [6] barycentric ICRF, "code": "F51"};
// A = [ra, dec, sigma"] (radians; the observation of the same index);
// R = {"tx": code or {"bytes": [3], "lon", "lat", "alt"}, "rx": the same, "mjd": t, "scale": "TDB" | "UTC",
//      "f": Hz, "kind": 0 delay | 1 Doppler, "value": s | Hz, "sigma": s | Hz};
// C = {"tier": 0..2, "epsilon": e, "use_stm_cache": bool, "gtol", "ftol", "convergence_tol", "max_iterations",
//      "rejection": "adaptive" | "cmc2003" | "none", "max_passes": k, "gate": x},
//     for "drive" and "refine" also "output_epoch": [mode, mjd], "repr": 0..3, "solve_for": 0..2.
//   {"op": "influence", "jacobians": [[12], ...], "weights": [[4], ...], "residuals": [[2], ...], "normal": [36]}
//       {"records": [{"information": [36], "hat": [4], "leverage": x, "loss": x, "cook": x, "fraction": x}, ...]
//        or null}   (no context needed; non-finite numbers as the strings "inf", "-inf", "nan")
//   {"op": "logdet", "m": [36]}     {"value": x}
//   {"op": "reject", "orbit": O, "observers": [B, ...], "obs": [A, ...], "config": C, "n": 6 | 9,
//    "order": [i, ...] (default all), "mask": [0 | 1, ...] (default all 1), "specs": [S, ...] (optional)}
//       fit_with_rejection from the orbit: {"mask": [...], "indices": [...], "passes": k, "per_position": bool,
//        "iterations": k, "records": [[kept, reason, criterion, effective threshold, information loss or null], ...],
//        "influence": [[leverage, information loss, cook], ...], "chi2": [...] (the last fit's),
//        "state": [6], "covariance": [36], "seconds": wall time of the loop,
//        "estimates": the station offsets of the last solve (with "specs") or null}
//   {"op": "expand", "orbit": O, "observers": [B, ...], "obs": [A, ...], "config": C, "schedule": [[i, ...], ...]}
//       outward_expansion from the orbit: {"excluded": [...], "accepted_stages": k, "rejection_passes": k,
//        "mask": [...], "active": [...], "state": [6], "covariance": [36]}
// Failures answer {"error": message, "case": variant index}; internal stops {"stop": message}.
#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <iostream>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vornalis/core/internal_stop.hpp"
#include "vornalis/development_ephemeris/tpc.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/influence/influence.hpp"
#include "../../../astrodynamics/src/integrators/force_evaluation_tally.hpp"
#include "vornalis/od/differential_correction.hpp"
#include "vornalis/od/evaluate_residuals.hpp"
#include "vornalis/od/fit_step.hpp"
#include "vornalis/od/fit_step_with_nuisance.hpp"
#include "vornalis/od/refine_orbit.hpp"
#include "vornalis/od/fit_problem.hpp"
#include "vornalis/od/fit_with_rejection.hpp"
#include "vornalis/od/levenberg_marquardt.hpp"
#include "vornalis/od/outward_expansion.hpp"
#include "vornalis/observers/observatory_registry.hpp"
#include "vornalis/orbits/two_body.hpp"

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
  std::optional<ObservatoryRegistry> registry;
  if (req.contains("obscodes")) {
    auto r = read_obscodes(req.at("obscodes").get<std::string>());
    if (!r) return {{"error", "obscodes"}};
    registry.emplace();
    for (const auto& [code, site] : r->entries()) registry->insert(site);
  }
  g_data.emplace(std::move(spk), gm_table_from(*pck), EphemerisData::GravityFieldMap{}, std::nullopt,
                 std::move(registry));
  if (req.contains("bpc"))
    for (const auto& path : req.at("bpc"))
      if (auto ok = g_data->load_bpc(path.get<std::string>()); !ok) return {{"error", ok.error().message()}};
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

// JSON has no infinities: they travel as strings.
json finite_or_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return v;
}
double number(const json& v) {
  if (!v.is_string()) return v.get<double>();
  const std::string t = v.get<std::string>();
  return t == "inf" ? HUGE_VAL : t == "-inf" ? -HUGE_VAL : std::nan("");
}

OdConfig config_of(const json& c) {
  OdConfig config;
  config.force_model = static_cast<ForceModelTier>(c.value("tier", 1));
  config.epsilon = c.value("epsilon", 1e-9);
  config.use_stm_cache = c.value("use_stm_cache", true);
  config.gtol = c.value("gtol", config.gtol);
  config.ftol = c.value("ftol", config.ftol);
  config.convergence_tol = c.value("convergence_tol", config.convergence_tol);
  config.max_iterations = c.value("max_iterations", config.max_iterations);
  const std::string rule = c.value("rejection", std::string("adaptive"));
  if (rule == "cmc2003") config.rejection.value = RejectionConfig::Cmc2003{};
  else if (rule == "none") config.rejection.value = RejectionConfig::Disabled{};
  config.max_passes = c.value("max_passes", config.max_passes);
  if (c.contains("gate")) config.outward_chi2_entrance_gate = number(c.at("gate"));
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

StationSpec station_of(const json& j) {
  if (j.is_string()) return StationSpec{StationSpec::Code{j.get<std::string>()}};
  StationSpec::Geodetic g;
  const auto bytes = j.at("bytes").get<std::vector<int>>();
  for (std::size_t k = 0; k < 3; ++k) g.code[k] = static_cast<std::uint8_t>(bytes.at(k));
  g.longitude_deg = j.at("lon").get<double>();
  g.latitude_deg = j.at("lat").get<double>();
  g.altitude_m = j.at("alt").get<double>();
  return StationSpec{g};
}

RadarInputs radar_of(const json& req) {
  RadarInputs radar;
  if (!req.contains("radar")) return radar;
  for (const auto& q : req.at("radar")) {
    const TimeScale scale = q.value("scale", std::string("TDB")) == "UTC" ? TimeScale::UTC : TimeScale::TDB;
    radar.requests.push_back(RadarRequest{station_of(q.at("tx")), station_of(q.at("rx")),
                                          Epoch{q.at("mjd").get<double>(), scale}, q.value("f", 8560e6)});
    radar.kinds.push_back(static_cast<std::uint8_t>(q.at("kind").get<int>()));
    radar.values.push_back(q.at("value").get<double>());
    radar.sigmas.push_back(q.at("sigma").get<double>());
  }
  return radar;
}

// What a fit problem is built from: the request's orbit, arc and
// configuration, each observation weighted by its own sigma.
struct FitInputs {
  StateHead head;
  Matrix6 covariance{};
  std::optional<NonGravModel> model;
  Arc arc;
  OdConfig config;
  std::vector<double> ra, dec;
  std::vector<Epoch> epochs;
  std::vector<WeightMatrix> weights;
};

FitInputs inputs_of(const json& req) {
  FitInputs in;
  const OrbitState s = state_of(req.at("orbit"));
  in.head = StateHead{s.epoch, s.origin, s.elements, s.frame};
  in.covariance = s.covariance.value_or(Matrix6{});
  in.model = model_of(req.at("orbit"));
  in.arc = arc_of(req);
  in.config = config_of(req.at("config"));
  for (const Observation& o : in.arc.observations) {
    in.ra.push_back(o.ra());
    in.dec.push_back(o.dec());
    in.epochs.push_back(o.epoch);
  }
  WeightingConfig own;
  own.sigma_policy = SigmaPolicy::Own;
  in.weights = optical_weight_matrices(own, in.arc.observations);
  return in;
}

// The solver's inputs of the request: the orbit from its own start, no prior.
template <std::size_t N>
SolveInputs<N> solve_inputs(const FitInputs& in) {
  return {.reference = in.head,
          .reference_covariance = in.covariance,
          .non_grav_model = in.model,
          .object_id = "obj",
          .observations = in.arc.observations,
          .observers = in.arc.observers,
          .ra = in.ra,
          .dec = in.dec,
          .weights = in.weights,
          .epochs = in.epochs};
}

template <std::size_t N>
json stage(const json& req) {
  const FitInputs in = inputs_of(req);
  const auto make = [&](std::optional<CachedPredictions> handed_in) {
    SolveInputs<N> inputs = solve_inputs<N>(in);
    inputs.handed_in = std::move(handed_in);
    return new_fit_problem<N>(std::move(inputs), *g_data, in.config);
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
  problem.radar = radar_of(req);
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
                     {"left_out", e.left_out},
                     {"radar_cache", problem.radar_cache ? json{{"key", problem.radar_cache->key},
                                                                {"values", problem.radar_cache->values},
                                                                {"rows", problem.radar_cache->rows}}
                                                          : json(nullptr)}});
    if (step.value("accept", false)) on_step_accepted(problem, delta);
  }
  return {{"steps", steps}, {"kept", kept}};
}

template <std::size_t N>
json fit(const json& req) {
  const FitInputs in = inputs_of(req);
  auto out = levenberg_marquardt_fit<N>(solve_inputs<N>(in), *g_data, in.config);
  if (!out) return od_error(out.error());
  double cost = 0.0;
  for (double c : out->optical.chi2)
    if (std::isfinite(c)) cost += c;
  return {{"elements", out->state.elements}, {"covariance", out->covariance}, {"iterations", out->iterations},
          {"converged", out->converged}, {"last_update_norm", out->last_update_norm}, {"cost", cost},
          {"left_out", out->left_out}, {"non_grav", out->non_grav_corrections}, {"cache", out->cache.has_value()}};
}

json result_of(const ODResult& r) {
  const OrbitState& s = r.orbit.states()[0];
  json rows = json::array();
  for (const ResidualRow& row : r.residuals)
    rows.push_back({row.ra_residual, row.dec_residual, row.chi2, row.selected ? 1 : 0,
                    row.rejection ? int(row.rejection->reason) : -1, row.influence ? 1 : 0});
  const FitAcceptability& a = r.acceptability;
  const std::optional<NonGravModel>& m = r.orbit.non_grav()[0];
  return {{"elements", s.elements},
          {"frame", int(s.frame)},
          {"origin", s.origin.naif_id()},
          {"solve_for", int(r.solve_for_used)},
          {"mjd", s.epoch.mjd},
          {"repr", int(r.covariance_representation)},
          {"covariance", r.covariance},
          {"covariance_9x9", r.covariance_9x9 ? json(*r.covariance_9x9) : json(nullptr)},
          {"non_grav_delta", r.non_grav_delta ? json(*r.non_grav_delta) : json(nullptr)},
          {"ng", m ? json{{"a", {m->a1, m->a2, m->a3}}, {"covariance", m->covariance ? json(*m->covariance) : json(nullptr)}}
                   : json(nullptr)},
          {"iterations", r.iterations},
          {"summary", {r.summary.reduced_chi2, r.summary.chi2, r.summary.dof, r.summary.rms_ra, r.summary.rms_dec}},
          {"rows", rows},
          {"acceptability",
           {{"reduced_chi2", a.reduced_chi2_value}, {"rms", a.rms_value_arcsec}, {"fractional_sigma_a", a.fractional_sigma_a_value},
            {"arc", a.arc_days_value}, {"converged_ok", a.converged_ok}, {"covariance_ok", a.covariance_ok},
            {"whole_arc_ok", a.whole_arc_ok},
            {"fit_acceptable", a.fit_acceptable}, {"extrapolation_acceptable", a.extrapolation_acceptable}}}};
}

json drive_or_refine(const json& req, bool refine) {
  OrbitState s = state_of(req.at("orbit"));
  s.representation = static_cast<Representation>(req.at("orbit").value("repr", 0));
  std::vector<std::string> ids{"obj"};
  std::vector<OrbitState> states{s};
  if (req.value("two_orbits", false)) {
    ids.push_back("other");
    states.push_back(s);
  }
  auto orbits = Orbits::create(std::move(ids), std::move(states));
  if (!orbits) return {{"error", orbits.error().message()}};
  orbits->non_grav()[0] = model_of(req.at("orbit"));
  const Arc arc = arc_of(req);
  const json& c = req.at("config");
  OdConfig config = config_of(c);
  if (c.contains("output_epoch")) {
    config.output_epoch.mode = static_cast<OutputEpoch::Mode>(c.at("output_epoch")[0].get<int>());
    config.output_epoch.mjd_tdb = c.at("output_epoch")[1].get<double>();
  }
  config.output_representation = static_cast<Representation>(c.value("repr", 0));
  config.solve_for = static_cast<SolveForParams>(c.value("solve_for", 2));
  const RadarInputs radar = radar_of(req);
  std::optional<ExpansionSchedule> schedule;
  if (req.contains("schedule")) schedule = req.at("schedule").get<ExpansionSchedule>();
  const std::uint64_t before = detail::force_evaluation_tally().load();
  const auto start = std::chrono::steady_clock::now();
  auto out = refine ? refine_orbit(*orbits, arc.observations, arc.observers, *g_data, config)
                    : differential_correction(*orbits, arc.observations, arc.observers, *g_data, config,
                                              schedule ? &*schedule : nullptr, radar);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::uint64_t forces = detail::force_evaluation_tally().load() - before;
  if (!out) {
    json e = od_error(out.error());
    e["forces"] = forces;
    return e;
  }
  json j = result_of(*out);
  j["forces"] = forces;
  j["seconds"] = seconds;
  return j;
}

// A least-squares problem f(x), J(x) seen through the solver loop's operations.
template <std::size_t N>
struct ModelProblem {
  using Vec = std::array<double, N>;
  std::function<void(const Vec&, std::vector<double>&, std::vector<Vec>&)> model;
  std::optional<Vec> staged;
  double staged_cost = 0.0;

  double cost_at(const Vec& x, std::vector<double>& f, std::vector<Vec>& j) const {
    model(x, f, j);
    double c = 0.0;
    for (double v : f) c += v * v;
    return c;
  }
  void use_prior(const std::array<double, N * N>&) {}
  std::expected<double, OdError> trial(const Vec& x) {
    std::vector<double> f;
    std::vector<Vec> j;
    staged = x;
    staged_cost = cost_at(x, f, j);
    return staged_cost;
  }
  std::expected<Evaluation<N>, StagingFailure> stage(const Vec& x) {
    Evaluation<N> e;
    std::vector<Vec> j;
    e.cost = cost_at(x, e.residuals, j);
    staged = x;
    staged_cost = e.cost;
    for (std::size_t r = 0; r < j.size(); ++r)
      for (std::size_t a = 0; a < N; ++a) {
        e.rhs[a] -= j[r][a] * e.residuals[r];
        for (std::size_t b = 0; b < N; ++b) e.normal[a * N + b] += j[r][a] * j[r][b];
      }
    return e;
  }
  void accept(const Vec&) { staged.reset(); }
  void drop() { staged.reset(); }
};

LmOptions options_of(const json& o) {
  LmOptions options;
  options.gtol = o.value("gtol", options.gtol);
  options.qtol = o.value("qtol", options.qtol);
  options.ftol = o.value("ftol", options.ftol);
  options.max_iterations = o.value("max_iterations", options.max_iterations);
  return options;
}

template <std::size_t N>
json solve(ModelProblem<N>& problem, const json& options, const std::array<double, 6>& reference) {
  const auto out = lm_solve<N>(problem, options_of(options), reference, std::nullopt);
  if (!out) return od_error(out.error());
  std::vector<double> f;
  std::vector<std::array<double, N>> j;
  return {{"x", out->x}, {"covariance", out->covariance}, {"iterations", out->iterations},
          {"converged", out->converged}, {"cost", problem.cost_at(out->x, f, j)},
          {"last_update_norm", out->last_update_norm}};
}

// Computed minus observed (RA wrapped into (-pi, pi], times cos of the
// observed Dec; Dec), divided by sigma, of a heliocentric Kepler orbit seen from
// given heliocentric positions without light time; the nine-parameter form
// adds terms linear in x[6..8].
template <std::size_t N>
json two_body(const json& req) {
  using J = tavik::Jet1<6>;
  using Vec = std::array<double, N>;
  const double mu = req.at("mu").get<double>();
  const double t0 = req.at("t0").get<double>();
  const auto reference = req.at("reference").get<std::array<double, 6>>();
  const auto epochs = req.at("epochs").get<std::vector<double>>();
  const auto sites = req.at("observers").get<std::vector<std::array<double, 3>>>();
  const auto obs = req.at("obs").get<std::vector<std::array<double, 2>>>();
  const double sigma = req.at("sigma").get<double>();
  std::vector<std::array<std::array<double, 3>, 2>> terms;
  if constexpr (N == 9) terms = req.at("terms").get<decltype(terms)>();
  ModelProblem<N> problem;
  problem.model = [&](const Vec& x, std::vector<double>& f, std::vector<Vec>& jac) {
    f.clear();
    jac.clear();
    CartesianState<J> start;
    start.epoch = Epoch{t0, TimeScale::TDB};
    for (std::size_t k = 0; k < 3; ++k) {
      start.position[k] = J::variable(reference[k] + x[k], k);
      start.velocity[k] = J::variable(reference[k + 3] + x[k + 3], k + 3);
    }
    for (std::size_t i = 0; i < epochs.size(); ++i) {
      const auto moved = propagate_two_body_jet1(start, J(epochs[i] - t0), mu);
      if (!moved) internal_stop("a Kepler orbit that propagates");
      const J dx = moved->position[0] - sites[i][0], dy = moved->position[1] - sites[i][1],
              dz = moved->position[2] - sites[i][2];
      const J alpha = tavik::atan2(dy, dx);
      const J delta = tavik::atan2(dz, tavik::sqrt(dx * dx + dy * dy));
      double wrapped = std::fmod(alpha.value() - obs[i][0], 2.0 * std::numbers::pi);
      if (wrapped > std::numbers::pi) wrapped -= 2.0 * std::numbers::pi;
      if (wrapped <= -std::numbers::pi) wrapped += 2.0 * std::numbers::pi;
      const double c = std::cos(obs[i][1]);
      double r[2] = {wrapped * c, delta.value() - obs[i][1]};
      Vec rows[2]{};
      for (std::size_t k = 0; k < 6; ++k) {
        rows[0][k] = alpha.gradient(k) * c / sigma;
        rows[1][k] = delta.gradient(k) / sigma;
      }
      if constexpr (N == 9)
        for (std::size_t p = 0; p < 2; ++p)
          for (std::size_t k = 0; k < 3; ++k) {
            r[p] += terms[i][p][k] * x[6 + k];
            rows[p][6 + k] = terms[i][p][k] / sigma;
          }
      for (std::size_t p = 0; p < 2; ++p) {
        f.push_back(r[p] / sigma);
        jac.push_back(rows[p]);
      }
    }
  };
  if (req.contains("at")) {
    json out = json::array();
    for (const auto& at : req.at("at")) {
      std::vector<double> f;
      std::vector<Vec> jac;
      problem.model(at.get<Vec>(), f, jac);
      out.push_back(f);
    }
    return {{"f", out}};
  }
  return solve<N>(problem, req.at("options"), reference);
}

template <std::size_t N>
json linear(const json& req) {
  using Vec = std::array<double, N>;
  const auto a = req.at("a").get<std::vector<Vec>>();
  const auto b = req.at("b").get<std::vector<double>>();
  ModelProblem<N> problem;
  problem.model = [&](const Vec& x, std::vector<double>& f, std::vector<Vec>& jac) {
    f.assign(b.size(), 0.0);
    jac = a;
    for (std::size_t r = 0; r < b.size(); ++r) {
      f[r] = -b[r];
      for (std::size_t k = 0; k < N; ++k) f[r] += a[r][k] * x[k];
    }
  };
  // A reference far from the origin: no step is limited.
  return solve<N>(problem, req.at("options"), {1e9, 1e9, 1e9, 1e9, 1e9, 1e9});
}

json records(const json& req) {
  json out = json::array();
  for (const auto& c : req.at("cases")) {
    const auto v = c.get<std::array<double, 10>>();
    const WeightMatrix w{v[6], v[7], v[8], v[9]};
    const OpticalResidual r = optical_residual_record(v[0], v[1], v[2], v[3], v[4], v[5], w);
    OpticalObservation m;
    m.ra = v[0];
    m.dec = v[1];
    m.stn = "F51";
    const Observation o{m, "o", Epoch{60000.0, TimeScale::TDB}};
    const std::uint8_t selected[] = {1};
    const ResidualRow row = build_residual_rows(std::span(&o, 1), std::span(&r, 1), {}, selected).at(0);
    json track = nullptr;
    if (row.track)
      track = {{"along", row.track->along_track},
               {"cross", row.track->cross_track},
               {"sigma_along", row.track->along_track_error},
               {"sigma_cross", row.track->cross_track_error},
               {"angle", row.track->track_position_angle},
               {"cov", row.track->covariance ? json(*row.track->covariance) : json(nullptr)}};
    out.push_back({{"kind", r.track_kind}, {"ra", r.ra}, {"dec", r.dec}, {"along", r.along}, {"cross", r.cross},
                   {"sigma_along", r.sigma_along}, {"sigma_cross", r.sigma_cross}, {"angle", r.position_angle},
                   {"cov", r.track_cov}, {"row", track}});
  }
  return {{"records", out}};
}

// --- station nuisance parameters --------------------------------------------

StationBiasSpec spec_of(const json& j) {
  StationFilter filter;
  if (j.contains("only")) filter.value = StationFilter::Only{j.at("only").get<std::set<std::string, std::less<>>>()};
  if (j.contains("except"))
    filter.value = StationFilter::Except{j.at("except").get<std::set<std::string, std::less<>>>()};
  StationSigmaOverrides overrides;
  if (j.contains("overrides"))
    for (const auto& [code, sigma] : j.at("overrides").items()) overrides.emplace(code, sigma.get<double>());
  const std::uint64_t min_obs = j.value("min_obs", std::uint64_t{5});
  if (j.at("kind") == "radec")
    return StationBiasSpec{StationRaDec{filter, overrides, j.at("sigma").get<double>(), min_obs}};
  std::optional<StationTimingPrior> prior;
  if (!j.at("sigma").is_null()) prior = StationTimingPrior{j.at("sigma").get<double>()};
  return StationBiasSpec{StationTiming{prior, filter, overrides, min_obs}};
}

std::vector<StationBiasSpec> specs_of(const json& req) {
  std::vector<StationBiasSpec> specs;
  for (const auto& j : req.at("specs")) specs.push_back(spec_of(j));
  return specs;
}

json estimates_json(const std::vector<StationBiasEstimate>& estimates) {
  json out = json::array();
  for (const StationBiasEstimate& e : estimates)
    out.push_back({{"code", e.obs_code}, {"n_obs", e.n_obs}, {"ra", e.ra_arcsec}, {"sigma_ra", e.sigma_ra_arcsec},
                   {"dec", e.dec_arcsec}, {"sigma_dec", e.sigma_dec_arcsec},
                   {"timing", e.timing_sec ? json(*e.timing_sec) : json(nullptr)},
                   {"sigma_timing", e.sigma_timing_sec ? json(*e.sigma_timing_sec) : json(nullptr)},
                   {"significance", e.significance}});
  return out;
}

template <std::size_t N>
std::optional<std::array<double, N * N>> prior_of(const json& req) {
  if (!req.contains("prior") || req.at("prior").is_null()) return std::nullopt;
  return req.at("prior").get<std::array<double, N * N>>();
}

template <std::size_t N>
json nuisance_fit(const json& req) {
  const FitInputs in = inputs_of(req);
  const NuisanceBlocks blocks = build_nuisance_blocks(specs_of(req), in.arc.observations);
  SolveInputs<N> inputs = solve_inputs<N>(in);
  inputs.prior = prior_of<N>(req);
  inputs.blocks = blocks;
  const auto fit = fit_step<N>(std::move(inputs), *g_data, in.config);
  if (!fit) return od_error(fit.error());
  json residuals = json::array();
  for (const auto& r : fit->optical.residuals) residuals.push_back(r);
  return {{"elements", fit->state.elements},
          {"covariance", fit->covariance},
          {"non_grav", fit->non_grav_corrections},
          {"iterations", fit->iterations},
          {"q", fit->last_update_norm},
          {"converged", fit->converged},
          {"residuals", residuals},
          {"chi2", fit->optical.chi2},
          {"estimates", fit->station_biases ? estimates_json(*fit->station_biases) : json(nullptr)}};
}

// Residuals linear in the correction, r - H delta, with fixed rates.
template <std::size_t N>
class LinearEvaluator final : public NuisanceEvaluator<N> {
 public:
  std::vector<std::array<double, 2 * N>> h;
  std::vector<std::array<double, 2>> r0;
  std::vector<WeightMatrix> w;
  std::vector<std::string> codes;
  std::vector<NuisanceObservation> seen;
  std::vector<std::array<double, 2>> r;

  std::expected<NuisanceEvaluation<N>, OdError> evaluate(const std::array<double, N>& delta) override {
    r = r0;
    for (std::size_t i = 0; i < r.size(); ++i)
      for (std::size_t k = 0; k < N; ++k) {
        r[i][0] -= h[i][k] * delta[k];
        r[i][1] -= h[i][N + k] * delta[k];
      }
    return NuisanceEvaluation<N>{h, r, w, seen};
  }
};

template <std::size_t N>
json nuisance_linear(const json& req) {
  LinearEvaluator<N> ev;
  ev.h = req.at("H").get<std::vector<std::array<double, 2 * N>>>();
  ev.r0 = req.at("r").get<std::vector<std::array<double, 2>>>();
  ev.w = req.at("W").get<std::vector<WeightMatrix>>();
  ev.codes = req.at("codes").get<std::vector<std::string>>();
  const auto rates = req.at("rates").get<std::vector<std::array<double, 2>>>();
  std::vector<Observation> census;
  for (std::size_t i = 0; i < ev.codes.size(); ++i) {
    OpticalObservation m;
    m.stn = ev.codes[i];
    census.push_back(Observation{m, "o", Epoch{}});
  }
  for (std::size_t i = 0; i < ev.codes.size(); ++i)
    ev.seen.push_back(NuisanceObservation{std::pair{rates[i][0], rates[i][1]}, ev.codes[i]});
  const std::vector<StationBiasSpec> specs = specs_of(req);
  const NuisanceBlocks blocks = build_nuisance_blocks(specs, census);
  const auto solved = solve_with_nuisance<N>(ev, blocks, req.at("max_iterations").get<std::uint64_t>(),
                                             req.at("tol").get<double>(), prior_of<N>(req));
  if (!solved) return od_error(solved.error());
  json groups = json::array();
  for (const auto& g : build_nuisance_layout(blocks).groups) groups.push_back({g.key, g.count, g.offset});
  return {{"delta", solved->delta},
          {"covariance", solved->covariance},
          {"nuisance", solved->nuisance},
          {"groups", groups},
          {"group_covariances", solved->group_covariances},
          {"estimates", estimates_json(solved->estimates)},
          {"corrections", solved->corrections},
          {"iterations", solved->iterations},
          {"q", solved->last_update_norm},
          {"converged", solved->converged}};
}

json inverse(const json& req) {
  const auto m = req.at("m").get<std::vector<double>>();
  const auto inv = gauss_jordan_inverse(m, req.at("rows").get<std::size_t>(), req.at("cols").get<std::size_t>());
  return {{"inverse", inv ? json(*inv) : json(nullptr)}};
}

json influence(const json& req) {
  std::vector<Matrix2x6> jacobians;
  std::vector<WeightMatrix> weights;
  std::vector<std::array<double, 2>> residuals;
  for (const auto& j : req.at("jacobians")) jacobians.push_back(j.get<Matrix2x6>());
  for (const auto& w : req.at("weights")) weights.push_back(w.get<WeightMatrix>());
  for (const auto& r : req.at("residuals")) residuals.push_back({number(r[0]), number(r[1])});
  const auto records = observation_influence(jacobians, weights, residuals, req.at("normal").get<Matrix6>());
  if (!records) return {{"records", nullptr}};
  json out = json::array();
  for (const InfluenceRecord& r : *records)
    out.push_back({{"information", r.information},
                   {"hat", r.hat_block},
                   {"leverage", finite_or_text(r.leverage)},
                   {"loss", finite_or_text(r.information_loss)},
                   {"cook", finite_or_text(r.cooks_distance)},
                   {"fraction", finite_or_text(r.fractional_information)}});
  return {{"records", out}};
}

// The library's view of the request's inputs.
vornalis::FitInputs view_of(const FitInputs& in) {
  vornalis::FitInputs view;
  view.object_id = "obj";
  view.non_grav_model = in.model;
  view.observations = in.arc.observations;
  view.observers = in.arc.observers;
  view.ra = in.ra;
  view.dec = in.dec;
  view.weights = in.weights;
  view.epochs = in.epochs;
  return view;
}

template <std::size_t N>
FitSlots<N> slots_of(const FitInputs& in) {
  FitSlots<N> slots;
  slots.state = in.head;
  slots.covariance = in.covariance;
  return slots;
}

template <std::size_t N>
json reject(const json& req) {
  const FitInputs in = inputs_of(req);
  const std::size_t n = in.arc.observations.size();
  std::vector<std::size_t> order;
  if (req.contains("order")) order = req.at("order").get<std::vector<std::size_t>>();
  else
    for (std::size_t i = 0; i < n; ++i) order.push_back(i);
  std::vector<std::uint8_t> mask = req.contains("mask") ? req.at("mask").get<std::vector<std::uint8_t>>()
                                                         : std::vector<std::uint8_t>(n, 1);
  FitSlots<N> slots = slots_of<N>(in);
  std::optional<CachedFit<N>> cached;
  StmCacheSlot cache_slot;
  vornalis::FitInputs view = view_of(in);
  const NuisanceBlocks blocks =
      req.contains("specs") ? build_nuisance_blocks(specs_of(req), in.arc.observations) : NuisanceBlocks{};
  view.nuisance_blocks = blocks;
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = fit_with_rejection<N>(view, order, mask, slots, cached, cache_slot, *g_data, in.config);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!outcome) return od_error(outcome.error());
  json records = json::array();
  for (const RejectionRecord& r : outcome->rejection)
    records.push_back({r.kept, r.reason, finite_or_text(r.criterion), finite_or_text(*r.effective_threshold),
                       r.information_loss ? finite_or_text(*r.information_loss) : json(nullptr)});
  json influence = json::array();
  for (const InfluenceRecord& r : outcome->influence)
    influence.push_back(
        {finite_or_text(r.leverage), finite_or_text(r.information_loss), finite_or_text(r.cooks_distance)});
  json chi2 = json::array();
  for (double c : outcome->optical.chi2) chi2.push_back(finite_or_text(c));
  return {{"mask", mask},
          {"indices", outcome->indices},
          {"passes", outcome->passes},
          {"per_position", outcome->per_position},
          {"iterations", slots.iterations},
          {"records", records},
          {"influence", influence},
          {"chi2", chi2},
          {"state", slots.state.elements},
          {"covariance", slots.covariance},
          {"seconds", seconds},
          {"estimates", slots.station_biases ? estimates_json(*slots.station_biases) : json(nullptr)}};
}

json expand(const json& req) {
  const FitInputs in = inputs_of(req);
  const auto schedule = req.at("schedule").get<ExpansionSchedule>();
  ExpansionState<6> work;
  work.live = slots_of<6>(in);
  work.mask.assign(in.arc.observations.size(), 0);
  for (std::size_t i : schedule.at(0)) work.mask[i] = 1;
  work.active = schedule.at(0);
  const auto out = outward_expansion<6>(work, &schedule, view_of(in), *g_data, in.config);
  if (!out) return od_error(out.error());
  return {{"excluded", out->excluded},
          {"accepted_stages", out->accepted_stages},
          {"rejection_passes", out->rejection_passes},
          {"mask", work.mask},
          {"active", work.active},
          {"state", work.live.state.elements},
          {"covariance", work.live.covariance}};
}

json answer(const json& req) {
  const std::string op = req.at("op").get<std::string>();
  if (op == "two_body") return req.value("n", 6) == 9 ? two_body<9>(req) : two_body<6>(req);
  if (op == "linear") return req.at("a").at(0).size() == 9 ? linear<9>(req) : linear<6>(req);
  if (op == "records") return records(req);
  if (op == "nuisance_linear") return req.value("n", 6) == 9 ? nuisance_linear<9>(req) : nuisance_linear<6>(req);
  if (op == "inverse") return inverse(req);

  if (op == "influence") return influence(req);
  if (op == "logdet") return {{"value", finite_or_text(log_abs_determinant_6x6(req.at("m").get<Matrix6>()))}};
  if (op == "context") return context(req);
  if (!g_data) return {{"error", "no context"}};
  if (op == "evaluate") return evaluate(req);
  if (op == "stage") return req.value("n", 6) == 9 ? stage<9>(req) : stage<6>(req);
  if (op == "fit") return req.value("n", 6) == 9 ? fit<9>(req) : fit<6>(req);
  if (op == "drive" || op == "refine") return drive_or_refine(req, op == "refine");
  if (op == "nuisance_fit") return req.value("n", 6) == 9 ? nuisance_fit<9>(req) : nuisance_fit<6>(req);

  if (op == "reject") return req.value("n", 6) == 9 ? reject<9>(req) : reject<6>(req);
  if (op == "expand") return expand(req);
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
