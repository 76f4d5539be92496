// Determinations of one object on real kernels for the Python cross-checks:
// one JSON request per line, one JSON answer per line.
//   {"op": "context", ...}: the context of probe_context.hpp (the kernels of the later requests, with the
//       built-in Earth zonal field); {"ok": true}
//   {"op": "determine", "ades": text, "radar": bool (default true: the radar rows of the text are used),
//    "orbit": O (optional: the supplied orbit), "config": C}
//       the ADES text read by the engine's reader and determined:
//       {"elements": [6], "frame": code, "origin": text, "mjd": t, "scale": code, "repr": code,
//        "covariance": [36], "covariance_9x9": [81] or null, "non_grav": [3] or null,
//        "summary": {field: value, ...}, "acceptability": {field: value, ...},
//        "rows": [R, ...], "seed": "Supplied" | "Iod", "solve_for_used": code, "force_model_used": code,
//        "iterations": k, "unsupported_codes": [...], "forces": force evaluations of the call,
//        "seconds": its wall time, "cpu_seconds": the processor time of the whole process (every thread) in it}
//       or {"error": message}
//   {"op": "evaluate", "ades": text, "orbit": E, "config": C}
//       the residuals of the given orbit against the text's optical rows, predicted afresh as the fit's
//       residual rows are (no fit): {"obs_id": [...], "ra": [...], "dec": [...]} (arcsec, the rows' order)
//   {"op": "determine_all", "ades": [text, ...], "threads": n, "config": C}
//       the rows of all texts through determine_all on n workers:
//       {"objects": [key, ...], "results": [as "determine" without "forces", "seconds" and "cpu_seconds", ...]}
// O = {"frame": code, "mjd": t (TDB), "elements": [6] (Cartesian, barycentric), "covariance": [36]};
// E = {"frame": code, "mjd": t (TDB), "origin": "SolarSystemBarycenter" | "Sun" | "Earth", "elements": [6]
//      (Cartesian), "non_grav": [A1, A2, A3] (the model a nine-parameter determination starts from) or null};
// C = {"solve_for": 0 | 1 | 2, "origin": "auto" | "sun" | "earth" | "ssb", "output_representation": 0..3,
//      "rejection": "adaptive" | "cmc2003" | "none", "weighting": "off" | "default",
//      "debiasing": "off" | "default", "tier": 0..3, "station_biases": bool (one RA/Dec offset block over every
//      station, as the option `fit_station_biases` makes it), "use_stm_cache": bool, "convergence_tol": q,
//      "default_sigma_only": s (every row weighs s arcsec per coordinate: no layers, the configured pair only),
//      "output_mjd_tdb": t (the orbit delivered at t)}, each defaulting to OdConfig::defaults();
//      a fit with station offsets answers "station_biases": [{"code", "n_obs", "ra", "dec", "sigma_ra", "sigma_dec"}
//      (arcsec), ...] too;
// R = {"obs_id", "stn", "epoch" (MJD TDB), "selected": bool, "chi2", "ra", "dec" (arcsec, NaN as null),
//      "reason": rejection reason or null, "rejection": {"criterion", "threshold", "effective_threshold",
//      "information_loss"} or null, "radar": {"kind", "residual", "chi2"} or null}.
// Non-finite numbers travel as null; internal stops answer {"stop": message}.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "vornalis/core/internal_stop.hpp"
#include "vornalis/determine/determine_all.hpp"
#include "vornalis/determine/determine_one.hpp"
#include "vornalis/determine/non_grav_escalation.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/observations/ades.hpp"
#include "vornalis/od/evaluate_residuals.hpp"
#include "vornalis/od/prepare_observations.hpp"
#include "../../../astrodynamics/src/integrators/force_evaluation_tally.hpp"
#include "../../../astrodynamics/tests/probes/probe_context.hpp"

