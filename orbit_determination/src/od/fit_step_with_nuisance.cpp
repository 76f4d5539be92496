#include "vornalis/od/fit_step_with_nuisance.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <utility>

#include "tavik/linalg/generic.hpp"
#include "tavik/statistics.hpp"
#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/core/internal_stop.hpp"

namespace vornalis {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSingularPivot = 1e-300;

// Marquardt damping of the nine-parameter reduced system. The smallest
// damping lies far below the smallest eigenvalue of the reduced matrix scaled
// to a unit diagonal: on a comet's four nights with A1..A3 that eigenvalue is
// about 1e-8, and a floor of 1e-6 would let each step go about a hundredth
// of the way along its direction, so that the fit would run its 100
// iterations out.
constexpr double kFirstDamping = 10.0;
constexpr double kSmallestDamping = 1e-12;
constexpr double kLargestDamping = 1e4;
constexpr double kDampingFactor = 3.0;
// The rise of the cost within which a step is not refused: about the square
// root of the rounding unit, below which the Levenberg-Marquardt solver's
// relative-change test sees no change either. Rounding decides the last
// digits of a cost compared at its minimum; refused on those, linear fits run
// with a tolerance of 0 would stop 2e-9 short of their minimum.
constexpr double kCostRiseAllowance = 1.49e-8;

OdError singular() { return OdError{OdError::SingularNormalMatrix{}}; }

// One nuisance parameter that an observation depends on.
struct Entry {
  double d_ra = 0.0;
  double d_dec = 0.0;
  std::size_t group = 0;     // global group
  std::size_t position = 0;  // within the global group
};

// The entries of one observation, asked of every block in block order.
void collect_entries(std::span<const std::unique_ptr<NuisanceBlock>> blocks, const NuisanceLayout& layout,
                     const NuisanceObservation& observation, std::vector<Entry>& entries) {
  entries.clear();
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const std::optional<NuisanceJacobian> jac = blocks[b]->jacobian_block(observation);
    if (!jac) continue;
    const auto& placements = layout.placements[b];
    const std::size_t n = jac->local_indices.size();
    if (jac->group >= placements.size() || jac->d_ra.size() != n || jac->d_dec.size() != n)
      internal_stop(fmt::format("block {}: partials name one of its groups, with one pair per parameter", b));
    const NuisanceLayout::Placement& at = placements[jac->group];
    const std::size_t size = layout.block_sizes[b][jac->group];
    for (std::size_t t = 0; t < n; ++t) {
      if (jac->local_indices[t] >= size)
        internal_stop(fmt::format("block {}: partials name a parameter of the group", b));
      entries.push_back(Entry{jac->d_ra[t], jac->d_dec[t], at.group, at.offset + jac->local_indices[t]});
    }
  }
}

// aᵀ W b for 2-vectors.
double weighted_dot(double a0, double a1, const WeightMatrix& w, double b0, double b1) {
  return a0 * (w[0] * b0 + w[1] * b1) + a1 * (w[2] * b0 + w[3] * b1);
}

// Adds a block's prior to the station blocks; false when it has none or its
// shape does not match the block.
bool add_prior(const NuisanceBlock& block, std::size_t b, const NuisanceLayout& layout,
               std::span<const std::size_t> square_offsets, std::vector<double>& m) {
  const std::optional<NuisancePrior> prior = block.prior_weights();
  if (!prior) return false;
  const auto& sizes = layout.block_sizes[b];
  const auto& placements = layout.placements[b];
  const auto at = [&](std::size_t j, std::size_t r, std::size_t c) -> double& {
    const NuisanceLayout::Group& g = layout.groups[placements[j].group];
    return m[square_offsets[placements[j].group] + (placements[j].offset + r) * g.count + placements[j].offset + c];
  };
  if (const auto* diagonal = std::get_if<NuisancePrior::Diagonal>(&prior->value)) {
    std::size_t total = 0;
    for (const std::size_t s : sizes) total += s;
    if (diagonal->weights.size() != layout.param_counts[b] || total != layout.param_counts[b]) return false;
    std::size_t k = 0;
    for (std::size_t j = 0; j < sizes.size(); ++j)
      for (std::size_t r = 0; r < sizes[j]; ++r) at(j, r, r) += diagonal->weights[k++];
    return true;
  }
  const auto& matrices = std::get<NuisancePrior::Blocks>(prior->value).matrices;
  if (matrices.size() != sizes.size()) return false;
  for (std::size_t j = 0; j < sizes.size(); ++j)
    if (matrices[j].size() != sizes[j] * sizes[j]) return false;
  for (std::size_t j = 0; j < sizes.size(); ++j)
    for (std::size_t r = 0; r < sizes[j]; ++r)
      for (std::size_t c = 0; c < sizes[j]; ++c) at(j, r, c) += matrices[j][r * sizes[j] + c];
  return true;
}

template <std::size_t N>
std::optional<std::array<double, N>> solve_reduced(const std::array<double, N * N>& s,
                                                   const std::array<double, N>& c) {
  if constexpr (N == 9) return tavik::solve_9x9(s, c);
  else return tavik::solve<N>(s, c);
}

template <std::size_t N>
std::optional<std::array<double, N * N>> invert_reduced(const std::array<double, N * N>& s) {
  if constexpr (N == 6) return tavik::invert_6x6(s);
  else return tavik::invert_9x9(s);
}

