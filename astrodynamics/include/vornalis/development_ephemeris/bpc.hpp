// Body orientation from binary PCK kernels: Chebyshev expansions of three
// Euler angles over time (PCK data type 2), gathered by (body frame, reference
// frame) pair. High-precision Earth (ITRF93) and lunar principal-axes
// orientations come from these files; callers compose the rotation from the
// reference frame to the body frame as R3(angle 3) * R1(angle 2) * R3(angle 1).
// Layout: NAIF PCK Required Reading, binary PCK data type 2.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vornalis/coordinates/origin.hpp"
#include "vornalis/data/data_error.hpp"
#include "vornalis/development_ephemeris/spk.hpp"

namespace vornalis {

// The most coefficients per angle that an evaluation accepts.
inline constexpr std::size_t MAX_CHEBYSHEV_COEFFS = 32;

// The error of body orientation lookups (binary PCK data and rotation models).
// It has no text of its own: callers word it.
struct OrientationError {
  // The pair has segments, but none covers the epoch.
  struct NotCovered {
    std::int32_t body_frame;
    std::int32_t reference_frame;
    double mjd_tdb;
    friend bool operator==(const NotCovered&, const NotCovered&) = default;
  };
  // No segment list for the pair, or no data at all.
  struct NoSegments {
    std::int32_t body_frame;
    std::int32_t reference_frame;
    friend bool operator==(const NoSegments&, const NoSegments&) = default;
  };
  // No rotation model for the origin.
  struct NoRotationModel {
    Origin origin;
    friend bool operator==(const NoRotationModel&, const NoRotationModel&) = default;
  };
  std::variant<NotCovered, NoSegments, NoRotationModel> value;
  friend bool operator==(const OrientationError&, const OrientationError&) = default;
};

// Three Euler angles (radians) in file order, then their rates (radians per second).
using EulerState = std::array<double, 6>;

// One type 2 segment, owning a copy of its records: record k holds MID, RADIUS
// (TDB seconds past J2000), then ncoef coefficients for each angle in turn.
class PckType2Segment {
 public:
  // From the segment's whole array: N records of RSIZE words, then INIT,
  // INTLEN, RSIZE, N, and the span [start_et, end_et] its summary claims.
  // Arrays too short for their trailer or their records, a record size below
  // 2, an interval length that is not a positive number, a segment without
  // records, and records that do not tile that span as INIT and INTLEN say
  // are `InvalidFormat`.
  static std::expected<PckType2Segment, DafError> from_array(std::vector<double> words, double start_et,
                                                             double end_et);

  double init() const noexcept { return init_; }
  double intlen() const noexcept { return intlen_; }
  std::uint64_t rsize() const noexcept { return rsize_; }
  std::uint64_t n_records() const noexcept { return n_; }
  std::size_t n_coef() const noexcept { return n_coef_; }
  // The record as three coefficient lists (angles 1, 2, 3 in x, y, z), MID, RADIUS.
  ChebyshevRecord record(std::size_t k) const noexcept;
  // The record whose interval holds `et`: floor((et - INIT) / INTLEN), negative
  // and NaN giving the first record, limited to the last.
  std::size_t record_index(double et) const noexcept;

 private:
  std::vector<double> words_;  // the records only, from word 0
  double init_ = 0.0;
  double intlen_ = 0.0;
  std::uint64_t rsize_ = 0;
  std::uint64_t n_ = 0;
  std::size_t n_coef_ = 0;
};

struct BpcFramePair {
  std::int32_t body_frame = 0;
  std::int32_t reference_frame = 0;
  friend bool operator==(const BpcFramePair&, const BpcFramePair&) = default;
};

// Hashes a pair under a key drawn once per process.
struct BpcFramePairHash {
  std::size_t operator()(const BpcFramePair& pair) const noexcept;
};

// All segments of one pair, oldest first: file order, and segments of files
// attached later after those already present. Lookups prefer the later one.
struct BpcSegmentList {
  BpcFramePair pair;
  std::vector<double> start_et;
  std::vector<double> end_et;
  std::vector<PckType2Segment> segments;

  // The last segment whose [start, end] holds the epoch (both bounds included).
  const PckType2Segment* covering(double et) const noexcept;
};

class BpcData {
 public:
  using Map = std::unordered_map<BpcFramePair, BpcSegmentList, BpcFramePairHash>;

  // Reads a binary PCK file. Takes ownership of `fd`, an open readable file
  // (see DafFile::open); the file is mapped only while it loads, the segments
  // own their data. Segments of types other than 2 are passed over silently.
  static std::expected<BpcData, DafError> load(int fd);

  // True when a segment of the pair covers the epoch.
  bool find_segment(std::int32_t body_frame, std::int32_t reference_frame, double mjd_tdb) const noexcept;

  // The three angles and their rates at the epoch, from the last covering
  // segment of the pair. A record of more than MAX_CHEBYSHEV_COEFFS
  // coefficients per angle stops the request.
  std::expected<EulerState, OrientationError> orientation(std::int32_t body_frame, std::int32_t reference_frame,
                                                          double mjd_tdb) const;

  // Appends the segments of a file loaded later: after the existing segments
  // of a pair both hold, as a new list for a pair only `later` holds.
  void append(BpcData&& later);

  const Map& segment_lists() const noexcept { return map_; }

 private:
  Map map_;
};

}  // namespace vornalis
