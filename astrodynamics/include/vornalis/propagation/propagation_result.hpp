// What a propagation hands back: one orbit's result (`OrbitPropagation`), as
// its task produces it, and the call's result (`PropagationResult`), as the
// batch assembles it, with the sensitivity tables, mixture snapshots and
// notes they carry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vornalis/coordinates/frame.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/events/event_record.hpp"
#include "vornalis/events/impact_record.hpp"
#include "vornalis/events/impacts/linear.hpp"
#include "vornalis/integrators/dense_output.hpp"
#include "vornalis/states/cartesian_state.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

using Covariance6 = std::array<double, 36>;  // row-major, AU and AU/day

// An optional value kept on the heap, so that an absent one costs a pointer:
// the optional tensors of a sensitivity row run to 35 KB when present.
template <class V>
class OptionalBox {
 public:
  OptionalBox() = default;
  explicit OptionalBox(const V& value) : value_(std::make_unique<V>(value)) {}
  OptionalBox(const OptionalBox& other) : value_(other.value_ ? std::make_unique<V>(*other.value_) : nullptr) {}
  OptionalBox& operator=(const OptionalBox& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<V>(*other.value_) : nullptr;
    return *this;
  }
  OptionalBox(OptionalBox&&) noexcept = default;
  OptionalBox& operator=(OptionalBox&&) noexcept = default;

  bool has_value() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  const V& operator*() const { return *value_; }
  V& operator*() { return *value_; }
  const V* operator->() const { return value_.get(); }
  V* operator->() { return value_.get(); }

  friend bool operator==(const OptionalBox& a, const OptionalBox& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || *a.value_ == *b.value_;
  }

 private:
  std::unique_ptr<V> value_;
};

// First partials over N > 6 variables: element (i, j) at 15 i + j for j < N.
struct WideStm {
  std::array<double, 90> values{};
  std::uint64_t n_columns = 0;
  friend bool operator==(const WideStm&, const WideStm&) = default;
};
using Stm = std::array<double, 36>;
using Stt = std::array<double, 216>;       // (i, j, k) at 36 i + 6 j + k
using SttWide = std::array<double, 486>;   // 6 x 9 x 9
using Stt3 = std::array<double, 1296>;     // 6 x 6 x 6 x 6
using Stt3Wide = std::array<double, 4374>; // 6 x 9 x 9 x 9

// Seven parallel lists, one entry per output state.
struct SensitivitySeries {
  std::vector<double> epochs;  // MJD TDB
  std::vector<Stm> stms;       // all zero: the row carries no sensitivity
  std::vector<OptionalBox<WideStm>> stms_wide;
  std::vector<OptionalBox<Stt>> stts;
  std::vector<OptionalBox<SttWide>> stts_wide;
  std::vector<OptionalBox<Stt3>> stts3;
  std::vector<OptionalBox<Stt3Wide>> stts3_wide;

  std::size_t size() const noexcept { return epochs.size(); }
  void reserve(std::size_t n);
  friend bool operator==(const SensitivitySeries&, const SensitivitySeries&) = default;
};

// Which representation of the uncertainty holds at an epoch.
enum class ResolvedKind : std::uint8_t { Linear = 0, SecondOrder = 1, ThirdOrder = 2, Mixture = 3, MonteCarlo = 4 };

// One Gaussian component of a mixture snapshot; copied whole, never read here.
struct MixtureComponent {
  Origin origin = Origin::SolarSystemBarycenter;
  double weight = 0.0;
  std::array<double, 6> mean{};
  Covariance6 covariance{};
  Frame frame = Frame::ICRF;
  friend bool operator==(const MixtureComponent&, const MixtureComponent&) = default;
};

struct MixtureEntry {
  std::vector<MixtureComponent> components;
  Epoch epoch;
  friend bool operator==(const MixtureEntry&, const MixtureEntry&) = default;
};

