// Answers debiasing requests for the Python cross-checks (healpy, numpy): one
// JSON request per line, one JSON answer per line.
//   {"op": "read", "path": p}
//       {"nside", "letters": "VW...", "entries": [[4 values], ...]} or {"error": text}
//   {"op": "pixels", "nside": n, "ra": [...], "dec": [...]}
//       {"pixels": [pixel or null, ...]} at the depth that `nside` indexes at
//   {"op": "debias", "path": p, "observations": [[ra, dec, mjd_tdb, catalogue or null], ...]}
//       {"ra": [...], "dec": [...], "corrected", "uncorrected", "unrecognised", "catalogs": {text: n}}
//   {"op": "default", "threads": n}
//       {"present": bool, "same": bool, "reads": n}: n threads ask for the default table at once,
//       every second one through the default configuration
// Internal stops answer {"stop": message}.
#include <nlohmann/json.hpp>

#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "vornalis/core/internal_stop.hpp"
#include "vornalis/debiasing/debiasing.hpp"
#include "vornalis/config/od_config.hpp"

namespace {

using nlohmann::json;
using namespace vornalis;

json answer(const json& req) {
  const std::string op = req.at("op");
  if (op == "read") {
    const auto table = read_debias_table(std::filesystem::path(req.at("path").get<std::string>()));
    if (!table) return {{"error", table.error().message()}};
    json entries = json::array();
    for (const auto& e : table->entries) entries.push_back({e[0], e[1], e[2], e[3]});
    return {{"nside", table->nside}, {"letters", std::string(table->letters.begin(), table->letters.end())},
            {"entries", entries}};
  }
  if (op == "pixels") {
    const auto depth = detail::debias_depth(req.at("nside").get<std::uint32_t>());
    const auto& ra = req.at("ra");
    const auto& dec = req.at("dec");
    json pixels = json::array();
    for (std::size_t i = 0; i < ra.size(); ++i) {
      const auto p = detail::nested_pixel(depth, ra[i].get<double>(), dec[i].get<double>());
      pixels.push_back(p ? json(*p) : json(nullptr));
    }
    return {{"pixels", pixels}};
  }
  if (op == "debias") {
    const auto table = read_debias_table(std::filesystem::path(req.at("path").get<std::string>()));
    if (!table) return {{"error", table.error().message()}};
    std::vector<Observation> observations;
    for (const auto& o : req.at("observations")) {
      OpticalObservation m;
      m.ra = o[0].get<double>();
      m.dec = o[1].get<double>();
      m.stn = "500";
      if (!o[3].is_null()) m.ast_cat = o[3].get<std::string>();
      observations.push_back(Observation{m, "o", Epoch{o[2].get<double>(), TimeScale::TDB}});
    }
    const auto report = debias_observations(*table, observations);
    json ra = json::array(), dec = json::array(), catalogs = json::object();
    for (const auto& o : observations) {
      ra.push_back(o.ra());
      dec.push_back(o.dec());
    }
    for (const auto& [name, n] : report.unrecognised_catalogs) catalogs[name] = n;
    return {{"ra", ra}, {"dec", dec}, {"corrected", report.corrected}, {"uncorrected", report.uncorrected},
            {"unrecognised", report.unrecognised}, {"catalogs", catalogs}};
  }
  if (op == "default") {
    const auto n = req.at("threads").get<std::size_t>();
    std::vector<std::shared_ptr<const DebiasTable>> seen(n);
    std::vector<std::thread> threads;
    // Half the threads reach the table through the default configuration,
    // whose other first-use tables then start at the same moment.
    for (std::size_t k = 0; k < n; ++k)
      threads.emplace_back([&seen, k] { seen[k] = k % 2 ? OdConfig::defaults().debiasing : default_debias_table(); });
    for (auto& t : threads) t.join();
    bool same = true;
    for (const auto& s : seen) same = same && s == seen.front();
    return {{"present", seen.front() != nullptr}, {"same", same}, {"reads", detail::default_debias_table_reads()}};
  }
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
