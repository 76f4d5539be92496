/*
 * Sends one query over HTTP and returns its answer as a JSON document or as a JplQueryError.
 * fetch_json builds the address from the request, collects the whole body and only then parses it;
 * exceptions of the JSON library end there and become error values. json_reader_error does that
 * translation, taking the line and column out of the library's message text so that they can be
 * carried as numbers.
 */
#include "vornalis/query/query_transport.hpp"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "query/plain_json.hpp"
#include "vornalis/query/query_json.hpp"

namespace vornalis {

// The three service addresses get the same base, so one server can answer for all of them; the
// paths of the requests tell the services apart.
QueryTransport QueryTransport::all_at(const std::string& base, HttpPolicy policy) {
  QueryTransport t;
  t.horizons_api = base;
  t.small_body_api = base;
  t.mpc_data = base;
  t.policy = std::move(policy);
  return t;
}

namespace {

// The reader's text without its "[json.exception.<kind>.<id>] " tag.
std::string_view untagged(std::string_view what) {
  // Both the opening tag and its "] " must be there, otherwise the text is returned whole. Only
  // the first "] " counts, so brackets later in the description survive.
  if (const auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string_view::npos)
    what.remove_prefix(close + 2);
  return what;
}

// The whole text must be digits: an empty text, a sign, a blank, trailing characters or a value
// past 64 bits all give none.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

JplQueryError http_error(std::string text) { return JplQueryError{JplQueryError::Http{std::move(text)}}; }
JplQueryError json_error(JsonReaderError e) { return JplQueryError{JplQueryError::Json{std::move(e)}}; }

}  // namespace

JsonReaderError json_reader_error(const nlohmann::json::exception& e) {
  const std::string_view what = untagged(e.what());
  // "parse error at line L, column C: <description>"
  constexpr std::string_view kAt = "parse error at line ";
  if (what.starts_with(kAt)) {
    const std::string_view rest = what.substr(kAt.size());
    const auto comma = rest.find(", column ");
    const auto colon = rest.find(": ");
    // With the comma before the colon, the length colon - comma - 9 cannot wrap below zero; 9 is
    // the length of ", column ". For "3, column 17: syntax error" the comma is at 1 and the colon
    // at 12, so the column is the 2 characters from 10, "17".
    if (comma != std::string_view::npos && colon != std::string_view::npos && comma < colon) {
      const auto line = decimal(rest.substr(0, comma));
      const auto column = decimal(rest.substr(comma + 9, colon - comma - 9));
      if (line && column)
        return JsonReaderError{std::string(rest.substr(colon + 2)), JsonReaderError::Position{*line, *column}};
    }
  }
  // Messages without a readable position keep their full untagged text, so nothing of the
  // library's wording is lost.
  return JsonReaderError{std::string(what), std::nullopt};
}

std::expected<nlohmann::json, JplQueryError> fetch_json(const QueryTransport& transport, const QueryRequest& request) {
  // A copy, so that the request's own time limit does not change the policy that other requests of
  // this transport use.
  HttpPolicy policy = transport.policy;
  if (request.total_timeout_s) policy.limits.total_timeout_s = request.total_timeout_s;
  const std::string url = url_with_query(fmt::format("{}{}", request.base, request.path), request.params);
  BodyCollector body;
  const auto got = request.json_body
                       ? http_get(url, policy, body, HttpContent{"application/json", *request.json_body})
                       : http_get(url, policy, body);
  if (!got) {
    // NOTE: a body cut off after the headers reads as a broken JSON text,
    // except when a time limit cut it: that is the transport's failure.
    const HttpFailure& f = got.error();
    if (f.during_body && !f.timed_out) return std::unexpected(json_error(JsonReaderError{f.description, std::nullopt}));
    return std::unexpected(http_error(f.description));
  }
  try {
    return query_detail::parse_json_document(body.body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(json_error(json_reader_error(e)));
  }
}

}  // namespace vornalis
