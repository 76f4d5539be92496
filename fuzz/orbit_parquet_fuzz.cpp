// libFuzzer target of the orbit Parquet reader above the container: any byte
// string is read as a whole orbit file, through the column checks, cov_dim,
// the time-scale, frame, origin and photometry texts and the batch's own
// checks. An error value is a valid outcome; a crash or a sanitizer report is
// not. A file with fitted non-gravitational coefficients prints a warning on
// every read: run with -close_fd_mask=2.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "io/orbit_parquet_bytes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto orbits = vornalis::orbit_parquet::read_orbits(std::span<const std::uint8_t>(data, size));
  if (!orbits) {
    (void)orbits.error().debug();
    return 0;
  }
  const std::size_t n = orbits->ids().size();
  if (orbits->states().size() != n || orbits->object_ids().size() != n || orbits->photometry().size() != n)
    std::abort();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& s = orbits->states()[i];
    // A covariance block is whole: the widened part comes only with the 6x6 one.
    if (s.non_grav_covariance && !s.covariance) std::abort();
    (void)std::isfinite(s.epoch.mjd);
  }
  return 0;
}
