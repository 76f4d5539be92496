// The scalar types of a propagation: plain numbers, first-order jets in 6, 9,
// 12 and 15 variables (state, non-gravitational parameters and further
// parameters), second- and third-order jets in 6 and 9 variables. Generic
// integrator code is instantiated for exactly these, once, in its own .cpp.
#pragma once

#include "tavik/jets.hpp"

// X(type) once per propagation scalar.
#define VORNALIS_PROPAGATION_SCALARS(X) \
  X(double)                             \
  X(tavik::Jet1<6>)                     \
  X(tavik::Jet1<9>)                     \
  X(tavik::Jet1<12>)                    \
  X(tavik::Jet1<15>)                    \
  X(tavik::Jet2<6>)                     \
  X(tavik::Jet2<9>)                     \
  X(tavik::Jet3<6>)                     \
  X(tavik::Jet3<9>)