template <std::size_t N>
double quadratic_form(const std::array<double, N>& x, const std::array<double, N * N>& m) {
  if constexpr (N == 6) return quadratic_form_6(x, m);
  else return quadratic_form_9(x, m);
}

// The per-iteration sums, sized once for the layout and cleared each time.
template <std::size_t N>
struct NormalSystem {
  std::array<double, N * N> n_ss{};
  std::array<double, N> b_s{};
  std::vector<std::array<double, N>> n_sn;  // one column per nuisance parameter
  std::vector<double> b_n;
  std::vector<double> m;                  // the station blocks, each square, row-major
  std::vector<std::size_t> square_offsets;  // of each global group's block in `m`
  std::vector<double> inv;                // their inverses, laid out alike
  double weighted_residuals = 0.0;        // sum of rT W r over the observations taken

  explicit NormalSystem(const NuisanceLayout& layout) : n_sn(layout.total), b_n(layout.total) {
    std::size_t size = 0;
    for (const NuisanceLayout::Group& g : layout.groups) {
      square_offsets.push_back(size);
      size += g.count * g.count;
    }
    m.assign(size, 0.0);
    inv.assign(size, 0.0);
  }

  void clear() {
    n_ss.fill(0.0);
    b_s.fill(0.0);
    std::fill(n_sn.begin(), n_sn.end(), std::array<double, N>{});
    std::fill(b_n.begin(), b_n.end(), 0.0);
    std::fill(m.begin(), m.end(), 0.0);
    weighted_residuals = 0.0;
  }
};

template <std::size_t N>
void check_lengths(const NuisanceEvaluation<N>& e) {
  const std::size_t n = e.partials.size();
  if (e.residuals.size() != n || e.weights.size() != n || e.observations.size() != n)
    internal_stop(fmt::format("an evaluation covers every observation in each list ({} partials, {} residuals, {} "
                              "weights, {} observations)",
                              n, e.residuals.size(), e.weights.size(), e.observations.size()));
}

template <std::size_t N>
bool all_zero(const std::array<double, 2 * N>& h) {
  return std::all_of(h.begin(), h.end(), [](double v) { return v == 0.0; });
}

template <std::size_t N>
void accumulate(NormalSystem<N>& sys, const NuisanceLayout& layout, const std::array<double, 2 * N>& h,
                const WeightMatrix& w, const std::array<double, 2>& r, std::span<const Entry> entries) {
  // W H column by column, then Hᵀ (W H) and Hᵀ W r.
  std::array<double, 2 * N> wh{};
  for (std::size_t i = 0; i < N; ++i) {
    wh[i] = w[0] * h[i] + w[1] * h[N + i];
    wh[N + i] = w[2] * h[i] + w[3] * h[N + i];
  }
  const double wr0 = w[0] * r[0] + w[1] * r[1];
  const double wr1 = w[2] * r[0] + w[3] * r[1];
  for (std::size_t j = 0; j < N; ++j) {
    for (std::size_t i = 0; i < N; ++i) sys.n_ss[j * N + i] += h[j] * wh[i] + h[N + j] * wh[N + i];
    sys.b_s[j] += h[j] * wr0 + h[N + j] * wr1;
  }
  sys.weighted_residuals += r[0] * wr0 + r[1] * wr1;
  for (const Entry& e : entries) {
    const std::size_t column = layout.groups[e.group].offset + e.position;
    for (std::size_t i = 0; i < N; ++i)
      sys.n_sn[column][i] += h[i] * (w[0] * e.d_ra + w[1] * e.d_dec) + h[N + i] * (w[2] * e.d_ra + w[3] * e.d_dec);
    sys.b_n[column] += weighted_dot(e.d_ra, e.d_dec, w, r[0], r[1]);
  }
  for (const Entry& e1 : entries)
    for (const Entry& e2 : entries) {
      if (e1.group != e2.group) continue;
      const std::size_t count = layout.groups[e1.group].count;
      sys.m[sys.square_offsets[e1.group] + e1.position * count + e2.position] +=
          weighted_dot(e2.d_ra, e2.d_dec, w, e1.d_ra, e1.d_dec);
    }
}

// The reduced system of one evaluation at the correction `delta`.
template <std::size_t N>
struct Reduced {
  std::array<double, N * N> s{};
  std::array<double, N> c{};
  double cost = 0.0;
};

