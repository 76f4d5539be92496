#include "vornalis/events/impacts/centred_offsets.hpp"

namespace vornalis {

std::vector<double> centred_offsets(std::size_t n, std::size_t first, std::size_t last) {
  std::vector<double> out;
  if (first >= last) return out;
  out.reserve(last - first);
  const double centre = (static_cast<double>(n) - 1.0) / 2.0;
  for (std::size_t i = first; i < last; ++i) out.push_back(static_cast<double>(i) - centre);
  return out;
}

}  // namespace vornalis
