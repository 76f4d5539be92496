#include "vornalis/development_ephemeris/spk.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include "core/vector_lanes.hpp"
#include "development_ephemeris/segment_checks.hpp"
#include "development_ephemeris/type2_layout.hpp"
#include "vornalis/core/format.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/development_ephemeris/daf.hpp"

namespace vornalis {
namespace {

DafError invalid_spk(std::string text) { return DafError{DafError::InvalidFormat{std::move(text)}}; }

// A stored double as a signed count: truncated toward zero, saturating, NaN gives 0.
std::int64_t to_i64(double x) {
  if (std::isnan(x)) return 0;
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(x);
}

// A stored double as an unsigned count: truncated, negatives and NaN give 0, saturating.
std::uint64_t to_u64(double x) {
  if (std::isnan(x) || x <= 0.0) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// Clenshaw recurrences of one axis: the series value, and the sum of
// k c_k U_{k-1}(s) whose quotient by the radius is the velocity. M > 0 fixes
// the coefficient count at compile time so that the loop is laid out straight;
// M = 0 takes it from `m`. Both run the same operations in the same order.
template <std::size_t M>
inline void clenshaw(const double* c, std::size_t m, double s, double& value, double& derivative) {
  if constexpr (M > 0) m = M;
  const double two_s = 2.0 * s;
  double b1 = 0.0, b2 = 0.0, u1 = 0.0, u2 = 0.0;
#pragma GCC unroll 20
  for (std::size_t k = m - 1; k >= 1; --k) {
    const double b = two_s * b1 - b2 + c[k];
    b2 = b1;
    b1 = b;
    const double u = two_s * u1 - u2 + static_cast<double>(k) * c[k];
    u2 = u1;
    u1 = u;
  }
  value = c[0] + s * b1 - b2;
  derivative = u1;
}

template <std::size_t M>
SpkState chebyshev_axes(const double* x, const double* y, const double* z, std::size_t m, double s, double radius) {
  SpkState out;
  double dx, dy, dz;
  clenshaw<M>(x, m, s, out[0], dx);
  clenshaw<M>(y, m, s, out[1], dy);
  clenshaw<M>(z, m, s, out[2], dz);
  out[3] = dx / radius;
  out[4] = dy / radius;
  out[5] = dz / radius;
  return out;
}

// The value recurrence of `clenshaw` alone, and its derivative recurrence
// alone: the two are independent, so that each gives the same bits as the
// combined loop. The value recurrence runs on one axis (V = double) or on
// axes in the lanes of a vector (V = LanePair, LaneQuad of
// core/vector_lanes.hpp), with the same operations in each lane; `stride`
// vectors apart. The value goes
// out through a reference, which keeps a four-lane vector out of the calling
// convention of a function built without AVX.
template <std::size_t M, class V, std::size_t stride = 1>
[[gnu::always_inline]] inline void clenshaw_value(const V* c, std::size_t m, double s, V& value) {
  if constexpr (M > 0) m = M;
  const double two_s = 2.0 * s;
  V b1{}, b2{};
#pragma GCC unroll 20
  for (std::size_t k = m - 1; k >= 1; --k) {
    const V b = two_s * b1 - b2 + c[stride * k];
    b2 = b1;
    b1 = b;
  }
  value = c[0] + s * b1 - b2;
}

template <std::size_t M, class V = double, std::size_t stride = 1>
[[gnu::always_inline]] inline void clenshaw_derivative(const V* c, std::size_t m, double s, V& derivative) {
  if constexpr (M > 0) m = M;
  const double two_s = 2.0 * s;
  V u1{}, u2{};
#pragma GCC unroll 20
  for (std::size_t k = m - 1; k >= 1; --k) {
    const V u = two_s * u1 - u2 + static_cast<double>(k) * c[stride * k];
    u2 = u1;
    u1 = u;
  }
  derivative = u1;
}

template <std::size_t M>
inline double clenshaw_derivative_of(const double* c, std::size_t m, double s) {
  double derivative;
  clenshaw_derivative<M>(c, m, s, derivative);
  return derivative;
}

#if VORNALIS_X86_LANES
// The packed layout (x_k, y_k, z_k, w_k): x and y in one SSE2 vector, z and
// w in another.
template <std::size_t M>
void packed_two_lanes(const double* xyzw, std::size_t m, double s, double scale, double* out) {
  const auto* c = reinterpret_cast<const LanePair*>(xyzw);
  LanePair xy, zw;
  clenshaw_value<M, LanePair, 2>(c, m, s, xy);
  clenshaw_value<M, LanePair, 2>(c + 1, m, s, zw);
  auto* o = reinterpret_cast<LanePair*>(out);
  o[0] = xy * scale;
  o[1] = zw * scale;
}

// The packed layout in the four lanes of one AVX vector.
template <std::size_t M>
[[gnu::target("avx")]] void packed_four_lanes(const double* xyzw, std::size_t m, double s, double scale,
                                              double* out) {
  LaneQuad v;
  clenshaw_value<M>(reinterpret_cast<const LaneQuad*>(xyzw), m, s, v);
  *reinterpret_cast<LaneQuad*>(out) = v * scale;
}

// The velocities of the packed layout, lanes as for the positions.
template <std::size_t M>
std::array<double, 3> packed_velocity_two_lanes(const double* xyzw, std::size_t m, double s, double radius) {
  const auto* c = reinterpret_cast<const LanePair*>(xyzw);
  LanePair xy, zw;
  clenshaw_derivative<M, LanePair, 2>(c, m, s, xy);
  clenshaw_derivative<M, LanePair, 2>(c + 1, m, s, zw);
  return {xy[0] / radius, xy[1] / radius, zw[0] / radius};
}

template <std::size_t M>
[[gnu::target("avx")]] std::array<double, 3> packed_velocity_four_lanes(const double* xyzw, std::size_t m, double s,
                                                                          double radius) {
  LaneQuad v;
  clenshaw_derivative<M>(reinterpret_cast<const LaneQuad*>(xyzw), m, s, v);
  return {v[0] / radius, v[1] / radius, v[2] / radius};
}

#endif

// The packed layout one axis at a time: each axis's recurrence reads every
// fourth coefficient.
template <std::size_t M>
void packed_axes(const double* xyzw, std::size_t m, double s, double scale, double* out) {
  for (std::size_t axis = 0; axis < 4; ++axis) {
    clenshaw_value<M, double, 4>(xyzw + axis, m, s, out[axis]);
    out[axis] *= scale;
  }
}

template <std::size_t M>
std::array<double, 3> packed_velocity_axes(const double* xyzw, std::size_t m, double s, double radius) {
  std::array<double, 3> out;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    clenshaw_derivative<M, double, 4>(xyzw + axis, m, s, out[axis]);
    out[axis] /= radius;
  }
  return out;
}

// The positions of packed series in groups: the vectors of each series's
// four lanes are its chains, each with the operations of `clenshaw_value` in
// their order, and the chains of a group's series share one loop over the
// coefficients. The series come in descending counts: the loop takes the
// first series alone from its top coefficient, the second joins at its own,
// and so on, so that every step advances the chains that have reached it.
// Four series a group in AVX fours (four chains of three dependent sums,
// eight vectors held), two in SSE2 pairs, one on the scalar path.
struct PackedPositions {
  static constexpr bool kScalarForm = true;

