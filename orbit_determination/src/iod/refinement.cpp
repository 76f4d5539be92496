// Weighted Gauss-Newton on the six Cartesian components at the candidate's
// epoch; the exact partials of the predicted angles come from two-body
// propagation on first-order jets, so the normal matrix is built without a
// stored design matrix or any differencing.
#include "vornalis/iod/refinement.hpp"

#include <cmath>
#include <cstddef>

#include "tavik/jets.hpp"
#include "tavik/linalg/generic.hpp"
#include "vornalis/common/row_scales.hpp"
#include "vornalis/time/epoch.hpp"
#include "common/angle_wrap.hpp"

namespace vornalis {

namespace {

using J6 = tavik::Jet1<6>;
using iod_detail::wrap;

}  // namespace

// Each pass rebuilds J^T W J and J^T W r at the current x over all observations, solves for a step
// and adds it to x. The spans are read in parallel up to t.size(), so observer_positions, ra, dec
// and w must be at least that long. Running out of passes is not an error: the last state comes
// back without converged being set here.
std::expected<IodRefinement, IodError> refine_iod_candidate(const CartesianState<double>& state, double gm,
                                                            std::span<const Vec3<double>> observer_positions,
                                                            std::span<const double> t, std::span<const double> ra,
                                                            std::span<const double> dec,
                                                            std::span<const WeightMatrix> w,
                                                            std::uint64_t max_iterations, double tolerance) {
  const double t0 = mjd_tdb(state.epoch);
  std::array<double, 6> x;
  for (std::size_t c = 0; c < 3; ++c) {
    x[c] = state.position[c];
    x[3 + c] = state.velocity[c];
  }
  // Declared outside the loop because the covariance below is taken from the last pass's matrix.
  tavik::Matrix<6> normal{};
  IodRefinement out;
  for (std::uint64_t k = 0; k < max_iterations; ++k) {
    normal.fill(0.0);
    tavik::Vector<6> b{};
    CartesianState<J6> seeded;
    seeded.epoch = state.epoch;
    seeded.origin = state.origin;
    seeded.frame = state.frame;
    // Component c takes gradient slot c and velocity slot 3 + c, the order of x, so gradient(j)
    // below is the partial with respect to x[j].
    for (std::size_t c = 0; c < 3; ++c) {
      seeded.position[c] = J6::variable(x[c], c);
      seeded.velocity[c] = J6::variable(x[3 + c], 3 + c);
    }
    for (std::size_t i = 0; i < t.size(); ++i) {
      const auto moved = propagate_two_body_jet1(seeded, J6(t[i] - t0), gm);
      if (!moved) return std::unexpected(IodError{IodError::UniversalAnomalyFailed{moved.error().message()}});
      std::array<double, 3> rho;
      std::array<std::array<double, 6>, 3> d_rho;
      for (std::size_t c = 0; c < 3; ++c) {
        // The observer's position does not depend on x, so the partials of rho are those of the
        // propagated position alone.
        rho[c] = moved->position[c].value() - observer_positions[i][c];
        for (std::size_t j = 0; j < 6; ++j) d_rho[c][j] = moved->position[c].gradient(j);
      }
      const double s2 = rho[0] * rho[0] + rho[1] * rho[1];
      const double s = std::sqrt(s2);
      const double alpha = std::atan2(rho[1], rho[0]);
      const double delta = std::atan2(rho[2], s);
      const double cos_dec = std::cos(dec[i]);
      std::array<std::array<double, 6>, 2> jac;
      for (std::size_t j = 0; j < 6; ++j) {
        // The partial of atan2(y, x) is (x dy - y dx) / (x^2 + y^2): with x = 2, y = 0, dx = 0 and
        // dy = 1 it is 2 / 4 = 0.5.
        const double d_alpha = (rho[0] * d_rho[1][j] - rho[1] * d_rho[0][j]) / s2;
        const double d_s = (rho[0] * d_rho[0][j] + rho[1] * d_rho[1][j]) / s;
        const double d_delta = (s * d_rho[2][j] - rho[2] * d_s) / (s2 + rho[2] * rho[2]);
        jac[0][j] = cos_dec * d_alpha;
        jac[1][j] = d_delta;
      }
      // The residual and the row of J carry the same factor, the cosine of the observed
      // declination, which stays fixed from pass to pass. The wrap matters across 0h: 0.01
      // observed against 6.28 predicted is about 0.013 rad, not -6.27.
      const std::array<double, 2> r = {wrap(ra[i] - alpha) * cos_dec, dec[i] - delta};
      const WeightMatrix& wi = w[i];
      // W J (2x6) and W r, then J^T (W J) and J^T (W r).
      std::array<std::array<double, 6>, 2> wj;
      for (std::size_t j = 0; j < 6; ++j) {
        wj[0][j] = wi[0] * jac[0][j] + wi[1] * jac[1][j];
        wj[1][j] = wi[2] * jac[0][j] + wi[3] * jac[1][j];
      }
      const std::array<double, 2> wr = {wi[0] * r[0] + wi[1] * r[1], wi[2] * r[0] + wi[3] * r[1]};
      for (std::size_t a = 0; a < 6; ++a) {
        for (std::size_t c = 0; c < 6; ++c) normal[a * 6 + c] += jac[0][a] * wj[0][c] + jac[1][a] * wj[1][c];
        b[a] += jac[0][a] * wr[0] + jac[1][a] * wr[1];
      }
    }
    const auto scales = row_max_abs_6x6(normal);
    bool all_small = true;
    for (double sc : scales) all_small = all_small && sc < tavik::pivot_row_scale_min;
    // This catches only a matrix whose rows are all negligible; a singular one with larger rows is
    // left to the solve.
    if (all_small) return std::unexpected(IodError{IodError::DegenerateGeometry{}});
    out.iterations = k + 1;
    const auto d = tavik::solve<6>(normal, b);
    if (!d) return std::unexpected(IodError{IodError::DegenerateGeometry{}});
    double size = 0.0;
    for (std::size_t c = 0; c < 6; ++c) {
      x[c] += (*d)[c];
      size += (*d)[c] * (*d)[c];
    }
    // The step is already in x when it is tested, and its norm mixes position and velocity
    // components.
    if (std::sqrt(size) < tolerance) {
      out.converged = true;
      break;
    }
  }
  // This matrix was built before the last step was added. With no passes it is still all zeros and
  // must not be inverted.
  if (out.iterations > 0) out.covariance = tavik::invert_6x6(normal);
  out.state = state;
  out.state.position = {x[0], x[1], x[2]};
  out.state.velocity = {x[3], x[4], x[5]};
  out.state.frame = Frame::ICRF;
  return out;
}

}  // namespace vornalis
