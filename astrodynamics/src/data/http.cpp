/*
 * Runs GET and HEAD transfers through libcurl and returns parsed headers, streamed body bytes or
 * an error text. Both kinds start in open_request, whose header callback feeds the received lines
 * into the Request's HeaderLines. A GET adds a GetState that ties the request to the caller's
 * sink: on_headers runs at most once, before any on_body, and either can stop the transfer.
 * libcurl holds raw pointers to the Request and the GetState, so both must stay in place until the
 * transfer returns.
 */
#include "vornalis/data/http.hpp"

#include "data/header_lines.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace vornalis {

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  // One leading '+' is accepted: "+12" reads as 12, while "+" alone and "++1" give nothing.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so n never wraps. With n = 1844674407370955161 a last digit 5
    // still fits and gives UINT64_MAX, while a 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// An empty value passes, since all_of holds for no characters. Bytes from 0x80 up fail whether
// char is signed or not.
bool is_visible_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

namespace data_detail {
namespace {

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts are needed because tolower is undefined for the negative values a plain
           // char can hold.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string_view trim_ows(std::string_view s) {
  const auto is_ows = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

void HeaderLines::add(std::string_view line) {
  // A new status line drops all that was collected, so the Location and Content-Length of a 302
  // are gone when the lines of the 200 after it arrive.
  if (line.starts_with("HTTP/")) {
    *this = HeaderLines{};
    return;
  }
  const auto colon = line.find(':');
  // The blank line that ends a block has no colon and leaves here, with the collected values kept
  // for header_callback.
  if (colon == std::string_view::npos) return;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim_ows(line.substr(colon + 1));
  // The first occurrence of a header counts, as in a header map's lookup.
  if (equals_ignore_case(name, "content-length") && !content_length) content_length = std::string(value);
  if (equals_ignore_case(name, "last-modified") && !last_modified) last_modified = std::string(value);
  // Presence is enough: libcurl follows the target itself, and header_callback only has to tell
  // whether another response will come.
  if (equals_ignore_case(name, "location")) has_location = true;
}

HttpHeaders HeaderLines::parsed() const {
  HttpHeaders h;
  // A value that fails the check or the parse is reported as absent, not as an error, so
  // headers_changed skips it.
  if (content_length && is_visible_header_value(*content_length))
    h.content_length = parse_content_length(*content_length);
  if (last_modified && is_visible_header_value(*last_modified)) h.last_modified = *last_modified;
  return h;
}

}  // namespace data_detail

namespace {

using data_detail::HeaderLines;
using data_detail::trim_ows;

void global_init_once() {
  static std::once_flag flag;
  // Threads that make their first requests at the same time wait here until the one global
  // initialisation has finished.
  std::call_once(flag, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

bool is_loopback_http(std::string_view url) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool loopback = false;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    // Both start as null so that they can be passed to curl_free whichever of the two lookups
    // fails.
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      const std::string_view h(host);
      // libcurl gives an IPv6 host back with its brackets, hence "[::1]".
      loopback = std::string_view(scheme) == "http" && (h == "127.0.0.1" || h == "[::1]");
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return loopback;
}

struct GetState;

// State of one transfer. libcurl is given the address of the object and of its error buffer, so it
// lives on the heap and must not be moved after open_request.
struct Request {
  Easy easy;
  HeaderLines headers;
  GetState* get = nullptr;  // set for GET: the final headers start the body
  char error[CURL_ERROR_SIZE] = {};

  std::string describe(CURLcode rc) const {
    // libcurl does not fill the buffer for each failure; the general text of the code then stands
    // in.
    return error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
  }
  long status() const {
    // Stays 0 when no response has arrived, which no status test here takes for a failure.
    long code = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

std::size_t header_callback(char* data, std::size_t size, std::size_t n, void* user);

// A handle with the settings every request of the data directory shares.
std::expected<std::unique_ptr<Request>, std::string> open_request(std::string_view url, const HttpPolicy& policy) {
  global_init_once();
  auto req = std::make_unique<Request>();
  req->easy.reset(curl_easy_init());
  CURL* h = req->easy.get();
  if (h == nullptr) return std::unexpected(std::string("cannot create an HTTP handle"));
  // Plain HTTP needs both the policy's permission and a loopback address; otherwise libcurl
  // refuses the URL by its protocol list.
  const bool plain_ok = policy.allow_loopback_http && is_loopback_http(url);
  const std::string url_text(url);
  // libcurl copies the URL, so url_text may end with this function; it exists because a
  // string_view need not end in a NUL.
  curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, req->error);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, plain_ok ? "http,https" : "https");
  // Redirects stay limited to https even when the first request was allowed over plain HTTP.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, policy.limits.connect_timeout_s);
  // Together with the next option this ends a transfer that stays below the given rate for the
  // whole window, so a stalled one stops even without a total timeout.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, policy.limits.low_speed_bytes_per_s);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, policy.limits.low_speed_window_s);
  if (policy.limits.total_timeout_s) curl_easy_setopt(h, CURLOPT_TIMEOUT, *policy.limits.total_timeout_s);
  // The proxy's answer to CONNECT is not the archive's response.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_callback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, req.get());
  return req;
}

// A 3xx that was not followed, such as 304, is not a failure here.
bool is_failure_status(long code) { return code >= 400 && code <= 599; }

// Link between one GET and its sink. libcurl reports any refusal by a callback as the same write
// error, so sink_stopped and failed_status record the real cause for perform_get.
struct GetState {
  Request* req;
  HttpSink* sink;
  bool headers_done = false;
  bool sink_stopped = false;
  long failed_status = 0;

  // Runs once the final response's headers are known.
  bool start() {
    // Set before the sink is called, so a sink that refuses or throws in on_headers is not asked a
    // second time.
    headers_done = true;
    const long code = req->status();
    if (is_failure_status(code)) {
      failed_status = code;
      return false;
    }
    if (!sink->on_headers(req->headers.parsed())) {
      sink_stopped = true;
      return false;
    }
    return true;
  }
};

std::size_t header_callback(char* data, std::size_t size, std::size_t n, void* user) {
  auto& req = *static_cast<Request*>(user);
  const std::string_view line(data, size * n);
  req.headers.add(line);
  // Only the blank line of a GET whose sink has not started goes on; a HEAD request has no
  // GetState and merely collects headers.
  if (req.get == nullptr || req.get->headers_done || trim_ows(line).size() != 0) return size * n;
  // The end of a header block: the final response's starts the body, unlike
  // an interim (1xx) answer or a redirect that is about to be followed.
  const long code = req.status();
  // A 3xx without Location cannot be followed, so it counts as the final response and reaches the
  // sink.
  const bool redirect = code >= 300 && code < 400 && req.headers.has_location;
  if (code < 200 || redirect) return size * n;
  // An exception must not pass through libcurl's C frames. It becomes a stop by the receiver, and
  // its message is lost.
  try {
    // Returning a count other than the one received makes libcurl abort the transfer.
    if (!req.get->start()) return 0;
  } catch (...) {
    req.get->sink_stopped = true;
    return 0;
  }
  return size * n;
}

std::size_t write_callback(char* data, std::size_t size, std::size_t n, void* user) {
  auto& st = *static_cast<GetState*>(user);
  try {
    // Starts the sink here if no header block has done so, which keeps on_headers ahead of the
    // first on_body.
    if (!st.headers_done && !st.start()) return 0;
    if (!st.sink->on_body(std::span<const char>(data, size * n))) {
      st.sink_stopped = true;
      return 0;
    }
  } catch (...) {
    st.sink_stopped = true;
    return 0;
  }
  return size * n;
}

}  // namespace

namespace {

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::expected<void, HttpFailure> perform_get(std::string_view url, const HttpPolicy& policy, HttpSink& sink,
                                             const HttpContent* content) {
  auto opened = open_request(url, policy);
  if (!opened) return std::unexpected(HttpFailure{false, opened.error()});
  Request& req = **opened;
  CURL* h = req.easy.get();
  GetState st{&req, &sink};
  req.get = &st;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  // libcurl keeps the pointer to this list, not a copy, so the list must live until
  // curl_easy_perform returns.
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  std::string content_type;
  if (content != nullptr) {
    // NOTE: a body makes the client send POST; the method is named back to
    // GET, and "Expect:" keeps a large body from waiting on a 100 answer.
    content_type = "content-type: " + std::string(content->content_type);
    header_list.reset(curl_slist_append(nullptr, content_type.c_str()));
    // Appending to a list that is not empty returns the same head, so header_list stays the owner
    // and only null needs a check.
    if (!header_list || curl_slist_append(header_list.get(), "Expect:") == nullptr)
      return std::unexpected(HttpFailure{false, "cannot build the request headers"});
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    // The explicit size lets the body contain zero bytes. The bytes themselves are not copied and
    // must remain valid during the transfer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(content->bytes.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, content->bytes.data());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
  }
  const CURLcode rc = curl_easy_perform(h);
  // The recorded causes come before rc, because a refusing callback makes rc an error too. A
  // failed status reports false since the sink was never called; the later returns report whether
  // start had run.
  if (st.failed_status != 0) return std::unexpected(HttpFailure{false, fmt::format("http status: {}", st.failed_status)});
  if (st.sink_stopped) return std::unexpected(HttpFailure{st.headers_done, "transfer stopped by the receiver"});
  if (rc != CURLE_OK)
    return std::unexpected(HttpFailure{st.headers_done, req.describe(rc), rc == CURLE_OPERATION_TIMEDOUT});
  // Covers a successful transfer in which neither callback started the sink. No libcurl frame is
  // active here, so an exception from on_headers goes straight to the caller.
  if (!st.headers_done && !st.start()) {
    if (st.failed_status != 0)
      return std::unexpected(HttpFailure{false, fmt::format("http status: {}", st.failed_status)});
    return std::unexpected(HttpFailure{true, "transfer stopped by the receiver"});
  }
  return {};
}

}  // namespace

std::expected<void, HttpFailure> http_get(std::string_view url, const HttpPolicy& policy, HttpSink& sink) {
  return perform_get(url, policy, sink, nullptr);
}

std::expected<void, HttpFailure> http_get(std::string_view url, const HttpPolicy& policy, HttpSink& sink,
                                          const HttpContent& content) {
  return perform_get(url, policy, sink, &content);
}

// Works byte by byte, so a UTF-8 character becomes several escapes: "a b/é" gives
// "a%20b%2F%C3%A9". A space becomes %20, not '+'.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                            b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// The url must not have a query yet, because the first separator is '?' in any case. With a=1 and
// b="x y" the result ends in "?a=1&b=x%20y"; with no parameters the url comes back unchanged.
std::string url_with_query(std::string_view url, std::span<const QueryParam> params) {
  std::string out(url);
  char separator = '?';
  for (const auto& [name, value] : params) {
    out += separator;
    out += percent_encode(name);
    out += '=';
    out += percent_encode(value);
    separator = '&';
  }
  return out;
}

std::expected<HttpHeaders, std::string> http_head(std::string_view url, const HttpPolicy& policy) {
  auto opened = open_request(url, policy);
  if (!opened) return std::unexpected(opened.error());
  Request& req = **opened;
  // Turns the request into a HEAD. Redirects are still followed, and the headers returned are
  // those of the last response.
  curl_easy_setopt(req.easy.get(), CURLOPT_NOBODY, 1L);
  const CURLcode rc = curl_easy_perform(req.easy.get());
  if (rc != CURLE_OK) return std::unexpected(req.describe(rc));
  const long code = req.status();
  // libcurl reports success for a 404 as well, so the status needs its own check.
  if (is_failure_status(code)) return std::unexpected(fmt::format("http status: {}", code));
  return req.headers.parsed();
}

}  // namespace vornalis
