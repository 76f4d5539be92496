// MPC 80-column optical records. Layout, packed designations and note 2 as
// the Minor Planet Center publishes them for its observation format.
// NOTE: numbers are written with fmt, not std::to_string: libstdc++'s digit
// table is a unique global that the shared library would otherwise export.
#include "vornalis/observations/mpc80.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "core/debug_render.hpp"
#include "core/text_scan.hpp"
#include "observations/line_source.hpp"
#include "observations/saturate.hpp"

namespace vornalis {
namespace {

using detail::parse_float;
using detail::trim_whitespace;

// The byte ranges read from a record (1-based, both ends included). A
// character that crosses the edge of one of them has no defined reading.
struct Mpc80Columns {
  // Columns count from 1, so column c is byte c - 1 of the line; subtracting 1 from a column of 0
  // would wrap round.
  std::size_t first, last;
};
// One entry for each field that read_record and its helpers read; a field added there needs its
// range here too, or a character could be split at its edge unnoticed. Columns outside the ranges,
// such as 13-14 and 57-65, are ignored.
constexpr std::array<Mpc80Columns, 17> READ_COLUMNS = {{{1, 5},
                                                    {6, 12},
                                                    {15, 15},
                                                    {16, 19},
                                                    {21, 22},
                                                    {24, 32},
                                                    {33, 34},
                                                    {36, 37},
                                                    {39, 44},
                                                    {45, 45},
                                                    {46, 47},
                                                    {49, 50},
                                                    {51, 56},
                                                    {66, 70},
                                                    {71, 71},
                                                    {72, 72},
                                                    {78, 80}}};

// The last column read is 80, so a copy padded to this width covers every range asked of raw().
constexpr std::size_t RECORD_WIDTH = 80;

// A record padded on the right with blanks to 80 bytes; longer lines are kept whole.
class Record {
 public:
  // `buffer` holds the padded copy of a short line; it is reused line to line.
  Record(std::string_view line, std::string& buffer) : line_(line), padded_(buffer) {}

  // A column past the end of a short line reads as a blank without building the padded copy.
  char at(std::size_t column) const noexcept { return column <= line_.size() ? line_[column - 1] : ' '; }

  // Mpc80Columns first..last as they stand (blanks included); the padding is blanks.
  std::string_view raw(std::size_t first, std::size_t last) {
    // A range inside the line is a view of the caller's text. Otherwise the view points into the
    // shared buffer and holds only until a later record refills it, so what goes into a row must
    // be copied.
    if (last <= line_.size()) return line_.substr(first - 1, last - first + 1);
    // The padded copy is made once per record, and only if a range runs past the end of the line.
    // Refilling it later could invalidate views already handed out.
    if (!padded_ready_) {
      padded_.assign(line_);
      padded_.resize(RECORD_WIDTH, ' ');
      padded_ready_ = true;
    }
    return std::string_view(padded_).substr(first - 1, last - first + 1);
  }

  std::string_view trimmed(std::size_t first, std::size_t last) { return trim_whitespace(raw(first, last)); }

  // True for a UTF-8 byte of the form 10xxxxxx, which continues a character begun earlier. Columns
  // past the line give false, so asking for column 81 of an 80-byte record is allowed.
  bool continuation_byte_at(std::size_t column) const noexcept {
    return column <= line_.size() && (static_cast<unsigned char>(line_[column - 1]) & 0xC0) == 0x80;
  }

