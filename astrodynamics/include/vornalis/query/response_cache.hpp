// The on-disk cache of decoded query responses: one JSON file per request
// key in a directory the caller names, never expired by the exports.
//
// NOTE: lookups compare the key stored in the file with the one asked for, so
// keys that share a file name (the name rule folds characters together and
// shortens long keys) never answer for each other; and every key starts with
// its service's word, so that two services never read each other's answers.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornalis {

// The cache settings of one export call.
struct ResponseCache {
  // The directory exactly as the caller gave it; empty: the working directory.
  std::filesystem::path directory;
  // Entries older than this are misses; unset in every cache the exports build.
  std::optional<std::chrono::nanoseconds> max_age;
};

// The settings for a directory, created with its missing parents (mode 0777
// before the umask) when possible; a failure is ignored and only makes later
// lookups miss and stores fail, silently.
ResponseCache cache_settings_for_dir(std::string_view directory);

// Which query a key belongs to.
enum class CacheService { Horizons, HorizonsVectors, Sbdb, SbRadar, MpcObs };

// The service word ("horizons", "horizons_vectors", "sbdb", "sb_radar",
// "mpc_obs"), "|", then the query's own key.
std::string cache_key(CacheService service, std::string_view query_key);

// The entry's file: ASCII letters, digits, "-", "." and "_" of the key kept,
// every other character (code point) one "_", then ".json". A name longer
// than 200 bytes keeps its first 160 bytes, then "-", the 16 hex digits of
// the FNV-1a 64-bit hash of the whole key, and ".json", within the 255 bytes
// a file name may have.
std::filesystem::path cache_file_path(const std::filesystem::path& directory, std::string_view key);

}  // namespace vornalis
