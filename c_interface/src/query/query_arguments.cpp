/*
 * Turns C arrays of strings into lists of string views, or into the text of the first problem
 * found. The views borrow the caller's characters, so those strings must outlive the list.
 */
#include "query/query_arguments.hpp"

#include <fmt/format.h>

#include "lib/export_frame.hpp"

namespace vornalis::capi {

std::expected<std::vector<std::string_view>, std::string> text_list_argument(const char* const* texts, std::size_t n,
                                                                             std::string_view word) {
  // This pass is separate so that a NULL wins over bad text: with invalid UTF-8 at index 0 and
  // NULL at index 1, the message names index 1.
  for (std::size_t i = 0; i < n; ++i)
    if (texts[i] == nullptr) return std::unexpected(fmt::format("null {} at index {}", word, i));
  std::vector<std::string_view> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view text = texts[i];
    if (auto problem = utf8_problem(text))
      return std::unexpected(fmt::format("invalid UTF-8 in {}[{}]: {}", word, i, *problem));
    out.push_back(text);
  }
  return out;
}

std::expected<std::vector<std::string_view>, std::string> object_id_arguments(const char* const* object_ids,
                                                                              std::size_t n_objects) {
  if (n_objects == 0) return std::unexpected(std::string("at least one object_id is required"));
  return text_list_argument(object_ids, n_objects, "object_id");
}

}  // namespace vornalis::capi
