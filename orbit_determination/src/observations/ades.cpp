// ADES pipe-separated astrometry (the standard's "PSV" form): header and
// keyword lines, field-name lines and the optical and radar data tables; a
// text without an ADES marker goes to the MPC 80-column reader.
#include "vornalis/observations/ades.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <utility>

#include "core/debug_render.hpp"
#include "core/text_scan.hpp"
#include "core/utf8.hpp"
#include "observations/line_source.hpp"
#include "observations/saturate.hpp"
#include "vornalis/observations/mpc80.hpp"

namespace vornalis {
namespace {

using detail::find_whitespace;
using detail::trim_whitespace;
using detail::trim_whitespace_start;

// Positions in ADES_FIELD_NAMES of the columns that rows read.
enum Field : int {
  // The gaps, such as 2 and 7, are names that rows do not read. A column with such a name is still
  // accepted in a field-name line, and its cells are then passed over.
  PERM_ID = 0,
  PROV_ID = 1,
  TRK_SUB = 3,
  OBS_ID = 4,
  OBS_SUB_ID = 5,
  TRK_ID = 6,
  MODE = 8,
  STN = 9,
  TRX = 10,
  RCV = 11,
  PROG = 12,
  OBS_TIME = 13,
  RA = 14,
  DEC = 15,
  RMS_RA = 22,
  RMS_DEC = 23,
  RMS_CORR = 24,
  DELAY = 27,
  RMS_DELAY = 28,
  DOPPLER = 29,
  RMS_DOPPLER = 30,
  COM = 31,
  FRQ = 32,
  AST_CAT = 42,
  MAG = 43,
  RMS_MAG = 44,
  BAND = 45,
  PHOT_CAT = 46,
  PHOT_AP = 47,
  LOG_SNR = 48,
  SEEING = 49,
  EXP = 50,
  RMS_FIT = 51,
  N_STARS = 52,
  NOTES = 53,
  REMARKS = 54,
  SYS = 55,
  CTR = 56,
  POS1 = 57,
  POS2 = 58,
  POS3 = 59,
};

// Runs at compile time, so a reordered ADES_FIELD_NAMES stops the build instead of sending cells
// to the wrong members. An enumerator is checked only if it has a pair here, so a new one needs
// its entry too.
constexpr bool names_match() {
  constexpr std::pair<int, std::string_view> expected[] = {
      {PERM_ID, "permID"}, {PROV_ID, "provID"},  {TRK_SUB, "trkSub"},   {OBS_ID, "obsID"},     {OBS_SUB_ID, "obsSubID"},
      {TRK_ID, "trkID"},   {MODE, "mode"},       {STN, "stn"},          {TRX, "trx"},          {RCV, "rcv"},
      {PROG, "prog"},      {OBS_TIME, "obsTime"}, {RA, "ra"},           {DEC, "dec"},          {RMS_RA, "rmsRA"},
      {RMS_DEC, "rmsDec"}, {RMS_CORR, "rmsCorr"}, {DELAY, "delay"},     {RMS_DELAY, "rmsDelay"}, {DOPPLER, "doppler"},
      {RMS_DOPPLER, "rmsDoppler"}, {COM, "com"}, {FRQ, "frq"},          {AST_CAT, "astCat"},   {MAG, "mag"},
      {RMS_MAG, "rmsMag"}, {BAND, "band"},       {PHOT_CAT, "photCat"}, {PHOT_AP, "photAp"},   {LOG_SNR, "logSNR"},
      {SEEING, "seeing"},  {EXP, "exp"},         {RMS_FIT, "rmsFit"},   {N_STARS, "nStars"},   {NOTES, "notes"},
      {REMARKS, "remarks"}, {SYS, "sys"},        {CTR, "ctr"},          {POS1, "pos1"},        {POS2, "pos2"},
      {POS3, "pos3"}};
  for (const auto& [index, name] : expected)
    if (ADES_FIELD_NAMES[static_cast<std::size_t>(index)] != name) return false;
  return true;
}
static_assert(names_match(), "Field positions must follow ADES_FIELD_NAMES");

// The match is exact and case-sensitive; -1 marks an unknown name, which field_name_line takes as
// the sign of a data line.
int field_index(std::string_view name) noexcept {
  for (std::size_t i = 0; i < ADES_FIELD_NAMES.size(); ++i)
    if (ADES_FIELD_NAMES[i] == name) return static_cast<int>(i);
  return -1;
}

// The current field-name line: the public header and each column's field.
struct Columns {
  // Pairs of cell position and name. Blank names are left out, so an index into this list is not a
  // cell position; the position is the pair's first member.
  ColumnHeader header;
  // Runs parallel to header: entry c is the field number of header[c], found once here so that
  // rows need no name lookup.
  std::vector<int> fields;
  TableKind kind = TableKind::Other;
};

// The pieces are views into the line and live no longer than its text. There is one more piece
// than there are bars: "a| b |" gives "a", "b" and a blank one.
void split_pieces(std::string_view line, std::vector<std::string_view>& pieces) {
  pieces.clear();
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = line.find('|', start);
    pieces.push_back(trim_whitespace(line.substr(start, bar == std::string_view::npos ? bar : bar - start)));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
}

// The field-name line that these pieces make, or none when they are data.
std::optional<Columns> field_name_line(const std::vector<std::string_view>& pieces) {
  Columns columns;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The position i still counts the blank piece, so later columns stay aligned with their cells:
    // "ra||dec" gives columns 0 and 2.
    if (pieces[i].empty()) continue;
    const int field = field_index(pieces[i]);
    // One unknown piece makes the whole line data, which is how a row of values is told from a
    // line of names.
    if (field < 0) return std::nullopt;
    columns.header.emplace_back(i, std::string(pieces[i]));
    columns.fields.push_back(field);
  }
  // A line of bars and blanks names nothing and must not replace the current columns with an empty
  // set.
  if (columns.header.empty()) return std::nullopt;
  columns.kind = classify_table(columns.header);
  return columns;
}

// A row shorter than its field-name line reads as blank at the end instead of failing. Surplus
// cells have no column and are not looked at.
std::string_view cell_of(const std::vector<std::string_view>& pieces, std::size_t index) noexcept {
  return index < pieces.size() ? pieces[index] : std::string_view{};
}

std::expected<ObservationRow, PsvError> optical_row(const Columns& columns, const std::vector<std::string_view>& pieces,
                                                    std::uint64_t line) {
  // The loop goes over the columns, not the cells. The switch either stores a cell itself or
  // points text or number at its target, and the code after the switch does the copying or parsing
  // for all of those. The first bad cell ends the row with its error.
  ObservationRow row;
  for (std::size_t c = 0; c < columns.header.size(); ++c) {
    const std::string_view cell = cell_of(pieces, columns.header[c].first);
    // A blank cell leaves its member untouched, so optional members stay empty. If a name occurs
    // twice in the field-name line, the last non-blank cell wins.
    if (cell.empty()) continue;
    const int field = columns.fields[c];
    std::optional<double>* number = nullptr;
    std::optional<std::string>* text = nullptr;
    switch (field) {
      case PERM_ID: text = &row.perm_id; break;
      case PROV_ID: text = &row.prov_id; break;
      case TRK_SUB: text = &row.trk_sub; break;
      case OBS_ID: text = &row.obs_id; break;
      case OBS_SUB_ID: text = &row.obs_sub_id; break;
      case TRK_ID: text = &row.trk_id; break;
      case STN: row.stn.assign(cell); break;
      case MODE: text = &row.mode; break;
      case PROG: text = &row.prog; break;
      case SYS: text = &row.sys; break;
      case OBS_TIME: row.obs_time.assign(cell); break;
      case AST_CAT: text = &row.ast_cat; break;
      case BAND: text = &row.band; break;
      case PHOT_CAT: text = &row.phot_cat; break;
      case NOTES: text = &row.notes; break;
      case REMARKS: text = &row.remarks; break;
      // The two angles share a case of their own because they need the finite check, which the
      // common number path after the switch does not make.
      case RA:
      case DEC: {
        const auto value = parse_f64_field(cell, ADES_FIELD_NAMES[static_cast<std::size_t>(field)], line);
        if (!value) return std::unexpected(value.error());
        // NOTE: "NaN", "inf" and an overflowing "1e999" parse, but no
        // direction has such an angle: the row is refused like a bad number.
        if (!std::isfinite(*value))
          return std::unexpected(PsvError{PsvError::FloatParse{
              line, std::string(ADES_FIELD_NAMES[static_cast<std::size_t>(field)]), std::string(trim_whitespace(cell))}});
        (field == RA ? row.ra : row.dec) = *value;
        break;
      }
      case CTR: number = &row.ctr; break;
      case POS1: number = &row.pos1; break;
      case POS2: number = &row.pos2; break;
      case POS3: number = &row.pos3; break;
      case RMS_RA: number = &row.rms_ra; break;
      case RMS_DEC: number = &row.rms_dec; break;
      case RMS_CORR: number = &row.rms_corr; break;
      case MAG: number = &row.mag; break;
      case RMS_MAG: number = &row.rms_mag; break;
      case PHOT_AP: number = &row.phot_ap; break;
      case LOG_SNR: number = &row.log_snr; break;
      case SEEING: number = &row.seeing; break;
      case EXP: number = &row.exp; break;
      case RMS_FIT: number = &row.rms_fit; break;
      // A count has its own parser, with an integer path and saturation, so it cannot go through
      // number, which points at doubles.
      case N_STARS: {
        const auto value = parse_n_stars(cell, line);
        if (!value) return std::unexpected(value.error());
        row.n_stars = *value;
        break;
      }
      default: break;  // a column optical rows do not use
    }
    if (text) *text = std::string(cell);
    if (number) {
      const auto value = parse_f64_field(cell, ADES_FIELD_NAMES[static_cast<std::size_t>(field)], line);
      if (!value) return std::unexpected(value.error());
      *number = *value;
    }
  }
  // Tested after the loop, so that a table without the column and a row with a blank cell fail in
  // the same way.
  if (row.stn.empty()) return std::unexpected(PsvError{PsvError::MissingField{line, "stn"}});
  if (row.obs_time.empty()) return std::unexpected(PsvError{PsvError::MissingField{line, "obsTime"}});
  return row;
}

std::expected<RadarObservationRow, PsvError> radar_row(const Columns& columns,
                                                       const std::vector<std::string_view>& pieces,
                                                       std::uint64_t line) {
  RadarObservationRow row;
  // Held apart from the row, which has room for one value and one sigma. Which pair fills them is
  // known only after all cells are read, because the columns may come in any order.
  std::optional<double> delay, rms_delay, doppler, rms_doppler, frq;
  for (std::size_t c = 0; c < columns.header.size(); ++c) {
    const std::string_view cell = cell_of(pieces, columns.header[c].first);
    if (cell.empty()) continue;
    const int field = columns.fields[c];
    std::optional<double>* number = nullptr;
    switch (field) {
      case PERM_ID: row.perm_id = std::string(cell); break;
      case PROV_ID: row.prov_id = std::string(cell); break;
      case TRK_SUB: row.trk_sub = std::string(cell); break;
      case REMARKS: row.remarks = std::string(cell); break;
      case TRX: row.trx.assign(cell); break;
      case RCV: row.rcv.assign(cell); break;
      case OBS_TIME: row.obs_time.assign(cell); break;
      case DELAY: number = &delay; break;
      case RMS_DELAY: number = &rms_delay; break;
      case DOPPLER: number = &doppler; break;
      case RMS_DOPPLER: number = &rms_doppler; break;
      case FRQ: number = &frq; break;
      case LOG_SNR: number = &row.log_snr; break;
      case COM:
        // Compared as text, so "1.0" or "true" is refused although it could be read as a yes.
        if (cell == "0") {
          row.com = false;
        } else if (cell == "1") {
          row.com = true;
        } else {
          return std::unexpected(PsvError{PsvError::IntParse{line, "com", std::string(cell)}});
        }
        break;
      default: break;  // a column radar rows do not use
    }
    if (number) {
      const auto value = parse_f64_field(cell, ADES_FIELD_NAMES[static_cast<std::size_t>(field)], line);
      if (!value) return std::unexpected(value.error());
      // NOTE: as for the angles, "NaN", "inf" and an overflowing "1e999" are
      // no measurement; the fit would fail on them naming nothing.
      const bool measured = number == &delay || number == &rms_delay || number == &doppler || number == &rms_doppler;
      // The pointer comparison picks out the four measured quantities. frq and logSNR are not
      // tested here; frq goes to radar_value_problem below.
      if (measured && !std::isfinite(*value))
        return std::unexpected(PsvError{PsvError::FloatParse{
            line, std::string(ADES_FIELD_NAMES[static_cast<std::size_t>(field)]), std::string(trim_whitespace(cell))}});
      *number = *value;
    }
  }
  // The checks run in a fixed order, so a row that lacks several fields reports the first of them:
  // without trx and frq, it names trx.
  const auto missing = [line](const char* field) { return std::unexpected(PsvError{PsvError::MissingField{line, field}}); };
  if (row.trx.empty()) return missing("trx");
  if (row.rcv.empty()) return missing("rcv");
  if (row.obs_time.empty()) return missing("obsTime");
  if (!frq) return missing("frq");
  // After these two tests exactly one of delay and doppler is set, which the branches below rely
  // on.
  if (delay && doppler) return std::unexpected(PsvError{PsvError::BothDelayAndDoppler{line}});
  if (!delay && !doppler) return std::unexpected(PsvError{PsvError::NeitherDelayNorDoppler{line}});
  // The uncertainty must belong to the measured quantity: a delay with just an rmsDoppler fails
  // for want of rmsDelay. An rmsDoppler beside a complete delay is parsed but does not enter the
  // row.
  if (delay) {
    if (!rms_delay) return missing("rmsDelay");
    row.observable = RadarObservable::Delay;
    row.value = *delay;
    row.sigma = *rms_delay;
  } else {
    if (!rms_doppler) return missing("rmsDoppler");
    row.observable = RadarObservable::Doppler;
    row.value = *doppler;
    row.sigma = *rms_doppler;
  }
  const bool is_delay = row.observable == RadarObservable::Delay;
  // Runs once value, sigma and frequency are all known. The column names go along for the problem
  // text, and a returned text fails the row under its line number.
  if (auto problem = radar_value_problem(row.observable, row.value, row.sigma, *frq, is_delay ? "delay" : "doppler",
                                         is_delay ? "rmsDelay" : "rmsDoppler"))
    return std::unexpected(PsvError{PsvError::BadValue{line, std::move(*problem)}});
  row.frq = *frq;
  return row;
}

bool has_rows(const AdesBlock& block) noexcept { return !block.optical.empty() || !block.radar.empty(); }

// One read of a PSV text: the state of the line loop.
class PsvReader {
 public:
  // Meant for one text per reader, since the members are not reset at the start. Each line is
  // sorted by its prefix, and the tests run in order: a "# " or "! " line that contains a bar is
  // still a section or keyword line. A line that fits no test is skipped without an error. The
  // first failure ends the read, and rows collected before it are not returned.
  std::expected<AdesRows, PsvError> read(std::string_view text) {
    detail::LineSource lines(text);
    while (const auto raw = lines.next()) {
      // Tested on the raw line before any of its text is stored; this error carries no line
      // number.
      if (detail::utf8_error(*raw)) return std::unexpected(PsvError{PsvError::Io{"stream did not contain valid UTF-8"}});
      const std::string_view line = trim_whitespace(*raw);
      if (line.empty()) continue;
      // Must come before the "# " test, which would match as well and take "version=..." for a
      // section name. The marker is 10 characters long, so "# version=2022" leaves "2022".
      if (line.starts_with("# version=")) {
        version_.assign(line.substr(10));
      } else if (line.starts_with("# ")) {
        section_line(line.substr(2));
      } else if (line.starts_with("! ")) {
        keyword_line(line.substr(2));
      } else if (line.find('|') != std::string_view::npos) {
        if (auto failure = table_line(*raw, lines.number())) return std::unexpected(std::move(*failure));
      }
    }
    // No section line follows the last block, so it is closed here. A block with header lines but
    // no rows is not kept.
    if (has_rows(block_)) close_block();

    AdesRows rows;
    // A single block hands over its vectors whole. Several are joined in the order of the text,
    // after a count that lets each list be allocated once; with no block, both lists stay empty.
    if (closed_.size() == 1) {
      rows.first = std::move(closed_.front().optical);
      rows.second = std::move(closed_.front().radar);
      return rows;
    }
    std::size_t n_optical = 0, n_radar = 0;
    for (const auto& b : closed_) {
      n_optical += b.optical.size();
      n_radar += b.radar.size();
    }
    rows.first.reserve(n_optical);
    rows.second.reserve(n_radar);
    for (auto& b : closed_) {
      std::move(b.optical.begin(), b.optical.end(), std::back_inserter(rows.first));
      std::move(b.radar.begin(), b.radar.end(), std::back_inserter(rows.second));
    }
    return rows;
  }

