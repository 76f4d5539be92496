/*
 * Finds the newest directory entry whose name fits a pattern in which '*' stands for any run of
 * characters, even none. matches_pattern splits the pattern at its stars and tests one name;
 * find_newest_match applies it to a single directory without descending. A directory that cannot
 * be opened gives the same empty result as one without a match.
 */
#include "vornalis/data/pattern_match.hpp"

#include "data/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

namespace vornalis {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

bool matches_pattern(std::string_view name, std::string_view pattern) {
  // The text between stars, empty pieces included: "a*b*" gives "a", "b" and "".
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const auto star = pattern.find('*', start);
    pieces.push_back(pattern.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start));
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  if (pieces.size() == 1) return name == pattern;
  const std::string_view prefix = pieces.front();
  const std::string_view suffix = pieces.back();
  // The length test keeps prefix and suffix from sharing characters: "ab*ba" does not match "aba".
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return false;
  const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  std::size_t from = 0;
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    if (pieces[i].empty()) continue;
    // Taking the leftmost occurrence leaves the most room for later pieces, so no backtracking is
    // needed.
    const auto at = middle.find(pieces[i], from);
    if (at == std::string_view::npos) return false;
    from = at + pieces[i].size();
  }
  return true;
}

std::optional<std::string> find_newest_match(const std::filesystem::path& dir, std::string_view pattern) {
  // An empty path is the working directory, as for every other use of the data directory.
  std::unique_ptr<DIR, DirCloser> d(opendir(dir.empty() ? "." : dir.c_str()));
  if (!d) return std::nullopt;
  std::optional<std::string> best;
  timespec best_time{};
  while (const dirent* e = readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!data_detail::is_valid_utf8(name) || !matches_pattern(name, pattern)) continue;
    // Metadata and temporary files are left out even when the pattern fits them.
    if (name.ends_with(".meta.json") || name.ends_with(".tmp")) continue;
    timespec t{};
    struct stat st {};
    // A symbolic link counts with its own time, not its target's. If the call fails the time stays
    // 0 and the entry remains a candidate.
    if (fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) t = st.st_mtim;
    const bool later = t.tv_sec > best_time.tv_sec || (t.tv_sec == best_time.tv_sec && t.tv_nsec > best_time.tv_nsec);
    // On equal times the entry read first stays, and readdir promises no order.
    if (!best || later) {
      best = std::string(name);
      best_time = t;
    }
  }
  return best;
}

}  // namespace vornalis