// Forms `sys` from the evaluation `e` at `delta` with the priors (the
// orbit's centred on the seed, the stations' on zero) and eliminates the
// stations from it: S = N_ss - T N_snᵀ and c = b_s - T b_n with T = N_sn inv,
// station by station. None when a block's prior does not fit it or a
// station's block has no inverse.
template <std::size_t N>
std::optional<Reduced<N>> reduce(NormalSystem<N>& sys, const NuisanceLayout& layout,
                                 std::span<const std::unique_ptr<NuisanceBlock>> blocks, const NuisanceEvaluation<N>& e,
                                 const std::optional<std::array<double, N * N>>& prior,
                                 const std::array<double, N>& delta, std::vector<Entry>& entries) {
  check_lengths<N>(e);
  sys.clear();
  for (std::size_t i = 0; i < e.partials.size(); ++i) {
    if (all_zero<N>(e.partials[i])) continue;
    collect_entries(blocks, layout, e.observations[i], entries);
    accumulate<N>(sys, layout, e.partials[i], e.weights[i], e.residuals[i], entries);
  }
  double prior_cost = 0.0;
  if (prior) {
    for (std::size_t i = 0; i < N; ++i) {
      double pd = 0.0;
      for (std::size_t j = 0; j < N; ++j) {
        sys.n_ss[i * N + j] += (*prior)[i * N + j];
        pd += (*prior)[i * N + j] * delta[j];
      }
      sys.b_s[i] -= pd;
      prior_cost += delta[i] * pd;
    }
  }

  // The nuisance parameters are absolute values in every iteration, so b_n
  // takes nothing from their priors.
  for (std::size_t b = 0; b < blocks.size(); ++b)
    if (!add_prior(*blocks[b], b, layout, sys.square_offsets, sys.m)) return std::nullopt;
  for (std::size_t g = 0; g < layout.groups.size(); ++g) {
    const std::size_t count = layout.groups[g].count;
    const std::size_t at = sys.square_offsets[g];
    const auto inverse = gauss_jordan_inverse(std::span<const double>(sys.m).subspan(at, count * count), count, count);
    if (!inverse) return std::nullopt;
    std::copy(inverse->begin(), inverse->end(), sys.inv.begin() + static_cast<std::ptrdiff_t>(at));
  }

  // b_nᵀ inv b_n is what eliminating the stations takes off the cost.
  Reduced<N> out{sys.n_ss, sys.b_s, 0.0};
  double eliminated = 0.0;
  for (std::size_t g = 0; g < layout.groups.size(); ++g) {
    const std::size_t count = layout.groups[g].count;
    const std::size_t offset = layout.groups[g].offset;
    const double* inv = sys.inv.data() + sys.square_offsets[g];
    for (std::size_t a = 0; a < count; ++a) {
      std::array<double, N> t{};  // column a of T_G
      double inv_b = 0.0;
      for (std::size_t b = 0; b < count; ++b) {
        const double v = inv[b * count + a];
        for (std::size_t i = 0; i < N; ++i) t[i] += sys.n_sn[offset + b][i] * v;
        inv_b += inv[a * count + b] * sys.b_n[offset + b];
      }
      const std::array<double, N>& column = sys.n_sn[offset + a];
      for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = 0; j < N; ++j) out.s[i * N + j] -= t[i] * column[j];
        out.c[i] -= t[i] * sys.b_n[offset + a];
      }
      eliminated += sys.b_n[offset + a] * inv_b;
    }
  }
  // The cost that the step minimises, with the stations eliminated:
  // chi-square and the offsets' prior at their best given the orbit, plus the
  // orbit's prior. The raw chi-square, before the station offsets are taken
  // off, rises on the way from an orbit fitted without offsets to the
  // offset-corrected minimum.
  out.cost = sys.weighted_residuals - eliminated + prior_cost;
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

NuisanceLayout build_nuisance_layout(std::span<const std::unique_ptr<NuisanceBlock>> blocks) {
  NuisanceLayout layout;
  std::unordered_map<std::string, std::size_t> by_key;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    std::vector<std::size_t> sizes = blocks[b]->block_sizes();
    std::vector<std::string> keys;
    if (std::optional<std::vector<std::string>> given = blocks[b]->group_keys()) {
      keys = std::move(*given);
    } else {
      for (std::size_t j = 0; j < sizes.size(); ++j) keys.push_back(fmt::format("__b{}:s{}", b, j));
    }
    if (keys.size() != sizes.size())
      internal_stop(fmt::format("block {}: group_keys length must equal block_sizes length", b));
    layout.param_counts.push_back(blocks[b]->param_count());
    std::vector<NuisanceLayout::Placement> placements;
    placements.reserve(sizes.size());
    for (std::size_t j = 0; j < sizes.size(); ++j) {
      const auto [it, fresh] = by_key.try_emplace(keys[j], layout.groups.size());
      if (fresh) layout.groups.push_back(NuisanceLayout::Group{keys[j], 0, 0});
      NuisanceLayout::Group& g = layout.groups[it->second];
      placements.push_back(NuisanceLayout::Placement{it->second, g.count});
      g.count += sizes[j];
    }
    layout.placements.push_back(std::move(placements));
    layout.block_sizes.push_back(std::move(sizes));
  }
  for (NuisanceLayout::Group& g : layout.groups) {
    g.offset = layout.total;
    layout.total += g.count;
  }
  return layout;
}