 private:
  void close_block() {
    // The version lives in the reader, not in the block, so one version line at the top reaches
    // the blocks that follow it.
    block_.header.version = version_;
    closed_.push_back(std::move(block_));
    // A moved-from block has unspecified contents, so a fresh one takes its place before more
    // lines arrive.
    block_ = AdesBlock{};
  }

  void section_line(std::string_view rest) {
    rest = trim_whitespace_start(rest);
    const auto space = find_whitespace(rest);
    const std::string_view word = rest.substr(0, space.offset);
    // A new observatory starts a new block only when the current one has rows. Before the first
    // table, the section lines therefore gather in one header, wherever among them the observatory
    // stands.
    if (word == "observatory" && has_rows(block_)) {
      close_block();
      // The next block has to bring its own field-name line; rows are not read under the columns
      // of the block before.
      columns_.reset();
    }
    // This section has its value on the section line itself, while the others get theirs from "! "
    // lines.
    if (word == "fundingSource") {
      const std::string_view remainder = trim_whitespace(rest.substr(space.offset));
      if (!remainder.empty()) block_.header.funding_source = std::string(remainder);
    }
    // Set for unknown words too; otherwise the keyword lines below them would be credited to the
    // section before.
    section_ = std::string(word);
  }

  void keyword_line(std::string_view rest) {
    rest = trim_whitespace(rest);
    const auto space = find_whitespace(rest);
    // A zero length means that nothing follows the key, so a keyword without a value is ignored.
    if (rest.empty() || space.length == 0) return;
    const std::string_view key = rest.substr(0, space.offset);
    // Only the first whitespace separates, so a value keeps its inner blanks: "! detector CCD
    // array" gives the key "detector" and the value "CCD array".
    const std::string_view value = trim_whitespace(rest.substr(space.offset + space.length));
    apply_header_keyword(block_.header, section_ ? std::optional<std::string_view>(*section_) : std::nullopt, key,
                         value);
  }

