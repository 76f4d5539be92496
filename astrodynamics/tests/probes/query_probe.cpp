// Drives the query transport and the response cache for the Python tests,
// which serve the answers from a local HTTP server. One JSON object per line
// in, one per line out: {"ok": ...} or {"err": <text>, "variant": <case>}.
//
//   {"op": "transport", "base": url, "connect_s": n, "low_speed": n, "window_s": n, "loopback": bool}
//   {"op": "get", "server": "horizons"|"small_body"|"mpc", "path": p, "params": [[name, value], ...],
//    "body": text (optional), "vectors": bool (optional: the state-vector query's total limit),
//    "vectors_limit_s": n (optional: replaces that limit)}
//   {"op": "path", "dir": d, "key": k}
//   {"op": "store", "dir": d, "key": k, "response": value}
//   {"op": "lookup", "dir": d, "key": k, "max_age_s": x (optional)}        -> {"ok": value or null}
//   {"op": "fetch", "dir": d or null, "server", "path", "params", "key"}     -> {"ok": value, "from": "cache"|"network"}
//     (a lookup, then on a miss the GET and a store: the road of every query)
//   {"op": "horizons", "dir": d or null, "ids": [...], "obs_code": c, "epochs": [...]}
//     -> {"ok": [row, ...]}, each row with its fields by name (absent ones null)
//   {"op": "horizons_vectors", "dir": d or null, "command": c, "epoch": x} -> {"ok": [x, y, z, vx, vy, vz]}
//   {"op": "sbdb", "dir": d or null, "ids": [...]} -> {"ok": [orbit, ...]}, each orbit's core fields by name
//   {"op": "sbdb_threads", "dir": d, "jobs": [[id, ...], ...], "rounds": n}
//     -> {"ok": [[[orbit id, ...] or {"err": ...}, ...] per job]}: each job on a thread of its own, `rounds` times
#include "vornalis/query/horizons.hpp"
#include "vornalis/query/query_json.hpp"
#include "vornalis/query/sbdb.hpp"

#include <thread>

#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace vornalis;
using nlohmann::json;

const std::string& server_base(const QueryTransport& t, const std::string& server) {
  if (server == "horizons") return t.horizons_api;
  if (server == "small_body") return t.small_body_api;
  return t.mpc_data;
}

std::vector<QueryParam> params_of(const json& request) {
  std::vector<QueryParam> out;
  for (const auto& p : request.value("params", json::array())) out.emplace_back(p.at(0), p.at(1));
  return out;
}

json query_error(const JplQueryError& e) {
  static constexpr const char* kVariants[] = {"Http", "Json", "MissingField", "Api", "Orbits", "NotFinite"};
  return json{{"err", e.message()}, {"variant", kVariants[e.value.index()]}};
}

json optional_array(const auto& value) { return value ? json(*value) : json(nullptr); }

// The orbits of a Small-Body Database fetch as the core holds them (radians, MJD).
json orbits_json(const Orbits& orbits) {
  json out = json::array();
  for (std::size_t i = 0; i < orbits.size(); ++i) {
    const OrbitState& s = orbits.states()[i];
    json orbit{{"id", orbits.ids()[i]},
               {"object_id", optional_array(orbits.object_ids()[i])},
               {"representation", static_cast<int>(s.representation)},
               {"frame", static_cast<int>(s.frame)},
               {"origin", s.origin.naif_id()},
               {"epoch", s.epoch.mjd},
               {"scale", static_cast<int>(s.epoch.scale)},
               {"elements", s.elements},
               {"covariance", optional_array(s.covariance)},
               {"non_grav", nullptr},
               {"photometry", nullptr}};
    if (const auto& m = orbits.non_grav()[i])
      orbit["non_grav"] = json{{"law", {m->alpha, m->r0, m->m, m->n, m->k}}, {"a", {m->a1, m->a2, m->a3}},
                               {"dt", optional_array(m->dt)}, {"covariance", optional_array(m->covariance)},
                               {"kind", static_cast<int>(m->kind)}};
    if (const auto& p = orbits.photometry()[i])
      orbit["photometry"] = json{{"system", static_cast<int>(p->phot_system)}, {"h", p->h_mag},
                                 {"slope1", p->slope1}, {"slope2", p->slope2}};
    out.push_back(std::move(orbit));
  }
  return out;
}

std::expected<json, JplQueryError> get(const QueryTransport& transport, const json& request) {
  const auto params = params_of(request);
  std::optional<std::string> body;
  if (request.contains("body")) body = request.at("body").get<std::string>();
  QueryRequest q{server_base(transport, request.at("server")), request.at("path").get_ref<const std::string&>(),
                 params, body ? std::optional<std::string_view>(*body) : std::nullopt, std::nullopt};
  if (request.value("vectors", false)) q.total_timeout_s = transport.vectors_total_timeout_s;
  return fetch_json(transport, q);
}

