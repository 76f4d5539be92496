// The observation exports: copies of the caller's record arrays, their
// release, and the reading of astrometry text into library-owned records.
#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <string>

#include "lib/export_frame.hpp"
#include "lib/value_checks.hpp"
#include "od/observation_records.hpp"
#include "vornalis.h"
#include "vornalis/observations/ades.hpp"

using namespace vornalis;

namespace {

using OpticalArray = capi::OpticalRecords;
using RadarArray = capi::RadarRecords;

void duplicate_strings(VornalisObservation& r) {
  for (char** s : {&r.perm_id, &r.prov_id, &r.trk_sub, &r.obs_id, &r.obs_sub_id, &r.trk_id, &r.mode, &r.prog,
                   &r.sys, &r.obs_time, &r.ast_cat, &r.band, &r.phot_cat, &r.notes, &r.remarks}) {
    // NOTE: cleared before the copy, so that a failed copy leaves NULL and not
    // the caller's pointer in a record the library will free.
    const char* source = *s;
    *s = nullptr;
    *s = capi::dup_c_string(source);
  }
}

void duplicate_strings(VornalisRadarObservation& r) {
  for (char** s : {&r.perm_id, &r.prov_id, &r.trk_sub, &r.obs_time, &r.remarks}) {
    const char* source = *s;
    *s = nullptr;
    *s = capi::dup_c_string(source);
  }
}

// Optical records are copied as given (the fits check them where they
// enter). The module's radar columns become records through this copy, so a
// radar value no fit can use is refused here too, naming its row.
std::optional<std::string> record_problem(const VornalisObservation&, size_t) { return std::nullopt; }
std::optional<std::string> record_problem(const VornalisRadarObservation& r, size_t i) {
  if (auto problem = capi::radar_values_problem(r)) return fmt::format("radar observation {}: {}", i, *problem);
  return std::nullopt;
}

template <class Array, class Record>
int32_t copy_array(const Record* input, size_t count, Record** out, size_t* out_count, const char* what) {
  if (out == nullptr || out_count == nullptr) return capi::fail(capi::kBadArgument, "null output pointer");
  *out = nullptr;
  *out_count = 0;
  if (count == 0) return capi::kOk;
  if (input == nullptr) return capi::fail(capi::kBadArgument, "null input pointer with num > 0");
  Array copy(count);
  if (!copy.get()) return capi::fail(capi::kAllocationFailed, std::string("allocation failed for ") + what);
  for (size_t i = 0; i < count; ++i) {
    // In the copying pass (a pass of its own read the whole input twice); a
    // refusal releases the records copied so far.
    if (auto problem = record_problem(input[i], i)) return capi::fail(capi::kBadArgument, *problem);
    std::memcpy(static_cast<void*>(&copy.get()[i]), &input[i], sizeof(Record));
    duplicate_strings(copy.get()[i]);
  }
  *out = copy.release();
  *out_count = count;
  return capi::kOk;
}

}  // namespace

extern "C" VORNALIS_API int32_t vornalis_observations_from_array(const VornalisObservation* input, size_t count,
                                                                 VornalisObservation** out, size_t* out_count) {
  return capi::guard("vornalis_observations_from_array", capi::kInternalStop, [&] {
    return copy_array<OpticalArray>(input, count, out, out_count, "observations array");
  });
}

extern "C" VORNALIS_API int32_t vornalis_radar_observations_from_array(const VornalisRadarObservation* input,
                                                                       size_t count, VornalisRadarObservation** out,
                                                                       size_t* out_count) {
  return capi::guard("vornalis_radar_observations_from_array", capi::kInternalStop, [&] {
    return copy_array<RadarArray>(input, count, out, out_count, "radar observations array");
  });
}

extern "C" VORNALIS_API void vornalis_observations_free(VornalisObservation* observations, size_t count) {
  if (observations == nullptr || count == 0) return;
  for (size_t i = 0; i < count; ++i) capi::free_observation_strings(observations[i]);
  std::free(observations);
}

extern "C" VORNALIS_API void vornalis_radar_observations_free(VornalisRadarObservation* observations, size_t count) {
  if (observations == nullptr || count == 0) return;
  for (size_t i = 0; i < count; ++i) capi::free_radar_observation_strings(observations[i]);
  std::free(observations);
}

extern "C" VORNALIS_API int32_t vornalis_read_ades(const char* content, VornalisObservation** optical,
                                                   size_t* n_optical, VornalisRadarObservation** radar,
                                                   size_t* n_radar) {
  return capi::guard("vornalis_read_ades", capi::kInternalStop, [&] {
    if (!content || !optical || !n_optical || !radar || !n_radar)
      return capi::fail(capi::kBadArgument, "null pointer argument");
    const std::string_view text(content);
    if (auto problem = capi::utf8_problem(text)) return capi::fail(capi::kBadArgument, "invalid UTF-8: " + *problem);
    const auto rows = read_ades(text);
    if (!rows) return capi::fail(capi::kFailed, "ADES parse error: " + rows.error().message());

    const auto& [optical_rows, radar_rows] = *rows;
    OpticalArray optical_records(optical_rows.size());
    if (!optical_rows.empty() && !optical_records.get())
      return capi::fail(capi::kAllocationFailed, "allocation failed for observations array");
    for (size_t i = 0; i < optical_rows.size(); ++i) capi::observation_to_c(optical_rows[i], optical_records.get()[i]);

    RadarArray radar_records(radar_rows.size());
    if (!radar_rows.empty() && !radar_records.get()) {
      // NOTE: the optical side is handed over even so, as the export promises;
      // the caller frees it.
      *optical = optical_records.release();
      *n_optical = optical_rows.size();
      return capi::fail(capi::kAllocationFailed, "allocation failed for radar observations array");
    }
    for (size_t i = 0; i < radar_rows.size(); ++i)
      capi::radar_observation_to_c(radar_rows[i], radar_records.get()[i]);
    *optical = optical_records.release();
    *n_optical = optical_rows.size();
    *radar = radar_records.release();
    *n_radar = radar_rows.size();
    return capi::kOk;
  });
}