 private:
  std::string_view line_;
  std::string& padded_;
  bool padded_ready_ = false;
};

// Digits are worth 0-9, capitals 10-35 and small letters 36-61; -1 marks any other character, and
// callers must test for it or clamp it before use.
int base62_worth(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 36;
  return -1;
}

bool is_ascii_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Unsigned decimal: an optional '+' then at least one digit, nothing else.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Eighteen digits stay below 10^18, so neither the sum below nor the cast to int64 in
  // parse_signed can overflow. Leading zeros count towards the limit.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::optional<std::int64_t> parse_signed(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  } else if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  // One sign is already off by now, and parse_unsigned takes a '+' of its own: without this test
  // "-+5" and "++5" would pass as numbers.
  if (!text.empty() && text.front() == '+') return std::nullopt;
  const auto magnitude = parse_unsigned(text);
  if (!magnitude) return std::nullopt;
  const auto value = static_cast<std::int64_t>(*magnitude);
  return negative ? -value : value;
}

// Unpacks columns 1-5 in one of three forms chosen by column 1: '~', a letter, or plain digits. A
// field that fits none gives nullopt, not an error, so read_record can still name the object from
// columns 6-12.
std::optional<std::string> permanent_number(Record& record) {
  const std::string_view trimmed = record.trimmed(1, 5);
  if (trimmed.empty()) return std::nullopt;
  const char first = record.at(1);
  if (first == '~') {
    std::uint64_t number = 0;
    // Four base-62 digits, the most significant first, counted from 620000: "~0000" is 620000 and
    // "~000z" is 620061. A blank among them has no worth and ends the reading.
    for (std::size_t column = 2; column <= 5; ++column) {
      const int worth = base62_worth(record.at(column));
      if (worth < 0) return std::nullopt;
      number = number * 62 + static_cast<std::uint64_t>(worth);
    }
    return fmt::to_string(620000 + number);
  }
  if (is_ascii_letter(first)) {
    // The letter stands for the ten-thousands, so "A0345" is 10 * 10000 + 345 = 100345. The four
    // digits are read untrimmed, since a blank among them would shift their place value.
    const auto low = parse_unsigned(record.raw(2, 5));
    if (!low) return std::nullopt;
    return fmt::to_string(static_cast<std::uint64_t>(base62_worth(first)) * 10000 + *low);
  }
  const auto number = parse_unsigned(trimmed);
  if (!number) return std::nullopt;
  // Writing the parsed number drops the leading zeros: "00433" becomes "433". A field with a
  // letter at its end, such as "0001P", has already given nullopt.
  return fmt::to_string(*number);
}

std::optional<std::string> provisional_designation(Record& record) {
  if (record.trimmed(6, 12).empty()) return std::nullopt;
  // Taken untrimmed so that the indices below match the columns: packed[0] is column 6 and
  // packed[6] is column 12.
  const std::string_view packed = record.raw(6, 12);
  // NOTE: only an ASCII designation is decoded, so that the letters copied
  // from columns 9 and 12 are whole characters.
  for (const char c : packed)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  int century = 0;
  switch (packed[0]) {
    case 'I': century = 1800; break;
    case 'J': century = 1900; break;
    case 'K': century = 2000; break;
    default: return std::nullopt;
  }
  const auto year_in_century = parse_unsigned(packed.substr(1, 2));
  if (!year_in_century || packed[6] == ' ') return std::nullopt;
  // Mpc80Columns 10 and 11 are not validated: another character counts as 0.
  const int tens = std::max(base62_worth(packed[4]), 0);
  const int units = packed[5] >= '0' && packed[5] <= '9' ? packed[5] - '0' : 0;
  // Columns 10 and 11 count how often the second letter has been used, with a letter in column 10
  // for tens above 9. "K07Tf8A" has f = 41 and 8, hence 418, and becomes "2007 TA418".
  const int cycle = tens * 10 + units;
  std::string designation = fmt::format("{} {}{}", century + static_cast<int>(*year_in_century), packed[3], packed[6]);
  // A count of zero is not written: "J95X00A" becomes "1995 XA".
  if (cycle != 0) designation += fmt::to_string(cycle);
  return designation;
}

std::optional<std::string> mode_of_note2(char note) {
  switch (note) {
    case 'A': return "PHO";
    case 'C':
    case 'E':
    case 'H':
    case 'O':
    case 'c': return "CCD";
    case 'M': return "MIC";
    case 'N':
    case 'V':
    case 'n': return "VID";
    case 'T': return "MER";
    default: return std::nullopt;
  }
}

// Holds no line number, because read_record sees a single line; parse_mpc80 adds the number when
// it builds the Mpc80Error.
struct LineFailure {
  std::string message;
};

std::string bad(std::string_view what, std::string_view raw) { return fmt::format("bad {}: '{}'", what, raw); }

std::expected<double, LineFailure> float_columns(Record& record, std::size_t first, std::size_t last,
                                                 std::string_view what) {
  // The number is parsed from the trimmed text, while the message quotes the columns with their
  // blanks, so that a shifted field shows.
  const auto value = parse_float(record.trimmed(first, last));
  // NOTE: "nan", "inf" and a number past the double's range read as floating
  // point but give no direction on the sky, as the ADES reader holds too.
  if (!value || !std::isfinite(*value)) return std::unexpected(LineFailure{bad(what, record.raw(first, last))});
  return *value;
}

// "2024-01-15T12:00:00.000Z" from the year, month and fractional day. Nothing
// is range-checked and nothing carries: a second that rounds to 60 stays 60.
std::expected<std::string, LineFailure> observation_time(Record& record) {
  const auto year = parse_signed(record.trimmed(16, 19));
  if (!year) return std::unexpected(LineFailure{bad("year", record.raw(16, 19))});
  const auto month = parse_unsigned(record.trimmed(21, 22));
  if (!month) return std::unexpected(LineFailure{bad("month", record.raw(21, 22))});
  const auto day = parse_float(record.trimmed(24, 32));
  if (!day) return std::unexpected(LineFailure{bad("day", record.raw(24, 32))});

  const std::uint32_t day_number = detail::saturate_u32(*day);
  // The fraction of the day in seconds. Day 15.51 leaves about 44064 s: 12 hours, then 864 s,
  // which are 14 minutes and 24 seconds, written as 12:14:24.000.
  const double seconds = (*day - static_cast<double>(day_number)) * 86400.0;
  const std::uint32_t hour = detail::saturate_u32(seconds / 3600.0);
  const std::uint32_t minute = detail::saturate_u32(std::fmod(seconds, 3600.0) / 60.0);
  const double second = std::fmod(seconds, 60.0);
  // The width 6 of the seconds includes the point and three decimals, so 4 s is written "04.000".
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:06.3f}Z", *year, *month, day_number, hour, minute, second);
}