  // Returns the failure, or nothing when the line was used or skipped. Field names are tried on
  // every line, so a block may switch between optical and radar tables whenever a new field-name
  // line comes.
  std::optional<PsvError> table_line(std::string_view raw, std::uint64_t line) {
    split_pieces(raw, pieces_);
    if (auto columns = field_name_line(pieces_)) {
      columns_ = std::move(columns);
      return std::nullopt;
    }
    // Without columns there is no way to tell what the cells mean, so lines with bars before the
    // first field-name line are passed over.
    if (!columns_) return std::nullopt;
    // NOTE: data under a field-name line that makes neither table (no "dec"
    // beside "ra", no "delay" or "doppler") fails the read: skipped, it would
    // vanish without a word, while the same rows under a complete line fail
    // on their cells.
    if (columns_->kind == TableKind::Other) {
      const bool has_ra = std::any_of(columns_->header.begin(), columns_->header.end(),
                                      [](const auto& column) { return column.second == "ra"; });
      // Names the column whose absence spoils the table: "stn|ra" asks for "dec", while "stn|dec"
      // asks for "ra".
      return PsvError{PsvError::MissingField{line, has_ra ? "dec" : "ra"}};
    }
    if (columns_->kind == TableKind::Optical) {
      auto row = optical_row(*columns_, pieces_, line);
      if (!row) return std::move(row.error());
      block_.optical.push_back(std::move(*row));
    } else {
      auto row = radar_row(*columns_, pieces_, line);
      if (!row) return std::move(row.error());
      block_.radar.push_back(std::move(*row));
    }
    return std::nullopt;
  }

