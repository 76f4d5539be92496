/*
 * Builds evenly or logarithmically spaced grids and interpolates linearly between tabulated nodes,
 * holding the end values outside the grid. The lookup bisects, so nodes must be in ascending
 * order.
 */
#include "tavik/grids.hpp"

#include <algorithm>
#include <cmath>

#include "tavik/impls/jet_traits.hpp"

namespace tavik {

std::vector<double> linspace(double a, double b, std::size_t n) {
  std::vector<double> grid(n);
  if (n == 0) return grid;
  grid[0] = a;
  if (n == 1) return grid;
  const double last = double(n - 1);
  // Both ends are stored exactly as given; only inner nodes are computed, e.g. 0 to 10 with n = 5
  // gives 2.5 at i = 1.
  for (std::size_t i = 1; i + 1 < n; ++i) grid[i] = (double(i) / last) * (b - a) + a;
  grid[n - 1] = b;
  return grid;
}

std::vector<double> logspace(double a, double b, std::size_t n) {
  std::vector<double> grid(n);
  if (n == 0) return grid;
  grid[0] = a;
  if (n == 1) return grid;
  // Both ends must be positive for finite logarithms; 1 to 100 with n = 3 puts 10 in the middle.
  const double la = std::log(a);
  const double lb = std::log(b);
  const double last = double(n - 1);
  for (std::size_t i = 1; i + 1 < n; ++i) grid[i] = std::exp((double(i) / last) * (lb - la) + la);
  grid[n - 1] = b;
  return grid;
}

double grid_interpolate(std::span<const double> grid, std::span<const double> values, double x) {
  const std::size_t m = grid.size();
  if (m == 0) detail::index_fault("grid_interpolate on an empty grid");
  if (values.size() < m) detail::index_fault("grid_interpolate: fewer values than grid nodes");
  if (m == 1 || x <= grid[0]) return values[0];
  if (x >= grid[m - 1]) return values[m - 1];
  // Nodes not above x, minus one: the last node at or below x starts the
  // interval, so a repeated node hands over to the interval after it.
  const auto upper = std::upper_bound(grid.begin(), grid.end(), x);
  std::size_t i = std::size_t(upper - grid.begin());
  i = i == 0 ? 0 : i - 1;
  // A NaN x passes both end tests and upper_bound returns the end, so this cap keeps i + 1 in
  // range.
  i = std::min(i, m - 2);
  const double d = grid[i + 1] - grid[i];
  if (d == 0.0) return values[i];
  const double t = (x - grid[i]) / d;
  return (1.0 - t) * values[i] + t * values[i + 1];
}

}  // namespace tavik
