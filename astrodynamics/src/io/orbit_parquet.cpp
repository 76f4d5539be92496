/*
 * Writes orbit tables to Parquet files and reads them back, both against one fixed column layout.
 * On the way out, rows collect in the columns of a row group, a full group goes to the file, and
 * finish() must be called for the file to take its place at the path. On the way in, the file's
 * bytes become a table whose main columns are found by position, with only the photometric and a1
 * columns looked up by name. The reader then passes over the rows in a set order, checking
 * covariances, building states and attaching photometry, and hands the results to an OrbitRowSink.
 * Expected failures come back as OrbitsError values.
 */
#include "vornalis/io/orbit_parquet.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <system_error>
#include <vector>

#include "core/batch_pool.hpp"
#include "core/debug_render.hpp"
#include "io/orbit_parquet_bytes.hpp"
#include "io/orbit_parquet_layout.hpp"
#include "io/parquet/parquet.hpp"
#include "io/text_file.hpp"
#include "vornalis/core/internal_stop.hpp"

namespace vornalis {
namespace {

namespace pq = parquet;
using namespace orbit_parquet;

// The text is looked up from the system category by the same errno code, so the two cannot
// disagree.
OrbitsError io_error(int code) { return OrbitsError{OrbitsError::Io{code, std::system_category().message(code)}}; }
OrbitsError arrow_error(std::string text) { return OrbitsError{OrbitsError::Arrow{std::move(text)}}; }
OrbitsError enum_error(std::string field, std::string value) {
  return OrbitsError{OrbitsError::InvalidEnumValue{std::move(field), std::move(value)}};
}

// ---- Writer ---------------------------------------------------------------------

// NOTE: a group's columns (about 10 MB) stay in the cache between being
// filled and being written; the whole table of 10^6 orbits would take 250 MB
// of fresh memory, and groups of 65536 rows take half as long again.
constexpr std::size_t kRowGroupRows = 16384;

// The nine lower-triangle-ready rows of a widened covariance: M[i][j] for j <= i.
double widened_entry(const OrbitState& s, std::size_t i, std::size_t j) {
  // The first six rows lie in the plain 6x6 matrix, stored row by row. Rows 6 to 8 need
  // non_grav_covariance to be set, which set_row ensures by going past row 5 only when it is. For
  // example, i = 7, j = 2 reads cross[2 * 3 + 1] = cross[7], since cross is stored by element
  // first and parameter second, and i = 8, j = 6 reads params[6].
  if (i < 6) return (*s.covariance)[i * 6 + j];
  const auto& wide = *s.non_grav_covariance;
  if (j < 6) return wide.cross[j * 3 + (i - 6)];  // C[j][k], k = i - 6
  return wide.params[(i - 6) * 3 + (j - 6)];
}

// Sets the row's values in the group's columns, made null by `null_rows`.
void set_row(std::vector<pq::Column>& c, std::size_t row, std::string_view rep_name, std::string_view id,
             std::optional<std::string_view> object_id, const OrbitState& s, const std::optional<NonGravModel>& model,
             const std::optional<PhotometricModel>& phot) {
  // Text columns get a call on each row, with a value or with a null, while a fixed-width column
  // without a value is simply left as null_rows made it.
  pq::set_text(c[0], row, id);
  if (object_id) pq::set_text(c[1], row, *object_id); else pq::set_null_text(c[1], row);
  pq::set_f64(c[2], row, s.epoch.mjd);
  // A scale other than UTC is stored as TDB, which is also how the reader takes any text other
  // than UTC.
  pq::set_text(c[3], row, s.epoch.scale == TimeScale::UTC ? "UTC" : "TDB");
  for (std::size_t k = 0; k < 6; ++k) pq::set_f64(c[kFirstElement + k], row, s.elements[k]);
  pq::set_text(c[10], row, frame_name(s.frame));
  pq::set_text(c[11], row, origin_wire_name(s.origin));
  // The size is 0, 6 or 9. A non-gravitational covariance counts only beside a plain one, as its
  // first six rows come from there.
  const std::size_t dim = !s.covariance ? 0 : (s.non_grav_covariance ? 9 : 6);
  // A state without a covariance leaves this cell null, and the reader takes a null as "no
  // covariance".
  if (dim != 0) pq::set_i32(c[kCovDim], row, static_cast<std::int32_t>(dim));
  // Just the lower triangle is stored because the matrix is symmetric: 6 rows give 21 entries and
  // 9 rows give 45. With a size of 6, the remaining 24 columns stay null.
  for (std::size_t i = 0; i < dim; ++i)
    for (std::size_t j = 0; j <= i; ++j)
      pq::set_f64(c[kFirstCovariance + covariance_offset(i, j)], row, widened_entry(s, i, j));
  if (dim == 0) pq::set_null_text(c[kCovarianceRepresentation], row); else pq::set_text(c[kCovarianceRepresentation], row, rep_name);

  if (model) {
    pq::set_f64(c[kFirstNonGrav], row, model->a1);
    pq::set_f64(c[kFirstNonGrav + 1], row, model->a2);
    pq::set_f64(c[kFirstNonGrav + 2], row, model->a3);
    // An absent dt stays null, so it can be told apart from a dt of zero.
    if (model->dt) pq::set_f64(c[kFirstNonGrav + 3], row, *model->dt);
    // A NaN never equals the default law, so it is written.
    const bool own_law = model->kind == NonGravModel::Kind::GModel &&
                         !(model->alpha == 1.0 && model->r0 == 1.0 && model->m == 2.0 && model->n == 0.0 && model->k == 0.0);
    const double law[5] = {model->alpha, model->r0, model->m, model->n, model->k};
    // The five law columns are filled together or left null together. Null covers both a model of
    // another kind and a GModel with the default constants, so those two cases look alike in these
    // columns.
    if (own_law)
      for (std::size_t k = 0; k < 5; ++k) pq::set_f64(c[kFirstNonGrav + 4 + k], row, law[k]);
  }

  // With no model the three numeric columns stay null too. The reader refuses a row that has
  // magnitudes but no system name.
  if (!phot) {
    pq::set_null_text(c[kPhotSystem], row);
  } else {
    using System = PhotometricModel::System;
    pq::set_text(c[kPhotSystem], row, phot->phot_system == System::HG ? "hg" : phot->phot_system == System::HG1G2 ? "hg1g2" : "hg12");
    pq::set_f64(c[kPhotSystem + 1], row, phot->h_mag);
    pq::set_f64(c[kPhotSystem + 2], row, phot->slope1);
    // Written for HG1G2 alone: photometry_of_row rejects a slope2 beside "hg" or "hg12", so
    // storing one there would make the file unreadable.
    if (phot->phot_system == System::HG1G2) pq::set_f64(c[kPhotSystem + 3], row, phot->slope2);
  }
}

// ---- Reader ---------------------------------------------------------------------

const pq::Column* find_column(const pq::Table& t, std::string_view name, pq::ArrowTypeId type) {
  // The first column of that name decides. If its type differs the result is null, so callers
  // treat a column of the wrong type like one that is absent.
  for (const auto& c : t.columns)
    if (c.field.name == name) return c.field.type.id == type ? &c : nullptr;
  return nullptr;
}

bool has_field(const pq::Table& t, std::string_view name) {
  for (const auto& c : t.columns)
    if (c.field.name == name) return true;
  return false;
}

// The element columns tell the representation by their names, two being required for each so that
// one short name is not enough. The tests run in order and the first match wins, so a table with
// both x, vx and a, ma is Cartesian.
std::optional<Representation> representation_from_markers(const pq::Table& t) {
  if (has_field(t, "x") && has_field(t, "vx")) return Representation::Cartesian;
  if (has_field(t, "a") && has_field(t, "ma")) return Representation::Keplerian;
  if (has_field(t, "q") && has_field(t, "tp")) return Representation::Cometary;
  if (has_field(t, "r") && has_field(t, "lon")) return Representation::Spherical;
  return std::nullopt;
}

// The column at a position the reader takes by position, of the required type.
// NOTE: a file from outside may lack it; this is an error value, not a stop.
std::expected<const pq::Column*, OrbitsError> positional(const pq::Table& t, std::size_t position, pq::ArrowTypeId type,
                                                         std::string_view role) {
  const std::string expected = pq::ArrowType::of(type).name;
  // Positions count from zero, so position 12 needs at least 13 columns.
  if (position >= t.columns.size())
    return std::unexpected(arrow_error(fmt::format("column {} ({}, {}) is missing: the file has {} columns", position,
                                                   role, expected, t.columns.size())));
  const pq::Column& c = t.columns[position];
  // The type is checked but the name is not: a renamed column in the right place is accepted, and
  // the found name appears only in the error text.
  if (c.field.type.id != type) {
    if (role == "cov_dim") return std::unexpected(arrow_error("cov_dim column must be UInt8"));
    return std::unexpected(arrow_error(fmt::format("column {} ({}) must be {}, found {} {}", position, role, expected,
                                                   c.field.name, c.field.type.name)));
  }
  return &c;
}

std::string null_in_row(std::size_t row) { return fmt::format("null in row {}", row); }

// The photometric columns of a file; a column the file lacks is absent.
struct Photometric {
  // Null when the file has no such column. The other three are cursors over fixed-width values,
  // while text is read through the column itself.
  const pq::Column* system;
  std::optional<pq::FixedRows> h_mag;
  std::optional<pq::FixedRows> slope1;
  std::optional<pq::FixedRows> slope2;
};

std::optional<pq::FixedRows> fixed_rows(const pq::Column* c) {
  if (c == nullptr) return std::nullopt;
  return pq::FixedRows(*c);
}

// Gives an empty optional for a row without photometry, a model for a complete one, and an error
// for anything in between. The id serves only to name the orbit in the error text.
std::expected<std::optional<PhotometricModel>, OrbitsError> photometry_of_row(Photometric& p, std::size_t row,
                                                                             std::string_view id) {
  // A column the file lacks and a null cell count as the same thing here.
  const auto present = [row](std::optional<pq::FixedRows>& c) { return c && c->is_valid(row); };
  const bool system = p.system != nullptr && p.system->is_valid(row);
  const bool h = present(p.h_mag), s1 = present(p.slope1), s2 = present(p.slope2);
  if (!system) {
    if (h || s1 || s2)
      return std::unexpected(enum_error("phot_system", fmt::format("orbit {}: h_mag/slope1/slope2 set but phot_system missing", id)));
    return std::nullopt;
  }
  // Both are required for each of the three systems, so they are checked before the system's name
  // is looked at. Past this point h_mag and slope1 can be dereferenced.
  if (!h) return std::unexpected(enum_error("h_mag", fmt::format("orbit {}: phot_system set but h_mag missing", id)));
  if (!s1) return std::unexpected(enum_error("slope1", fmt::format("orbit {}: phot_system set but slope1 missing", id)));
  const std::string_view text = p.system->text(row);
  PhotometricModel m;
  m.h_mag = p.h_mag->f64(row);
  m.slope1 = p.slope1->f64(row);
  if (text == "hg") {
    if (s2) return std::unexpected(enum_error("slope2", fmt::format("orbit {}: slope2 must be absent for HG (uses only G)", id)));
    m.phot_system = PhotometricModel::System::HG;
  } else if (text == "hg12") {
    if (s2) return std::unexpected(enum_error("slope2", fmt::format("orbit {}: slope2 must be absent for HG12 (uses only G₁₂)", id)));
    m.phot_system = PhotometricModel::System::HG12;
  } else if (text == "hg1g2") {
    if (!s2) return std::unexpected(enum_error("slope2", fmt::format("orbit {}: slope2 (G₂) required for HG1G2", id)));
    m.phot_system = PhotometricModel::System::HG1G2;
    // For the two other systems slope2 keeps the model's initial value, as they require the cell
    // to be empty.
    m.slope2 = p.slope2->f64(row);
  } else {
    return std::unexpected(
        enum_error("phot_system", fmt::format("orbit {}: unknown phot_system '{}' (expected hg, hg1g2, hg12)", id, text)));
  }
  return m;
}

// How far ahead of the row being built its columns' values are asked for.
constexpr std::size_t kPrefetchRows = 64;

// Rows a task of the pool builds in one go: enough that handing blocks out
// costs nothing beside them, few enough that 10^5 rows already spread.
constexpr std::size_t kRowsPerBlock = 8192;

// Runs `block(first, last)` over [0, n) in blocks of rows, on the batch pool
// when `parallel` (every hardware thread) and in order on this thread
// otherwise. A block stops at its first fault; the fault kept is that of the
// lowest block that met one, which is the one a loop over the rows in order
// meets first. An exception escaping a block (memory) is raised here, the
// lowest block's likewise.
template <class Block>
std::expected<void, OrbitsError> in_row_blocks(std::size_t n, bool parallel, Block&& block) {
  // Rounds up, so a short last block is counted. For n = 20000 this is 28191 / 8192 = 3 blocks,
  // the last covering rows 16384 to 19999; n = 0 gives none.
  const std::size_t n_blocks = (n + kRowsPerBlock - 1) / kRowsPerBlock;
  // A single block gains nothing from the pool, so up to 8192 rows run on the calling thread even
  // when parallel is set.
  if (!parallel || n_blocks < 2) {
    for (std::size_t b = 0; b < n_blocks; ++b)
      if (auto done = block(b * kRowsPerBlock, std::min(n, (b + 1) * kRowsPerBlock)); !done) return done;
    return {};
  }
  // One slot per block, so the threads write to different elements and need no lock. A slot starts
  // out as success.
  std::vector<std::expected<void, OrbitsError>> faults(n_blocks);
  std::vector<std::exception_ptr> raised(n_blocks);
  // The value n_blocks means that no block has stopped. It can only go down, which is what lets
  // later blocks be skipped without losing an earlier fault.
  std::atomic<std::size_t> first_stop{n_blocks};
  auto each = [&](std::size_t b) {
    // Blocks after one that stopped cannot change the outcome.
    if (b > first_stop.load(std::memory_order_relaxed)) return;
    // An exception is kept rather than let out into the pool, and is raised again on the calling
    // thread below.
    try {
      faults[b] = block(b * kRowsPerBlock, std::min(n, (b + 1) * kRowsPerBlock));
      if (faults[b]) return;
    } catch (...) {
      raised[b] = std::current_exception();
    }
    // Lowers first_stop to b unless a lower block is already there. A failed exchange reloads
    // seen, so the comparison is made again with the current value. If block 5 stops and then
    // block 2, the result is 2: block 3 is skipped if it has not begun, but block 1 still runs
    // because its fault would come first.
    std::size_t seen = first_stop.load(std::memory_order_relaxed);
    while (b < seen && !first_stop.compare_exchange_weak(seen, b, std::memory_order_relaxed)) {
    }
  };
  run_batch_in_order(0, n_blocks, each);
  // Reading the slots relies on the batch call returning after its blocks are done.
  const std::size_t stop = first_stop.load();
  if (stop == n_blocks) return {};
  // The exception has to be looked at first, because a block that threw never assigned its fault
  // slot, which still says success.
  if (raised[stop]) std::rethrow_exception(raised[stop]);
  return std::move(faults[stop]);
}

constexpr std::string_view kNonGravWarning =
    "dravenholt::io::parquet::read_orbits: input file contains fitted non-grav coefficients (a1/a2/a3) that were not "
    "attached to the returned Orbits<U>. Use read_orbits_with_non_grav(path, model) to preserve them.\n";

}  // namespace

std::string OrbitsError::debug() const {
  // Each kind of error has its own lambda, so a new alternative in the variant fails to compile
  // until it is given one here.
  return std::visit(
      detail::Overloaded{
          [](const Arrow& e) { return "Arrow(" + detail::debug_quoted(e.text) + ")"; },
          [](const Parquet& e) { return "Parquet(" + detail::debug_quoted(e.text) + ")"; },
          [](const Io& e) {
            // The doubled braces are fmt's escape for single ones, so code 2 gives Io(Os { code:
            // 2, message: ... }).
            return fmt::format("Io(Os {{ code: {}, message: {} }})", e.code, detail::debug_quoted(e.description));
          },
          [](const InvalidEnumValue& e) {
            return fmt::format("InvalidEnumValue {{ field: {}, value: {} }}", detail::debug_quoted(e.field),
                               detail::debug_quoted(e.value));
          },
          [](const UnknownRepresentation&) { return std::string("UnknownRepresentation"); },
          [](const Build& e) { return "OrbitsError(" + e.error.debug() + ")"; },
      },
      value);
}

// Holds the open file and the one row group being filled. table.num_rows is the next free row, and
// stays below kRowGroupRows between calls to add.
struct OrbitParquetWriter::Impl {
  Impl(std::unique_ptr<detail::ReplacingFile> target_file, int file, Representation representation)
      : target(std::move(target_file)), fd(file), rep_name(lower_name(representation)) {
    auto fields = orbit_parquet_schema(representation);
    // The columns are made at full group size with all rows null, which is the state set_row
    // expects. The fields are moved into the writer only after this loop has used them.
    for (const auto& field : fields) {
      table.columns.push_back(pq::make_column(field, kRowGroupRows));
      table.columns.back().null_rows(kRowGroupRows);
    }
    writer.emplace(fd, std::move(fields));
  }
  ~Impl() {
    // Closes the file when finish() was not reached. After finish() the descriptor is -1, so it is
    // not closed twice.
    if (fd >= 0) ::close(fd);
  }

