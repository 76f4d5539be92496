// The Minor Planet Center's 80-column observation records: the fixed columns
// of an optical observation, packed designations, note-2 modes, dates and
// sexagesimal angles, and the star-catalogue letters.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vornalis/observation/observation_row.hpp"

namespace vornalis {

struct Mpc80Error {
  // A failure of the stream the lines come from (in-memory text never has one).
  struct Io {
    std::string description;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Line {
    std::string message;
    std::uint64_t line;
    friend bool operator==(const Line&, const Line&) = default;
  };
  std::variant<Io, Line> value;

  // "MPC 80-col line 3: bad year: '    '"
  std::string message() const;
  std::string debug() const;

  friend bool operator==(const Mpc80Error&, const Mpc80Error&) = default;
};

// One row per observation line, in text order; the first line that cannot be
// read ends the read. The text must be valid UTF-8.
std::expected<std::vector<ObservationRow>, Mpc80Error> parse_mpc80(std::string_view text);

// The catalogue name of a column-72 letter ("V" -> "Gaia2"), none for a
// character without one.
std::optional<std::string_view> star_catalog_name(char letter) noexcept;

}  // namespace vornalis
