/*
 * Reads GM values from a text PCK file into a table keyed by NAIF id. The parse loop cuts
 * fixed-size reads into lines and hands them in file order to a reader, which keeps the line
 * count, the header check and the data or text mode between calls. Lines inside a data block go on
 * to the assignment step, which stores a value, passes the line over or returns an error. The
 * first error ends the parse, and the table built so far is dropped.
 */
#include "vornalis/development_ephemeris/tpc.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

#include "core/debug_render.hpp"
#include "core/keyed_hash.hpp"
#include "core/text_scan.hpp"
#include "core/utf8.hpp"

namespace vornalis {

// Negative ids wrap modulo 2^32, so -1 is hashed as 4294967295.
std::size_t NaifIdHash::operator()(std::int32_t id) const noexcept {
  return detail::keyed_hash(static_cast<std::uint32_t>(id));
}

namespace {

constexpr std::size_t kReadBuffer = 8192;

TpcError tpc_io_error(int err) { return TpcError{TpcError::Io{std::system_category().message(err)}}; }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The reading state across lines.
class Reader {
 public:
  // Handles one line (without its line break). Returns an error to end the parse.
  std::optional<TpcError> line(std::string_view raw) {
    // Counted before the early returns, so blank and text lines count too and reported numbers
    // start at 1.
    ++line_number_;
    // Runs before the mode is looked at, so a bad byte in a text block also ends the parse.
    if (detail::utf8_error(raw)) return TpcError{TpcError::Io{"stream did not contain valid UTF-8"}};
    const std::string_view text = detail::trim_whitespace(raw);
    if (text.empty()) return std::nullopt;
    if (!header_seen_) {
      // Leading blank lines are allowed; the first line with content must begin with this tag.
      if (!text.starts_with("KPL/PCK")) return TpcError{TpcError::InvalidHeader{std::string(text)}};
      header_seen_ = true;
      return std::nullopt;
    }
    if (text.starts_with("\\begindata")) {
      in_data_ = true;
      return std::nullopt;
    }
    if (text.starts_with("\\begintext")) {
      in_data_ = false;
      return std::nullopt;
    }
    if (!in_data_) return std::nullopt;
    return assignment(raw, text);
  }

  // Moves the table out, so call it once, after the last line.
  TextPck take() { return std::move(table_); }

 private:
  // A data line; anything but a GM assignment is passed over.
  std::optional<TpcError> assignment(std::string_view raw, std::string_view text) {
    const std::size_t body = text.find("BODY");
    if (body == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(body + 4);
    std::size_t n_digits = 0;
    while (n_digits < rest.size() && is_ascii_digit(rest[n_digits])) ++n_digits;
    if (n_digits == 0) return std::nullopt;
    const std::string_view digits = rest.substr(0, n_digits);
    rest.remove_prefix(n_digits);
    if (!rest.starts_with("_GM")) return std::nullopt;
    // Keys that merely begin with the GM keyword (BODY399_GML, BODY399_GM_SIGMA).
    const std::string_view after = detail::trim_whitespace_start(rest.substr(3));
    // For "BODY399_GM = (398600.4)" the remainder starts with '=' and the line goes on.
    if (!after.empty() && (after.front() == 'L' || after.front() == '_')) return std::nullopt;

    std::int32_t id = 0;
    // The run holds one or more digits and nothing else, so this fails just on overflow, as for
    // 2147483648.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return parse_error(raw, "cannot parse NAIF ID: " + detail::debug_quoted(digits));
    }

    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    // Both parentheses must be on this line; a value spread over several lines is passed over.
    if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return std::nullopt;
    const std::string_view inner = detail::trim_whitespace(text.substr(open + 1, close - open - 1));
    std::string fortran(inner);
    // Fortran writes double exponents with D: "3.986D+05" becomes "3.986E+05" before parsing. The
    // error text below still quotes the original spelling.
    std::replace(fortran.begin(), fortran.end(), 'D', 'E');
    std::replace(fortran.begin(), fortran.end(), 'd', 'e');
    const auto value = detail::parse_float(fortran);
    if (!value) return parse_error(raw, "cannot parse GM value: " + detail::debug_quoted(inner));
    // A later assignment for the same id replaces the earlier one.
    table_.gm_km3_s2.insert_or_assign(id, *value);
    return std::nullopt;
  }

  TpcError parse_error(std::string_view raw, std::string message) const {
    return TpcError{TpcError::Parse{line_number_, std::move(message), std::string(raw)}};
  }

  TextPck table_;
  std::uint64_t line_number_ = 0;
  bool header_seen_ = false;
  bool in_data_ = false;
};

// Closes the descriptor on every path out of the parse.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<TextPck, TpcError> TextPck::parse(const std::filesystem::path& path) {
  const FdGuard file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(tpc_io_error(errno));

  Reader reader;
  std::array<char, kReadBuffer> buffer;
  std::string pending;  // the current line so far, when it spans reads
  while (true) {
    const ssize_t got = ::read(file.fd, buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the read before any data arrived, so it is simply retried.
      if (errno == EINTR) continue;
      return std::unexpected(tpc_io_error(errno));
    }
    if (got == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      const std::size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      std::string_view line = chunk.substr(0, lf);
      chunk.remove_prefix(lf + 1);
      if (!pending.empty()) {
        pending.append(line);
        // The view now points into pending, so pending may be cleared only after the reader is
        // done with the line.
        line = pending;
      }
      // Done after joining, so a CR LF pair split between two reads is still recognised.
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (auto error = reader.line(line)) return std::unexpected(std::move(*error));
      pending.clear();
    }
  }
  // A last line without a line break.
  if (!pending.empty()) {
    std::string_view line = pending;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto error = reader.line(line)) return std::unexpected(std::move(*error));
  }
  return reader.take();
}

}  // namespace vornalis
