#include "query/query_arguments.hpp"

#include <fmt/format.h>

#include "lib/export_frame.hpp"

namespace vornalis::capi {

std::expected<std::vector<std::string_view>, std::string> object_id_arguments(const char* const* object_ids,
                                                                              std::size_t n_objects) {
  if (n_objects == 0) return std::unexpected(std::string("at least one object_id is required"));
  for (std::size_t i = 0; i < n_objects; ++i)
    if (object_ids[i] == nullptr) return std::unexpected(fmt::format("null object_id at index {}", i));
  std::vector<std::string_view> ids;
  ids.reserve(n_objects);
  for (std::size_t i = 0; i < n_objects; ++i) {
    const std::string_view id = object_ids[i];
    if (auto problem = utf8_problem(id))
      return std::unexpected(fmt::format("invalid UTF-8 in object_id[{}]: {}", i, *problem));
    ids.push_back(id);
  }
  return ids;
}

}  // namespace vornalis::capi
