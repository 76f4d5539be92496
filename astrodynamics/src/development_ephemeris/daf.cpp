/*
 * Maps a DAF file into memory and decodes its file record, its chain of summary records and its
 * arrays of doubles. open checks the file record and stores the byte order and size that the
 * readers rely on. read_kernel_summaries follows the chain and splits its records into summaries,
 * whose addresses are what read_array takes. The mapping has one owner at a time, and results are
 * copied out of it, so they outlive the DafFile.
 */
#include "vornalis/development_ephemeris/daf.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace vornalis {
namespace {

constexpr std::size_t kRecordBytes = 1024;
// One summary is two doubles and six 32-bit integers: 2 * 8 + 6 * 4 = 40.
constexpr std::size_t kSummaryBytes = 40;
// Summaries start after the three doubles next, prev and nsum.
constexpr std::size_t kSummaryOffset = 24;

DafError io_error(int err) { return DafError{DafError::Io{std::system_category().message(err)}}; }

DafError invalid_format(std::string text) { return DafError{DafError::InvalidFormat{std::move(text)}}; }

// T must be 4 or 8 bytes wide. The copy through memcpy allows any alignment of p, and the bytes
// are swapped only when file and host order differ.
template <class T>
T load(const unsigned char* p, bool little_endian) {
  using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
  Bits bits;
  std::memcpy(&bits, p, sizeof bits);
  if (little_endian != (std::endian::native == std::endian::little)) bits = std::byteswap(bits);
  return std::bit_cast<T>(bits);
}

// Where a byte string stops being UTF-8, in the terms of the error it becomes:
// the length of the valid prefix and of the invalid sequence after it (absent
// when the string ends inside a sequence). Well-formed UTF-8 per RFC 3629.
std::optional<DafError::Utf8> utf8_error(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  const auto cont = [](unsigned char c) { return c >= 0x80 && c <= 0xBF; };
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      // The narrowed second byte excludes overlong forms after E0 and the surrogates U+D800 to
      // U+DFFF after ED.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      // Likewise F0 may not begin an overlong form, and F4 may not go beyond U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // A stray continuation byte, or a lead byte that can begin no valid sequence (C0, C1, F5 and
      // up).
      return DafError::Utf8{i, 1};
    }
    for (std::size_t k = 1; k < width; ++k) {
      // The bytes 41 E2 82 end inside a sequence: the valid prefix is 1 and no error length is
      // given.
      if (i + k >= n) return DafError::Utf8{i, std::nullopt};
      const unsigned char b = s[i + k];
      const bool ok = k == 1 ? (b >= lo && b <= hi) : cont(b);
      // k is the number of bytes that were still acceptable: 41 E2 28 gives prefix 1 and length 1,
      // E2 82 28 gives prefix 0 and length 2.
      if (!ok) return DafError::Utf8{i, static_cast<std::uint8_t>(k)};
    }
    i += width;
  }
  return std::nullopt;
}

template <std::size_t N>
std::array<char, N> field(const unsigned char* record, std::size_t offset) {
  std::array<char, N> out;
  std::memcpy(out.data(), record + offset, N);
  return out;
}

// A text field that must hold nothing but NUL characters.
std::optional<DafError> check_all_nul(const unsigned char* p, std::size_t n, const char* name) {
  // NUL bytes are valid UTF-8, so this test only decides which error a bad field reports.
  if (auto bad = utf8_error(p, n)) return DafError{*bad};
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return invalid_format(fmt::format("{} is not all zeros.", name));
  return std::nullopt;
}

// A stored double used as a record number or a count: clamped into the
// unsigned 32-bit range and truncated; NaN gives 0.
std::uint32_t to_u32_count(double x) {
  if (std::isnan(x) || x <= 0.0) return 0;
  // Casting a double outside the target range is undefined, so large values are cut off before the
  // cast.
  if (x >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(x);
}

}  // namespace

