// One state to another representation, frame and origin, its covariance
// carried by the Jacobian of the whole chain: one pass of first-order jets in
// six variables when the state has a covariance, plain numbers otherwise.
// Keplerian and Cometary elements in one frame about one origin map straight
// into each other, without a Cartesian state between them.
#include <fmt/format.h>

#include <cmath>
#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <string>

#include "lib/context.hpp"
#include "lib/export_frame.hpp"
#include "lib/orbit_records.hpp"
#include "lib/value_checks.hpp"
#include "vornalis.h"
#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/coordinates/element_conversions.hpp"
#include "vornalis/coordinates/state_transforms.hpp"
#include "vornalis/core/core_error.hpp"

namespace vornalis::capi {
namespace {

bool needs_gm(Representation r) { return r == Representation::Keplerian || r == Representation::Cometary; }

// The chain on one scalar: to Cartesian in the input frame about the input
// origin, to the target frame and origin (this function), to the target
// representation (`to_target`).
template <class T>
std::expected<ElementState<T>, TransformError> to_target_cartesian(const ElementState<T>& in, Representation from,
                                                                   Frame frame, const Origin& origin, double gm_in,
                                                                   const EphemerisData& data) {
  std::expected<ElementState<T>, KeplerError> cartesian = in;
  if (from == Representation::Keplerian) cartesian = keplerian_to_cartesian(in, gm_in);
  if (from == Representation::Cometary) cartesian = cometary_to_cartesian(in, gm_in);
  if (from == Representation::Spherical) cartesian = spherical_to_cartesian(in);
  if (!cartesian) return std::unexpected(TransformError{TransformError::Propagation{cartesian.error()}});

  std::expected<CartesianState<T>, TransformError> moved = to_cartesian_state(*cartesian);
  if (moved->origin != origin) {
    // Origins are re-centred in ICRF, where the kernels' states are.
    moved = rotate_frame(*moved, Frame::ICRF);
    if (moved) moved = change_origin(*moved, origin, data);
  }
  if (moved) moved = rotate_frame(*moved, frame);
  if (!moved) return std::unexpected(moved.error());
  return to_element_state(*moved);
}

template <class T>
std::expected<ElementState<T>, TransformError> to_target(const ElementState<T>& out, Representation to,
                                                         double gm_out) {
  // Within rounding of a parabola: the refusal of Keplerian input with e = 1;
  // within rounding of a line through the origin, of either set.
  std::expected<ElementState<T>, KeplerError> conic{std::in_place, out};
  switch (to) {
    case Representation::Cartesian: return out;
    case Representation::Keplerian: conic = cartesian_to_keplerian(out, gm_out); break;
    case Representation::Cometary: conic = cartesian_to_cometary(out, gm_out); break;
    case Representation::Spherical: return cartesian_to_spherical(out);
  }
  if (!conic) return std::unexpected(TransformError{TransformError::Propagation{conic.error()}});
  return *std::move(conic);
}

std::int32_t transform_failed(const TransformError& error) {
  return fail(kFailed, CoreError{CoreError::Transform{error}}.message());
}

std::string invalid_transform_argument(const std::string& text) {
  return CoreError{CoreError::InvalidArgument{text}}.message();
}

// Why a Cartesian state has no elements of the set `to`. Keplerian and
// Cometary: position and velocity parallel (r x v = 0: at rest, on a line
// through the origin, or at the origin itself), so no orbital plane, no i,
// raan or ap, and q = h^2 / (mu (1 + e)) = 0, which no conic has.
// Spherical: `spherical_problem`.
std::optional<std::string> no_target_problem(const ElementState<double>& cartesian, Representation to) {
  if (to == Representation::Spherical) {
    if (auto problem = spherical_problem(cartesian))
      return invalid_transform_argument(fmt::format("the state has no Spherical elements: {}", *problem));
    return std::nullopt;
  }
  if (!needs_gm(to)) return std::nullopt;
  const auto& x = cartesian.elements;
  const Vec3<double> h = cross3(Vec3<double>{x[0], x[1], x[2]}, Vec3<double>{x[3], x[4], x[5]});
  if (h[0] != 0.0 || h[1] != 0.0 || h[2] != 0.0) return std::nullopt;
  return invalid_transform_argument(fmt::format(
      "the state has no {} elements: its position and velocity are parallel (r x v = 0: at rest, on a line "
      "through the origin, or at the origin), so it has no orbital plane and no conic",
      debug_text(to)));
}

// Why the Jacobian of the conversion to `to` does not exist at a Cartesian
// state (`conic_partials_problem`, `spherical_partials_problem`).
std::optional<std::string> partials_problem(const ElementState<double>& cartesian, Representation to, double gm) {
  if (to == Representation::Spherical) return spherical_partials_problem(cartesian);
  if (needs_gm(to)) return conic_partials_problem(cartesian, gm);
  return std::nullopt;
}

// Why a finite input converts to elements that are not: the conversion's
// products of the state (its distance squared against its speed, and the
// like) overflow a double, which the input's own values do not. The element
// that came out is named, and the input that made it, not the element as if
// it had been given.
std::optional<std::string> overflow_problem(const VornalisCoordinateState& input,
                                            const VornalisCoordinateState& converted, Representation to) {
  static constexpr const char* kNames[4][6] = {{"x", "y", "z", "vx", "vy", "vz"},
                                               {"a", "e", "i", "raan", "ap", "ma"},
                                               {"q", "e", "i", "raan", "ap", "tp"},
                                               {"r", "lon", "lat", "vr", "vlon", "vlat"}};
  for (std::size_t k = 0; k < 6; ++k) {
    if (std::isfinite(converted.elements[k])) continue;
    const double* x = input.elements;
    const std::string given =
        input.representation == 0
            ? fmt::format("a state {} AU from its origin at {} AU/day", std::hypot(x[0], x[1], x[2]),
                          std::hypot(x[3], x[4], x[5]))
            : fmt::format("the {} elements given", debug_text(static_cast<Representation>(input.representation)));
    return fmt::format(
        "the state has no {} elements that doubles hold: {} comes out {} from {}, where the conversion's products "
        "overflow",
        debug_text(to), kNames[static_cast<std::size_t>(to)][k], std::isnan(converted.elements[k]) ? "NaN" : "infinite",
        given);
  }
  return std::nullopt;
}

}  // namespace
}  // namespace vornalis::capi

