// SPK kernels: trajectories of solar-system bodies as segments of type 2
// (Chebyshev position polynomials) and type 13 (Hermite interpolation of states
// with unequal steps), gathered by (target, center) pair, and the state of one
// body relative to another at an epoch.
// Layout: NAIF SPK Required Reading, segment types 2 and 13.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "vornalis/data/data_error.hpp"
#include "vornalis/development_ephemeris/spk_error.hpp"

namespace vornalis {

// Position (km) then velocity (km/s), in the kernel's frame (taken as ICRF).
using SpkState = std::array<double, 6>;

// Kernel time from an MJD in TDB: seconds past J2000 TDB.
constexpr double spk_et_from_mjd_tdb(double mjd_tdb) { return (mjd_tdb - 51544.5) * 86400.0; }

// A read-only view of one type 2 record: ncoef Chebyshev coefficients per axis
// (lowest order first, km) over [mid - radius, mid + radius] seconds.
struct ChebyshevRecord {
  std::span<const double> x;
  std::span<const double> y;
  std::span<const double> z;
  double mid = 0.0;
  double radius = 0.0;
};

// Position and velocity of Chebyshev series at `et` (Clenshaw recurrences for
// T_k and, for the derivative, U_{k-1}). The three lists have equal length, at
// least one coefficient.
SpkState chebyshev_state(std::span<const double> x, std::span<const double> y, std::span<const double> z, double mid,
                         double radius, double et);

// The two halves of `chebyshev_state` at the normalised time s = (et - mid) /
// radius, each with the same bits as there: the position (km) alone, and the
// velocity (km/s) alone, for callers that need one without the other. `n`
// coefficients per axis, at least one.
std::array<double, 3> chebyshev_position(const double* x, const double* y, const double* z, std::size_t n,
                                         double s);
std::array<double, 3> chebyshev_velocity(const double* x, const double* y, const double* z, std::size_t n, double s,
                                         double radius);
// `chebyshev_position` from coefficients packed four to an index: x_k, y_k,
// z_k and a fourth value that is carried along (4 n values, 32-byte aligned).
// The three recurrences run in the lanes of vectors, each lane with the
// operations of its axis in their order and no fused multiply-add, so the
// position keeps every bit of the axes apart; it is written times `scale`,
// lane by lane, to `out` (x, y, z and the fourth lane's value, 32-byte
// aligned), where a caller that sums positions in vectors reads it.
// The velocity (km/s) likewise keeps every bit of `chebyshev_velocity`.
using PackedChebyshevPosition = void (*)(const double* xyzw, std::size_t n, double s, double scale, double* out);
using PackedChebyshevVelocity = std::array<double, 3> (*)(const double* xyzw, std::size_t n, double s,
                                                          double radius);
struct PackedChebyshev {
  PackedChebyshevPosition position = nullptr;
  PackedChebyshevVelocity velocity = nullptr;
};
// The packed evaluators of `n` coefficients, on the lane path in force (two
// lanes of SSE2, which every x86-64 processor runs, or four of AVX, where the
// processor runs it; elsewhere the axes one after another); a record chooses
// them once and calls them at every epoch.
PackedChebyshev packed_chebyshev(std::size_t n);

// One series of coefficients packed four to an index as above (`n` of them,
// at least one), its normalised time, and where its four lanes go (32-byte
// aligned).
// NOTE: without member initialisers, so that a caller's array of them for
// every link is not zeroed first.
struct PackedSeries {
  const double* xyzw;
  std::size_t n;
  double s;
  double* out;
};
// The positions of several packed series, each with the bits of
// `packed_chebyshev(n).position` times `scale`. The series come largest
// count first: each recurrence is one chain of dependent sums, and chains of
// several series run side by side in one loop, each joining it where the
// counts come down to its own, so that their latencies overlap.
void packed_positions(const PackedSeries* series, std::size_t count, double scale);

// One segment of either kind. Owns copies of its coefficients, states and
// epochs; it never refers back to the file it came from.
class SpkSegment {
 public:
  virtual ~SpkSegment() = default;
  // State at an epoch that the segment's summary covers.
  virtual SpkState evaluate(double mjd_tdb) const = 0;
  // The type 2 record covering the epoch, for callers that evaluate records
  // themselves. Type 13 segments have none and stop the request.
  virtual ChebyshevRecord resolve_record(double mjd_tdb) const = 0;
  // True when `resolve_record` has records to give (type 2); the others are
  // evaluated through `evaluate` alone.
  virtual bool has_records() const noexcept = 0;
  // How near a record's ends (seconds) the rounding of the segment's choice
  // of record may give the neighbour: where two records meet the later one is
  // read, and a hair before its start too; a record is surely the one read
  // over its span less this at each end. Zero without records.
  double choice_margin() const noexcept { return choice_margin_; }

