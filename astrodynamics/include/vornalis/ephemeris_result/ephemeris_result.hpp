// Ephemeris rows in parallel columns as the row generators fill them, and the
// result that callers receive: the same columns with the row sensitivities
// regrouped per orbit and observatory, and the notes of the run.
//
// Units are the engine's: AU, days, radians and rates per day. The batch entry
// turns the angles of its rows into degrees before the assembly; nothing here
// converts.
#pragma once

#include <algorithm>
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
#include "vornalis/observers/observer.hpp"
#include "vornalis/orbits/orbits.hpp"
#include "vornalis/states/cartesian_state.hpp"

namespace vornalis {

// Makes room for `more` elements after those of `v`, at least doubling the
// room when it grows, so that appending many parts costs linear time.
template <class T>
void grow_for(std::vector<T>& v, std::size_t more) {
  const std::size_t needed = v.size() + more;
  if (needed > v.capacity()) v.reserve(std::max(needed, 2 * v.capacity()));
}

// A column of optional fixed-size blocks of K doubles (matrices, tensors,
// row-major). Present blocks are stored one after another and rows only keep
// an index, so an absent block costs four bytes rather than the block's size:
// rows without Hessians stay small at survey scale.
template <std::size_t K>
class OptionalBlocks {
 public:
  using Block = std::array<double, K>;

  std::size_t size() const noexcept { return slots_.size(); }
  bool empty() const noexcept { return slots_.empty(); }
  // The number of present blocks.
  std::size_t n_present() const noexcept { return blocks_.size(); }

  void push(const Block& block) {
    slots_.push_back(static_cast<std::uint32_t>(blocks_.size()));
    blocks_.push_back(block);
  }
  void push(std::nullopt_t) { slots_.push_back(kAbsent); }
  void push(const std::optional<Block>& block) {
    if (block) push(*block);
    else push(std::nullopt);
  }
  void push(const Block* block) {
    if (block != nullptr) push(*block);
    else push(std::nullopt);
  }

  // The block of row i, or null when absent.
  const Block* get(std::size_t i) const noexcept {
    const std::uint32_t s = slots_[i];
    return s == kAbsent ? nullptr : &blocks_[s];
  }
  Block* get(std::size_t i) noexcept {
    const std::uint32_t s = slots_[i];
    return s == kAbsent ? nullptr : &blocks_[s];
  }
  bool has(std::size_t i) const noexcept { return slots_[i] != kAbsent; }
  std::optional<Block> at(std::size_t i) const {
    const Block* b = get(i);
    return b != nullptr ? std::optional<Block>(*b) : std::nullopt;
  }

  void reserve(std::size_t rows, std::size_t present) {
    slots_.reserve(rows);
    blocks_.reserve(present);
  }
  // Appends the rows of another column after these.
  void append(const OptionalBlocks& other) {
    const auto offset = static_cast<std::uint32_t>(blocks_.size());
    grow_for(slots_, other.slots_.size());
    for (const std::uint32_t s : other.slots_) slots_.push_back(s == kAbsent ? kAbsent : s + offset);
    blocks_.insert(blocks_.end(), other.blocks_.begin(), other.blocks_.end());
  }

  friend bool operator==(const OptionalBlocks& a, const OptionalBlocks& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const Block* x = a.get(i);
      const Block* y = b.get(i);
      if ((x == nullptr) != (y == nullptr) || (x != nullptr && *x != *y)) return false;
    }
    return true;
  }

 private:
  static constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;
  std::vector<std::uint32_t> slots_;
  std::vector<Block> blocks_;
};

using Matrix6x6Blocks = OptionalBlocks<36>;
using Matrix6x9Blocks = OptionalBlocks<54>;
using Tensor6x6x6Blocks = OptionalBlocks<216>;
using Tensor6x9x9Blocks = OptionalBlocks<486>;

// The sensitivity matrices of the rows, one entry per row in each column; the
// observable index first (rho, ra, dec, vrho, vra, vdec), then the variables.
//   jacobian      6x6   d(row)/d(initial Cartesian state of the orbit)
//   jacobian_wide 6x9   the same and d/d(A1, A2, A3)
//   hessian       6x6x6 d2(row)/d(topocentric Cartesian state)^2
//   hessian_wide  6x9x9 never filled by this system's generators
struct RowSensitivities {
  Matrix6x6Blocks jacobian;
  Matrix6x9Blocks jacobian_wide;
  Tensor6x6x6Blocks hessian;
  Tensor6x9x9Blocks hessian_wide;

  // The row count when the four columns agree; the smallest otherwise (the
  // assembly refuses such a block).
  std::size_t size() const noexcept;
  void append(const RowSensitivities& other);
};

// The propagation's own note of a run, carried through unchanged (defined with
// the propagation result).
struct PropagationNote;

// An informational note of a generation; notes never fail an operation.
struct DiagnosticNote {
  // A note of the propagation run, shared rather than copied.
  struct Propagation {
    std::shared_ptr<const PropagationNote> note;
    friend bool operator==(const Propagation&, const Propagation&) = default;
  };
  // A row that the assembly could not group.
  struct Row {
    std::string orbit_id;
    std::optional<std::string> obs_code;
    const char* message = "";  // static text
    friend bool operator==(const Row& a, const Row& b) {
      return a.orbit_id == b.orbit_id && a.obs_code == b.obs_code && std::string(a.message) == b.message;
    }
  };
  // A placeholder row pushed by orbit determination for a station.
  struct Station {
    std::string obs_code;
    const char* message = "";  // static text
    friend bool operator==(const Station& a, const Station& b) {
      return a.obs_code == b.obs_code && std::string(a.message) == b.message;
    }
  };
  std::variant<Propagation, Row, Station> value;