  // Writes the rows collected so far and makes the columns ready for the next group. With 20000
  // orbits, add writes one group of 16384 and finish() the remaining 3616.
  void write_group() {
    // The buffers are sized for a full group, so a short one is cut to its real length before
    // writing.
    if (table.num_rows < kRowGroupRows)
      for (auto& column : table.columns) {
        // Text has one more offset than it has rows, as each value lies between two offsets: 3616
        // rows keep 3617. Fixed-width values are counted in bytes, hence the factor width.
        if (column.physical == pq::PhysicalType::ByteArray) column.offsets.resize(table.num_rows + 1); else column.fixed.resize(table.num_rows * column.width);
        if (column.field.nullable) column.valid.resize(table.num_rows);
      }
    // The limit is that of a signed 32-bit offset. Going over it is a stop and not an error value,
    // as add has no way to return one.
    for (const auto& column : table.columns)
      if (column.physical == pq::PhysicalType::ByteArray && column.bytes.size() > std::numeric_limits<std::int32_t>::max())
        internal_stop(fmt::format("text column {} holds more than 2^31 - 1 bytes", column.field.name));
    writer->write_row_group(table.columns, table.num_rows);
    // Also brings back the full size that a short group has lost, along with the nulls that
    // set_row relies on.
    for (auto& column : table.columns) column.null_rows(kRowGroupRows);
    table.num_rows = 0;
  }

