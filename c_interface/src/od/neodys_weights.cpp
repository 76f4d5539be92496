/*
 * Finds a station weight file and turns its lines into observatory rules. The candidate paths are
 * tried in order, and the first one that exists decides the outcome: its content is checked as
 * UTF-8, split into lines and words, and each line that is not blank or a comment must yield a
 * valid rule. One bad line fails the whole file, so a caller gets either the complete set of rules
 * or an error.
 */
#include "od/neodys_weights.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

#include "core/text_scan.hpp"
#include "core/utf8.hpp"
#include "lib/value_checks.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis::capi {
namespace {

// Relative paths depend on the working directory of the process, and their order is their
// priority.
constexpr const char* kNeodysFixedCandidates[] = {"../data/station_weight.tab", "data/station_weight.tab",
                                                  "../../data/station_weight.tab"};

// The white-space separated words of a UTF-8 line.
std::vector<std::string_view> neodys_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  // Leading space is trimmed before each round, so no token is empty and trailing space adds none:
  // "568  0.5 0.6 " gives three tokens.
  for (text = detail::trim_whitespace_start(text); !text.empty(); text = detail::trim_whitespace_start(text)) {
    const auto ws = detail::find_whitespace(text);
    tokens.push_back(text.substr(0, ws.offset));
    // The separator's own length is skipped, since white space in UTF-8 can take several bytes.
    // The minimum keeps substr in range after the last word.
    text = text.substr(std::min(text.size(), ws.offset + ws.length));
  }
  return tokens;
}

// "invalid float literal" is the number reader's one message: the tokens are
// never empty, and every other failure is a text outside the grammar.
std::expected<double, std::string> neodys_number(std::string_view token, std::string_view field) {
  if (const auto value = detail::parse_float(token)) return *value;
  return std::unexpected(std::string(field) + ": invalid float literal");
}

// The first three fields are the code and the two sigmas. The epochs are read only when both are
// there, so a line of four fields gives a rule without dates, and fields after the fifth are
// ignored.
std::expected<ObservatoryRule, std::string> neodys_rule(const std::vector<std::string_view>& tokens) {
  if (tokens.size() < 3) return std::unexpected("expected \u22653 fields, got " + std::to_string(tokens.size()));
  ObservatoryRule rule;
  rule.obs_code = std::string(tokens[0]);
  const auto ra = neodys_number(tokens[1], "\u03c3_RA");
  if (!ra) return std::unexpected(ra.error());
  const auto dec = neodys_number(tokens[2], "\u03c3_Dec");
  if (!dec) return std::unexpected(dec.error());
  // The values are checked once both have parsed, so an unreadable second sigma is reported ahead
  // of an out-of-range first one.
  for (const auto& [field, sigma] : {std::pair{"\u03c3_RA", *ra}, std::pair{"\u03c3_Dec", *dec}})
    if (auto problem = sigma_problem(field, sigma)) return std::unexpected(std::move(*problem));
  rule.sigma = {*ra, *dec};
  if (tokens.size() >= 5) {
    const auto start = neodys_number(tokens[3], "start_mjd");
    if (!start) return std::unexpected(start.error());
    const auto end = neodys_number(tokens[4], "end_mjd");
    if (!end) return std::unexpected(end.error());
    rule.start_epoch = Epoch{*start, TimeScale::TDB};
    rule.end_epoch = Epoch{*end, TimeScale::TDB};
  }
  rule.scale = 1.0;
  return rule;
}

// A variable that is unset or not UTF-8 counts as not given, and the search goes on without it.
std::optional<std::string> utf8_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || detail::utf8_error(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

// Paths from the environment come before the fixed ones, so a user's file takes precedence over a
// local copy.
std::vector<std::string> neodys_weight_candidates() {
  std::vector<std::string> candidates;
  for (const char* name : {"ZELTO_NEODYS_WEIGHTS", "NEODYS_WEIGHTS"})
    if (auto value = utf8_environment(name)) candidates.push_back(std::move(*value));
  for (const char* path : kNeodysFixedCandidates) candidates.emplace_back(path);
  return candidates;
}

std::expected<std::vector<ObservatoryRule>, WeightingError> parse_neodys_weights(std::string_view content,
                                                                                 const std::string& path) {
  if (detail::utf8_error(content))
    return std::unexpected(WeightingError{WeightingError::Io{path, "stream did not contain valid UTF-8"}});
  std::vector<ObservatoryRule> rules;
  std::uint64_t line_number = 0;
  while (!content.empty()) {
    // Without a final newline, end is npos; substr then takes all the rest, and the empty view set
    // next ends the loop.
    const std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content = end == std::string_view::npos ? std::string_view{} : content.substr(end + 1);
    ++line_number;
    // Files with CRLF endings leave a carriage return here, which would otherwise show up in the
    // line quoted by a parse error.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view text = detail::trim_whitespace(line);
    // The test for empty must come first, because front() on an empty view is undefined.
    if (text.empty() || text.front() == '!' || text.front() == '#' || text.front() == '%') continue;
    auto rule = neodys_rule(neodys_tokens(text));
    if (!rule)
      return std::unexpected(WeightingError{WeightingError::Parse{std::string(line), std::move(rule.error()), line_number}});
    rules.push_back(std::move(*rule));
  }
  // A file of nothing but comments is an error, so success always means at least one rule.
  if (rules.empty()) return std::unexpected(WeightingError{WeightingError::NoRules{}});
  return rules;
}

std::expected<std::vector<ObservatoryRule>, WeightingError> load_neodys_weights() {
  auto candidates = neodys_weight_candidates();
  for (const std::string& path : candidates) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // A path whose status cannot be read, such as a missing file, gives way to the next candidate.
    // Past this point each failure is final: a file that exists but cannot be opened or parsed
    // does not fall through to a later path.
    if (ec) continue;
    // NOTE: a directory opens as a stream that reads nothing, which would
    // pass for a file without rules.
    if (std::filesystem::is_directory(status))
      return std::unexpected(WeightingError{WeightingError::Io{path, std::strerror(EISDIR)}});
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::unexpected(WeightingError{WeightingError::Io{path, std::strerror(errno)}});
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Only a real read error sets badbit; reaching the end of the file does not.
    if (file.bad()) return std::unexpected(WeightingError{WeightingError::Io{path, std::strerror(errno)}});
    return parse_neodys_weights(content, path);
  }
  // The error carries every path that was tried. The loop is over, so the list can be moved into
  // it.
  return std::unexpected(WeightingError{WeightingError::NotFound{std::move(candidates)}});
}

}  // namespace vornalis::capi
