// The two decodings a download's body may pass through before it is
// installed: one gzip stream, or the regular-file member of a gzip tar
// archive. Neither creates a file itself: the decoded bytes go to the
// caller's output, so the same code runs on a transfer and on bytes in memory.
#pragma once

#include "vornalis/data/data_error.hpp"
#include "vornalis/data/download.hpp"

#include <zlib.h>

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct archive;

namespace vornalis::data_detail {

DataError io_error(std::string description);
DataError cancelled();
bool is_set(const CancelFlag& flag);

// Receives decoded bytes in order; a failure (the system's description)
// stops the decoding.
using ByteOutput = std::function<std::expected<void, std::string>(std::span<const char>)>;

// One gzip member fed in pieces of any size, its CRC-32 and length checked.
// Bytes after the member's trailer are not part of the file and are passed over.
class GunzipStream {
 public:
  // `out_chunk`: the most bytes handed to the output at once.
  explicit GunzipStream(std::size_t out_chunk = std::size_t{1} << 20) : out_chunk_(out_chunk) {}
  GunzipStream(const GunzipStream&) = delete;
  GunzipStream& operator=(const GunzipStream&) = delete;
  ~GunzipStream();

  std::expected<void, DataError> start();
  std::expected<void, DataError> feed(std::span<const char> bytes, const ByteOutput& out, const CancelFlag& cancel);
  // Whether the member's trailer was reached: a body that ends before it is damaged.
  bool ended() const noexcept { return ended_; }

 private:
  std::size_t out_chunk_;
  z_stream zs_{};
  bool inflating_ = false;
  bool ended_ = false;
  std::vector<char> out_;
};

// Where a member's content goes: `open` once the member is found, its bytes
// in order, then `finish`.
class MemberOutput {
 public:
  virtual ~MemberOutput() = default;
  virtual std::expected<void, std::string> open() = 0;
  virtual std::expected<void, std::string> write(std::span<const char> bytes) = 0;
  virtual std::expected<void, std::string> finish() = 0;
};

struct ArchiveCloser {
  void operator()(archive* a) const;
};
using ArchiveReader = std::unique_ptr<archive, ArchiveCloser>;

// A reader of tar archives and the gzip filter, not yet opened; null when none
// can be made.
ArchiveReader tar_gz_reader();
// The reader's description of its last failure.
std::string archive_text(archive* a);

// Reads the opened archive and copies the first regular file whose last path
// component equals `member` to `out`. Nothing from the archive decides where
// anything is written: paths, links and device entries are never created. A
// bare tar is refused: the archive is always gzip-compressed. `url` names the
// archive in the error of a missing member.
std::expected<void, DataError> copy_tar_member(archive* opened, std::string_view url, const std::string& member,
                                               MemberOutput& out, const CancelFlag& cancel);

}  // namespace vornalis::data_detail
