// Positions and velocities of all perturbers at the epochs an integrator asks
// for. The cache keeps the states of the last sixteen epochs, and for a window
// of time the Chebyshev records of every SPK segment link the perturbers'
// chains need, so that a new epoch inside the window costs one polynomial
// evaluation per link and no segment search (a type 13 link is interpolated
// from its segment instead). It never allocates: every list has a fixed
// capacity. Its slots and records are cleared as each is first taken and a
// copy takes only those, so that a cache that holds little is cheap to make
// and to copy (propagation makes one per orbit and copies it per scalar).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>

#include "vornalis/coordinates/frame.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/development_ephemeris/spk.hpp"
#include "vornalis/development_ephemeris/spk_error.hpp"

namespace vornalis {

class DynamicalSystem;

// One kernel link: the state of `target` relative to `center`.
struct SegmentLink {
  std::int32_t target = 0;
  std::int32_t center = 0;
  friend bool operator==(const SegmentLink&, const SegmentLink&) = default;
};

// The links whose sum is a body's state relative to the barycentre: none for
// the barycentre, (10, 0) for the Sun, planet then its system barycentre for
// Mercury to the Moon (an observatory takes the Earth's), (4..9, 0) for the
// Mars to Pluto barycentres, (2000000 + n, 10) then (10, 0) for asteroid n.
struct LinkChain {
  std::array<SegmentLink, 2> links{};
  std::uint8_t n_links = 0;
};
LinkChain link_chain(const Origin& body) noexcept;
// The chain that places the body in these kernels: the one above, except for
// an asteroid that the kernels give relative to the barycentre and not to the
// Sun, which takes that single link.
LinkChain link_chain(const SpkCollection& spk, const Origin& body) noexcept;

// True when the collection holds every link of the body's chain in these
// kernels (the barycentre needs none).
bool chain_available(const SpkCollection& spk, const Origin& body) noexcept;

// km to AU and km/s to AU/day, as multipliers.
inline constexpr double kKmToAu = 6.6845871222684464e-9;
inline constexpr double kKmPerSecToAuPerDay = 0.0005775483273639938;

// Position (AU) and velocity (AU/day) of a body.
struct BodyState {
  std::array<double, 3> position{};
  std::array<double, 3> velocity{};
};

class PerturberStateCache {
 public:
  static constexpr std::size_t kSlots = 16;
  static constexpr std::size_t kColumns = 32;
  static constexpr std::size_t kMaxUniqueSegments = 48;
  static constexpr std::size_t kMaxCoefficients = 32;

  // Where one link's velocity at a slot's epoch comes from: the record the
  // slot's position came from, at its normalised time s; while the cache
  // still holds that record (its store number `stored` unchanged), its packed
  // copy, else the kernel's own coefficients of it (x, then y and z after n
  // each), which give the same bits. No coefficients: the link's velocity
  // was taken with its position. Set by every fill of a slot for each of its
  // links.
  struct LinkAt {
    const double* coefficients;
    double s;
    double radius;
    std::uint32_t n;
    std::uint64_t stored;
  };

  // The states of every cache column at one epoch, in the system's frame.
  // Positions are evaluated with the slot; a column's velocity on its first
  // read through `PerturberStateCache::velocity`, from the very records of
  // the positions (most readers want the positions alone, and the velocity
  // of a record costs as much as its position), except the relativistic
  // term's central body's, which every evaluation reads: its records give it
  // with the positions, in the same pass.
  // The arrays are set as the slot is first taken (zeros) and by its fills.
  class Slot {
   public:
    std::array<std::array<double, 3>, kColumns> position;  // AU
    double epoch = std::numeric_limits<double>::quiet_NaN();  // MJD TDB; NaN while the slot holds none

   private:
    friend class PerturberStateCache;
    // Filled on demand by the const reader: a memo of what the slot already
    // determines.
    mutable std::array<std::array<double, 3>, kColumns> velocity_;  // AU/day, where `velocity_ready_` says
    mutable std::uint32_t velocity_ready_ = 0;                       // one bit per column
    std::array<LinkAt, kMaxUniqueSegments> links_;
  };

