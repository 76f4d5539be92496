// _write_ephemeris_*, _write_events_* and _write_residuals_*: a dict of
// columns read into rows with the interpreter lock held, then the rows turned
// into C records and written by the engine with the lock released.
#include "lib/result_files.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <limits>
#include <memory>

#include "lib/functions.hpp"
#include "native/large_block.hpp"
#include "native/parallel_fill.hpp"

namespace vornalis::py {
namespace {

// Written wherever a row or column has no value to give. NaN compares unequal to everything,
// itself included, so test for it with std::isnan and not with ==.
constexpr double kResultFileNaN = std::numeric_limits<double>::quiet_NaN();

// The copying reader behind the two public column functions. An absent key gives n copies of fill
// and a present one must have exactly n items; count_word only changes the message, so that a
// column of 2 against n = 3 reads "length 2 != n 3" or "length 2 != orbit count 3".
PyResult<std::vector<double>> read_f64_column(PyObject* dict, const char* key, std::size_t n, double fill,
                                              const char* count_word) {
  auto item = dict_get_item(dict, key);
  if (!item) return std::unexpected(item.error());
  if (!*item) return std::vector<double>(n, fill);
  const auto view = extract_f64_array_arg(item->get(), key);
  if (!view) return std::unexpected(view.error());
  if (static_cast<std::size_t>(view->size()) != n)
    return py_failure(PyError::value(fmt::format("'{}' length {} != {} {}", key, view->size(), count_word, n)));
  return view->to_vector<double>();
}

// Keeps two failures apart: a lookup that itself fails passes its own error on, while a key that
// is simply absent becomes a ValueError naming it.
PyResult<Ref> required_item(PyObject* dict, const char* key) {
  auto item = dict_get_item(dict, key);
  if (!item) return std::unexpected(item.error());
  if (!*item) return py_failure(PyError::value(fmt::format("missing '{}'", key)));
  return std::move(*item);
}

// The texts come back as std::string copies, so the rows built from them can be used after the
// interpreter lock is released.
PyResult<std::vector<std::string>> required_texts(PyObject* dict, const char* key) {
  auto item = required_item(dict, key);
  if (!item) return std::unexpected(item.error());
  return extract_str_sequence(item->get(), key);
}

// Checks the item type but not the length. Each caller must pass the size through long_enough
// before it indexes the view by row.
PyResult<ArrayView> required_array(PyObject* dict, const char* key, int typenum) {
  auto item = required_item(dict, key);
  if (!item) return std::unexpected(item.error());
  return extract_array(item->get(), key, typenum, 1);
}

// NOTE: a required column shorter than the rows it must fill is refused while
// the dict is read, so that nothing is read past its end and no file is touched.
PyResult<void> long_enough(const char* key, std::size_t length, std::size_t n) {
  // A longer column passes and its surplus is ignored: for n = 3 a length of 5 is accepted and a
  // length of 2 refused. The optional float columns are stricter and must match n exactly.
  if (length >= n) return {};
  return py_failure(PyError::value(fmt::format("'{}' length {} < n {}", key, length, n)));
}

// ---- the writer frame ---------------------------------------------------------

template <class Record>
using Export = int32_t (*)(const char*, const Record*, uint64_t);

// data_of and size_of are overloaded so that write_result_file can hand either kind of record
// holder to the engine without knowing which one it has.
template <class Record>
const Record* data_of(const RecordsC<Record>& r) { return r.records.data(); }
template <class Record>
std::size_t size_of(const RecordsC<Record>& r) { return r.records.size(); }

// The ephemeris entries as C records, with their identifiers in one block.
struct EphemerisEntriesC;
// Declared ahead of the struct's body, which is enough because both take it by reference.
const VornalisEphemerisEntry* data_of(const EphemerisEntriesC& r);
std::size_t size_of(const EphemerisEntriesC& r);

// The three function pointers fix the template types: what from_dict returns must be what to_c
// takes, and the record type inside what to_c returns must be the one the engine's writer reads. A
// mismatch stops the build instead of writing garbage.
template <class Rows, class Records, class Record>
PyObject* write_result_file(const char* function, const char* dict_name, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyResult<Rows> (*from_dict)(PyObject*),
                     EngineResult<Records> (*to_c)(const Rows&), Export<Record> write) {
  return run_entry(function, [&]() -> PyResult<Ref> {
    const std::array<const char*, 2> params{"path", dict_name};
    std::array<PyObject*, 2> a{};
    // Both arguments are required. The pointers placed in a are only used while the interpreter
    // lock is held; the path is copied out of its str below.
    if (!parse_arguments({function, params, 2}, args, nargs, kwnames, a)) return pending_failure();
    const auto path = extract_str(a[0], "path");
    if (!path) return std::unexpected(path.error());
    const auto dict = extract_dict(a[1], dict_name);
    if (!dict) return std::unexpected(dict.error());
    // The rows are declared outside the unlocked block because the C records may point into them.
    // They have to live until the engine's write has returned, and they are destroyed with the
    // lock held again.
    const auto rows = from_dict(*dict);
    if (!rows) return std::unexpected(rows.error());

    // Carries the outcome across the unlocked block. A Python exception can only be made with the
    // interpreter lock held, so a failure stays an engine error until the lock is back.
    EngineResult<void> written;
    {
      // From here to the end of the block no Python API may be called, and that covers everything
      // inside to_c as well.
      WithoutGil unlocked;
      written = [&]() -> EngineResult<void> {
        const auto c_path = path_to_cstring(*path);
        if (!c_path) return std::unexpected(c_path.error());
        const auto records = to_c(*rows);
        if (!records) return std::unexpected(records.error());
        // The engine receives bare pointers, so c_path and records are locals of this lambda and
        // outlive the call. The error is fetched straight after a nonzero code, before any other
        // engine call can come between.
        const std::int32_t code = write(c_path->get(), data_of(*records), size_of(*records));
        if (code != 0) return std::unexpected(last_engine_error(code));
        return {};
      }();
    }
    if (!written) return py_failure(engine_error_to_pyerr(written.error()));
    return Ref::borrow(Py_None);
  });
}

// Owns the entry array but not the identifier texts, which remain in the EphemerisColumns it was
// made from. That object must therefore outlive this one.
struct EphemerisEntriesC {
  LargeBlock<VornalisEphemerisEntry> entries;  // every field the writer reads is set by the fill
  std::size_t count = 0;
};

const VornalisEphemerisEntry* data_of(const EphemerisEntriesC& r) { return r.entries.get(); }
std::size_t size_of(const EphemerisEntriesC& r) { return r.count; }

// NOTE: the entries are made straight from the dict's columns (the arrays
// read in place, the texts in one block of memory) rather than through one
// module row and one C string per entry: at survey scale those would cost
// more than the engine's own writing. The records are the ones that
// `ephemeris_entries_to_c` makes of the same rows (epochs are TDB here).
EngineResult<EphemerisEntriesC> ephemeris_columns_to_c(const EphemerisColumns& columns) {
  // The number of orbit ids is the row count. Nothing below checks a length again:
  // ephemeris_entries_from_dict has already refused any column shorter than this.
  const std::size_t n = columns.identifier_starts.size();
  EphemerisEntriesC out;
  out.entries = large_block<VornalisEphemerisEntry>(n);
  out.count = n;
  // The 19 doubles of an entry stand back to back from `epoch_mjd_tdb` on, in
  // the order of the columns: epoch, ra, dec, then the 16 optional ones.
  static_assert(offsetof(VornalisEphemerisEntry, sky_rate_deg_day) - offsetof(VornalisEphemerisEntry, epoch_mjd_tdb) ==
                18 * sizeof(double));
  // For each of the 19 doubles, where its column starts, how many bytes lie between two items, and
  // the value to use when there is no column. A null base marks an absent one.
  std::array<const char*, 19> base{};
  std::array<npy_intp, 19> stride{};
  std::array<double, 19> fill{};
  for (std::size_t k = 0; k < 19; ++k) {
    // Maps the field number to its column. Field 11, for instance, is optional[8], which is "mag",
    // and lands 88 bytes after epoch_mjd_tdb; field 18 is optional[15], "sky_rate", at 144 bytes,
    // the distance asserted above.
    const ArrayView* view = k < 3 ? &columns.required[k] : (columns.optional[k - 3] ? &*columns.optional[k - 3] : nullptr);
    if (view != nullptr) {
      base[k] = view->data;
      stride[k] = view->strides[0];
    }
    fill[k] = k < 7 ? 0.0 : kResultFileNaN;  // rho_au to vdec_deg_day default to zero
  }
  // NOTE: filled a block of entries at a time, column by column within the
  // block: each column is read in order and the block's entries stay in the
  // cache until all their fields are set.
  constexpr std::size_t kBlock = 512;
  fill_in_parallel(n, kBlock, [&](std::size_t, std::size_t begin, std::size_t end) {
    // Cuts the range handed to this call into blocks, the last one shortened by std::min. A range
    // of 0 to 1300 is filled as 0 to 512, 512 to 1024 and 1024 to 1300.
    for (std::size_t first = begin; first < end; first += kBlock) {
      const std::size_t last = std::min(end, first + kBlock);
      for (std::size_t k = 0; k < 19; ++k) {
        const std::size_t at = offsetof(VornalisEphemerisEntry, epoch_mjd_tdb) + k * sizeof(double);
        // Points at field k of entry 0; adding i times the size of an entry reaches the same field
        // of entry i. The copies are made bytewise with memcpy, so the source needs no particular
        // alignment.
        auto* out_bytes = reinterpret_cast<char*>(out.entries.get()) + at;
        if (base[k] == nullptr) {
          for (std::size_t i = first; i < last; ++i)
            std::memcpy(out_bytes + i * sizeof(VornalisEphemerisEntry), &fill[k], 8);
        } else {
          const char* in = base[k];
          // The step is in bytes and signed, hence the npy_intp arithmetic. A packed float64
          // column steps by 8, a view of every second item by 16, and a reversed one by -8.
          const npy_intp step = stride[k];
          for (std::size_t i = first; i < last; ++i)
            std::memcpy(out_bytes + i * sizeof(VornalisEphemerisEntry), in + static_cast<npy_intp>(i) * step, 8);
        }
      }
      for (std::size_t i = first; i < last; ++i) {
        VornalisEphemerisEntry& e = out.entries[i];
        // The identifiers stay in the columns, which outlive the write.
        e.orbit_id = const_cast<char*>(columns.identifiers.data() + columns.identifier_starts[i]);
        // Copies the field's full width from an array of four bytes, so obs_code must not become
        // wider than that without widening the array in EphemerisColumns too.
        std::memcpy(e.obs_code, columns.obs_codes[i].data(), sizeof e.obs_code);
      }
    }
  });
  return out;
}

// The order is binding. ephemeris_entries_from_dict stores the columns by this index and
// ephemeris_columns_to_c writes column k to the double at position k + 3 of the entry, so a
// swapped name would silently fill the wrong field. The first four are also the ones that default
// to zero.
constexpr std::array<const char*, 16> kEphemerisOptional{
    "rho_au",          "vrho_au_day", "vra_deg_day",  "vdec_deg_day",  "light_time_days",
    "phase_angle_deg", "elongation_deg", "heliocentric_distance_au", "mag", "mag_sigma",
    "zenith_angle",    "azimuth",     "hour_angle",   "lunar_elongation", "position_angle",
    "sky_rate"};

}  // namespace

// Has three outcomes: an error, an empty optional for an absent key, and a view of exactly n
// items.
PyResult<std::optional<ArrayView>> read_f64_view(PyObject* dict, const char* key, std::size_t n,
                                                 const char* count_word) {
  auto item = dict_get_item(dict, key);
  if (!item) return std::unexpected(item.error());
  if (!*item) return std::optional<ArrayView>();
  auto view = extract_f64_array_arg(item->get(), key);
  if (!view) return std::unexpected(view.error());
  if (static_cast<std::size_t>(view->size()) != n)
    return py_failure(PyError::value(fmt::format("'{}' length {} != {} {}", key, view->size(), count_word, n)));
  return std::optional<ArrayView>(std::move(*view));
}

PyResult<std::vector<double>> read_f64_column_or_nan(PyObject* dict, const char* key, std::size_t n) {
  return read_f64_column(dict, key, n, kResultFileNaN, "n");
}

PyResult<std::vector<double>> read_f64_column_or_zero(PyObject* dict, const char* key, std::size_t n) {
  return read_f64_column(dict, key, n, 0.0, "orbit count");
}

// NOTE: the texts go from the str objects straight into their blocks: a
// std::string per text, copied again into the block, cost a survey-sized
// write a tenth of the engine's own time.
PyResult<EphemerisColumns> ephemeris_entries_from_dict(PyObject* dict) {
  EphemerisColumns c;
  auto orbit_ids = required_item(dict, "orbit_ids");
  if (!orbit_ids) return std::unexpected(orbit_ids.error());
  // NOTE: room for ids of up to 15 bytes without a move: pages never written
  // cost nothing, while each doubling of a survey-sized block copies it.
  if (const Py_ssize_t size = PySequence_Check(orbit_ids->get()) ? PySequence_Size(orbit_ids->get()) : -1; size >= 0) {
    // The size is only a hint for reserving memory. The row count is taken from the texts really
    // read, and an object that gives no size is left for for_each_str to judge, with the failed
    // size query's exception cleared first.
    c.identifier_starts.reserve(static_cast<std::size_t>(size));
    c.identifiers.reserve(static_cast<std::size_t>(size) * 16);
  } else
    PyErr_Clear();
  auto ids_read = for_each_str(orbit_ids->get(), "orbit_ids", [&c](std::string_view id) {
    // Offsets are kept instead of pointers because the block may move while it grows. The ids "a"
    // and "bc" give the bytes a, NUL, b, c, NUL and the starts 0 and 2.
    c.identifier_starts.push_back(c.identifiers.size());
    // An id with a NUL inside it is stored as an empty text. It still gets its start and its
    // terminator, so the rows after it stay aligned.
    if (id.find('\0') == std::string_view::npos) c.identifiers.insert(c.identifiers.end(), id.begin(), id.end());
    c.identifiers.push_back('\0');
  });
  if (!ids_read) return std::unexpected(ids_read.error());
  const std::size_t n = c.identifier_starts.size();
  auto obs_codes = required_item(dict, "obs_codes");
  if (!obs_codes) return std::unexpected(obs_codes.error());
  c.obs_codes.reserve(n);
  auto codes_read = for_each_str(obs_codes->get(), "obs_codes", [&c](std::string_view code) {
    // Zeroed first, and at most three bytes are copied, so the fourth is always the terminator:
    // "ABCDE" becomes "ABC" and "A" is followed by three NULs.
    std::array<char, 4> cut{};
    std::memcpy(cut.data(), code.data(), std::min<std::size_t>(code.size(), 3));
    c.obs_codes.push_back(cut);
  });
  if (!codes_read) return std::unexpected(codes_read.error());
  // Only the item type is checked in this loop. The lengths are compared after the optional
  // columns have been read, so a wrongly sized optional column is reported before a short required
  // one.
  const std::array<const char*, 3> required_keys{"epoch_mjd_tdb", "ra_deg", "dec_deg"};
  for (std::size_t k = 0; k < 3; ++k) {
    auto view = required_array(dict, required_keys[k], NPY_DOUBLE);
    if (!view) return std::unexpected(view.error());
    c.required[k] = std::move(*view);
  }
  for (std::size_t k = 0; k < 16; ++k) {
    auto column = read_f64_view(dict, kEphemerisOptional[k], n, k < 4 ? "orbit count" : "n");
    if (!column) return std::unexpected(column.error());
    c.optional[k] = std::move(*column);
  }
  if (auto ok = long_enough("obs_codes", c.obs_codes.size(), n); !ok) return std::unexpected(ok.error());
  for (std::size_t k = 0; k < 3; ++k)
    if (auto ok = long_enough(required_keys[k], static_cast<std::size_t>(c.required[k].size()), n); !ok)
      return std::unexpected(ok.error());
  return c;
}

// Here too orbit_ids sets the row count. The rows hold copies of everything, so nothing in them
// refers back to the dict.
PyResult<std::vector<PropagationEventRecord>> events_from_dict(PyObject* dict) {
  const auto orbit_ids = required_texts(dict, "orbit_ids");
  if (!orbit_ids) return std::unexpected(orbit_ids.error());
  const std::size_t n = orbit_ids->size();
  const auto event_types = required_texts(dict, "event_types");
  if (!event_types) return std::unexpected(event_types.error());
  const auto bodies = required_texts(dict, "bodies");
  if (!bodies) return std::unexpected(bodies.error());
  const auto naif_ids = required_array(dict, "body_naif_ids", NPY_INT32);
  if (!naif_ids) return std::unexpected(naif_ids.error());
  const auto epochs = required_array(dict, "epochs", NPY_DOUBLE);
  if (!epochs) return std::unexpected(epochs.error());
  // Lenient by design: object ids that are absent or not a sequence of str
  // leave every row without one.
  std::vector<std::string> object_ids;
  {
    // A lookup that fails is still returned as an error; the leniency begins only once the item
    // has been found.
    auto item = dict_get_item(dict, "object_ids");
    if (!item) return std::unexpected(item.error());
    if (*item) {
      auto texts = extract_str_sequence(item->get(), "object_ids");
      if (texts) {
        object_ids = std::move(*texts);
      } else if (texts.error().kind == PyError::Kind::Pending) {
        // A Pending error means that Python's own exception is set. Left in place it would surface
        // later from a call that had succeeded, so it is cleared; the other kinds live only in the
        // result and vanish with it.
        PyErr_Clear();
      }
    }
  }
  std::array<std::vector<double>, 3> distances;
  const std::array<const char*, 3> distance_keys{"distance_au", "distance_km", "relative_velocity_au_day"};
  for (std::size_t k = 0; k < 3; ++k) {
    auto column = read_f64_column_or_nan(dict, distance_keys[k], n);
    if (!column) return std::unexpected(column.error());
    distances[k] = std::move(*column);
  }
  // The length of bodies is not among these checks, because it matters only for rows whose id does
  // not settle the body. The loop checks it when such a row turns up.
  if (auto ok = long_enough("event_types", event_types->size(), n); !ok) return std::unexpected(ok.error());
  if (auto ok = long_enough("body_naif_ids", static_cast<std::size_t>(naif_ids->size()), n); !ok)
    return std::unexpected(ok.error());
  if (auto ok = long_enough("epochs", static_cast<std::size_t>(epochs->size()), n); !ok)
    return std::unexpected(ok.error());

  std::vector<PropagationEventRecord> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    PropagationEventRecord& row = rows[i];
    const auto at = static_cast<npy_intp>(i);
    const std::int32_t id = naif_ids->at<std::int32_t>(at);
    // A positive id decides the body and the name is not looked at. Zero and negative ids go by
    // name, so with two names, row 2 is refused if its id is 0 but accepted if its id is 399.
    if (id > 0) {
      row.body = maybe_origin_from_naif_id(id);
    } else {
      if (i >= bodies->size())
        return py_failure(PyError::value(fmt::format("'bodies' length {} < n {}", bodies->size(), n)));
      const std::string& name = (*bodies)[i];
      // An empty or unrecognised name is no error; the row keeps the body it was constructed with.
      if (!name.empty())
        if (auto code = parse_origin_name(name)) row.body = *code;
    }
    row.event_type = (*event_types)[i];
    row.orbit_id = (*orbit_ids)[i];
    // A list of object ids shorter than the rows is accepted, and the remaining rows get an empty
    // text.
    row.object_id = i < object_ids.size() ? object_ids[i] : std::string();
    row.epoch = Epoch{epochs->at<double>(at), kScaleTdb};
    row.distance_au = distances[0][i];
    row.distance_km = distances[1][i];
    row.relative_velocity_au_day = distances[2][i];
    row.quantities.fill(kResultFileNaN);
  }
  return rows;
}

