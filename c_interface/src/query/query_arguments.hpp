// Arguments every query export shares, read in the order the exports check
// them: the list of object identifiers, then the cache directory.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/export_frame.hpp"
#include "vornalis/query/response_cache.hpp"

namespace vornalis::capi {

// The entries of a list argument as texts, `word` naming one entry: every
// entry tested for NULL ("null {word} at index {i}") before any is read as
// UTF-8 ("invalid UTF-8 in {word}[{i}]: ..."). A failure is the message of a
// refused argument (-1).
std::expected<std::vector<std::string_view>, std::string> text_list_argument(const char* const* texts, std::size_t n,
                                                                             std::string_view word);

// The identifiers: at least one ("at least one object_id is required"), then
// `text_list_argument` of "object_id".
std::expected<std::vector<std::string_view>, std::string> object_id_arguments(const char* const* object_ids,
                                                                              std::size_t n_objects);

// The cache of a directory argument: none for NULL, created when missing;
// "invalid UTF-8 in cache_dir: ..." for a directory that is not UTF-8.
inline std::expected<std::optional<ResponseCache>, std::string> cache_of(const char* cache_dir) {
  if (cache_dir == nullptr) return std::nullopt;
  const auto dir = utf8_argument(cache_dir, "cache_dir");
  if (!dir) return std::unexpected(dir.error());
  return cache_settings_for_dir(*dir);
}

}  // namespace vornalis::capi
