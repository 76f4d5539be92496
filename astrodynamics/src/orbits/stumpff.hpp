// c2 and c3 alone, and c3 alone, by the one rule of `stumpff_functions`
// (two_body.hpp), with the same values: what the universal-variable Kepler
// equation and its last step use, and the Cometary conversion's time from
// perihelion. Between |psi| = 0.1 and 4 they come from series with no sine or
// cosine to evaluate.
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