// Turns one line into a row, stopping at the first failure. Time, right ascension, declination,
// station and some designation are required; mode, magnitude, band and catalogue may be missing
// without failing the record.
std::expected<ObservationRow, LineFailure> read_record(std::string_view line, std::string& buffer) {
  Record record(line, buffer);
  for (const auto& c : READ_COLUMNS) {
    // A continuation byte in the first column means the character began before the field; one just
    // after the last column means it runs on beyond it. Tested before any field is read, since a
    // cut there would leave broken text in the row or in an error message.
    if (record.continuation_byte_at(c.first) || record.continuation_byte_at(c.last + 1)) {
      const std::string columns = c.first == c.last ? fmt::format("column {}", c.first)
                                                    : fmt::format("columns {}-{}", c.first, c.last);
      return std::unexpected(LineFailure{"multi-byte character crosses the edge of " + columns});
    }
  }

  ObservationRow row;
  row.perm_id = permanent_number(record);
  row.prov_id = provisional_designation(record);
  if (!row.perm_id && !row.prov_id) {
    // Reached only when neither designation decodes: the text of columns 6-12 is then kept as it
    // stands. Text in columns 1-5 is not carried over.
    const std::string_view temporary = record.trimmed(6, 12);
    if (temporary.empty()) return std::unexpected(LineFailure{"no designation in columns 1-12"});
    row.trk_sub = std::string(temporary);
  }
  row.mode = mode_of_note2(record.at(15));

  auto time = observation_time(record);
  if (!time) return std::unexpected(std::move(time.error()));
  row.obs_time = std::move(*time);

  const auto ra_h = float_columns(record, 33, 34, "RA hours");
  if (!ra_h) return std::unexpected(ra_h.error());
  const auto ra_m = float_columns(record, 36, 37, "RA minutes");
  if (!ra_m) return std::unexpected(ra_m.error());
  const auto ra_s = float_columns(record, 39, 44, "RA seconds");
  if (!ra_s) return std::unexpected(ra_s.error());
  // Hours to degrees, 15 to the hour: 05 30 00 gives 5.5 * 15 = 82.5.
  row.ra = (*ra_h + *ra_m / 60.0 + *ra_s / 3600.0) * 15.0;

  const auto dec_d = float_columns(record, 46, 47, "Dec degrees");
  if (!dec_d) return std::unexpected(dec_d.error());
  const auto dec_m = float_columns(record, 49, 50, "Dec minutes");
  if (!dec_m) return std::unexpected(dec_m.error());
  const auto dec_s = float_columns(record, 51, 56, "Dec seconds");
  if (!dec_s) return std::unexpected(dec_s.error());
  const double dec = *dec_d + *dec_m / 60.0 + *dec_s / 3600.0;
  // The sign is applied to the whole sum and not to the degrees, where it would be lost at zero:
  // "-00 30 00" must give -0.5. Anything but '-' in column 45 counts as positive.
  row.dec = record.at(45) == '-' ? -dec : dec;

  row.mag = parse_float(record.trimmed(66, 70));
  if (record.at(71) != ' ') row.band = std::string(1, record.at(71));
  if (record.at(72) != ' ') {
    // A letter without a catalogue name leaves ast_cat unset and does not fail the record.
    if (const auto name = star_catalog_name(record.at(72))) row.ast_cat = std::string(*name);
  }

  const std::string_view stn = record.trimmed(78, 80);
  if (stn.empty()) return std::unexpected(LineFailure{"missing observatory code in columns 78-80"});
  row.stn = std::string(stn);
  return row;
}