  // Declared first and so destroyed last: the destructor's body closes the descriptor before an
  // unfinished file is removed.
  std::unique_ptr<detail::ReplacingFile> target;  // removes the file unless finished
  int fd;
  std::string_view rep_name;
  pq::Table table;  // the rows of the group being filled
  std::optional<pq::ParquetWriter> writer;
};

// These members are defined here, after Impl, because destroying a unique_ptr<Impl> needs the
// complete type.
OrbitParquetWriter::OrbitParquetWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OrbitParquetWriter::OrbitParquetWriter(OrbitParquetWriter&&) noexcept = default;
OrbitParquetWriter& OrbitParquetWriter::operator=(OrbitParquetWriter&&) noexcept = default;
OrbitParquetWriter::~OrbitParquetWriter() = default;

std::expected<OrbitParquetWriter, OrbitsError> OrbitParquetWriter::create(const std::string& path,
                                                                          Representation representation) {
  auto target = std::make_unique<detail::ReplacingFile>(path);
  // On success the descriptor passes to Impl, which closes it; on failure the error is an errno
  // value.
  const auto fd = target->create_new();
  if (!fd) return std::unexpected(io_error(fd.error()));
  return OrbitParquetWriter(std::make_unique<Impl>(std::move(target), *fd, representation));
}

void OrbitParquetWriter::add(std::string_view id, std::optional<std::string_view> object_id, const OrbitState& state,
                             const std::optional<NonGravModel>& non_grav, const std::optional<PhotometricModel>& photometry) {
  // The row index is taken before the count goes up, so the first orbit lands in row 0. The group
  // is written as soon as it is full, which keeps the next index within the columns.
  set_row(impl_->table.columns, impl_->table.num_rows++, impl_->rep_name, id, object_id, state, non_grav, photometry);
  if (impl_->table.num_rows == kRowGroupRows) impl_->write_group();
}

// To be called once, after the last add. Without it the rows of the group in progress are never
// written and the file is not moved to its path.
std::expected<void, OrbitsError> OrbitParquetWriter::finish() {
  impl_->write_group();
  const auto written = impl_->writer->finish();
  // The file is closed whether or not writing succeeded, and fd is cleared before any return so
  // that the destructor leaves it alone. errno is saved at once because later calls may change it.
  const int closed = ::close(impl_->fd);
  const int close_errno = errno;
  impl_->fd = -1;
  if (!written) return std::unexpected(OrbitsError{OrbitsError::Parquet{written.error()}});
  if (closed != 0) return std::unexpected(OrbitsError{OrbitsError::Parquet{std::system_category().message(close_errno)}});
  // Comes last, so that a file whose writing or closing failed never takes the place of the one at
  // the path.
  if (auto moved = impl_->target->commit(); !moved) return std::unexpected(io_error(moved.error()));
  return {};
}

std::expected<void, OrbitsError> write_orbits(const std::string& path, const Orbits& orbits) {
  // Orbits that have entries but no states cannot be written, and this is caught before a file is
  // created.
  if (!orbits.empty() && orbits.states().empty())
    return std::unexpected(OrbitsError{OrbitsError::Build{OrbitsBuildError{OrbitsBuildError::Empty{}}}});
  const std::size_t n = orbits.size();
  // The first orbit's representation names the element columns for the whole file. An empty set
  // has no orbit to ask, so it gets the Cartesian columns.
  auto writer = OrbitParquetWriter::create(path, n == 0 ? Representation::Cartesian : orbits.states()[0].representation);
  if (!writer) return std::unexpected(writer.error());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& object = orbits.object_ids()[i];
    writer->add(orbits.ids()[i], object ? std::optional<std::string_view>(*object) : std::nullopt, orbits.states()[i],
                orbits.non_grav()[i], orbits.photometry()[i]);
  }
  return writer->finish();
}

