// The ADES reader: pipe-separated ADES text (optical and radar tables, header
// and keyword lines) or, for a text without an ADES marker, MPC 80-column
// records, into observation rows. It reads the text it is given and opens no
// file: a path handed in is read as 80-column records and fails.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vornalis/core/core_error.hpp"
#include "vornalis/observation/observation_row.hpp"

namespace vornalis {

struct AdesObservatory {
  std::string mpc_code;
  std::optional<std::string> name;
  friend bool operator==(const AdesObservatory&, const AdesObservatory&) = default;
};

struct AdesSubmitter {
  std::optional<std::string> name;
  std::optional<std::string> institution;
  friend bool operator==(const AdesSubmitter&, const AdesSubmitter&) = default;
};

struct AdesTelescope {
  std::optional<double> aperture;
  std::optional<double> f_ratio;
  std::optional<double> pixel_scale;
  std::optional<std::string> design;
  std::optional<std::string> detector;
  std::optional<std::string> filter;
  std::optional<std::string> array_size;
  friend bool operator==(const AdesTelescope&, const AdesTelescope&) = default;
};

struct AdesSoftware {
  std::optional<std::string> astrometry;
  std::optional<std::string> photometry;
  std::optional<std::string> fit_order;
  std::optional<std::string> object_detection;
  friend bool operator==(const AdesSoftware&, const AdesSoftware&) = default;
};

// What the header and keyword lines of one block say. The reader's result
// carries only rows; the header is kept while a block is read.
struct AdesHeader {
  std::string version;
  std::optional<AdesObservatory> observatory;
  std::optional<AdesSubmitter> submitter;
  std::vector<std::string> observers;
  std::vector<std::string> measurers;
  std::optional<AdesTelescope> telescope;
  std::optional<AdesSoftware> software;
  std::optional<std::string> funding_source;
  std::vector<std::string> comments;
  friend bool operator==(const AdesHeader&, const AdesHeader&) = default;
};

struct AdesBlock {
  AdesHeader header;
  std::vector<ObservationRow> optical;
  std::vector<RadarObservationRow> radar;
};

enum class TableKind : std::uint8_t { Optical, Radar, Other };

// The names a field-name line may hold, compared byte for byte. "rmsdist" is
// spelt as in the standard's PSV table (its XML element is rmsDist).
inline constexpr std::array<std::string_view, 66> ADES_FIELD_NAMES = {
    "permID",     "provID",   "artSat",     "trkSub",     "obsID",      "obsSubID", "trkID",   "trkMPC",
    "mode",       "stn",      "trx",        "rcv",        "prog",       "obsTime",  "ra",      "dec",
    "raStar",     "decStar",  "deltaRA",    "deltaDec",   "dist",       "pa",       "rmsRA",   "rmsDec",
    "rmsCorr",    "rmsdist",  "rmsPA",      "delay",      "rmsDelay",   "doppler",  "rmsDoppler",
    "com",        "frq",      "ref",        "orbProd",    "orbID",      "resDelay", "selDelay", "sigDelay",
    "resDoppler", "selDoppler", "sigDoppler", "astCat",   "mag",        "rmsMag",   "band",    "photCat",
    "photAp",     "logSNR",   "seeing",     "exp",        "rmsFit",     "nStars",   "notes",   "remarks",
    "sys",        "ctr",      "pos1",       "pos2",       "pos3",       "precTime", "precRA",  "precDec",
    "subFmt",     "obsCenter", "shapeOcc"};

// A field-name line: (index of the '|'-separated piece, name), in order.
using ColumnHeader = std::vector<std::pair<std::size_t, std::string>>;

struct PsvError {
  struct Io {
    std::string description;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct MissingField {
    std::uint64_t line;
    std::string field;
    friend bool operator==(const MissingField&, const MissingField&) = default;
  };
  struct FloatParse {
    std::uint64_t line;
    std::string field;
    std::string cell;  // trimmed
    friend bool operator==(const FloatParse&, const FloatParse&) = default;
  };
  struct IntParse {
    std::uint64_t line;
    std::string field;
    std::string cell;  // trimmed
    friend bool operator==(const IntParse&, const IntParse&) = default;
  };
  struct NoHeader {
    friend bool operator==(const NoHeader&, const NoHeader&) = default;
  };
  struct BothDelayAndDoppler {
    std::uint64_t line;
    friend bool operator==(const BothDelayAndDoppler&, const BothDelayAndDoppler&) = default;
  };
  struct NeitherDelayNorDoppler {
    std::uint64_t line;
    friend bool operator==(const NeitherDelayNorDoppler&, const NeitherDelayNorDoppler&) = default;
  };
  // A value that reads as a number but that no measurement holds: "line 5:
  // delay is not a round trip in [0.0001, 100000] seconds: -5"
  // (`radar_value_problem`).
  struct BadValue {
    std::uint64_t line;
    std::string problem;
    friend bool operator==(const BadValue&, const BadValue&) = default;
  };
  std::variant<Io, MissingField, FloatParse, IntParse, NoHeader, BothDelayAndDoppler, NeitherDelayNorDoppler, BadValue>
      value;

  // "line 3: cannot parse '12.5x' as float for 'rmsRA'"
  std::string message() const;
  std::string debug() const;

  friend bool operator==(const PsvError&, const PsvError&) = default;
};

using AdesRows = std::pair<std::vector<ObservationRow>, std::vector<RadarObservationRow>>;

// Optical and radar rows in text order, or the invalid-argument error
// "PSV parse error: ..." / "MPC80 parse error: ...". The text must be valid
// UTF-8 (the C boundary checks it).
std::expected<AdesRows, CoreError> read_ades(std::string_view text);

// The pipe-separated half, on the whole text.
std::expected<AdesRows, PsvError> parse_ades_psv(std::string_view text);

TableKind classify_table(const ColumnHeader& columns) noexcept;

// Records one keyword line ("! key value") of `section`; never fails.
void apply_header_keyword(AdesHeader& header, std::optional<std::string_view> section, std::string_view key,
                          std::string_view value);

std::expected<double, PsvError> parse_f64_field(std::string_view cell, std::string_view field, std::uint64_t line);
std::expected<std::uint32_t, PsvError> parse_n_stars(std::string_view cell, std::uint64_t line);

}  // namespace vornalis
