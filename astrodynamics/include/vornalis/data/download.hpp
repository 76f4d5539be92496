// Fetching one catalogue file and installing it in the data directory.
//
// The body streams into a temporary file beside the destination (plain, gzip
// decompressed, or as a gzip tar archive from which one member is read by
// name), its MD5 is recorded, and the file and its sidecar are moved into
// place only when complete. A failed or cancelled download removes what it
// wrote and leaves any previous copy and its sidecar as they were.
#pragma once

#include "vornalis/data/data_error.hpp"
#include "vornalis/data/http.hpp"

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vornalis {

// Shared with other threads; set means "stop the download". Null is no flag.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// url: stored unchanged in the sidecar. name: shown in the size line.
// gzip: the body is one gzip stream (ignored with a member). member: the body
// is a gzip tar archive and only the regular-file entry with this last path
// component is installed. dest and meta_path: the file and its sidecar.
std::expected<void, DataError> download_file(std::string_view url, std::string_view name, bool gzip,
                                             const std::optional<std::string>& member,
                                             const std::filesystem::path& dest,
                                             const std::filesystem::path& meta_path, const CancelFlag& cancel,
                                             const HttpPolicy& policy = {});

}  // namespace vornalis
