// The covariance of a propagated orbit at one of its grid epochs, evaluated
// later from what the propagation kept: the sensitivity chains (initial
// covariance, state-transition matrices and tensors, the kind of uncertainty
// valid at each epoch) and the Gaussian-mixture snapshots beside them.
//
// Orbit index j is input orbit j of the propagation and epoch index k its k-th
// output state, whether or not a chain was kept for that orbit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/coordinates/frame.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/propagation/propagation_result.hpp"
#include "vornalis/uncertainty/covariance_quality.hpp"
#include "vornalis/uncertainty/uncertainty_error.hpp"

namespace vornalis {

// An orbit or epoch index with nothing behind it; not an `UncertaintyError`.
struct IndexOutOfRange {
  friend bool operator==(const IndexOutOfRange&, const IndexOutOfRange&) = default;
};

// Where an (orbit, epoch) pair leads.
struct ResolvedEpoch {
  ResolvedKind kind = ResolvedKind::Linear;
  const SensitivityTables* chain = nullptr;  // none: no chain was kept for the orbit
  std::size_t epoch_index = 0;               // in the chain's lists
  // `Mixture` only, when a retained epoch lies within the tolerance.
  const std::vector<MixtureComponent>* components = nullptr;
};

enum class CovarianceQuality : std::uint8_t { Passed = 0, Failed = 1 };

struct TaggedCovariance {
  std::optional<Vector6> mean_shift_prop;   // second and third order only
  std::optional<Vector6> mean_shift_input;  // never set by the handle
  CovarianceQuality quality = CovarianceQuality::Passed;
  double quality_min_eig = 0.0;
  ResolvedKind kind = ResolvedKind::Linear;
  std::uint64_t mc_seed = 0;  // the payload of `MonteCarlo`, which the handle never evaluates
  std::uint32_t thrust_segments = 0;
  bool solved_a1 = false;
  bool solved_a2 = false;
  bool solved_a3 = false;
  Matrix6 matrix{};  // in the chain basis, not symmetrised
  Origin origin = Origin::SolarSystemBarycenter;
  Frame frame = Frame::ICRF;
  std::uint8_t target_functional = 0;
  friend bool operator==(const TaggedCovariance&, const TaggedCovariance&) = default;
};

// The tolerance within which a `Mixture` grid epoch takes the nearest retained
// snapshot: max(median grid spacing / 2, 0.5) days, the upper middle value
// for an even count, 0.5 for fewer than two epochs or a NaN median.
double mixture_epoch_tolerance(std::span<const double> grid_epochs);

// A read-only view of a retained result; the result must outlive it. Any
// number of threads may use one handle at once.
class UncertaintyHandle {
 public:
  // `orbits` holds one entry per input orbit; `mixtures` is index-aligned
  // with `chains`.
  UncertaintyHandle(std::span<const SensitivityTables> chains,
                    std::span<const std::optional<MixtureSeries>> mixtures,
                    std::span<const OrbitChainSlice> orbits) noexcept
      : chains_(chains), mixtures_(mixtures), orbits_(orbits) {}
  explicit UncertaintyHandle(const PropagationResult& result) noexcept
      : UncertaintyHandle(result.sensitivity, result.mixtures, result.orbit_chains) {}

  std::size_t n_orbits() const noexcept { return orbits_.size(); }
  // The grid epochs of orbit j (its output states), 0 past the orbits.
  std::size_t n_epochs(std::size_t orbit) const noexcept;
  // Orbit j's chain, or none (no chain kept, or j past the orbits).
  const SensitivityTables* chain(std::size_t orbit) const noexcept;
  // Orbit j's grid epochs in its chain; empty without a chain.
  std::span<const double> grid_epochs(std::size_t orbit) const noexcept;

  // The kind at epoch k of orbit j and, for `Mixture`, the components of the
  // retained epoch nearest the grid epoch (the earliest of equally near ones)
  // when it lies within `mixture_epoch_tolerance` of the orbit's grid.
  std::expected<ResolvedEpoch, IndexOutOfRange> locate_epoch(std::size_t orbit, std::size_t epoch) const;
  // The same with the tolerance given: a caller that walks every epoch of
  // one orbit computes it once (same answers).
  std::expected<ResolvedEpoch, IndexOutOfRange> locate_epoch(std::size_t orbit, std::size_t epoch,
                                                             double mixture_tolerance) const;

  // The covariance by kind: Phi P0 Phi^T, the second- or third-order map with
  // its mean shift, the moments of the mixture; `MonteCarlo` is refused. An
  // orbit without a chain has no initial covariance.
  static std::expected<TaggedCovariance, UncertaintyError> covariance_at(const ResolvedEpoch& resolved);
  static std::expected<TaggedCovariance, UncertaintyError> covariance_at_order(const SensitivityTables& chain,
                                                                               std::size_t epoch,
                                                                               CovarianceOrder order);

 private:
  std::expected<ResolvedEpoch, IndexOutOfRange> locate(std::size_t orbit, std::size_t epoch,
                                                       std::optional<double> mixture_tolerance) const;

  std::span<const SensitivityTables> chains_;
  std::span<const std::optional<MixtureSeries>> mixtures_;
  std::span<const OrbitChainSlice> orbits_;
};

}  // namespace vornalis
