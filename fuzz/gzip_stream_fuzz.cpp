// libFuzzer target of the gzip decoding of downloads: the first two bytes set
// the size of the pieces the rest arrives in (as a transfer hands the body
// over in pieces of any size) and of the output chunks. The stream is decoded
// so and whole; both must agree on the outcome, and on the decoded bytes when
// the trailer is reached. An error value is a valid outcome; a crash or a sanitizer report is
// not.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "data/archive_decoding.hpp"

namespace {

struct Decoded {
  bool ok = true;
  bool ended = false;
  std::uint64_t length = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
};

Decoded decode(std::span<const char> body, std::size_t piece, std::size_t out_chunk) {
  Decoded d;
  const vornalis::data_detail::ByteOutput out = [&d](std::span<const char> bytes) -> std::expected<void, std::string> {
    d.length += bytes.size();
    d.crc = crc32(d.crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    return {};
  };
  vornalis::data_detail::GunzipStream stream(out_chunk);
  if (!stream.start()) std::abort();
  for (std::size_t at = 0; at < body.size() && d.ok; at += piece)
    d.ok = stream.feed(body.subspan(at, std::min(piece, body.size() - at)), out, nullptr).has_value();
  d.ended = stream.ended();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = std::size_t{1} + data[0];
  const std::size_t out_chunk = 256 * (std::size_t{1} + data[1]);
  const std::span<const char> body(reinterpret_cast<const char*>(data) + 2, size - 2);
  const Decoded pieces = decode(body, piece, out_chunk);
  const Decoded whole = decode(body, body.size() + 1, std::size_t{1} << 16);
  if (pieces.ok != whole.ok || pieces.ended != whole.ended) std::abort();
  if (pieces.ended && (pieces.length != whole.length || pieces.crc != whole.crc)) std::abort();
  return 0;
}