std::optional<std::vector<double>> gauss_jordan_inverse(std::span<const double> matrix, std::size_t rows,
                                                        std::size_t cols) {
  if (rows != cols) internal_stop("inv requires square matrix");
  if (matrix.size() != rows * cols) internal_stop("inv requires rows times columns entries");
  const std::size_t n = rows;
  const std::size_t width = 2 * n;
  std::vector<double> aug(n * width, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    std::copy_n(matrix.begin() + static_cast<std::ptrdiff_t>(i * n), n, aug.begin() + static_cast<std::ptrdiff_t>(i * width));
    aug[i * width + n + i] = 1.0;
  }
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t pivot = j;
    double best = std::fabs(aug[j * width + j]);
    for (std::size_t i = j + 1; i < n; ++i) {
      const double v = std::fabs(aug[i * width + j]);
      if (v > best) {
        best = v;
        pivot = i;
      }
    }
    // A NaN pivot counts as singular: it would only spread NaN through
    // the fit.
    if (!(best >= kSingularPivot)) return std::nullopt;
    if (pivot != j)
      std::swap_ranges(aug.begin() + static_cast<std::ptrdiff_t>(pivot * width),
                       aug.begin() + static_cast<std::ptrdiff_t>((pivot + 1) * width),
                       aug.begin() + static_cast<std::ptrdiff_t>(j * width));
    const double p = aug[j * width + j];
    for (std::size_t c = 0; c < width; ++c) aug[j * width + c] /= p;
    for (std::size_t i = 0; i < n; ++i) {
      const double f = aug[i * width + j];
      if (i == j || f == 0.0) continue;
      for (std::size_t c = 0; c < width; ++c) aug[i * width + c] -= f * aug[j * width + c];
    }
  }
  std::vector<double> inverse(n * n);
  for (std::size_t i = 0; i < n; ++i)
    std::copy_n(aug.begin() + static_cast<std::ptrdiff_t>(i * width + n), n,
                inverse.begin() + static_cast<std::ptrdiff_t>(i * n));
  return inverse;
}

