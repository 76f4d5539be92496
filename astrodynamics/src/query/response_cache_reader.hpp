// The response cache read in one pass: the stored response handed to the
// query's own reader as it is met in the entry's text, for answers large
// enough that building their document is most of a cached call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "query/plain_json.hpp"
#include "vornalis/query/response_cache.hpp"

namespace vornalis::query_detail {

// The stored response of an entry's text (a cache file's whole content) as
// `cache_lookup` reads it, the file's age aside.
std::optional<nlohmann::json> cache_entry_response(std::string_view text, std::string_view key);

// What a one-pass reading of an entry found:
// - Hit: the entry is the key's and its response was read;
// - Miss: what `cache_lookup` finds a miss (no file, another key, no
//   "response", too old), the text read to its end;
// - Declined: the fast decoder or the response's reader declined; the entry
//   is `cache_lookup`'s to read, whatever the response reader kept is void.
enum class CachedReading : std::uint8_t { Hit, Miss, Declined };

// Reads the response at the cursor (a value at nesting `depth`), leaving the
// cursor after it; false declines.
using CachedResponseReader = std::function<bool(PlainJsonCursor& in, int depth)>;

// The entry's text: an object holding "key" and "response" in any order,
// other members skipped. Any other shape, and a repeated "response", is
// declined (`cache_lookup` reads those).
CachedReading read_cache_entry_text(std::string_view text, std::string_view key,
                                    const CachedResponseReader& read_response);

// The key's entry in the cache, as `cache_lookup` finds it.
CachedReading read_cached_response(const ResponseCache& cache, std::string_view key,
                                   const CachedResponseReader& read_response);

}  // namespace vornalis::query_detail
