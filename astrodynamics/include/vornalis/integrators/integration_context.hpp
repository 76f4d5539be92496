// What the integrators need of the dynamical system of one orbit's run: the
// acceleration at a trial state, and the current integration origin.
#pragma once

#include <array>
#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "tavik/jets.hpp"
#include "vornalis/coordinates/origin.hpp"

namespace vornalis {

// A force-model failure carries its text: either it is the text, or it renders
// it with message().
template <class E>
concept ForceModelFailure = std::convertible_to<const E&, std::string> || requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
};

template <class E>
  requires ForceModelFailure<E>
std::string force_model_message(const E& e) {
  if constexpr (std::convertible_to<const E&, std::string>) {
    return std::string(e);
  } else {
    return std::string(e.message());
  }
}

namespace detail {
template <class R, class T>
concept AccelerationResult =
    requires { typename std::remove_cvref_t<R>::error_type; } &&
    std::same_as<std::remove_cvref_t<R>,
                 std::expected<std::array<T, 3>, typename std::remove_cvref_t<R>::error_type>> &&
    ForceModelFailure<typename std::remove_cvref_t<R>::error_type>;
}  // namespace detail

// The propagation context as the integrators use it, for scalar T:
// - acceleration(position, velocity, t): AU/day^2 at a state relative to the
//   current origin (AU, AU/day) and epoch t (MJD TDB), or a failure with a text.
//   Trial states may be discarded; the call may update caches but nothing the
//   integrators rely on.
// - origin() / set_origin(o): the current integration origin, none while the
//   integration is barycentric.
template <class C, class T>
concept PropagationContextFor =
    tavik::Scalar<T> && requires(C& ctx, const C& cctx, const std::array<T, 3>& r, const std::array<T, 3>& v,
                                 double t, const std::optional<Origin>& o) {
      { ctx.acceleration(r, v, t) } -> detail::AccelerationResult<T>;
      { cctx.origin() } -> std::convertible_to<std::optional<Origin>>;
      ctx.set_origin(o);
    };

}  // namespace vornalis
