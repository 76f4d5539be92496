// The HTTP transport of the data directory and the catalogue queries: one GET
// streamed to a sink, or one HEAD, over libcurl with the system's CA store and
// the usual proxy variables.
//
// NOTE: every transfer verifies TLS, follows redirects (at most 10) only to
// HTTPS and carries a connect limit and a low-speed limit, so that a dead or
// stalled server fails the request instead of blocking the caller forever.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vornalis {

struct HttpLimits {
  // Time allowed to establish the connection (TCP and TLS), in seconds.
  long connect_timeout_s = 30;
  // A transfer slower than `low_speed_bytes_per_s` for `low_speed_window_s`
  // seconds in a row is abandoned. 1 KiB/s over two minutes: a real archive on
  // a slow link stays far above it, a stalled server is dropped.
  long low_speed_bytes_per_s = 1024;
  long low_speed_window_s = 120;
  // Time allowed for the whole call (connection, request and response), in
  // seconds; unset: no limit beyond the two above.
  std::optional<long> total_timeout_s;
};

struct HttpPolicy {
  HttpLimits limits;
  // Plain HTTP to a loopback address literal (127.0.0.1, [::1]). Only the
  // internal constructors used by tests against a local server set it; every
  // other request is HTTPS only.
  bool allow_loopback_http = false;
};

// The two response headers the data directory reads, each present only when
// its value is made of tab and visible ASCII characters; the length also only
// when it parses as an unsigned 64-bit decimal (one leading '+' allowed).
struct HttpHeaders {
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> last_modified;
};

// Receives one GET response. `on_headers` is called once, before the first
// body byte (or after the transfer when the body is empty), for a status below
// 400; `on_body` then gets the body in order. Either returns false to abandon
// the transfer; the sink keeps its own record of why.
class HttpSink {
 public:
  virtual ~HttpSink() = default;
  virtual bool on_headers(const HttpHeaders& headers) = 0;
  virtual bool on_body(std::span<const char> bytes) = 0;
};

// How a GET ended when the sink did not stop it.
struct HttpFailure {
  // True when the failure came after `on_headers` (a broken body stream).
  bool during_body = false;
  // The client's description: "http status: 404", or the transport's text.
  std::string description;
  // True when a time limit (connect, low-speed or total) ended the transfer.
  bool timed_out = false;
};

// A body sent with a GET request, and the value of its "content-type" header.
struct HttpContent {
  std::string_view content_type;
  std::string_view bytes;
};

// Keeps the whole body of a response in memory.
class BodyCollector final : public HttpSink {
 public:
  std::string body;
  bool on_headers(const HttpHeaders&) override { return true; }
  bool on_body(std::span<const char> bytes) override {
    body.append(bytes.data(), bytes.size());
    return true;
  }
};

using QueryParam = std::pair<std::string, std::string>;

// The URL with "?name=value&..." appended in the order given (nothing without
// parameters), names and values percent-encoded by `percent_encode`.
std::string url_with_query(std::string_view url, std::span<const QueryParam> params);

// Every byte outside A-Z a-z 0-9 "-._~" as "%XX" with upper-case hex digits:
// a space is "%20" and "+" is "%2B", so no server can read either ambiguously.
std::string percent_encode(std::string_view text);

// Sends GET; returns nothing when the whole body reached the sink, the failure
// otherwise. A sink that returned false also yields a failure, which the
// caller ignores in favour of the sink's own record.
std::expected<void, HttpFailure> http_get(std::string_view url, const HttpPolicy& policy, HttpSink& sink);

// The same GET carrying a body (which some query services read even on GET).
std::expected<void, HttpFailure> http_get(std::string_view url, const HttpPolicy& policy, HttpSink& sink,
                                          const HttpContent& content);

// Sends HEAD and returns the two headers, or the client's description of the failure.
std::expected<HttpHeaders, std::string> http_head(std::string_view url, const HttpPolicy& policy);

// Header value rules shared by GET and HEAD, exposed for the tests.
std::optional<std::uint64_t> parse_content_length(std::string_view value);
bool is_visible_header_value(std::string_view value);

}  // namespace vornalis