namespace {

// The iteration of `solve_with_nuisance`. With `refuse_rises` a step that
// raises the cost is refused and taken again damped; nine parameters always
// refuse such steps.
template <std::size_t N>
std::expected<NuisanceSolution<N>, OdError> iterate_with_nuisance(
    NuisanceEvaluator<N>& evaluator, std::span<const std::unique_ptr<NuisanceBlock>> blocks,
    std::uint64_t max_iterations, double convergence_tol, const std::optional<std::array<double, N * N>>& prior,
    bool refuse_rises) {
  using Vec = std::array<double, N>;
  using Mat = std::array<double, N * N>;
  const NuisanceLayout layout = build_nuisance_layout(blocks);
  if (max_iterations == 0) return std::unexpected(OdError{OdError::NoValidObservations{}});

  NormalSystem<N> sys(layout);    // of the accepted evaluation
  NormalSystem<N> fresh(layout);  // of the evaluation just made, until it is accepted
  std::vector<Entry> entries;
  std::vector<double> dn(layout.total, 0.0);
  Vec delta{};  // the correction evaluated
  Vec base{};   // the correction accepted
  Mat s{};
  Vec c{};
  double q = kNaN;
  bool converged = false;
  std::uint64_t k = 0;
  // Six parameters step by Gauss-Newton, undamped until a refused step
  // asks for damping; nine are damped from the start.
  double damping = N == 9 ? kFirstDamping : 0.0;
  double step_damping = damping;  // the damping of the step from `base`
  double previous_cost = kInf;    // the accepted evaluation's
  bool any_accepted = false;
  bool base_linearised = false;  // the accepted evaluation came from linearised predictions

  // The nuisance values given the orbit's step dx from the accepted
  // correction: dn = inv (b_n - N_snᵀ dx).
  const auto nuisance_given = [&](const Vec& dx) {
    for (std::size_t g = 0; g < layout.groups.size(); ++g) {
      const std::size_t count = layout.groups[g].count;
      const std::size_t offset = layout.groups[g].offset;
      const double* inv = sys.inv.data() + sys.square_offsets[g];
      for (std::size_t a = 0; a < count; ++a) {
        double v = 0.0;
        for (std::size_t b = 0; b < count; ++b) {
          double rhs = sys.b_n[offset + b];
          for (std::size_t i = 0; i < N; ++i) rhs -= sys.n_sn[offset + b][i] * dx[i];
          v += inv[a * count + b] * rhs;
        }
        dn[offset + a] = v;
      }
    }
  };
  const auto damped_step = [&](double lambda) -> std::optional<Vec> {
    Mat damped = s;
    for (std::size_t i = 0; i < N; ++i) damped[i * N + i] *= 1.0 + lambda;
    return solve_reduced<N>(damped, c);
  };
  // NOTE: an orbit's step is kept within half its distance from the origin
  // and half its speed, as the Levenberg-Marquardt solver keeps its own. On a
  // distant object's three nights over a month (42 AU) the undamped
  // six-parameter step from a start 1e-3 AU off can go beyond the speed of
  // light, where the fit without station offsets converges.
  const std::optional<std::array<double, 6>> reference = evaluator.reference_state();
  const auto limited = [&](Vec& step) {
    if (reference) lm_detail::limit_step<N>(step, *reference, base);
  };

  NuisanceEvaluation<N> e;
  bool settled = false;  // e is the settled evaluation at delta
  for (;;) {
    const bool exact_again = settled;  // the accepted correction, evaluated afresh
    if (!settled) {
      auto evaluated = evaluator.evaluate(delta);
      if (!evaluated) return std::unexpected(std::move(evaluated.error()));
      e = *evaluated;
    }
    settled = false;
    ++k;
    const std::optional<Reduced<N>> reduced = reduce<N>(fresh, layout, blocks, e, prior, delta, entries);
    if (!reduced) return std::unexpected(singular());
    const Mat& s_fresh = reduced->s;
    const Vec& c_fresh = reduced->c;
    const double cost = reduced->cost;

    if (refuse_rises || N == 9) {
      // NOTE: a step that raises the cost beyond rounding is refused: the
      // accepted correction stands and its step is taken again with three
      // times the damping (an undamped six-parameter step with the first
      // damping of nine), as the Levenberg-Marquardt solver refuses a step
      // without decrease. Kept whatever its cost, a step that overshoots on a
      // weakly determined arc (a comet on four nights with A1..A3) moves the
      // fit away from its minimum, and the cache-on covariance ends up to
      // 1.3 % off the minimum's. An exact evaluation of the accepted
      // correction (settle, refresh) replaces it whatever its cost.
      if (any_accepted && !exact_again && std::isfinite(previous_cost) &&
          !(cost - previous_cost <= kCostRiseAllowance * std::fabs(previous_cost))) {
        // NOTE: a trial evaluated exactly against an accepted evaluation
        // linearised about a cache built elsewhere compares two models: the
        // linearisation error can exceed the decrease still to be had, and
        // ever shorter steps, linearised about the trial's cache, would be
        // refused until the iterations ran out short of the minimum. The
        // accepted correction is evaluated exactly instead and the step taken
        // again from it, with the damping it had.
        if (base_linearised && !evaluator.linearised() && k < max_iterations) {
          if (std::optional<NuisanceEvaluation<N>> exact = evaluator.refresh(base)) {
            e = *exact;
            settled = true;
            delta = base;
            damping = step_damping;
            continue;
          }
        }
        damping = step_damping > 0.0 ? step_damping * kDampingFactor : kFirstDamping;
        step_damping = damping;
        std::optional<Vec> step = damped_step(damping);
        if (!step) return std::unexpected(singular());
        limited(*step);
        nuisance_given(*step);
        for (std::size_t i = 0; i < N; ++i) delta[i] = base[i] + (*step)[i];
        if (k == max_iterations) break;
        continue;
      }
    }
    std::swap(sys, fresh);
    s = s_fresh;
    c = c_fresh;
    base = delta;
    base_linearised = evaluator.linearised();
    any_accepted = true;

    // NOTE: the convergence measure is taken on the undamped Gauss-Newton step
    // of S even where the nine-parameter fit moves by the damped one: the
    // damped step is shorter by about 1 + λ per scaled component, and a fit
    // whose damping has grown would report convergence far from its minimum.
    Vec dx{};
    const Mat sym = symmetrize<N>(s);
    if (damping > 0.0) {
      const std::optional<Vec> step = damped_step(damping);
      if (!step) return std::unexpected(singular());
      dx = *step;
      step_damping = damping;
      const std::optional<Vec> gauss_newton = solve_reduced<N>(s, c);
      q = gauss_newton ? quadratic_form<N>(*gauss_newton, sym) : kNaN;
    } else {
      const std::optional<Vec> step = solve_reduced<N>(s, c);
      if (!step) return std::unexpected(singular());
      dx = *step;
      step_damping = 0.0;
      q = quadratic_form<N>(dx, sym);
    }
    limited(dx);

    // A minimum of approximate evaluations is not that of exact ones, and
    // their covariance is not inv(J^T W J) there: delta is evaluated exactly
    // and the iteration goes on from it while iterations remain, as the
    // Levenberg-Marquardt solver settles.
    if (q < convergence_tol && k < max_iterations) {
      std::array<double, N> diagonal{};
      for (std::size_t i = 0; i < N; ++i) diagonal[i] = sys.n_ss[i * N + i];
      if (std::optional<NuisanceEvaluation<N>> exact = evaluator.settle(delta, diagonal, sym)) {
        e = *exact;
        settled = true;
        continue;
      }
    }

    nuisance_given(dx);
    for (std::size_t i = 0; i < N; ++i) delta[i] += dx[i];

    if (q < convergence_tol) {
      converged = true;
      break;
    }
    // NOTE: an exact evaluation of the accepted correction (settle,
    // refresh) is no step, and its cost against the linearised one before
    // it compares two models: the damping stays as it is. Tripled there,
    // on a weak arc that a cache rebuilt every few steps follows, it would
    // stay above the weakest scaled curvature (about 1e-8 with A1..A3 on
    // two months), each step would go a few hundredths of the way along it,
    // and the fit would run its iterations out. A six-parameter fit whose
    // damping falls below the smallest steps by Gauss-Newton again.
    if (!exact_again && damping > 0.0) {
      damping = previous_cost > cost ? std::max(damping / kDampingFactor, kSmallestDamping)
                                     : std::min(damping * kDampingFactor, kLargestDamping);
      if (N == 6 && previous_cost > cost && damping == kSmallestDamping) damping = 0.0;
    }
    previous_cost = cost;
    if (k == max_iterations) break;
  }

  NuisanceSolution<N> out;
  // NOTE: the residuals and the covariance are those of the orbit returned,
  // from one more evaluation at the final correction (the state-transition
  // cache usually serves it), settled as a minimum is when the cache's reach
  // may have moved the covariance by more than 1 %. The accepted evaluation
  // lies one whole step behind: on a weak arc (a comet's five nights with
  // A1..A3 and two sites' offsets) a step too short to count for
  // convergence moves inv(S) by percents.
  auto last = evaluator.evaluate(delta);
  if (!last) return std::unexpected(std::move(last.error()));
  std::optional<Reduced<N>> at_end = reduce<N>(fresh, layout, blocks, *last, prior, delta, entries);
  if (!at_end) return std::unexpected(singular());
  {
    std::array<double, N> diagonal{};
    for (std::size_t i = 0; i < N; ++i) diagonal[i] = fresh.n_ss[i * N + i];
    if (std::optional<NuisanceEvaluation<N>> exact = evaluator.settle(delta, diagonal, symmetrize<N>(at_end->s))) {
      *last = *exact;
      at_end = reduce<N>(fresh, layout, blocks, *last, prior, delta, entries);
      if (!at_end) return std::unexpected(singular());
    }
  }
  // NOTE: a final S without inverse fails the fit, as the Levenberg-Marquardt
  // solver's does: a zero covariance reported as success would reach the
  // fitted orbit and every station's covariance.
  const std::optional<Mat> inverse = invert_reduced<N>(at_end->s);
  if (!inverse) return std::unexpected(singular());
  out.covariance = symmetrize<N>(*inverse);
  for (const double v : out.covariance)
    if (!std::isfinite(v)) return std::unexpected(singular());

  out.evaluation = *last;
  out.corrections.assign(last->partials.size(), std::array<double, 2>{});
  for (std::size_t i = 0; i < last->partials.size(); ++i)
    if (!all_zero<N>(last->partials[i]))
      out.corrections[i] = station_offset_correction(blocks, layout, dn, last->observations[i]);

  // Cov_G = inv_G + K C Kᵀ with K = inv_G N_sn[:, G]ᵀ, at the correction
  // returned.
  out.group_covariances.resize(layout.groups.size());
  for (std::size_t g = 0; g < layout.groups.size(); ++g) {
    const std::size_t count = layout.groups[g].count;
    const std::size_t offset = layout.groups[g].offset;
    const double* inv = fresh.inv.data() + fresh.square_offsets[g];
    std::vector<Vec> kc(count);  // rows of K, then of K C
    for (std::size_t a = 0; a < count; ++a) {
      Vec row{};
      for (std::size_t b = 0; b < count; ++b)
        for (std::size_t i = 0; i < N; ++i) row[i] += inv[a * count + b] * fresh.n_sn[offset + b][i];
      kc[a] = row;
    }
    std::vector<Vec> kck(count);
    for (std::size_t a = 0; a < count; ++a)
      for (std::size_t j = 0; j < N; ++j) {
        double v = 0.0;
        for (std::size_t i = 0; i < N; ++i) v += kc[a][i] * out.covariance[i * N + j];
        kck[a][j] = v;
      }
    std::vector<double>& cov = out.group_covariances[g];
    cov.assign(inv, inv + count * count);
    for (std::size_t a = 0; a < count; ++a)
      for (std::size_t b = 0; b < count; ++b) {
        double v = 0.0;
        for (std::size_t j = 0; j < N; ++j) v += kck[a][j] * kc[b][j];
        cov[a * count + b] += v;
      }
  }

  std::vector<StationBiasEstimate> all;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    std::vector<double> values;
    std::vector<std::vector<double>> covariances;
    const auto& sizes = layout.block_sizes[b];
    for (std::size_t j = 0; j < sizes.size(); ++j) {
      const NuisanceLayout::Placement& at = layout.placements[b][j];
      const NuisanceLayout::Group& g = layout.groups[at.group];
      for (std::size_t t = 0; t < sizes[j]; ++t) values.push_back(dn[g.offset + at.offset + t]);
      std::vector<double> part(sizes[j] * sizes[j]);
      const std::vector<double>& cov = out.group_covariances[at.group];
      for (std::size_t r = 0; r < sizes[j]; ++r)
        for (std::size_t col = 0; col < sizes[j]; ++col)
          part[r * sizes[j] + col] = cov[(at.offset + r) * g.count + at.offset + col];
      covariances.push_back(std::move(part));
    }
    std::vector<StationBiasEstimate> estimates = blocks[b]->bias_estimates(values, covariances);
    std::move(estimates.begin(), estimates.end(), std::back_inserter(all));
  }
  out.estimates = merge_station_bias_estimates(all);
  out.delta = delta;
  out.nuisance = std::move(dn);
  out.iterations = k;
  out.last_update_norm = q;
  out.converged = converged;
  return out;
}

}  // namespace

