// Small dynamical systems that stand in for the propagation context in the
// integrator tests and probes: two-body motion about the Sun, a constant
// acceleration, an acceleration polynomial in time (a known b6), a stiff
// harmonic force, a force that fails after N evaluations and one that turns
// NaN past an epoch. Each counts its evaluations and epochs.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tavik/jets.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "integrators/dop853_detail.hpp"
#include "integrators/gauss_radau_15_detail.hpp"
#include "vornalis/integrators/dop853.hpp"
#include "vornalis/integrators/gauss_radau_15.hpp"
#include "vornalis/integrators/integrator_state.hpp"

namespace vornalis::mock {

inline constexpr double kSunGm = 0.00029591220828411956;  // AU^3/day^2

struct MockFailure {
  std::string text;
  std::string message() const { return text; }
};

template <class T>
using Acceleration = std::expected<std::array<T, 3>, MockFailure>;

// The origin slot and the evaluation log shared by all mocks.
struct ContextBase {
  std::optional<Origin> current_origin;
  std::uint64_t calls = 0;
  std::optional<Origin> origin() const { return current_origin; }
  void set_origin(const std::optional<Origin>& o) { current_origin = o; }
};

template <class T>
struct TwoBody : ContextBase {
  double gm = kSunGm;
  Acceleration<T> acceleration(const std::array<T, 3>& r, const std::array<T, 3>&, double) {
    ++calls;
    const T r2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    const T f = -gm / (r2 * tavik::sqrt(r2));
    return std::array<T, 3>{r[0] * f, r[1] * f, r[2] * f};
  }
};

template <class T>
struct Constant : ContextBase {
  std::array<double, 3> a{1e-4, -2e-4, 3e-5};
  Acceleration<T> acceleration(const std::array<T, 3>&, const std::array<T, 3>&, double) {
    ++calls;
    return std::array<T, 3>{T(a[0]), T(a[1]), T(a[2])};
  }
};

// a = (base + k (t - t_ref)^7, 0, 0): a degree-7 polynomial in time, which the
// Gauss-Radau series represents exactly; a step of length dt from t_ref has
// b6 = k dt^7 and every other b zero.
template <class T>
struct SeventhPower : ContextBase {
  double base = 1.0;
  double k = 0.0;
  double t_ref = 0.0;
  Acceleration<T> acceleration(const std::array<T, 3>&, const std::array<T, 3>&, double t) {
    ++calls;
    const double s = t - t_ref;
    return std::array<T, 3>{T(base + k * s * s * s * s * s * s * s), T(0.0), T(0.0)};
  }
};

// a = -omega^2 x: with omega dt near 1 the predictor-corrector iteration
// contracts slowly and reaches its cap.
template <class T>
struct Harmonic : ContextBase {
  double omega2 = 1.0;
  Acceleration<T> acceleration(const std::array<T, 3>& r, const std::array<T, 3>&, double) {
    ++calls;
    return std::array<T, 3>{r[0] * -omega2, r[1] * -omega2, r[2] * -omega2};
  }
};

// Two-body motion whose evaluations fail from the (n+1)-th on.
template <class T>
struct FailAfter : TwoBody<T> {
  std::uint64_t n = 0;
  Acceleration<T> acceleration(const std::array<T, 3>& r, const std::array<T, 3>& v, double t) {
    if (this->calls >= n) return std::unexpected(MockFailure{"ephemeris exhausted"});
    return TwoBody<T>::acceleration(r, v, t);
  }
};

// Two-body motion that gives NaN from epoch t_nan on.
template <class T>
struct NanAfter : TwoBody<T> {
  double t_nan = std::numeric_limits<double>::infinity();
  Acceleration<T> acceleration(const std::array<T, 3>& r, const std::array<T, 3>& v, double t) {
    if (t >= t_nan) {
      ++this->calls;
      const T nan(std::numeric_limits<double>::quiet_NaN());
      return std::array<T, 3>{nan, nan, nan};
    }
    return TwoBody<T>::acceleration(r, v, t);
  }
};

// NaN accelerations beyond a distance from the origin: what a step too long
// meets where its positions overflow, while the force is finite at every
// epoch from the step's start.
template <class T>
struct NanOutside : TwoBody<T> {
  double r_nan = std::numeric_limits<double>::infinity();
  Acceleration<T> acceleration(const std::array<T, 3>& r, const std::array<T, 3>& v, double t) {
    const double x = tavik::value_of(r[0]), y = tavik::value_of(r[1]), z = tavik::value_of(r[2]);
    if (std::sqrt(x * x + y * y + z * z) > r_nan) {
      ++this->calls;
      const T nan(std::numeric_limits<double>::quiet_NaN());
      return std::array<T, 3>{nan, nan, nan};
    }
    return TwoBody<T>::acceleration(r, v, t);
  }
};

// Circular-orbit speed and a state at perihelion of an orbit with semi-major
// axis a (AU) and eccentricity e, in the ecliptic plane.
inline std::array<double, 6> perihelion_state(double a, double e, double gm = kSunGm) {
  const double q = a * (1.0 - e);
  return {q, 0.0, 0.0, 0.0, std::sqrt(gm * (1.0 + e) / q), 0.0};
}

// What a run of accepted and rejected attempts did.
template <class T>
struct RunLog {
  IntegratorState<T> final_state;
  std::vector<double> accepted_dt;
  std::uint64_t rejected = 0;
  std::optional<IntegratorError> error;
  std::vector<DenseSegment<T>> segments;  // of the accepted steps, when collected
};

template <class T>
double first_step(const Gr15<T>& method) {
  return method.settings.dt_initial;
}
template <class T>
double first_step(const Dop853<T>& method) {
  return method.settings.initial_step.value_or(0.0);
}

// The driver's step loop without events or limits: from `start` to t_end, each
// attempt proposing the last dt_next (the first one dt_initial), the last step
// shortened to end at t_end. `Method` is Gr15 or Dop853.
template <template <class> class Method, class T, class C>
RunLog<T> run_to(Method<T>& method, const IntegratorState<T>& start, C& context, double t_end,
                 double step_floor = 0.0, std::uint64_t max_attempts = 10000000, bool collect_segments = false) {
  RunLog<T> log;
  log.final_state = start;
  const double direction = t_end > start.t ? 1.0 : -1.0;
  double h = std::fabs(first_step(method));
  for (std::uint64_t attempt = 0; attempt < max_attempts; ++attempt) {
    if ((t_end - log.final_state.t) * direction <= 1e-15) break;
    const double remaining = t_end - log.final_state.t;
    const double dt = std::fabs(remaining) < h ? remaining : h * direction;
    StepOutcome<T> out = step_adaptive(method, log.final_state, context, dt, step_floor);
    if (out.status == StepStatus::Failed) {
      log.error = out.error;
      break;
    }
    h = out.dt_next;
    if (out.status == StepStatus::Rejected) {
      ++log.rejected;
      continue;
    }
    log.accepted_dt.push_back(out.dt_taken);
    log.final_state = out.state;
    if (collect_segments) {
      if constexpr (std::is_same_v<Method<T>, Gr15<T>>) {
        log.segments.push_back(*gr15_segment(method.memory));
      } else {
        log.segments.push_back(*method.memory.last_dense);
      }
    }
  }
  return log;
}

// A vector of three scalars from plain numbers.
template <class T>
std::array<T, 3> vec(double x, double y, double z) {
  return {T(x), T(y), T(z)};
}

// Every bit of every stored coefficient: the tests' notion of "unchanged".
template <class T>
bool same_bits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// The state a run starts from, with the mock's evaluation count reset.
template <class T, class C>
IntegratorState<T> start_state(C& context, double t, const std::array<T, 3>& r, const std::array<T, 3>& v) {
  auto a = context.acceleration(r, v, t);
  context.calls = 0;
  return IntegratorState<T>{t, r, v, *a};
}

}  // namespace vornalis::mock
