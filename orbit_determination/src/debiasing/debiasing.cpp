/*
 * Corrects optical positions for star catalogue biases that are tabulated by sky tile. The table
 * is parsed from text: a header gives NSIDE, a second one the catalogue letters, and each data row
 * then holds four floats per letter for one tile. Entries lie row by row, so tile p and column c
 * are found at p * letters + c. For an observation, the catalogue name leads to a letter and its
 * column, and the position leads to a nested HEALPix pixel, which is the row. The default table is
 * loaded once per process and shared read-only.
 */
#include "vornalis/debiasing/debiasing.hpp"

#include <chealpix.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

#include "core/text_scan.hpp"
#include "core/utf8.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/data/data_manager.hpp"
#include "vornalis/observations/mpc80.hpp"

namespace vornalis {

namespace {

constexpr double kJ2000MjdTdb = 51544.5;
constexpr double kDaysPerJulianYear = 365.25;
// pi/2 less 0.01 degree: nearer the pole the RA correction's 1/cos(dec) blows up.
constexpr double kPolarDecLimit = 1.570621793869697;
constexpr std::string_view kNsidePrefix = "! NSIDE=";
// A candidate letter line with fewer tokens than this is passed over as a comment.
constexpr std::size_t kMinCatalogues = 6;

// Splits on Unicode white space; `text` must be valid UTF-8.
template <typename Visit>
std::size_t for_each_token(std::string_view text, Visit&& visit) {
  std::size_t n = 0;
  for (text = detail::trim_whitespace_start(text); !text.empty(); text = detail::trim_whitespace_start(text)) {
    const auto ws = detail::find_whitespace(text);
    // The token that the visitor refuses is still counted, and the check of the letter header
    // depends on that extra one.
    if (!visit(text.substr(0, ws.offset))) return n + 1;
    ++n;
    text = text.substr(std::min(text.size(), ws.offset + ws.length));
  }
  return n;
}

std::size_t count_tokens(std::string_view text) {
  return for_each_token(text, [](std::string_view) { return true; });
}

std::optional<std::uint32_t> parse_nside(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after every digit, so the value stays below 2^32 before each multiplication and the
    // 64-bit arithmetic cannot wrap.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Correctly rounded to single precision in one step (through a double the
// result could round twice). The grammar is the engine's number grammar.
std::optional<float> parse_f32(std::string_view token) {
  const auto wide = detail::parse_float(token);
  if (!wide) return std::nullopt;
  std::string_view digits = token;
  // std::from_chars accepts no leading plus sign.
  if (digits.front() == '+') digits.remove_prefix(1);
  float value = 0.0f;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc() && end == digits.data() + digits.size()) return value;
  // Beyond the single range: the infinity or signed zero it rounds to.
  return static_cast<float>(*wide);
}

std::unexpected<DebiasError> invalid(std::string text) { return std::unexpected(DebiasError{DebiasError::Invalid{std::move(text)}}); }
std::unexpected<DebiasError> io_error(std::string cause) { return std::unexpected(DebiasError{DebiasError::Io{std::move(cause)}}); }

std::atomic<std::uint64_t> g_default_reads{0};

std::shared_ptr<const DebiasTable> load_default_table() {
  // Counts attempts to load, whether or not they succeed.
  g_default_reads.fetch_add(1, std::memory_order_relaxed);
  std::filesystem::path dir;
  try {
    dir = DataManager::with_default_dir().data_dir();
  } catch (const InternalStop&) {
    return nullptr;  // no data directory: run without debiasing
  }
  auto table = read_debias_table(dir / "bias.dat");
  // A file that cannot be opened or parsed also means running without debiasing; the error text is
  // dropped here.
  if (!table) return nullptr;
  return std::make_shared<const DebiasTable>(std::move(*table));
}

// (name, letter) sorted by name, for the inverse of the column-72 table.
struct NamedLetter {
  std::string_view name;
  char letter;
};

// Inverts star_catalog_name by asking it for all 256 byte values on the first call. The sort by
// name is what lets catalogue_letter use a binary search.
const std::vector<NamedLetter>& catalogue_names() {
  static const std::vector<NamedLetter> names = [] {
    std::vector<NamedLetter> out;
    for (int c = 0; c < 256; ++c)
      if (const auto name = star_catalog_name(static_cast<char>(c))) out.push_back({*name, static_cast<char>(c)});
    std::sort(out.begin(), out.end(), [](const NamedLetter& a, const NamedLetter& b) { return a.name < b.name; });
    return out;
  }();
  return names;
}

}  // namespace

std::string invalid_nside_error() { return "invalid NSIDE"; }

std::string DebiasError::message() const {
  if (const auto* io = std::get_if<Io>(&value)) return "debiasing I/O error: " + io->cause;
  return "invalid debiasing table: " + std::get<Invalid>(value).text;
}

std::expected<DebiasTable, DebiasError> read_debias_table(std::istream& source) {
  DebiasTable table;
  bool nside_seen = false;
  bool letters_seen = false;
  std::size_t per_line = 0;
  std::string raw;
  std::uint64_t line_number = 0;
  while (std::getline(source, raw)) {
    ++line_number;
    // Checked before trimming, because the tokenizer needs valid UTF-8.
    if (detail::utf8_error(raw)) return io_error("line " + std::to_string(line_number) + " is not valid UTF-8");
    const std::string_view line = detail::trim_whitespace(raw);
    if (line.empty()) continue;
    if (line.front() == '!') {
      if (line.starts_with(kNsidePrefix)) {
        const auto nside = parse_nside(detail::trim_whitespace(line.substr(kNsidePrefix.size())));
        if (!nside) return invalid(invalid_nside_error());
        table.nside = *nside;
        nside_seen = true;
        continue;
      }
      // The letters are accepted once only and only after NSIDE: they fix the row width, so a
      // later change would misplace the entries already stored.
      if (nside_seen && !letters_seen && line.starts_with("! ")) {
        std::vector<char> letters;
        const auto rest = line.substr(2);
        const std::size_t n = for_each_token(rest, [&](std::string_view token) {
          if (token.size() != 1) return false;
          letters.push_back(token.front());
          return true;
        });
        // A token longer than one byte makes n one larger than the letter count. The line "! a b
        // cd" gives n = 3 with 2 letters, so it is treated as a comment.
        if (n == letters.size() && letters.size() >= kMinCatalogues) {
          table.letters = std::move(letters);
          per_line = 4 * table.letters.size();
          letters_seen = true;
        }
      }
      continue;  // every other "!" line is a comment
    }
    if (!letters_seen) return invalid("data line before catalog codes header");
    // NOTE: a row of any other length ends the table; what follows is not read.
    if (count_tokens(line) != per_line) break;
    // Room for one whole tile is added first, and the tokens then fill it in place.
    const std::size_t first = table.entries.size();
    table.entries.resize(first + table.letters.size());
    std::size_t k = 0;
    std::string_view bad;
    for_each_token(line, [&](std::string_view token) {
      const auto value = parse_f32(token);
      if (!value) {
        bad = token;
        return false;
      }
      // Token k belongs to letter k / 4 and component k % 4, so token 6 is component 2 of the
      // second letter.
      table.entries[first + k / 4][k % 4] = *value;
      ++k;
      return true;
    });
    if (k != per_line) return invalid("bad float: " + std::string(bad));
  }
  // Tested before the header checks, so that a failed read is not reported as a missing header or
  // an empty table.
  if (source.bad()) return io_error("read failed after line " + std::to_string(line_number));
  if (!nside_seen) return invalid("missing NSIDE header");
  if (!letters_seen || table.entries.empty()) return invalid("no data tiles found");
  return table;
}

std::expected<DebiasTable, DebiasError> read_debias_table(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return io_error("cannot open " + path.string() + ": " + std::strerror(errno));
  return read_debias_table(file);
}

// The static is initialised by the first call, and concurrent callers wait for it. A null result
// is kept too, so a failed load is not tried again in the same process.
std::shared_ptr<const DebiasTable> default_debias_table() {
  static const std::shared_ptr<const DebiasTable> table = load_default_table();
  return table;
}

std::optional<char> catalogue_letter(std::string_view name) noexcept {
  const auto& names = catalogue_names();
  const auto it = std::lower_bound(names.begin(), names.end(), name,
                                   [](const NamedLetter& entry, std::string_view key) { return entry.name < key; });
  if (it == names.end() || it->name != name) return std::nullopt;
  return it->letter;
}

namespace detail {

// The depth is log2 of NSIDE rounded down: 64 gives 6, and so does 100. NSIDE 0 gives minus
// infinity, which the test below turns into depth 0.
std::uint32_t debias_depth(std::uint32_t nside) noexcept {
  const double depth = std::log2(static_cast<double>(nside));
  if (!(depth > 0.0)) return 0;
  return static_cast<std::uint32_t>(std::min(depth, 255.0));
}

std::optional<std::uint64_t> nested_pixel(std::uint32_t depth, double ra, double dec) noexcept {
  // NOTE: libchealpix ends the process for a colatitude outside [0, pi] (NaN
  // included) and returns a negative pixel for a NaN longitude, so nothing
  // outside its domain reaches it.
  constexpr double half_pi = std::numbers::pi / 2;
  if (depth > 29 || !std::isfinite(ra) || !std::isfinite(dec) || dec < -half_pi || dec > half_pi) return std::nullopt;
  std::int64_t pixel = 0;
  // HEALPix measures colatitude from the north pole, hence pi/2 less the declination.
  ang2pix_nest64(std::int64_t{1} << depth, half_pi - dec, ra, &pixel);
  if (pixel < 0) return std::nullopt;
  return static_cast<std::uint64_t>(pixel);
}

std::uint64_t default_debias_table_reads() noexcept { return g_default_reads.load(std::memory_order_relaxed); }

}  // namespace detail

// Changes the observations in place, so a second call would apply the corrections twice. Each
// optical observation adds to exactly one of the three counts: unrecognised, uncorrected or
// corrected. Other measurements are neither changed nor counted.
DebiasReport debias_observations(const DebiasTable& table, std::span<Observation> observations) {
  DebiasReport report;
  const std::size_t n_letters = table.letters.size();
  std::array<std::int32_t, 256> position;
  position.fill(-1);
  // Filled from the last column to the first, so a letter that appears twice keeps its first
  // column.
  for (std::size_t c = n_letters; c-- > 0;) position[static_cast<unsigned char>(table.letters[c])] = static_cast<std::int32_t>(c);
  const std::uint32_t depth = detail::debias_depth(table.nside);

  for (Observation& o : observations) {
    const double t = mjd_tdb(o.epoch);
    auto* optical = std::get_if<OpticalObservation>(&o.measurement);
    if (!optical) continue;
    if (!optical->ast_cat) {
      ++report.unrecognised;
      ++report.unrecognised_catalogs["(none)"];
      continue;
    }
    const auto letter = catalogue_letter(*optical->ast_cat);
    if (!letter) {
      ++report.unrecognised;
      ++report.unrecognised_catalogs[*optical->ast_cat];
      continue;
    }
    double corr_ra = 0.0;
    double corr_dec = 0.0;
    if (const std::int32_t c = position[static_cast<unsigned char>(*letter)]; c >= 0) {
      if (const auto pixel = detail::nested_pixel(depth, optical->ra, optical->dec)) {
        // NOTE: compared row-wise, since pixel * letters can overflow 64 bits at depth 29.
        const std::uint64_t p = *pixel;
        // The divisor cannot be zero here, since c >= 0 means the table has at least one letter.
        const std::uint64_t rows = table.entries.size() / n_letters;
        if (p < rows || (p == rows && rows * n_letters + static_cast<std::uint64_t>(c) < table.entries.size())) {
          const auto& e = table.entries[p * n_letters + static_cast<std::uint64_t>(c)];
          // Adding and then subtracting 2000 rounds the result to the precision of a calendar
          // year; simplifying the expression would change its last bits.
          const double years = (2000.0 + (t - kJ2000MjdTdb) / kDaysPerJulianYear) - 2000.0;
          // Components 0 and 1 are offsets in arcseconds, and 2 and 3 are yearly rates in
          // thousandths of that. Ten years at a rate of 5 add 0.05 arcseconds.
          corr_ra = years * static_cast<double>(e[2]) / 1000.0 + static_cast<double>(e[0]);
          corr_dec = years * static_cast<double>(e[3]) / 1000.0 + static_cast<double>(e[1]);
        }
      }
    }
    // A letter without a column, a position without a tile and an entry that is zero all end here.
    if (corr_ra == 0.0 && corr_dec == 0.0) {
      ++report.uncorrected;
      continue;
    }
    // Dividing by cos(dec) turns an offset on the sky into one in right ascension: 0.1 arcseconds
    // at declination 60 degrees becomes 0.2. It uses the uncorrected declination, so this step
    // must come before the next. Beyond the polar limit only the declination moves, and the
    // observation still counts as corrected.
    if (std::abs(optical->dec) < kPolarDecLimit)
      optical->ra = optical->ra - corr_ra * kRadiansPerArcsecond / std::cos(optical->dec);
    optical->dec = optical->dec - corr_dec * kRadiansPerArcsecond;
    ++report.corrected;
  }
  return report;
}

}  // namespace vornalis