 protected:
  double choice_margin_ = 0.0;
};

class SpkType2Segment final : public SpkSegment {
 public:
  // From the segment's whole array: N records of RSIZE words, then INIT,
  // INTLEN, RSIZE, N, and the span [start_et, end_et] its summary claims.
  // Malformed trailers and records, and records that do not tile that span
  // as INIT and INTLEN say, are `InvalidFormat`.
  static std::expected<SpkType2Segment, DafError> from_array(std::vector<double> words, double start_et,
                                                             double end_et);

  SpkState evaluate(double mjd_tdb) const override;
  ChebyshevRecord resolve_record(double mjd_tdb) const override;
  bool has_records() const noexcept override { return true; }

  double init() const { return init_; }
  std::int64_t intlen() const { return intlen_; }
  std::int64_t rsize() const { return rsize_; }
  std::int64_t n_records() const { return n_; }
  std::size_t n_coef() const { return n_coef_; }
  ChebyshevRecord record(std::size_t k) const;

 private:
  std::int64_t record_index(double et) const;

  std::vector<double> words_;  // the records, RSIZE words each, from word 0
  double init_ = 0.0;
  std::int64_t intlen_ = 0;
  std::int64_t rsize_ = 0;
  std::int64_t n_ = 0;
  std::size_t n_coef_ = 0;
};

class SpkType13Segment final : public SpkSegment {
 public:
  // Largest interpolation window: the Hermite nodes are held in fixed arrays of 64.
  static constexpr std::uint64_t kMaxWindow = 32;

  // From the segment's whole array: N states of six words, N epochs, the epoch
  // directory, the window size minus one, and N. Refused unless N fills the
  // array, the window is of 1 to kMaxWindow states, the states and epochs
  // are finite, the epochs increase, and the summary's span [start_et,
  // end_et] lies within the first and last epochs.
  static std::expected<SpkType13Segment, DafError> from_array(std::vector<double> words, double start_et,
                                                              double end_et);

  SpkState evaluate(double mjd_tdb) const override;
  ChebyshevRecord resolve_record(double mjd_tdb) const override;
  bool has_records() const noexcept override { return false; }

  std::size_t n_states() const { return n_; }
  std::uint64_t window() const { return window_; }
  std::span<const double> epochs() const { return {words_.data() + 6 * n_, n_}; }

 private:
  std::vector<double> words_;  // states (6 per epoch), then the epochs
  std::size_t n_ = 0;
  std::uint64_t window_ = 1;
};

// All segments of one (target, center) pair, in file order.
struct SpkSegmentList {
  std::int32_t target = 0;
  std::int32_t center = 0;
  std::vector<double> start_et;
  std::vector<double> end_et;
  std::vector<std::unique_ptr<SpkSegment>> segments;

  // The first segment whose [start, end] holds the epoch (both bounds included).
  const SpkSegment* covering(double et) const;
};

struct SpkPair {
  std::int32_t target = 0;
  std::int32_t center = 0;
  friend bool operator==(const SpkPair&, const SpkPair&) = default;
};

// Hashes a pair under a key drawn once per process, so that no kernel can be
// built to collide on purpose.
struct SpkPairHash {
  std::size_t operator()(const SpkPair& pair) const noexcept;
};

class SpkCollection {
 public:
  using Map = std::unordered_map<SpkPair, SpkSegmentList, SpkPairHash>;

  // Reads an SPK file. Takes ownership of `fd` (see DafFile::open); the file is
  // mapped only while it loads. Unsupported segment types are skipped with a
  // line on the standard error stream.
  static std::expected<SpkCollection, DafError> load(int fd);

  // NOTE: defined out of line; inlined into callers, the destruction of an
  // expected<SpkCollection, DafError> trips a false -Wfree-nonheap-object in g++ 12.
  SpkCollection();
  SpkCollection(SpkCollection&&) noexcept;
  SpkCollection& operator=(SpkCollection&&) noexcept;
  ~SpkCollection();

  // Adds the pairs of a loaded file. The file merged last supplies every
  // segment of each pair it holds; pairs it lacks keep their earlier segments.
  void merge(SpkCollection&& loaded);

  // State of `target` relative to `center` at an MJD in TDB, km and km/s.
  // Allocates nothing.
  std::expected<SpkState, SpkError> state(std::int32_t target, std::int32_t center, double mjd_tdb) const;

  const SpkSegmentList* find(std::int32_t target, std::int32_t center) const;
  const Map& segment_lists() const { return map_; }

 private:
  // The entry that the barycentric walk takes from a body: one whose target
  // is the body, else one whose center is.
  struct Hop {
    const SpkSegmentList* list = nullptr;
    bool body_is_target = true;
  };

  void rebuild_hops();
  std::expected<SpkState, SpkError> barycentric_state(std::int32_t body, double mjd_tdb, double et) const;

  Map map_;
  std::unordered_map<std::int32_t, Hop> hops_;
};

}  // namespace vornalis
