// The result-file writers' dictionaries: read into the module's rows with the
// interpreter lock held, and the shared optional-column readers.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "lib/binding.hpp"
#include "native/result_rows.hpp"

namespace vornalis::py {

// Absent: n NaN. Present: a 1-D float64 array of exactly n items, else
// ValueError "'{key}' length {} != n {}".
PyResult<std::vector<double>> read_f64_column_or_nan(PyObject* dict, const char* key, std::size_t n);
// Absent: n zeros. Present: as above, else ValueError "'{key}' length {} != orbit count {}".
PyResult<std::vector<double>> read_f64_column_or_zero(PyObject* dict, const char* key, std::size_t n);
// The two above without the copy: absent is none, a present array is read in
// place ("'{key}' length {} != {count_word} {}").
PyResult<std::optional<ArrayView>> read_f64_view(PyObject* dict, const char* key, std::size_t n, const char* count_word);

// The ephemeris dict's columns: texts copied into blocks, arrays borrowed and
// read in place (an absent optional column is none: zeros for the first four,
// NaN for the rest).
struct EphemerisColumns {
  std::vector<char> identifiers;               // the orbit ids back to back, each ended by a NUL
  std::vector<std::size_t> identifier_starts;  // one per orbit id
  std::vector<std::array<char, 4>> obs_codes;  // the first three bytes of each code, NUL-padded
  std::array<ArrayView, 3> required;                 // epoch_mjd_tdb, ra_deg, dec_deg
  std::array<std::optional<ArrayView>, 16> optional;  // in the order of the dict's table
};

PyResult<EphemerisColumns> ephemeris_entries_from_dict(PyObject* dict);
PyResult<std::vector<PropagationEventRecord>> events_from_dict(PyObject* dict);
PyResult<std::vector<ResidualRecord>> residuals_from_dict(PyObject* dict);

}  // namespace vornalis::py
