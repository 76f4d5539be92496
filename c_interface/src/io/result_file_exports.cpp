// The nine result-file exports: one frame, each kind bringing only its rows.
#include <string>

#include "io/result_rows.hpp"
#include "lib/export_frame.hpp"
#include "vornalis.h"

using namespace vornalis;

namespace {

// Picks the writer, and with it how much is converted at a time: the text formats take rows in
// pieces, Parquet takes the whole table.
enum class Format { Csv, Json, Parquet };

// The body shared by the exports below. Record is deduced from the caller's pointer, and
// rows_from_c must accept that pointer with a count and return the table by value. It may run many
// times on successive slices, so it must not depend on having seen earlier records.
template <class Record, class Rows>
int32_t write_result_file(const char* path, const Record* records, uint64_t count, Format format, Rows&& rows_from_c) {
  return capi::guard("I/O", capi::kInternalStop, [&] {
    // Only a null path is refused; null records are accepted and count as an empty result.
    if (path == nullptr) return capi::fail(capi::kBadArgument, "null path argument");
    const auto p = capi::utf8_argument(path, "path");
    if (!p) return capi::fail(capi::kBadArgument, p.error());
    const std::string file(*p);
    // The count is ignored when records is null: a null pointer with count 5 gives n = 0, so no
    // record is read.
    const auto n = static_cast<std::size_t>(records == nullptr ? 0 : count);
    // NOTE: the text formats convert and write the records piece by piece,
    // so that only one piece of rows is held at a time; the conversion cannot
    // fail, so no file is created for input that would be refused. Parquet
    // needs every row before it writes the one batch.
    const ResultRowPieces pieces = [&](std::size_t begin, std::size_t piece) { return rows_from_c(records + begin, piece); };
    // A default std::expected<void, ...> holds success. A new Format therefore needs its own case
    // in the switch, or the call would return kOk with nothing written.
    std::expected<void, std::string> written;
    switch (format) {
      case Format::Csv: written = write_result_csv(file, n, pieces); break;
      case Format::Json: written = write_result_json(file, n, pieces); break;
      // This bypasses pieces, so the converted table for all n records is in memory beside the
      // caller's array.
      case Format::Parquet: written = write_result_parquet(file, rows_from_c(records, n)); break;
    }
    // The writer's text is passed on unchanged under kFailed; kBadArgument is kept for a path that
    // is null or not accepted.
    if (!written) return capi::fail(capi::kFailed, written.error());
    return capi::kOk;
  });
}

}  // namespace

// The ephemeris exports differ in Format alone, so a change to their converter or columns reaches
// all three file kinds. Each entry's orbit_id is read through the caller's pointer during
// conversion, which for CSV and JSON goes on while the file is being written.
extern "C" VORNALIS_API int32_t vornalis_ephemeris_write_csv(const char* path, const VornalisEphemerisEntry* entries,
                                                             uint64_t count) {
  return write_result_file(path, entries, count, Format::Csv, capi::ephemeris_write_rows_from_c);
}

extern "C" VORNALIS_API int32_t vornalis_ephemeris_write_json(const char* path, const VornalisEphemerisEntry* entries,
                                                              uint64_t count) {
  return write_result_file(path, entries, count, Format::Json, capi::ephemeris_write_rows_from_c);
}

extern "C" VORNALIS_API int32_t vornalis_ephemeris_write_parquet(const char* path,
                                                                 const VornalisEphemerisEntry* entries, uint64_t count) {
  return write_result_file(path, entries, count, Format::Parquet, capi::ephemeris_write_rows_from_c);
}

// An event carries three caller strings, orbit_id, event_type and body; each must be null or
// NUL-terminated and stay alive until the call returns.
extern "C" VORNALIS_API int32_t vornalis_events_write_csv(const char* path, const VornalisEvent* events,
                                                          uint64_t count) {
  return write_result_file(path, events, count, Format::Csv, capi::event_write_rows_from_c);
}

extern "C" VORNALIS_API int32_t vornalis_events_write_json(const char* path, const VornalisEvent* events,
                                                           uint64_t count) {
  return write_result_file(path, events, count, Format::Json, capi::event_write_rows_from_c);
}

extern "C" VORNALIS_API int32_t vornalis_events_write_parquet(const char* path, const VornalisEvent* events,
                                                              uint64_t count) {
  return write_result_file(path, events, count, Format::Parquet, capi::event_write_rows_from_c);
}

// Residual rows hold no strings, so only the array itself has to outlive the call.
extern "C" VORNALIS_API int32_t vornalis_residuals_write_csv(const char* path, const VornalisResidualRow* rows,
                                                             uint64_t count) {
  return write_result_file(path, rows, count, Format::Csv, capi::residual_write_rows_from_c);
}

extern "C" VORNALIS_API int32_t vornalis_residuals_write_json(const char* path, const VornalisResidualRow* rows,
                                                              uint64_t count) {
  return write_result_file(path, rows, count, Format::Json, capi::residual_write_rows_from_c);
}

extern "C" VORNALIS_API int32_t vornalis_residuals_write_parquet(const char* path, const VornalisResidualRow* rows,
                                                                 uint64_t count) {
  return write_result_file(path, rows, count, Format::Parquet, capi::residual_write_rows_from_c);
}
