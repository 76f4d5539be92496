#include "io/orbit_batch.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>

#include "lib/export_frame.hpp"
#include "lib/orbit_records.hpp"
#include "vornalis/io/orbit_parquet.hpp"
#include "vornalis/io/orbit_text_files.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis::capi {
namespace {

constexpr std::string_view kBatchAllocationFailed = "allocation failed for orbit batch";

std::string_view representation_name(std::int32_t code) {
  switch (code) {
    case 1: return "keplerian";
    case 2: return "cometary";
    case 3: return "spherical";
    default: return "cartesian";
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::int32_t> representation_code(std::string_view lower) {
  for (std::int32_t code = 0; code < 4; ++code)
    if (lower == representation_name(code)) return code;
  return std::nullopt;
}

std::optional<std::int32_t> frame_code(std::string_view lower) {
  if (lower == "icrf") return 0;
  if (lower == "ecliptic_j2000" || lower == "eclipticj2000" || lower == "ecliptic") return 1;
  return std::nullopt;
}

// A C string of `text`, or of the empty text when `text` holds a NUL byte.
char* c_string_of(std::string_view text) {
  char* s = new_c_string(text.find('\0') == std::string_view::npos ? text : std::string_view());
  if (s == nullptr) throw std::bad_alloc();
  return s;
}

// The three arrays of a new batch; released unless handed out.
class BatchUnderConstruction {
 public:
  explicit BatchUnderConstruction(std::size_t n) {
    batch_.count = n;
    batch_.orbits = allocate_array<VornalisOrbit>(n);
    batch_.orbit_ids = static_cast<char**>(std::calloc(n, sizeof(char*)));
    batch_.object_ids = static_cast<char**>(std::calloc(n, sizeof(char*)));
  }
  BatchUnderConstruction(const BatchUnderConstruction&) = delete;
  BatchUnderConstruction& operator=(const BatchUnderConstruction&) = delete;
  ~BatchUnderConstruction() { free_orbit_batch(batch_); }

  bool allocated() const noexcept { return batch_.orbits && batch_.orbit_ids && batch_.object_ids; }
  VornalisOrbitBatch& get() noexcept { return batch_; }
  VornalisOrbitBatch release() noexcept {
    const VornalisOrbitBatch out = batch_;
    batch_ = VornalisOrbitBatch{};
    return out;
  }

 private:
  VornalisOrbitBatch batch_{};
};

void clear_parameters(VornalisOrbit& record) {
  record.orbit_id = nullptr;
  record.object_id = nullptr;
  record.a1 = record.a2 = record.a3 = 0.0;
  record.ng_alpha = record.ng_r0 = record.ng_m = record.ng_n = record.ng_k = 0.0;
  record.non_grav_dt = std::numeric_limits<double>::quiet_NaN();
  record.has_non_grav_cov = 0;
  std::fill(std::begin(record.non_grav_cov), std::end(record.non_grav_cov), 0.0);
  record.phot_system = -1;
  record.h_mag = std::numeric_limits<double>::quiet_NaN();
  record.slope1 = 0.0;
  record.slope2 = 0.0;
}

}  // namespace

std::expected<std::vector<OrbitRow>, std::string> batch_to_rows(const VornalisOrbitBatch& batch) {
  std::vector<OrbitRow> rows;
  if (batch.count == 0) return rows;
  if (batch.orbits == nullptr || batch.orbit_ids == nullptr) return std::unexpected("null pointer in orbit batch");
  rows.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(batch.count, 1 << 20)));
  for (std::uint64_t i = 0; i < batch.count; ++i) {
    const char* id = batch.orbit_ids[i];
    if (id == nullptr) return std::unexpected(fmt::format("null orbit_id at index {}", i));
    OrbitRow row;
    row.orbit_id = id;
    if (const auto problem = utf8_problem(row.orbit_id))
      return std::unexpected(fmt::format("invalid UTF-8 in orbit_id[{}]: {}", i, *problem));
    if (batch.object_ids != nullptr && batch.object_ids[i] != nullptr) {
      row.object_id = batch.object_ids[i];
      if (const auto problem = utf8_problem(*row.object_id))
        return std::unexpected(fmt::format("invalid UTF-8 in object_id[{}]: {}", i, *problem));
    }
    const VornalisOrbit& record = batch.orbits[i];
    const VornalisCoordinateState& state = record.state;
    // NOTE: these files name only the four representations and two frames;
    // writing any other code under another name would read back as another orbit.
    if (state.representation < 0 || state.representation > 3)
      return std::unexpected(fmt::format("orbit {}: unknown representation code: {}", i, state.representation));
    if (state.frame != 0 && state.frame != 1)
      return std::unexpected(fmt::format("orbit {}: frame {} cannot be stored in an orbit CSV or JSON file", i, state.frame));
    row.epoch_mjd_tdb = state.epoch_mjd_tdb;
    std::copy(std::begin(state.elements), std::end(state.elements), row.elements.begin());
    row.representation = representation_name(state.representation);
    row.frame = state.frame == 1 ? "ecliptic_j2000" : "icrf";
    row.origin = state.origin;
    if (state.has_covariance != 0) {
      std::array<double, 36> cov{};
      std::copy(std::begin(state.covariance), std::end(state.covariance), cov.begin());
      row.covariance = cov;
    }
    row.a1 = record.a1;
    row.a2 = record.a2;
    row.a3 = record.a3;
    row.ng_alpha = record.ng_alpha;
    row.ng_r0 = record.ng_r0;
    row.ng_m = record.ng_m;
    row.ng_n = record.ng_n;
    row.ng_k = record.ng_k;
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// The C state of a stored orbit in degrees and TDB, or why a C record cannot
// hold it.
// NOTE: a file may hold what a C record cannot: an observatory origin, an
// asteroid beyond the NAIF range, a UTC epoch before the leap-second table.
// The conversion names the orbit instead of stopping or wrapping around.
std::expected<VornalisCoordinateState, std::string> c_state_of(std::size_t i, const OrbitState& stored) {
  OrbitState state = stored.to_degrees();
  if (state.origin.kind() == Origin::Kind::Observatory)
    return std::unexpected(fmt::format("orbit {}: origin {} is an observatory, which has no NAIF id", i,
                                       observatory_code_text(state.origin.observatory_code())));
  if (state.origin.kind() == Origin::Kind::Asteroid &&
      (state.origin.asteroid_number() < 1 || state.origin.asteroid_number() > 999999))
    return std::unexpected(fmt::format("orbit {}: asteroid number {} has no NAIF id (1 to 999999)", i,
                                       static_cast<std::int32_t>(state.origin.asteroid_number())));
  if (state.epoch.scale == TimeScale::UTC) {
    const auto tdb = to_tdb(state.epoch);
    if (!tdb) return std::unexpected(fmt::format("orbit {}: {}", i, tdb.error().message()));
    state.epoch = Epoch{*tdb, TimeScale::TDB};
  }
  return state_to_c(state);
}

void set_photometry(VornalisOrbit& record, const PhotometricModel& phot) {
  record.phot_system = static_cast<std::int32_t>(phot.phot_system);
  record.h_mag = phot.h_mag;
  record.slope1 = phot.slope1;
  record.slope2 = phot.slope2;
}

// Row `i` into the records of a batch whose identifier arrays hold nulls.
std::expected<void, std::string> fill_record(const OrbitRow& row, VornalisOrbitBatch& batch, std::size_t i) {
  const std::string representation = ascii_lower(row.representation);
  const auto rep = representation_code(representation);
  if (!rep) return std::unexpected("unknown representation: " + representation);
  const std::string frame_text = ascii_lower(row.frame);
  const auto frame = frame_code(frame_text);
  if (!frame) return std::unexpected("unknown frame: " + frame_text);
  VornalisOrbit& record = batch.orbits[i];
  record = VornalisOrbit{};
  record.state.epoch_mjd_tdb = row.epoch_mjd_tdb;
  std::copy(row.elements.begin(), row.elements.end(), std::begin(record.state.elements));
  if (row.covariance) {
    std::copy(row.covariance->begin(), row.covariance->end(), std::begin(record.state.covariance));
    record.state.has_covariance = 1;
  }
  record.state.representation = *rep;
  record.state.frame = *frame;
  record.state.origin = row.origin;
  clear_parameters(record);
  record.a1 = row.a1;
  record.a2 = row.a2;
  record.a3 = row.a3;
  record.ng_alpha = row.ng_alpha;
  record.ng_r0 = row.ng_r0;
  record.ng_m = row.ng_m;
  record.ng_n = row.ng_n;
  record.ng_k = row.ng_k;
  batch.orbit_ids[i] = c_string_of(row.orbit_id);
  if (row.object_id) batch.object_ids[i] = c_string_of(*row.object_id);
  return {};
}

}  // namespace

std::expected<VornalisOrbitBatch, std::string> rows_to_batch(std::vector<OrbitRow> rows) {
  if (rows.empty()) return VornalisOrbitBatch{};
  BatchUnderConstruction out(rows.size());
  if (!out.allocated()) return std::unexpected(std::string(kBatchAllocationFailed));
  VornalisOrbitBatch& batch = out.get();
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (auto filled = fill_record(rows[i], batch, i); !filled) return std::unexpected(filled.error());
  return out.release();
}

std::expected<VornalisOrbitBatch, std::string> orbit_csv_to_batch(const std::string& path) {
  // NOTE: each row becomes its record as soon as it is read; holding every
  // row first would keep a second copy of the file's orbits. A row the records
  // cannot take is remembered and reported only once the whole file has
  // parsed, so a fault of the file still comes first.
  struct Records final : OrbitRowReceiver {
    VornalisOrbitBatch batch{};
    std::size_t capacity = 0;
    std::optional<std::string> unfit;
    ~Records() override {
      if (batch.count > 0) {
        free_orbit_batch(batch);
        return;
      }
      std::free(batch.orbits);
      std::free(batch.orbit_ids);
      std::free(batch.object_ids);
    }
    // The arrays grow by doubling; realloc moves large blocks by remapping
    // their pages, not by copying them.
    bool grow(std::size_t wanted) {
      if (wanted > std::numeric_limits<std::size_t>::max() / sizeof(VornalisOrbit)) return false;
      auto* orbits = static_cast<VornalisOrbit*>(std::realloc(batch.orbits, wanted * sizeof(VornalisOrbit)));
      if (orbits == nullptr) return false;
      batch.orbits = orbits;
      for (char*** ids : {&batch.orbit_ids, &batch.object_ids}) {
        auto* grown = static_cast<char**>(std::realloc(*ids, wanted * sizeof(char*)));
        if (grown == nullptr) return false;
        std::fill(grown + capacity, grown + wanted, nullptr);
        *ids = grown;
      }
      capacity = wanted;
      return true;
    }
    void expect(std::size_t at_most) override {
      if (!grow(std::clamp<std::size_t>(at_most, 1, std::size_t{1} << 16))) unfit = std::string(kBatchAllocationFailed);
    }
    void take(OrbitRow&& row) override {
      if (unfit) return;
      const auto i = static_cast<std::size_t>(batch.count);
      if (i == capacity && !grow(2 * capacity)) {
        unfit = std::string(kBatchAllocationFailed);
        return;
      }
      // The record counts before it is filled, so that its identifiers are
      // released with the rest should the filling fail half-way.
      batch.count = i + 1;
      if (auto filled = fill_record(row, batch, i); !filled) unfit = std::move(filled.error());
    }
  } records;
  if (auto read = read_orbit_csv_into(path, records); !read) return std::unexpected(read.error());
  if (records.unfit) return std::unexpected(*records.unfit);
  if (records.batch.count == 0) return VornalisOrbitBatch{};
  const VornalisOrbitBatch out = records.batch;
  records.batch = VornalisOrbitBatch{};
  return out;
}

std::expected<VornalisOrbitBatch, std::string> orbits_to_batch(const Orbits& orbits) {
  const std::size_t n = orbits.size();
  if (n == 0) return VornalisOrbitBatch{};
  BatchUnderConstruction out(n);
  if (!out.allocated()) throw std::bad_alloc();
  VornalisOrbitBatch& batch = out.get();
  for (std::size_t i = 0; i < n; ++i) {
    auto state = c_state_of(i, orbits.states()[i]);
    if (!state) return std::unexpected(state.error());
    VornalisOrbit& record = batch.orbits[i];
    record = VornalisOrbit{};
    record.state = *state;
    clear_parameters(record);
    if (const auto& model = orbits.non_grav()[i]) {
      record.a1 = model->a1;
      record.a2 = model->a2;
      record.a3 = model->a3;
      if (model->dt) record.non_grav_dt = *model->dt;
      if (model->kind == NonGravModel::Kind::GModel) {
        record.ng_alpha = model->alpha;
        record.ng_r0 = model->r0;
        record.ng_m = model->m;
        record.ng_n = model->n;
        record.ng_k = model->k;
      }
    }
    if (const auto& phot = orbits.photometry()[i]) set_photometry(record, *phot);
    batch.orbit_ids[i] = c_string_of(orbits.ids()[i]);
    if (const auto& object = orbits.object_ids()[i]) batch.object_ids[i] = c_string_of(*object);
  }
  return out.release();
}

// Maps the pages of fresh memory about to be written whole in one call.
// NOTE: the first write of each 4 KiB page otherwise stops in the kernel once
// per page; for the 560 MB of records of 10^6 orbits that is most of the
// read's system time. The pages are zeroed all the same; a kernel without
// the call leaves them to be faulted in on first write.
void prefault(void* data, std::size_t bytes) noexcept {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + bytes) / page * page;
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

std::expected<VornalisOrbitBatch, std::string> orbit_parquet_to_batch(const std::string& path) {
  // NOTE: the records are filled as the reader hands the rows over; an
  // `Orbits` batch between them would hold a second copy of every orbit. A
  // row a C record cannot hold is remembered and reported only once the
  // reader has accepted the whole file, so a file fault still comes first.
  struct Records final : OrbitRowSink {
    std::optional<BatchUnderConstruction> out;
    // The row that no record can hold, the lowest one when several threads
    // meet one: the text a loop over the rows in order would report. Rows at
    // or after it are not built: the batch will not be handed back.
    std::mutex unfit_lock;
    std::atomic<std::size_t> unfit_row{std::numeric_limits<std::size_t>::max()};
    std::optional<std::string> unfit;
    void refuse(std::size_t row, std::string text) {
      const std::lock_guard<std::mutex> hold(unfit_lock);
      if (row < unfit_row.load(std::memory_order_relaxed)) {
        unfit_row.store(row, std::memory_order_relaxed);
        unfit = std::move(text);
      }
    }
    bool skipped(std::size_t row) const noexcept { return row >= unfit_row.load(std::memory_order_relaxed); }
    bool concurrent_rows() const noexcept override { return true; }
    void begin(std::size_t n) override {
      out.emplace(n);
      if (!out->allocated()) refuse(0, std::string(kBatchAllocationFailed));
    }
    // Each block's records are mapped on the thread that fills them.
    void prepare(std::size_t first, std::size_t last) override {
      if (!skipped(first)) prefault(out->get().orbits + first, (last - first) * sizeof(VornalisOrbit));
    }
    void row(std::size_t i, std::string_view id, std::optional<std::string_view> object_id, const OrbitState& state) override {
      if (skipped(i)) return;
      auto c_state = c_state_of(i, state);
      if (!c_state) {
        refuse(i, std::move(c_state.error()));
        return;
      }
      VornalisOrbitBatch& batch = out->get();
      VornalisOrbit& record = batch.orbits[i];
      record = VornalisOrbit{};
      record.state = *c_state;
      clear_parameters(record);
      batch.orbit_ids[i] = c_string_of(id);
      if (object_id) batch.object_ids[i] = c_string_of(*object_id);
    }
    void photometry(std::size_t i, const PhotometricModel& model) override {
      if (!skipped(i)) set_photometry(out->get().orbits[i], model);
    }
  } records;
  const auto read = read_orbits_into(path, records);
  if (!read) return std::unexpected("parquet read failed: " + read.error().debug());
  if (records.unfit) return std::unexpected(*records.unfit);
  if (!records.out) return VornalisOrbitBatch{};
  return records.out->release();
}

void free_orbit_batch(VornalisOrbitBatch& batch) noexcept {
  if (batch.count > 0) {
    for (char** ids : {batch.orbit_ids, batch.object_ids}) {
      if (ids == nullptr) continue;
      for (std::uint64_t i = 0; i < batch.count; ++i) release_c_string(ids[i]);
      std::free(ids);
    }
    std::free(batch.orbits);
  }
  batch = VornalisOrbitBatch{};
}

}  // namespace vornalis::capi
