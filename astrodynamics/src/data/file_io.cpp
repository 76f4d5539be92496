/*
 * Turns raw POSIX calls into helpers that report failure as a value, either the system's text or
 * the errno. Reads gather a whole file into a string; writes collect in a fixed-size buffer that
 * reaches the descriptor when it would overflow or on finish. Replacement builds on these: content
 * goes under a temporary name, is flushed and closed, and is then renamed over the target, while a
 * destructor removes the temporary if no commit happened. Reads and writes interrupted by a signal
 * are retried.
 */
#include "data/file_io.hpp"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace vornalis::data_detail {

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::string text;
  // NOTE: sized from the file's length first, so that a large file is not
  // copied over and over as the text grows; the reading still runs to the end.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Closes without flushing, so bytes still buffered are lost unless finish ran; that suits a write
// being abandoned.
BufferedFileWriter::~BufferedFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// Call this on a writer with no open file, because fd_ is overwritten without being closed first.
std::expected<void, std::string> BufferedFileWriter::create(const std::filesystem::path& path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd_ < 0) return std::unexpected(os_error(errno));
  buffer_.reserve(kBufferSize);
  return {};
}

std::expected<void, std::string> BufferedFileWriter::write_through(const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

std::expected<void, std::string> BufferedFileWriter::write(std::span<const char> bytes) {
  // With 8000 bytes buffered, 300 more would exceed 8192, so the 8000 go out first and the 300
  // start a new buffer. Flushing first also keeps the order right for a block of 8192 or more,
  // which then bypasses the empty buffer.
  if (buffer_.size() + bytes.size() > kBufferSize) {
    if (auto r = write_through(buffer_.data(), buffer_.size()); !r) return r;
    buffer_.clear();
  }
  if (bytes.size() >= kBufferSize) return write_through(bytes.data(), bytes.size());
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

// The first failure is kept, yet the descriptor is closed in either case and fd_ reset, so neither
// the destructor nor a second call touches it again. A call with no open file succeeds.
std::expected<void, std::string> BufferedFileWriter::finish(Sync sync) {
  if (fd_ < 0) return {};
  auto r = write_through(buffer_.data(), buffer_.size());
  buffer_.clear();
  if (r && sync == Sync::ToDisk && ::fsync(fd_) != 0) r = std::unexpected(os_error(errno));
  if (::close(fd_) != 0 && r) r = std::unexpected(os_error(errno));
  fd_ = -1;
  return r;
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::span<const char> bytes,
                                            Sync sync) {
  BufferedFileWriter writer;
  auto r = writer.create(path);
  if (r) r = writer.write(bytes);
  if (r) r = writer.finish(sync);
  return r;
}

std::expected<void, std::string> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::expected<void, std::string> replace_file(const std::filesystem::path& tmp, const std::filesystem::path& target,
                                              std::span<const char> bytes, Sync sync) {
  ReplacingFile file(target, tmp);
  if (auto r = write_file(file.temporary(), bytes, sync); !r) return r;
  if (auto moved = file.commit(); !moved) return std::unexpected(os_error(moved.error()));
  return {};
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. The bytes
    // E2 82 AC start as 0x2, become 0x82 and end as 0x20AC.
    std::uint32_t cp = c & (0x7Fu >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Each length has a smallest legal code point, so C0 80, which decodes to 0, is refused as
    // overlong.
    const std::uint32_t min = len == 2 ? 0x80u : len == 3 ? 0x800u : 0x10000u;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // A leading dot starts no extension: `.cache` becomes `.cache.tmp`, while `a.tar.gz` becomes
  // `a.tar.tmp`.
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return path.parent_path() / (stem + "." + std::string(extension));
}

ReplacingFile::ReplacingFile(const std::filesystem::path& target) : target_(target) {
  static std::atomic<std::uint64_t> next{0};
  // Relaxed order is enough, since only the uniqueness of the number matters. With n = 0 in
  // process 4321, target `eop.csv` gives `.eop.csv.4321.0.tmp`.
  const std::uint64_t n = next.fetch_add(1, std::memory_order_relaxed);
  std::string name = ".";
  name += target.filename().string();
  for (const std::string& part : {std::to_string(::getpid()), std::to_string(n), std::string("tmp")}) {
    name += '.';
    name += part;
  }
  temporary_ = target.parent_path() / name;
}

ReplacingFile::~ReplacingFile() {
  if (pending_) remove_quietly(temporary_);
}

namespace {

// Whether the target is to be written in place (see ReplacingFile): it exists,
// is neither a regular file nor a directory, and is reached through no link or
// through one of the superuser or of this process's user.
bool written_in_place(const std::filesystem::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    // Here st describes the link itself; the stat below overwrites it with what the link leads to.
    // A dangling link returns false and so gets replaced.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
    if (::stat(target.c_str(), &st) != 0) return false;
  }
  return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

}  // namespace

std::expected<int, int> ReplacingFile::create_new() {
  if (written_in_place(target_)) {
    // NOTE: opening a FIFO for writing waits for its reader, as a shell's
    // redirection does.
    const int fd = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    struct stat st {};
    // A regular file put there since the check is replaced as any other.
    if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
      // The destructor must now leave the temporary name alone, and commit has nothing to rename.
      // The caller owns the returned descriptor.
      in_place_ = true;
      pending_ = false;
      return fd;
    }
    ::close(fd);
  }
  const int fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

std::expected<void, int> ReplacingFile::commit() {
  if (in_place_) return {};
  // Cleared before the rename because both outcomes settle the temporary: it becomes the target or
  // is removed below. The errno is saved ahead of that removal, which may change it.
  pending_ = false;
  if (::rename(temporary_.c_str(), target_.c_str()) == 0) return {};
  const int err = errno;
  remove_quietly(temporary_);
  return std::unexpected(err);
}

}  // namespace vornalis::data_detail