namespace {

using nlohmann::json;
using namespace vornalis;

std::optional<EphemerisData> g_data;

json number(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

OdConfig config_of(const json& c) {
  OdConfig config = OdConfig::defaults();
  config.solve_for = static_cast<SolveForParams>(c.value("solve_for", static_cast<int>(config.solve_for)));
  const std::string origin = c.value("origin", std::string("auto"));
  if (origin == "sun") config.origin = Origin::Sun;
  else if (origin == "earth") config.origin = Origin::Earth;
  else if (origin == "ssb") config.origin = Origin::SolarSystemBarycenter;
  config.output_representation = static_cast<Representation>(c.value("output_representation", 0));
  const std::string rule = c.value("rejection", std::string("adaptive"));
  if (rule == "cmc2003") config.rejection.value = RejectionConfig::Cmc2003{};
  else if (rule == "none") config.rejection.value = RejectionConfig::Disabled{};
  if (c.value("weighting", std::string("default")) == "off") config.weighting.reset();
  if (c.contains("default_sigma_only"))
    config.weighting = WeightingConfig{{}, c.at("default_sigma_only").get<double>(), SigmaPolicy::DefaultOnly};
  if (c.value("debiasing", std::string("default")) == "off") config.debiasing = nullptr;
  if (c.contains("tier")) config.force_model = static_cast<ForceModelTier>(c.at("tier").get<int>());
  if (c.value("station_biases", false)) {
    StationRaDec& radec = config.station_bias_specs.emplace_back().value.emplace<StationRaDec>();
    radec.sigma_prior_arcsec = c.value("station_prior_arcsec", radec.sigma_prior_arcsec);
  }
  config.use_stm_cache = c.value("use_stm_cache", config.use_stm_cache);
  config.convergence_tol = c.value("convergence_tol", config.convergence_tol);
  if (c.contains("output_mjd_tdb"))
    config.output_epoch = OutputEpoch{OutputEpoch::Mode::Explicit, c.at("output_mjd_tdb").get<double>()};
  return config;
}

std::optional<Orbits> supplied_of(const json& req) {
  if (!req.contains("orbit") || req.at("orbit").is_null()) return std::nullopt;
  const json& o = req.at("orbit");
  OrbitState s;
  s.frame = static_cast<Frame>(o.at("frame").get<int>());
  s.epoch = Epoch{o.at("mjd").get<double>(), TimeScale::TDB};
  s.elements = o.at("elements").get<std::array<double, 6>>();
  s.covariance = o.at("covariance").get<std::array<double, 36>>();
  auto orbits = Orbits::create({"supplied"}, {s});
  if (!orbits) throw std::runtime_error(orbits.error().message());
  return std::move(*orbits);
}

json row_of(const ResidualRow& r) {
  json radar = nullptr;
  if (r.radar) radar = {{"kind", r.radar->kind}, {"residual", number(r.radar->residual)}, {"chi2", number(r.radar->chi2)}};
  return {{"obs_id", r.obs_id},
          {"stn", r.stn},
          {"epoch", r.obs_epoch},
          {"selected", r.selected},
          {"chi2", number(r.chi2)},
          {"ra", number(r.ra_residual)},
          {"dec", number(r.dec_residual)},
          {"reason", r.rejection ? json(r.rejection->reason) : json(nullptr)},
          {"rejection", r.rejection ? json({{"criterion", number(r.rejection->criterion)},
                                             {"threshold", number(r.rejection->threshold)},
                                             {"effective_threshold",
                                              number(r.rejection->effective_threshold.value_or(NAN))},
                                             {"information_loss",
                                              number(r.rejection->information_loss.value_or(NAN))}})
                                    : json(nullptr)},
          {"radar", radar}};
}

json summary_of(const ResidualSummary& s) {
  return {{"num_obs", s.num_obs},       {"num_selected", s.num_selected},
          {"num_rejected", s.num_rejected}, {"chi2", number(s.chi2)},
          {"dof", s.dof},               {"reduced_chi2", number(s.reduced_chi2)},
          {"rms_ra", number(s.rms_ra)}, {"rms_dec", number(s.rms_dec)},
          {"rms_along_track", number(s.rms_along_track)}, {"rms_cross_track", number(s.rms_cross_track)}};
}

json acceptability_of(const FitAcceptability& a) {
  return {{"reduced_chi2", number(a.reduced_chi2_value)}, {"rms", number(a.rms_value_arcsec)},
          {"at_ct_ratio", number(a.at_ct_ratio_value)},   {"arc_days", number(a.arc_days_value)},
          {"fractional_sigma_a", number(a.fractional_sigma_a_value)},
          {"converged", a.converged_ok},                 {"covariance", a.covariance_ok},
          {"whole_arc", a.whole_arc_ok},
          {"fit_acceptable", a.fit_acceptable},          {"extrapolation_acceptable", a.extrapolation_acceptable}};
}

json result_of(const std::expected<DetermineResult, DetermineError>& out) {
  if (!out) return {{"error", out.error().message()}};
  const ODResult& r = out->od_result;
  const OrbitState& s = r.orbit.states()[0];
  const std::optional<NonGravModel>& m = r.orbit.non_grav()[0];
  json rows_json = json::array();
  for (const ResidualRow& row : r.residuals) rows_json.push_back(row_of(row));
  json biases = json::array();
  for (const StationBiasEstimate& b : r.station_biases.value_or(std::vector<StationBiasEstimate>{}))
    biases.push_back({{"code", b.obs_code},
                      {"n_obs", b.n_obs},
                      {"ra", b.ra_arcsec},
                      {"dec", b.dec_arcsec},
                      {"sigma_ra", number(b.sigma_ra_arcsec)},
                      {"sigma_dec", number(b.sigma_dec_arcsec)}});
  return {{"elements", s.elements},
          {"frame", static_cast<int>(s.frame)},
          {"origin", s.origin.debug_text()},
          {"mjd", s.epoch.mjd},
          {"scale", static_cast<int>(s.epoch.scale)},
          {"repr", static_cast<int>(s.representation)},
          {"covariance", r.covariance},
          {"covariance_9x9", r.covariance_9x9 ? json(*r.covariance_9x9) : json(nullptr)},
          {"non_grav", m ? json::array({m->a1, m->a2, m->a3}) : json(nullptr)},
          {"summary", summary_of(r.summary)},
          {"acceptability", acceptability_of(r.acceptability)},
          {"rows", rows_json},
          {"seed", std::holds_alternative<FitSeed::Supplied>(out->seed.value) ? "Supplied" : "Iod"},
          {"solve_for_used", static_cast<int>(r.solve_for_used)},
          {"force_model_used", static_cast<int>(r.force_model_used)},
          {"iterations", r.iterations},
          {"unsupported_codes", out->unsupported_codes},
          {"station_biases", biases}};
}

json evaluate(const json& req) {
  auto rows = read_ades(req.at("ades").get<std::string>());
  if (!rows) return {{"error", rows.error().message()}};
  const OdConfig config = config_of(req.value("config", json::object()));
  auto prepared = prepare_observations(rows->first, *g_data, config.debiasing);
  if (!prepared) return {{"error", prepared.error().message()}};
  const json& o = req.at("orbit");
  OrbitState s;
  s.frame = static_cast<Frame>(o.at("frame").get<int>());
  s.epoch = Epoch{o.at("mjd").get<double>(), TimeScale::TDB};
  const std::string origin = o.at("origin").get<std::string>();
  s.origin = origin == "Sun" ? Origin::Sun : origin == "Earth" ? Origin::Earth : Origin::SolarSystemBarycenter;
  s.elements = o.at("elements").get<std::array<double, 6>>();
  auto orbits = Orbits::create({"given"}, {s});
  if (!orbits) return {{"error", orbits.error().message()}};
  if (o.contains("non_grav") && !o.at("non_grav").is_null()) {
    NonGravModel model = default_non_grav_model();
    const auto a = o.at("non_grav").get<std::array<double, 3>>();
    model.a1 = a[0];
    model.a2 = a[1];
    model.a3 = a[2];
    orbits->non_grav()[0] = model;
  }
  auto evaluated = evaluate_residuals(*orbits, prepared->observations, prepared->observers, *g_data, config);
  if (!evaluated) return {{"error", evaluated.error().message()}};
  json ids = json::array(), ra = json::array(), dec = json::array();
  for (const ResidualRow& r : evaluated->rows) {
    ids.push_back(r.obs_id);
    ra.push_back(number(r.ra_residual));
    dec.push_back(number(r.dec_residual));
  }
  return {{"obs_id", ids}, {"ra", ra}, {"dec", dec}};
}

json determine(const json& req) {
  auto rows = read_ades(req.at("ades").get<std::string>());
  if (!rows) return {{"error", rows.error().message()}};
  DetermineInput input{std::move(rows->first), {}};
  if (req.value("radar", true)) input.radar = std::move(rows->second);
  const std::optional<Orbits> supplied = supplied_of(req);
  const OdConfig config = config_of(req.value("config", json::object()));
  const std::uint64_t before = detail::force_evaluation_tally().load();
  const auto started = std::chrono::steady_clock::now();
  const double cpu_started = process_cpu_seconds();
  auto out = determine_one(std::move(input), supplied ? &*supplied : nullptr, *g_data, config);
  const double cpu_seconds = process_cpu_seconds() - cpu_started;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::uint64_t forces = detail::force_evaluation_tally().load() - before;
  json answer = result_of(out);
  answer["seconds"] = seconds;
  answer["cpu_seconds"] = cpu_seconds;
  if (out) answer["forces"] = forces;
  return answer;
}

// The rows of every text together through `determine_all` on `threads`
// workers: {"objects": [key, ...], "results": [as "determine" without the
// cost fields, ...]}.
json determine_all_objects(const json& req) {
  std::vector<ObservationRow> optical;
  std::vector<RadarObservationRow> radar;
  for (const auto& text : req.at("ades")) {
    auto rows = read_ades(text.get<std::string>());
    if (!rows) return {{"error", rows.error().message()}};
    for (auto& row : rows->first) optical.push_back(std::move(row));
    for (auto& row : rows->second) radar.push_back(std::move(row));
  }
  OdConfig config = config_of(req.value("config", json::object()));
  config.num_threads = req.at("threads").get<std::uint64_t>();
  auto out = determine_all(std::move(optical), std::move(radar), nullptr, *g_data, config);
  json results = json::array();
  for (const auto& r : out.results) results.push_back(result_of(r));
  return {{"objects", out.object_ids}, {"results", results}};
}

json answer(const json& req) {
  const std::string op = req.at("op").get<std::string>();
  if (op == "context") return probe_context::load(req, g_data);
  if (op == "determine") return determine(req);
  if (op == "evaluate") return evaluate(req);
  if (op == "determine_all") return determine_all_objects(req);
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
