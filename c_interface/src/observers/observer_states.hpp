// The C side of observatory positions: the checks of the request and the
// result record, around the core's observer states.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/context.hpp"
#include "vornalis.h"

namespace vornalis::capi {

struct ObserversRequest {
  const EphemerisData* data = nullptr;
  std::vector<std::string_view> codes;  // borrowed from the caller's strings
  std::span<const double> epochs_mjd_tdb;
};

// Checks the arguments of an observers request in the order of the boundary:
// the pointers (context, codes, epochs, result), then each code in turn (not
// NULL, UTF-8). On failure the message is stored and the code (-1) returned.
std::expected<ObserversRequest, std::int32_t> check_observers_request(const VornalisContext* context,
                                                                       const char* const* obs_codes,
                                                                       std::size_t count_codes, const double* epochs,
                                                                       std::size_t count_epochs,
                                                                       const VornalisObserverResult* result_out);

// One observer at one epoch as the core gives it: barycentric ICRF.
struct ObserverSample {
  std::array<std::uint8_t, 3> code{};
  double epoch_mjd_tdb = 0.0;
  std::array<double, 3> position{};  // AU
  std::array<double, 3> velocity{};  // AU/day
  std::optional<std::int32_t> observing_night;  // YYYYMMDD; none for a spacecraft
};

// The samples, code by code and each code's epochs in order, into a new array
// owned by `result_out`; 0, or -5 with the result untouched. No samples give
// a NULL array and count 0.
std::int32_t write_observers_result(std::span<const ObserverSample> samples, VornalisObserverResult* result_out);

// Frees the array of a result record and resets it; NULL is a no-op, and a
// second call finds nothing to free.
void release_observer_result(VornalisObserverResult* result) noexcept;

}  // namespace vornalis::capi
