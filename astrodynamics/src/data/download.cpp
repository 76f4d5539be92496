/*
 * Fetches a URL into a data file and records the transfer in a JSON sidecar. The response streams
 * through an HTTP sink into a temporary file, gunzipped on the way unless a tar member is wanted;
 * then the archive is stored as received and the member extracted in a second pass. The finished
 * temporary file is hashed, the sidecar is written under its own temporary name, and only then are
 * the two renamed over their targets. Failures come back as DataError, and scope guards remove the
 * temporaries.
 */
#include "vornalis/data/download.hpp"

#include "data/archive_decoding.hpp"
#include "data/file_io.hpp"
#include "vornalis/core/format.hpp"
#include "vornalis/data/file_meta.hpp"

#include <archive.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace vornalis {
namespace {

using data_detail::BufferedFileWriter;
using data_detail::ReplacingFile;
using data_detail::cancelled;
using data_detail::io_error;
using data_detail::is_set;
using data_detail::remove_quietly;
using data_detail::with_extension;

constexpr std::size_t kGzipReadBuffer = 32768;  // archive reads
constexpr std::size_t kDigestChunk = 65536;

// Receives the GET response: prints the size line, creates the temporary file
// and writes the body into it, decompressing a gzip stream on the way.
class BodyToFile final : public HttpSink {
 public:
  BodyToFile(std::string_view name, const std::filesystem::path& tmp, bool gunzip, const CancelFlag& cancel)
      : name_(name), tmp_(tmp), gunzip_(gunzip), cancel_(cancel) {}

  HttpHeaders headers;
  // Set whenever a callback returns false, so that the caller can report the cause and not just a
  // stopped transfer.
  std::optional<DataError> error;

  bool created() const { return created_; }

  bool on_headers(const HttpHeaders& h) override {
    headers = h;
    if (h.content_length) {
      const std::string line = "  " + name_ + " (" +
                               format_fixed(static_cast<double>(*h.content_length) / 1048576.0, 1) + " MB)\n";
      std::fputs(line.c_str(), stderr);
    }
    // The file is opened here rather than in the constructor, so a request that fails before its
    // headers leaves nothing on disk.
    if (auto r = writer_.create(tmp_); !r) return fail(io_error(r.error()));
    created_ = true;
    if (gunzip_)
      if (auto r = gunzip_stream_.start(); !r) return fail(r.error());
    return true;
  }

  bool on_body(std::span<const char> bytes) override {
    if (!gunzip_) {
      // A plain body checks for cancellation once per chunk; the gzip path hands the flag to the
      // decoder instead.
      if (is_set(cancel_)) return fail(cancelled());
      if (auto r = writer_.write(bytes); !r) return fail(io_error(r.error()));
      return true;
    }
    if (auto r = gunzip_stream_.feed(bytes, to_writer_, cancel_); !r) return fail(r.error());
    return true;
  }

  // Ends the body: a gzip stream must have reached its trailer.
  std::expected<void, DataError> finish() {
    // The decoder's state decides whether the body was whole. The writer is closed first and its
    // result dropped, since the truncation is the error worth reporting.
    if (gunzip_ && !gunzip_stream_.ended()) {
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
  data_detail::GunzipStream gunzip_stream_;
  // The lambda holds `this`, so the object must stay where it was built; the non-copyable writer_
  // already rules out copies and moves.
  data_detail::ByteOutput to_writer_ = [this](std::span<const char> bytes) { return writer_.write(bytes); };
};

// The extracted member goes to a file created only once the member is found.
class MemberToFile final : public data_detail::MemberOutput {
 public:
  explicit MemberToFile(const std::filesystem::path& path) : path_(path) {}
  std::expected<void, std::string> open() override { return writer_.create(path_); }
  std::expected<void, std::string> write(std::span<const char> bytes) override { return writer_.write(bytes); }
  std::expected<void, std::string> finish() override { return writer_.finish(); }

 private:
  std::filesystem::path path_;
  BufferedFileWriter writer_;
};

// Reads the gzip tar archive at `archive_path` and writes its member `member`
// to `out_path`.
std::expected<void, DataError> extract_member(const std::filesystem::path& archive_path, std::string_view url,
                                              const std::string& member, const std::filesystem::path& out_path,
                                              const CancelFlag& cancel) {
  auto a = data_detail::tar_gz_reader();
  if (!a) return std::unexpected(io_error("cannot start the archive reader"));
  if (archive_read_open_filename(a.get(), archive_path.c_str(), kGzipReadBuffer) != ARCHIVE_OK)
    return std::unexpected(io_error(data_detail::archive_text(a.get())));
  MemberToFile out(out_path);
  return data_detail::copy_tar_member(a.get(), url, member, out, cancel);
}

// Hashes the file in 64 KiB reads and returns lowercase hex, 32 characters for MD5's 16 bytes. It
// reads the file back from disk, so the digest describes the stored content and not the compressed
// transfer.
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
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
  return s.count() > 0 ? static_cast<std::uint64_t>(s.count()) : 0;
}

std::expected<void, DataError> commit(ReplacingFile& file) {
  if (auto r = file.commit(); !r) return std::unexpected(io_error(data_detail::os_error(r.error())));
  return {};
}

// Each step runs only if the one before succeeded. finish syncs by default, so the sidecar's
// content is synced before the caller renames it.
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

  // With a member requested the body is kept compressed, because extract_member reads the gzip
  // layer itself.
  BodyToFile body(name, tmp, gzip && !member, cancel);
  const auto got = http_get(url, policy, body);
  // A callback's own error takes precedence over whatever http_get reports. Without one, a break
  // during the body counts as an I/O error and any other failure as an HTTP error.
  std::optional<DataError> failure = body.error;
  if (!failure && !got) {
    failure = got.error().during_body ? io_error(got.error().description)
                                      : DataError{DataError::Http{"GET " + std::string(url) + ": " +
                                                                  got.error().description}};
  }
  if (!failure && body.created()) {
    if (auto f = body.finish(); !f) failure = f.error();
  }
  // Catches a cancellation raised after the last check during the body.
  if (!failure && is_set(cancel)) failure = cancelled();
  if (failure) {
    // Closes the file before the destructor of `data` unlinks it; if finish already ran, the
    // writer is closed and stays untouched.
    if (body.created()) body.finish();
    return std::unexpected(*failure);
  }

  if (member) {
    ReplacingFile extracted(tmp, with_extension(dest, "extract.tmp"));
    // The archive sits at tmp and the member goes to a second temporary, which then takes over the
    // tmp name, so the steps below treat both cases alike. For dest `eop.csv` the names are
    // `eop.tmp` and `eop.extract.tmp`. The archive is removed whether or not the extraction
    // worked.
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
  // content_length is the header's value, so for a gzip or member download it can differ from the
  // size of the stored file.
  const FileMeta meta{std::string(url), now_unix_seconds(), body.headers.content_length, body.headers.last_modified,
                      *md5};
  // A meta_path of `eop.csv.meta.json` gives `eop.csv.meta.tmp`, which does not clash with the
  // data file's `eop.tmp`.
  ReplacingFile sidecar(meta_path, with_extension(meta_path, "tmp"));
  if (auto w = write_sidecar(sidecar.temporary(), write_file_meta(meta)); !w) return std::unexpected(w.error());
  if (auto m = commit(data); !m) return std::unexpected(m.error());
  if (auto m = commit(sidecar); !m) return std::unexpected(m.error());
  return {};
}

}  // namespace vornalis
