// Keplerian motion about the Sun on first-order jets in nine variables: the
// light-time refinement of a Gauss solution solves for the state at the middle
// epoch and the three ranges, and needs the outer positions with their partials
// with respect to all nine, the interval itself being a jet of the ranges.
#pragma once

#include <expected>

#include "tavik/jets.hpp"
#include "vornalis/orbits/kepler_error.hpp"
#include "vornalis/orbits/sun_gm.hpp"
#include "vornalis/orbits/two_body.hpp"
#include "vornalis/states/cartesian_state.hpp"

namespace vornalis {

// c0 .. c5 on a nine-variable jet (the series below |z| = 0.1, the closed forms
// above; a NaN value gives the values at 0 with zero partials).
inline StumpffValues<tavik::Jet1<9>> stumpff_functions_jet(const tavik::Jet1<9>& z) { return stumpff_functions(z); }

// The state moved by dt days about the Sun. The Newton iteration runs on the
// values; one correction on jets at the converged anomaly gives its partials,
// and the Lagrange coefficients carry them into the result. The result's epoch
// is mjd_tdb(epoch) + value of dt in TDB, with the input's origin and frame.
// Fails with `NonConvergence` {1000, last chi}, in particular on any NaN.
std::expected<CartesianState<tavik::Jet1<9>>, KeplerError> propagate_two_body_jet(
    const CartesianState<tavik::Jet1<9>>& state, const tavik::Jet1<9>& dt);

}  // namespace vornalis