struct MixtureSeries {
  std::vector<double> epochs;  // MJD TDB
  std::vector<std::vector<MixtureComponent>> components;
  friend bool operator==(const MixtureSeries&, const MixtureSeries&) = default;
};

struct DiagnosticSample {
  std::optional<double> sensitivity;
  std::optional<double> nonlinearity;
  std::optional<double> lyapunov;
  Epoch epoch;
  friend bool operator==(const DiagnosticSample&, const DiagnosticSample&) = default;
};

// What the keyhole and bifurcation steps emit beside their events; the batch
// only moves and concatenates them.
using KeyholeRecord = KeyholeDiagnostic;
using BifurcationRecord = event_records::Bifurcation;

struct PropagationNote {
  // Kind 0: target epochs or the first output state outside the Earth
  // orientation's coverage.
  struct OrientationCoverage {
    std::int32_t body_frame = 0;
    std::int32_t reference_frame = 0;
    double first_uncovered = 0.0;  // MJD TDB
    double last_uncovered = 0.0;
    std::uint64_t count = 0;
    friend bool operator==(const OrientationCoverage&, const OrientationCoverage&) = default;
  };
  // Kind 5: an orbit's resolved kinds do not cover its rows; they are Linear.
  struct ResolvedKindMismatch {
    std::uint64_t n_epochs = 0;
    std::uint64_t n_kinds = 0;
    std::string orbit_id;
    friend bool operator==(const ResolvedKindMismatch&, const ResolvedKindMismatch&) = default;
  };
  // Kind 1: the orientation data could not be evaluated for an event.
  struct GeometryUnavailable {
    double epoch = 0.0;  // MJD TDB
    Origin body = Origin::SolarSystemBarycenter;
    std::string orbit_id;
    friend bool operator==(const GeometryUnavailable&, const GeometryUnavailable&) = default;
  };
  // Kind 2: events at a body without a reference model got no geometry.
  struct UnsupportedBody {
    std::uint64_t count = 0;
    Origin body = Origin::SolarSystemBarycenter;
    friend bool operator==(const UnsupportedBody&, const UnsupportedBody&) = default;
  };
  // Kind 3: close approaches beyond the distance limit got no geometry.
  struct BeyondDistanceLimit {
    std::uint64_t count = 0;
    double limit_radii = 0.0;
    Origin body = Origin::SolarSystemBarycenter;
    friend bool operator==(const BeyondDistanceLimit&, const BeyondDistanceLimit&) = default;
  };
  // Kind 4: no close approach with geometry matched a possible impact.
  struct UnmatchedPossibleImpact {
    double epoch = 0.0;  // MJD TDB, the impact record's
    Origin body = Origin::SolarSystemBarycenter;
    std::string orbit_id;
    friend bool operator==(const UnmatchedPossibleImpact&, const UnmatchedPossibleImpact&) = default;
  };
  std::variant<OrientationCoverage, ResolvedKindMismatch, GeometryUnavailable, UnsupportedBody, BeyondDistanceLimit,
               UnmatchedPossibleImpact>
      value;

  std::uint32_t kind() const noexcept;
  friend bool operator==(const PropagationNote&, const PropagationNote&) = default;
};

// One orbit's sensitivity chain: its initial covariance, the tensors of its
// rows and the kind of uncertainty valid at each.
struct SensitivityTables {
  std::optional<Covariance6> initial_covariance;
  std::vector<double> epochs;  // MJD TDB
  std::vector<Stm> stms;
  std::vector<OptionalBox<WideStm>> stms_wide;
  std::vector<OptionalBox<Stt>> stts;
  std::vector<OptionalBox<SttWide>> stts_wide;
  std::vector<OptionalBox<Stt3>> stts3;
  std::vector<OptionalBox<Stt3Wide>> stts3_wide;
  std::vector<ResolvedKind> resolved;
  Origin origin = Origin::SolarSystemBarycenter;
  Frame frame = Frame::ICRF;
  friend bool operator==(const SensitivityTables&, const SensitivityTables&) = default;
};

