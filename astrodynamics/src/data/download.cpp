#include "vornalis/data/download.hpp"

#include "data/file_io.hpp"
#include "vornalis/core/format.hpp"
#include "vornalis/data/file_meta.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace vornalis {
namespace {

using data_detail::BufferedFileWriter;
using data_detail::ReplacingFile;
using data_detail::remove_quietly;
using data_detail::with_extension;

constexpr std::size_t kChunk = 1 << 20;         // body, gzip output and member copies
constexpr std::size_t kGzipReadBuffer = 32768;  // archive reads
constexpr std::size_t kDigestChunk = 65536;

DataError io_error(std::string description) { return DataError{DataError::Io{std::move(description)}}; }
DataError cancelled() { return DataError{DataError::Cancelled{}}; }
bool is_set(const CancelFlag& flag) { return flag && flag->load(std::memory_order_relaxed); }

// The last normal component of an archive path, or nothing when the path ends
// in ".." or has no normal component. "." and empty components do not count.
std::optional<std::string_view> last_normal_component(std::string_view path) {
  std::optional<std::string_view> last;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    last = part == ".." ? std::nullopt : std::optional<std::string_view>(part);
  }
  return last;
}

// Receives the GET response: prints the size line, creates the temporary file
// and writes the body into it, decompressing a gzip stream on the way.
class BodyToFile final : public HttpSink {
 public:
  BodyToFile(std::string_view name, const std::filesystem::path& tmp, bool gunzip, const CancelFlag& cancel)
      : name_(name), tmp_(tmp), gunzip_(gunzip), cancel_(cancel) {}
  ~BodyToFile() override {
    if (inflating_) inflateEnd(&zs_);
  }

  HttpHeaders headers;
  std::optional<DataError> error;

  bool created() const { return created_; }

  bool on_headers(const HttpHeaders& h) override {
    headers = h;
    if (h.content_length) {
      const std::string line = "  " + name_ + " (" +
                               format_fixed(static_cast<double>(*h.content_length) / 1048576.0, 1) + " MB)\n";
      std::fputs(line.c_str(), stderr);
    }
    if (auto r = writer_.create(tmp_); !r) return fail(io_error(r.error()));
    created_ = true;
    if (gunzip_) {
      // 16 + MAX_WBITS: a gzip wrapper only, with its CRC-32 and length checked.
      if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return fail(io_error("cannot start gzip decompression"));
      inflating_ = true;
      out_.assign(kChunk, 0);
    }
    return true;
  }

  bool on_body(std::span<const char> bytes) override {
    if (!gunzip_) {
      if (is_set(cancel_)) return fail(cancelled());
      if (auto r = writer_.write(bytes); !r) return fail(io_error(r.error()));
      return true;
    }
    if (ended_) return true;  // bytes after the gzip member are not part of the file
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs_.avail_in = static_cast<uInt>(bytes.size());
    do {
      if (is_set(cancel_)) return fail(cancelled());
      zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
      zs_.avail_out = static_cast<uInt>(out_.size());
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return fail(io_error(zs_.msg != nullptr ? std::string("gzip: ") + zs_.msg : "gzip: corrupt stream"));
      const std::size_t produced = out_.size() - zs_.avail_out;
      if (auto r = writer_.write(std::span<const char>(out_.data(), produced)); !r) return fail(io_error(r.error()));
      if (rc == Z_STREAM_END) ended_ = true;
      if (rc == Z_BUF_ERROR) break;
    } while (!ended_ && (zs_.avail_in > 0 || zs_.avail_out == 0));
    return true;
  }

  // Ends the body: a gzip stream must have reached its trailer.
  std::expected<void, DataError> finish() {
    if (gunzip_ && !ended_) {
      writer_.finish();
      return std::unexpected(io_error("gzip: unexpected end of stream"));
    }
    if (auto r = writer_.finish(); !r) return std::unexpected(io_error(r.error()));
    return {};
  }

 private:
  bool fail(DataError e) {
    error = std::move(e);
    return false;
  }

  std::string name_;
  std::filesystem::path tmp_;
  bool gunzip_;
  const CancelFlag& cancel_;
  BufferedFileWriter writer_;
  bool created_ = false;
  z_stream zs_{};
  bool inflating_ = false;
  bool ended_ = false;
  std::vector<char> out_;
};

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "damaged archive";
}

