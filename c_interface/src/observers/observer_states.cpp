/*
 * Turns a C request for observatory states into an array of C records and frees that array again.
 * A request is checked first and held as views of the caller's strings and epochs, then one sample
 * is computed per pair of code and epoch, and the samples are copied into a newly allocated array
 * only when all of them have succeeded. A failure on the way therefore leaves the caller's result
 * record as it was. The array belongs to the caller until it is passed back to the free export.
 */
#include "observers/observer_states.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <vector>

#include "lib/export_frame.hpp"
#include "vornalis/core/core_error.hpp"
#include "vornalis/observers/observer.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis::capi {

std::expected<ObserversRequest, std::int32_t> check_observers_request(const VornalisContext* context,
                                                                       const char* const* obs_codes,
                                                                       std::size_t count_codes, const double* epochs,
                                                                       std::size_t count_epochs,
                                                                       const VornalisObserverResult* result_out) {
  // The pointers are tested before the counts matter, so a null codes or epochs pointer is refused
  // even with a count of 0.
  if (context == nullptr) return std::unexpected(fail(kBadArgument, "null context pointer"));
  if (obs_codes == nullptr) return std::unexpected(fail(kBadArgument, "null obs_codes pointer"));
  if (epochs == nullptr) return std::unexpected(fail(kBadArgument, "null epochs pointer"));
  if (result_out == nullptr) return std::unexpected(fail(kBadArgument, "null result_out pointer"));
  // The request copies neither the ephemeris data nor the epochs, so the context and the caller's
  // arrays must outlive it.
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
  // Nothing is allocated for an empty result, so a null array here means no samples and not a
  // failed allocation.
  if (samples.empty()) {
    *result_out = VornalisObserverResult{nullptr, 0};
    return kOk;
  }
  // The array is later released with std::free, so allocate_array must keep to the matching
  // allocator.
  auto* records = allocate_array<VornalisObserverState>(samples.size());
  if (records == nullptr) return fail(kAllocationFailed, "allocation failed for observers array");
  for (std::size_t k = 0; k < samples.size(); ++k) {
    const ObserverSample& s = samples[k];
    VornalisObserverState& r = records[k];
    r = VornalisObserverState{};
    std::copy(s.code.begin(), s.code.end(), r.obs_code);  // three characters, then the NUL of the zeroed record
    r.epoch = s.epoch_mjd_tdb;
    r.x = s.position[0];
    r.y = s.position[1];
    r.z = s.position[2];
    r.vx = s.velocity[0];
    r.vy = s.velocity[1];
    r.vz = s.velocity[2];
    // The C record has no optional field; -1 marks a sample without an observing night.
    r.observing_night = s.observing_night.value_or(-1);
  }
  *result_out = VornalisObserverResult{records, samples.size()};
  return kOk;
}

// The reset at the end makes a repeated release harmless for the same record, but not for a copy
// of it, which would still hold the freed pointer.
void release_observer_result(VornalisObserverResult* result) noexcept {
  if (result == nullptr) return;
  if (result->observers != nullptr && result->count != 0) std::free(result->observers);
  *result = VornalisObserverResult{nullptr, 0};
}

}  // namespace vornalis::capi

int32_t vornalis_get_observers(const VornalisContext* context, const char* const* obs_codes, size_t count_codes,
                               const double* epochs, size_t count_epochs, VornalisObserverResult* result_out) {
  using namespace vornalis;
  using namespace vornalis::capi;
  return guard("vornalis_get_observers", kInternalStop, [&]() -> std::int32_t {
    // The arguments are checked before the size test below, so a null pointer or a bad code is
    // reported ahead of an oversized request.
    const auto request = check_observers_request(context, obs_codes, count_codes, epochs, count_epochs, result_out);
    if (!request) return request.error();
    // NOTE: a product of the counts beyond any array is refused before the
    // loop, with the array's message, rather than after it.
    if (count_epochs != 0 && count_codes > std::numeric_limits<std::size_t>::max() / count_epochs / sizeof(VornalisObserverState))
      return fail(kAllocationFailed, "allocation failed for observers array");
    std::vector<ObserverSample> samples;
    samples.reserve(count_codes * count_epochs);
    // Codes form the outer loop, so the sample for code i and epoch j lands at i * count_epochs +
    // j: with 2 codes and 3 epochs, the last epoch of the second code is at 1 * 3 + 2 = 5.
    for (const std::string_view code : request->codes) {
      for (const double mjd : request->epochs_mjd_tdb) {
        const Epoch epoch{mjd, TimeScale::TDB};
        const auto observer = observatory_state(code, epoch, *request->data);
        // One failing pair ends the whole request; the samples gathered so far are dropped.
        if (!observer) return fail(kBadArgument, CoreError{CoreError::InvalidArgument{observer.error().message()}}.message());
        ObserverSample& sample = samples.emplace_back();
        sample.code = observer->code;
        // The epoch is read back from the returned state rather than copied from the request, so
        // the record gives the time its position belongs to.
        sample.epoch_mjd_tdb = mjd_tdb(observer->state.epoch);
        sample.position = observer->position();  // both stop unless barycentric ICRF
        sample.velocity = observer->velocity();
        if (observer->night) sample.observing_night = static_cast<std::int32_t>(*observer->night);
      }
    }
    return write_observers_result(samples, result_out);
  });
}

void vornalis_observer_result_free(VornalisObserverResult* result) { vornalis::capi::release_observer_result(result); }