  // What the equations of motion derive from one slot's states and epoch
  // alone, kept beside the slot on first use so that the passes of an
  // integrator step over one epoch compute it once; every fill of the slot
  // starts it empty. The arrays are zeros from the slot's first taking on.
  struct Derived {
    static constexpr std::size_t kRotations = 8;
    // The relativistic sum's central body: its acceleration by the other
    // point masses and their potential at it.
    bool has_central_pull = false;
    std::array<double, 3> central_acceleration;
    double central_potential = 0.0;
    // With the central pull: the positions of the relativistic term's other
    // point masses by axis (x, y, z), in the term's order, for the plain
    // evaluation's vector lanes, then those of the lanes it forms besides
    // (`PointMassLanes::formed`). The lanes past them, which the vectors
    // read, stay zero.
    alignas(32) std::array<std::array<double, kColumns>, 3> others;
    // Body-fixed rotations of attached fields at the epoch, by cache column.
    std::size_t n_rotations = 0;
    std::array<std::uint32_t, kRotations> rotation_column;
    std::array<std::array<double, 9>, kRotations> rotation;
  };

  // A copy of one type 2 record of a link's segment, or, for a segment
  // without records (type 13), a mark that the segment itself is evaluated at
  // each new epoch. `start` and `end` bound where the copy stands for the
  // link: where its segment surely reads the record (its span less the
  // segment's `choice_margin` at each end), or the segment's coverage.
  struct Record {
    // The coefficients packed four to an index (x_k, y_k, z_k, 0): each new
    // epoch evaluates the three axes of every link in the lanes of vectors,
    // the links side by side (`packed_positions`), and a slot's velocities
    // by the evaluators chosen for the count when the record was stored.
    // Zeros from the record's first taking on, past its count those of
    // earlier stores.
    alignas(32) std::array<double, 4 * kMaxCoefficients> xyzw;
    PackedChebyshev evaluate;
    std::uint64_t stored = 0;  // numbers the cache's stores from 1
    double mid = 0.0;     // seconds past J2000 TDB
    double radius = 1.0;  // half-width, seconds
    std::uint32_t n_coef = 0;
    bool in_segment = false;
    // The kernel's own coefficients of the record (x, then y and z after
    // n_coef each), which the slots' velocities are evaluated from; null
    // when the record is not laid out so, and its velocities are taken with
    // its positions.
    const double* source = nullptr;
    // The kernel's x coefficients of a type 2 record, which name it.
    const double* kernel_x = nullptr;
    double start = 0.0;  // seconds past J2000 TDB
    double end = 0.0;
  };

  // The links of one cache column: record indices and their count (0 to 2),
  // and the same records as bits of a mask.
  struct Path {
    std::array<std::uint8_t, 2> record{};
    std::uint8_t n_links = 0;
    std::uint64_t records = 0;
  };

  // Where a held record stands for its link, seconds past J2000 TDB: where its
  // segment surely reads it, on the stretch about the epoch it was resolved
  // at where that segment is the list's first covering one.
  struct Held {
    double from = 0.0;
    double to = 0.0;
  };

  PerturberStateCache() noexcept;

  // Makes sure a slot holds the states of all perturbers of `system` at
  // `epoch_mjd_tdb`, from the records the kernel reader reads there, whatever
  // epochs were filled before: at the start of a record, which the record
  // before it ends at too, the later one (the reader's choice is the floor of
  // the epoch's place in the segment's records, as NAIF's readers take it).
  // A link whose segments do not cover the epoch is
  // `EpochOutOfRange`, a link the kernels lack `NoPath`; after an error the
  // cache holds what it held before.
  std::expected<void, SpkError> fill(const DynamicalSystem& system, double epoch_mjd_tdb);

  // The filled slot of an epoch, or null. A slot holds an epoch no other
  // slot holds.
  const Slot* find_slot(double epoch_mjd_tdb) const noexcept;
  // The slot of the epoch the last successful `fill` was made at.
  const Slot& filled_slot() const noexcept { return store_.slots[last_slot_]; }

  std::size_t head() const noexcept { return head_; }
  std::size_t count() const noexcept { return count_; }
  const Slot& slot(std::size_t i) const noexcept { return store_.slots[i]; }
  // The velocity (AU/day) of a cache column at a slot of this cache.
  const std::array<double, 3>& velocity(const Slot& slot, std::size_t column) const {
    if ((slot.velocity_ready_ >> column & 1u) == 0) evaluate_velocity(slot, column);
    return slot.velocity_[column];
  }
  // The derived quantities of a slot of this cache.
  Derived& derived(const Slot& slot) noexcept {
    return store_.derived[static_cast<std::size_t>(&slot - store_.slots.data())];
  }
  std::size_t n_keys() const noexcept { return n_keys_; }
  const SegmentLink& key(std::size_t i) const noexcept { return keys_[i]; }
  const Record& record(std::size_t i) const noexcept { return store_.records[i]; }
  const Path& path(std::size_t column) const noexcept { return paths_[column]; }
  double window_start() const noexcept { return window_start_; }
  double window_end() const noexcept { return window_end_; }
  bool valid() const noexcept { return valid_; }
  double last_epoch() const noexcept { return last_epoch_; }

