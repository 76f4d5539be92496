/*
 * Builds a query's C strings and the array of their pointers, index for index.
 */
#include "native/query_names.hpp"

namespace vornalis::py {

EngineResult<QueryNames> object_id_cstrings(const std::vector<std::string>& names) {
  QueryNames out;
  out.owned.reserve(names.size());
  out.pointers.reserve(names.size());
  for (const auto& name : names) {
    auto c = next_object_id_cstring(name);
    if (!c) return std::unexpected(c.error());
    // Taken before the string moves into `owned`, so it relies on that move keeping the buffer in
    // place.
    out.pointers.push_back(c->get());
    out.owned.push_back(std::move(*c));
  }
  return out;
}

}  // namespace vornalis::py
