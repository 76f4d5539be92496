/*
 * Builds a gravity field from zonal terms alone, filling normalized coefficients first and
 * deriving the unnormalized ones from them.
 */
#include "vornalis/dynamics/forces/gravity/coefficients.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "vornalis/core/internal_stop.hpp"

namespace vornalis {

GravityField::GravityField(std::string name, std::span<const ZonalTerm> terms, double radius_km,
                           double gm_km3_s2)
    : name_(std::move(name)), radius_km_(radius_km), gm_km3_s2_(gm_km3_s2), max_degree_(0), max_order_(0) {
  for (const ZonalTerm& t : terms) max_degree_ = std::max(max_degree_, t.n);
  // The index one degree past the maximum serves as the array length, so index must number degrees
  // in ascending order.
  const std::size_t size = index(max_degree_ + 1, 0);
  normalized_c_.assign(size, 0.0);
  normalized_s_.assign(size, 0.0);
  normalized_c_[0] = 1.0;
  for (const ZonalTerm& t : terms) {
    if (t.n < 2) internal_stop(fmt::format("J_n requires n >= 2, got n = {}", t.n));
    // C_n0 is -J_n over the normalization factor: J_2 = 0.001 gives about -0.000447, and the last
    // loop turns it back into -0.001. A repeated degree overwrites the earlier term.
    normalized_c_[index(t.n, 0)] = -t.j / std::sqrt(static_cast<double>(2 * t.n + 1));
  }
  // For m = 0 the full normalization factor is sqrt(2n + 1); every m >= 1 entry
  // of a zonal field is zero in both forms.
  c_.assign(size, 0.0);
  s_.assign(size, 0.0);
  for (std::uint64_t n = 0; n <= max_degree_; ++n) {
    c_[index(n, 0)] = normalized_c_[index(n, 0)] * std::sqrt(static_cast<double>(2 * n + 1));
  }
}

}  // namespace vornalis
