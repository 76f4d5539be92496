// The rows of the result files, read from the C records that the ephemeris,
// propagation and orbit-determination exports return (or that a caller builds
// in the same layout). Conversion does not fail: a NULL text is the empty
// text, invalid UTF-8 becomes U+FFFD, and every number is copied as it is.
#pragma once

#include <array>
#include <cstdint>

#include "vornalis.h"
#include "vornalis/io/result_files.hpp"

namespace vornalis::capi {

// The column tables, in file order.
extern const std::array<ResultColumnSpec, 21> kEphemerisColumns;
extern const std::array<ResultColumnSpec, 38> kEventColumns;
extern const std::array<ResultColumnSpec, 5> kResidualColumns;

// NULL `records` or a count of 0 give a table without rows.
ResultTable ephemeris_write_rows_from_c(const VornalisEphemerisEntry* entries, std::uint64_t count);
ResultTable event_write_rows_from_c(const VornalisEvent* events, std::uint64_t count);
ResultTable residual_write_rows_from_c(const VornalisResidualRow* rows, std::uint64_t count);

}  // namespace vornalis::capi
