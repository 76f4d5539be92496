// Moving one orbital state between representations, frames and origins, with
// its 6x6 covariance carried by the Jacobian of the whole change (one pass of
// first-order jets in six variables, so no matrix of a single step is formed).
//
// Origin changes read barycentric states: the kernels for bodies, and for an
// `Observatory` origin the site itself (registry, Earth orientation and
// kernels of an `EphemerisData`). Given the kernels alone, re-centring on or
// from an observatory fails with `TransformError::Observer` rather than
// silently using the geocentre, which lies one Earth radius off.
#pragma once

#include <expected>

#include "tavik/jets.hpp"
#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/coordinates/element_conversions.hpp"
#include "vornalis/coordinates/frame.hpp"
#include "vornalis/coordinates/gm_table.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/coordinates/representation.hpp"
#include "vornalis/coordinates/transform_error.hpp"
#include "vornalis/development_ephemeris/spk.hpp"
#include "vornalis/states/cartesian_state.hpp"
#include "vornalis/states/orbit_state.hpp"

namespace vornalis {

class EphemerisData;

// Between ICRF and EclipticJ2000 (and to the same frame, unchanged); any other
// pair is `UnsupportedFrameRotation` {state's frame, target}. Epoch and origin
// are kept.
template <tavik::Scalar T>
std::expected<CartesianState<T>, TransformError> rotate_frame(const CartesianState<T>& state, Frame target);

// Re-centres an ICRF state on `target` (equal origins: unchanged) by the
// difference of the two origins' barycentric states at the TDB date of the
// state's epoch. On jets only the values move. Epoch and frame are kept. A
// failed kernel lookup is `Translation`; an observatory on either side is
// `Observer` (the site from `observatory_state`'s data, or RegistryNotLoaded
// when only the kernels are given).
template <tavik::Scalar T>
std::expected<CartesianState<T>, TransformError> change_origin(const CartesianState<T>& state, const Origin& target,
                                                               const SpkCollection& spk);
template <tavik::Scalar T>
std::expected<CartesianState<T>, TransformError> change_origin(const CartesianState<T>& state, const Origin& target,
                                                               const EphemerisData& data);

// rotate_frame to ICRF, change_origin, rotate_frame to the target frame; the
// first error stops it.
template <tavik::Scalar T>
std::expected<CartesianState<T>, TransformError> transform(const CartesianState<T>& state, Frame frame,
                                                           const Origin& origin, const SpkCollection& spk);
template <tavik::Scalar T>
std::expected<CartesianState<T>, TransformError> transform(const CartesianState<T>& state, Frame frame,
                                                           const Origin& origin, const EphemerisData& data);

// The jet instances under the names their callers use.
inline std::expected<CartesianState<tavik::Jet1<6>>, TransformError> rotate_frame_jet1(
    const CartesianState<tavik::Jet1<6>>& state, Frame target) {
  return rotate_frame(state, target);
}
inline std::expected<CartesianState<tavik::Jet1<6>>, TransformError> change_origin_jet1(
    const CartesianState<tavik::Jet1<6>>& state, const Origin& target, const SpkCollection& spk) {
  return change_origin(state, target, spk);
}
inline std::expected<CartesianState<tavik::Jet1<6>>, TransformError> change_origin_jet1(
    const CartesianState<tavik::Jet1<6>>& state, const Origin& target, const EphemerisData& data) {
  return change_origin(state, target, data);
}

// A transformed state and the 6x6 Jacobian (row = output element, column =
// input element, row-major) of the change. The Jacobian is the identity where
// the state has no covariance: it is formed only to map one.
struct TransformedState {
  OrbitState state;
  Matrix6 jacobian{};
};

// Any representation to a Cartesian state in `frame` about `origin`. A
// Cartesian state already there is returned as is (9x9 widening included);
// every other result drops the widening. With a covariance the chain runs on
// jets through ICRF and maps the covariance as J P J^T; without one, plain
// numbers rotate into ICRF only when the origin changes.
std::expected<TransformedState, TransformError> transform_state(const OrbitState& state, Frame frame,
                                                                const Origin& origin, const SpkCollection& spk,
                                                                const GmTable& gm);
std::expected<TransformedState, TransformError> transform_state(const OrbitState& state, Frame frame,
                                                                const Origin& origin, const EphemerisData& data);

// Keplerian elements to Cometary ones or back, in one frame about one origin:
// the direct maps of element_conversions.hpp, which carry e, i, raan and ap as
// they are (through Cartesian a state at i = 0 or pi, or at e near 0, has no
// raan or ap to give back). `from` is the set `state` holds and `to` the
// set asked for, each Keplerian or Cometary; the same set returns the state
// as it is. Cometary e = 1 to Keplerian is `Propagation` {Parabolic}.
template <tavik::Scalar T>
std::expected<ElementState<T>, TransformError> convert_conic_elements(const ElementState<T>& state,
                                                                      Representation from, Representation to,
                                                                      double mu);

// Another representation and frame about the same origin, without kernels;
// another origin is `MissingSPK`. Between Keplerian and Cometary elements in
// the same frame, `convert_conic_elements`.
std::expected<TransformedState, TransformError> transform_state_without_spk(const OrbitState& state,
                                                                            Representation representation,
                                                                            Frame frame, const Origin& origin,
                                                                            const GmTable& gm);

#define VORNALIS_STATE_TRANSFORMS_EXTERN(T)                                                                        \
  extern template std::expected<CartesianState<T>, TransformError> rotate_frame<T>(const CartesianState<T>&,      \
                                                                                   Frame);                        \
  extern template std::expected<CartesianState<T>, TransformError> change_origin<T>(const CartesianState<T>&,     \
                                                                                    const Origin&,                \
                                                                                    const SpkCollection&);        \
  extern template std::expected<CartesianState<T>, TransformError> change_origin<T>(const CartesianState<T>&,     \
                                                                                    const Origin&,                \
                                                                                    const EphemerisData&);        \
  extern template std::expected<CartesianState<T>, TransformError> transform<T>(const CartesianState<T>&, Frame,  \
                                                                                const Origin&,                    \
                                                                                const SpkCollection&);            \
  extern template std::expected<CartesianState<T>, TransformError> transform<T>(const CartesianState<T>&, Frame,  \
                                                                                const Origin&, const EphemerisData&); \
  extern template std::expected<ElementState<T>, TransformError> convert_conic_elements<T>(const ElementState<T>&, \
                                                                                           Representation,        \
                                                                                           Representation, double);
VORNALIS_STATE_TRANSFORMS_EXTERN(double)
VORNALIS_STATE_TRANSFORMS_EXTERN(tavik::Jet1<6>)
#undef VORNALIS_STATE_TRANSFORMS_EXTERN

}  // namespace vornalis
