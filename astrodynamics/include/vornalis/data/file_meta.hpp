// The sidecar of a downloaded data file: where it came from, when, and what
// the server said about it. It lies beside the file, named after it with
// ".meta.json" appended, and is what the freshness check compares against.
#pragma once

#include "vornalis/data/data_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornalis {

struct FileMeta {
  std::string url;                             // as in the catalogue, not after redirects
  std::uint64_t downloaded_at = 0;             // whole seconds since 1970-01-01 00:00:00 UTC
  std::optional<std::uint64_t> content_length;  // of the response body (compressed size for gzip or tar)
  std::optional<std::string> last_modified;    // the header text, never parsed
  std::string md5;                             // of the installed content, lowercase hex

  friend bool operator==(const FileMeta&, const FileMeta&) = default;
};

// The sidecar text: seven lines, keys in field order, no final line feed.
std::string write_file_meta(const FileMeta& meta);

// Parses a sidecar text: an object (unknown keys skipped, known keys at most
// once) or an array of the five values. Every failure is `DataError::Io` with
// the reader's description.
std::expected<FileMeta, DataError> parse_file_meta(std::string_view text);

// Reads and parses the sidecar at `path`.
std::expected<FileMeta, DataError> read_file_meta(const std::filesystem::path& path);

// The sidecar path of a data file: the file's path with ".meta.json" appended.
std::filesystem::path sidecar_path(const std::filesystem::path& file);

}  // namespace vornalis