// The length of the first column, ra_residuals_arcsec, sets the row count and the others are
// measured against it.
PyResult<std::vector<ResidualRecord>> residuals_from_dict(PyObject* dict) {
  const std::array<const char*, 4> float_keys{"ra_residuals_arcsec", "dec_residuals_arcsec", "chi2", "probability"};
  std::array<ArrayView, 4> floats;
  for (std::size_t k = 0; k < 4; ++k) {
    auto view = required_array(dict, float_keys[k], NPY_DOUBLE);
    if (!view) return std::unexpected(view.error());
    floats[k] = std::move(*view);
  }
  const auto selected = required_array(dict, "selected", NPY_UINT8);
  if (!selected) return std::unexpected(selected.error());
  const auto n = static_cast<std::size_t>(floats[0].size());
  for (std::size_t k = 1; k < 4; ++k)
    if (auto ok = long_enough(float_keys[k], static_cast<std::size_t>(floats[k].size()), n); !ok)
      return std::unexpected(ok.error());
  if (auto ok = long_enough("selected", static_cast<std::size_t>(selected->size()), n); !ok)
    return std::unexpected(ok.error());

  std::vector<ResidualRecord> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    ResidualRecord& row = rows[i];
    const auto at = static_cast<npy_intp>(i);
    // The dict is not asked for epochs, covariances or a rejection reason, so those fields get NaN
    // or the not-evaluated mark, and dof is 2 in every row.
    row.epoch = Epoch{kResultFileNaN, kScaleTdb};
    row.ra_residual = floats[0].at<double>(at);
    row.dec_residual = floats[1].at<double>(at);
    row.chi2 = floats[2].at<double>(at);
    row.probability = floats[3].at<double>(at);
    row.dof = 2;
    // Any nonzero byte counts as selected, so 2 is as good as 1.
    row.selected = selected->at<std::uint8_t>(at) != 0;
    row.residual_cov_ra = row.residual_cov_dec = row.residual_cov_corr = kResultFileNaN;
    row.rejection_reason = kNotEvaluated;
    row.tail.fill(kResultFileNaN);
  }
  return rows;
}

