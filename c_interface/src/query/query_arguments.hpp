// Arguments every query export shares.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "lib/export_frame.hpp"
#include "vornalis/query/response_cache.hpp"

namespace vornalis::capi {

// The cache of a directory argument: none for NULL, created when missing;
// "invalid UTF-8 in cache_dir: ..." for a directory that is not UTF-8.
inline std::expected<std::optional<ResponseCache>, std::string> cache_of(const char* cache_dir) {
  if (cache_dir == nullptr) return std::nullopt;
  const auto dir = utf8_argument(cache_dir, "cache_dir");
  if (!dir) return std::unexpected(dir.error());
  return cache_settings_for_dir(*dir);
}

}  // namespace vornalis::capi
