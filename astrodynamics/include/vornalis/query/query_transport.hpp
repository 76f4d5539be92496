// Where the catalogue and ephemeris queries send their requests, and how.
//
// Every query export builds the default transport, which names the real
// services' HTTPS servers; tests hand the fetch functions one that points at
// a local server. No public setting or environment variable changes it.
#pragma once

#include <string>

#include "vornalis/data/http.hpp"

namespace vornalis {

struct QueryTransport {
  // Base addresses (scheme and host, no trailing "/") of the three servers.
  std::string horizons_api = "https://ssd.jpl.nasa.gov";         // "/api/horizons.api"
  std::string small_body_api = "https://ssd-api.jpl.nasa.gov";   // "/sbdb.api", "/sb_radar.api"
  std::string mpc_data = "https://data.minorplanetcenter.net";  // "/api/get-obs"
  // Connect and low-speed limits for every request, so that a server that
  // never answers fails the query instead of blocking its caller for good.
  HttpPolicy policy;
  // The Horizons state-vector query's limit on its whole call, in seconds.
  long vectors_total_timeout_s = 30;

  // Every server at the same base address, with the given policy.
  static QueryTransport all_at(const std::string& base, HttpPolicy policy);
};

}  // namespace vornalis
