#pragma once

// Vector lanes of the hot loops (Chebyshev records, the force function and
// its Jacobians, the integrator's rows): SSE2 pairs on every x86-64
// processor, AVX fours where the processor runs them, and one lane at a time
// elsewhere. Every lane takes the IEEE operation of its scalar form: the AVX
// functions carry the AVX target alone, not FMA, and the build turns
// contraction off (-ffp-contract=off), so no product is fused into a sum and
// the choice of lanes changes no bit. Other machines, and a build with
// VORNALIS_SCALAR_LANES, have the scalar path alone.
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && !defined(VORNALIS_SCALAR_LANES)
#define VORNALIS_X86_LANES 1
#else
#define VORNALIS_X86_LANES 0
#endif

namespace vornalis {

// Two doubles of an SSE2 register and four of an AVX register, read from
// 16-byte boundaries (`may_alias`: they read the lanes of double arrays).
// Quads are 16-byte aligned, as their data: a stack slot of a spilled quad
// then needs no realigned frame.
typedef double LanePair __attribute__((vector_size(16), may_alias));
typedef double LaneQuad __attribute__((vector_size(32), aligned(16), may_alias));
// The comparison of two pairs, lane by lane.
typedef std::int64_t LanePairMask __attribute__((vector_size(16)));

// The lanes of V from p on, and back, at any multiple of eight bytes. Through
// references, so that no four-lane vector crosses the calling convention of a
// function built without AVX.
template <class V>
[[gnu::always_inline]] inline void load_lanes(V& out, const double* p) {
  std::memcpy(&out, p, sizeof(V));
}
template <class V>
[[gnu::always_inline]] inline void store_lanes(double* p, const V& value) {
  std::memcpy(p, &value, sizeof(V));
}

// The paths the lanes run on: one lane at a time, SSE2 pairs, AVX fours.
enum class LanePath : std::uint8_t { Scalar, Pairs, Avx };

// The widest path the processor runs.
inline LanePath widest_lane_path() {
#if VORNALIS_X86_LANES
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx") != 0 ? LanePath::Avx : LanePath::Pairs;
#else
  return LanePath::Scalar;
#endif
}

// The path in force, set when the library is loaded: a function-local
// static's guard would make every dispatching call set up a frame for it.
// Only tests set another (astrodynamics/tests/lane_paths.hpp), to run each
// path the processor runs.
inline LanePath lane_path = widest_lane_path();

// Runs `Kernel::template run<V>` on the path in force. A kernel is a class
// with a static member template `run` over the vector type V, always inline,
// that gives every lane its scalar form's operations: V is LaneQuad inside a
// function built for AVX, LanePair in one built for the baseline, and double
// on the scalar path. A kernel whose vectors are the three axes of a vector
// (four lanes, the fourth never read) rather than a count of lanes sets
// `kScalarForm` false: the scalar path runs its baseline function, which is
// what a machine without x86 lanes builds. The arguments pass by the types of
// `run<double>`'s parameters; the chosen function is out of line, so that the
// choice sets up no frame for it.
template <class Kernel>
concept LaneKernelWithoutScalarForm = !Kernel::kScalarForm;

template <class Kernel, class Signature = decltype(Kernel::template run<double>)>
struct LaneDispatch;

template <class Kernel, class R, class... P>
struct LaneDispatch<Kernel, R(P...)> {
#if VORNALIS_X86_LANES
  [[gnu::target("avx"), gnu::noinline]] static R in_quads(P... args) {
    return Kernel::template run<LaneQuad>(args...);
  }
#endif
  [[gnu::noinline]] static R in_pairs(P... args) { return Kernel::template run<LanePair>(args...); }
  [[gnu::noinline]] static R one_by_one(P... args) { return Kernel::template run<double>(args...); }

  [[gnu::always_inline]] static R run(P... args) {
#if VORNALIS_X86_LANES
    if (lane_path == LanePath::Avx) return in_quads(args...);
#endif
    if constexpr (LaneKernelWithoutScalarForm<Kernel>) {
      return in_pairs(args...);
    } else {
      if (lane_path == LanePath::Pairs) return in_pairs(args...);
      return one_by_one(args...);
    }
  }
};

template <class Kernel, class... Args>
[[gnu::always_inline]] inline decltype(auto) on_lane_path(Args&&... args) {
  return LaneDispatch<Kernel>::run(static_cast<Args&&>(args)...);
}

}  // namespace vornalis