// Makes one Python entry point per kind of row and file format. The Python-visible name and the
// name of the dict argument are plain strings here, and both end up in the argument parser.
#define VORNALIS_RESULT_WRITER(function, name, dict_name, from_dict, to_c, export_fn)                   \
  PyObject* function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {           \
    return write_result_file(name, dict_name, args, nargs, kwnames, &from_dict, &to_c, &export_fn);     \
  }

VORNALIS_RESULT_WRITER(write_ephemeris_csv, "_write_ephemeris_csv", "entries", ephemeris_entries_from_dict,
                       ephemeris_columns_to_c, vornalis_ephemeris_write_csv)
VORNALIS_RESULT_WRITER(write_ephemeris_json, "_write_ephemeris_json", "entries", ephemeris_entries_from_dict,
                       ephemeris_columns_to_c, vornalis_ephemeris_write_json)
VORNALIS_RESULT_WRITER(write_ephemeris_parquet, "_write_ephemeris_parquet", "entries", ephemeris_entries_from_dict,
                       ephemeris_columns_to_c, vornalis_ephemeris_write_parquet)
VORNALIS_RESULT_WRITER(write_events_csv, "_write_events_csv", "events", events_from_dict, events_to_c,
                       vornalis_events_write_csv)
VORNALIS_RESULT_WRITER(write_events_json, "_write_events_json", "events", events_from_dict, events_to_c,
                       vornalis_events_write_json)
VORNALIS_RESULT_WRITER(write_events_parquet, "_write_events_parquet", "events", events_from_dict, events_to_c,
                       vornalis_events_write_parquet)
VORNALIS_RESULT_WRITER(write_residuals_csv, "_write_residuals_csv", "residuals", residuals_from_dict, residuals_to_c,
                       vornalis_residuals_write_csv)
VORNALIS_RESULT_WRITER(write_residuals_json, "_write_residuals_json", "residuals", residuals_from_dict,
                       residuals_to_c, vornalis_residuals_write_json)
VORNALIS_RESULT_WRITER(write_residuals_parquet, "_write_residuals_parquet", "residuals", residuals_from_dict,
                       residuals_to_c, vornalis_residuals_write_parquet)

#undef VORNALIS_RESULT_WRITER

}  // namespace vornalis::py
