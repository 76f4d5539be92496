// The observation service's answer read from the response cache straight into
// rows, without building its document: a cached answer of 10^4 objects is some
// 8 MB of printed JSON, and building it would be most of a cached call.
#pragma once

#include <string_view>
#include <vector>

#include "query/response_cache_reader.hpp"
#include "vornalis/observation/observation_row.hpp"

namespace vornalis {

// The entry's text (a cache file's whole content) under `key`: on a hit its
// rows are appended, each equal to what `ades_frame` and `ades_object_to_row`
// give for the entry `cache_lookup` reads. Only an answer that passes the
// answer's checks is read this way: one that fails them (or holds "error", or
// "ADES_DF" twice) is declined, left to those checks. On a miss or a decline
// the rows appended are removed.
query_detail::CachedReading read_cached_ades(std::string_view entry_text, std::string_view key,
                                             std::vector<ObservationRow>& rows);

}  // namespace vornalis
