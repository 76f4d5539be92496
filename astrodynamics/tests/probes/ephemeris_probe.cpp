// Ephemeris rows, spherical conversions and magnitudes for the Python
// cross-checks: one JSON request per line, one JSON answer per line.
//   {"op": "context", "spk": [paths]}                                   {"ok": true}
//   {"op": "rows", "orbit": O, "observers": [B, ...], "settings": S, "second_order": [bool, ...]}
//       {"rows": [R, ...]} (every row of the block, in observer order)
//   {"op": "spherical", "state": [6]}      {"values": [6], "jacobian": [36], "hessian": [216]}
//   {"op": "basis", "alpha": [...]}        {"phi": [[phi1, phi2, phi3], ...]}
//   {"op": "magnitude", "model": M, "r": r, "delta": d, "alpha": a}     {"mag": V}
//   {"op": "sigma", "model": M, "target": [3], "observer": [3], "sun": [3], "map": [36] or null,
//    "covariance": [36] or null, "r": r, "delta": d, "alpha": a}        {"sigma": s or null}
// O = {"id": text, "object_id": text or null, "frame": code, "state": [6] heliocentric in the orbit's
//      frame at "t0" (MJD TDB), "gm": GM, "span": [start, end], "covariance": [36] or null,
//      "photometry": M or null, "stm": bool, "wide": bool}: a Kepler orbit about the Sun whose samples
//      carry the Sun as origin (the rows re-centre them with the kernels).
// B = {"mjd": t, "scale": "UTC" or "TDB", "state": [6] barycentric ICRF, "code": "F51"}.
// S = {"iterations": n, "tolerance": tol, "diagnostics": bool}.
// M = {"system": 0 | 1 | 2, "h": H, "slope1": s1, "slope2": s2, "covariance": [9] or null}.
// R holds "state" [6], "epoch" [mjd, scale], "light_time", "retarded" [6], "retarded_epoch",
// "covariance", "retarded_covariance", "jacobian", "jacobian_wide", "hessian" (each a list or null)
// and the eleven geometry columns (numbers or null).
// Failures answer {"error": message}; internal stops {"stop": message}.
#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "../kepler_stand_in.hpp"
#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/ephemeris/ephemeris_row.hpp"
#include "vornalis/ephemeris/photometry.hpp"

