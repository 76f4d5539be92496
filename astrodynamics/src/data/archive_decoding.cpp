/*
 * Unpacks gzip streams and members of gzip-compressed tar archives, passing the plain bytes to an
 * output the caller supplies. GunzipStream must be started before it is fed; its z_stream carries
 * the decoding state from one piece to the next, and one buffer serves all output. copy_tar_member
 * walks the entries of a reader that is already open and drives the output through open, write and
 * finish for the first match. Failures of zlib, libarchive or the output come back as DataError
 * values.
 */
#include "data/archive_decoding.hpp"

#include "data/file_io.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <optional>

namespace vornalis::data_detail {
namespace {

constexpr std::size_t kChunk = 1 << 20;  // member copies

// The last normal component of an archive path, or nothing when the path ends
// in ".." or has no normal component. "." and empty components do not count.
std::optional<std::string_view> last_normal_component(std::string_view path) {
  std::optional<std::string_view> last;
  // The last component that counts decides: "a/../b" gives "b", "a/b/./" gives "b", and "a/b/.."
  // gives nothing, as the ".." clears the name before it.
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    last = part == ".." ? std::nullopt : std::optional<std::string_view>(part);
  }
  return last;
}

}  // namespace

DataError io_error(std::string description) { return DataError{DataError::Io{std::move(description)}}; }
DataError cancelled() { return DataError{DataError::Cancelled{}}; }
// A null flag means that the work cannot be cancelled. Relaxed order is enough, as no other data
// is read on the strength of the flag.
bool is_set(const CancelFlag& flag) { return flag && flag->load(std::memory_order_relaxed); }

GunzipStream::~GunzipStream() {
  // inflateEnd may only follow a successful inflateInit2, which `inflating_` records.
  if (inflating_) inflateEnd(&zs_);
}

std::expected<void, DataError> GunzipStream::start() {
  // 16 + MAX_WBITS: a gzip wrapper only, with its CRC-32 and length checked.
  if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return std::unexpected(io_error("cannot start gzip decompression"));
  inflating_ = true;
  out_.assign(out_chunk_, 0);
  return {};
}

std::expected<void, DataError> GunzipStream::feed(std::span<const char> bytes, const ByteOutput& out,
                                                  const CancelFlag& cancel) {
  if (ended_) return {};
  // zlib declares its input pointer without const but does not write through it.
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs_.avail_in = static_cast<uInt>(bytes.size());
  // A full output buffer calls for another round even with all input taken, since zlib may still
  // hold decoded bytes.
  do {
    if (is_set(cancel)) return std::unexpected(cancelled());
    zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
    zs_.avail_out = static_cast<uInt>(out_.size());
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      return std::unexpected(io_error(zs_.msg != nullptr ? std::string("gzip: ") + zs_.msg : "gzip: corrupt stream"));
    const std::size_t produced = out_.size() - zs_.avail_out;
    if (auto r = out(std::span<const char>(out_.data(), produced)); !r) return std::unexpected(io_error(r.error()));
    if (rc == Z_STREAM_END) ended_ = true;
    // Z_BUF_ERROR means no progress was possible with the input at hand. It is no damage: the next
    // feed goes on from here.
    if (rc == Z_BUF_ERROR) break;
  } while (!ended_ && (zs_.avail_in > 0 || zs_.avail_out == 0));
  return {};
}

void ArchiveCloser::operator()(archive* a) const { archive_read_free(a); }

ArchiveReader tar_gz_reader() {
  ArchiveReader a(archive_read_new());
  if (!a) return a;
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  return a;
}

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "damaged archive";
}

std::expected<void, DataError> copy_tar_member(archive* a, std::string_view url, const std::string& member,
                                               MemberOutput& out, const CancelFlag& cancel) {
  bool checked_gzip = false;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(io_error(archive_text(a)));
    // Looked at once, on the first entry. An archive without entries never gets here and ends in
    // the missing-member error.
    if (!checked_gzip) {
      bool gzip = false;
      for (int i = 0; i < archive_filter_count(a); ++i) gzip = gzip || archive_filter_code(a, i) == ARCHIVE_FILTER_GZIP;
      if (!gzip) return std::unexpected(io_error("gzip: invalid gzip header"));
      checked_gzip = true;
    }
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
    if (raw == nullptr) continue;
    const auto last = last_normal_component(raw);
    if (!last || !is_valid_utf8(*last) || *last != member) continue;
    // NOTE: only a regular file's content is installed; a link or device entry
    // of the same name has no content of its own and is passed over.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;

    // The output is opened after the match, so a search that finds nothing leaves it untouched. A
    // read failure or a cancellation below returns without `finish`, which is how the output can
    // tell a partial copy from a whole one.
    if (auto c = out.open(); !c) return std::unexpected(io_error(c.error()));
    std::vector<char> buffer(kChunk, 0);
    for (;;) {
      if (is_set(cancel)) return std::unexpected(cancelled());
      const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
      if (n < 0) return std::unexpected(io_error(archive_text(a)));
      if (n == 0) break;
      if (auto w = out.write(std::span<const char>(buffer.data(), static_cast<std::size_t>(n))); !w)
        return std::unexpected(io_error(w.error()));
    }
    if (auto f = out.finish(); !f) return std::unexpected(io_error(f.error()));
    return {};
  }
  return std::unexpected(DataError{DataError::Http{
      "tarball at " + std::string(url) + " did not contain member '" + member + "'"}});
}

}  // namespace vornalis::data_detail