// Indexed by the letter's code minus 'A'; the six characters between 'Z' and
// 'a' have no name.
constexpr std::array<std::string_view, 58> CATALOGUE_NAMES = {
    "AC",     "SAO1984", "SAO",     "AGK3",   "FK4",    "ACRS",   "LickGas", "Ida93",  "Perth70", "COSMOS",
    "Yale",   "2MASS",   "GSC2.3",  "SDSS7",  "SSTRC1", "MPOSC3", "CMC15",   "SSTRC4", "URAT1",   "URAT2",
    "Gaia1",  "Gaia2",   "Gaia3",   "Gaia3E", "UCAC5",  "ATLAS2", "",        "",       "",        "",
    "",       "",        "USNOA1",  "USNOSA1", "USNOA2", "USNOSA2", "UCAC1",  "Tyc1",   "Tyc2",    "GSC1.0",
    "GSC1.1", "GSC1.2",  "GSC2.2",  "ACT",    "GSCACT", "SDSS8",  "USNOB1",  "PPM",    "UCAC4",   "UCAC2",
    "USNOB2", "PPMXL",   "UCAC3",   "NOMAD",  "CMC14",  "Hip2",   "Hip1",    "GSC"};

}  // namespace

std::optional<std::string_view> star_catalog_name(char letter) noexcept {
  // The table runs from 'A' at 0 to 'z' at 57, so 'V' is 21, "Gaia2", and 'a' is 32, "USNOA1".
  // Bytes above 'z' fall outside and give nullopt.
  const int index = static_cast<unsigned char>(letter) - 'A';
  if (index < 0 || index >= static_cast<int>(CATALOGUE_NAMES.size())) return std::nullopt;
  const std::string_view name = CATALOGUE_NAMES[static_cast<std::size_t>(index)];
  if (name.empty()) return std::nullopt;
  return name;
}

// All or nothing: the first bad line ends the parse with its number, and the rows read before it
// are dropped.
std::expected<std::vector<ObservationRow>, Mpc80Error> parse_mpc80(std::string_view text) {
  std::vector<ObservationRow> rows;
  // One row per line at most, and a record is at least 78 bytes long (the
  // station code ends in column 80): reserving spares the moves of a growing vector.
  const auto n_lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  // The smaller bound wins, so text made mostly of line breaks reserves little: 800 of them give
  // 801 lines but room for only 11 rows.
  rows.reserve(std::min(n_lines, text.size() / 78 + 1));
  // Declared outside the loop because each Record keeps a reference to it, and so that its storage
  // serves all short lines.
  std::string buffer;
  detail::LineSource lines(text);
  while (const auto line = lines.next()) {
    // The empty test must come first, as front() needs a character. '#' and '!' mark a line to
    // skip only in column 1.
    if (line->empty() || line->front() == '#' || line->front() == '!' || trim_whitespace(*line).empty()) continue;
    auto row = read_record(*line, buffer);
    if (!row) return std::unexpected(Mpc80Error{Mpc80Error::Line{std::move(row.error().message), lines.number()}});
    rows.push_back(std::move(*row));
  }
  return rows;
}

std::string Mpc80Error::message() const {
  // Each alternative of the variant needs its own lambda here and in debug(); a new one without it
  // does not compile.
  return std::visit(detail::Overloaded{
                        [](const Io& e) { return "MPC 80-col I/O error: " + e.description; },
                        [](const Line& e) { return fmt::format("MPC 80-col line {}: {}", e.line, e.message); },
                    },
                    value);
}

std::string Mpc80Error::debug() const {
  return std::visit(detail::Overloaded{
                        [](const Io& e) { return "Io(" + detail::debug_quoted(e.description) + ")"; },
                        [](const Line& e) {
                          // Doubled braces are fmt's escape for single ones, giving the form Line
                          // { message: ..., line: 3 }.
                          return fmt::format("Line {{ message: {}, line: {} }}", detail::debug_quoted(e.message),
                                             e.line);
                        },
                    },
                    value);
}

}  // namespace vornalis