template <std::size_t N>
std::expected<NuisanceSolution<N>, OdError> solve_with_nuisance(
    NuisanceEvaluator<N>& evaluator, std::span<const std::unique_ptr<NuisanceBlock>> blocks,
    std::uint64_t max_iterations, double convergence_tol, const std::optional<std::array<double, N * N>>& prior) {
  auto solved = iterate_with_nuisance<N>(evaluator, blocks, max_iterations, convergence_tol, prior, false);
  if (solved || N == 9) return solved;
  // NOTE: six parameters step undamped whatever a step does to the cost: in
  // a curved valley (a distant object's three nights over a month) refusing
  // the steps that raise it makes each later step go a few hundredths of the
  // way, and fits that converge in under ten iterations run 100 out. Where
  // such steps diverge instead (two sites' short arcs of 10 to 16 rows from
  // an initial orbit of outlying rows: 1e4 AU out after 22 steps, where the
  // normal matrix has no inverse or the light speed is passed, though the
  // fit without offsets converges), the fit starts again from the seed
  // refusing them. The first failure stands when that fails too.
  auto again = iterate_with_nuisance<N>(evaluator, blocks, max_iterations, convergence_tol, prior, true);
  return again ? std::move(again) : std::move(solved);
}

std::array<double, 2> station_offset_correction(std::span<const std::unique_ptr<NuisanceBlock>> blocks,
                                                const NuisanceLayout& layout, std::span<const double> values,
                                                const NuisanceObservation& observation) {
  if (values.size() != layout.total)
    internal_stop(fmt::format("one value per nuisance parameter ({} values, {} parameters)", values.size(),
                              layout.total));
  std::vector<Entry> entries;
  collect_entries(blocks, layout, observation, entries);
  std::array<double, 2> out{};
  for (const Entry& e : entries) {
    const double v = values[layout.groups[e.group].offset + e.position];
    out[0] += e.d_ra * v;
    out[1] += e.d_dec * v;
  }
  return out;
}

