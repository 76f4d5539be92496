// Views of `stumpff_functions` (two_body.hpp), formed by the one rule it is
// and with its values bit for bit: c2 and c3 alone, for the universal-variable
// Kepler equation and its last step (also from perihelion, in the conversions
// of elements to Cartesian), and c3 alone, for the Cometary conversion's time
// from perihelion and that Kepler equation's residual. Each evaluates only what its values are
// formed from: between |psi| = 0.1 and 4, series with no sine or cosine.
#pragma once

#include "tavik/jets.hpp"

namespace vornalis::detail {

template <class T>
struct StumpffPair {
  T c2, c3;
};

template <tavik::Scalar T>
StumpffPair<T> stumpff_c2_c3(const T& psi);

template <tavik::Scalar T>
T stumpff_c3(const T& psi);

extern template StumpffPair<double> stumpff_c2_c3<double>(const double&);
extern template StumpffPair<tavik::Jet1<6>> stumpff_c2_c3<tavik::Jet1<6>>(const tavik::Jet1<6>&);
extern template double stumpff_c3<double>(const double&);
extern template tavik::Jet1<6> stumpff_c3<tavik::Jet1<6>>(const tavik::Jet1<6>&);

}  // namespace vornalis::detail
