/*
 * Moves orbit states between frames, origins and element representations, and carries a covariance
 * along. The transform_state overloads go from the input elements to Cartesian, shift the origin
 * in ICRF where it changes, rotate to the target frame and give a Cartesian result.
 * transform_state_without_spk keeps the origin but can produce any representation. With a
 * covariance the same conversions run on jets seeded with the input elements, and the Jacobian is
 * read off at the end; without one they run on plain doubles. The first step that fails ends the
 * chain with its error.
 */
#include "vornalis/coordinates/state_transforms.hpp"

#include "vornalis/body_states/body_states.hpp"
#include "vornalis/coordinates/element_conversions.hpp"
#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/observers/observer.hpp"

namespace vornalis {

namespace {

using Jet = tavik::Jet1<6>;

// What an origin change reads: the kernels, and the observer data when the
// caller has a whole context.
struct OriginData {
  // Both members only borrow: the caller's kernels and data must outlive the call that uses them.
  const SpkCollection& spk;
  // Null when the caller passed kernels alone; an observatory origin is then refused, while other
  // origins need just `spk`.
  const EphemerisData* data = nullptr;
};

// Gives the origin's position in km and velocity in km/s relative to the solar system barycentre.
// `t` must be the TDB date of the same `epoch`, because observatories are looked up by the epoch
// and the other origins by `t`.
std::expected<SpkState, TransformError> ssb_state_km(const OriginData& from, const Origin& origin,
                                                     const Epoch& epoch, double t) {
  if (origin.kind() == Origin::Kind::Observatory) {
    if (from.data == nullptr)
      return std::unexpected(TransformError{TransformError::Observer{ObserverError{ObserverError::RegistryNotLoaded{}}}});
    auto site = observatory_ssb_state_km(origin.observatory_code(), epoch, *from.data);
    if (!site) return std::unexpected(TransformError{TransformError::Observer{std::move(site.error())}});
    return *site;
  }
  auto s = origin_state(from.spk, origin, t);
  if (!s) return std::unexpected(TransformError{TransformError::Translation{std::move(s.error())}});
  return *s;
}

// The amount (AU, AU/day) that re-centring from `from` on `to` adds.
std::expected<std::array<double, 6>, TransformError> origin_shift(const OriginData& data, const Origin& from,
                                                                  const Origin& to, const Epoch& epoch) {
  // Both origins are evaluated at this one instant; otherwise their own motion would leak into the
  // difference.
  const double t = mjd_tdb(epoch);
  const auto s_from = ssb_state_km(data, from, epoch, t);
  if (!s_from) return std::unexpected(s_from.error());
  const auto s_to = ssb_state_km(data, to, epoch, t);
  if (!s_to) return std::unexpected(s_to.error());
  std::array<double, 6> shift{};
  // The sign is `from` minus `to`. With `from` at x = 3 AU and `to` at x = 1 AU the shift is +2,
  // so a body at 0.5 from `from` is at 2.5 from `to`.
  for (std::size_t k = 0; k < 3; ++k) shift[k] = ((*s_from)[k] - (*s_to)[k]) / kKmPerAu;
  // Dividing km/s by km per AU gives AU/s, and the seconds per day make it AU/day: 29.8 km/s is
  // about 0.0172 AU/day.
  for (std::size_t k = 3; k < 6; ++k) shift[k] = ((*s_from)[k] - (*s_to)[k]) / kKmPerAu * kSecondsPerDay;
  return shift;
}

// Adds the shift component by component without looking at the frame, so the state must already be
// in the axes of the kernel states. transform_with and transform_state_with rotate to ICRF before
// they call it.
template <tavik::Scalar T>
std::expected<CartesianState<T>, TransformError> change_origin_with(const CartesianState<T>& state,
                                                                    const Origin& target, const OriginData& data) {
  // Equal origins return before any kernel is read, so this case works without ephemeris coverage
  // and even for an observatory with no observer data.
  if (state.origin == target) return state;
  const auto shift = origin_shift(data, state.origin, target, state.epoch);
  if (!shift) return std::unexpected(shift.error());
  CartesianState<T> out = state;
  // On jets `+= double` moves the value only: the shift does not depend on the state.
  for (std::size_t k = 0; k < 3; ++k) {
    out.position[k] += (*shift)[k];
    out.velocity[k] += (*shift)[3 + k];
  }
  out.origin = target;
  return out;
}

// Passes through ICRF even when the origin stays the same. A frame that rotate_frame cannot take
// to ICRF is therefore refused here, also when it equals the target frame.
template <tavik::Scalar T>
std::expected<CartesianState<T>, TransformError> transform_with(const CartesianState<T>& state, Frame frame,
                                                                const Origin& origin, const OriginData& data) {
  auto icrf = rotate_frame(state, Frame::ICRF);
  if (!icrf) return icrf;
  auto moved = change_origin_with(*icrf, origin, data);
  if (!moved) return moved;
  return rotate_frame(*moved, frame);
}

// Only the conic element sets depend on GM. Cartesian and spherical conversions are pure geometry,
// so for them the lookup is skipped and a table without the origin is no error.
bool needs_gm(Representation r) { return r == Representation::Keplerian || r == Representation::Cometary; }

// `mu` is read by the two conic cases alone, so callers may leave it at 0.0 for the others. It
// must be the GM of the state's own origin.
template <tavik::Scalar T>
std::expected<ElementState<T>, TransformError> to_cartesian(const ElementState<T>& s, Representation from, double mu) {
  // The starting copy is overwritten by the conic cases; the other two return from inside the
  // switch.
  std::expected<ElementState<T>, KeplerError> out = s;
  switch (from) {
    case Representation::Cartesian: return s;
    case Representation::Keplerian: out = keplerian_to_cartesian(s, mu); break;
    case Representation::Cometary: out = cometary_to_cartesian(s, mu); break;
    case Representation::Spherical: return spherical_to_cartesian(s);
  }
  if (!out) return std::unexpected(TransformError{TransformError::Propagation{out.error()}});
  return *out;
}

// A state within rounding of a parabola has no Keplerian elements: that
// refusal is the one Keplerian input with e = 1 gets. One within rounding of
// a line through the origin has neither Keplerian nor Cometary ones.
template <tavik::Scalar T>
std::expected<ElementState<T>, TransformError> from_cartesian(const ElementState<T>& s, Representation to, double mu) {
  std::expected<ElementState<T>, KeplerError> out{std::in_place, s};
  switch (to) {
    case Representation::Cartesian: return s;
    case Representation::Keplerian: out = cartesian_to_keplerian(s, mu); break;
    case Representation::Cometary: out = cartesian_to_cometary(s, mu); break;
    case Representation::Spherical: return cartesian_to_spherical(s);
  }
  // The KeplerError is kept whole inside Propagation, so TransformError::message() can still tell
  // a failed iteration from a refused element set.
  if (!out) return std::unexpected(TransformError{TransformError::Propagation{out.error()}});
  return *std::move(out);
}

// The 36 entries are stored flat, so the diagonal element (k, k) sits at 6k + k = 7k: 0, 7, 14,
// 21, 28 and 35.
Matrix6 identity6() {
  Matrix6 m{};
  for (std::size_t k = 0; k < 6; ++k) m[7 * k] = 1.0;
  return m;
}

// The representation and the covariance are left behind: callers pass the first alongside and give
// the second back through result_of.
ElementState<double> element_state_of(const OrbitState& s) { return {s.epoch, s.origin, s.elements, s.frame}; }

// The result's head: representation, the input's epoch, the target origin and
// frame of `values`; no widening.
TransformedState result_of(const OrbitState& in, Representation representation, const ElementState<double>& values,
                           const std::optional<Matrix6>& jacobian) {
  TransformedState out;
  out.state.representation = representation;
  out.state.epoch = in.epoch;
  out.state.origin = values.origin;
  out.state.elements = values.elements;
  out.state.frame = values.frame;
  // A Jacobian may be passed only when the input has a covariance, since that is dereferenced here
  // unchecked. The callers keep this by building one only under `if (in.covariance)`.
  if (jacobian) {
    out.jacobian = *jacobian;
    out.state.covariance = congruence_6x6(*jacobian, *in.covariance);
  } else {
    // No derivatives were computed on this path, so the identity is a filler and does not describe
    // the conversion that was made.
    out.jacobian = identity6();
  }
  return out;
}

// The result is Cartesian whatever the input representation. The covariance branch and the plain
// branch must apply the same conversions, or adding a covariance would change the state itself.
std::expected<TransformedState, TransformError> transform_state_with(const OrbitState& in, Frame frame,
                                                                     const Origin& origin, const OriginData& data,
                                                                     const GmTable& gm) {
  // Nothing to do: the input goes back whole, covariance included, without a kernel or GM lookup.
  if (in.representation == Representation::Cartesian && in.frame == frame && in.origin == origin)
    return TransformedState{in, identity6()};
  double mu = 0.0;
  if (needs_gm(in.representation)) {
    // The elements describe an orbit about the input's origin, so its GM is the one needed. The
    // target's GM plays no part, as the output is Cartesian.
    const auto g = origin_gm(gm, in.origin);
    if (!g) return std::unexpected(g.error());
    mu = *g;
  }

  if (in.covariance) {
    // Through ICRF always, so that one jet pass gives the whole chain's Jacobian.
    const auto cartesian = to_cartesian(seed_jacobian(element_state_of(in)), in.representation, mu);
    if (!cartesian) return std::unexpected(cartesian.error());
    auto s = rotate_frame(to_cartesian_state(*cartesian), Frame::ICRF);
    if (!s) return std::unexpected(s.error());
    if (s->origin != origin) {
      s = change_origin_with(*s, origin, data);
      if (!s) return std::unexpected(s.error());
    }
    s = rotate_frame(*s, frame);
    if (!s) return std::unexpected(s.error());
    const ElementState<Jet> out = to_element_state(*s);
    // The jets are split here: their values become the elements and their derivatives the Jacobian
    // that maps the covariance.
    return result_of(in, Representation::Cartesian, values_of(out), jacobian_of(out));
  }

  const auto cartesian = to_cartesian(element_state_of(in), in.representation, mu);
  if (!cartesian) return std::unexpected(cartesian.error());
  std::expected<CartesianState<double>, TransformError> s = to_cartesian_state(*cartesian);
  // With the origin unchanged there is no detour through ICRF, so a state already in the target
  // frame keeps its values without rounding from a rotation there and back.
  if (s->origin != origin) {
    // The shift is in ICRF axes, so a frame with no rotation to ICRF is refused before any kernel
    // is read.
    if (s->frame != Frame::ICRF && s->frame != Frame::EclipticJ2000)
      return std::unexpected(TransformError{TransformError::UnsupportedFrameRotation{s->frame, Frame::ICRF}});
    s = rotate_frame(*s, Frame::ICRF);
    if (!s) return std::unexpected(s.error());
    s = change_origin_with(*s, origin, data);
    if (!s) return std::unexpected(s.error());
  }
  s = rotate_frame(*s, frame);
  if (!s) return std::unexpected(s.error());
  return result_of(in, Representation::Cartesian, to_element_state(*s), std::nullopt);
}

}  // namespace

// Handles ICRF to EclipticJ2000, the reverse, and a frame to itself. Position and velocity get the
// same rotation with no extra velocity term, because the two sets of axes do not turn relative to
// each other.
template <tavik::Scalar T>
std::expected<CartesianState<T>, TransformError> rotate_frame(const CartesianState<T>& state, Frame target) {
  // Tested first so that a frame without any rotation still passes when it is its own target.
  if (state.frame == target) return state;
  CartesianState<T> out = state;
  out.frame = target;
  if (state.frame == Frame::EclipticJ2000 && target == Frame::ICRF) {
    out.position = ecliptic_to_icrf(state.position);
    out.velocity = ecliptic_to_icrf(state.velocity);
    return out;
  }
  if (state.frame == Frame::ICRF && target == Frame::EclipticJ2000) {
    out.position = icrf_to_ecliptic(state.position);
    out.velocity = icrf_to_ecliptic(state.velocity);
    return out;
  }
  return std::unexpected(TransformError{TransformError::UnsupportedFrameRotation{state.frame, target}});
}

// With kernels alone, an observatory at either end gives RegistryNotLoaded, unless both origins
// are equal.
template <tavik::Scalar T>
std::expected<CartesianState<T>, TransformError> change_origin(const CartesianState<T>& state, const Origin& target,
                                                               const SpkCollection& spk) {
  return change_origin_with(state, target, OriginData{spk});
}

// The whole context is handed on, so observatories can serve as origins here too.
template <tavik::Scalar T>
std::expected<CartesianState<T>, TransformError> change_origin(const CartesianState<T>& state, const Origin& target,
                                                               const EphemerisData& data) {
  return change_origin_with(state, target, OriginData{data.spk(), &data});
}

template <tavik::Scalar T>
std::expected<CartesianState<T>, TransformError> transform(const CartesianState<T>& state, Frame frame,
                                                           const Origin& origin, const SpkCollection& spk) {
  return transform_with(state, frame, origin, OriginData{spk});
}

template <tavik::Scalar T>
std::expected<CartesianState<T>, TransformError> transform(const CartesianState<T>& state, Frame frame,
                                                           const Origin& origin, const EphemerisData& data) {
  return transform_with(state, frame, origin, OriginData{data.spk(), &data});
}

std::expected<TransformedState, TransformError> transform_state(const OrbitState& state, Frame frame,
                                                                const Origin& origin, const SpkCollection& spk,
                                                                const GmTable& gm) {
  return transform_state_with(state, frame, origin, OriginData{spk}, gm);
}

// Kernels, observer data and GM table all come from the one context.
std::expected<TransformedState, TransformError> transform_state(const OrbitState& state, Frame frame,
                                                                const Origin& origin, const EphemerisData& data) {
  return transform_state_with(state, frame, origin, OriginData{data.spk(), &data}, data.gm_table());
}

std::expected<TransformedState, TransformError> transform_state_without_spk(const OrbitState& in,
                                                                            Representation representation,
                                                                            Frame frame, const Origin& origin,
                                                                            const GmTable& gm) {
  // Tested before the shortcut below, so a different origin is refused even if frame and
  // representation already match.
  if (origin != in.origin) return std::unexpected(TransformError{TransformError::MissingSPK{in.origin, origin}});
  if (in.frame == frame && in.representation == representation) return TransformedState{in, identity6()};
  double mu = 0.0;
  // Either side being conic calls for GM. One value serves both directions because the origin does
  // not change.
  if (needs_gm(in.representation) || needs_gm(representation)) {
    const auto g = origin_gm(gm, in.origin);
    if (!g) return std::unexpected(g.error());
    mu = *g;
  }

  // Conic to conic in one frame skips the Cartesian round trip and its rounding. The frame must
  // match because the orientation angles are measured against its axes. The representations differ
  // here, as equal ones returned above.
  if (needs_gm(in.representation) && needs_gm(representation) && in.frame == frame) {
    if (in.covariance) {
      const auto out =
          convert_conic_elements(seed_jacobian(element_state_of(in)), in.representation, representation, mu);
      if (!out) return std::unexpected(out.error());
      return result_of(in, representation, values_of(*out), jacobian_of(*out));
    }
    const auto out = convert_conic_elements(element_state_of(in), in.representation, representation, mu);
    if (!out) return std::unexpected(out.error());
    return result_of(in, representation, *out, std::nullopt);
  }

  if (in.covariance) {
    // Remaining cases go through Cartesian, such as Keplerian elements moved to another frame. The
    // jets run from the input elements to the output elements, so one Jacobian covers both
    // conversions and the rotation.
    const auto cartesian = to_cartesian(seed_jacobian(element_state_of(in)), in.representation, mu);
    if (!cartesian) return std::unexpected(cartesian.error());
    const auto s = rotate_frame(to_cartesian_state(*cartesian), frame);
    if (!s) return std::unexpected(s.error());
    // The state is already in the target frame here, so the new angles refer to the target axes.
    const auto out = from_cartesian(to_element_state(*s), representation, mu);
    if (!out) return std::unexpected(out.error());
    return result_of(in, representation, values_of(*out), jacobian_of(*out));
  }

  const auto cartesian = to_cartesian(element_state_of(in), in.representation, mu);
  if (!cartesian) return std::unexpected(cartesian.error());
  const auto s = rotate_frame(to_cartesian_state(*cartesian), frame);
  if (!s) return std::unexpected(s.error());
  const auto out = from_cartesian(to_element_state(*s), representation, mu);
  if (!out) return std::unexpected(out.error());
  return result_of(in, representation, *out, std::nullopt);
}

// Both arguments must be conic and this is not checked: a `from` other than Keplerian is read as
// cometary, and `to` matters only when it equals `from`.
template <tavik::Scalar T>
std::expected<ElementState<T>, TransformError> convert_conic_elements(const ElementState<T>& state,
                                                                      Representation from, Representation to,
                                                                      double mu) {
  if (from == to) return state;
  if (from == Representation::Keplerian) return keplerian_to_cometary(state, mu);
  // This direction can fail: a = q / (1 - e) gives a = 2 for q = 1 and e = 0.5, but has no value
  // at e = 1.
  auto out = cometary_to_keplerian(state, mu);
  if (!out) return std::unexpected(TransformError{TransformError::Propagation{out.error()}});
  return *std::move(out);
}

// The template bodies are in a source file, so other files can link only to the scalar types
// instantiated here. The list must follow the definitions, and a new scalar type needs its own
// line.
#define VORNALIS_STATE_TRANSFORMS_INSTANTIATE(T)                                                                   \
  template std::expected<CartesianState<T>, TransformError> rotate_frame<T>(const CartesianState<T>&, Frame);     \
  template std::expected<CartesianState<T>, TransformError> change_origin<T>(const CartesianState<T>&,            \
                                                                             const Origin&, const SpkCollection&); \
  template std::expected<CartesianState<T>, TransformError> change_origin<T>(const CartesianState<T>&,            \
                                                                             const Origin&, const EphemerisData&); \
  template std::expected<CartesianState<T>, TransformError> transform<T>(const CartesianState<T>&, Frame,         \
                                                                         const Origin&, const SpkCollection&);     \
  template std::expected<CartesianState<T>, TransformError> transform<T>(const CartesianState<T>&, Frame,         \
                                                                         const Origin&, const EphemerisData&);     \
  template std::expected<ElementState<T>, TransformError> convert_conic_elements<T>(const ElementState<T>&,        \
                                                                                    Representation, Representation, \
                                                                                    double);
// double carries values alone; the jet type adds the derivatives by six inputs that the covariance
// paths need.
VORNALIS_STATE_TRANSFORMS_INSTANTIATE(double)
VORNALIS_STATE_TRANSFORMS_INSTANTIATE(tavik::Jet1<6>)
#undef VORNALIS_STATE_TRANSFORMS_INSTANTIATE

}  // namespace vornalis
