// Answers requests on orientation and constants data for the Python
// cross-checks, one JSON document per line:
//   orientation <body frame> <reference frame> <path>[,<path>...] <mjd_tdb> ...
//       attaches the binary PCK files in order to empty ephemeris data, then
//       {"rows": [[angle 1, 2, 3, rate 1, 2, 3] or "NotCovered"/"NoSegments"],
//        "covered": [find_segment per epoch]}, or {"error": load message},
//       or {"stop": message}
//   tpc <path>       {"gm": [[id, GM], ...]} sorted by id, or {"error": message}
//   obscodes <path>  {"entries": {code: [longitude, rho cos phi, rho sin phi,
//                    name or null]}}, or {"error": message}
// Numbers print in the shortest form that reads back exactly.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "vornalis/core/internal_stop.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"

namespace {

using nlohmann::json;
using namespace vornalis;

json orientation(std::istringstream& in) {
  std::int32_t body = 0, reference = 0;
  std::string paths;
  in >> body >> reference >> paths;
  EphemerisData data(SpkCollection{}, GmTable{}, {}, std::nullopt, std::nullopt);
  std::istringstream list(paths);
  for (std::string path; std::getline(list, path, ',');) {
    if (auto loaded = data.load_bpc(path); !loaded) return {{"error", loaded.error().message()}};
  }
  json rows = json::array();
  json covered = json::array();
  for (double mjd; in >> mjd;) {
    const BpcData* table = data.orientation();
    covered.push_back(table != nullptr && table->find_segment(body, reference, mjd));
    if (table == nullptr) {
      rows.push_back("NoSegments");
      continue;
    }
    const auto got = table->orientation(body, reference, mjd);
    if (got) {
      rows.push_back(*got);
    } else if (std::holds_alternative<OrientationError::NotCovered>(got.error().value)) {
      rows.push_back("NotCovered");
    } else {
      rows.push_back("NoSegments");
    }
  }
  return {{"rows", rows}, {"covered", covered}};
}

json tpc(std::istringstream& in) {
  std::string path;
  in >> path;
  const auto pck = TextPck::parse(path);
  if (!pck) return {{"error", LoadError{LoadError::Gm{pck.error()}}.message()}};
  std::vector<std::pair<std::int32_t, double>> sorted(pck->gm_km3_s2.begin(), pck->gm_km3_s2.end());
  std::sort(sorted.begin(), sorted.end());
  json gm = json::array();
  for (const auto& [id, value] : sorted) gm.push_back({id, value});
  return {{"gm", gm}};
}

json obscodes(std::istringstream& in) {
  std::string path;
  in >> path;
  const auto registry = read_obscodes(path);
  if (!registry) return {{"error", LoadError{LoadError::ObservatoryCodes{registry.error()}}.message()}};
  json entries = json::object();
  for (const auto& [code, site] : registry->entries()) {
    const std::string key(code.begin(), code.end());
    entries[key] = {site.longitude, site.rho_cos_phi, site.rho_sin_phi,
                    site.name ? json(*site.name) : json(nullptr)};
  }
  return {{"entries", entries}};
}

}  // namespace

int main() {
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    json out;
    try {
      if (verb == "orientation") {
        out = orientation(in);
      } else if (verb == "tpc") {
        out = tpc(in);
      } else if (verb == "obscodes") {
        out = obscodes(in);
      } else {
        out = {{"error", "unknown request " + verb}};
      }
    } catch (const InternalStop& e) {
      out = {{"stop", e.what()}};
    }
    std::cout << out.dump() << '\n' << std::flush;
  }
}