  template <class V>
  static constexpr std::size_t kChains = 4 * sizeof(double) / sizeof(V);  // vectors per series
  template <class V>
  static constexpr std::size_t kGroup = kChains<V> == 1 ? 4 : kChains<V> == 2 ? 2 : 1;

  // Coefficients k = hi down to lo (at least one) of the group's first A
  // series: an odd step first, then two a turn, the second writing where
  // the first read, so that no value moves between the steps.
  template <std::size_t A, class V, std::size_t G, std::size_t P>
  [[gnu::always_inline]] static void steps(V (&b1)[G][P], V (&b2)[G][P], const double (&two_s)[G],
                                           const V* const (&c)[G], std::size_t hi, std::size_t lo) {
    if (hi < lo) return;
    std::size_t k = hi;
    if (((hi - lo) & 1) == 0) {
#pragma GCC unroll 4
      for (std::size_t j = 0; j < A; ++j) {
#pragma GCC unroll 4
        for (std::size_t p = 0; p < P; ++p) {
          const V b = two_s[j] * b1[j][p] - b2[j][p] + c[j][P * k + p];
          b2[j][p] = b1[j][p];
          b1[j][p] = b;
        }
      }
      --k;
    }
    for (; k > lo; k -= 2) {
#pragma GCC unroll 4
      for (std::size_t j = 0; j < A; ++j) {
#pragma GCC unroll 4
        for (std::size_t p = 0; p < P; ++p) {
          b2[j][p] = two_s[j] * b1[j][p] - b2[j][p] + c[j][P * k + p];
          b1[j][p] = two_s[j] * b2[j][p] - b1[j][p] + c[j][P * (k - 1) + p];
        }
      }
    }
  }

  // From the coefficient where series A - 1 joins down to the next one's.
  template <std::size_t A, class V, std::size_t G, std::size_t P>
  [[gnu::always_inline]] static void from(const PackedSeries* t, V (&b1)[G][P], V (&b2)[G][P],
                                          const double (&two_s)[G], const V* const (&c)[G]) {
    if constexpr (A <= G) {
      std::size_t lo = 1;
      if constexpr (A < G) lo = t[A].n;
      steps<A>(b1, b2, two_s, c, t[A - 1].n - 1, lo);
      from<A + 1>(t, b1, b2, two_s, c);
    }
  }