  friend bool operator==(const DiagnosticNote&, const DiagnosticNote&) = default;
};

// The per-row columns, all of the row count. `state` holds the topocentric
// spherical state in the six number places of the Cartesian record: position =
// (rho AU, ra rad in [0, 2 pi), dec rad), velocity = (vrho AU/day, vra rad/day
// (of RA itself), vdec rad/day); epoch = the observer's (its scale kept),
// origin = the observatory, frame ICRF.
struct EphemerisRows {
  std::vector<std::string> orbit_id;
  std::vector<std::optional<std::string>> object_id;
  std::vector<CartesianState<double>> state;
  Matrix6x6Blocks covariance;  // of the six state values
  std::vector<std::optional<Observer>> observer;
  std::vector<std::optional<double>> light_time;  // days
  // Observing geometry, present only with diagnostics.
  std::vector<std::optional<double>> phase_angle;            // rad
  std::vector<std::optional<double>> elongation;             // rad
  std::vector<std::optional<double>> heliocentric_distance;  // AU
  std::vector<std::optional<double>> mag;
  std::vector<std::optional<double>> mag_sigma;
  std::vector<std::optional<double>> zenith_angle;      // rad
  std::vector<std::optional<double>> azimuth;           // rad, from north towards west
  std::vector<std::optional<double>> hour_angle;        // rad
  std::vector<std::optional<double>> lunar_elongation;  // rad
  std::vector<std::optional<double>> position_angle;    // rad
  std::vector<std::optional<double>> sky_rate;          // rad/day
  // Light-time corrected: epoch of emission (TDB), barycentric, ICRF.
  std::vector<std::optional<CartesianState<double>>> retarded_state;
  // Cartesian ICRF covariance of the target at the observer's epoch.
  Matrix6x6Blocks retarded_covariance;

  std::size_t size() const noexcept { return orbit_id.size(); }
  // Appends every column of `other` after these rows.
  void append(EphemerisRows&& other);
  void reserve(std::size_t rows);
};

// Calls `f` on each column of `EphemerisRows` that holds one value per row
// (every column but the two optional matrix columns), taking that column of
// each of `rows` at once: `f(a.state, b.state)`.
// NOTE: the batch moves its rows into the result through this list: a column
// left out of it would come back with default values.
template <class F, class... Rows>
void for_each_dense_row_column(F&& f, Rows&... rows) {
  f(rows.orbit_id...);
  f(rows.object_id...);
  f(rows.state...);
  f(rows.observer...);
  f(rows.light_time...);
  f(rows.phase_angle...);
  f(rows.elongation...);
  f(rows.heliocentric_distance...);
  f(rows.mag...);
  f(rows.mag_sigma...);
  f(rows.zenith_angle...);
  f(rows.azimuth...);
  f(rows.hour_angle...);
  f(rows.lunar_elongation...);
  f(rows.position_angle...);
  f(rows.sky_rate...);
  f(rows.retarded_state...);
}

// The rows of one generation with their sensitivities and notes.
struct EphemerisBlock : EphemerisRows {
  RowSensitivities sensitivity_rows;
  std::vector<DiagnosticNote> notes;

  void append(EphemerisBlock&& other);
};

// The sensitivities of one orbit seen from one observatory, one entry per
// epoch in row order. Jacobians are with respect to the orbit's initial state
// about `origin` (always the barycentre) in `frame` (the orbit's input frame).
struct EphemerisSensitivity {
  std::string orbit_id;
  std::string obs_code;
  std::vector<double> epochs;  // MJD TDB
  Matrix6x6Blocks jacobians;
  Matrix6x9Blocks jacobians_wide;
  Tensor6x6x6Blocks hessians;
  Tensor6x9x9Blocks hessians_wide;
  std::optional<std::string> object_id;
  Origin origin = Origin::SolarSystemBarycenter;
  Frame frame = Frame::ICRF;

  // Every list must have the length of `epochs`; otherwise an internal stop
  // ("jacobians length must match epochs", then the wide, Hessian and wide
  // Hessian lists, in that order). (The name `new` is C++'s.)
  static EphemerisSensitivity create(std::string orbit_id, std::optional<std::string> object_id, std::string obs_code,
                                     std::vector<double> epochs, Matrix6x6Blocks jacobians,
                                     Matrix6x9Blocks jacobians_wide, Tensor6x6x6Blocks hessians,
                                     Tensor6x9x9Blocks hessians_wide, Frame frame, Origin origin);

  friend bool operator==(const EphemerisSensitivity&, const EphemerisSensitivity&) = default;
};

struct EphemerisResult : EphemerisRows {
  // Ordered by (orbit_id, obs_code) compared as bytes.
  std::vector<EphemerisSensitivity> sensitivities;
  std::vector<DiagnosticNote> notes;
};

// Moves the block's row columns into the result and groups the row
// sensitivities per (orbit, observatory). A row without observer, or whose
// orbit is not in `orbits`, keeps its row data and leaves a `Row` note instead
// of a sensitivity entry. A block whose sensitivity count differs from its row
// count is an internal stop.
EphemerisResult assemble_ephemeris_result(EphemerisBlock block, const Orbits& orbits);

// The sensitivities of rows that all belong to one orbit, grouped per
// observatory (codes in ascending byte order, rows in row order), and the
// notes of rows without observer. The rows are only read; `sensitivities`
// must have one entry per row (otherwise an internal stop).
struct OrbitSensitivities {
  std::vector<EphemerisSensitivity> sensitivities;
  std::vector<DiagnosticNote> notes;
};
OrbitSensitivities assemble_ephemeris_result_od(const EphemerisRows& rows, const RowSensitivities& sensitivities,
                                                const std::string& orbit_id,
                                                const std::optional<std::string>& object_id, Frame frame);

}  // namespace vornalis
