#include "mixture_tree.hpp"
#include "normal_quadrature.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>

#include "tavik/linalg/eigen.hpp"
#include "tavik/linalg/generic.hpp"
#include "vornalis/events/impacts/agm.hpp"
#include "vornalis/events/impacts/component.hpp"

namespace vornalis::mixture_detail {

namespace {

// The span of the standard normal across the residual's direction that the
// quadrature covers (below 2e-9 of the measure lies beyond), its first
// panels and its tolerance, relative to the probability.
constexpr double kAcrossReach = 6.0;
constexpr std::size_t kAcrossSpans = 12;
constexpr double kAcrossTolerance = 1e-6;

// The components across the residual of a picture whose nodes are each
// state's own conic at the start: the rest's direction that bends most, y
// (standard normal), and the components N(y g, rest), rest = p - g g^T (g the
// state's regression on y); together they are the parent Gaussian exactly.
// None where the rest has no spread along that direction.
struct AcrossTheResidual {
  Vector6 g{};
  Matrix6 rest{};
};

std::optional<AcrossTheResidual> across_split(const SecondOrderPicture& picture, const Matrix6& p) noexcept {
  Matrix6 spread = p;
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) spread[i * 6 + j] -= picture.conditioned[i] * picture.conditioned[j];
  const Matrix6 form = target_plane_second_order(picture.linear, picture.point.hessians, spread).split_form;
  const Vector6 v = tavik::power_iteration_6x6(mul_6x6(form, spread), 200, 1e-12).vector;
  const double sigma2 = quadratic_form_6(v, spread);
  if (!(sigma2 > 0.0) || !std::isfinite(sigma2)) return std::nullopt;
  const Vector6 sv = tavik::mat_vec_6x6(spread, v);
  AcrossTheResidual out;
  for (std::size_t k = 0; k < 6; ++k) out.g[k] = sv[k] / std::sqrt(sigma2);
  out.rest = p;
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) out.rest[i * 6 + j] -= out.g[i] * out.g[j];
  return out;
}

// The picture's probability of the component at y, read through the
// picture moved to its mean.
double component_across(const SecondOrderPicture& picture, const AcrossTheResidual& across, double y) noexcept {
  Vector6 offset{};
  for (std::size_t k = 0; k < 6; ++k) offset[k] = y * across.g[k];
  return picture_probability(picture, offset, across.rest);
}

// The probability of N(0, p) through a picture whose nodes are each state's
// own conic at the start, the bend its conditioning leaves taken across as
// well: the components across the residual integrated over y, each read
// through the picture moved to its mean. None where a component's reading
// is not finite.
std::optional<MixtureProbability> across_the_residual(const SecondOrderPicture& picture, const Matrix6& p) noexcept {
  const std::optional<AcrossTheResidual> across = across_split(picture, p);
  if (!across) return std::nullopt;
  // NOTE: y is taken by the adaptive rule, not by a fixed normal rule: where
  // the rest's direction is the long axis of a line that only touches the
  // disc, the probability given y is a peak a fraction of a sigma wide, which
  // twenty Gauss-Hermite nodes step over (they read 0.0004 for 0.078).
  std::uint32_t count = 0;
  const auto given = [&](double y) {
    ++count;
    return 0.3989422804014327 * std::exp(-0.5 * y * y) * component_across(picture, *across, y);
  };
  std::array<std::array<double, 2>, kAcrossSpans> spans{};
  const double width = 2.0 * kAcrossReach / static_cast<double>(kAcrossSpans);
  for (std::size_t i = 0; i < kAcrossSpans; ++i)
    spans[i] = {-kAcrossReach + width * static_cast<double>(i), -kAcrossReach + width * static_cast<double>(i + 1)};
  const double value = impacts_detail::adaptive_nested(given, std::span<const std::array<double, 2>>(spans),
                                                       kAcrossTolerance);
  if (!std::isfinite(value)) return std::nullopt;
  return MixtureProbability{std::min(std::max(value, 0.0), 1.0), count};
}

// The same by the three-point Gauss-Hermite rule in y (nodes 0 and +-sqrt(3),
// weights 2/3 and 1/6): three components, a first look at what the bend
// across moves. NaN where a reading is not finite.
double across_the_residual_at_three(const SecondOrderPicture& picture, const Matrix6& p) noexcept {
  const std::optional<AcrossTheResidual> across = across_split(picture, p);
  if (!across) return std::numeric_limits<double>::quiet_NaN();
  const double root3 = std::sqrt(3.0);
  return (4.0 * component_across(picture, *across, 0.0) + component_across(picture, *across, -root3) +
          component_across(picture, *across, root3)) /
         6.0;
}

}  // namespace