  template <class V, std::size_t G>
  [[gnu::always_inline]] static void group(const PackedSeries* t, double scale) {
    constexpr std::size_t P = kChains<V>;
    V b1[G][P], b2[G][P];
    double two_s[G];
    const V* c[G];
#pragma GCC unroll 4
    for (std::size_t j = 0; j < G; ++j) {
      two_s[j] = 2.0 * t[j].s;
      c[j] = reinterpret_cast<const V*>(t[j].xyzw);
#pragma GCC unroll 4
      for (std::size_t p = 0; p < P; ++p) b1[j][p] = b2[j][p] = V{};
    }
    from<1>(t, b1, b2, two_s, c);
#pragma GCC unroll 4
    for (std::size_t j = 0; j < G; ++j) {
#pragma GCC unroll 4
      for (std::size_t p = 0; p < P; ++p) {
        const V value = c[j][p] + t[j].s * b1[j][p] - b2[j][p];
        store_lanes(t[j].out + p * (sizeof(V) / sizeof(double)), value * scale);
      }
    }
  }

  template <class V>
  [[gnu::always_inline]] static void run(const PackedSeries* series, std::size_t count, double scale) {
    constexpr std::size_t G = kGroup<V>;
    std::size_t i = 0;
    for (; i + G <= count; i += G) group<V, G>(series + i, scale);
    const std::size_t rest = count - i;
    if constexpr (G > 3)
      if (rest == 3) return group<V, 3>(series + i, scale);
    if constexpr (G > 2)
      if (rest == 2) return group<V, 2>(series + i, scale);
    if constexpr (G > 1)
      if (rest == 1) return group<V, 1>(series + i, scale);
  }
};

template <std::size_t M>
PackedChebyshev packed_in(LanePath path) {
#if VORNALIS_X86_LANES
  if (path == LanePath::Avx) return {&packed_four_lanes<M>, &packed_velocity_four_lanes<M>};
  if (path == LanePath::Pairs) return {&packed_two_lanes<M>, &packed_velocity_two_lanes<M>};
#endif
  return {&packed_axes<M>, &packed_velocity_axes<M>};
}

template <std::size_t M>
std::array<double, 3> chebyshev_axes_position(const double* x, const double* y, const double* z, std::size_t m,
                                              double s) {
  std::array<double, 3> out;
  clenshaw_value<M>(x, m, s, out[0]);
  clenshaw_value<M>(y, m, s, out[1]);
  clenshaw_value<M>(z, m, s, out[2]);
  return out;
}

template <std::size_t M>
std::array<double, 3> chebyshev_axes_velocity(const double* x, const double* y, const double* z, std::size_t m,
                                              double s, double radius) {
  return {clenshaw_derivative_of<M>(x, m, s) / radius, clenshaw_derivative_of<M>(y, m, s) / radius,
          clenshaw_derivative_of<M>(z, m, s) / radius};
}

// Runs `F<M>` with the coefficient count fixed at compile time for the counts
// that planetary and lunar kernels use, else with the count read at run time.
template <template <std::size_t> class F, class... Args>
auto with_fixed_count(std::size_t m, Args... args) {
  switch (m) {
    case 2: return F<2>{}(m, args...);
    case 6: return F<6>{}(m, args...);
    case 7: return F<7>{}(m, args...);
    case 8: return F<8>{}(m, args...);
    case 10: return F<10>{}(m, args...);
    case 11: return F<11>{}(m, args...);
    case 12: return F<12>{}(m, args...);
    case 13: return F<13>{}(m, args...);
    case 14: return F<14>{}(m, args...);
    case 15: return F<15>{}(m, args...);
    case 16: return F<16>{}(m, args...);
    case 18: return F<18>{}(m, args...);
    case 20: return F<20>{}(m, args...);
    default: return F<0>{}(m, args...);
  }
}

template <std::size_t M>
struct PositionAxes {
  std::array<double, 3> operator()(std::size_t m, const double* x, const double* y, const double* z,
                                   double s) const {
    return chebyshev_axes_position<M>(x, y, z, m, s);
  }
};

template <std::size_t M>
struct VelocityAxes {
  std::array<double, 3> operator()(std::size_t m, const double* x, const double* y, const double* z, double s,
                                   double radius) const {
    return chebyshev_axes_velocity<M>(x, y, z, m, s, radius);
  }
};

SpkState chebyshev_dispatch(const double* x, const double* y, const double* z, std::size_t m, double s,
                            double radius) {
  // The counts that planetary and lunar kernels use get a straight-line version.
  switch (m) {
    case 2: return chebyshev_axes<2>(x, y, z, m, s, radius);
    case 6: return chebyshev_axes<6>(x, y, z, m, s, radius);
    case 7: return chebyshev_axes<7>(x, y, z, m, s, radius);
    case 8: return chebyshev_axes<8>(x, y, z, m, s, radius);
    case 10: return chebyshev_axes<10>(x, y, z, m, s, radius);
    case 11: return chebyshev_axes<11>(x, y, z, m, s, radius);
    case 12: return chebyshev_axes<12>(x, y, z, m, s, radius);
    case 13: return chebyshev_axes<13>(x, y, z, m, s, radius);
    case 14: return chebyshev_axes<14>(x, y, z, m, s, radius);
    case 15: return chebyshev_axes<15>(x, y, z, m, s, radius);
    case 16: return chebyshev_axes<16>(x, y, z, m, s, radius);
    case 18: return chebyshev_axes<18>(x, y, z, m, s, radius);
    case 20: return chebyshev_axes<20>(x, y, z, m, s, radius);
    default: return chebyshev_axes<0>(x, y, z, m, s, radius);
  }
}

}  // namespace

SpkState chebyshev_state(std::span<const double> x, std::span<const double> y, std::span<const double> z, double mid,
                         double radius, double et) {
  const double s = (et - mid) / radius;
  return chebyshev_dispatch(x.data(), y.data(), z.data(), x.size(), s, radius);
}

std::array<double, 3> chebyshev_position(const double* x, const double* y, const double* z, std::size_t n,
                                         double s) {
  return with_fixed_count<PositionAxes>(n, x, y, z, s);
}

std::array<double, 3> chebyshev_velocity(const double* x, const double* y, const double* z, std::size_t n, double s,
                                         double radius) {
  return with_fixed_count<VelocityAxes>(n, x, y, z, s, radius);
}

PackedChebyshev packed_chebyshev(std::size_t n) {
  const LanePath lanes = lane_path;
  // The counts that planetary and lunar kernels use get a straight-line version.
  switch (n) {
    case 2: return packed_in<2>(lanes);
    case 6: return packed_in<6>(lanes);
    case 7: return packed_in<7>(lanes);
    case 8: return packed_in<8>(lanes);
    case 10: return packed_in<10>(lanes);
    case 11: return packed_in<11>(lanes);
    case 12: return packed_in<12>(lanes);
    case 13: return packed_in<13>(lanes);
    case 14: return packed_in<14>(lanes);
    case 15: return packed_in<15>(lanes);
    case 16: return packed_in<16>(lanes);
    case 18: return packed_in<18>(lanes);
    case 20: return packed_in<20>(lanes);
    default: return packed_in<0>(lanes);
  }
}

void packed_positions(const PackedSeries* series, std::size_t count, double scale) {
  on_lane_path<PackedPositions>(series, count, scale);
}

// ---- type 2 ---------------------------------------------------------------

// The layout check of type2_layout.hpp, shared with the binary PCK reader.
double type2_choice_margin(double init, double intlen, std::size_t n) {
  // NOTE: `record_index` rounds ET - INIT and the quotient by INTLEN, each by
  // at most half a unit in the last place of a number below
  // M = 3 max(|INIT|, |INIT + N INTLEN|); with the rounding of a record's ends
  // MID -+ RADIUS the choice moves by a few units of M's last place, which
  // M / 2^49 clears.
  const double end = init + static_cast<double>(n) * intlen;
  return 3.0 * std::fmax(std::fabs(init), std::fabs(end)) * 0x1p-49;
}

std::optional<std::string> type2_layout_fault(const Type2Layout& s) {
  if (!std::isfinite(s.init)) return fmt::format("{} segment start INIT {} s is not finite", s.kind, s.init);
  if (s.n == 0) return fmt::format("{} segment has no records", s.kind);
  const double stop = s.init + static_cast<double>(s.n) * s.intlen;
  // NOTE: the reader reads a record up to the choice margin past its ends;
  // half of it is left to the rounding of its choice, half to the writer's
  // rounding of the ends checked here.
  const double margin = 0.5 * type2_choice_margin(s.init, s.intlen, s.n);
  // NOTE: an epoch of the summary's span beyond the records would read the
  // first or last record outside its interval: a polynomial extrapolated, or
  // no record at all. Before INIT the quotient floors to record -1, however
  // near, so the span starts at INIT at the earliest.
  if (!(s.start_et >= s.init) || s.end_et > stop + margin)
    return fmt::format("{} segment claims ET {}..{} s, beyond the ET {}..{} s that its {} records of {} s from "
                       "INIT cover",
                       s.kind, s.start_et, s.end_et, s.init, stop, s.n, s.intlen);
  if (auto fault = summary_span_fault(s.kind, s.start_et, s.end_et)) return fault;
  // A record covers [INIT + k INTLEN, INIT + (k + 1) INTLEN] when its MID
  // lies within RADIUS - INTLEN / 2 of that interval's middle. A MID or
  // RADIUS that is not a number fails the test.
  const double slack = margin - 0.5 * s.intlen;
  const auto tiles = [&](const double* r, std::size_t, double k_mid) {
    return std::fabs(r[0] - (s.init + k_mid * s.intlen)) - r[1] <= slack;
  };
  const auto k = first_failure(s.records, s.n, s.rsize, 0.5, tiles);
  if (!k) return std::nullopt;
  const double* r = s.records + *k * s.rsize;
  return fmt::format("{} record {} spans ET {}..{} s (MID {}, RADIUS {}), not the ET {}..{} s that INIT and "
                     "INTLEN give it",
                     s.kind, *k, r[0] - r[1], r[0] + r[1], r[0], r[1], s.init + static_cast<double>(*k) * s.intlen,
                     s.init + static_cast<double>(*k + 1) * s.intlen);
}

std::optional<std::string> summary_span_fault(std::string_view kind, double start_et, double end_et) {
  if (std::isnan(start_et) || std::isnan(end_et))
    return fmt::format("{} segment claims ET {}..{} s, a span that is not a number", kind, start_et, end_et);
  if (end_et < start_et)
    return fmt::format("{} segment claims ET {}..{} s, a span that ends before it starts", kind, start_et, end_et);
  return std::nullopt;
}

std::expected<SpkType2Segment, DafError> SpkType2Segment::from_array(std::vector<double> words, double start_et,
                                                                      double end_et) {
  const std::size_t n_words = words.size();
  if (n_words < 4)
    return std::unexpected(
        invalid_spk(fmt::format("Type 2 array of {} words is too short for its 4-word trailer", n_words)));
  SpkType2Segment seg;
  seg.init_ = words[n_words - 4];
  const double intlen = words[n_words - 3];
  seg.intlen_ = to_i64(intlen);
  seg.rsize_ = to_i64(words[n_words - 2]);
  seg.n_ = to_i64(words[n_words - 1]);
  // NOTE: a record needs MID, RADIUS and at least one coefficient per axis;
  // smaller records have nothing to evaluate, so they are refused with the rest.
  if (seg.rsize_ < 5)
    return std::unexpected(
        invalid_spk(fmt::format("Type 2 record size {} is too small to hold a Chebyshev record", seg.rsize_)));
  // NOTE: the record of an epoch is floor((ET - INIT) / INTLEN), INTLEN
  // counted in whole seconds: without a positive count it is no record of the
  // segment, or the wrong one.
  if (!std::isfinite(intlen))
    return std::unexpected(invalid_spk(fmt::format("Type 2 interval length {} s is not finite", intlen)));
  if (!(intlen > 0.0))
    return std::unexpected(invalid_spk(fmt::format("Type 2 interval length {} s is not positive", intlen)));
  if (seg.intlen_ <= 0)
    return std::unexpected(invalid_spk(
        fmt::format("Type 2 interval length {} s is below the whole second that record lengths are counted in",
                    intlen)));
  const auto record_words = static_cast<std::uint64_t>(n_words - 4);
  if (seg.n_ < 0 || static_cast<std::uint64_t>(seg.n_) > record_words / static_cast<std::uint64_t>(seg.rsize_))
    return std::unexpected(invalid_spk(fmt::format(
        "Type 2 array of {} words cannot hold {} records of {} words and its trailer", n_words, seg.n_, seg.rsize_)));
  const Type2Layout layout{"Type 2",
                           words.data(),
                           static_cast<std::size_t>(seg.rsize_),
                           static_cast<std::size_t>(seg.n_),
                           seg.init_,
                           static_cast<double>(seg.intlen_),
                           start_et,
                           end_et};
  if (auto fault = type2_layout_fault(layout)) return std::unexpected(invalid_spk(std::move(*fault)));
  seg.n_coef_ = static_cast<std::size_t>((seg.rsize_ - 2) / 3);
  words.resize(static_cast<std::size_t>(seg.n_ * seg.rsize_));
  seg.choice_margin_ =
      type2_choice_margin(seg.init_, static_cast<double>(seg.intlen_), static_cast<std::size_t>(seg.n_));
  seg.words_ = std::move(words);
  return seg;
}

ChebyshevRecord SpkType2Segment::record(std::size_t k) const {
  const double* r = words_.data() + k * static_cast<std::size_t>(rsize_);
  return ChebyshevRecord{{r + 2, n_coef_}, {r + 2 + n_coef_, n_coef_}, {r + 2 + 2 * n_coef_, n_coef_}, r[0], r[1]};
}

std::int64_t SpkType2Segment::record_index(double et) const {
  const double q = std::floor((et - init_) / static_cast<double>(intlen_));
  std::int64_t index = to_i64(q);
  // NOTE: the end of the last record, INIT + N * INTLEN, belongs to the last
  // record (there s = 1), as the segment's coverage includes it.
  if (index == n_ && n_ > 0) index = n_ - 1;
  return index;
}

SpkState SpkType2Segment::evaluate(double mjd_tdb) const {
  const double et = spk_et_from_mjd_tdb(mjd_tdb);
  const std::int64_t index = record_index(et);
  if (index < 0 || index >= n_)
    internal_stop(fmt::format("Chebyshev record index {} out of bounds [0, {}) for t={} (init={}, intlen={})", index,
                              n_, format_plain(et), format_plain(init_), intlen_));
  const double* r = words_.data() + static_cast<std::size_t>(index) * static_cast<std::size_t>(rsize_);
  const double mid = r[0];
  const double radius = r[1];
  const double s = (et - mid) / radius;
  if (!(s >= -1.0 && s <= 1.0)) {
    // NOTE: a hair outside is the rounding of the record's choice near its
    // ends (the later record read a little before its start, as NAIF's reader
    // reads it too); only beyond that is the record not the epoch's.
    const double slack = choice_margin_ / radius;
    if (!(s >= -1.0 - slack && s <= 1.0 + slack))
      internal_stop(fmt::format("Chebyshev normalized time {} outside [-1, 1] for t={} (mid={}, radius={})",
                                format_plain(s), format_plain(et), format_plain(mid), format_plain(radius)));
  }
  return chebyshev_dispatch(r + 2, r + 2 + n_coef_, r + 2 + 2 * n_coef_, n_coef_, s, radius);
}

ChebyshevRecord SpkType2Segment::resolve_record(double mjd_tdb) const {
  const std::int64_t index = record_index(spk_et_from_mjd_tdb(mjd_tdb));
  if (index < 0 || index >= n_) internal_stop(fmt::format("Chebyshev record index {} out of bounds [0, {})", index, n_));
  return record(static_cast<std::size_t>(index));
}

// ---- type 13 --------------------------------------------------------------

std::expected<SpkType13Segment, DafError> SpkType13Segment::from_array(std::vector<double> words, double start_et,
                                                                        double end_et) {
  const std::size_t n_words = words.size();
  if (n_words < 2)
    return std::unexpected(
        invalid_spk(fmt::format("Type 13 array of {} words is too short for its 2-word trailer", n_words)));
  const std::uint64_t n = to_u64(words[n_words - 1]);
  // NOTE: the word before N holds the window size minus one, as NAIF writes
  // it; the Hermite polynomial through W states has degree 2W - 1.
  const double stored = words[n_words - 2];
  if (n > (n_words - 2) / 7)
    return std::unexpected(
        invalid_spk(fmt::format("Type 13 array of {} words cannot hold {} states, their epochs and its trailer",
                                   n_words, n)));
  // NOTE: the epoch directory (every hundredth epoch after the first hundred)
  // lies between the epochs and the trailer. An N that leaves words over
  // reads states as epochs and epochs as states.
  const std::uint64_t directory = n == 0 ? 0 : (n - 1) / 100;
  if (n_words != 7 * n + directory + 2)
    return std::unexpected(invalid_spk(
        fmt::format("Type 13 array of {} words is not the {} that {} states, their epochs, {} directory epochs and "
                    "the trailer fill",
                    n_words, 7 * n + directory + 2, n, directory)));
  if (!(stored >= 0.0 && stored < static_cast<double>(kMaxWindow)))
    return std::unexpected(invalid_spk(fmt::format(
        "Type 13 window of {} states is outside the 1..{} that the reader interpolates through", stored + 1.0,
        kMaxWindow)));
  const std::uint64_t window = to_u64(stored) + 1;
  if (window > n)
    return std::unexpected(invalid_spk(fmt::format("Not enough states ({}) for a type 13 window of {}", n, window)));

  // NOTE: the window of an epoch is found by bisection of the epochs and the
  // Hermite divided differences divide by their gaps: epochs out of order
  // choose the wrong states, and a repeated or non-finite epoch, or a state
  // that is not a number, gives no value at all.
  const double* states = words.data();
  const double* epochs = words.data() + 6 * n;
  constexpr double kLargest = std::numeric_limits<double>::max();
  const auto sound = [&](const double* state, std::size_t k, double) {
    bool finite = std::fabs(epochs[k]) <= kLargest;
    for (std::size_t j = 0; j < 6; ++j) finite &= std::fabs(state[j]) <= kLargest;
    return finite & (k == 0 || epochs[k - 1] < epochs[k]);
  };
  if (const auto k = first_failure(states, n, 6, 0.0, sound)) {
    static constexpr const char* kComponents[6] = {"x", "y", "z", "vx", "vy", "vz"};
    const double* s = states + 6 * *k;
    for (std::size_t j = 0; j < 6; ++j)
      if (!std::isfinite(s[j]))
        return std::unexpected(
            invalid_spk(fmt::format("Type 13 state {} has {} = {}, not a finite value", *k, kComponents[j], s[j])));
    if (!std::isfinite(epochs[*k]))
      return std::unexpected(
          invalid_spk(fmt::format("Type 13 epoch {} is ET {} s, not a finite time", *k, epochs[*k])));
    return std::unexpected(invalid_spk(fmt::format("Type 13 epochs {} and {} are ET {} and {} s, not increasing",
                                                   *k - 1, *k, epochs[*k - 1], epochs[*k])));
  }
  // NOTE: beyond its first or last epoch the window's polynomial is
  // extrapolated, which no state supports.
  if (!(start_et >= epochs[0]) || end_et > epochs[n - 1])
    return std::unexpected(invalid_spk(fmt::format("Type 13 segment claims ET {}..{} s, beyond the ET {}..{} s of "
                                                   "its {} states",
                                                   start_et, end_et, epochs[0], epochs[n - 1], n)));
  if (auto fault = summary_span_fault("Type 13", start_et, end_et)) return std::unexpected(invalid_spk(*fault));

  SpkType13Segment seg;
  seg.n_ = static_cast<std::size_t>(n);
  seg.window_ = window;
  words.resize(7 * seg.n_);
  seg.words_ = std::move(words);
  return seg;
}

SpkState SpkType13Segment::evaluate(double mjd_tdb) const {
  const double et = spk_et_from_mjd_tdb(mjd_tdb);
  const double* epochs = words_.data() + 6 * n_;
  if (std::isnan(et)) internal_stop("Type 13 epoch search compared NaN");
  // Lower bound: the index of the first epoch not below et.
  std::size_t lo = 0, hi = n_;
  while (lo < hi) {
    const std::size_t midpoint = lo + (hi - lo) / 2;
    const double e = epochs[midpoint];
    if (std::isnan(e)) internal_stop("Type 13 epoch search compared NaN");
    if (e < et)
      lo = midpoint + 1;
    else
      hi = midpoint;
  }
  const std::size_t e = lo;
  if (window_ > kMaxWindow) internal_stop(fmt::format("Hermite window too large: {}", 2 * window_));
  const auto w = static_cast<std::size_t>(window_);
  std::size_t first;
  if (w % 2 == 0) {
    first = e >= w / 2 ? e - w / 2 : 0;
  } else {
    // NOTE: an odd window is centred on the epoch nearest to et (the later one
    // on a tie), as NAIF's reader selects it.
    std::size_t nearest;
    if (e == 0)
      nearest = 0;
    else if (e == n_)
      nearest = n_ - 1;
    else
      nearest = (epochs[e] - et) <= (et - epochs[e - 1]) ? e : e - 1;
    first = nearest >= w / 2 ? nearest - w / 2 : 0;
  }
  first = std::min(first, n_ - w);

  // The window's states nearest et first: the Newton form multiplies each
  // divided difference by the distances from et to the nodes before it, so
  // a far node taken first (a state centuries from its neighbours) would
  // scale every later term by its distance and cancel them in rounding; taken
  // last, its term is its own small difference alone. The states are in
  // epoch order, so the nearest come from et's place outwards.
  std::array<std::size_t, kMaxWindow> order;
  {
    std::size_t below = std::clamp(e, first, first + w), above = below;
    for (std::size_t i = 0; i < w; ++i) {
      const bool take_below =
          above == first + w || (below > first && et - epochs[below - 1] <= epochs[above] - et);
      order[i] = take_below ? --below : above++;
    }
  }

  // Hermite interpolation in Newton form through doubled nodes.
  // Source: Burden & Faires, Numerical Analysis, Algorithm 3.3.
  const std::size_t m = 2 * w;
  std::array<double, 2 * kMaxWindow> z;
  for (std::size_t i = 0; i < w; ++i) z[2 * i] = z[2 * i + 1] = epochs[order[i]];
  SpkState out;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    std::array<double, 2 * kMaxWindow> c;
    for (std::size_t i = 0; i < w; ++i) c[2 * i] = c[2 * i + 1] = words_[6 * order[i] + axis];
    for (std::size_t j = m - 1; j >= 1; --j) {
      if (std::fabs(z[j] - z[j - 1]) < 1e-30)
        c[j] = words_[6 * order[j / 2] + 3 + axis];
      else
        c[j] = (c[j] - c[j - 1]) / (z[j] - z[j - 1]);
    }
    for (std::size_t k = 2; k < m; ++k)
      for (std::size_t j = m - 1; j >= k; --j) c[j] = (c[j] - c[j - 1]) / (z[j] - z[j - k]);
    double p = c[m - 1];
    double dp = 0.0;
    for (std::size_t k = m - 1; k-- > 0;) {
      dp = dp * (et - z[k]) + p;
      p = p * (et - z[k]) + c[k];
    }
    out[axis] = p;
    out[3 + axis] = dp;
  }
  return out;
}

