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
//   {"op": "radar_rows", "covariance": [36], "rows": [{"kind": 0 | 1, "value", "sigma", "predicted", "partials": [6]}]}
//       the radar residual rows against the given predictions: {"rows": [{"residual", "chi2", "dof",
//       "probability", "influence": {"leverage", "information_loss", "cooks", "fractional"} or null}]}
//   {"op": "iod_orbit" | "tier", "origin": "ssb" | "sun" | "earth", "mjd": MJD TDB, "state": [6] (AU, AU/day),
//    "representation"?: code of a supplied orbit (tier only; default Cartesian)}
//       against the context: orbit_from_iod_state {"state": [6], "covariance": [36], "id"}, or the automatic
//       tier of a supplied orbit (configured tier 3) {"tier": code}; failures {"error": text, "coverage": MJD?}
// Internal stops answer {"stop": message}. Numbers print in the shortest form
// that reads back exactly.
#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "vornalis/core/internal_stop.hpp"
#include "vornalis/determine/radar_residuals.hpp"
#include "vornalis/determine/seed.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/observation/observation.hpp"
#include "vornalis/observation/observers.hpp"
#include "vornalis/observation/residual_row.hpp"

namespace {

using nlohmann::json;
using namespace vornalis;

// Filled by a context request and read by the later observers, iod_orbit and tier requests. It
// outlives a single line of input, so the order of requests matters.
std::optional<EphemerisData> g_data;

// Builds a new context that replaces the earlier one whole; nothing is merged across context
// requests. An SPK or obscodes failure returns before g_data is touched, so the earlier context
// stays in force. A BPC failure returns after the replacement, with the new data already in place.
json context(const json& req) {
  SpkCollection spk;
  if (req.contains("spk"))
    for (const auto& path : req.at("spk")) {
      // The loader takes an open file descriptor, not a path, hence the POSIX open here.
      auto loaded = SpkCollection::load(::open(path.get<std::string>().c_str(), O_RDONLY | O_CLOEXEC));
      if (!loaded) return {{"error", loaded.error().message()}};
      spk.merge(std::move(*loaded));
    }
  // Stays empty when the request has no "obscodes" key, so the data is then built without an
  // observatory registry.
  std::optional<ObservatoryRegistry> registry;
  if (req.contains("obscodes")) {
    auto r = read_obscodes(req.at("obscodes").get<std::string>());
    if (!r) return {{"error", "obscodes"}};
    registry = std::move(*r);
  }
  // Must come before the BPC loop, because load_bpc is a member of the object built here. The
  // moved-from spk and registry must not be used below this line.
  g_data.emplace(std::move(spk), GmTable{}, EphemerisData::GravityFieldMap{}, std::nullopt, std::move(registry));
  if (req.contains("bpc"))
    for (const auto& path : req.at("bpc"))
      if (auto ok = g_data->load_bpc(path.get<std::string>()); !ok) return {{"error", ok.error().message()}};
  return {{"ok", true}};
}

// Treats an absent key and an explicit null alike, so the Python side may send None for an
// optional column. A value of another type than string makes get throw.
std::optional<std::string> text_or_none(const json& j, const char* key) {
  if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
  return j.at(key).get<std::string>();
}

// The whole batch goes through observations_from_rows in one call, so one error answers for the
// entire request and no partial list is returned.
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
  // Four parallel arrays: index k in each one refers to the same converted observation.
  json ids = json::array(), epochs = json::array(), scales = json::array(), obs_epochs = json::array();
  for (const auto& o : converted->observations) {
    ids.push_back(o.obs_id);
    epochs.push_back(o.epoch.mjd);
    scales.push_back(std::string(debug_name(o.epoch.scale)));
    // The epoch is read from the residual row built for the observation, not recomputed here, so
    // the comparison covers the value the row really carries.
    obs_epochs.push_back(residual_row_for_observation(o, 6).obs_epoch);
  }
  return {{"ids", ids}, {"epochs", epochs}, {"scales", scales}, {"obs_epochs", obs_epochs}};
}

