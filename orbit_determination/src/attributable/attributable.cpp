/*
 * Fits straight lines in time to a track's right ascension and declination by unweighted least
 * squares, giving angles, rates and their covariance at the midpoint of the first and last epochs.
 * The observer's position and velocity are then interpolated to that same instant. Input must hold
 * at least one observation, with epochs in ascending order.
 */
#include "vornalis/attributable/attributable.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

#include "tavik/grids.hpp"
#include "tavik/linalg/generic.hpp"
#include "common/angle_wrap.hpp"

namespace vornalis {

namespace {

constexpr double TWO_PI = iod_detail::kTwoPi;

using iod_detail::wrap;

}  // namespace

Vec3<double> interpolate_position_table(std::span<const Vec3<double>> table, std::span<const double> epochs,
                                        double t) {
  Vec3<double> out{};
  const std::size_t n = table.size();
  std::vector<double> values(n);
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t i = 0; i < n; ++i) values[i] = table[i][c];
    // Each coordinate is interpolated on its own; `epochs` must be at least as long as `table`.
    out[c] = tavik::grid_interpolate(epochs.first(n), values, t);
  }
  return out;
}

std::expected<Attributable, IodError> compute_attributable(std::span<const double> ra, std::span<const double> dec,
                                                           std::span<const double> epochs,
                                                           std::span<const Vec3<double>> observer_positions,
                                                           std::span<const Vec3<double>> observer_velocities) {
  const std::size_t n = ra.size();
  double mean_dec = 0.0;
  for (std::size_t i = 0; i < n; ++i) mean_dec += dec[i];
  // One cosine, of the mean declination, scales every RA so both fits work in comparable sky
  // angles.
  const double cos_d = std::cos(mean_dec / double(n));
  const double t_mid = (epochs[0] + epochs[n - 1]) / 2.0;

  double sum_dt = 0.0, sum_dt2 = 0.0, sum_ra = 0.0, sum_ra_dt = 0.0, sum_dec = 0.0, sum_dec_dt = 0.0;
  double unwrapped = ra[0];
  for (std::size_t i = 0; i < n; ++i) {
    // Keeps RA continuous across 0/2 pi: after 6.28, a reading of 0.01 gives wrap(-6.27) = 0.0132,
    // so the sum continues at 6.2932 instead of dropping a full turn.
    if (i > 0) unwrapped += wrap(ra[i] - unwrapped);
    const double dt = epochs[i] - t_mid;
    sum_dt += dt;
    sum_dt2 += dt * dt;
    sum_ra += unwrapped * cos_d;
    sum_ra_dt += unwrapped * cos_d * dt;
    sum_dec += dec[i];
    sum_dec_dt += dec[i] * dt;
  }
  // sum_dt vanishes only for evenly balanced epochs, so the off-diagonal terms stay.
  const tavik::Matrix<2> normal = {double(n), sum_dt, sum_dt, sum_dt2};
  const auto ra_fit = tavik::solve_2x2(normal, {sum_ra, sum_ra_dt});
  const auto dec_fit = tavik::solve_2x2(normal, {sum_dec, sum_dec_dt});
  const auto inverse = tavik::invert_2x2(normal);
  if (!ra_fit || !dec_fit || !inverse) return std::unexpected(IodError{IodError::NoPositiveRoot{}});

  Attributable out;
  out.epoch = Epoch{t_mid, TimeScale::TDB};
  out.ra = std::fmod((*ra_fit)[0] / cos_d, TWO_PI);
  // fmod keeps the sign of its argument: -0.1 becomes 6.1832.
  if (out.ra < 0.0) out.ra += TWO_PI;
  out.ra_rate = (*ra_fit)[1] / cos_d;
  out.dec = (*dec_fit)[0];
  out.dec_rate = (*dec_fit)[1];
  // Undoing the cosine scaling divides RA variances by its square; unit weights leave the
  // covariance unscaled by residuals.
  const double c2 = cos_d * cos_d;
  const tavik::Matrix<2>& m = *inverse;
  // (ra, dec, ra_rate, dec_rate): RA terms at 0 and 2, Dec terms at 1 and 3.
  out.covariance[0 * 4 + 0] = m[0] / c2;
  out.covariance[0 * 4 + 2] = m[1] / c2;
  out.covariance[2 * 4 + 0] = m[2] / c2;
  out.covariance[2 * 4 + 2] = m[3] / c2;
  out.covariance[1 * 4 + 1] = m[0];
  out.covariance[1 * 4 + 3] = m[1];
  out.covariance[3 * 4 + 1] = m[2];
  out.covariance[3 * 4 + 3] = m[3];
  out.observer_position = interpolate_position_table(observer_positions, epochs, t_mid);
  out.observer_velocity = interpolate_position_table(observer_velocities, epochs, t_mid);
  out.n_obs = n;
  out.arc_days = epochs[n - 1] - epochs[0];
  return out;
}

}  // namespace vornalis