// Takes ownership of fd and closes it on success and failure alike; the caller must not use it
// afterwards.
std::expected<DafFile, DafError> DafFile::open(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(io_error(err));
  }
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (st.st_size < 0 || length > std::numeric_limits<std::size_t>::max() / 2) {
    ::close(fd);
    return std::unexpected(io_error(EFBIG));
  }
  DafFile daf;
  daf.size_ = static_cast<std::size_t>(length);
  // NOTE: an empty file maps one byte, so that the size check below, not mmap,
  // reports it.
  daf.mapped_ = daf.size_ == 0 ? 1 : daf.size_;
  // The mapping stays valid after the descriptor is closed. The file must not shrink while it is
  // mapped, or access beyond its new end raises SIGBUS.
  void* base = ::mmap(nullptr, daf.mapped_, PROT_READ, MAP_SHARED, fd, 0);
  const int map_err = errno;
  ::close(fd);
  if (base == MAP_FAILED) return std::unexpected(io_error(map_err));
  // From here the destructor of daf unmaps the file on each early return.
  daf.base_ = static_cast<const unsigned char*>(base);

  if (daf.size_ < kRecordBytes) return std::unexpected(invalid_format("File is smaller than one DAF record (1024 bytes)."));
  const unsigned char* rec = daf.base_;
  // LOCFMT is text and reads the same in either byte order, so it is settled before the first
  // integer is loaded.
  if (auto bad = utf8_error(rec + 88, 8)) return std::unexpected(DafError{*bad});
  if (std::memcmp(rec + 88, "LTL-IEEE", 8) == 0) {
    daf.little_endian_ = true;
  } else if (std::memcmp(rec + 88, "BIG-IEEE", 8) == 0) {
    daf.little_endian_ = false;
  } else {
    return std::unexpected(invalid_format("LOCFMT is not one of 'LTL-IEEE' or 'BIG-IEEE'."));
  }
  const bool le = daf.little_endian_;
  DafFileRecord& r = daf.record_;
  // The fields follow one another without gaps and fill the record: the last starts at 727 and 727
  // + 297 = 1024.
  r.locidw = field<8>(rec, 0);
  r.nd = load<std::int32_t>(rec + 8, le);
  r.ni = load<std::int32_t>(rec + 12, le);
  r.locifn = field<60>(rec, 16);
  r.fward = load<std::int32_t>(rec + 76, le);
  r.bward = load<std::int32_t>(rec + 80, le);
  r.free = load<std::int32_t>(rec + 84, le);
  r.locfmt = field<8>(rec, 88);
  r.prenul = field<603>(rec, 96);
  r.ftpstr = field<28>(rec, 699);
  r.pstnul = field<297>(rec, 727);

  if (auto bad = utf8_error(rec, 8)) return std::unexpected(DafError{*bad});
  // Only the family prefix is required here; the kind of kernel is left to the caller, as
  // BpcData::load does with "DAF/PCK".
  if (std::memcmp(rec, "DAF/", 4) != 0) return std::unexpected(invalid_format("LOCIDW does not start with 'DAF/'."));
  if (auto bad = check_all_nul(rec + 96, 603, "PRENUL")) return std::unexpected(*bad);
  if (auto bad = check_all_nul(rec + 727, 297, "PSTNUL")) return std::unexpected(*bad);
  return daf;
}

// The source is left with a null base, so its destructor unmaps nothing.
DafFile::DafFile(DafFile&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      size_(std::exchange(other.size_, 0)),
      record_(other.record_),
      little_endian_(other.little_endian_) {}

DafFile& DafFile::operator=(DafFile&& other) noexcept {
  // Without this test a self-assignment would unmap the file and then keep nothing.
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    size_ = std::exchange(other.size_, 0);
    record_ = other.record_;
    little_endian_ = other.little_endian_;
  }
  return *this;
}

DafFile::~DafFile() { release(); }

void DafFile::release() noexcept {
  // Uses mapped_ rather than size_, because the two differ for an empty file.
  if (base_ != nullptr) ::munmap(const_cast<unsigned char*>(base_), mapped_);
  base_ = nullptr;
  mapped_ = 0;
}

std::expected<std::vector<DafSummaryRecord>, DafError> DafFile::read_summary_records() const {
  std::vector<DafSummaryRecord> chain;
  const std::uint64_t n_records = size_ / kRecordBytes;
  // Record numbers start at 1, hence the extra slot. The size check in the loop keeps r within it.
  std::vector<bool> visited(static_cast<std::size_t>(n_records) + 1, false);
  // NOTE: FWARD is read as the unsigned record number it stands for, so a
  // negative value names a record far beyond any file and is refused below.
  auto r = static_cast<std::uint32_t>(record_.fward);
  while (r != 0) {
    // Record 2 covers bytes 1024 to 2048. The arithmetic is in 64 bits because r can be any 32-bit
    // value.
    const std::uint64_t begin = (std::uint64_t{r} - 1) * kRecordBytes;
    const std::uint64_t end = std::uint64_t{r} * kRecordBytes;
    if (end > size_)
      return std::unexpected(
          invalid_format(fmt::format("Record {} at offset {}..{} exceeds file size {}", r, begin, end, size_)));
    // Without this a chain that leads back to itself would never end.
    if (visited[r])
      return std::unexpected(invalid_format(fmt::format("Summary record {} is reached twice in the summary chain", r)));
    visited[r] = true;
    const unsigned char* p = base_ + begin;
    DafSummaryRecord s;
    s.next = load<double>(p, little_endian_);
    s.prev = load<double>(p + 8, little_endian_);
    s.nsum = load<double>(p + 16, little_endian_);
    // The summaries stay undecoded here, so whoever decodes them must pass this file's byte order.
    std::memcpy(s.raw.data(), p + kSummaryOffset, s.raw.size());
    chain.push_back(s);
    // A next of 0 ends the chain, and so does a negative value or NaN.
    r = to_u32_count(s.next);
  }
  return chain;
}

