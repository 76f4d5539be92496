// The JSON side of the catalogue queries: one request decoded as JSON, and
// the response cache's lookup and store. Kept apart from the plain headers so
// that the C exports, which only hand values on, never include the JSON
// library.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "vornalis/data/http.hpp"
#include "vornalis/query/query_error.hpp"
#include "vornalis/query/query_transport.hpp"
#include "vornalis/query/response_cache.hpp"

namespace vornalis {

// One request of a query: the server's base address (from the transport),
// the endpoint, its parameters in order, and for the observation service a
// JSON body sent with the GET.
struct QueryRequest {
  std::string_view base;
  std::string_view path;
  std::span<const QueryParam> params;
  std::optional<std::string_view> json_body;
  // A limit on the whole call in seconds (the state-vector query's).
  std::optional<long> total_timeout_s;
};

// Sends the GET and decodes the whole body as one JSON value of any type.
// - no answer, an error status, a redirect refused, or any time limit: `Http`
//   with the transport's text ("http status: 503" or the client's);
// - a body broken off after the headers for another reason: `Json` with the
//   transport's text; a body that is not JSON: `Json` with the decoder's.
std::expected<nlohmann::json, JplQueryError> fetch_json(const QueryTransport& transport, const QueryRequest& request);

// The decoder's failure as the queries report it: its text without the
// library's tag, and the line and column when it names them.
JsonReaderError json_reader_error(const nlohmann::json::exception& e);

// The stored response of the key, or nothing: a missing, unreadable or
// corrupt file, an entry stored under another key, or one older than
// `max_age`, is a miss.
std::optional<nlohmann::json> cache_lookup(const ResponseCache& cache, std::string_view key);

// Stores the response under the key; a failure is dropped. The entry is
// written to a file of its own beside the target and renamed over it.
void cache_store(const ResponseCache& cache, std::string_view key, const nlohmann::json& response);

}  // namespace vornalis