// NOTE: a record read through each state's own conic at the start takes the
// bend along its conditioning direction exactly, to every order: each node
// of its quadrature is that state's exact map to the pass. Only the bend
// across that direction, the conditioning's residual, enters by its
// moments. Where the residual is below the threshold the record is its own
// leaf, its second order the mixture's answer; split anyway, its
// components' pictures, moved from where their jets were taken along a line
// that bends by thousands of its widths, miss part of what their Gaussians
// carry, and more at every level. Where it is not, the bend across is taken
// by components along it read through the same conics, which need no runs:
// a split into three along it, corrected on the parent's picture, keeps the
// parent's second order and its error (the components' pictures read the
// narrowed bend as the components' own records do), and its centre narrows
// by 0.87 a level where a bend of tens of widths needs a tenth.
bool reads_start_conics(const MixtureNode& node) noexcept {
  return node.picture.start_conic && node.record.ip_second_order && node.record.conditioning_residual;
}

MixtureProbability start_conic_answer(const MixtureNode& node, double threshold) noexcept {
  const MixtureProbability second{*node.record.ip_second_order, 1};
  if (*node.record.conditioning_residual < threshold) return second;
  return across_the_residual(node.picture, node.covariance).value_or(second);
}

namespace {

// Draws of the record's own conics, the exact map the quadratures read, and
// the hits below which their share decides nothing by itself: at p = 0.004
// (200 hits) a standard error of 7 %, in about 0.05 s.
constexpr std::uint64_t kConicDraws = 50000;
constexpr double kDecisiveHits = 200.0;

// The most draws of the record's own conics one refinement takes. Each draw
// is the exact map of one state, a few thousand instructions, where the
// quadrature across the residual reads thousands of components, each a
// quadrature of its own (29 and 16 G instructions on lines tangent to the
// limb at 1.5 km/s from 2.3 Earth radii, where the whole call with these
// draws takes 0.26 and 1.5 G).
constexpr std::uint64_t kMostConicDraws = 1000000;

// Draws of the same proposal as `first` (drawn from kConicDrawSeed, shifted
// by `about`) taken further, joined to those already drawn until their
// standard error is within kAcceptedChange of their share (the precision at
// which the method accepts an answer) or kMostConicDraws are drawn. Each
// batch is as many draws as the standard error so far says are still
// wanted (it falls as one over the root of the count), from a seed of its
// own so that none repeats a draw already made; a second batch is drawn
// only where the first fell short by chance. A tail of 1e-5 to 1e-7 on a
// slow pass, drawn about its most likely hit, has a standard error of 3 to
// 4 % in 50,000 draws; a share of 0.004 drawn plainly, 7 %.
HitFraction drawn_further(const StartConic& conic, const Matrix6& p, Frame axes, const std::array<double, 3>& extra,
                          const HitFraction& first, const std::array<double, 6>& about = {}) noexcept {
  HitFraction all = first;
  double sum = all.p * static_cast<double>(all.n);
  double variance = std::pow(all.standard_error * static_cast<double>(all.n), 2);  // of the sum
  for (std::uint64_t seed = kConicDrawSeed + 1; all.n < kMostConicDraws && all.standard_error > kAcceptedChange * all.p;
       ++seed) {
    const double short_by = all.standard_error / (kAcceptedChange * all.p);
    const double wanted = std::min(static_cast<double>(kMostConicDraws),
                                   std::ceil(static_cast<double>(all.n) * short_by * short_by));
    const std::uint64_t count = std::max(static_cast<std::uint64_t>(wanted), all.n + 1) - all.n;
    const HitFraction more = start_conic_hit_fraction(conic, p, axes, extra, count, about, seed);
    all.n += more.n;
    all.hits += more.hits;
    sum += more.p * static_cast<double>(more.n);
    variance += std::pow(more.standard_error * static_cast<double>(more.n), 2);
    all.p = sum / static_cast<double>(all.n);
    all.standard_error = std::sqrt(variance) / static_cast<double>(all.n);
  }
  return all;
}

// A share too rare for the plain draws to see (a tail of 1e-5 to 1e-7 gives
// them a hit or none), drawn where it lies: the draws of the record's own
// conics about the most likely state that hits, in the plane of the
// conditioning direction and the residual's (start_conic_nearest_hit),
// weighted back to the Gaussian. Where they hit often enough to decide,
// second order stands if they move it by at most kAcceptedChange, its
// error that move plus their 95 % half-width; else their share is the
// answer, its error their half-width plus kAcceptedChange of it. None where
// no state within reach hits or the draws about it hit too rarely; the
// quadrature then decides.
//
// NOTE: the error adds kAcceptedChange of the share to the draws' noise:
// the draws see the conics' map exactly but not what it leaves out beyond
// the field's change of each state's periapsis or edge (the other bodies'
// tides over a bound state's way in among it). On tails at 1.2 km/s from
// 2.6 Earth radii, whose hits are bound states, the field's J2 to J4 raise
// the truth by 14 and 17 %; the draws read 1.01 and 0.99 of it. How far
// they moved second order (seven times the answer there) measures second
// order, not the draws, and would make the error a bound no reader can use.
std::optional<RefinedAnswer> refine_in_the_tail(const MixtureNode& root, Frame axes,
                                                const MixtureProbability& kept) noexcept {
  const std::optional<AcrossTheResidual> across = across_split(root.picture, root.covariance);
  if (!across) return std::nullopt;
  const StartConic& conic = *root.picture.start_conic;
  const auto hits = start_conic_nearest_hit(conic, root.covariance, axes, root.picture.conditioned, across->g);
  if (!hits) return std::nullopt;
  // Draws that would hit fewer than kDecisiveHits times at kMostConicDraws
  // at their first rate are not taken further: they would decide nothing.
  const HitFraction first =
      start_conic_hit_fraction(conic, root.covariance, axes, root.picture.extra, kConicDraws, *hits);
  if (static_cast<double>(first.hits * (kMostConicDraws / kConicDraws)) < kDecisiveHits) return std::nullopt;
  const HitFraction tail = drawn_further(conic, root.covariance, axes, root.picture.extra, first, *hits);
  if (static_cast<double>(tail.hits) < kDecisiveHits) return std::nullopt;
  const double half_width = 1.96 * tail.standard_error;
  const double change = std::fabs(tail.p - kept.probability);
  if (accepted(change, tail.p, kept.probability)) return RefinedAnswer{kept, change + half_width};
  return RefinedAnswer{MixtureProbability{tail.p, 1}, half_width + kAcceptedChange * tail.p};
}

// Draws of the record's own conics that hit often enough to decide and
// disagree with second order, taken further (drawn_further): second order
// where they then agree with it, else their share, its error their 95 %
// half-width.
RefinedAnswer decided_by_more_draws(const MixtureNode& root, Frame axes, const HitFraction& first,
                                    const MixtureProbability& kept) noexcept {
  const HitFraction draws = drawn_further(*root.picture.start_conic, root.covariance, axes, root.picture.extra, first);
  if (const auto answer = agreeing(draws, {kept})) return *answer;
  return RefinedAnswer{MixtureProbability{draws.p, 1}, 1.96 * draws.standard_error};
}

}  // namespace