ChebyshevRecord SpkType13Segment::resolve_record(double) const {
  internal_stop(
      "resolve_record not supported for Type 13 (Hermite) segments. The Chebyshev coefficient cache is only valid for "
      "Type 2 segments.");
}

// ---- collection -----------------------------------------------------------

const SpkSegment* SpkSegmentList::covering(double et) const {
  for (std::size_t i = 0; i < segments.size(); ++i)
    if (start_et[i] <= et && et <= end_et[i]) return segments[i].get();
  return nullptr;
}

std::size_t SpkPairHash::operator()(const SpkPair& pair) const noexcept {
  static const std::uint64_t key = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }();
  // splitmix64 finaliser over the keyed pair.
  std::uint64_t x = (std::uint64_t{std::bit_cast<std::uint32_t>(pair.target)} << 32 |
                     std::bit_cast<std::uint32_t>(pair.center)) ^
                    key;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(x ^ (x >> 31));
}

SpkCollection::SpkCollection() = default;
SpkCollection::SpkCollection(SpkCollection&&) noexcept = default;
SpkCollection& SpkCollection::operator=(SpkCollection&&) noexcept = default;
SpkCollection::~SpkCollection() = default;

std::expected<SpkCollection, DafError> SpkCollection::load(int fd) {
  auto daf = DafFile::open(fd);
  if (!daf) return std::unexpected(daf.error());
  auto summaries = read_kernel_summaries(*daf);
  if (!summaries) return std::unexpected(std::move(summaries.error()));

  SpkCollection collection;
  collection.map_.reserve(summaries->size());
  for (const DafSummary& s : *summaries) {
    const std::int32_t target = s.ints[0], center = s.ints[1], type = s.ints[3];
    auto words = daf->read_array(s.ints[4], s.ints[5]);
    if (!words) return std::unexpected(words.error());
    std::unique_ptr<SpkSegment> segment;
    if (type == 2) {
      auto seg = SpkType2Segment::from_array(std::move(*words), s.start_et, s.end_et);
      if (!seg) return std::unexpected(seg.error());
      segment = std::make_unique<SpkType2Segment>(std::move(*seg));
    } else if (type == 13) {
      auto seg = SpkType13Segment::from_array(std::move(*words), s.start_et, s.end_et);
      if (!seg) return std::unexpected(seg.error());
      segment = std::make_unique<SpkType13Segment>(std::move(*seg));
    } else {
      fmt::print(stderr, "Skipping unsupported SPK segment type {} (target={}, center={})\n", type, target, center);
      continue;
    }
    SpkSegmentList& list = collection.map_[SpkPair{target, center}];
    list.target = target;
    list.center = center;
    list.start_et.push_back(s.start_et);
    list.end_et.push_back(s.end_et);
    list.segments.push_back(std::move(segment));
  }
  collection.rebuild_hops();
  return collection;
  // The file's mapping is released here: every segment owns copies of its words.
}

