/*
 * Decides whether a remote copy differs from the stored one by sending a HEAD request and
 * comparing its length and modification headers with the saved metadata.
 */
#include "vornalis/data/freshness.hpp"

namespace vornalis {

bool headers_changed(const HttpHeaders& remote, const FileMeta& meta) {
  // A header missing on either side is skipped, so two sides with no header in common count as
  // unchanged.
  if (remote.content_length && meta.content_length && *remote.content_length != *meta.content_length) return true;
  if (remote.last_modified && meta.last_modified && *remote.last_modified != *meta.last_modified) return true;
  return false;
}

std::expected<bool, DataError> is_remote_changed(std::string_view url, const FileMeta& meta,
                                                 const HttpPolicy& policy) {
  const auto headers = http_head(url, policy);
  if (!headers) return std::unexpected(DataError{DataError::Http{"HEAD " + std::string(url) + ": " + headers.error()}});
  return headers_changed(*headers, meta);
}

}  // namespace vornalis
