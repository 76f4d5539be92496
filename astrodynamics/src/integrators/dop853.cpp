#include "vornalis/integrators/dop853.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <utility>

#include "vornalis/core/internal_stop.hpp"

namespace vornalis {

namespace dop853 {

namespace {
std::atomic<std::uint64_t> builds{0};
}  // namespace

WeightSystem weight_system() {
  WeightSystem m{};
  for (std::size_t col = 0; col < weighted_stages.size(); ++col) {
    const std::size_t s = weighted_stages[col];
    for (std::size_t q = 0; q < 6; ++q) m[q][col] = std::pow(c[s], double(q));
    // a_s,4 and a_s,5 (zero for stage 1; b_4 = b_5 = 0 for stage 13).
    m[6][col] = a[s][3];
    m[7][col] = a[s][4];
    m[8][col] = c[s] * a[s][3];
  }
  return m;
}

Dop853WeightTable solve_weight_system(const WeightSystem& system) {
  // The continuous extension matches the quadrature conditions
  // sum_s w_s(theta) c_s^q = theta^(q+1)/(q+1), q = 0 .. 5, and cancels the
  // contributions of stages 4 and 5, which carry no weight.
  WeightSystem m = system;
  std::array<std::array<double, 6>, 9> rhs{};
  for (std::size_t q = 0; q < 6; ++q) rhs[q][q] = 1.0 / double(q + 1);

  for (std::size_t k = 0; k < 9; ++k) {
    std::size_t pivot = k;
    for (std::size_t row = k + 1; row < 9; ++row) {
      if (std::fabs(m[row][k]) > std::fabs(m[pivot][k])) pivot = row;
    }
    // NOTE: a NaN pivot is singular too.
    if (!(std::fabs(m[pivot][k]) >= 1e-30)) {
      internal_stop(fmt::format(
          "DOP853 dense-output linear system became singular at row {} (|pivot| < 1e-30). Check the c-node assembly.",
          k));
    }
    std::swap(m[k], m[pivot]);
    std::swap(rhs[k], rhs[pivot]);
    for (std::size_t row = k + 1; row < 9; ++row) {
      const double f = m[row][k] / m[k][k];
      for (std::size_t j = k; j < 9; ++j) m[row][j] -= f * m[k][j];
      for (std::size_t p = 0; p < 6; ++p) rhs[row][p] -= f * rhs[k][p];
    }
  }
  std::array<std::array<double, 6>, 9> x{};
  for (std::size_t k = 9; k-- > 0;) {
    for (std::size_t p = 0; p < 6; ++p) {
      double s = rhs[k][p];
      for (std::size_t j = k + 1; j < 9; ++j) s -= m[k][j] * x[j][p];
      x[k][p] = s / m[k][k];
    }
  }

  Dop853WeightTable table{};
  for (std::size_t i = 0; i < weighted_stages.size(); ++i) {
    for (std::size_t p = 1; p < 7; ++p) table[weighted_stages[i]][p] = x[i][p - 1];
  }
  return table;
}

std::uint64_t tableau_builds() { return builds.load(); }

}  // namespace dop853

const Dop853WeightTable& dop853_tableau() {
  // A function-local static is initialised once; concurrent first callers
  // wait for it, later ones read it without a lock.
  static const Dop853WeightTable table = [] {
    dop853::builds.fetch_add(1);
    return dop853::solve_weight_system(dop853::weight_system());
  }();
  return table;
}

}  // namespace vornalis
