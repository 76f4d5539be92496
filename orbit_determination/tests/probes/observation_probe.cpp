// Answers observation-conversion and observer requests for the Python
// cross-checks: one JSON request per line, one JSON answer per line.
//   {"op": "context", "spk": [paths], "bpc": [paths], "obscodes": path}
//       the context of the later requests (every key optional); {"ok": true}
//   {"op": "convert", "rows": [{"stn", "obs_time", "ra", "dec", "obs_id"?, "obs_sub_id"?}]}
//       {"ids": [...], "epochs": [MJD], "scales": [...], "obs_epochs": [MJD TDB]} or {"error": text}
//   {"op": "covariance", "rows": [{"rms_ra", "rms_dec", "rms_corr"?}]}
//       {"covariances": [[c00, c01, c10, c11] or null, ...]} (Observation::covariance)
//   {"op": "observers", "observations": [{"id", "stn", "mjd", "scale", "site"?: {"sys", "ctr"?, "pos": [3]},
//                                         "rcv"?}]}  (with "rcv" a radar observation from "stn" to "rcv")
//       {"kept": [{"id", "state": [6], "night", "code", "mjd", "scale"}], "dropped": [ids], "failed_codes": [...]}
// Internal stops answer {"stop": message}. Numbers print in the shortest form
// that reads back exactly.
#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "vornalis/core/internal_stop.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/observation/observation.hpp"
#include "vornalis/observation/observers.hpp"
#include "vornalis/observation/residual_row.hpp"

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
  g_data.emplace(std::move(spk), GmTable{}, EphemerisData::GravityFieldMap{}, std::nullopt, std::move(registry));
  if (req.contains("bpc"))
    for (const auto& path : req.at("bpc"))
      if (auto ok = g_data->load_bpc(path.get<std::string>()); !ok) return {{"error", ok.error().message()}};
  return {{"ok", true}};
}

std::optional<std::string> text_or_none(const json& j, const char* key) {
  if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
  return j.at(key).get<std::string>();
}

json convert(const json& req) {
  std::vector<ObservationRow> rows;
  for (const auto& r : req.at("rows")) {
    ObservationRow row;
    row.stn = r.at("stn").get<std::string>();
    row.obs_time = r.at("obs_time").get<std::string>();
    row.ra = r.at("ra").get<double>();
    row.dec = r.at("dec").get<double>();
    row.obs_id = text_or_none(r, "obs_id");
    row.obs_sub_id = text_or_none(r, "obs_sub_id");
    rows.push_back(std::move(row));
  }
  const auto converted = observations_from_rows(rows);
  if (!converted) return {{"error", converted.error().text()}};
  json ids = json::array(), epochs = json::array(), scales = json::array(), obs_epochs = json::array();
  for (const auto& o : converted->observations) {
    ids.push_back(o.obs_id);
    epochs.push_back(o.epoch.mjd);
    scales.push_back(std::string(debug_name(o.epoch.scale)));
    obs_epochs.push_back(residual_row_for_observation(o, 6).obs_epoch);
  }
  return {{"ids", ids}, {"epochs", epochs}, {"scales", scales}, {"obs_epochs", obs_epochs}};
}

json covariances(const json& req) {
  std::vector<ObservationRow> rows;
  for (const auto& r : req.at("rows")) {
    ObservationRow row;
    row.stn = "500";
    row.obs_time = "2024-01-01T00:00:00Z";
    if (!r.at("rms_ra").is_null()) row.rms_ra = r.at("rms_ra").get<double>();
    if (!r.at("rms_dec").is_null()) row.rms_dec = r.at("rms_dec").get<double>();
    if (r.contains("rms_corr") && !r.at("rms_corr").is_null()) row.rms_corr = r.at("rms_corr").get<double>();
    rows.push_back(std::move(row));
  }
  const auto converted = observations_from_rows(rows);
  if (!converted) return {{"error", converted.error().text()}};
  json out = json::array();
  for (const auto& o : converted->observations) {
    const auto c = o.covariance();
    out.push_back(c ? json{(*c)[0][0], (*c)[0][1], (*c)[1][0], (*c)[1][1]} : json(nullptr));
  }
  return {{"covariances", out}};
}

std::string code_text(const std::array<std::uint8_t, 3>& code) { return std::string(code.begin(), code.end()); }

json observers(const json& req) {
  if (!g_data) return {{"error", "no context"}};
  std::vector<Observation> list;
  for (const auto& r : req.at("observations")) {
    Observation o;
    o.obs_id = r.at("id").get<std::string>();
    o.epoch = Epoch{r.at("mjd").get<double>(), r.at("scale").get<std::string>() == "UTC" ? TimeScale::UTC : TimeScale::TDB};
    if (r.contains("rcv")) {
      RadarObservation radar;
      radar.trx = r.at("stn").get<std::string>();
      radar.rcv = r.at("rcv").get<std::string>();
      o.measurement = radar;
    } else {
      OpticalObservation optical;
      optical.stn = r.at("stn").get<std::string>();
      if (r.contains("site")) {
        const json& s = r.at("site");
        const auto pos = s.at("pos").get<std::array<double, 3>>();
        std::optional<std::int32_t> ctr;
        if (s.contains("ctr") && !s.at("ctr").is_null()) ctr = s.at("ctr").get<std::int32_t>();
        optical.site = RovingSite{s.at("sys").get<std::string>(), ctr, pos[0], pos[1], pos[2]};
      }
      o.measurement = optical;
    }
    list.push_back(std::move(o));
  }
  const ObserverSet set = observers_for_observations(list, *g_data);
  json kept = json::array(), dropped = json::array();
  for (std::size_t k = 0; k < set.observers.size(); ++k) {
    const Observer& ob = set.observers[k];
    const auto& p = ob.position();
    const auto& v = ob.velocity();
    kept.push_back({{"id", set.observations[k].obs_id},
                    {"state", {p[0], p[1], p[2], v[0], v[1], v[2]}},
                    {"night", ob.night ? json(*ob.night) : json(nullptr)},
                    {"code", code_text(ob.code)},
                    {"mjd", ob.state.epoch.mjd},
                    {"scale", std::string(debug_name(ob.state.epoch.scale))}});
  }
  for (const auto& o : set.dropped) dropped.push_back(o.obs_id);
  return {{"kept", kept}, {"dropped", dropped}, {"failed_codes", set.failed_codes}};
}

json answer(const json& req) {
  const std::string op = req.at("op").get<std::string>();
  if (op == "context") return context(req);
  if (op == "convert") return convert(req);
  if (op == "observers") return observers(req);
  if (op == "covariance") return covariances(req);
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
