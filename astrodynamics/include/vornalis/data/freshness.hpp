// Whether the archive copy of a downloaded file changed since its download,
// judged from one HEAD response against the file's sidecar. A file is never
// refreshed by its age.
#pragma once

#include "vornalis/data/data_error.hpp"
#include "vornalis/data/file_meta.hpp"
#include "vornalis/data/http.hpp"

#include <expected>
#include <string_view>

namespace vornalis {

// The decision alone: a length known on both sides that differs, else a date
// text known on both sides that differs in any byte, marks a change.
bool headers_changed(const HttpHeaders& remote, const FileMeta& meta);

// Sends HEAD to `url`; a failed request is `DataError::Http` "HEAD <url>: ...".
std::expected<bool, DataError> is_remote_changed(std::string_view url, const FileMeta& meta,
                                                 const HttpPolicy& policy = {});

}  // namespace vornalis
