// libFuzzer target of the member extraction of downloaded gzip tar archives:
// the first line of the input names the member, the rest is the archive. An
// error value is a valid outcome; a crash, a sanitizer report, or a member
// copied without being opened and finished is not.
#include <archive.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "data/archive_decoding.hpp"

namespace {

struct CountingOutput final : vornalis::data_detail::MemberOutput {
  int opened = 0;
  bool finished = false;
  std::uint64_t length = 0;
  std::expected<void, std::string> open() override {
    ++opened;
    return {};
  }
  std::expected<void, std::string> write(std::span<const char> bytes) override {
    if (opened != 1 || finished) std::abort();
    length += bytes.size();
    return {};
  }
  std::expected<void, std::string> finish() override {
    if (opened != 1 || finished) std::abort();
    finished = true;
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto end = text.find('\n');
  if (end == std::string_view::npos) return 0;
  const std::string member(text.substr(0, end));
  const std::string_view body = text.substr(end + 1);

  auto a = vornalis::data_detail::tar_gz_reader();
  if (!a) return 0;
  if (archive_read_open_memory(a.get(), body.data(), body.size()) != ARCHIVE_OK) {
    (void)vornalis::data_detail::archive_text(a.get());
    return 0;
  }
  CountingOutput out;
  const auto copied = vornalis::data_detail::copy_tar_member(a.get(), "memory", member, out, nullptr);
  if (copied && (out.opened != 1 || !out.finished)) std::abort();
  if (!copied) (void)copied.error().message();
  return 0;
}
