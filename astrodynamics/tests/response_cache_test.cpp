#include "vornalis/query/response_cache.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "data/file_io.hpp"
#include "vornalis/query/query_json.hpp"

namespace vornalis {
namespace {

// One designation asked of every service names five different entries.
TEST(ResponseCache, ServicesNeverShareAKey) {
  const std::vector<std::pair<CacheService, std::string>> table = {
      {CacheService::Horizons, "horizons|433"},       {CacheService::HorizonsVectors, "horizons_vectors|433"},
      {CacheService::Sbdb, "sbdb|433"},               {CacheService::SbRadar, "sb_radar|433"},
      {CacheService::MpcObs, "mpc_obs|433"},
  };
  std::vector<std::filesystem::path> files;
  for (const auto& [service, key] : table) {
    EXPECT_EQ(cache_key(service, "433"), key);
    files.push_back(cache_file_path("d", key));
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(std::adjacent_find(files.begin(), files.end()), files.end());
}

// Writers and readers of one key on many threads: the store writes a file of
// its own and renames it, so that no reader ever meets two entries spliced
// together (which could still decode) or a partial one taken for an answer.
TEST(ResponseCache, ConcurrentStoresNeverMixEntries) {
  constexpr int kWriters = 8;
  constexpr int kReaders = 8;
#ifdef __SANITIZE_ADDRESS__
  // NOTE: the sanitizers look for memory faults, which a few hundred rounds
  // meet as well; unoptimised and instrumented, 10^4 rounds take minutes
  // (500 rounds: 20 s of processor time).
  constexpr int kRounds = 250;
#else
  constexpr int kRounds = 10000;
#endif
  // NOTE: on a memory file system where there is one: a disk file system may
  // start writeback at each rename over a file, which only slows the test.
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : testing::TempDir();
  const auto dir = base / ("vornalis_response_cache_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const ResponseCache cache = cache_settings_for_dir(dir.string());
  const std::string key = cache_key(CacheService::Sbdb, "2019 AB");

  // Responses of one length and shape, over the writer's 8 KiB buffer: pieces
  // of two of them spliced together would still decode, as neither.
  std::vector<nlohmann::json> responses;
  for (int w = 0; w < kWriters; ++w) {
    nlohmann::json r = {{"rows", nlohmann::json::array()}};
    for (int k = 0; k < 4; ++k) r["rows"].push_back(std::string(2100, static_cast<char>('a' + w)));
    responses.push_back(std::move(r));
  }
  ASSERT_GT(responses[0].dump(2).size(), data_detail::BufferedFileWriter::kBufferSize);

  std::atomic<int> foreign{0};
  std::atomic<int> hits{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) cache_store(cache, key, responses[static_cast<std::size_t>(w)]);
    });
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        const auto hit = cache_lookup(cache, key);
        if (!hit) continue;
        hits.fetch_add(1, std::memory_order_relaxed);
        if (std::find(responses.begin(), responses.end(), *hit) == responses.end())
          foreign.fetch_add(1, std::memory_order_relaxed);
      }
    });
  for (auto& t : threads) t.join();

  EXPECT_EQ(foreign.load(), 0);
  EXPECT_GT(hits.load(), 0);
  const auto last = cache_lookup(cache, key);
  ASSERT_TRUE(last.has_value());
  EXPECT_NE(std::find(responses.begin(), responses.end(), *last), responses.end());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"sbdb_2019_AB.json"});
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vornalis
