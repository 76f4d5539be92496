// The lines of an in-memory text as both observation readers number them: cut
// at each line feed, a carriage return right before it dropped, a last line
// without a line feed kept; numbered from 1, every line counted.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vornalis::detail {

class LineSource {
 public:
  explicit LineSource(std::string_view text) noexcept : rest_(text) {}

  std::optional<std::string_view> next() noexcept {
    if (done_) return std::nullopt;
    const std::size_t end = rest_.find('\n');
    std::string_view line = rest_.substr(0, end);
    if (end == std::string_view::npos) {
      done_ = true;
      rest_ = {};
      // A text that ends with a line feed has no further line.
      if (line.empty()) return std::nullopt;
    } else {
      rest_.remove_prefix(end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    ++number_;
    return line;
  }

  // The number of the line last returned.
  std::uint64_t number() const noexcept { return number_; }

 private:
  std::string_view rest_;
  std::uint64_t number_ = 0;
  bool done_ = false;
};

}  // namespace vornalis::detail
