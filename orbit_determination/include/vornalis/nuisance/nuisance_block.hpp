// Station nuisance blocks: per-station parameters that the fit with nuisance
// parameters estimates beside the orbit (constant offsets in right ascension
// and declination, or clock offsets), their partials and priors, and the
// per-station estimates reported from them.
//
// A block consists of groups, one per station; each group owns a fixed number
// of consecutive parameters, and the block's parameters are the groups' in
// group order. The fit learns everything about a block through the interface
// below, so other kinds of block can join the same fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "vornalis/nuisance/station_bias_blocks.hpp"
#include "vornalis/nuisance/station_bias_estimate.hpp"
#include "vornalis/observation/observation.hpp"

namespace vornalis {

// What a block sees of one optical observation.
struct NuisanceObservation {
  // The predicted rate of RA times cos of the predicted Dec, and of Dec
  // (rad/day).
  std::optional<std::pair<double, double>> rates;
  std::string_view code;  // observatory code
};

// The partials of one observation's residuals with respect to parameters of
// one group; the three lists have equal length.
struct NuisanceJacobian {
  std::vector<std::size_t> local_indices;  // within the group
  std::vector<double> d_ra;
  std::vector<double> d_dec;
  std::size_t group = 0;
  friend bool operator==(const NuisanceJacobian&, const NuisanceJacobian&) = default;
};

struct NuisancePrior {
  // One weight (inverse variance) per parameter of the block, in block order.
  struct Diagonal {
    std::vector<double> weights;
    friend bool operator==(const Diagonal&, const Diagonal&) = default;
  };
  // One square information matrix (row-major) per group, of the group's size.
  struct Blocks {
    std::vector<std::vector<double>> matrices;
    friend bool operator==(const Blocks&, const Blocks&) = default;
  };
  std::variant<Diagonal, Blocks> value;
  friend bool operator==(const NuisancePrior&, const NuisancePrior&) = default;
};

class NuisanceBlock {
 public:
  virtual ~NuisanceBlock() = default;
  virtual std::size_t param_count() const = 0;
  virtual std::vector<std::size_t> block_sizes() const = 0;
  // One key per group; none lets the fit's layout invent keys.
  virtual std::optional<std::vector<std::string>> group_keys() const = 0;
  // None when the observation does not depend on the block.
  virtual std::optional<NuisanceJacobian> jacobian_block(const NuisanceObservation& observation) const = 0;
  virtual std::optional<NuisancePrior> prior_weights() const = 0;
  // One estimate per group from the solved values (block order) and one
  // square posterior covariance (row-major, the group's size) per group. A
  // shorter list of either is an internal stop.
  virtual std::vector<StationBiasEstimate> bias_estimates(std::span<const double> values,
                                                          std::span<const std::vector<double>> covariances) const = 0;
};

using NuisanceBlocks = std::vector<std::unique_ptr<NuisanceBlock>>;

// The station offsets a fit estimated: its blocks and every block's
// parameters by their layout. A fit's residuals are those of its orbit with
// these taken off.
struct FittedStationOffsets {
  std::span<const std::unique_ptr<NuisanceBlock>> blocks;
  std::span<const double> values;
};

// The stations of a block, in census order.
struct StationGroups {
  std::vector<std::string> keys;  // observatory codes
  std::vector<std::uint64_t> counts;
  std::vector<double> sigmas;  // prior sigma of each station, in the block's unit
  struct CodeHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view code) const noexcept { return std::hash<std::string_view>{}(code); }
  };
  std::unordered_map<std::string, std::size_t, CodeHash, std::equal_to<>> index;  // code to group

  std::optional<std::size_t> find(std::string_view code) const;
};

// Two parameters per station: the offsets of the RA cos(Dec) and of the Dec
// residual (radians); sigmas in arcseconds.
class StationRaDecOffsets final : public NuisanceBlock {
 public:
  explicit StationRaDecOffsets(StationGroups groups) : groups_(std::move(groups)) {}
  std::size_t param_count() const override { return 2 * groups_.keys.size(); }
  std::vector<std::size_t> block_sizes() const override;
  std::optional<std::vector<std::string>> group_keys() const override { return groups_.keys; }
  std::optional<NuisanceJacobian> jacobian_block(const NuisanceObservation& observation) const override;
  std::optional<NuisancePrior> prior_weights() const override;
  std::vector<StationBiasEstimate> bias_estimates(std::span<const double> values,
                                                  std::span<const std::vector<double>> covariances) const override;
  const StationGroups& groups() const noexcept { return groups_; }

 private:
  StationGroups groups_;
};

// One clock offset (seconds) per station; sigmas in seconds.
class StationTimingOffsets final : public NuisanceBlock {
 public:
  StationTimingOffsets(std::optional<StationTimingPrior> prior, StationGroups groups)
      : prior_(prior), groups_(std::move(groups)) {}
  std::size_t param_count() const override { return groups_.keys.size(); }
  std::vector<std::size_t> block_sizes() const override;
  std::optional<std::vector<std::string>> group_keys() const override { return groups_.keys; }
  std::optional<NuisanceJacobian> jacobian_block(const NuisanceObservation& observation) const override;
  std::optional<NuisancePrior> prior_weights() const override;
  std::vector<StationBiasEstimate> bias_estimates(std::span<const double> values,
                                                  std::span<const std::vector<double>> covariances) const override;
  const StationGroups& groups() const noexcept { return groups_; }
  const std::optional<StationTimingPrior>& prior() const noexcept { return prior_; }

 private:
  std::optional<StationTimingPrior> prior_;
  StationGroups groups_;
};

// One block per spec, in spec order. The stations are counted over every
// observation given (optical under its station code, radar under its
// receiver code), whatever the fit later does with it; a block may have no
// station at all.
NuisanceBlocks build_nuisance_blocks(std::span<const StationBiasSpec> specs, std::span<const Observation> observations);

// One record per observatory code, in order of first appearance: a later
// record of a code hands its RA/Dec offsets (when it has a positive RA sigma)
// and its clock offset (when present) to the first, which keeps the larger
// count and the largest offset-to-sigma ratio that exists.
std::vector<StationBiasEstimate> merge_station_bias_estimates(std::span<const StationBiasEstimate> estimates);

}  // namespace vornalis
