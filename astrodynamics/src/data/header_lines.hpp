// The response-header lines of one HTTP transfer, as the transport hands them
// over one by one, reduced to the two headers the data directory reads.
#pragma once

#include "vornalis/data/http.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vornalis::data_detail {

// Header lines of the latest response block (a redirect or an interim
// response starts a new block with its status line).
struct HeaderLines {
  std::optional<std::string> content_length;
  std::optional<std::string> last_modified;
  bool has_location = false;

  // One line as received, its line end included or not.
  void add(std::string_view line);
  HttpHeaders parsed() const;
};

// The line without the optional white space (and line end) around it.
std::string_view trim_ows(std::string_view s);

}  // namespace vornalis::data_detail