// Sends only the uncertainties through the same conversion as convert. "rms_ra" and "rms_dec" must
// be present but may be null, while "rms_corr" may also be absent; a null leaves the row's field
// at its default.
json covariances(const json& req) {
  std::vector<ObservationRow> rows;
  for (const auto& r : req.at("rows")) {
    ObservationRow row;
    // Station and time are fixed fillers, since the request carries neither; the answer reports
    // only the covariance.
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
    // The 2x2 matrix is flattened row by row, c00 c01 c10 c11. An observation without a covariance
    // still yields a null entry, which keeps the output aligned with the observations.
    out.push_back(c ? json{(*c)[0][0], (*c)[0][1], (*c)[1][0], (*c)[1][1]} : json(nullptr));
  }
  return {{"covariances", out}};
}

// Built from the byte range because the array has no terminator; the result has exactly three
// characters, whatever the bytes are.
std::string code_text(const std::array<std::uint8_t, 3>& code) { return std::string(code.begin(), code.end()); }

json observers(const json& req) {
  if (!g_data) return {{"error", "no context"}};
  std::vector<Observation> list;
  for (const auto& r : req.at("observations")) {
    Observation o;
    o.obs_id = r.at("id").get<std::string>();
    // Any scale other than "UTC" is taken as TDB, a misspelt one included.
    o.epoch = Epoch{r.at("mjd").get<double>(), r.at("scale").get<std::string>() == "UTC" ? TimeScale::UTC : TimeScale::TDB};
    // The presence of "rcv" alone makes the observation a radar one. Only its two stations are
    // set, the other radar fields keep their defaults, and a "site" in the same entry is ignored.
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
        // The centre is optional on its own: with "ctr" absent or null the site is still built,
        // with an empty centre.
        if (s.contains("ctr") && !s.at("ctr").is_null()) ctr = s.at("ctr").get<std::int32_t>();
        optical.site = RovingSite{s.at("sys").get<std::string>(), ctr, pos[0], pos[1], pos[2]};
      }
      o.measurement = optical;
    }
    list.push_back(std::move(o));
  }
  const ObserverSet set = observers_for_observations(list, *g_data);
  json kept = json::array(), dropped = json::array();
  // observers[k] and observations[k] describe the same kept observation, so the id comes from the
  // second list and the state from the first. Both are indexed after dropping, so k is not the
  // position in the request.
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

// Runs the residual evaluation with a stub in place of the radar predictor, so the answer depends
// on the request's predictions and not on a propagated orbit. It needs no earlier context request.
json radar_rows(const json& req) {
  std::vector<Observation> observations;
  std::vector<RadarPrediction> predictions;
  for (const auto& r : req.at("rows")) {
    RadarObservation m;
    m.kind = static_cast<RadarKind>(r.at("kind").get<int>());
    m.trx = "-14";
    m.rcv = "-14";
    m.value = r.at("value").get<double>();
    m.sigma = r.at("sigma").get<double>();
    // The size is read before the push, so the ids run r0, r1, r2 in row order.
    const std::string id = "r" + std::to_string(observations.size());
    observations.push_back(Observation{m, id, Epoch{60000.0, TimeScale::TDB}});
    // Only the value and partials that match the row's kind are filled, delay or Doppler; the
    // other pair keeps its defaults.
    RadarPrediction p;
    const auto partials = r.at("partials").get<std::array<double, 6>>();
    (m.kind == RadarKind::Delay ? p.delay_s : p.doppler_hz) = r.at("predicted").get<double>();
    (m.kind == RadarKind::Delay ? p.delay_partials : p.doppler_partials) = partials;
    // Pushed in step with observations, because the stub below hands the list back in this order
    // without looking at the requests it receives.
    predictions.push_back(p);
  }
  auto inputs = radar_inputs_from_radar_observations(observations);
  if (!inputs) return {{"error", inputs.error().message()}};
  // Captures predictions by reference, so the vector must outlive the evaluation call. Each call
  // copies the list into a fresh result, so repeated calls give the same answer.
  const determine_detail::RadarPredictor predict = [&predictions](const Orbits&, const std::vector<RadarRequest>&,
                                                                  const EphemerisData&, const EphemerisConfig&) {
    return std::expected<RadarResult, EphemerisError>(RadarResult{.predictions = predictions});
  };
  // Built once, on the first radar_rows request, and kept separate from g_data so that a loaded
  // context cannot influence these rows.
  static const EphemerisData empty(SpkCollection{}, GmTable{}, {}, std::nullopt, std::nullopt);
  const auto rows = determine_detail::evaluate_radar_residuals(Orbits{}, observations, *inputs,
                                                               req.at("covariance").get<Matrix6>(), empty,
                                                               OdConfig::defaults(), predict);
  if (!rows) return {{"error", rows.error().message()}};
  json out = json::array();
  for (const auto& row : *rows) {
    // Stays null in the answer when the row has no influence figures.
    json influence = nullptr;
    if (row.influence)
      influence = {{"leverage", row.influence->leverage},
                   {"information_loss", row.influence->information_loss},
                   {"cooks", row.influence->cooks_distance},
                   {"fractional", row.influence->fractional_information}};
    out.push_back({{"residual", row.radar->residual},
                   {"chi2", row.radar->chi2},
                   {"dof", row.radar->dof},
                   {"probability", row.radar->probability},
                   {"influence", influence}});
  }
  return {{"rows", out}};
}

