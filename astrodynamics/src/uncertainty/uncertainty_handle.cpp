/*
 * Evaluates an orbit's covariance at an output epoch in two steps: locate_epoch turns orbit and
 * epoch indices into a ResolvedEpoch, and covariance_at computes the matrix that its kind calls
 * for. Orbits refer by index to a chain of sensitivity tables, and mixtures_ is indexed like
 * chains_. A ResolvedEpoch holds plain pointers into those tables, so it must not outlive them.
 * The linear, higher-order and mixture paths all finish in tagged(), which adds the quality
 * verdict and the chain's basis.
 */
#include "vornalis/uncertainty/uncertainty_handle.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

namespace vornalis {
namespace {

// Ascending, stable, and a comparison with a NaN counts as "not less", so
// NaNs stay where the scan leaves them rather than making the order undefined
// (std::sort and std::stable_sort require a strict weak order).
void insertion_sort(std::span<double> v) noexcept {
  // With {3, NaN, 1} nothing moves: both NaN < 3 and 1 < NaN are false, so the 1 stays behind the
  // NaN.
  for (std::size_t i = 1; i < v.size(); ++i)
    for (std::size_t j = i; j > 0 && v[j] < v[j - 1]; --j) std::swap(v[j], v[j - 1]);
}

// Sorts the halves recursively, merges them into scratch and copies back. scratch must be at least
// as long as v and must not overlap it.
void merge_sort(std::span<double> v, std::span<double> scratch) noexcept {
  if (v.size() <= 20) {
    insertion_sort(v);
    return;
  }
  const std::size_t mid = v.size() / 2;
  merge_sort(v.first(mid), scratch.first(mid));
  merge_sort(v.subspan(mid), scratch.subspan(mid));
  // The right half wins only when strictly smaller, so equal values keep their order; a NaN on
  // either side makes the test false and the left element goes first.
  std::size_t i = 0, j = mid, out = 0;
  while (i < mid && j < v.size()) scratch[out++] = v[j] < v[i] ? v[j++] : v[i++];
  while (i < mid) scratch[out++] = v[i++];
  while (j < v.size()) scratch[out++] = v[j++];
  std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(v.size()), v.begin());
}

// A failed quality check does not withhold the matrix: the caller gets it with the verdict and the
// smallest eigenvalue beside it.
TaggedCovariance tagged(const Matrix6& matrix, ResolvedKind kind, const SensitivityTables& chain) {
  TaggedCovariance out;
  const CovarianceQualityCheck q = covariance_quality(matrix);
  out.quality = q.failed ? CovarianceQuality::Failed : CovarianceQuality::Passed;
  out.quality_min_eig = q.min_eigenvalue;
  out.kind = kind;
  out.matrix = matrix;
  out.origin = chain.origin;
  out.frame = chain.frame;
  return out;
}

std::expected<TaggedCovariance, UncertaintyError> linear(const SensitivityTables& chain, std::size_t k) {
  if (!chain.initial_covariance) return std::unexpected(UncertaintyError{UncertaintyError::NoInitialCovariance{}});
  if (k >= chain.stms.size()) return std::unexpected(UncertaintyError{UncertaintyError::NoStm{}});
  return tagged(congruence_6x6(chain.stms[k], *chain.initial_covariance), ResolvedKind::Linear,
                chain);
}

// Reads at.chain without a null test; covariance_at has already turned a null chain away.
std::expected<TaggedCovariance, UncertaintyError> mixture(const ResolvedEpoch& at) {
  if (at.components == nullptr || at.components->empty())
    return std::unexpected(UncertaintyError{UncertaintyError::MixtureEmpty{}});
  const SensitivityTables& chain = *at.chain;
  const std::vector<MixtureComponent>& parts = *at.components;
  // Means and covariances can only be summed in one basis, and the result is labelled with the
  // chain's, so a single component in another frame or origin refuses the whole mixture.
  for (const MixtureComponent& c : parts)
    if (c.frame != chain.frame || c.origin != chain.origin)
      return std::unexpected(
          UncertaintyError{UncertaintyError::BasisMismatch{c.frame, c.origin, chain.frame, chain.origin}});

  double total = -0.0;
  for (const MixtureComponent& c : parts) total += c.weight;
  // Weights need not sum to one, since total divides them out below. A zero, negative, infinite or
  // NaN total cannot serve as a divisor and is reported like an empty mixture.
  if (!(std::isfinite(total) && total > 0.0))
    return std::unexpected(UncertaintyError{UncertaintyError::MixtureEmpty{}});

  Vector6 mean{};
  for (const MixtureComponent& c : parts)
    for (int i = 0; i < 6; ++i) mean[i] += c.weight * c.mean[i];
  for (double& m : mean) m /= total;

  // Weighted covariances plus the spread of the means about the common mean. In one dimension,
  // weights 1 and 3 with means 0 and 4 give mean 12 / 4 = 3, and the spread adds 0.25 * 9 + 0.75 *
  // 1 = 3.
  Matrix6 matrix{};
  for (const MixtureComponent& c : parts) {
    const double w = c.weight / total;
    Vector6 d;
    for (int i = 0; i < 6; ++i) d[i] = c.mean[i] - mean[i];
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) matrix[i * 6 + j] += w * (c.covariance[i * 6 + j] + d[i] * d[j]);
  }
  return tagged(matrix, ResolvedKind::Mixture, chain);
}

}  // namespace