  // Work done so far, for tests and benchmarks: records evaluated (one per
  // link and new epoch) and windows resolved.
  std::uint64_t n_record_evaluations() const noexcept { return n_record_evaluations_; }
  std::uint64_t n_resolutions() const noexcept { return n_resolutions_; }

 private:
  std::expected<void, SpkError> resolve_segment_paths(const DynamicalSystem& system, double epoch_mjd_tdb,
                                                      double et);
  // The window moved on: only the links whose record no longer covers the
  // epoch, or whose first covering segment is another, are copied again.
  std::expected<void, SpkError> refresh_records(double epoch_mjd_tdb, double et);
  // The window: where every held record stands for its link.
  void set_window() noexcept;
  // The order a new epoch evaluates the links in: those of packed records by
  // coefficient count, largest first, and apart the links evaluated whole.
  void order_links() noexcept;
  // A column's velocity from the slot's link records, kept in the slot.
  void evaluate_velocity(const Slot& slot, std::size_t column) const;
  // A link's velocity (AU/day) at a slot's epoch.
  std::array<double, 3> link_velocity(const LinkAt& at, std::size_t link) const;
  std::array<double, 3> column_velocity(const Slot& slot, std::size_t column) const;
  // Every velocity the filled slots have not yet evaluated, while the paths
  // they were filled with still stand.
  void complete_velocities();
  // The index of the slot holding an epoch, or kSlots.
  std::size_t slot_index(double epoch_mjd_tdb) const noexcept;

  // The slots with their derived values, and the records: the bulk of the
  // cache (about 130 kB), taken in order (the slots round the ring from the
  // first, the records by link), each cleared as it is first taken, and
  // copied only as far as taken.
  class Store {
   public:
    Store() noexcept {}  // nothing taken, nothing cleared
    Store(const Store& other) noexcept { copy_taken(other); }
    Store& operator=(const Store& other) noexcept {
      if (this != &other) copy_taken(other);
      return *this;
    }
    // Takes every slot up to `i` and every record below `n` not yet taken.
    void take_slot(std::size_t i) noexcept;
    void take_records(std::size_t n) noexcept;

    std::array<Slot, kSlots> slots;
    std::array<Derived, kSlots> derived;
    std::array<Record, kMaxUniqueSegments> records;

   private:
    void copy_taken(const Store& other) noexcept;
    std::size_t slots_taken_ = 0;
    std::size_t records_taken_ = 0;
  };
  Store store_;
  // The slots' epochs side by side (NaN where none is held), which a lookup
  // compares all at once.
  alignas(16) std::array<double, kSlots> epochs_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::array<SegmentLink, kMaxUniqueSegments> keys_{};
  std::size_t n_keys_ = 0;
  std::array<Path, kColumns> paths_{};
  // The columns the resolved system fills, one bit each.
  std::uint32_t columns_ = 0;
  // The links of packed records, largest coefficient count first, and the
  // links evaluated whole (a segment without records, or a record not laid
  // out as the kernel's), one bit each.
  std::array<std::uint8_t, kMaxUniqueSegments> packed_order_{};
  std::size_t n_packed_ = 0;
  std::uint64_t whole_links_ = 0;
  // What a new epoch does with the link positions, resolved with the links:
  // each filled column's sum of its first link and its second, or of the
  // first and a row of zeros (`kMaxUniqueSegments`), in column order.
  struct ColumnSum {
    std::uint32_t column = 0;
    std::uint32_t first = 0;
    std::uint32_t second = 0;
  };
  std::array<ColumnSum, kColumns> sums_{};
  std::size_t n_sums_ = 0;
  // Where each held record still stands for its link; a refresh looks up
  // only the links outside theirs.
  std::array<Held, kMaxUniqueSegments> held_{};
  // Where each held record came from, and the system whose links they are.
  std::array<const SpkSegmentList*, kMaxUniqueSegments> lists_{};
  std::array<const SpkSegment*, kMaxUniqueSegments> segments_{};
  const DynamicalSystem* resolved_for_ = nullptr;
  const SpkCollection* collection_ = nullptr;
  Frame frame_ = Frame::ICRF;
  double window_start_;
  double window_end_;
  bool valid_ = false;
  double last_epoch_;
  std::size_t last_slot_ = kSlots;  // the slot of `last_epoch_`
  std::uint64_t n_stores_ = 0;
  std::uint64_t n_record_evaluations_ = 0;
  std::uint64_t n_resolutions_ = 0;
};

// A small body's distance (AU) from the body of each cache column at one
// epoch, by the perturber states of that epoch: measured once for a state,
// and read there by the encounter step floor and by the event detectors'
// distance bounds. Only the columns of the measured system's bodies are set.
struct BodyDistances {
  double epoch = 0.0;  // MJD TDB
  std::array<double, PerturberStateCache::kColumns> au{};
  // The cache's record evaluations when measured: while they stay, its states
  // at the epoch are those measured.
  std::uint64_t evaluations = 0;
};

// The bodies of a system by their cache columns, as the step's distance
// bounds look them up: the bodies without payload by their kind at once (a
// read the registry's screen makes for every run of every step, inline),
// asteroids and observatories by a search of their packed keys, out of line.
// The system forms it as it numbers its bodies; the first column given a body
// counts, and bodies beyond kMaxBodies are left out.
class BodyColumns {
 public:
  static constexpr std::size_t kMaxBodies = PerturberStateCache::kColumns;