// May fail after the sink has already received rows, since states are built before photometry is
// checked; a sink's contents count only when this returns success.
std::expected<void, OrbitsError> orbit_parquet::read_orbits_into(std::span<const std::uint8_t> file,
                                                                 OrbitRowSink& sink) {
  // Fixed-width values are left in the file's pages, so the bytes of file must stay alive until
  // this function returns.
  auto read = pq::read_parquet(file, pq::FixedValues::InPages);
  if (!read) {
    if (read.error().kind == pq::ReadError::Kind::Parquet)
      return std::unexpected(OrbitsError{OrbitsError::Parquet{std::move(read.error().text)}});
    return std::unexpected(arrow_error(std::move(read.error().text)));
  }
  const pq::Table& t = *read;
  const std::size_t n = t.num_rows;
  // An empty table succeeds before its columns are looked at, and the sink gets no call at all,
  // begin included.
  if (n == 0) return {};
  const auto representation = representation_from_markers(t);
  if (!representation) return std::unexpected(OrbitsError{OrbitsError::UnknownRepresentation{}});
  // Shifts the positions that follow by one when the table has separate orbit_id and object_id
  // columns. With both, t is at 2 and cov_dim at 12; with a single identifier column they are at 1
  // and 11.
  const std::size_t b = has_field(t, "orbit_id") ? 1 : 0;

  using enum pq::ArrowTypeId;
  const auto names = element_names(*representation);
  const auto schema_names = orbit_parquet_schema(*representation);
  auto id_col = positional(t, 0, Utf8, "orbit_id");
  if (!id_col) return std::unexpected(id_col.error());
  const pq::Column* object_col = nullptr;
  if (b == 1) {
    auto c = positional(t, 1, Utf8, "object_id");
    if (!c) return std::unexpected(c.error());
    object_col = *c;
  }
  auto t_col = positional(t, b + 1, Float64, "t");
  if (!t_col) return std::unexpected(t_col.error());
  auto scale_col = positional(t, b + 2, Utf8, "time_scale");
  if (!scale_col) return std::unexpected(scale_col.error());
  const pq::Column* elements[6];
  for (std::size_t k = 0; k < 6; ++k) {
    auto c = positional(t, b + 3 + k, Float64, names[k]);
    if (!c) return std::unexpected(c.error());
    elements[k] = *c;
  }
  auto frame_col = positional(t, b + 9, Utf8, "frame");
  if (!frame_col) return std::unexpected(frame_col.error());
  auto origin_col = positional(t, b + 10, Utf8, "origin");
  if (!origin_col) return std::unexpected(origin_col.error());
  auto dim_col = positional(t, b + 11, UInt8, "cov_dim");
  if (!dim_col) return std::unexpected(dim_col.error());
  const pq::Column* cov[kCovarianceEntries];
  // All the covariance columns must exist with the right type, even in a file whose rows have no
  // covariance.
  for (std::size_t k = 0; k < kCovarianceEntries; ++k) {
    auto c = positional(t, b + 12 + k, Float64, schema_names[kFirstCovariance + k].name);
    if (!c) return std::unexpected(c.error());
    cov[k] = *c;
  }

  // NOTE: the rows are independent of one another, so a sink that takes them
  // from several threads gets them in blocks on the pool; the values, and
  // the fault reported, are those of one loop over the rows in order.
  const bool parallel = sink.concurrent_rows();

  // Covariance entries of every row first, so that a bad cov_dim anywhere
  // ends the read before any row is built.
  std::vector<std::uint8_t> dims(n);
  auto checked = in_row_blocks(n, parallel, [&](std::size_t first, std::size_t last) -> std::expected<void, OrbitsError> {
    pq::FixedRows dim_rows(**dim_col);
    std::vector<pq::FixedRows> cov_rows;
    cov_rows.reserve(kCovarianceEntries);
    for (const pq::Column* c : cov) cov_rows.emplace_back(*c);
    for (std::size_t row = first; row < last; ++row) {
      if (!dim_rows.is_valid(row)) continue;
      const std::int32_t dim = dim_rows.i32(row);
      // Any other size is refused, as the used entries below are known only for these two.
      if (dim != 6 && dim != 9)
        return std::unexpected(enum_error("cov_dim", fmt::format("{} (expected 6 or 9 or null)", dim)));
      // The lower triangle of a 6x6 matrix has 6 * 7 / 2 = 21 entries, that of a 9x9 matrix 9 * 10
      // / 2 = 45. Those must all be present; columns past them are not looked at.
      const std::size_t used = dim == 6 ? 21 : 45;
      for (std::size_t k = 0; k < used; ++k)
        if (!cov_rows[k].is_valid(row)) return std::unexpected(enum_error(cov[k]->field.name, null_in_row(row)));
      dims[row] = static_cast<std::uint8_t>(dim);
    }
    return {};
  });
  if (!checked) return checked;

  // Called once, after the covariance check and before any block starts, so a sink can make room
  // for n rows.
  sink.begin(n);
  auto built = in_row_blocks(n, parallel, [&](std::size_t first, std::size_t last) -> std::expected<void, OrbitsError> {
    // Announces the block's rows on the thread that will build them, before the first of them
    // arrives.
    sink.prepare(first, last);
    // The fixed-width columns lie in the file's pages: they are read from
    // there, through cursors of the block's own.
    pq::FixedRows t_rows(**t_col);
    std::vector<pq::FixedRows> element_rows, cov_rows;
    element_rows.reserve(6);
    cov_rows.reserve(kCovarianceEntries);
    for (const pq::Column* c : elements) element_rows.emplace_back(*c);
    for (const pq::Column* c : cov) cov_rows.emplace_back(*c);
    for (std::size_t row = first; row < last; ++row) {
      // NOTE: a null identifier, epoch or element would otherwise read as ""
      // or 0.0 and pass as a real orbit; it is refused instead.
      if (!(*id_col)->is_valid(row)) return std::unexpected(enum_error((*id_col)->field.name, null_in_row(row)));
      const auto frame_text = (*frame_col)->text(row);
      const auto frame = frame_from_name(frame_text);
      if (!frame) return std::unexpected(enum_error("frame", std::string(frame_text)));
      const auto origin_text = (*origin_col)->text(row);
      const auto origin = origin_from_wire_name(origin_text);
      if (!origin) return std::unexpected(enum_error("origin", std::string(origin_text)));
      // A null or any text other than UTC is read as TDB.
      const bool utc = (*scale_col)->is_valid(row) && (*scale_col)->text(row) == "UTC";

      // NOTE: the row takes its values from some thirty columns at once, more
      // streams than the processor follows by itself; asked for a few lines
      // ahead, they come in while the rows before them are built.
      if (row % 8 == 0) {
        // Once in eight rows is enough: eight doubles are 64 bytes, the usual size of a cache
        // line.
        t_rows.prefetch(row, kPrefetchRows);
        for (const auto& c : element_rows) c.prefetch(row, kPrefetchRows);
        // The current row's size stands in for those of the rows ahead. A wrong guess costs time
        // but not correctness, as a prefetch is just a hint.
        if (dims[row] != 0)
          for (std::size_t k = 0; k < (dims[row] == 6 ? 21 : 45); ++k) cov_rows[k].prefetch(row, kPrefetchRows);
      }
      if (!t_rows.is_valid(row)) return std::unexpected(enum_error((*t_col)->field.name, null_in_row(row)));
      OrbitState s;
      s.representation = *representation;
      s.epoch = Epoch{t_rows.f64(row), utc ? TimeScale::UTC : TimeScale::TDB};
      s.origin = *origin;
      for (std::size_t k = 0; k < 6; ++k) {
        if (!element_rows[k].is_valid(row)) return std::unexpected(enum_error(elements[k]->field.name, null_in_row(row)));
        s.elements[k] = element_rows[k].f64(row);
      }
      s.frame = *frame;
      if (dims[row] != 0) {
        // Each stored entry is read once; the blocks use most of them twice.
        std::array<double, kCovarianceEntries> stored;
        const std::size_t used = dims[row] == 6 ? 21 : 45;
        // The entries were found valid in the first pass, so they are read here without another
        // check. Those past used stay unset, and entry never reaches them for a 6x6 matrix.
        for (std::size_t k = 0; k < used; ++k) stored[k] = cov_rows[k].f64(row);
        const auto entry = [&](std::size_t i, std::size_t j) {
          // Sorts the indices so that both halves of the matrix read the stored lower triangle:
          // (1, 4) and (4, 1) give the same entry.
          return stored[covariance_offset(std::max(i, j), std::min(i, j))];
        };
        std::array<double, 36> p{};
        for (std::size_t i = 0; i < 6; ++i)
          for (std::size_t j = 0; j < 6; ++j) p[i * 6 + j] = entry(i, j);
        s.covariance = p;
        if (dims[row] == 9) {
          NonGravCovariance wide;
          // The reverse of widened_entry: parameter k against element j is row 6 + k, column j of
          // the triangle, and goes to cross[j * 3 + k].
          for (std::size_t j = 0; j < 6; ++j)
            for (std::size_t k = 0; k < 3; ++k) wide.cross[j * 3 + k] = entry(6 + k, j);
          for (std::size_t k = 0; k < 3; ++k)
            for (std::size_t l = 0; l < 3; ++l) wide.params[k * 3 + l] = entry(6 + k, 6 + l);
          s.non_grav_covariance = wide;
        }
      }
      std::optional<std::string_view> object_id;
      if (object_col && object_col->is_valid(row)) object_id = object_col->text(row);
      // The identifiers are passed as views, so a sink that keeps them should make its own copies,
      // as Columns does below.
      sink.row(row, (*id_col)->text(row), object_id, s);
    }
    return {};
  });
  if (!built) return built;

  // These are found by name and may be missing, so a file without photometric columns still reads.
  const pq::Column* system_col = find_column(t, "phot_system", Utf8);
  const pq::Column* h_col = find_column(t, "h_mag", Float64);
  const pq::Column* slope1_col = find_column(t, "slope1", Float64);
  const pq::Column* slope2_col = find_column(t, "slope2", Float64);
  // Runs after all states are built, so a sink hears of a row's photometry after the row itself.
  // The identifiers used in its error texts have been found non-null by then.
  auto photometry = in_row_blocks(n, parallel, [&](std::size_t first, std::size_t last) -> std::expected<void, OrbitsError> {
    Photometric phot{system_col, fixed_rows(h_col), fixed_rows(slope1_col), fixed_rows(slope2_col)};
    for (std::size_t row = first; row < last; ++row) {
      auto model = photometry_of_row(phot, row, (*id_col)->text(row));
      if (!model) return std::unexpected(model.error());
      // Rows without a model make no call.
      if (*model) sink.photometry(row, **model);
    }
    return {};
  });
  if (!photometry) return photometry;

  // Reached only when the rest of the read has succeeded. The search stops at the first row with
  // an a1 value, and the warning, printed once, does not change the result.
  if (const pq::Column* a1 = find_column(t, "a1", Float64)) {
    pq::FixedRows a1_rows(*a1);
    bool any = false;
    for (std::size_t row = 0; row < n && !any; ++row) any = a1_rows.is_valid(row);
    if (any) std::fwrite(kNonGravWarning.data(), 1, kNonGravWarning.size(), stderr);
  }
  return {};
}

