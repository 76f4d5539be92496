// libFuzzer target of the DAF container and the SPK loader: any byte string is
// loaded as a kernel, and every pair that loads is looked up at its segments'
// ends and middles. A load error or an internal stop is a valid outcome; a
// crash, a sanitizer report or a leak is not.
#include <cstddef>
#include <cstdint>

#include "vornalis/core/internal_stop.hpp"
#include "vornalis/development_ephemeris/spk.hpp"

#include "fuzz_input.hpp"

namespace {

void look_up(const vornalis::SpkCollection& kernels, std::int32_t target, std::int32_t center, double et) {
  try {
    (void)kernels.state(target, center, et / 86400.0 + 51544.5);
  } catch (const vornalis::InternalStop&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = vornalis::fuzz::fd_holding("daf_fuzz", data, size);
  if (fd < 0) return 0;
  auto kernels = vornalis::SpkCollection::load(fd);
  if (!kernels) {
    (void)kernels.error().message();
    return 0;
  }
  for (const auto& [pair, list] : kernels->segment_lists()) {
    for (std::size_t i = 0; i < list.segments.size(); ++i) {
      for (const double et : {list.start_et[i], list.end_et[i], 0.5 * (list.start_et[i] + list.end_et[i])}) {
        look_up(*kernels, pair.target, pair.center, et);
        look_up(*kernels, pair.center, pair.target, et);
        look_up(*kernels, pair.target, 0, et);
        look_up(*kernels, pair.target, 399, et);
      }
      try {
        (void)list.segments[i]->resolve_record(list.start_et[i] / 86400.0 + 51544.5);
      } catch (const vornalis::InternalStop&) {
      }
    }
  }
  return 0;
}
