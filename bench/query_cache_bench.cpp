// The queries' response cache and transport:
// - lookups of a 2 KB entry per second on one core (goal: at least 2e4/s),
//   with the heap allocations per lookup;
// - stores of the same entry per second (each a new file renamed into place);
// - decoding of a 5 MB entry, in bytes per second;
// - requests per second against a small HTTP server on the loopback address,
//   each a fresh connection as every query makes it, so that the transport's
//   own cost shows beside the cache's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "allocation_counter.hpp"
#include "vornalis/query/query_json.hpp"

namespace {

using namespace vornalis;
using nlohmann::json;

// An answer shaped like a small-body orbit: nested objects of numbers as text.
json orbit_answer(std::size_t target_bytes) {
  json r = {{"object", {{"fullname", "433 Eros (A898 PA)"}, {"kind", "an"}}}, {"orbit", {{"elements", json::array()}}}};
  int k = 0;
  // Printing grows with each element: add what is still missing, estimated
  // from the size per element so far, rather than printing after each one.
  for (std::size_t size = r.dump(2).size(); size < target_bytes; size = r.dump(2).size()) {
    const std::size_t per_element = k == 0 ? target_bytes : size / static_cast<std::size_t>(k);
    const std::size_t more = (target_bytes - size) / per_element + 1;
    for (std::size_t i = 0; i < more; ++i, ++k)
      r["orbit"]["elements"].push_back({{"name", "e" + std::to_string(k)},
                                         {"value", "0.2228360070" + std::to_string(k)},
                                         {"sigma", "2.4e-09"},
                                         {"units", nullptr}});
  }
  return r;
}

std::filesystem::path bench_dir(const char* leaf) {
  const auto dir = std::filesystem::temp_directory_path() / (std::string(leaf) + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  return dir;
}

void BM_Lookup2KB(benchmark::State& state) {
  const auto dir = bench_dir("query_cache_lookup");
  const ResponseCache cache = cache_settings_for_dir(dir.string());
  const std::string key = cache_key(CacheService::Sbdb, "433");
  cache_store(cache, key, orbit_answer(2048));
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = g_allocations.load();
    auto hit = cache_lookup(cache, key);
    allocations += g_allocations.load() - before;
    if (!hit) state.SkipWithError("miss");
    benchmark::DoNotOptimize(hit);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_lookup"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Lookup2KB)->Unit(benchmark::kMicrosecond);

void BM_Store2KB(benchmark::State& state) {
  const auto dir = bench_dir("query_cache_store");
  const ResponseCache cache = cache_settings_for_dir(dir.string());
  const std::string key = cache_key(CacheService::Sbdb, "433");
  const json answer = orbit_answer(2048);
  for (auto _ : state) cache_store(cache, key, answer);
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Store2KB)->Unit(benchmark::kMicrosecond);

void BM_Decode5MB(benchmark::State& state) {
  const auto dir = bench_dir("query_cache_decode");
  const ResponseCache cache = cache_settings_for_dir(dir.string());
  const std::string key = cache_key(CacheService::MpcObs, "2019 AB");
  cache_store(cache, key, orbit_answer(5 << 20));
  const auto bytes = std::filesystem::file_size(cache_file_path(cache.directory, key));
  for (auto _ : state) {
    auto hit = cache_lookup(cache, key);
    if (!hit) state.SkipWithError("miss");
    benchmark::DoNotOptimize(hit);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Decode5MB)->Unit(benchmark::kMillisecond);

// Answers every connection with one fixed JSON body and closes it.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t sent = 0;
      while (sent < response.size()) {
        const ssize_t n = ::write(c, response.data() + sent, response.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_LoopbackRequest(benchmark::State& state) {
  ::setenv("no_proxy", "127.0.0.1", 1);
  LoopbackServer server(orbit_answer(2048).dump());
  HttpPolicy policy;
  policy.allow_loopback_http = true;
  const QueryTransport transport = QueryTransport::all_at(server.base(), policy);
  const QueryParam params[] = {{"sstr", "433"}, {"cov", "mat"}, {"phys-par", "true"}, {"full-prec", "true"}};
  for (auto _ : state) {
    auto r = fetch_json(transport, QueryRequest{transport.small_body_api, "/sbdb.api", params, std::nullopt,
                                                std::nullopt});
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopbackRequest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