int32_t vornalis_transform_coordinates(const VornalisContext* context, const VornalisCoordinateState* input,
                                       uint32_t target_representation, int32_t target_frame, int32_t target_origin,
                                       VornalisCoordinateState* output) {
  using namespace vornalis;
  using namespace vornalis::capi;
  return guard("vornalis_transform_coordinates", kInternalStop, [&]() -> std::int32_t {
    if (context == nullptr || input == nullptr || output == nullptr)
      return fail(kBadArgument, "null pointer argument");
    if (target_representation > 3)
      return fail(kBadArgument, invalid_transform_argument(fmt::format("unknown representation code: {}", target_representation)));
    const auto frame = frame_from_code(target_frame);
    if (!frame)
      return fail(kBadArgument,
                  invalid_transform_argument(fmt::format("unknown frame code: {}", target_frame)));
    const auto origin = origin_from_naif_id(target_origin);
    if (!origin) return fail(kBadArgument, fmt::format("unknown NAIF id: {}", target_origin));
    const auto state = state_from_c(*input);
    if (!state) return fail(kBadArgument, state.error().message());
    const EphemerisData& data = context->data;
    const double input_gm = elements_gm(*input, &data);
    if (auto problem = coordinate_state_problem(*input, input_gm)) return fail(kBadArgument, *problem);
    // The variance rule of the exports that propagate a record.
    if (input->has_covariance != 0)
      if (auto problem = variance_problem(input->covariance, 6))
        return fail(kBadArgument, invalid_transform_argument(*problem));

    const auto representation = static_cast<Representation>(target_representation);
    const OrbitState in = state->to_radians();
    if (in.representation == representation && in.frame == *frame && in.origin == *origin) {
      *output = state_to_c(*state);
      return kOk;
    }
    double gm_in = 0.0;
    double gm_out = std::numeric_limits<double>::quiet_NaN();
    if (needs_gm(in.representation)) {
      const auto gm = std::isnan(input_gm) ? data.origin_gm(in.origin) : input_gm;
      if (!gm) return transform_failed(gm.error());
      gm_in = *gm;
    }
    if (needs_gm(representation)) {
      const auto gm = data.origin_gm(*origin);
      if (!gm) return transform_failed(gm.error());
      gm_out = *gm;
    }

    const ElementState<double> plain{in.epoch, in.origin, in.elements, in.frame};
    OrbitState out;
    out.representation = representation;
    out.epoch = in.epoch;
    out.origin = *origin;
    out.frame = *frame;
    const bool direct =
        needs_gm(in.representation) && needs_gm(representation) && in.frame == *frame && in.origin == *origin;
    if (direct) {
      // Keplerian <-> Cometary: e, i, raan and ap carried as they are, and
      // the analytic Jacobian of the direct map.
      if (in.covariance) {
        const auto converted =
            convert_conic_elements(seed_jacobian(plain), in.representation, representation, gm_out);
        if (!converted) return transform_failed(converted.error());
        out.elements = values_of(*converted).elements;
        out.covariance = congruence_6x6(jacobian_of(*converted), *in.covariance);
      } else {
        const auto converted = convert_conic_elements(plain, in.representation, representation, gm_out);
        if (!converted) return transform_failed(converted.error());
        out.elements = converted->elements;
      }
    } else if (in.covariance) {
      const auto cartesian = to_target_cartesian(seed_jacobian(plain), in.representation, *frame, *origin, gm_in, data);
      if (!cartesian) return transform_failed(cartesian.error());
      if (auto problem = no_target_problem(values_of(*cartesian), representation)) return fail(kBadArgument, *problem);
      const auto converted = to_target(*cartesian, representation, gm_out);
      if (!converted) return transform_failed(converted.error());
      // A NaN row with success would read as a covariance; where the partials
      // do not exist the request is refused instead.
      if (auto problem = partials_problem(values_of(*cartesian), representation, gm_out))
        return fail(kBadArgument, invalid_transform_argument(fmt::format(
                                      "the covariance of {} elements does not exist at this state: {}",
                                      debug_text(representation), *problem)));
      out.elements = values_of(*converted).elements;
      out.covariance = congruence_6x6(jacobian_of(*converted), *in.covariance);
    } else {
      const auto cartesian = to_target_cartesian(plain, in.representation, *frame, *origin, gm_in, data);
      if (!cartesian) return transform_failed(cartesian.error());
      if (auto problem = no_target_problem(*cartesian, representation)) return fail(kBadArgument, *problem);
      const auto converted = to_target(*cartesian, representation, gm_out);
      if (!converted) return transform_failed(converted.error());
      out.elements = converted->elements;
    }
    // What the conversion returns is taken back as input by the same rule:
    // a state it cannot describe is refused here rather than returned.
    VornalisCoordinateState record = state_to_c(out.to_degrees());
    if (auto problem = overflow_problem(*input, record, representation))
      return fail(kBadArgument, invalid_transform_argument(*problem));
    // NOTE: the direct map is the identity on e, i, raan and ap; the record's
    // own degrees are returned, which the trip through radians and back could
    // move by an ulp.
    if (direct)
      for (std::size_t k = 1; k < 5; ++k) record.elements[k] = input->elements[k];
    if (auto problem = state_values_problem(record, gm_out))
      return fail(kBadArgument, invalid_transform_argument(fmt::format(
                                    "the state converts to {} elements the engine refuses as input: {}",
                                    debug_text(representation), *problem)));
    // A partial that overflowed on the way (a conic of q 1e200 AU) leaves
    // entries no covariance has. NOTE: x * 0 is 0 for every finite x and NaN
    // otherwise, so two running sums, which the compiler keeps in one pair of
    // lanes, test all 36; the entry is looked for only where one is NaN.
    if (record.has_covariance != 0) {
      double even = 0.0, odd = 0.0;
      for (std::size_t k = 0; k < 36; k += 2) {
        even += record.covariance[k] * 0.0;
        odd += record.covariance[k + 1] * 0.0;
      }
      if (even + odd != 0.0)
        for (std::size_t k = 0; k < 36; ++k)
          if (!std::isfinite(record.covariance[k]))
            return fail(kBadArgument, invalid_transform_argument(fmt::format(
                                          "the covariance of {} elements at this state overflows: entry ({}, {}) is {}",
                                          debug_text(representation), k / 6, k % 6, record.covariance[k])));
    }
    *output = record;
    return kOk;
  });
}