  void add(const Origin& body, std::size_t column) noexcept {
    if (count_ == kMaxBodies || column >= kMaxBodies) return;
    if (body.code() < by_kind_.size()) {
      if (by_kind_[body.code()] < 0) by_kind_[body.code()] = static_cast<std::int8_t>(count_);
    } else {
      payload_keys_[payload_count_] = key_of(body);
      payload_at_[payload_count_++] = static_cast<std::uint8_t>(count_);
    }
    columns_[count_++] = static_cast<std::uint8_t>(column);
  }
  std::size_t count() const noexcept { return count_; }
  // The cache column of an entry.
  std::size_t column(std::size_t entry) const noexcept { return columns_[entry]; }
  // The body's entry, -1 for none.
  [[gnu::always_inline]] int find(const Origin& body) const noexcept {
    if (body.code() < by_kind_.size()) return by_kind_[body.code()];
    return search(body);
  }

 private:
  // The payload bodies' keys alone, in the order added: one comparison each.
  [[gnu::noinline]] int search(const Origin& body) const noexcept {
    const std::uint64_t key = key_of(body);
    for (std::size_t i = 0; i < payload_count_; ++i)
      if (payload_keys_[i] == key) return payload_at_[i];
    return -1;
  }
  // The kind and its payload packed into one number, one to one.
  static std::uint64_t key_of(const Origin& body) noexcept {
    const std::array<std::uint8_t, 3> c = body.observatory_code();
    return (std::uint64_t{body.code()} << 56) | (std::uint64_t{body.asteroid_number()} << 24) |
           (std::uint64_t{c[0]} << 16) | (std::uint64_t{c[1]} << 8) | std::uint64_t{c[2]};
  }
  // The kinds without payload are the codes below the asteroids'.
  static constexpr std::size_t kKinds = static_cast<std::size_t>(Origin::Kind::Asteroid);
  std::array<std::uint8_t, kMaxBodies> columns_{};
  std::size_t count_ = 0;
  std::array<std::uint64_t, kMaxBodies> payload_keys_{};
  std::array<std::uint8_t, kMaxBodies> payload_at_{};
  std::size_t payload_count_ = 0;
  std::array<std::int8_t, kKinds> by_kind_ = [] {
    std::array<std::int8_t, kKinds> none{};
    none.fill(-1);
    return none;
  }();
};

// `PerturberStateCache::fill` as a free function.
inline std::expected<void, SpkError> fill_perturber_states(PerturberStateCache& cache, const DynamicalSystem& system,
                                                           double epoch_mjd_tdb) {
  return cache.fill(system, epoch_mjd_tdb);
}

// Position and velocity of a body relative to the barycentre, straight from
// the kernels (not the cache), in the system's frame. None for the barycentre,
// for an empty collection, when a link of the body's chain is missing from the
// kernels, or when a link's segments do not cover the epoch.
std::optional<BodyState> system_body_state(const DynamicalSystem& system, const Origin& body, double epoch_mjd_tdb);

// Position and velocity of a body relative to the current integration origin
// (none: the barycentre). With an origin among the system's top-level
// perturbers the origin's state comes from `cache`, filled at the epoch; a
// failing fill gives none. With an origin outside the system the barycentre is
// none and every other body its barycentric state.
std::optional<BodyState> body_state_relative_to_origin(const DynamicalSystem& system,
                                                       const std::optional<Origin>& current_origin,
                                                       PerturberStateCache& cache, const Origin& body,
                                                       double epoch_mjd_tdb);

}  // namespace vornalis
