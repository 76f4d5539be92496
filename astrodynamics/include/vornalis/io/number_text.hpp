// The number text of the CSV and JSON files (orbit and result files alike):
// the shortest decimal digits that read back to the same double, laid out as
// 60000.0, 123.25, 0.00001, 1e-6, 1e+16 (JSON) or 1e16 (CSV).
#pragma once

#include <string>

namespace vornalis {

// Appends the JSON form; a value that is not finite is written null.
void append_json_number(std::string& out, double x);

// Appends the CSV form; not-finite values are written NaN, inf, -inf.
void append_csv_number(std::string& out, double x);

}  // namespace vornalis