// Where the sensitivity rows of one input orbit are kept. The chains are cut
// from runs of rows of one identifier and a run without information keeps no
// chain, so chain indices are not orbit indices: this is how an orbit finds
// its own rows.
struct OrbitChainSlice {
  std::optional<std::size_t> chain;  // index in the result's chains; none when no chain was kept
  std::size_t first = 0;             // the orbit's first row in that chain
  std::size_t n_epochs = 0;          // the orbit's output states
  friend bool operator==(const OrbitChainSlice&, const OrbitChainSlice&) = default;
};

// One output state of an orbit: always Cartesian, about the barycentre, in
// the output frame, epoch in TDB.
struct PropagatedRow {
  std::string orbit_id;
  CartesianState<double> state;
  std::optional<Covariance6> covariance;
  friend bool operator==(const PropagatedRow&, const PropagatedRow&) = default;
};

// The dense output kept with a result: the plain trajectory, an optional
// second-order trajectory and the first-order dense-output object.
using RetainedDenseOutput = PropagationDenseData;

// The result of one orbit's task.
struct OrbitPropagation {
  std::optional<EventRecord> stop_event;
  std::vector<PropagatedRow> rows;
  SensitivitySeries series;
  std::vector<EventRecord> close_approaches;  // periapsis records
  std::vector<ImpactRecord> impacts;
  std::vector<EventRecord> events;
  std::vector<KeyholeRecord> keyhole_records;
  std::vector<BifurcationRecord> bifurcation_records;
  std::vector<MixtureEntry> mixture_entries;
  std::vector<ResolvedKind> resolved_kinds;
  std::optional<RetainedDenseOutput> dense;
  std::optional<std::vector<DiagnosticSample>> diagnostics;
};

// Output states with their labels; four lists of one entry per state.
struct CartesianStateBatch {
  std::vector<std::string> orbit_ids;
  std::vector<std::optional<std::string>> object_ids;
  std::vector<CartesianState<double>> coordinates;
  std::vector<std::optional<Covariance6>> covariances;

  // Object identifiers all absent. Lists of different lengths are an internal
  // stop ("orbit_ids and coordinates must have the same length", then the
  // same for covariances).
  static CartesianStateBatch create(std::vector<std::string> orbit_ids,
                                    std::vector<CartesianState<double>> coordinates,
                                    std::vector<std::optional<Covariance6>> covariances);
  std::size_t size() const noexcept { return orbit_ids.size(); }
  friend bool operator==(const CartesianStateBatch&, const CartesianStateBatch&) = default;
};

// The states of one encounter of one orbit, sampled densely about its body.
struct EncounterOrbit {
  std::optional<SensitivityTables> tables;
  std::string orbit_id;
  CartesianStateBatch states;
  std::vector<EventRecord> events;
  std::optional<std::string> object_id;
  Origin origin = Origin::SolarSystemBarycenter;
  double t_first = 0.0;  // MJD TDB
  double t_last = 0.0;
};

// The result of one propagation call.
struct PropagationResult {
  std::optional<EventRecord> stop_event;
  CartesianStateBatch states;
  std::vector<EncounterOrbit> encounters;
  std::vector<SensitivityTables> sensitivity;
  std::vector<std::optional<MixtureSeries>> mixtures;  // index-aligned with `sensitivity`
  std::vector<OrbitChainSlice> orbit_chains;           // one per input orbit, in input order
  std::vector<EventRecord> events;
  std::vector<std::optional<std::vector<DiagnosticSample>>> diagnostics;  // one per orbit
  std::vector<KeyholeRecord> keyhole_records;
  std::vector<BifurcationRecord> bifurcation_records;
  std::vector<PropagationNote> notes;
  std::optional<RetainedDenseOutput> dense;
};

}  // namespace vornalis
