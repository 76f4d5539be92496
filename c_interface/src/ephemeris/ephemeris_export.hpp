// The ephemeris export in three pieces: the reader of the settings record,
// the run of the core generation behind a replaceable runner (the library's
// `generate_ephemeris`, a stand-in in tests), and the copy of a core result
// into the caller's flat records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "vornalis.h"
#include "vornalis/core/core_error.hpp"
#include "vornalis/core/function_ref.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/ephemeris_generation/generate_ephemeris.hpp"
#include "vornalis/ephemeris_result/ephemeris_result.hpp"
#include "vornalis/observers/observer.hpp"
#include "vornalis/orbits/orbits.hpp"

namespace vornalis::capi {

// The export's own code for a generation that failed.
inline constexpr std::int32_t kGenerationFailed = -4;

// The row count from which the memory released with a result (the core's
// rows once the records hold them, the records once freed) is handed back to
// the system: freed in many small blocks it otherwise stays with the process,
// under the objects a caller builds next. Below it, the milliseconds a hand-back
// costs are not worth it.
inline constexpr std::size_t kLargeResultRows = std::size_t{1} << 16;

// The settings of a generation: the tier, the frame (0 to 2, kept but not
// used: predictions integrate in the ecliptic of J2000) and the uncertainty
// method with its parameters from the propagation part, the propagation
// configuration's defaults for everything else, and the three light-time
// fields (0 iterations means 3; a tolerance not greater than 0, NaN
// included, means 1e-10; any non-zero byte turns diagnostics on). Refusals,
// first failure wins: the force-model texts, "Invalid argument: unknown frame
// code: {}", "unknown uncertainty method tag: {}".
std::expected<EphemerisConfig, std::string> ephemeris_config_from_c(const VornalisEphemerisSettings& settings);

// The observer of one record: its three code bytes with each NUL read as a
// space, the epoch in TDB, the barycentric ICRF state, the night when not
// negative. A code that is not UTF-8 is refused with "invalid UTF-8 in
// obs_code: ..." (the caller names the record).
std::expected<Observer, std::string> observer_from_c(const VornalisObserverState& record);

using EphemerisRunner = FunctionRef<std::expected<EphemerisResult, CoreError>(
    const EphemerisData&, const Orbits&, std::span<const Observer>, const EphemerisConfig&)>;

// The whole of `vornalis_generate_ephemeris`, guard included, with `runner`
// in place of the core generation.
std::int32_t generate_ephemeris_with(const VornalisContext* context, const VornalisOrbit* orbits, std::size_t n_orbits,
                                     const VornalisObserverState* observers, std::size_t n_observers,
                                     const VornalisEphemerisSettings* settings, VornalisEphemerisResult* result_out,
                                     EphemerisRunner runner);

// The entries and sensitivity records of a core result into `out`: 0, or -5
// with its message and `out` untouched. An internal stop (a sensitivity basis
// about an observatory, which has no NAIF id) propagates to the caller's
// guard, with everything built so far released. The result is consumed: its
// parts are released as the records take them over, on every path.
std::int32_t ephemeris_result_to_c(EphemerisResult&& result, VornalisEphemerisResult& out);

// Releases what a record owns and zeroes it; also a record only partly built
// (every pointer not yet filled NULL, counts covering the filled records).
void release_ephemeris_result(VornalisEphemerisResult& result) noexcept;

}  // namespace vornalis::capi
