#include "vornalis/query/response_cache.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "damaged_text.hpp"
#include "data/file_io.hpp"
#include "query/plain_json.hpp"
#include "query/response_cache_reader.hpp"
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

  // NOTE: one entry is there before the threads start, so that a reader can
  // hit however the threads are scheduled (on a loaded machine the readers of
  // an instrumented build may otherwise finish before the first store).
  cache_store(cache, key, responses[0]);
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

// The one-pass reading of an entry finds a hit where the lookup finds one:
// no file, another key and an entry older than the limit are misses.
TEST(ResponseCache, OnePassReadingMissesWhereTheLookupMisses) {
  const auto dir = std::filesystem::path(testing::TempDir()) /
                   ("vornalis_cache_one_pass_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ResponseCache cache = cache_settings_for_dir(dir.string());
  int responses = 0;
  const query_detail::CachedResponseReader skip = [&](query_detail::PlainJsonCursor& in, int depth) {
    ++responses;
    return in.skip_value(depth);
  };
  const query_detail::CachedResponseReader decline = [](query_detail::PlainJsonCursor&, int) { return false; };
  using query_detail::CachedReading;
  EXPECT_EQ(query_detail::read_cached_response(cache, "sbdb|433", skip), CachedReading::Miss);
  cache_store(cache, "sbdb|433", nlohmann::json{{"a", nlohmann::json::array({1, "b"})}});
  EXPECT_EQ(query_detail::read_cached_response(cache, "sbdb|433", skip), CachedReading::Hit);
  EXPECT_EQ(query_detail::read_cached_response(cache, "sbdb|433", decline), CachedReading::Declined);
  EXPECT_EQ(responses, 1);
  std::filesystem::rename(cache_file_path(cache.directory, "sbdb|433"), cache_file_path(cache.directory, "sbdb|434"));
  EXPECT_EQ(query_detail::read_cached_response(cache, "sbdb|434", skip), CachedReading::Miss);
  EXPECT_FALSE(cache_lookup(cache, "sbdb|434").has_value());

  cache_store(cache, "sbdb|433", nlohmann::json::array());
  cache.max_age = std::chrono::hours(1);
  EXPECT_EQ(query_detail::read_cached_response(cache, "sbdb|433", skip), CachedReading::Hit);
  std::filesystem::last_write_time(cache_file_path(cache.directory, "sbdb|433"),
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
  EXPECT_EQ(query_detail::read_cached_response(cache, "sbdb|433", skip), CachedReading::Miss);
  EXPECT_FALSE(cache_lookup(cache, "sbdb|433").has_value());
  std::filesystem::remove_all(dir);
}

// The library's reading of a text: its value, or nothing when it refuses it.
std::optional<nlohmann::json> library_reading(std::string_view text) {
  try {
    return nlohmann::json::parse(text, nullptr, true, false);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The printed form tells the number types apart ("1" and "1.0").
void expect_same_reading(std::string_view text, const nlohmann::json& fast) {
  const auto library = library_reading(text);
  ASSERT_TRUE(library.has_value()) << "decoded what the library refuses: " << text;
  EXPECT_EQ(fast.dump(), library->dump()) << text;
  EXPECT_EQ(fast.type(), library->type()) << text;
}

// What the fast decoder reads, it reads as the library does; what it declines
// (long integers, floats out of range, a byte-order mark, a NUL after the
// value, deep nesting) the library still reads; what the library refuses it
// declines.
TEST(PlainJson, ReadsAsTheLibraryOrDeclines) {
  using namespace std::string_literals;
  const std::vector<std::string> decoded = {
      R"({"key": "horizons|433", "response": {"result": "a\nb", "signature": {"version": "1.2"}}})",
      R"([1, -1, 0, -0, 123456789012345678, -123456789012345678, 1.5, -0.0, 1e5, 1E-5, 2.5e+3, 4.9e-324])",
      R"({"a": 1, "a": [2, {"b": null}], "c": true, "d": false, "e": {}, "f": []})",
      R"(["\"\\\/\b\f\n\r\t", "\u0041\u00e9\u20ac\ud83d\ude00", "caf\u00E9", "\u0000x"])",
      "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xED\x9F\xBF\x7F\"]",
      " \t\r\n{ \"k\" :\n[ ] } \n",
      "\"\"",
      "0",
      "-12",
      "null",
  };
  for (const std::string& text : decoded) {
    const auto fast = query_detail::decode_plain_json(text);
    ASSERT_TRUE(fast.has_value()) << text;
    expect_same_reading(text, *fast);
  }
  const std::vector<std::string> declined = {
      "1234567890123456789", "-1234567890123456789", "18446744073709551616", "-1e-400",
      "\xEF\xBB\xBF{}",  "{}\0trailing"s, std::string(600, '[') + std::string(600, ']'),
  };
  for (const std::string& text : declined) {
    EXPECT_FALSE(query_detail::decode_plain_json(text).has_value()) << text;
    ASSERT_TRUE(library_reading(text).has_value()) << text;
    EXPECT_EQ(query_detail::parse_json_document(text).dump(), library_reading(text)->dump()) << text;
  }
  const std::vector<std::string> refused = {
      "", " ", "tru", "nul", "[1,]", "{\"a\":1,}", "{a:1}", "[1 2]", "01", "1.", ".5", "-", "+1", "1e", "1e+",
      "[\"\\ud800\"]", "[\"\\udc00\"]", "[\"\\ud800\\u0041\"]", "[\"\\u12\"]", "[\"\\x\"]", "[\"a\tb\"]",
      "[\"\xC0\x80\"]", "[\"\xE0\x80\x80\"]", "[\"\xED\xA0\x80\"]", "[\"\xF0\x80\x80\x80\"]", "[\"\xF4\x90\x80\x80\"]",
      "[\"\xF5\x80\x80\x80\"]", "[\"\x80\"]", "[\"\xC3\"]", "[\"\xE2\x82\"]", "[\"abc", "{\"a\" 1}", "[] []",
      "{}\x01", "1e999",
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(query_detail::decode_plain_json(text).has_value()) << text;
    EXPECT_FALSE(library_reading(text).has_value()) << text;
    EXPECT_THROW((void)query_detail::parse_json_document(text), nlohmann::json::exception) << text;
  }
}

// Seeded damage to cache-entry texts (bytes changed, inserted, removed): no
// text the decoder reads is read otherwise, or refused, by the library.
TEST(PlainJson, DamagedTextsNeverReadOtherwise) {
  const std::vector<std::string> seeds = {
      R"({"key": "horizons|433|F51|2460000.5", "response": {"result": "$$SOE\n2460000.5, , ,1.5,-2.25,\n$$EOE\n", "n": [1, -2, 3.5e-3, true, null]}})",
      "[\"\\u00e9\\ud83d\\ude00\xC3\xA9\xF0\x9F\x98\x80\", {\"a\": {\"b\": [[], {}]}}, -0.0, 12345678901234567]",
  };
  const std::string alphabet = "{}[]\",:\\/ -+.0123456789eEtrufalsnbu\t\n\x80\xBF\xC3\xED\xF0\xF4";
  std::mt19937_64 rng(20261214);
  int read = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string text = damaged_text(seeds[static_cast<std::size_t>(round) % seeds.size()], alphabet, rng);
    if (const auto fast = query_detail::decode_plain_json(text)) {
      ++read;
      expect_same_reading(text, *fast);
      if (::testing::Test::HasFailure()) return;
    }
  }
  // Some of the damage leaves valid JSON, so both branches are exercised.
  EXPECT_GT(read, 1000);
}

}  // namespace
}  // namespace vornalis