namespace {

using nlohmann::json;
using namespace vornalis;

std::optional<SpkCollection> g_spk;

json optional_number(const std::optional<double>& x) { return x ? json(*x) : json(nullptr); }

template <std::size_t K>
json block_at(const OptionalBlocks<K>& column, std::size_t i) {
  const auto* b = column.get(i);
  return b != nullptr ? json(*b) : json(nullptr);
}

PhotometricModel model_of(const json& j) {
  PhotometricModel m;
  m.phot_system = static_cast<PhotometricModel::System>(j.at("system").get<int>());
  m.h_mag = j.at("h").get<double>();
  m.slope1 = j.at("slope1").get<double>();
  m.slope2 = j.value("slope2", 0.0);
  if (j.contains("covariance") && !j.at("covariance").is_null())
    m.covariance = j.at("covariance").get<std::array<double, 9>>();
  return m;
}

json rows(const json& req) {
  const json& o = req.at("orbit");
  const Frame frame = static_cast<Frame>(o.at("frame").get<int>());
  std::array<double, 6> state = o.at("state").get<std::array<double, 6>>();
  if (frame == Frame::ICRF) {
    // The stand-in integrates in ecliptic axes, as the propagation does.
    const auto p = icrf_to_ecliptic<double>({state[0], state[1], state[2]});
    const auto v = icrf_to_ecliptic<double>({state[3], state[4], state[5]});
    state = {p[0], p[1], p[2], v[0], v[1], v[2]};
  }
  const auto span = o.at("span").get<std::array<double, 2>>();
  const test::KeplerSamples samples{state, o.at("t0").get<double>(), o.at("gm").get<double>(), span[0], span[1]};
  std::vector<bool> second_order;
  if (req.contains("second_order"))
    for (const auto& b : req.at("second_order")) second_order.push_back(b.get<bool>());
  const test::KeplerStandIn stand_in(samples, *g_spk, o.value("stm", true), o.value("wide", true), second_order);

  std::optional<Matrix6> covariance;
  if (o.contains("covariance") && !o.at("covariance").is_null())
    covariance = o.at("covariance").get<Matrix6>();
  std::optional<PhotometricModel> photometry;
  if (o.contains("photometry") && !o.at("photometry").is_null()) photometry = model_of(o.at("photometry"));
  const std::string id = o.at("id").get<std::string>();
  std::optional<std::string> object_id;
  if (o.contains("object_id") && !o.at("object_id").is_null()) object_id = o.at("object_id").get<std::string>();
  EphemerisOrbit orbit{id, object_id ? std::optional<std::string_view>(*object_id) : std::nullopt, frame,
                       covariance ? &*covariance : nullptr, photometry ? &*photometry : nullptr};

  const json& s = req.at("settings");
  EphemerisRowSettings settings{s.value("iterations", std::uint64_t{3}), s.value("tolerance", 1e-10),
                                s.value("diagnostics", false)};
  EphemerisBlock block;
  std::size_t index = 0;
  for (const auto& b : req.at("observers")) {
    Observer observer;
    observer.state.epoch = Epoch{b.at("mjd").get<double>(),
                                 b.at("scale").get<std::string>() == "UTC" ? TimeScale::UTC : TimeScale::TDB};
    const auto x = b.at("state").get<std::array<double, 6>>();
    observer.state.position = {x[0], x[1], x[2]};
    observer.state.velocity = {x[3], x[4], x[5]};
    const std::string code = b.at("code").get<std::string>();
    for (std::size_t k = 0; k < 3 && k < code.size(); ++k) observer.code[k] = static_cast<std::uint8_t>(code[k]);
    const auto ok = compute_ephemeris_row(observer, orbit, stand_in, index++, settings, *g_spk, block);
    if (!ok) return {{"error", ok.error().message()}, {"rows_appended", block.size()}};
  }

  json out = json::array();
  for (std::size_t i = 0; i < block.size(); ++i) {
    const auto& st = block.state[i];
    const auto& ret = *block.retarded_state[i];
    out.push_back({
        {"state", {st.position[0], st.position[1], st.position[2], st.velocity[0], st.velocity[1], st.velocity[2]}},
        {"epoch", {st.epoch.mjd, std::string(debug_name(st.epoch.scale))}},
        {"observer_epoch",
         {block.observer[i]->state.epoch.mjd, std::string(debug_name(block.observer[i]->state.epoch.scale))}},
        {"origin", st.origin.debug_text()},
        {"orbit_id", block.orbit_id[i]},
        {"object_id", block.object_id[i] ? json(*block.object_id[i]) : json(nullptr)},
        {"light_time", optional_number(block.light_time[i])},
        {"retarded",
         {ret.position[0], ret.position[1], ret.position[2], ret.velocity[0], ret.velocity[1], ret.velocity[2]}},
        {"retarded_epoch", {ret.epoch.mjd, std::string(debug_name(ret.epoch.scale))}},
        {"covariance", block_at(block.covariance, i)},
        {"retarded_covariance", block_at(block.retarded_covariance, i)},
        {"jacobian", block_at(block.sensitivity_rows.jacobian, i)},
        {"jacobian_wide", block_at(block.sensitivity_rows.jacobian_wide, i)},
        {"hessian", block_at(block.sensitivity_rows.hessian, i)},
        {"hessian_wide", block_at(block.sensitivity_rows.hessian_wide, i)},
        {"phase_angle", optional_number(block.phase_angle[i])},
        {"elongation", optional_number(block.elongation[i])},
        {"heliocentric_distance", optional_number(block.heliocentric_distance[i])},
        {"mag", optional_number(block.mag[i])},
        {"mag_sigma", optional_number(block.mag_sigma[i])},
        {"zenith_angle", optional_number(block.zenith_angle[i])},
        {"azimuth", optional_number(block.azimuth[i])},
        {"hour_angle", optional_number(block.hour_angle[i])},
        {"lunar_elongation", optional_number(block.lunar_elongation[i])},
        {"position_angle", optional_number(block.position_angle[i])},
        {"sky_rate", optional_number(block.sky_rate[i])},
    });
  }
  return {{"rows", out}};
}

json answer(const json& req) {
  const std::string op = req.at("op").get<std::string>();
  if (op == "context") {
    SpkCollection spk;
    for (const auto& path : req.at("spk")) {
      auto loaded = SpkCollection::load(::open(path.get<std::string>().c_str(), O_RDONLY | O_CLOEXEC));
      if (!loaded) return {{"error", loaded.error().message()}};
      spk.merge(std::move(*loaded));
    }
    g_spk.emplace(std::move(spk));
    return {{"ok", true}};
  }
  if (op == "spherical") {
    const auto c = req.at("state").get<std::array<double, 6>>();
    Matrix6 jac{};
    const auto values = spherical_values_with_jacobian(c, jac);
    return {{"values", values}, {"plain", spherical_values(c)}, {"jacobian", jac},
            {"hessian", cartesian_to_spherical_hessian(c)}};
  }
  if (op == "basis") {
    json out = json::array();
    for (double a : req.at("alpha")) {
      const auto b = hg1g2_basis(a);
      out.push_back({b.phi1, b.phi2, b.phi3});
    }
    return {{"phi", out}};
  }
  if (op == "magnitude") {
    return {{"mag", apparent_magnitude(model_of(req.at("model")), req.at("r").get<double>(),
                                       req.at("delta").get<double>(), req.at("alpha").get<double>())}};
  }
  if (op == "sigma") {
    std::optional<Matrix6> map, cov;
    if (!req.at("map").is_null()) map = req.at("map").get<Matrix6>();
    if (!req.at("covariance").is_null()) cov = req.at("covariance").get<Matrix6>();
    const auto s = magnitude_sigma(model_of(req.at("model")), req.at("target").get<std::array<double, 3>>(),
                                   req.at("observer").get<std::array<double, 3>>(),
                                   req.at("sun").get<std::array<double, 3>>(), map ? &*map : nullptr,
                                   cov ? &*cov : nullptr, req.at("r").get<double>(), req.at("delta").get<double>(),
                                   req.at("alpha").get<double>());
    return {{"sigma", optional_number(s)}};
  }
  if (!g_spk) return {{"error", "no context"}};
  if (op == "rows") return rows(req);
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
