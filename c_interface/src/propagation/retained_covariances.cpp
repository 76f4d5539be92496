/*
 * Evaluates covariances on demand from the core result that a propagation record retains, and
 * hands them to C callers as one record or as a heap-allocated series. Both exports take the same
 * path: fetch the retained result, locate an epoch in the orbit's sensitivity chain, evaluate the
 * covariance there, then let `covariance_record` pair it with the propagated state and convert it.
 * They read the retained result rather than the record's arrays, so they must run before that
 * handle is released. A series belongs to the caller until it goes to
 * `vornalis_tagged_covariance_series_free`.
 */
#include "propagation/retained_covariances.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "lib/export_frame.hpp"
#include "vornalis/core/internal_stop.hpp"

namespace vornalis::capi {
namespace {

constexpr std::int32_t kEvaluationFailed = -7;
// Returned by the single-epoch export alone; the series export reports an orbit index out of range
// as `kFailed`.
constexpr std::int32_t kIndexOutOfRange = -8;
// About 86 microseconds. Doubles near MJD 60000 lie about 7e-12 days apart, so rounding of the
// epochs stays far inside it.
constexpr double kGridTolerance = 1e-9;  // days

std::unexpected<CovarianceFailure> failure(std::int32_t code, std::string message) {
  return std::unexpected(CovarianceFailure{code, true, std::move(message)});
}

// An absent shift leaves the destination and its flag as they were, which is zero because the
// caller value-initialises the record first.
void copy_shift(const std::optional<Vector6>& shift, double (&into)[6], std::uint8_t& flag) {
  if (!shift) return;
  std::copy(shift->begin(), shift->end(), std::begin(into));
  flag = 1;
}

}  // namespace

std::expected<VornalisTaggedCovariance, std::string> covariance_from_handle(double grid_epoch,
                                                                            const std::array<double, 6>& state,
                                                                            const TaggedCovariance& covariance) {
  // Checked before anything is filled in, since the record names its origin by NAIF id and an
  // observatory has none.
  if (covariance.origin.kind() == Origin::Kind::Observatory)
    return std::unexpected(std::string("covariance basis origin is an observatory (no NAIF id)"));
  VornalisTaggedCovariance out{};
  out.epoch_mjd_tdb = grid_epoch;
  std::copy(state.begin(), state.end(), std::begin(out.state));
  std::copy(covariance.matrix.begin(), covariance.matrix.end(), std::begin(out.matrix));
  out.kind = static_cast<std::uint8_t>(covariance.kind);
  // The seed is written only for Monte Carlo, so for other kinds `has_mc_seed` stays 0 and the
  // zero in `mc_seed` is not to be read as a seed.
  if (covariance.kind == ResolvedKind::MonteCarlo) {
    out.mc_seed = covariance.mc_seed;
    out.has_mc_seed = 1;
  }
  copy_shift(covariance.mean_shift_prop, out.mean_shift_input, out.has_mean_shift_input);
  copy_shift(covariance.mean_shift_input, out.mean_shift_prop, out.has_mean_shift_prop);
  out.quality = static_cast<std::uint8_t>(covariance.quality);
  // A passed check carries NaN here, so a reader must look at `quality` before comparing the
  // eigenvalue.
  out.quality_min_eig =
      covariance.quality == CovarianceQuality::Passed ? std::numeric_limits<double>::quiet_NaN() : covariance.quality_min_eig;
  out.basis_representation = 0;
  out.frame = static_cast<std::uint32_t>(covariance.frame);
  out.origin = covariance.origin.naif_id();
  out.extra_param_1 = covariance.solved_a1 ? 1 : 0;
  out.extra_param_2 = covariance.solved_a2 ? 1 : 0;
  out.extra_param_3 = covariance.solved_a3 ? 1 : 0;
  out.thrust_segments = covariance.thrust_segments;
  // Six state components, one for each solved extra parameter and three for each thrust segment:
  // with a1 and a2 solved and two segments, 6 + 1 + 1 + 0 + 6 = 14.
  out.solved_width = 6u + out.extra_param_1 + out.extra_param_2 + out.extra_param_3 + 3u * covariance.thrust_segments;
  out.target_functional = covariance.target_functional;
  return out;
}

std::expected<VornalisTaggedCovariance, CovarianceFailure> covariance_record(const RetainedResult& retained,
                                                                             std::uint64_t orbit,
                                                                             std::uint64_t epoch,
                                                                             const ResolvedEpoch& at,
                                                                             const TaggedCovariance& covariance) {
  const CartesianStateBatch& states = retained.result.states;
  // An index that overflows is past the states as surely as a large one.
  std::uint64_t k = 0;
  // States are laid out orbit by orbit: with 5 epochs per orbit, orbit 2 at epoch 3 is state 2 * 5
  // + 3 = 13. A failure here carries a code without a message, so the exports return it without
  // calling `fail`.
  if (__builtin_mul_overflow(orbit, retained.n_epochs, &k) || __builtin_add_overflow(k, epoch, &k) ||
      k >= states.coordinates.size())
    return std::unexpected(CovarianceFailure{kAllocationFailed, false, {}});
  // The evaluation succeeded, so the epoch has a chain row.
  if (at.chain == nullptr || at.epoch_index >= at.chain->epochs.size())
    internal_stop("uncertainty handle present for in-range (orbit, epoch)");
  // The chain's epoch is found through the located index, the state through the caller's index.
  // The two can disagree, which is why the epochs are compared below before the state and
  // covariance are joined.
  const double grid_epoch = at.chain->epochs[at.epoch_index];
  const CartesianState<double>& s = states.coordinates[k];
  // NOTE: a NaN on either side is a misalignment, not a match.
  if (!(std::fabs(grid_epoch - mjd_tdb(s.epoch)) <= kGridTolerance))
    return failure(kAllocationFailed, "covariance-series epoch does not align with the propagated state grid");
  const std::array<double, 6> state{s.position[0], s.position[1], s.position[2],
                                    s.velocity[0], s.velocity[1], s.velocity[2]};
  auto record = covariance_from_handle(grid_epoch, state, covariance);
  if (!record) return failure(kEvaluationFailed, std::move(record.error()));
  return *record;
}

}  // namespace vornalis::capi

