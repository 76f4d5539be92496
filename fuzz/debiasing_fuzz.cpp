// The "bias.dat" reader on arbitrary bytes: no crash, no undefined behaviour;
// a table it accepts has at least six letters and whole rows, and debiasing
// with it stays inside the process for any angle (poles, NaN, beyond the
// sphere) and any NSIDE the header gave.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/utf8.hpp"
#include "vornalis/debiasing/debiasing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const auto table = vornalis::read_debias_table(in);
  if (!table) {
    if (vornalis::detail::utf8_error(table.error().message()) && !vornalis::detail::utf8_error(in.str())) std::abort();
    return 0;
  }
  if (table->letters.size() < 6 || table->entries.empty() || table->entries.size() % table->letters.size()) std::abort();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  const double angles[][2] = {{0.5, 0.2}, {-1.0, 1.5707963267948966}, {7.0, -1.5707963267948966}, {nan, 0.0},
                              {0.0, nan}, {1.0, 1.6}, {1e300, 0.0}, {std::numeric_limits<double>::infinity(), 0.1}};
  std::vector<vornalis::Observation> observations;
  for (const auto& [ra, dec] : angles) {
    vornalis::OpticalObservation m;
    m.ra = ra;
    m.dec = dec;
    m.ast_cat = "Gaia2";
    observations.push_back(vornalis::Observation{m, "o", vornalis::Epoch{60000.0, vornalis::TimeScale::TDB}});
  }
  const auto report = vornalis::debias_observations(*table, observations);
  if (report.corrected + report.uncorrected != observations.size()) std::abort();
  return 0;
}
