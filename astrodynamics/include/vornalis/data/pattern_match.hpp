// Resolution of file-name patterns in the data directory: files published
// under dated names are found as the newest file that fits a pattern.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornalis {

// Whether `name` fits `pattern`, in which '*' stands for any run of bytes
// (the only special character). Inner pieces match at their first occurrence,
// without backtracking; prefix and suffix never overlap.
bool matches_pattern(std::string_view name, std::string_view pattern);

// The file name of the entry of `dir` that fits `pattern` and has the latest
// modification time (of the entry itself, not a link's target; the first
// listed wins a tie), skipping sidecars (".meta.json") and temporary files
// (".tmp"). Nothing when there is none or the directory cannot be read.
std::optional<std::string> find_newest_match(const std::filesystem::path& dir, std::string_view pattern);

}  // namespace vornalis
