/*
 * Answers a C request for the states of one body relative to another at a list of epochs. The
 * export first has its raw arguments checked and turned into a StatesRequest, then labels the
 * epochs as TDB, asks the core for the rows and writes them into a newly allocated C array. That
 * array belongs to the caller's result record until the matching free function releases it and
 * resets the record.
 */
#include "states/body_states.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

#include "lib/export_frame.hpp"
#include "vornalis/body_states/body_states.hpp"
#include "vornalis/core/core_error.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis::capi {

// Each `fail` stores its message and gives back the code, which travels as the error value, so the
// caller returns it without storing anything more.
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
  // Codes 0 to 2 pass. This test must stay ahead of the cast to Frame below, which checks nothing
  // itself. The text goes through CoreError so that it has the core's wording for an invalid
  // argument.
  if (frame > 2) {
    const CoreError error{CoreError::InvalidArgument{fmt::format("unknown frame code: {}", frame)}};
    return std::unexpected(fail(kBadArgument, error.message()));
  }
  // The request owns nothing: it points into the context and views the caller's epochs, so both
  // must outlive it. A count of 0 is accepted and gives an empty span.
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
  // The frame code and centre id are repeated from the request in every record, while the epoch
  // comes from the state itself, expressed as a TDB date.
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
  // The array is released with std::free, so it must come from an allocator that matches. The
  // count must still be the one written with the array, since a count of 0 skips the free.
  if (result->states != nullptr && result->count != 0) std::free(result->states);
  *result = VornalisStateResult{nullptr, 0};
}

}  // namespace vornalis::capi

int32_t vornalis_get_states(const VornalisContext* context, int32_t target_naif_id, int32_t center_naif_id,
                            const double* epochs, size_t count, uint32_t frame, VornalisStateResult* result_out) {
  using namespace vornalis;
  using namespace vornalis::capi;
  return guard("vornalis_get_states", kInternalStop, [&]() -> std::int32_t {
    const auto request =
        check_states_request(context, target_naif_id, center_naif_id, epochs, count, frame, result_out);
    if (!request) return request.error();
    std::vector<Epoch> tdb;
    tdb.reserve(count);
    // The caller's numbers are taken as TDB dates already; they are labelled, not converted from
    // another time scale.
    for (const double mjd : request->epochs_mjd_tdb) tdb.push_back(Epoch{mjd, TimeScale::TDB});
    const auto rows = collect_body_states(request->data->spk(), request->target, request->center, tdb, request->frame);
    if (!rows) return fail(kFailed, rows.error().message());
    std::vector<CartesianState<double>> states;
    states.reserve(rows->size());
    // Only the state of each row is kept, because the target and centre are the same for the whole
    // request.
    for (const BodyStateRow& row : *rows) states.push_back(row.state);
    return write_states_result(states, frame, center_naif_id, result_out);
  });
}

void vornalis_state_result_free(VornalisStateResult* result) { vornalis::capi::release_state_result(result); }