// `out` is written only after every check has passed, so a failed call leaves the caller's record
// untouched.
int32_t vornalis_propagation_covariance_at_cartesian(const VornalisPropagationResult* result, uint64_t orbit_index,
                                                     uint64_t epoch_index, VornalisTaggedCovariance* out) {
  using namespace vornalis;
  using namespace vornalis::capi;
  return guard("vornalis_propagation_covariance_at_cartesian", kInternalStop, [&]() -> std::int32_t {
    if (result == nullptr || out == nullptr) return fail(kBadArgument, "null pointer argument");
    const RetainedResult* retained = retained_of(*result);
    if (retained == nullptr) return fail(kBadArgument, "propagation result carries no retained handle");
    const UncertaintyHandle handle(retained->result);
    const auto at = handle.locate_epoch(orbit_index, epoch_index);
    if (!at) return fail(kIndexOutOfRange, "orbit or epoch index out of range");
    const auto covariance = UncertaintyHandle::covariance_at(*at);
    if (!covariance) return fail(kEvaluationFailed, covariance.error().message());
    auto record = covariance_record(*retained, orbit_index, epoch_index, *at, *covariance);
    if (!record) {
      if (!record.error().has_message) return record.error().code;
      return fail(record.error().code, record.error().message);
    }
    *out = *record;
    return kOk;
  });
}

