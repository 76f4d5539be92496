// The result dictionaries of orbit determination: one fit (orbit, residual
// columns, summary, acceptability, fit keys, station biases) and the pieces
// that an evaluation shares with it. Runs with the interpreter lock held.
#pragma once

#include <span>

#include "lib/binding.hpp"
#include "native/orbit_determination.hpp"

namespace vornalis::py {

// The 26 residual columns, one element per row.
PyResult<void> set_residual_columns(PyObject* dict, std::span<const ResidualRecord> rows);

// The eighteen "summary_" keys.
PyResult<void> set_summary_items(PyObject* dict, const SummaryRecord& summary);

// The nine "station_bias_" columns (present, and empty, without biases).
PyResult<void> set_station_bias_columns(PyObject* dict, std::span<const StationBiasRecord> biases);

// A new dict of one fit.
PyResult<Ref> od_result_to_dict(const OdResultRecord& record);

}  // namespace vornalis::py