// Serves both iod_orbit and tier, which share the parsing of origin, epoch and state and the
// failure format.
json seed_request(const json& req, bool tier) {
  const std::string name = req.at("origin").get<std::string>();
  CartesianState<double> state;
  // Any name other than "sun" or "earth" falls through to the solar system barycentre.
  state.origin = name == "sun" ? Origin::Sun : name == "earth" ? Origin::Earth : Origin::SolarSystemBarycenter;
  state.epoch = Epoch{req.at("mjd").get<double>(), TimeScale::TDB};
  const auto x = req.at("state").get<std::array<double, 6>>();
  state.position = {x[0], x[1], x[2]};
  state.velocity = {x[3], x[4], x[5]};
  const auto failure = [](const DetermineError& e) {
    json out = {{"error", e.message()}};
    // "coverage" is added only when a differential correction failed because propagation left the
    // ephemeris coverage, a cause nested two variants deep. Other errors carry their text alone.
    if (const auto* dc = std::get_if<DetermineError::DifferentialCorrection>(&e.value))
      if (const auto* c = std::get_if<OdError::PropagationOutOfCoverage>(&dc->error.value))
        out["coverage"] = c->epoch_mjd_tdb;
    return out;
  };
  if (tier) {
    OrbitState o;
    o.representation = static_cast<Representation>(req.value("representation", 0));
    o.epoch = state.epoch;
    o.origin = state.origin;
    // The six numbers go in unconverted, so for a non-Cartesian "representation" the request must
    // give them as elements of that representation.
    o.elements = x;
    const SeedChoice seed{*Orbits::create({"o"}, {o}), FitSeed{FitSeed::Supplied{}}};
    const auto t = automatic_force_model(seed, ForceModelTier::Full, *g_data);
    if (!t) return failure(t.error());
    return {{"tier", static_cast<int>(*t)}};
  }
  const auto batch = orbit_from_iod_state(state, *g_data);
  if (!batch) return failure(batch.error());
  // One state goes in, so the first entry is the orbit to report.
  const OrbitState& o = batch->states()[0];
  return {{"state", o.elements},
          {"covariance", *o.covariance},
          {"id", batch->ids()[0]},
          {"origin_code", static_cast<int>(o.origin.kind())},
          {"frame", static_cast<int>(o.frame)},
          {"representation", static_cast<int>(o.representation)}};
}

json answer(const json& req) {
  const std::string op = req.at("op").get<std::string>();
  if (op == "context") return context(req);
  if (op == "convert") return convert(req);
  if (op == "observers") return observers(req);
  if (op == "covariance") return covariances(req);
  if (op == "radar_rows") return radar_rows(req);
  if (op == "iod_orbit" || op == "tier") return seed_request(req, op == "tier");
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
    // dump without indentation escapes newlines inside strings, so each answer stays on one line.
    // The flush lets a caller that waits for this answer before sending its next request go on.
    std::cout << out.dump() << '\n' << std::flush;
  }
  return 0;
}