int32_t vornalis_propagation_covariance_series_cartesian(const VornalisPropagationResult* result,
                                                         uint64_t orbit_index,
                                                         VornalisTaggedCovarianceSeries** series_out) {
  using namespace vornalis;
  using namespace vornalis::capi;
  return guard("vornalis_propagation_covariance_series_cartesian", kInternalStop, [&]() -> std::int32_t {
    // Cleared whenever it can be, so that no failure leaves a stale pointer.
    if (series_out != nullptr) *series_out = nullptr;
    if (result == nullptr || series_out == nullptr) return fail(kBadArgument, "null pointer argument");
    const RetainedResult* retained = retained_of(*result);
    if (retained == nullptr) return fail(kBadArgument, "propagation result carries no retained handle");
    const UncertaintyHandle handle(retained->result);
    // Orbits are addressed by input index, so the bound is the number of input
    // orbits (chains are kept only for orbits that carried sensitivities).
    if (orbit_index >= handle.n_orbits())
      return fail(kFailed, fmt::format("orbit_index {} out of range (have {} orbits)", orbit_index, handle.n_orbits()));
    // A chain can exist without an initial covariance; with nothing to map forward, both cases end
    // as `kNoResult` rather than as a bad index.
    const SensitivityTables* chain = handle.chain(orbit_index);
    if (chain == nullptr || !chain->initial_covariance)
      return fail(kNoResult,
                  "sensitivity chain has no initial covariance (propagation was f64-only or the input orbit had no "
                  "covariance)");

    const std::span<const double> grid = handle.grid_epochs(orbit_index);
    // Derived once from the whole grid and passed to every lookup, whereas the single-epoch export
    // passes no tolerance of its own.
    const double tolerance = mixture_epoch_tolerance(grid);
    std::vector<ResolvedEpoch> located;
    std::vector<TaggedCovariance> evaluated;
    located.reserve(grid.size());
    evaluated.reserve(grid.size());
    // Every epoch is evaluated before any is converted, so an evaluation failure at a late epoch
    // is reported ahead of a misalignment at an early one.
    for (std::size_t e = 0; e < grid.size(); ++e) {
      const auto at = handle.locate_epoch(orbit_index, e, tolerance);
      // The orbit index is already checked and `e` runs over the handle's own grid, so a miss is
      // an internal inconsistency and not a caller's mistake.
      if (!at) internal_stop("uncertainty handle present for in-range (orbit, epoch)");
      auto covariance = UncertaintyHandle::covariance_at(*at);
      if (!covariance)
        return fail(kEvaluationFailed, "uncertainty construction failed: " + covariance.error().message());
      located.push_back(*at);
      evaluated.push_back(std::move(*covariance));
    }

    // Records gather in a vector first, so a failed conversion returns with no C allocation to
    // undo.
    std::vector<VornalisTaggedCovariance> records;
    records.reserve(grid.size());
    for (std::size_t e = 0; e < grid.size(); ++e) {
      auto record = covariance_record(*retained, orbit_index, e, located[e], evaluated[e]);
      if (!record) {
        if (!record.error().has_message) return record.error().code;
        return fail(record.error().code, record.error().message);
      }
      records.push_back(*record);
    }

    // An empty grid still succeeds, giving a series with null `items` and a count of 0.
    VornalisTaggedCovariance* items = nullptr;
    if (!records.empty()) {
      items = allocate_array<VornalisTaggedCovariance>(records.size());
      if (items == nullptr) return fail(kAllocationFailed, "allocation failed");
      std::copy(records.begin(), records.end(), items);
    }
    auto* series = static_cast<VornalisTaggedCovarianceSeries*>(std::malloc(sizeof(VornalisTaggedCovarianceSeries)));
    if (series == nullptr) {
      // The series does not own the items yet, so they must be freed here or they would leak.
      std::free(items);
      return fail(kAllocationFailed, "allocation failed");
    }
    series->items = items;
    series->count = records.size();
    *series_out = series;
    return kOk;
  });
}

// Null is a no-op. The caller must leave `items` and `count` as the export set them: with `count`
// changed to 0 the array would not be freed. The pointer is dangling afterwards and must not be
// passed again.
void vornalis_tagged_covariance_series_free(VornalisTaggedCovarianceSeries* series) {
  if (series == nullptr) return;
  if (series->items != nullptr && series->count != 0) std::free(series->items);
  std::free(series);
}

