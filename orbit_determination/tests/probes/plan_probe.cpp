// The radar candidates of observation planning on real kernels for the Python
// cross-checks: one JSON request per line, one JSON answer per line.
//   {"op": "context", ...}   the context of probe_context.hpp   {"ok": true}
//   {"op": "radar", "orbit": O, "tier": 0..2, "epsilon": e, "mjd": t (TDB), "tx": 0..2, "rx": 0..2,
//    "mode": 0..2, "bandwidth_hz": B, "freq_resolution_hz": df, "target": T}
//       {"range_km", "snr", "notes": [text], "rows": [[6], ...], "sigmas": [s, ...]}
// O = {"frame": code, "origin": NAIF id, "mjd": t (TDB), "elements": [6] Cartesian, "covariance": [36]};
// T = {"snr": x} or {"diameter_km", "h_mag", "visual_albedo", "radar_albedo", "spin_period_h" (each
//      optional), "integration_time_s"}; presets 0 Goldstone, 1 GreenBank, 2 Arecibo.
// Failures answer {"error": message}; internal stops {"stop": message}.
#include <nlohmann/json.hpp>

#include <iostream>
#include <optional>
#include <string>

#include "../../../astrodynamics/tests/probes/probe_context.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/planning/observation_plan.hpp"

namespace {

using nlohmann::json;
using namespace vornalis;

std::optional<EphemerisData> g_data;

RadarStation preset(int code) {
  return code == 0 ? RadarStation::goldstone() : code == 1 ? RadarStation::green_bank() : RadarStation::arecibo();
}

std::optional<double> optional_value(const json& t, const char* key) {
  return t.contains(key) ? std::optional<double>(t.at(key).get<double>()) : std::nullopt;
}

json radar(const json& req) {
  const json& o = req.at("orbit");
  OrbitState s;
  s.frame = static_cast<Frame>(o.at("frame").get<int>());
  s.origin = *origin_from_naif_id(o.at("origin").get<int>());
  s.epoch = Epoch{o.at("mjd").get<double>(), TimeScale::TDB};
  s.elements = o.at("elements").get<std::array<double, 6>>();
  s.covariance = o.at("covariance").get<std::array<double, 36>>();
  Orbits orbit;
  (void)orbit.push("orbit_0", s);

  const json& t = req.at("target");
  RadarTarget target{RadarTarget::GivenSnr{0.0}};
  if (t.contains("snr")) target = {RadarTarget::GivenSnr{t.at("snr").get<double>()}};
  else
    target = {RadarTarget::Physical{optional_value(t, "diameter_km"), optional_value(t, "h_mag"),
                                    optional_value(t, "visual_albedo"), optional_value(t, "radar_albedo"),
                                    optional_value(t, "spin_period_h"), t.at("integration_time_s").get<double>()}};
  const RadarMeasurementSpec spec{preset(req.at("tx").get<int>()), preset(req.at("rx").get<int>()), target,
                                  req.at("bandwidth_hz").get<double>(), req.at("freq_resolution_hz").get<double>(),
                                  static_cast<RadarMode>(req.at("mode").get<int>())};
  const PlanOptions options{static_cast<ForceModelTier>(req.at("tier").get<int>()), req.at("epsilon").get<double>()};
  const auto info = radar_candidate_information(spec, Epoch{req.at("mjd").get<double>(), TimeScale::TDB}, orbit,
                                                *g_data, planning_settings(options), s.frame);
  if (!info) return {{"error", info.error().message()}};
  json rows = json::array();
  json sigmas = json::array();
  for (const auto& r : info->rows) {
    rows.push_back(r.row);
    sigmas.push_back(r.sigma);
  }
  return {{"range_km", info->range_km}, {"snr", info->snr}, {"notes", info->notes}, {"rows", rows},
          {"sigmas", sigmas}};
}

json answer(const json& req) {
  const std::string op = req.at("op").get<std::string>();
  if (op == "context") return probe_context::load(req, g_data);
  if (!g_data) return {{"error", "no context"}};
  if (op == "radar") return radar(req);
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
