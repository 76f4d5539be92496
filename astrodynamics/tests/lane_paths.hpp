// The lane paths of the hot loops (core/vector_lanes.hpp), each forced in
// turn, so that the bit-identity tests compare every path this processor runs
// on one machine: the scalar path, which other machines and a build with
// VORNALIS_SCALAR_LANES run; SSE2 pairs; and AVX fours where the processor
// has AVX.
#pragma once

#include <string>
#include <vector>

#include "core/vector_lanes.hpp"

namespace lane_paths {

using vornalis::LanePath;

// The paths this processor runs, the scalar path first.
inline std::vector<LanePath> all() {
  std::vector<LanePath> out{LanePath::Scalar};
  if (vornalis::widest_lane_path() != LanePath::Scalar) out.push_back(LanePath::Pairs);
  if (vornalis::widest_lane_path() == LanePath::Avx) out.push_back(LanePath::Avx);
  return out;
}

inline std::string name(LanePath path) {
  switch (path) {
    case LanePath::Scalar: return "the scalar path";
    case LanePath::Pairs: return "SSE2 pairs";
    case LanePath::Avx: return "AVX fours";
  }
  return "?";
}

// Runs the hot loops on `path` while it lives. What chooses its lanes when it
// is made keeps them: a propagation context its point-mass lanes (none on the
// scalar path, which sums the point masses one by one), a cache record its
// Chebyshev evaluators.
class Forced {
 public:
  explicit Forced(LanePath path) : saved_(vornalis::lane_path) { vornalis::lane_path = path; }
  ~Forced() { vornalis::lane_path = saved_; }
  Forced(const Forced&) = delete;
  Forced& operator=(const Forced&) = delete;

 private:
  LanePath saved_;
};

}  // namespace lane_paths
