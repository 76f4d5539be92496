// One orbit fit into the caller's `VornalisOdResult`, residual rows into
// library arrays of `VornalisResidualRow`, and the release of both. Shared by
// the determination, refinement and evaluation exports and the sessions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "vornalis.h"
#include "vornalis/observation/residual_row.hpp"
#include "vornalis/od/od_result.hpp"

namespace vornalis::capi {

// The boundary's rejection reason code of a row's reason (Cook's distance,
// adaptive, unsupported observatory and CMC2003 are numbered otherwise in the
// core); codes beyond the table pass unchanged.
std::int32_t rejection_reason_to_c(std::uint8_t reason) noexcept;

// The fitted orbit block: "OD result orbit is empty" or "OD result orbit is
// not in Cartesian representation" when the record cannot hold it. An
// observatory-centred orbit has no NAIF id: an internal stop.
std::expected<VornalisPropagatedState, std::string> od_orbit_to_c(const ODResult& result);

// The non-gravitational block (3552 to 3719) of the first fitted orbit.
void od_non_grav_to_c(const ODResult& result, VornalisOdResult& out);

VornalisFitAcceptability acceptability_to_c(const FitAcceptability& acceptability) noexcept;
VornalisResidualSummary summary_to_c(const ResidualSummary& summary) noexcept;

// One row; its strings are new (std::bad_alloc when memory is short, `out`
// then holding only NULL or library strings).
void residual_row_to_c(const ResidualRow& row, VornalisResidualRow& out);

struct ResidualRowArray {
  VornalisResidualRow* rows = nullptr;
  std::uint64_t count = 0;
};

// A library array of the rows (NULL and 0 for none); none when the array
// cannot be allocated. A string that cannot be allocated throws
// std::bad_alloc after the array is released.
std::optional<ResidualRowArray> residual_rows_to_c(std::span<const ResidualRow> rows);

// Writes the fit into `out`, which is touched only on success: kOk; kNoResult
// with the orbit block's text; kAllocationFailed naming the array.
std::int32_t od_result_to_c(const ODResult& result, VornalisOdResult& out);

// The same with the orbit block given: every field after it is written from
// the fit as above (the sessions build their own orbit block).
std::int32_t od_result_to_c(const ODResult& result, const VornalisPropagatedState& orbit, VornalisOdResult& out);

// Free the arrays with their strings and reset the pointers and counts.
void release_residual_rows(VornalisResidualRow*& rows, std::uint64_t& count) noexcept;
void release_od_result(VornalisOdResult& result) noexcept;

}  // namespace vornalis::capi