  std::string version_;
  // Empty until the first section line; apply_header_keyword ignores keywords that come before it.
  std::optional<std::string> section_;
  // The columns in force for data lines, replaced by each field-name line and cleared when a new
  // observatory closes a block.
  std::optional<Columns> columns_;
  AdesBlock block_;
  std::vector<AdesBlock> closed_;
  // Kept as a member to reuse its storage from line to line. The views point into the line being
  // read, so they must be refilled by split_pieces before use on the next one.
  std::vector<std::string_view> pieces_;
};

// Searches the whole text, since a marker need not be on the first line. It must start its line,
// apart from leading whitespace, and the bar is part of the field-name markers, so the bare word
// "permID" does not count.
bool has_ades_marker(std::string_view text) {
  detail::LineSource lines(text);
  while (const auto raw = lines.next()) {
    const std::string_view line = trim_whitespace_start(*raw);
    for (const std::string_view marker : {"# version=", "# observatory", "permID|", "provID|", "trkSub|"})
      if (line.starts_with(marker)) return true;
  }
  return false;
}

template <class Record>
Record& created(std::optional<Record>& record) {
  // Later keywords of a section fill the record that the first one made. An unknown key makes the
  // record too, because this runs before the keys are compared.
  if (!record) record.emplace();
  return *record;
}

}  // namespace

