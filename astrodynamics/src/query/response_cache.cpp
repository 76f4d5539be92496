#include "vornalis/query/response_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <system_error>

#include "data/file_io.hpp"
#include "query/plain_json.hpp"
#include "query/response_cache_reader.hpp"
#include "vornalis/query/query_json.hpp"

namespace vornalis {
namespace {

constexpr std::size_t kLongestName = 200;  // bytes, ".json" included
constexpr std::size_t kKeptPrefix = 160;   // bytes of a longer name kept before its hash

bool kept_in_name(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// FNV-1a, 64 bits (offset basis and prime of Fowler, Noll and Vo): the same
// value in every process, unlike the keyed hash of the in-memory tables.
std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The key with each character outside the kept set as one "_": a UTF-8 lead
// byte stands for its whole sequence, whose continuation bytes are skipped.
std::string file_stem(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  std::size_t i = 0;
  while (i < key.size()) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (kept_in_name(c)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '_';
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    std::size_t k = 1;
    while (k < len && i + k < key.size() && (static_cast<unsigned char>(key[i + k]) & 0xC0) == 0x80) ++k;
    i += k;
  }
  return out;
}

// A name no other writer uses at the same time (process id and a count) and
// that no lookup takes for an entry (it does not end in ".json").
std::filesystem::path temporary_beside(const std::filesystem::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  std::filesystem::path tmp = target;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  return tmp;
}

// Age of the file by its modification time; zero when that is unknown or in the future.
std::chrono::nanoseconds file_age(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::chrono::nanoseconds{0};
  const auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<
      std::chrono::system_clock::duration>(std::chrono::seconds{st.st_mtim.tv_sec} +
                                          std::chrono::nanoseconds{st.st_mtim.tv_nsec}));
  const auto age = std::chrono::system_clock::now() - modified;
  return age > std::chrono::system_clock::duration::zero() ? std::chrono::duration_cast<std::chrono::nanoseconds>(age)
                                                           : std::chrono::nanoseconds{0};
}

// The entry's stored key and response, in the object form ("key" and
// "response" in any order, other members ignored) or the two-element array
// form; nothing for any other shape.
std::optional<nlohmann::json> response_for(nlohmann::json&& entry, std::string_view key) {
  nlohmann::json* stored_key = nullptr;
  nlohmann::json* response = nullptr;
  if (entry.is_object()) {
    const auto k = entry.find("key");
    const auto r = entry.find("response");
    if (k == entry.end() || r == entry.end()) return std::nullopt;
    stored_key = &*k;
    response = &*r;
  } else if (entry.is_array() && entry.size() == 2) {
    stored_key = &entry[0];
    response = &entry[1];
  } else {
    return std::nullopt;
  }
  if (!stored_key->is_string() || stored_key->get_ref<const std::string&>() != key) return std::nullopt;
  return std::move(*response);
}

}  // namespace

ResponseCache cache_settings_for_dir(std::string_view directory) {
  ResponseCache cache{std::filesystem::path(directory), std::nullopt};
  std::error_code ignored;
  std::filesystem::create_directories(cache.directory, ignored);
  return cache;
}

std::string cache_key(CacheService service, std::string_view query_key) {
  std::string_view word;
  switch (service) {
    case CacheService::Horizons: word = "horizons"; break;
    case CacheService::HorizonsVectors: word = "horizons_vectors"; break;
    case CacheService::Sbdb: word = "sbdb"; break;
    case CacheService::SbRadar: word = "sb_radar"; break;
    case CacheService::MpcObs: word = "mpc_obs"; break;
  }
  std::string out;
  out.reserve(word.size() + 1 + query_key.size());
  out.append(word).append("|").append(query_key);
  return out;
}

std::filesystem::path cache_file_path(const std::filesystem::path& directory, std::string_view key) {
  std::string name = file_stem(key) + ".json";
  if (name.size() > kLongestName) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::uint64_t h = fnv1a_64(key);
    std::string hex(16, '0');
    for (int i = 15; i >= 0; --i, h >>= 4) hex[static_cast<std::size_t>(i)] = kHex[h & 0xF];
    name = name.substr(0, kKeptPrefix) + "-" + hex + ".json";
  }
  return directory / name;
}

namespace query_detail {

std::optional<nlohmann::json> cache_entry_response(std::string_view text, std::string_view key) {
  try {
    return response_for(parse_json_document(text), key);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

CachedReading read_cache_entry_text(std::string_view text, std::string_view key,
                                    const CachedResponseReader& read_response) {
  PlainJsonCursor in(text);
  in.skip_space();
  bool empty = false;
  if (!in.enter_object(0, empty)) return CachedReading::Declined;
  bool key_matches = false;
  bool has_response = false;
  bool more = !empty;
  std::string_view name;
  std::string scratch;
  std::string key_scratch;
  while (more) {
    if (!in.member_name(name, scratch)) return CachedReading::Declined;
    if (name == "key") {
      // A repeated name keeps its later value.
      std::string_view stored;
      if (in.peek() == '"') {
        if (!in.string(stored, key_scratch)) return CachedReading::Declined;
        key_matches = stored == key;
      } else {
        if (!in.skip_value(1)) return CachedReading::Declined;
        key_matches = false;
      }
    } else if (name == "response") {
      if (has_response || !read_response(in, 1)) return CachedReading::Declined;
      has_response = true;
    } else if (!in.skip_value(1)) {
      return CachedReading::Declined;
    }
    if (!in.after_member(more)) return CachedReading::Declined;
  }
  in.skip_space();
  if (!in.at_end()) return CachedReading::Declined;
  return key_matches && has_response ? CachedReading::Hit : CachedReading::Miss;
}

CachedReading read_cached_response(const ResponseCache& cache, std::string_view key,
                                   const CachedResponseReader& read_response) {
  const std::filesystem::path path = cache_file_path(cache.directory, key);
  const auto bytes = data_detail::read_whole_file(path);
  if (!bytes) return CachedReading::Miss;
  const CachedReading reading = read_cache_entry_text(*bytes, key, read_response);
  if (reading == CachedReading::Hit && cache.max_age && file_age(path) > *cache.max_age) return CachedReading::Miss;
  return reading;
}

}  // namespace query_detail

std::optional<nlohmann::json> cache_lookup(const ResponseCache& cache, std::string_view key) {
  const std::filesystem::path path = cache_file_path(cache.directory, key);
  auto bytes = data_detail::read_whole_file(path);
  if (!bytes) return std::nullopt;
  std::optional<nlohmann::json> response = query_detail::cache_entry_response(*bytes, key);
  if (response && cache.max_age && file_age(path) > *cache.max_age) return std::nullopt;
  return response;
}

void cache_store(const ResponseCache& cache, std::string_view key, const nlohmann::json& response) {
  std::string text;
  try {
    nlohmann::json entry = nlohmann::json::object();
    entry["key"] = key;
    entry["response"] = response;
    text = entry.dump(2);
  } catch (const std::exception&) {
    return;  // a text that is not UTF-8 cannot be printed: nothing is stored
  }
  const std::filesystem::path target = cache_file_path(cache.directory, key);
  // NOTE: never written in place: two writers of one key would splice their
  // entries, and a reader could meet a half-written file that still decodes.
  (void)data_detail::replace_file(temporary_beside(target), target, text, data_detail::Sync::No);
}

}  // namespace vornalis
