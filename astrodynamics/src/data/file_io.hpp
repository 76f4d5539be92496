// Small POSIX file helpers of the data directory and the file writers:
// whole-file reads, a buffered writer that reports the system's description of
// a failure, removal, and files that replace their target whole or not at all.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornalis::data_detail {

inline std::string os_error(int err) { return std::strerror(err); }

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// Whether closing a written file waits until its content is on the disk.
enum class Sync { ToDisk, No };

// Writes through an 8 KiB buffer to a file created (or truncated) with mode
// 0666 before the umask. The file is opened without following a symbolic
// link at its path, so a planted link cannot redirect the write.
class BufferedFileWriter {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  BufferedFileWriter() = default;
  BufferedFileWriter(const BufferedFileWriter&) = delete;
  BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;
  ~BufferedFileWriter();

  std::expected<void, std::string> create(const std::filesystem::path& path);
  std::expected<void, std::string> write(std::span<const char> bytes);
  // Flushes, syncs the content to disk (unless told not to) and closes.
  std::expected<void, std::string> finish(Sync sync = Sync::ToDisk);
  bool is_open() const { return fd_ >= 0; }

 private:
  std::expected<void, std::string> write_through(const char* data, std::size_t n);
  int fd_ = -1;
  std::vector<char> buffer_;
};

// Writes the whole file through a `BufferedFileWriter`.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::span<const char> bytes,
                                            Sync sync);

// Moves `from` over `to` in one step (both in one file system).
std::expected<void, std::string> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `bytes` to `tmp` and renames it over `target`, so that a reader of
// `target` meets the old content or the new, never a mix of two writers or a
// partial write. `tmp` lies beside `target` and belongs to this writer alone;
// it is removed when any step fails.
std::expected<void, std::string> replace_file(const std::filesystem::path& tmp, const std::filesystem::path& target,
                                              std::span<const char> bytes, Sync sync);

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view s);

// Removes a file, ignoring every failure.
void remove_quietly(const std::filesystem::path& path);

// The path with the text after the last '.' of its file name replaced by
// `extension`; a name without '.' (or whose only '.' leads) gets it appended.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

// A file that replaces its target whole or not at all: it is written under a
// temporary name in the target's directory (so that the rename cannot cross
// file systems) and `commit` renames it over the target. Until then the
// target keeps what it held; a failed commit, or leaving the scope without
// one (an error, an exception), removes the temporary file.
// A target that is neither a regular file nor a directory (a device such as
// /dev/null, a FIFO) is written in place instead: a rename would put a
// regular file where the device or pipe stood (a socket fails to open). A
// symbolic link is followed to such a target only when it belongs to the
// superuser or to this process's user, so that a link planted by another
// user still gets replaced, not written through.
class ReplacingFile {
 public:
  ReplacingFile(std::filesystem::path target, std::filesystem::path temporary)
      : target_(std::move(target)), temporary_(std::move(temporary)) {}
  // A temporary name that no other writer of this process uses at the same
  // time: ".{name}.{pid}.{n}.tmp" beside the target.
  explicit ReplacingFile(const std::filesystem::path& target);
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  ~ReplacingFile();

  const std::filesystem::path& temporary() const noexcept { return temporary_; }
  // Creates the temporary file for writing, mode 0666 before the umask; it
  // must not exist yet (nor be a link). For a target written in place (see
  // above), opens the target itself. The descriptor, or the errno.
  std::expected<int, int> create_new();
  // Failure is the errno of the rename; nothing to do for a target written
  // in place.
  std::expected<void, int> commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  bool pending_ = true;
  bool in_place_ = false;
};

}  // namespace vornalis::data_detail