TableKind classify_table(const ColumnHeader& columns) noexcept {
  const auto has = [&](std::string_view name) {
    return std::any_of(columns.begin(), columns.end(), [&](const auto& column) { return column.second == name; });
  };
  // Optical is tested first, so a table with ra, dec and delay counts as optical. Both angles are
  // needed for that, whereas one of delay and doppler is enough for radar.
  if (has("ra") && has("dec")) return TableKind::Optical;
  if (has("delay") || has("doppler")) return TableKind::Radar;
  return TableKind::Other;
}

void apply_header_keyword(AdesHeader& header, std::optional<std::string_view> section, std::string_view key,
                          std::string_view value) {
  // Values are sorted by section and then by key, so "name" means something different under
  // submitter, observers and observatory. Unknown sections and keys pass without an error.
  // Repeated keys add to the lists but replace single values.
  if (!section) return;
  const auto text = [&] { return std::optional<std::string>(std::string(value)); };
  if (*section == "comment") {
    if (key == "line") header.comments.emplace_back(value);
  } else if (*section == "software") {
    auto& software = created(header.software);
    if (key == "astrometry") software.astrometry = text();
    if (key == "photometry") software.photometry = text();
    if (key == "fitOrder") software.fit_order = text();
    if (key == "objectDetection") software.object_detection = text();
  } else if (*section == "submitter") {
    auto& submitter = created(header.submitter);
    if (key == "name") submitter.name = text();
    if (key == "institution") submitter.institution = text();
  } else if (*section == "observers") {
    if (key == "name") header.observers.emplace_back(value);
  } else if (*section == "measurers") {
    if (key == "name") header.measurers.emplace_back(value);
  } else if (*section == "telescope") {
    auto& telescope = created(header.telescope);
    if (key == "design") telescope.design = text();
    if (key == "detector") telescope.detector = text();
    if (key == "filter") telescope.filter = text();
    if (key == "arraySize") telescope.array_size = text();
    // An unreadable number leaves the member empty instead of failing the read, unlike a number in
    // a data row.
    if (key == "aperture") telescope.aperture = detail::parse_float(value);
    if (key == "fRatio") telescope.f_ratio = detail::parse_float(value);
    if (key == "pixelScale") telescope.pixel_scale = detail::parse_float(value);
  } else if (*section == "observatory") {
    auto& observatory = created(header.observatory);
    if (key == "mpcCode") observatory.mpc_code = std::string(value);
    if (key == "name") observatory.name = text();
  }
}

