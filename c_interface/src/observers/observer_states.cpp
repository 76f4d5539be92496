#include "observers/observer_states.hpp"

#include <algorithm>
#include <cstdlib>

#include "lib/export_frame.hpp"

namespace vornalis::capi {

std::expected<ObserversRequest, std::int32_t> check_observers_request(const VornalisContext* context,
                                                                       const char* const* obs_codes,
                                                                       std::size_t count_codes, const double* epochs,
                                                                       std::size_t count_epochs,
                                                                       const VornalisObserverResult* result_out) {
  if (context == nullptr) return std::unexpected(fail(kBadArgument, "null context pointer"));
  if (obs_codes == nullptr) return std::unexpected(fail(kBadArgument, "null obs_codes pointer"));
  if (epochs == nullptr) return std::unexpected(fail(kBadArgument, "null epochs pointer"));
  if (result_out == nullptr) return std::unexpected(fail(kBadArgument, "null result_out pointer"));
  ObserversRequest request{&context->data, {}, std::span<const double>(epochs, count_epochs)};
  request.codes.reserve(count_codes);
  for (std::size_t k = 0; k < count_codes; ++k) {
    if (obs_codes[k] == nullptr) return std::unexpected(fail(kBadArgument, "null observatory code string"));
    const auto code = utf8_argument(obs_codes[k], "observatory code");
    if (!code) return std::unexpected(fail(kBadArgument, code.error()));
    request.codes.push_back(*code);
  }
  return request;
}

std::int32_t write_observers_result(std::span<const ObserverSample> samples, VornalisObserverResult* result_out) {
  if (samples.empty()) {
    *result_out = VornalisObserverResult{nullptr, 0};
    return kOk;
  }
  auto* records = allocate_array<VornalisObserverState>(samples.size());
  if (records == nullptr) return fail(kAllocationFailed, "allocation failed for observers array");
  for (std::size_t k = 0; k < samples.size(); ++k) {
    const ObserverSample& s = samples[k];
    VornalisObserverState& r = records[k];
    r = VornalisObserverState{};
    // Three characters and a NUL: an observatory code is three bytes long.
    std::copy_n(s.code.begin(), std::min<std::size_t>(s.code.size(), 3), r.obs_code);
    r.epoch = s.epoch_mjd_tdb;
    r.x = s.position[0];
    r.y = s.position[1];
    r.z = s.position[2];
    r.vx = s.velocity[0];
    r.vy = s.velocity[1];
    r.vz = s.velocity[2];
    r.observing_night = s.observing_night.value_or(-1);
  }
  *result_out = VornalisObserverResult{records, samples.size()};
  return kOk;
}

void release_observer_result(VornalisObserverResult* result) noexcept {
  if (result == nullptr) return;
  if (result->observers != nullptr && result->count != 0) std::free(result->observers);
  *result = VornalisObserverResult{nullptr, 0};
}

}  // namespace vornalis::capi
