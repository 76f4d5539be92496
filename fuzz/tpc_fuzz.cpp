// libFuzzer target of the text PCK reader: any byte string is read as a kernel
// file. A parse error is a valid outcome; a crash or a sanitizer report is not.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "vornalis/development_ephemeris/tpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("tpc_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done == size) {
    // The reader opens by path; the memory file has one under /proc.
    const auto parsed = vornalis::TextPck::parse("/proc/self/fd/" + std::to_string(fd));
    if (!parsed) (void)parsed.error().message();
  }
  ::close(fd);
  return 0;
}
