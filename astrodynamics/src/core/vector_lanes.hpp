#pragma once

// Vector lanes of the hot loops (Chebyshev records, the force function and
// its Jacobians, the integrator's rows): SSE2 pairs on every x86-64
// processor, AVX fours where the processor runs them. The AVX functions carry
// the AVX target alone, not FMA, so no product is fused into a sum and every
// lane keeps its scalar form's roundings: the choice of lanes changes no bit.
// Other machines, and a build with VORNALIS_SCALAR_LANES (which shows that
// path on x86-64), run the lanes one after another with the same operations.
#if defined(__x86_64__) && !defined(VORNALIS_SCALAR_LANES)
#define VORNALIS_X86_LANES 1
#else
#define VORNALIS_X86_LANES 0
#endif

namespace vornalis {

#if VORNALIS_X86_LANES
// Asked once, when the library is loaded: a function-local static's guard
// would make every dispatching call set up a frame for it.
inline const bool processor_runs_avx = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx") != 0;
}();
#endif

}  // namespace vornalis
