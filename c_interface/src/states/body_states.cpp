#include "states/body_states.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "lib/export_frame.hpp"
#include "vornalis/core/core_error.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis::capi {

std::expected<StatesRequest, std::int32_t> check_states_request(const VornalisContext* context,
                                                                 std::int32_t target_naif_id,
                                                                 std::int32_t center_naif_id, const double* epochs,
                                                                 std::size_t count, std::uint32_t frame,
                                                                 const VornalisStateResult* result_out) {
  if (context == nullptr) return std::unexpected(fail(kBadArgument, "null context pointer"));
  if (epochs == nullptr) return std::unexpected(fail(kBadArgument, "null epochs pointer"));
  if (result_out == nullptr) return std::unexpected(fail(kBadArgument, "null result_out pointer"));
  const auto target = origin_from_naif_id(target_naif_id);
  if (!target) return std::unexpected(fail(kBadArgument, fmt::format("unknown target NAIF id: {}", target_naif_id)));
  const auto center = origin_from_naif_id(center_naif_id);
  if (!center) return std::unexpected(fail(kBadArgument, fmt::format("unknown center NAIF id: {}", center_naif_id)));
  if (frame > 2) {
    const CoreError error{CoreError::InvalidArgument{fmt::format("unknown frame code: {}", frame)}};
    return std::unexpected(fail(kBadArgument, error.message()));
  }
  return StatesRequest{&context->data, *target, *center, std::span<const double>(epochs, count),
                       static_cast<Frame>(frame)};
}

std::int32_t write_states_result(std::span<const CartesianState<double>> states, std::uint32_t frame_code,
                                 std::int32_t center_naif_id, VornalisStateResult* result_out) {
  if (states.empty()) {
    *result_out = VornalisStateResult{nullptr, 0};
    return kOk;
  }
  auto* records = allocate_array<VornalisBodyState>(states.size());
  if (records == nullptr) return fail(kAllocationFailed, "allocation failed for states array");
  for (std::size_t k = 0; k < states.size(); ++k) {
    const CartesianState<double>& s = states[k];
    records[k] = VornalisBodyState{mjd_tdb(s.epoch), s.position[0], s.position[1], s.position[2],
                                   s.velocity[0], s.velocity[1], s.velocity[2], frame_code, center_naif_id};
  }
  *result_out = VornalisStateResult{records, states.size()};
  return kOk;
}

void release_state_result(VornalisStateResult* result) noexcept {
  if (result == nullptr) return;
  if (result->states != nullptr && result->count != 0) std::free(result->states);
  *result = VornalisStateResult{nullptr, 0};
}

}  // namespace vornalis::capi
