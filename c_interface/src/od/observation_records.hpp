// Optical and radar observations across the C boundary: the caller's records
// into observation rows, and rows into library-owned records.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/export_frame.hpp"
#include "vornalis.h"
#include "vornalis/observation/observation_row.hpp"

namespace vornalis::capi {

// One optional input string: NULL and "" are absent; bytes that are not UTF-8
// give "invalid UTF-8 in <field>: <problem>".
std::expected<std::optional<std::string>, std::string> c_string_field(std::string_view field, const char* text);

// The caller's records as rows, in order; the first record that does not
// convert ends the conversion with its message (values that no observation
// can hold: "observation {index}: " and `observation_values_problem`'s text).
std::expected<std::vector<ObservationRow>, std::string> observations_from_c(const VornalisObservation* records,
                                                                            std::size_t count);
// The same for radar records ("radar observation {index}: " and
// `radar_values_problem`'s text).
std::expected<std::vector<RadarObservationRow>, std::string> radar_observations_from_c(
    const VornalisRadarObservation* records, std::size_t count);

// A copy of a C string from the C allocator; NULL stays NULL. Throws
// std::bad_alloc when memory is short.
char* dup_c_string(const char* text);

// An optional text of a row as a library C string: absent or empty gives
// NULL, a text holding a NUL byte the empty C string. Throws std::bad_alloc.
char* string_to_c(const std::optional<std::string>& text);

// A row into `out`, every string new and library-owned. `out` must hold only
// NULL or library strings on entry (a zeroed record); when an allocation
// fails (std::bad_alloc) it still does, so freeing it is always safe.
void observation_to_c(const ObservationRow& row, VornalisObservation& out);
void radar_observation_to_c(const RadarObservationRow& row, VornalisRadarObservation& out);

// Releases the strings of one library-owned record and sets them NULL.
void free_observation_strings(VornalisObservation& record) noexcept;
void free_radar_observation_strings(VornalisRadarObservation& record) noexcept;

// A library array of records being filled: zeroed when made, so that every
// string pointer is NULL or owned, and released whole unless handed over.
template <class Record, void (*FreeStrings)(Record&) noexcept>
class OwnedRecords {
 public:
  explicit OwnedRecords(std::size_t n) : data_(allocate_array<Record>(n)), n_(data_ ? n : 0) {
    if (data_) std::memset(static_cast<void*>(data_), 0, n * sizeof(Record));
  }
  OwnedRecords(const OwnedRecords&) = delete;
  OwnedRecords& operator=(const OwnedRecords&) = delete;
  ~OwnedRecords() {
    if (!data_) return;
    for (std::size_t i = 0; i < n_; ++i) FreeStrings(data_[i]);
    std::free(data_);
  }

  Record* get() const noexcept { return data_; }
  Record* release() noexcept {
    Record* out = data_;
    data_ = nullptr;
    return out;
  }

 private:
  Record* data_;
  std::size_t n_;
};

using OpticalRecords = OwnedRecords<VornalisObservation, free_observation_strings>;
using RadarRecords = OwnedRecords<VornalisRadarObservation, free_radar_observation_strings>;

}  // namespace vornalis::capi