// Half the median grid spacing, but at least 0.5. Grid 0, 4, 8, 20 has spacings 4, 4, 12, median
// 4, tolerance 2. For an even number of spacings the upper of the two middle ones is taken.
double mixture_epoch_tolerance(std::span<const double> grid) {
  if (grid.size() < 2) return 0.5;
  const std::size_t m = grid.size() - 1;
  // One allocation serves twice: the first m entries hold the spacings, the last m are the merge
  // scratch.
  std::vector<double> spacing(2 * m);
  const std::span<double> diffs(spacing.data(), m);
  for (std::size_t i = 0; i < m; ++i) diffs[i] = std::fabs(grid[i + 1] - grid[i]);
  merge_sort(diffs, std::span<double>(spacing.data() + m, m));
  const double median = diffs[m / 2];
  // std::max(NaN, 0.5) returns its first argument, so without this test a NaN would become the
  // tolerance.
  if (std::isnan(median)) return 0.5;
  return std::max(median * 0.5, 0.5);
}

std::size_t UncertaintyHandle::n_epochs(std::size_t orbit) const noexcept {
  return orbit < orbits_.size() ? orbits_[orbit].n_epochs : 0;
}

// The tests run in this order because each one guards the next access: orbit in range, chain index
// present, index within chains_.
const SensitivityTables* UncertaintyHandle::chain(std::size_t orbit) const noexcept {
  if (orbit >= orbits_.size() || !orbits_[orbit].chain || *orbits_[orbit].chain >= chains_.size()) return nullptr;
  return &chains_[*orbits_[orbit].chain];
}

// The slice is clipped to the epochs the chain holds: first 8 and n_epochs 5 on a chain of 10
// yield two epochs.
std::span<const double> UncertaintyHandle::grid_epochs(std::size_t orbit) const noexcept {
  const SensitivityTables* c = chain(orbit);
  if (c == nullptr) return {};
  const OrbitChainSlice& slice = orbits_[orbit];
  if (slice.first >= c->epochs.size()) return {};
  return std::span<const double>(c->epochs).subspan(slice.first,
                                                    std::min(slice.n_epochs, c->epochs.size() - slice.first));
}

std::expected<ResolvedEpoch, IndexOutOfRange> UncertaintyHandle::locate_epoch(std::size_t orbit,
                                                                               std::size_t epoch) const {
  return locate(orbit, epoch, std::nullopt);
}

std::expected<ResolvedEpoch, IndexOutOfRange> UncertaintyHandle::locate_epoch(std::size_t orbit, std::size_t epoch,
                                                                               double mixture_tolerance) const {
  return locate(orbit, epoch, mixture_tolerance);
}

