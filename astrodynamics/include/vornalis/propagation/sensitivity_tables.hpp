// The sensitivity rows of a propagation: how the batch's row-aligned series is
// cut into one `SensitivityTables` per run of rows of one orbit, with the
// orbit's initial covariance, resolved kinds and mixture snapshots.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vornalis/propagation/propagation_result.hpp"

namespace vornalis {

// Hashes orbit identifiers under the process's random key.
struct OrbitIdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const noexcept;
};
template <class V>
using OrbitIdMap = std::unordered_map<std::string, V, OrbitIdHash, std::equal_to<>>;

// Takes the lists over; every series must be as long as `epochs` (else an
// internal stop naming the first that is not). Every epoch resolves Linear.
SensitivityTables make_sensitivity_tables(std::vector<double> epochs, std::vector<Stm> stms,
                                          std::vector<OptionalBox<WideStm>> stms_wide,
                                          std::vector<OptionalBox<Stt>> stts,
                                          std::vector<OptionalBox<SttWide>> stts_wide,
                                          std::vector<OptionalBox<Stt3>> stts3,
                                          std::vector<OptionalBox<Stt3Wide>> stts3_wide,
                                          std::optional<Covariance6> initial_covariance, Frame frame,
                                          const Origin& origin);

// Copies row `from` of every list onto row `to`.
void copy_series_row(SensitivitySeries& series, std::size_t from, std::size_t to);

// Appends a second-order six-variable row: STM and STT, the rest absent.
void push_second_order_row(SensitivitySeries& series, const Stm& stm, const Stt& stt, double epoch_tdb);

// What the tables of one run read besides the batch series.
struct SensitivityInputs {
  const OrbitIdMap<Covariance6>& initial_covariances;
  const SensitivitySeries& series;
  Frame frame;
  Origin origin;
  const OrbitIdMap<std::vector<MixtureEntry>>& mixtures;
  const OrbitIdMap<std::vector<ResolvedKind>>& resolved_kinds;
};

// The tables of the batch rows start to end (inclusive) of one orbit, appended
// with its optional mixture series, or nothing when no STM of the run holds
// information (a NaN counts). `offset` is the index in the orbit's
// resolved-kind list of the run's first row (the rows of that orbit in earlier
// runs); a list that cannot cover the run leaves the epochs Linear and adds a
// kind-5 note.
void build_sensitivity_tables(const SensitivityInputs& inputs, const std::string& orbit_id, std::size_t start,
                              std::size_t end, std::size_t offset, std::vector<SensitivityTables>& tables,
                              std::vector<std::optional<MixtureSeries>>& mixtures,
                              std::vector<PropagationNote>& notes);

}  // namespace vornalis