// A record read through each state's own conics at the start, refined
// across its conditioning residual, the cheapest look first: three
// components across (where they move the answer by at most
// kAcceptedChange, the record keeps its second order); then, where the
// draws of its own conics hit often enough to decide, second order if they
// agree with it, else more of them (decided_by_more_draws); where they hit
// too rarely, draws about the states that hit (refine_in_the_tail); then
// the quadrature across the residual, accepted where it agrees with second
// order, else the one of the two the draws agree with, else the draws' own
// share.
//
// NOTE: the quadrature reads each component across the residual through the
// record's conics moved to its mean to first order in the state; on lines
// tangent to the limb at 3 km/s from 3 Earth radii (residual 0.4 to 0.8)
// that reading puts the probability 4 to 30 times too high, while second
// order there is within 3 %. Neither answer can vouch for itself; the draws
// of the exact map can, where they hit.
RefinedAnswer refine_across_the_residual(const MixtureNode& root, Frame axes, double second) noexcept {
  const MixtureProbability kept{second, 1};
  // Three components across: where they move nothing, neither does the
  // quadrature's hundreds (on the 10 R lines from inside the well, 8 s
  // where second order takes 10 ms).
  const double glance = across_the_residual_at_three(root.picture, root.covariance);
  if (accepted(std::fabs(glance - second), glance, second)) return RefinedAnswer{kept, std::fabs(glance - second)};
  const HitFraction draws =
      start_conic_hit_fraction(*root.picture.start_conic, root.covariance, axes, root.picture.extra, kConicDraws);
  if (static_cast<double>(draws.hits) >= kDecisiveHits) {
    if (const auto answer = agreeing(draws, {kept})) return *answer;
    return decided_by_more_draws(root, axes, draws, kept);
  }
  if (const auto answer = refine_in_the_tail(root, axes, kept)) return *answer;
  const std::optional<MixtureProbability> across = across_the_residual(root.picture, root.covariance);
  if (!across) return RefinedAnswer{kept};
  const double refined = across->probability;
  if (accepted(std::fabs(refined - second), refined, second)) return RefinedAnswer{*across, std::fabs(refined - second)};
  if (const auto answer = agreeing(draws, {*across, kept})) return *answer;
  return RefinedAnswer{MixtureProbability{draws.p, 1}, 1.96 * draws.standard_error};
}

}  // namespace vornalis::mixture_detail
