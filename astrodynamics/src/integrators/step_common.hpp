// Small pieces both step methods share: the finiteness test of a step's end
// values and the failed outcome that carries the state unchanged.
#pragma once

#include <array>
#include <cmath>
#include <utility>

#include "vornalis/integrators/gauss_radau_15.hpp"

namespace vornalis::step_common {

template <class T>
bool values_finite(const std::array<T, 3>& v) {
  return std::isfinite(tavik::value_of(v[0])) && std::isfinite(tavik::value_of(v[1])) &&
         std::isfinite(tavik::value_of(v[2]));
}

template <class T>
StepOutcome<T> failed(const IntegratorState<T>& state, IntegratorError error) {
  StepOutcome<T> out;
  out.state = state;
  out.status = StepStatus::Failed;
  out.error = std::move(error);
  return out;
}

}  // namespace vornalis::step_common