// Reads the gzip tar archive at `archive_path` and writes the first regular
// file whose last path component equals `member` to `out_path`. Nothing from
// the archive decides where anything is written: paths, links and device
// entries are never created.
std::expected<void, DataError> extract_member(const std::filesystem::path& archive_path, std::string_view url,
                                              const std::string& member, const std::filesystem::path& out_path,
                                              const CancelFlag& cancel) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return std::unexpected(io_error("cannot start the archive reader"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), kGzipReadBuffer) != ARCHIVE_OK)
    return std::unexpected(io_error(archive_text(a.get())));
  bool checked_gzip = false;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(io_error(archive_text(a.get())));
    if (!checked_gzip) {
      // The archive is always gzip-compressed; a bare tar is not accepted.
      bool gzip = false;
      for (int i = 0; i < archive_filter_count(a.get()); ++i)
        gzip = gzip || archive_filter_code(a.get(), i) == ARCHIVE_FILTER_GZIP;
      if (!gzip) return std::unexpected(io_error("gzip: invalid gzip header"));
      checked_gzip = true;
    }
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
    if (raw == nullptr) continue;
    const auto last = last_normal_component(raw);
    if (!last || !data_detail::is_valid_utf8(*last) || *last != member) continue;
    // NOTE: only a regular file's content is installed; a link or device entry
    // of the same name has no content of its own and is passed over.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;

    BufferedFileWriter writer;
    if (auto c = writer.create(out_path); !c) return std::unexpected(io_error(c.error()));
    std::vector<char> buffer(kChunk, 0);
    for (;;) {
      if (is_set(cancel)) return std::unexpected(cancelled());
      const la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
      if (n < 0) return std::unexpected(io_error(archive_text(a.get())));
      if (n == 0) break;
      if (auto w = writer.write(std::span<const char>(buffer.data(), static_cast<std::size_t>(n))); !w)
        return std::unexpected(io_error(w.error()));
    }
    if (auto f = writer.finish(); !f) return std::unexpected(io_error(f.error()));
    return {};
  }
  return std::unexpected(DataError{DataError::Http{
      "tarball at " + std::string(url) + " did not contain member '" + member + "'"}});
}

std::expected<std::string, DataError> md5_of_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(data_detail::os_error(errno)));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    ::close(fd);
    return std::unexpected(io_error("MD5 digest unavailable"));
  }
  std::vector<unsigned char> chunk(kDigestChunk);
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(io_error(data_detail::os_error(err)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

std::uint64_t now_unix_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() > 0 ? static_cast<std::uint64_t>(s.count()) : 0;
}

std::expected<void, DataError> commit(ReplacingFile& file) {
  if (auto r = file.commit(); !r) return std::unexpected(io_error(data_detail::os_error(r.error())));
  return {};
}

std::expected<void, DataError> write_sidecar(const std::filesystem::path& path, const std::string& text) {
  BufferedFileWriter writer;
  auto r = writer.create(path);
  if (r) r = writer.write(text);
  if (r) r = writer.finish();
  if (!r) return std::unexpected(io_error(r.error()));
  return {};
}

}  // namespace

std::expected<void, DataError> download_file(std::string_view url, std::string_view name, bool gzip,
                                             const std::optional<std::string>& member,
                                             const std::filesystem::path& dest,
                                             const std::filesystem::path& meta_path, const CancelFlag& cancel,
                                             const HttpPolicy& policy) {
  if (is_set(cancel)) return std::unexpected(cancelled());
  // The data file and its sidecar each replace their target only once whole;
  // every early return removes what is left of the temporary files.
  ReplacingFile data(dest, with_extension(dest, "tmp"));
  const std::filesystem::path& tmp = data.temporary();

  BodyToFile body(name, tmp, gzip && !member, cancel);
  const auto got = http_get(url, policy, body);
  std::optional<DataError> failure = body.error;
  if (!failure && !got) {
    failure = got.error().during_body ? io_error(got.error().description)
                                      : DataError{DataError::Http{"GET " + std::string(url) + ": " +
                                                                  got.error().description}};
  }
  if (!failure && body.created()) {
    if (auto f = body.finish(); !f) failure = f.error();
  }
  if (!failure && is_set(cancel)) failure = cancelled();
  if (failure) {
    if (body.created()) body.finish();
    return std::unexpected(*failure);
  }

  if (member) {
    ReplacingFile extracted(tmp, with_extension(dest, "extract.tmp"));
    auto r = extract_member(tmp, url, *member, extracted.temporary(), cancel);
    remove_quietly(tmp);
    if (r) r = commit(extracted);
    if (!r) return std::unexpected(r.error());
  }

  // NOTE: the sidecar is written to its own temporary file before the data
  // file moves, so that a failure at any point leaves neither a partial file
  // nor a partial sidecar, and the previous pair untouched.
  const auto md5 = md5_of_file(tmp);
  if (!md5) return std::unexpected(md5.error());
  const FileMeta meta{std::string(url), now_unix_seconds(), body.headers.content_length, body.headers.last_modified,
                      *md5};
  ReplacingFile sidecar(meta_path, with_extension(meta_path, "tmp"));
  if (auto w = write_sidecar(sidecar.temporary(), write_file_meta(meta)); !w) return std::unexpected(w.error());
  if (auto m = commit(data); !m) return std::unexpected(m.error());
  if (auto m = commit(sidecar); !m) return std::unexpected(m.error());
  return {};
}

}  // namespace vornalis