void SpkCollection::merge(SpkCollection&& loaded) {
  for (auto& [pair, list] : loaded.map_) map_.insert_or_assign(pair, std::move(list));
  loaded.map_.clear();
  loaded.hops_.clear();
  rebuild_hops();
}

void SpkCollection::rebuild_hops() {
  // NOTE: when several pairs share a target (or a center), the walk takes the
  // one with the smallest other id, so that the choice does not depend on the
  // map's per-process order.
  hops_.clear();
  std::unordered_map<std::int32_t, const SpkSegmentList*> by_target, by_center;
  const auto keep_smallest = [](auto& index, std::int32_t body, const SpkSegmentList* list, bool by_center_id) {
    auto [it, inserted] = index.try_emplace(body, list);
    if (!inserted) {
      const std::int32_t other_new = by_center_id ? list->center : list->target;
      const std::int32_t other_old = by_center_id ? it->second->center : it->second->target;
      if (other_new < other_old) it->second = list;
    }
  };
  for (const auto& [pair, list] : map_) {
    keep_smallest(by_target, pair.target, &list, true);
    keep_smallest(by_center, pair.center, &list, false);
  }
  for (const auto& [body, list] : by_center) hops_[body] = Hop{list, false};
  for (const auto& [body, list] : by_target) hops_[body] = Hop{list, true};
}

