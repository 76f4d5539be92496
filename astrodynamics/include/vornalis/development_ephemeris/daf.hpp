// NAIF Double precision Array File (DAF): the container of SPK and binary PCK
// kernels. Opens the file, checks its file record, walks the chain of summary
// records and copies arrays of 8-byte words out of it in host byte order. It
// knows nothing of what the arrays mean.
// Layout: NAIF DAF Required Reading (file record, summary records, word addresses).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "vornalis/data/data_error.hpp"

namespace vornalis {

// Record 1 of the file, integers in host order, text fields as stored.
struct DafFileRecord {
  std::array<char, 8> locidw{};  // "DAF/" and the kind, such as "DAF/SPK "
  std::int32_t nd = 0;           // doubles per summary
  std::int32_t ni = 0;           // integers per summary
  std::array<char, 60> locifn{};
  std::int32_t fward = 0;  // record number of the first summary record
  std::int32_t bward = 0;
  std::int32_t free = 0;
  std::array<char, 8> locfmt{};  // "LTL-IEEE" or "BIG-IEEE"
  std::array<char, 603> prenul{};
  std::array<char, 28> ftpstr{};
  std::array<char, 297> pstnul{};
};

// One record of the summary chain: the three control words in host order and
// the 1000 bytes of packed summaries still in file byte order.
struct DafSummaryRecord {
  double next = 0.0;
  double prev = 0.0;
  double nsum = 0.0;
  std::array<unsigned char, 1000> raw{};
};

// A summary as the kernel readers lay it out (ND = 2, NI = 5 or 6): the covered
// interval in TDB seconds past J2000, then six integers whose meaning belongs
// to the kernel kind (the sixth is padding in a PCK).
struct DafSummary {
  double start_et = 0.0;
  double end_et = 0.0;
  std::array<std::int32_t, 6> ints{};
};

class DafFile {
 public:
  // Takes ownership of `fd`, an open readable file, and closes it before
  // returning. On success the file stays mapped, read-only, for the life of the
  // DafFile.
  static std::expected<DafFile, DafError> open(int fd);

  DafFile(DafFile&& other) noexcept;
  DafFile& operator=(DafFile&& other) noexcept;
  DafFile(const DafFile&) = delete;
  DafFile& operator=(const DafFile&) = delete;
  ~DafFile();

  const DafFileRecord& file_record() const { return record_; }
  bool little_endian() const { return little_endian_; }
  std::size_t size_bytes() const { return size_; }

  // The summary chain from FWARD, in chain order.
  std::expected<std::vector<DafSummaryRecord>, DafError> read_summary_records() const;

  // Words first ..= last (1-based addresses) as host-order doubles.
  std::expected<std::vector<double>, DafError> read_array(std::int32_t first, std::int32_t last) const;

 private:
  DafFile() = default;
  void release() noexcept;

  const unsigned char* base_ = nullptr;
  std::size_t mapped_ = 0;  // bytes mapped (one for an empty file)
  std::size_t size_ = 0;    // file length in bytes
  DafFileRecord record_;
  bool little_endian_ = true;
};

// The summaries packed in one summary record: NSUM clamped into a 32-bit count
// (NaN and negative counts give none). More than 25 summaries do not fit in a
// record; decoding the 26th runs out of bytes and fails with `Decode`.
std::expected<std::vector<DafSummary>, DafError> decode_daf_summaries(const DafSummaryRecord& record,
                                                                      bool little_endian);

// Every summary of a kernel file, summary records in chain order: what the SPK
// and binary PCK readers build their segments from. Beyond the chain's own
// checks, a file record whose FWARD is 0 and a summary record whose NSUM is
// negative or not a number are refused: a kernel names at least its first
// summary record and counts the summaries in each, so either is a damaged
// file, which would otherwise load as one without segments.
std::expected<std::vector<DafSummary>, DafError> read_kernel_summaries(const DafFile& daf);

}  // namespace vornalis