json run(const json& request, QueryTransport& transport) {
  const std::string op = request.at("op");
  if (op == "transport") {
    HttpPolicy policy;
    policy.limits.connect_timeout_s = request.value("connect_s", 30L);
    policy.limits.low_speed_bytes_per_s = request.value("low_speed", 1024L);
    policy.limits.low_speed_window_s = request.value("window_s", 120L);
    policy.allow_loopback_http = request.value("loopback", false);
    transport = QueryTransport::all_at(request.at("base"), policy);
    if (request.contains("vectors_limit_s")) transport.vectors_total_timeout_s = request.at("vectors_limit_s");
    return json{{"ok", nullptr}};
  }
  if (op == "get") {
    const auto r = get(transport, request);
    return r ? json{{"ok", *r}} : query_error(r.error());
  }
  if (op == "path") return json{{"ok", cache_file_path(request.at("dir").get<std::string>(), request.at("key").get<std::string>()).string()}};
  if (op == "store") {
    cache_store(cache_settings_for_dir(request.at("dir").get<std::string>()), request.at("key").get<std::string>(),
                request.at("response"));
    return json{{"ok", nullptr}};
  }
  if (op == "lookup") {
    ResponseCache cache = cache_settings_for_dir(request.at("dir").get<std::string>());
    if (request.contains("max_age_s"))
      cache.max_age = std::chrono::nanoseconds(static_cast<std::int64_t>(request.at("max_age_s").get<double>() * 1e9));
    const auto hit = cache_lookup(cache, request.at("key").get<std::string>());
    return json{{"ok", hit ? *hit : json(nullptr)}, {"hit", hit.has_value()}};
  }
  if (op == "fetch") {
    // As a query export does: a NULL directory is no cache at all.
    std::optional<ResponseCache> cache;
    if (!request.at("dir").is_null()) cache = cache_settings_for_dir(request.at("dir").get<std::string>());
    const std::string key = request.at("key");
    if (cache) {
      if (auto hit = cache_lookup(*cache, key)) return json{{"ok", std::move(*hit)}, {"from", "cache"}};
    }
    const auto r = get(transport, request);
    if (!r) return query_error(r.error());
    if (cache) cache_store(*cache, key, *r);
    return json{{"ok", *r}, {"from", "network"}};
  }
  if (op == "horizons" || op == "horizons_vectors") {
    std::optional<ResponseCache> cache;
    if (!request.at("dir").is_null()) cache = cache_settings_for_dir(request.at("dir").get<std::string>());
    if (op == "horizons_vectors") {
      const auto r = fetch_horizons_vectors(transport, request.at("command").get<std::string>(),
                                            request.at("epoch").get<double>(), cache ? &*cache : nullptr);
      if (!r) return query_error(r.error());
      json v = json::array();
      for (double x : r->position) v.push_back(x);
      for (double x : r->velocity) v.push_back(x);
      return json{{"ok", v}};
    }
    const auto names = request.at("ids").get<std::vector<std::string>>();
    const std::vector<std::string_view> ids(names.begin(), names.end());
    const auto epochs = request.at("epochs").get<std::vector<double>>();
    const auto r = fetch_horizons_ephemeris(transport, ids, request.at("obs_code").get<std::string>(), epochs,
                                            cache ? &*cache : nullptr);
    if (!r) return query_error(r.error());
    const auto opt = [](const std::optional<double>& v) { return v ? json(*v) : json(nullptr); };
    json rows = json::array();
    for (const auto& row : *r)
      rows.push_back(json{{"row_id", row.row_id}, {"obs_code", row.obs_code},
                          {"target_name", row.target_name ? json(*row.target_name) : json(nullptr)},
                          {"mjd", row.epoch.mjd}, {"ra", row.ra}, {"dec", row.dec}, {"range", row.range},
                          {"range_rate", row.range_rate}, {"ra_rate", row.ra_rate}, {"dec_rate", row.dec_rate},
                          {"light_time", opt(row.light_time)}, {"phase", opt(row.phase)},
                          {"elongation", opt(row.elongation)}, {"r", opt(row.heliocentric_distance)},
                          {"mag", opt(row.magnitude)}});
    return json{{"ok", rows}};
  }
  if (op == "sbdb") {
    std::optional<ResponseCache> cache;
    if (!request.at("dir").is_null()) cache = cache_settings_for_dir(request.at("dir").get<std::string>());
    const auto names = request.at("ids").get<std::vector<std::string>>();
    const std::vector<std::string_view> ids(names.begin(), names.end());
    const auto r = fetch_sbdb_orbits(transport, ids, cache ? &*cache : nullptr);
    return r ? json{{"ok", orbits_json(*r)}} : query_error(r.error());
  }
  if (op == "sbdb_threads") {
    const ResponseCache cache = cache_settings_for_dir(request.at("dir").get<std::string>());
    const auto jobs = request.at("jobs").get<std::vector<std::vector<std::string>>>();
    const int rounds = request.value("rounds", 1);
    std::vector<json> results(jobs.size(), json::array());
    std::vector<std::thread> threads;
    for (std::size_t j = 0; j < jobs.size(); ++j)
      threads.emplace_back([&, j] {
        const std::vector<std::string_view> ids(jobs[j].begin(), jobs[j].end());
        for (int k = 0; k < rounds; ++k) {
          const auto r = fetch_sbdb_orbits(transport, ids, &cache);
          results[j].push_back(r ? json(std::vector<std::string>(r->ids().begin(), r->ids().end()))
                                 : query_error(r.error()));
        }
      });
    for (auto& t : threads) t.join();
    return json{{"ok", results}};
  }
  return json{{"err", "unknown request " + op}};
}

}  // namespace

int main() {
  QueryTransport transport;
  std::string line;
  while (std::getline(std::cin, line)) {
    json answer;
    try {
      answer = run(json::parse(line), transport);
    } catch (const std::exception& e) {
      answer = json{{"err", std::string("probe: ") + e.what()}};
    }
    std::cout << answer.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
  }
}