std::expected<double, PsvError> parse_f64_field(std::string_view cell, std::string_view field, std::uint64_t line) {
  // Trimmed here as well, because callers outside the row readers may pass an untrimmed cell; the
  // error then shows the trimmed text.
  cell = trim_whitespace(cell);
  if (const auto value = detail::parse_float(cell)) return *value;
  return std::unexpected(PsvError{PsvError::FloatParse{line, std::string(field), std::string(cell)}});
}

std::expected<std::uint32_t, PsvError> parse_n_stars(std::string_view cell, std::uint64_t line) {
  cell = trim_whitespace(cell);
  std::string_view digits = cell;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum. The test for
  // emptiness matters because all_of is true of no characters, so a lone "+" would otherwise count
  // as 0.
  if (!digits.empty() && digits.size() <= 10 &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t value = 0;
    for (const char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // A larger value is not refused but goes on to the float path: "4294967296" ends as
    // 4294967295.
    if (value <= 4294967295u) return static_cast<std::uint32_t>(value);
  }
  // NOTE: "12.7" gives 12, "-3" gives 0: truncation toward zero with saturation.
  if (const auto value = detail::parse_float(cell)) return detail::saturate_u32(*value);
  return std::unexpected(PsvError{PsvError::IntParse{line, "nStars", std::string(cell)}});
}

// Uses a fresh reader for each call, so no section, column or version carries over from one text
// to the next.
std::expected<AdesRows, PsvError> parse_ades_psv(std::string_view text) { return PsvReader{}.read(text); }

std::expected<AdesRows, CoreError> read_ades(std::string_view text) {
  // The marker settles the format for good: a marked text that fails as PSV is not tried as MPC
  // 80-column. A text in neither format therefore fails with the MPC80 wording.
  if (has_ades_marker(text)) {
    auto rows = parse_ades_psv(text);
    if (!rows) return std::unexpected(CoreError{CoreError::InvalidArgument{"PSV parse error: " + rows.error().message()}});
    return std::move(*rows);
  }
  auto optical = parse_mpc80(text);
  if (!optical)
    return std::unexpected(CoreError{CoreError::InvalidArgument{"MPC80 parse error: " + optical.error().message()}});
  // NOTE: not AdesRows{std::move(*optical), {}}: the braced empty list makes
  // the pair take its copying constructor.
  AdesRows rows;
  // The 80-column path fills the optical list alone; the radar list stays empty.
  rows.first = std::move(*optical);
  return rows;
}

std::string PsvError::message() const {
  // The visitor has one lambda per error kind and no catch-all, so a new kind does not compile
  // until it has a text here and in debug(). The lambdas must agree on their return type, which is
  // why the plain literal is wrapped in std::string.
  return std::visit(
      detail::Overloaded{
          [](const Io& e) { return "I/O error: " + e.description; },
          [](const MissingField& e) { return fmt::format("line {}: missing required field '{}'", e.line, e.field); },
          [](const FloatParse& e) {
            return fmt::format("line {}: cannot parse '{}' as float for '{}'", e.line, e.cell, e.field);
          },
          [](const IntParse& e) {
            return fmt::format("line {}: cannot parse '{}' as integer for '{}'", e.line, e.cell, e.field);
          },
          [](const NoHeader&) { return std::string("no data table header found"); },
          [](const BothDelayAndDoppler& e) {
            return fmt::format("line {}: radar record has both a delay and a Doppler value (only one is allowed)",
                               e.line);
          },
          [](const NeitherDelayNorDoppler& e) {
            return fmt::format("line {}: radar record has neither a delay nor a Doppler value", e.line);
          },
          [](const BadValue& e) { return fmt::format("line {}: {}", e.line, e.problem); },
      },
      value);
}

std::string PsvError::debug() const {
  using detail::debug_quoted;
  return std::visit(
      detail::Overloaded{
          [](const Io& e) { return "Io(" + debug_quoted(e.description) + ")"; },
          [](const MissingField& e) {
            return fmt::format("MissingField {{ line: {}, field: {} }}", e.line, debug_quoted(e.field));
          },
          [](const FloatParse& e) {
            // The cell is printed under the label "value", which differs from the member's name;
            // renaming the member does not call for a new label.
            return fmt::format("FloatParse {{ line: {}, field: {}, value: {} }}", e.line, debug_quoted(e.field),
                               debug_quoted(e.cell));
          },
          [](const IntParse& e) {
            return fmt::format("IntParse {{ line: {}, field: {}, value: {} }}", e.line, debug_quoted(e.field),
                               debug_quoted(e.cell));
          },
          [](const NoHeader&) { return std::string("NoHeader"); },
          [](const BothDelayAndDoppler& e) { return fmt::format("BothDelayAndDoppler {{ line: {} }}", e.line); },
          [](const NeitherDelayNorDoppler& e) { return fmt::format("NeitherDelayNorDoppler {{ line: {} }}", e.line); },
          [](const BadValue& e) {
            return fmt::format("BadValue {{ line: {}, problem: {} }}", e.line, debug_quoted(e.problem));
          },
      },
      value);
}

}  // namespace vornalis