namespace {

// Takes the fitted station offsets off one residual record, keeping its
// along- and cross-track parts in step with it.
void correct_record(OpticalResidual& rec, const std::array<double, 2>& correction, const NuisanceObservation& seen,
                    const WeightMatrix& w) {
  rec.ra -= correction[0];
  rec.dec -= correction[1];
  rec.chi2 = weighted_chi2(rec.ra, rec.dec, w);
  rec.probability = tavik::chi2_tail_probability(2, rec.chi2);
  if (rec.track_kind == 2 || !seen.rates) return;
  const double e = seen.rates->first;
  const double n = seen.rates->second;
  const double s = std::sqrt(e * e + n * n);
  const double te = e / s, tn = n / s;
  rec.along = rec.ra * te + rec.dec * tn;
  rec.cross = rec.dec * te - rec.ra * tn;
}

}  // namespace

void take_off_station_offsets(const FittedStationOffsets& offsets, std::span<const NuisanceObservation> seen,
                              std::span<const WeightMatrix> weights, std::span<OpticalResidual> records) {
  if (offsets.values.empty()) return;
  if (seen.size() != records.size() || weights.size() != records.size())
    internal_stop(fmt::format("one observation and weight per residual record ({} records, {} observations, {} "
                              "weights)",
                              records.size(), seen.size(), weights.size()));
  const NuisanceLayout layout = build_nuisance_layout(offsets.blocks);
  for (std::size_t k = 0; k < records.size(); ++k) {
    const std::array<double, 2> d = station_offset_correction(offsets.blocks, layout, offsets.values, seen[k]);
    if (d[0] != 0.0 || d[1] != 0.0) correct_record(records[k], d, seen[k], weights[k]);
  }
}

std::optional<double> chi2_with_best_offsets(std::span<const std::unique_ptr<NuisanceBlock>> blocks,
                                             std::span<const NuisanceObservation> seen,
                                             std::span<const WeightMatrix> weights,
                                             std::span<const OpticalResidual> records,
                                             std::span<const std::uint8_t> kept) {
  if (seen.size() != records.size() || weights.size() != records.size() || kept.size() != records.size())
    internal_stop(fmt::format("one observation, weight and selection per residual record ({} records, {} "
                              "observations, {} weights, {} selections)",
                              records.size(), seen.size(), weights.size(), kept.size()));
  const NuisanceLayout layout = build_nuisance_layout(blocks);
  std::vector<std::size_t> square_offsets(layout.groups.size());
  std::size_t squares = 0;
  for (std::size_t g = 0; g < layout.groups.size(); ++g) {
    square_offsets[g] = squares;
    squares += layout.groups[g].count * layout.groups[g].count;
  }
  // Per station, M = sum Jᵀ W J and b = sum Jᵀ W r over its kept rows.
  std::vector<double> m(squares, 0.0), b(layout.total, 0.0);
  std::vector<Entry> entries;
  double chi2 = 0.0;
  for (std::size_t k = 0; k < records.size(); ++k) {
    if (kept[k] == 0) continue;
    const double r0 = records[k].ra, r1 = records[k].dec;
    const WeightMatrix& w = weights[k];
    chi2 += weighted_dot(r0, r1, w, r0, r1);
    collect_entries(blocks, layout, seen[k], entries);
    for (const Entry& e : entries) b[layout.groups[e.group].offset + e.position] += weighted_dot(e.d_ra, e.d_dec, w, r0, r1);
    for (const Entry& e1 : entries)
      for (const Entry& e2 : entries)
        if (e1.group == e2.group)
          m[square_offsets[e1.group] + e1.position * layout.groups[e1.group].count + e2.position] +=
              weighted_dot(e2.d_ra, e2.d_dec, w, e1.d_ra, e1.d_dec);
  }
  for (std::size_t k = 0; k < blocks.size(); ++k)
    if (!add_prior(*blocks[k], k, layout, square_offsets, m)) return std::nullopt;
  // The best offsets (M + P)^-1 b take bᵀ (M + P)^-1 b off the chi-square,
  // their prior's cost counted.
  for (std::size_t g = 0; g < layout.groups.size(); ++g) {
    const std::size_t count = layout.groups[g].count;
    const std::size_t offset = layout.groups[g].offset;
    const auto inverse =
        gauss_jordan_inverse(std::span<const double>(m).subspan(square_offsets[g], count * count), count, count);
    if (!inverse) return std::nullopt;
    for (std::size_t r = 0; r < count; ++r)
      for (std::size_t c = 0; c < count; ++c) chi2 -= b[offset + r] * (*inverse)[r * count + c] * b[offset + c];
  }
  return chi2;
}