std::expected<void, OrbitsError> read_orbits_into(const std::string& path, OrbitRowSink& sink) {
  // The mapping lives until the read is over, as the table's fixed-width values are taken straight
  // from it.
  detail::MappedFile file;
  if (auto opened = file.open(path); !opened) return std::unexpected(io_error(opened.error()));
  return orbit_parquet::read_orbits_into(file.bytes(), sink);
}

std::expected<Orbits, OrbitsError> orbit_parquet::read_orbits(std::span<const std::uint8_t> file) {
  // Every row shares the file's one representation, so the batch is built
  // from whole columns at the end.
  struct Columns final : OrbitRowSink {
    std::vector<std::string> ids;
    std::vector<std::optional<std::string>> object_ids;
    std::vector<OrbitState> states;
    std::vector<std::pair<std::size_t, PhotometricModel>> models;
    void begin(std::size_t n) override {
      ids.reserve(n);
      object_ids.reserve(n);
      states.reserve(n);
    }
    // The row index is ignored and values are appended, so this sink depends on getting its rows
    // one at a time and in order.
    void row(std::size_t, std::string_view id, std::optional<std::string_view> object_id, const OrbitState& state) override {
      ids.emplace_back(id);
      if (object_id) object_ids.emplace_back(std::string(*object_id)); else object_ids.emplace_back(std::nullopt);
      states.push_back(state);
    }
    // Photometry is sparse, so the row number is kept with each model.
    void photometry(std::size_t index, const PhotometricModel& model) override { models.emplace_back(index, model); }
  } columns;
  if (auto read = read_orbits_into(file, columns); !read) return std::unexpected(read.error());
  const std::size_t n = columns.ids.size();
  // No rows arrive from an empty table, and the result is then an empty set without going through
  // create.
  if (n == 0) return Orbits{};
  auto orbits = Orbits::create(std::move(columns.ids), std::move(columns.states));
  if (!orbits) return std::unexpected(OrbitsError{OrbitsError::Build{orbits.error()}});
  // create takes just the identifiers and states; object identifiers and photometry are put in
  // afterwards, by row number.
  for (std::size_t row = 0; row < n; ++row) orbits->object_ids()[row] = std::move(columns.object_ids[row]);
  for (const auto& [row, model] : columns.models) orbits->photometry()[row] = model;
  return std::move(*orbits);
}

std::expected<Orbits, OrbitsError> read_orbits(const std::string& path) {
  // The result owns its strings and states, so the mapping can end with this function.
  detail::MappedFile file;
  if (auto opened = file.open(path); !opened) return std::unexpected(io_error(opened.error()));
  return orbit_parquet::read_orbits(file.bytes());
}

}  // namespace vornalis
