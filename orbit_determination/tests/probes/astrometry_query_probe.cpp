// Drives the radar and observation-service queries against the Python tests'
// local server. One JSON object per line in, one per line out.
//
//   {"op": "transport", "base": url}          plain HTTP to the loopback server, short limits
//   {"op": "radar", "dir": d or null, "designations": [...]}
//     -> {"ok": [row, ...]} with the row's fields by name (absent ones null),
//        or {"err": text, "variant": case}; an unreadable row {"err": ..., "record": position}
//   {"op": "mpc", "dir": d or null, "designations": [...]} -> {"ok": [row, ...]} or {"err", "variant"}
#include <nlohmann/json.hpp>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "vornalis/queries/astrometry_queries.hpp"

namespace {

using namespace vornalis;
using nlohmann::json;

template <class T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

json radar_row(const RadarObservationRow& r) {
  return json{{"observable", r.observable == RadarObservable::Delay ? "delay" : "doppler"},
              {"value", r.value},
              {"sigma", r.sigma},
              {"log_snr", opt(r.log_snr)},
              {"trx", r.trx},
              {"rcv", r.rcv},
              {"obs_time", r.obs_time},
              {"perm_id", opt(r.perm_id)},
              {"frq", r.frq},
              {"com", opt(r.com)}};
}

json optical_row(const ObservationRow& r) {
  return json{{"perm_id", opt(r.perm_id)}, {"stn", r.stn},     {"obs_time", r.obs_time},
              {"ra", r.ra},                {"dec", r.dec},     {"mag", opt(r.mag)},
              {"n_stars", opt(r.n_stars)}, {"remarks", opt(r.remarks)}};
}

json run(const json& request, QueryTransport& transport) {
  const std::string op = request.at("op");
  if (op == "transport") {
    HttpPolicy policy;
    policy.limits.connect_timeout_s = 5;
    policy.allow_loopback_http = true;
    transport = QueryTransport::all_at(request.at("base"), policy);
    return json{{"ok", nullptr}};
  }
  std::optional<ResponseCache> cache;
  if (!request.at("dir").is_null()) cache = cache_settings_for_dir(request.at("dir").get<std::string>());
  const auto names = request.at("designations").get<std::vector<std::string>>();
  const std::vector<std::string_view> designations(names.begin(), names.end());
  json rows = json::array();
  if (op == "radar") {
    static constexpr const char* kVariants[] = {"Http", "Json", "MissingField", "Api", "Orbits"};
    const auto r = fetch_radar_astrometry(transport, designations, cache ? &*cache : nullptr);
    if (!r) {
      if (const auto* e = std::get_if<JplQueryError>(&r.error()))
        return json{{"err", e->message()}, {"variant", kVariants[e->value.index()]}};
      return json{{"err", "unreadable record"}, {"record", std::get<UnreadableRadarRecord>(r.error()).position}};
    }
    for (const auto& row : *r) rows.push_back(radar_row(row));
    return json{{"ok", rows}};
  }
  if (op == "mpc") {
    static constexpr const char* kVariants[] = {"Http",        "Json",       "Xml",        "UnexpectedResponse",
                                                "Api",         "NotOnNeocp", "RateLimited"};
    const auto r = fetch_mpc_observations(transport, designations, cache ? &*cache : nullptr);
    if (!r) return json{{"err", r.error().message()}, {"variant", kVariants[r.error().value.index()]}};
    for (const auto& row : *r) rows.push_back(optical_row(row));
    return json{{"ok", rows}};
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
