// Star-catalogue debiasing of optical positions: the table of per-pixel,
// per-catalogue biases and their rates ("bias.dat", HEALPix nested pixels),
// its reader, the process-wide default table, and the correction of a list of
// observations with its report.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vornalis/observation/observation.hpp"

namespace vornalis {

// Immutable once read; configurations share it through `shared_ptr<const>`.
struct DebiasTable {
  std::vector<char> letters;  // catalogue letters in file order
  // Per (pixel, catalogue), pixel-major (index pixel * letters.size() + catalogue):
  // RA bias, Dec bias (arcseconds), RA and Dec proper-motion terms (mas/yr).
  std::vector<std::array<float, 4>> entries;
  std::uint32_t nside = 0;
  friend bool operator==(const DebiasTable&, const DebiasTable&) = default;
};

struct DebiasReport {
  std::uint64_t corrected = 0;
  // Recognised catalogue but no correction: catalogue not in the table, no
  // pixel or a pixel beyond the table, or a correction of exactly zero.
  std::uint64_t uncorrected = 0;
  std::uint64_t unrecognised = 0;
  // Catalogue text -> count; "(none)" for observations without one.
  std::map<std::string, std::uint64_t> unrecognised_catalogs;
  friend bool operator==(const DebiasReport&, const DebiasReport&) = default;
};

struct DebiasError {
  struct Io {
    std::string cause;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Invalid {
    std::string text;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  std::variant<Io, Invalid> value;

  // "debiasing I/O error: ..." or "invalid debiasing table: ...".
  std::string message() const;
  friend bool operator==(const DebiasError&, const DebiasError&) = default;
};

// The text of a table whose "! NSIDE=" value is no unsigned 32-bit number.
std::string invalid_nside_error();

// Reads the "bias.dat" text format in one pass; nothing partial on failure.
std::expected<DebiasTable, DebiasError> read_debias_table(std::istream& source);
std::expected<DebiasTable, DebiasError> read_debias_table(const std::filesystem::path& path);

// "bias.dat" of the default data directory, read on the first call (concurrent
// first callers wait); none when that read failed in any way, silently.
std::shared_ptr<const DebiasTable> default_debias_table();

// The column-72 letter whose catalogue name equals `name` exactly.
std::optional<char> catalogue_letter(std::string_view name) noexcept;

// Corrects the optical observations in place; radar ones are left alone and
// counted nowhere.
DebiasReport debias_observations(const DebiasTable& table, std::span<Observation> observations);

namespace detail {
// The nested pixel of (ra, dec) at `depth`, none where it has none: a depth
// above 29, a non-finite angle, or a declination outside [-pi/2, pi/2].
std::optional<std::uint64_t> nested_pixel(std::uint32_t depth, double ra, double dec) noexcept;
// The depth that an NSIDE indexes at: floor(log2), clamped to [0, 255].
std::uint32_t debias_depth(std::uint32_t nside) noexcept;
// How many times the default table has been read in this process (tests).
std::uint64_t default_debias_table_reads() noexcept;
}  // namespace detail

}  // namespace vornalis
