// The fuzzer's bytes as an anonymous in-memory file, for loaders that read a
// file descriptor (as the memory-mapped kernel readers do).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace vornalis::fuzz {

// A descriptor holding exactly `size` bytes of `data`, or -1 when none can be
// made; the caller closes it (or hands it to a loader that does).
inline int fd_holding(const char* name, const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

}  // namespace vornalis::fuzz
