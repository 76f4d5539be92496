// Scoring a given orbit against optical observations without fitting: one
// residual row per observation and the summary of the rows; and the last step
// of the evaluation and refinement calls, which merges the rows of the
// observations set aside before the fit.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vornalis/common/od_error.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/nuisance/nuisance_block.hpp"
#include "vornalis/observation/observation.hpp"
#include "vornalis/observation/residual_row.hpp"
#include "vornalis/observers/observer.hpp"
#include "vornalis/od/fit_problem.hpp"
#include "vornalis/config/od_config.hpp"
#include "vornalis/od/od_result.hpp"
#include "vornalis/orbits/orbits.hpp"

namespace vornalis {

inline constexpr double kArcsecPerRadian = 206264.80624709636;

// Each observation's own sigmas, 1" where it has none, no layers: the
// weighting of a configuration without one. Built explicitly, since a
// default `WeightingConfig` floors the sigmas.
WeightingConfig own_sigma_weighting();

struct EvaluatedRows {
  std::vector<ResidualRow> rows;
  ResidualSummary summary;
};

// The rows of the one Cartesian orbit of `orbits`, in observation order, every
// row selected, and their summary with 0 fitted parameters; with the station
// offsets of a fit taken off, when given. Weights from the configuration's
// weighting, else each observation's own sigmas (1" where it has none, no
// layers). No observation: no rows, the empty summary, no propagation. More
// or fewer observers than observations, or a radar observation, are internal
// stops.
std::expected<EvaluatedRows, OdError> evaluate_residuals(const Orbits& orbits,
                                                         std::span<const Observation> observations,
                                                         std::span<const Observer> observers,
                                                         const EphemerisData& data, const OdConfig& config,
                                                         const FittedStationOffsets& station_offsets = {});

// The chi-square of the rows of the one Cartesian orbit of `orbits` that
// `kept` keeps, with the station offsets of `blocks` fitted afresh to that
// orbit (the offsets' prior counted): the chi-square that a fit with station
// offsets minimises over its orbit. Weights as `evaluate_residuals` takes
// them. None when a block's prior does not fit it or a station's block has no
// inverse.
std::expected<std::optional<double>, OdError> kept_chi2_with_best_offsets(
    const Orbits& orbits, std::span<const Observation> observations, std::span<const Observer> observers,
    const EphemerisData& data, const OdConfig& config, std::span<const std::unique_ptr<NuisanceBlock>> blocks,
    std::span<const std::uint8_t> kept);

// One row per record, the k-th record belonging to the k-th observation; the
// k-th influence record and selection byte when the lists reach that far.
std::vector<ResidualRow> build_residual_rows(std::span<const Observation> observations,
                                             std::span<const OpticalResidual> records,
                                             std::span<const InfluenceRecord> influence,
                                             std::span<const std::uint8_t> selected);

// The fitted-parameter count with which the evaluation call completes its
// rows.
//
// NOTE: 0 whether or not a row was set aside: an evaluation fits nothing. A
// count of 6 when a row was set aside (and 0 otherwise) would let one
// unusable observation scale the reduced chi-square of the very same
// evaluated rows by 2n / (2n - 6).
inline constexpr std::uint64_t kEvaluationFittedParameters = 0;

// Without set-aside rows the rows and summary unchanged; otherwise the rows
// with copies of the set-aside ones after them, in epoch order (stable, so an
// evaluated row precedes a set-aside one of the same epoch), and the summary
// of all of them with `n_params` fitted parameters.
EvaluatedRows complete_residual_rows(EvaluatedRows evaluated, std::span<const ResidualRow> set_aside,
                                     std::uint64_t n_params);

}  // namespace vornalis
