// One-dimensional grids, evenly or logarithmically spaced, and piecewise-linear
// interpolation of a table along an ascending grid.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tavik {

// n values from a to b in equal steps; the first is exactly a, the last exactly b.
// NOTE: n = 0 gives an empty grid and n = 1 gives [a], as numpy does; callers
// of this system only ask for n >= 2.
std::vector<double> linspace(double a, double b, std::size_t n);

// n values from a to b in equal steps of the logarithm (a, b > 0); the ends are
// exactly a and b, a non-positive end makes the interior NaN or infinite. n < 2
// as for linspace.
std::vector<double> logspace(double a, double b, std::size_t n);

// The table `values` (one per node of the ascending `grid`) interpolated
// linearly at x, held constant beyond the end nodes. A zero-width interval gives
// the value of its lower node. An empty grid or a table shorter than the grid
// throws std::out_of_range: both are faults of the caller.
double grid_interpolate(std::span<const double> grid, std::span<const double> values, double x);

}  // namespace tavik