template <std::size_t N>
std::expected<NuisanceEvaluation<N>, OdError> OrbitNuisanceEvaluator<N>::evaluate(const std::array<double, N>& delta) {
  auto predicted = predict_observations<N>(problem_, delta);
  if (!predicted) return std::unexpected(std::move(predicted.error()));
  if (!predicted->from_cache) ++fresh_;
  linearised_ = predicted->from_cache;
  auto optical = optical_residuals<N>(*predicted, problem_.observations, problem_.object_id, problem_.ra,
                                      problem_.dec, problem_.weights);
  if (!optical) return std::unexpected(std::move(optical.error()));
  const std::size_t n = problem_.observations.size();
  observations_.resize(n);
  std::size_t left_out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::optional<EphemerisRowView> view = ephemeris_row_view(predicted->ephemeris, i);
    if (!view) internal_stop(fmt::format("prediction row {} present", i));
    const CartesianState<double>& row = *view->row;
    observations_[i].rates = std::pair{row.velocity[1] * std::cos(row.position[2]), row.velocity[2]};
    observations_[i].code = std::get<OpticalObservation>(problem_.observations[i].measurement).stn;
    if (all_zero<N>(optical->partials[i])) ++left_out;
  }
  StagedEvaluation<N> staged;
  staged.left_out = left_out;
  stage_predictions<N>(problem_, std::move(staged), std::move(*optical), std::move(*predicted), delta);
  on_step_accepted<N>(problem_, delta);
  const OpticalResiduals<N>& accepted = *problem_.accepted;
  return NuisanceEvaluation<N>{accepted.partials, accepted.residuals, problem_.weights, observations_};
}

template <std::size_t N>
std::optional<NuisanceEvaluation<N>> OrbitNuisanceEvaluator<N>::settle(const std::array<double, N>& delta,
                                                                     const std::array<double, N>& column_information,
                                                                     const std::array<double, N * N>& information) {
  if (!answer_wants_fresh_evaluation<N>(problem_, delta, column_information, information, answer_))
    return std::nullopt;
  return refresh(delta);
}

template <std::size_t N>
std::optional<NuisanceEvaluation<N>> OrbitNuisanceEvaluator<N>::refresh(const std::array<double, N>& delta) {
  problem_.use_stm_cache = false;
  auto fresh = evaluate(delta);
  problem_.use_stm_cache = true;
  if (!fresh) return std::nullopt;
  return *fresh;
}

template <std::size_t N>
std::expected<LmFitResult<N>, OdError> fit_step_with_nuisance(SolveInputs<N> inputs, const EphemerisData& data,
                                                              const OdConfig& config) {
  const StateHead reference = inputs.reference;
  const std::optional<std::array<double, N * N>> prior = std::move(inputs.prior);
  const std::span<const std::unique_ptr<NuisanceBlock>> blocks = inputs.blocks;
  const SolveAnswer answer = inputs.answer;
  FitProblem<N> problem = new_fit_problem<N>(std::move(inputs), data, config);
  OrbitNuisanceEvaluator<N> evaluator(problem, answer);
  auto solved = solve_with_nuisance<N>(evaluator, blocks, config.max_iterations, config.convergence_tol, prior);
  if (!solved) return std::unexpected(std::move(solved.error()));
  if (!problem.accepted) return std::unexpected(OdError{OdError::NoValidObservations{}});

  OpticalResiduals<N>& optical = *problem.accepted;
  for (std::size_t i = 0; i < solved->corrections.size(); ++i) {
    const std::array<double, 2>& d = solved->corrections[i];
    if (d[0] == 0.0 && d[1] == 0.0) continue;
    OpticalResidual& rec = optical.records[i];
    correct_record(rec, d, solved->evaluation.observations[i], problem.weights[i]);
    optical.residuals[i] = {rec.ra, rec.dec};
    optical.chi2[i] = rec.chi2;
  }
  LmSolution<N> solution;
  solution.x = solved->delta;
  solution.covariance = solved->covariance;
  solution.iterations = solved->iterations;
  solution.last_update_norm = solved->last_update_norm;
  solution.converged = solved->converged;
  if (!solved->converged) solution.stop = OdError::FitStop::iteration_limit;
  auto out = lm_fit_result<N>(problem, reference, solution);
  if (!out) return out;
  if (!solved->estimates.empty()) out->station_biases = std::move(solved->estimates);
  out->station_offsets = std::move(solved->nuisance);
  return out;
}

#define VORNALIS_NUISANCE(N)                                                                                        \
  template class OrbitNuisanceEvaluator<N>;                                                                         \
  template std::expected<NuisanceSolution<N>, OdError> solve_with_nuisance<N>(                                      \
      NuisanceEvaluator<N>&, std::span<const std::unique_ptr<NuisanceBlock>>, std::uint64_t, double,                \
      const std::optional<std::array<double, N * N>>&);                                                             \
  template std::expected<LmFitResult<N>, OdError> fit_step_with_nuisance<N>(SolveInputs<N>, const EphemerisData&,  \
                                                                            const OdConfig&);

VORNALIS_NUISANCE(6)
VORNALIS_NUISANCE(9)

#undef VORNALIS_NUISANCE

}  // namespace vornalis
