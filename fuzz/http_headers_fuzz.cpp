// libFuzzer target of the response-header handling of downloads: the bytes
// are split into lines as the transport hands them over (line ends kept), fed
// to the header collector, and its two values checked against their rules;
// the whole input is also read as one Content-Length value and compared with
// the standard library's reading of the same digits.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "data/header_lines.hpp"
#include "vornalis/data/http.hpp"

namespace {

void check_content_length(std::string_view value) {
  const auto parsed = vornalis::parse_content_length(value);
  std::string_view digits = value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t expected = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), expected);
  const bool valid = !digits.empty() && !digits.starts_with('-') && !digits.starts_with('+') && ec == std::errc{} &&
                     end == digits.data() + digits.size();
  if (parsed.has_value() != valid || (parsed && *parsed != expected)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_content_length(text);

  vornalis::data_detail::HeaderLines lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::size_t length = end == std::string_view::npos ? rest.size() : end + 1;
    lines.add(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  const auto headers = lines.parsed();
  if (headers.content_length && (!lines.content_length || !vornalis::is_visible_header_value(*lines.content_length) ||
                                 vornalis::parse_content_length(*lines.content_length) != headers.content_length))
    std::abort();
  if (headers.last_modified && !vornalis::is_visible_header_value(*headers.last_modified)) std::abort();
  if (lines.content_length) check_content_length(*lines.content_length);
  return 0;
}
