// The C side of body states between two solar-system bodies: the checks of
// the request and the result record, around the core's lookup of the states.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "lib/context.hpp"
#include "vornalis.h"
#include "vornalis/coordinates/frame.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/states/cartesian_state.hpp"

namespace vornalis::capi {

struct StatesRequest {
  const EphemerisData* data = nullptr;
  Origin target;
  Origin center;
  std::span<const double> epochs_mjd_tdb;
  Frame frame = Frame::ICRF;
};

// Checks the arguments of a states request in the order of the boundary:
// the pointers (context, epochs, result), the target and centre ids, then the
// frame code. On failure the message is stored and the code (-1) returned.
std::expected<StatesRequest, std::int32_t> check_states_request(const VornalisContext* context,
                                                                 std::int32_t target_naif_id,
                                                                 std::int32_t center_naif_id, const double* epochs,
                                                                 std::size_t count, std::uint32_t frame,
                                                                 const VornalisStateResult* result_out);

// One record per state, each with the epoch in TDB, the frame code as asked
// and the centre's id, into a new array owned by `result_out`; 0, or -5 with
// the result untouched when the array cannot be allocated. No states give a
// NULL array and count 0.
std::int32_t write_states_result(std::span<const CartesianState<double>> states, std::uint32_t frame_code,
                                 std::int32_t center_naif_id, VornalisStateResult* result_out);

// Frees the array of a result record and resets it; NULL is a no-op, and a
// second call finds nothing to free.
void release_state_result(VornalisStateResult* result) noexcept;

}  // namespace vornalis::capi
