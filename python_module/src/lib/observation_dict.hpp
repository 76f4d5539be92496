// The module's observation and radar dictionaries: built from engine records
// (the columns that `_read_ades` and the queries return) and read back into
// records bound for the engine (the `obs_dict` and `radar_dict` arguments).
#pragma once

#include <vector>

#include "lib/binding.hpp"
#include "native/observations.hpp"

namespace vornalis::py {

// The 33 optical columns of the engine's optical array, and with `with_radar`
// the radar dictionary of its radar array under "radar".
PyResult<Ref> observations_to_dict(const ObservationArrays& arrays, bool with_radar);

// Fifteen radar columns, one row per record.
PyResult<Ref> radar_records_to_dict(const std::vector<RadarObservationRecord>& records);

// The column path of an `obs_dict`: "missing '<key>'" for a required column,
// "observations dict has mismatched column lengths", TypeErrors for columns of
// the wrong kind.
PyResult<std::vector<ObservationRecord>> observation_records_from_dict(PyObject* dict);

// An `obs_dict` as engine arrays: its "ades" text read by the engine (both
// sides), else its columns copied (optical side only).
PyResult<ObservationArrays> obs_dict_to_c(PyObject* dict);

// A `radar_dict` (or null / None) as records: no "obs_time" or an empty one
// gives none; "missing radar '<key>'", "radar dict has mismatched column
// lengths", the ValueError of an unknown observable, TypeErrors.
PyResult<std::vector<RadarObservationRecord>> radar_records_from_dict(PyObject* dict);

}  // namespace vornalis::py
