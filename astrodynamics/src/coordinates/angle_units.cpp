#include "vornalis/coordinates/angle_units.hpp"

namespace vornalis {
namespace {

std::array<double, 6> scale_vector(std::span<const std::size_t> angle_indices, double factor) {
  std::array<double, 6> s{1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
  for (const std::size_t k : angle_indices)
    if (k < s.size()) s[k] = factor;
  return s;
}

// diag(s) C diag(s), in place.
void scale_rows_and_columns(std::array<double, 36>& covariance, const std::array<double, 6>& s) {
  for (std::size_t j = 0; j < 6; ++j)
    for (std::size_t k = 0; k < 6; ++k) covariance[6 * j + k] = s[j] * s[k] * covariance[6 * j + k];
}

OrbitState convert_angles(const OrbitState& state, double factor) {
  if (state.representation == Representation::Cartesian) return state;
  const auto indices = angle_indices(state.representation);
  OrbitState out = state;
  for (const std::size_t k : indices) out.elements[k] = state.elements[k] * factor;
  // Scaled where the copy holds it: a second 6 x 6 matrix and its copy back
  // would cost a transform a tenth of its instructions.
  if (out.covariance) scale_rows_and_columns(*out.covariance, scale_vector(indices, factor));
  // NOTE: the cross terms between the angles and A1..A3 change units with the
  // angles. Copying them unchanged would leave a 9x9 matrix whose state block is
  // in degrees and whose cross block is still in radians: mixed units, and not
  // even positive semi-definite in general.
  if (state.non_grav_covariance)
    out.non_grav_covariance->cross = scale_cross_covariance_angles(state.non_grav_covariance->cross, indices, factor);
  return out;
}

}  // namespace

std::array<double, 36> scale_covariance_angles(const std::array<double, 36>& covariance,
                                               std::span<const std::size_t> angle_indices, double factor) {
  std::array<double, 36> out = covariance;
  scale_rows_and_columns(out, scale_vector(angle_indices, factor));
  return out;
}

std::array<double, 18> scale_cross_covariance_angles(const std::array<double, 18>& cross,
                                                     std::span<const std::size_t> angle_indices, double factor) {
  const auto s = scale_vector(angle_indices, factor);
  std::array<double, 18> out{};
  for (std::size_t j = 0; j < 6; ++j)
    for (std::size_t k = 0; k < 3; ++k) out[3 * j + k] = s[j] * cross[3 * j + k];
  return out;
}

OrbitState OrbitState::to_degrees() const { return convert_angles(*this, kRadiansToDegrees); }

OrbitState OrbitState::to_radians() const {
  OrbitState out = convert_angles(*this, kDegreesToRadians);
  // A constant shift: the covariance is that of the scaled angle.
  if (representation == Representation::Keplerian)
    out.elements[5] = keplerian_anomaly_to_radians(elements[1], elements[5]);
  return out;
}

}  // namespace vornalis
