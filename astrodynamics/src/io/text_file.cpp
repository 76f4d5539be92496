/*
 * Buffers text on its way to a temporary file and maps whole files for reading. BufferedWriter
 * goes through create, appends and close, keeping the first failure; commit_file then renames the
 * result.
 */
#include "io/text_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vornalis::detail {
std::string describe_os_error(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

std::expected<void, std::string> commit_file(ReplacingFile& file, std::string_view create_failure) {
  if (auto moved = file.commit(); !moved) return std::unexpected(std::string(create_failure) + describe_os_error(moved.error()));
  return {};
}

BufferedWriter::~BufferedWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> BufferedWriter::create(ReplacingFile& file, std::size_t capacity) {
  const auto fd = file.create_new();
  if (!fd) return std::unexpected(describe_os_error(fd.error()));
  fd_ = *fd;
  capacity_ = capacity;
  // The spare 256 bytes absorb a small overshoot, since draining happens only after an append.
  buffer_.reserve(capacity + 256);
  return {};
}

bool BufferedWriter::drain() {
  const char* p = buffer_.data();
  std::size_t n = buffer_.size();
  // A write may take only part: of 100 bytes, 60 may go first and 40 on the next pass.
  while (n > 0 && failure_.empty()) {
    const ssize_t k = ::write(fd_, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      failure_ = describe_os_error(errno);
    } else if (k == 0) {
      failure_ = "failed to write whole buffer";
    } else {
      p += k;
      n -= static_cast<std::size_t>(k);
    }
  }
  // Emptied after a failure too, so the buffer does not grow while the caller carries on.
  buffer_.clear();
  return failure_.empty();
}

std::expected<void, std::string> BufferedWriter::close() {
  drain();
  const int rc = ::close(fd_);
  const int e = errno;
  // Keeps the destructor from closing the descriptor twice.
  fd_ = -1;
  if (!failure_.empty()) return std::unexpected(failure_);
  if (rc != 0) return std::unexpected(describe_os_error(e));
  return {};
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

std::expected<void, int> MappedFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  size_ = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file keeps a null pointer.
  if (size_ > 0) {
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      const int e = errno;
      ::close(fd);
      size_ = 0;
      return std::unexpected(e);
    }
    // The mapping stays valid after the descriptor is closed.
    data_ = p;
  }
  ::close(fd);
  return {};
}

}  // namespace vornalis::detail