// Addresses count 8-byte words from 1, and last is included: 1..128 is bytes 0 to 1024.
std::expected<std::vector<double>, DafError> DafFile::read_array(std::int32_t first, std::int32_t last) const {
  if (first < 1)
    return std::unexpected(invalid_format(fmt::format("Array range {}..{} starts before address 1", first, last)));
  // A last one below first is allowed and means an empty array: 5..4 returns no words.
  if (std::int64_t{last} < std::int64_t{first} - 1)
    return std::unexpected(invalid_format(fmt::format("Array range {}..{} ends before it starts", first, last)));
  const std::uint64_t begin = static_cast<std::uint64_t>(first - 1) * 8;
  const std::uint64_t end = static_cast<std::uint64_t>(std::int64_t{last}) * 8;
  if (end > size_)
    return std::unexpected(invalid_format(
        fmt::format("Array range {}..{} (bytes {}..{}) exceeds file size {}", first, last, begin, end, size_)));
  const auto n = static_cast<std::size_t>(std::int64_t{last} - first + 1);
  std::vector<double> words(n);
  const unsigned char* p = base_ + begin;
  if (little_endian_ == (std::endian::native == std::endian::little)) {
    // The guard avoids handing memcpy the pointer of an empty vector, which may be null.
    if (n > 0) std::memcpy(words.data(), p, n * 8);
  } else {
    for (std::size_t i = 0; i < n; ++i) words[i] = load<double>(p + 8 * i, little_endian_);
  }
  return words;
}

std::expected<std::vector<DafSummary>, DafError> decode_daf_summaries(const DafSummaryRecord& record,
                                                                      bool little_endian) {
  const std::uint32_t count = to_u32_count(record.nsum);
  std::vector<DafSummary> out;
  // The reservation is capped by what raw can hold, so a huge count does not ask for a huge
  // allocation.
  out.reserve(std::min<std::size_t>(count, record.raw.size() / kSummaryBytes));
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = std::size_t{i} * kSummaryBytes;
    // A count larger than the record can hold is an error; the summaries decoded so far are not
    // returned.
    if (at + kSummaryBytes > record.raw.size()) {
      // The decoder reads the start epoch first: its eight bytes are what is missing.
      const std::size_t have = at < record.raw.size() ? record.raw.size() - at : 0;
      return std::unexpected(DafError{DafError::Decode{8 - std::min<std::size_t>(have, 8)}});
    }
    const unsigned char* p = record.raw.data() + at;
    DafSummary s;
    s.start_et = load<double>(p, little_endian);
    s.end_et = load<double>(p + 8, little_endian);
    // The integers follow the two doubles, at offsets 16, 20 and so on up to 36.
    for (std::size_t k = 0; k < 6; ++k) s.ints[k] = load<std::int32_t>(p + 16 + 4 * k, little_endian);
    out.push_back(s);
  }
  return out;
}

std::expected<std::vector<DafSummary>, DafError> read_kernel_summaries(const DafFile& daf) {
  // Refused here because read_summary_records alone would return an empty chain without an error.
  if (daf.file_record().fward == 0) return std::unexpected(invalid_format("FWARD is 0: the file names no summary record"));
  auto chain = daf.read_summary_records();
  if (!chain) return std::unexpected(std::move(chain.error()));
  std::vector<DafSummary> summaries;
  // Repeats the steps of the chain walk only to name the record in the error below.
  auto r = static_cast<std::uint32_t>(daf.file_record().fward);
  for (const DafSummaryRecord& record : *chain) {
    // The negation catches NaN as well as negative values. to_u32_count would turn both into 0 and
    // the record would pass as empty.
    if (!(record.nsum >= 0.0))
      return std::unexpected(
          invalid_format(fmt::format("Summary record {} counts NSUM = {} summaries, not a count", r, record.nsum)));
    auto decoded = decode_daf_summaries(record, daf.little_endian());
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // Keeps the order of the chain, on which the precedence of segments in BpcData depends.
    summaries.insert(summaries.end(), decoded->begin(), decoded->end());
    r = to_u32_count(record.next);
  }
  return summaries;
}

}  // namespace vornalis
