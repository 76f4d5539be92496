/*
 * Collects centred_offset(n, i) in index order over the half-open range [first, last).
 */
#include "vornalis/events/impacts/centred_offsets.hpp"

namespace vornalis {

std::vector<double> centred_offsets(std::size_t n, std::size_t first, std::size_t last) {
  std::vector<double> out;
  // Without this, a reversed range would wrap the unsigned last - first into a huge reserve.
  if (first >= last) return out;
  out.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) out.push_back(centred_offset(n, i));
  return out;
}

}  // namespace vornalis
