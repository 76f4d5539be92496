// Small POSIX file helpers of the data directory: whole-file reads, a buffered
// writer that reports the system's description of a failure, and removal.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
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

}  // namespace vornalis::data_detail