std::expected<ResolvedEpoch, IndexOutOfRange> UncertaintyHandle::locate(std::size_t orbit, std::size_t epoch,
                                                                        std::optional<double> mixture_tolerance) const {
  if (orbit >= orbits_.size()) return std::unexpected(IndexOutOfRange{});
  const OrbitChainSlice& slice = orbits_[orbit];
  if (epoch >= slice.n_epochs) return std::unexpected(IndexOutOfRange{});
  const SensitivityTables* c = chain(orbit);
  // An orbit without a chain still has its grid: every epoch of it resolves,
  // and the evaluation says that there is no initial covariance.
  if (c == nullptr) return ResolvedEpoch{ResolvedKind::Linear, nullptr, epoch, nullptr};

  // The epoch counts from the orbit's own start, while the chain's tables are indexed from the
  // chain's start.
  const std::size_t k = slice.first + epoch;
  if (k >= c->resolved.size()) return std::unexpected(IndexOutOfRange{});
  ResolvedEpoch out{c->resolved[k], c, k, nullptr};
  if (out.kind != ResolvedKind::Mixture) return out;
  if (k >= c->epochs.size()) return std::unexpected(IndexOutOfRange{});

  const double t = c->epochs[k];
  const double tolerance = mixture_tolerance ? *mixture_tolerance : mixture_epoch_tolerance(grid_epochs(orbit));
  const std::size_t index = *orbits_[orbit].chain;
  // Without a kept mixture the epoch still resolves as Mixture with null components, and
  // covariance_at then reports MixtureEmpty instead of an index error.
  if (index >= mixtures_.size() || !mixtures_[index] || mixtures_[index]->epochs.empty()) return out;
  const MixtureSeries& kept = *mixtures_[index];
  std::size_t best = 0;
  double best_distance = std::fabs(kept.epochs[0] - t);
  // The strict comparison keeps the earlier entry when two are equally near.
  for (std::size_t i = 1; i < kept.epochs.size(); ++i) {
    const double d = std::fabs(kept.epochs[i] - t);
    if (d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  // A distance equal to the tolerance still matches.
  if (best_distance > tolerance || best >= kept.components.size()) return out;
  out.components = &kept.components[best];
  return out;
}

std::expected<TaggedCovariance, UncertaintyError> UncertaintyHandle::covariance_at_order(
    const SensitivityTables& chain, std::size_t k, CovarianceOrder order) {
  if (!chain.initial_covariance) return std::unexpected(UncertaintyError{UncertaintyError::NoInitialCovariance{}});
  if (k >= chain.stms.size()) return std::unexpected(UncertaintyError{UncertaintyError::NoStm{}});
  if (k >= chain.stts.size() || !chain.stts[k])
    return std::unexpected(UncertaintyError{UncertaintyError::OrderUnavailable{
        order, "no STT \u2014 propagation was not SecondOrder/ThirdOrder"}});
  const Matrix6 phi = chain.stms[k];
  const Matrix6 p0 = *chain.initial_covariance;
  MappedCovariance mapped;
  // Third order needs both the STT checked above and the STT3 of the same epoch; a missing STT3 is
  // an error, not a fall back to second order.
  if (order == CovarianceOrder::ThirdOrder) {
    if (k >= chain.stts3.size() || !chain.stts3[k])
      return std::unexpected(UncertaintyError{
          UncertaintyError::OrderUnavailable{order, "no STT3 \u2014 propagation was not ThirdOrder"}});
    mapped = third_order_covariance(phi, *chain.stts[k], *chain.stts3[k], p0);
  } else {
    mapped = second_order_covariance(phi, *chain.stts[k], p0);
  }
  TaggedCovariance out = tagged(mapped.covariance,
                                order == CovarianceOrder::ThirdOrder ? ResolvedKind::ThirdOrder
                                                                     : ResolvedKind::SecondOrder,
                                chain);
  // Only this path sets the mean shift; the linear and mixture results leave it at its default.
  out.mean_shift_prop = mapped.mean_offset;
  return out;
}

std::expected<TaggedCovariance, UncertaintyError> UncertaintyHandle::covariance_at(const ResolvedEpoch& at) {
  // Tested before the chain, so a Monte Carlo epoch gets its own error even when the chain pointer
  // is null.
  if (at.kind == ResolvedKind::MonteCarlo)
    return std::unexpected(UncertaintyError{UncertaintyError::MonteCarloEpoch{}});
  if (at.chain == nullptr) return std::unexpected(UncertaintyError{UncertaintyError::NoInitialCovariance{}});
  switch (at.kind) {
    case ResolvedKind::Linear: return linear(*at.chain, at.epoch_index);
    case ResolvedKind::SecondOrder:
      return covariance_at_order(*at.chain, at.epoch_index, CovarianceOrder::SecondOrder);
    case ResolvedKind::ThirdOrder:
      return covariance_at_order(*at.chain, at.epoch_index, CovarianceOrder::ThirdOrder);
    case ResolvedKind::Mixture: return mixture(at);
    case ResolvedKind::MonteCarlo: break;
  }
  return std::unexpected(UncertaintyError{UncertaintyError::MonteCarloEpoch{}});
}

}  // namespace vornalis