const SpkSegmentList* SpkCollection::find(std::int32_t target, std::int32_t center) const {
  const auto it = map_.find(SpkPair{target, center});
  return it == map_.end() ? nullptr : &it->second;
}

std::expected<SpkState, SpkError> SpkCollection::barycentric_state(std::int32_t body, double mjd_tdb,
                                                                     double et) const {
  SpkState acc{};
  if (body == 0) return acc;
  std::int32_t current = body;
  for (int hop = 0; hop < 8; ++hop) {
    const auto it = hops_.find(current);
    if (it == hops_.end()) break;
    const SpkSegmentList& list = *it->second.list;
    const SpkSegment* segment = list.covering(et);
    if (segment == nullptr) return std::unexpected(SpkError{SpkError::EpochOutOfRange{mjd_tdb, list.target, list.center}});
    const SpkState s = segment->evaluate(mjd_tdb);
    if (it->second.body_is_target) {
      for (std::size_t i = 0; i < 6; ++i) acc[i] += s[i];
      current = list.center;
    } else {
      for (std::size_t i = 0; i < 6; ++i) acc[i] -= s[i];
      current = list.target;
    }
    if (current == 0) return acc;
  }
  return std::unexpected(SpkError{SpkError::NoPath{body, 0}});
}

std::expected<SpkState, SpkError> SpkCollection::state(std::int32_t target, std::int32_t center,
                                                        double mjd_tdb) const {
  if (target == center) return SpkState{};
  const double et = spk_et_from_mjd_tdb(mjd_tdb);
  if (const SpkSegmentList* direct = find(target, center)) {
    const SpkSegment* segment = direct->covering(et);
    if (segment == nullptr) return std::unexpected(SpkError{SpkError::EpochOutOfRange{mjd_tdb, target, center}});
    return segment->evaluate(mjd_tdb);
  }
  if (const SpkSegmentList* reversed = find(center, target)) {
    const SpkSegment* segment = reversed->covering(et);
    if (segment == nullptr) return std::unexpected(SpkError{SpkError::EpochOutOfRange{mjd_tdb, center, target}});
    SpkState s = segment->evaluate(mjd_tdb);
    for (double& v : s) v = -v;
    return s;
  }
  const auto a = barycentric_state(target, mjd_tdb, et);
  if (!a) return a;
  const auto b = barycentric_state(center, mjd_tdb, et);
  if (!b) return b;
  SpkState out;
  for (std::size_t i = 0; i < 6; ++i) out[i] = (*a)[i] - (*b)[i];
  return out;
}

}  // namespace vornalis
