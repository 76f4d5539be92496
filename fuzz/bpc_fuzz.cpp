// libFuzzer target of the binary PCK loader: any byte string is loaded as a
// kernel, and every pair that loads is evaluated at its segments' ends and
// middles. A load error or an internal stop is a valid outcome; a crash, a
// sanitizer report or a leak is not.
#include <cstddef>
#include <cstdint>

#include "vornalis/core/internal_stop.hpp"
#include "vornalis/development_ephemeris/bpc.hpp"

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = vornalis::fuzz::fd_holding("bpc_fuzz", data, size);
  if (fd < 0) return 0;
  auto loaded = vornalis::BpcData::load(fd);
  if (!loaded) {
    (void)loaded.error().message();
    return 0;
  }
  for (const auto& [pair, list] : loaded->segment_lists()) {
    for (std::size_t i = 0; i < list.segments.size(); ++i) {
      for (const double et : {list.start_et[i], list.end_et[i], 0.5 * (list.start_et[i] + list.end_et[i])}) {
        const double mjd = et / 86400.0 + 51544.5;
        (void)loaded->find_segment(pair.body_frame, pair.reference_frame, mjd);
        try {
          (void)loaded->orientation(pair.body_frame, pair.reference_frame, mjd);
        } catch (const vornalis::InternalStop&) {
        }
      }
    }
  }
  return 0;
}
