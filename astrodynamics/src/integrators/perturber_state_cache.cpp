#include "vornalis/integrators/perturber_state_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/vector_lanes.hpp"
#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/integrators/system.hpp"

namespace vornalis {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Link states in AU and AU/day.
SpkState to_au(const SpkState& km) noexcept {
  return {km[0] * kKmToAu, km[1] * kKmToAu, km[2] * kKmToAu,
          km[3] * kKmPerSecToAuPerDay, km[4] * kKmPerSecToAuPerDay, km[5] * kKmPerSecToAuPerDay};
}

// ICRF to EclipticJ2000 in place; ITRF93 is no integration frame; other frames
// are stored as they come.
inline void rotate_into_frame(Frame frame, std::array<double, 3>& p, std::array<double, 3>& v) {
  if (frame == Frame::EclipticJ2000) {
    p = icrf_to_ecliptic(p);
    v = icrf_to_ecliptic(v);
  } else if (frame == Frame::ITRF93) {
    internal_stop("ITRF93 is not a valid integration frame for DynamicalSystem");
  }
}

// A segment's record at the epoch, its coefficient counts checked against
// the cache's fixed arrays.
ChebyshevRecord checked_record(const SpkSegment& segment, double epoch_mjd_tdb) {
  const ChebyshevRecord view = segment.resolve_record(epoch_mjd_tdb);
  const std::size_t n = view.x.size();
  if (view.y.size() != n || view.z.size() != n)
    internal_stop(fmt::format("Chebyshev coefficient counts differ between axes ({}, {}, {})", n, view.y.size(),
                              view.z.size()));
  if (n > PerturberStateCache::kMaxCoefficients)
    internal_stop(fmt::format("Chebyshev coefficient count {} exceeds MAX_CHEBYSHEV_COEFFS {}", n,
                              PerturberStateCache::kMaxCoefficients));
  return view;
}

// What the cache keeps of a link's segment at an epoch: the type 2 record the
// segment reads there, over the stretch where it surely reads it (its span
// less the segment's margin of choice at each end), or, for a segment without
// records, the segment itself over its coverage.
struct LinkCopy {
  ChebyshevRecord view;
  bool in_segment = false;
  double start = 0.0;
  double end = 0.0;
};

LinkCopy link_copy(const SpkSegmentList& list, const SpkSegment& segment, double epoch_mjd_tdb) {
  if (segment.has_records()) {
    const ChebyshevRecord view = checked_record(segment, epoch_mjd_tdb);
    const double margin = segment.choice_margin();
    return {view, false, view.mid - view.radius + margin, view.mid + view.radius - margin};
  }
  for (std::size_t i = 0; i < list.segments.size(); ++i)
    if (list.segments[i].get() == &segment) return {{}, true, list.start_et[i], list.end_et[i]};
  internal_stop(fmt::format("Segment of target={}, center={} is not in its own list", list.target, list.center));
}

// The list's first segment covering et (the one `SpkSegmentList::covering`
// gives), and the stretch about et over which it stays the first: inside its
// own coverage, after the end of every earlier segment that ends before et and
// before the start of every earlier one that starts after it.
// NOTE: without member initialisers, so that a refresh's array of them for
// every link is not zeroed first (it is read only where written).
struct FirstCovering {
  const SpkSegment* segment;
  double from;
  double to;
};

FirstCovering first_covering(const SpkSegmentList& list, double et) {
  for (std::size_t i = 0; i < list.segments.size(); ++i) {
    if (!(list.start_et[i] <= et && et <= list.end_et[i])) continue;
    FirstCovering first{list.segments[i].get(), list.start_et[i], list.end_et[i]};
    for (std::size_t j = 0; j < i; ++j) {
      if (list.end_et[j] < et) first.from = std::fmax(first.from, std::nextafter(list.end_et[j], kInf));
      if (list.start_et[j] > et) first.to = std::fmin(first.to, std::nextafter(list.start_et[j], -kInf));
    }
    return first;
  }
  return {nullptr, 0.0, 0.0};
}

// Where a link's copy stands for it: its sure stretch within its segment's
// stretch as the first. A stretch that is not a number stands nowhere.
PerturberStateCache::Held held_stretch(const LinkCopy& copy, const FirstCovering& first) {
  return {copy.start < first.from ? first.from : copy.start, copy.end > first.to ? first.to : copy.end};
}

// The axes' coefficients four to an index (x_k, y_k, z_k, 0): two indices at
// a time from pairs of lanes, each axis's pair split between them.
void interleave(const double* x, const double* y, const double* z, std::size_t n, double* xyzw) {
  std::size_t k = 0;
#if VORNALIS_X86_LANES
  const LanePair zero = {0.0, 0.0};
  for (; k + 2 <= n; k += 2) {
    LanePair xs, ys, zs;
    load_lanes(xs, x + k);
    load_lanes(ys, y + k);
    load_lanes(zs, z + k);
    double* at = xyzw + 4 * k;
    // Lanes 0-1 are the first operand's, 2-3 the second's.
    store_lanes(at, __builtin_shufflevector(xs, ys, 0, 2));
    store_lanes(at + 2, __builtin_shufflevector(zs, zero, 0, 2));
    store_lanes(at + 4, __builtin_shufflevector(xs, ys, 1, 3));
    store_lanes(at + 6, __builtin_shufflevector(zs, zero, 1, 3));
  }
#endif
  for (; k < n; ++k) {
    xyzw[4 * k] = x[k];
    xyzw[4 * k + 1] = y[k];
    xyzw[4 * k + 2] = z[k];
    xyzw[4 * k + 3] = 0.0;
  }
}

// The record's coefficients past its count are left as they are: nothing
// reads them.
void store_record(PerturberStateCache::Record& rec, const LinkCopy& copy, std::uint64_t stored) {
  const ChebyshevRecord& v = copy.view;
  interleave(v.x.data(), v.y.data(), v.z.data(), v.x.size(), rec.xyzw.data());
  rec.mid = v.mid;
  rec.radius = copy.in_segment ? 1.0 : v.radius;
  rec.n_coef = static_cast<std::uint32_t>(v.x.size());
  rec.evaluate = copy.in_segment ? PackedChebyshev{} : packed_chebyshev(v.x.size());
  rec.stored = stored;
  rec.in_segment = copy.in_segment;
  rec.start = copy.start;
  rec.end = copy.end;
  const std::size_t n = v.x.size();
  const double* x = v.x.data();
  rec.source = !copy.in_segment && n > 0 && v.y.data() == x + n && v.z.data() == x + 2 * n ? x : nullptr;
  rec.kernel_x = copy.in_segment ? nullptr : x;
}

// What a new epoch evaluates of a record: its coefficient count when packed,
// zero when evaluated whole.
std::uint32_t packed_count(const PerturberStateCache::Record& rec) {
  return rec.in_segment || rec.source == nullptr ? 0 : rec.n_coef;
}

// Asks the processor for the record of the kernel's segment that an
// integration reaches after this one: the next when the epoch lies in its
// first half, the one before in its second. The link's next refresh comes a
// step or more later, and a call of ten years reads each record once (about
// a megabyte of coefficients): the record then waits in the core's second
// level cache rather than farther out. A prefetch reads nothing it need not:
// past a segment's end it fetches nothing.
// NOTE: inline by force: out of line, g++ takes a function of prefetches
// alone for one without effects and drops its calls.
[[gnu::always_inline]] inline void prefetch_neighbour(const ChebyshevRecord& v, double et) {
  const std::size_t n = v.x.size();
  if (n == 0 || v.y.data() != v.x.data() + n || v.z.data() != v.x.data() + 2 * n) return;
  const std::uintptr_t size = (3 * n + 2) * sizeof(double);  // MID, RADIUS, the three axes
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(v.x.data()) - 2 * sizeof(double);
  const std::uintptr_t next = et < v.mid ? start + size : start - size;
  for (std::uintptr_t line = next & ~std::uintptr_t{63}; line < next + size; line += 64)
    __builtin_prefetch(reinterpret_cast<const void*>(line), 0, 2);
}

// The state (km, km/s) of a record whose velocities are taken with its
// positions, from its axes laid out apart again.
SpkState whole_record_state(const PerturberStateCache::Record& rec, double et) {
  std::array<double, PerturberStateCache::kMaxCoefficients> x;
  std::array<double, PerturberStateCache::kMaxCoefficients> y;
  std::array<double, PerturberStateCache::kMaxCoefficients> z;
  for (std::size_t k = 0; k < rec.n_coef; ++k) {
    x[k] = rec.xyzw[4 * k];
    y[k] = rec.xyzw[4 * k + 1];
    z[k] = rec.xyzw[4 * k + 2];
  }
  return chebyshev_state({x.data(), rec.n_coef}, {y.data(), rec.n_coef}, {z.data(), rec.n_coef}, rec.mid,
                         rec.radius, et);
}


}  // namespace

LinkChain link_chain(const Origin& body) noexcept {
  const auto one = [](std::int32_t t, std::int32_t c) { return LinkChain{{SegmentLink{t, c}, SegmentLink{}}, 1}; };
  const auto two = [](std::int32_t t1, std::int32_t c1, std::int32_t t2, std::int32_t c2) {
    return LinkChain{{SegmentLink{t1, c1}, SegmentLink{t2, c2}}, 2};
  };
  switch (body.kind()) {
    case Origin::Kind::SolarSystemBarycenter: return LinkChain{};
    case Origin::Kind::Sun: return one(10, 0);
    case Origin::Kind::Mercury: return two(199, 1, 1, 0);
    case Origin::Kind::Venus: return two(299, 2, 2, 0);
    case Origin::Kind::Earth:
    case Origin::Kind::Observatory: return two(399, 3, 3, 0);
    case Origin::Kind::Moon: return two(301, 3, 3, 0);
    case Origin::Kind::MarsBarycenter: return one(4, 0);
    case Origin::Kind::JupiterBarycenter: return one(5, 0);
    case Origin::Kind::SaturnBarycenter: return one(6, 0);
    case Origin::Kind::UranusBarycenter: return one(7, 0);
    case Origin::Kind::NeptuneBarycenter: return one(8, 0);
    case Origin::Kind::PlutoBarycenter: return one(9, 0);
    case Origin::Kind::Asteroid:
      // NAIF numbering of asteroids, wrapping in 32 bits like `Origin::naif_id`.
      return two(static_cast<std::int32_t>(2000000u + body.asteroid_number()), 10, 10, 0);
  }
  return LinkChain{};
}

LinkChain link_chain(const SpkCollection& spk, const Origin& body) noexcept {
  const LinkChain nominal = link_chain(body);
  if (body.kind() != Origin::Kind::Asteroid) return nominal;
  const SegmentLink heliocentric = nominal.links[0];
  if (spk.find(heliocentric.target, heliocentric.center) != nullptr) return nominal;
  // NOTE: a small-body kernel may give the asteroid relative to the
  // barycentre itself; that one link places it as well as the two.
  if (spk.find(heliocentric.target, 0) != nullptr)
    return LinkChain{{SegmentLink{heliocentric.target, 0}, SegmentLink{}}, 1};
  return nominal;
}

bool chain_available(const SpkCollection& spk, const Origin& body) noexcept {
  const LinkChain chain = link_chain(spk, body);
  for (std::uint8_t i = 0; i < chain.n_links; ++i)
    if (spk.find(chain.links[i].target, chain.links[i].center) == nullptr) return false;
  return true;
}

PerturberStateCache::PerturberStateCache() noexcept
    : window_start_(-kInf), window_end_(-kInf), last_epoch_(kNaN) {
  epochs_.fill(kNaN);
}

void PerturberStateCache::Store::take_slot(std::size_t i) noexcept {
  for (; slots_taken_ <= i; ++slots_taken_) {
    slots[slots_taken_] = Slot{};
    derived[slots_taken_] = Derived{};
  }
}

void PerturberStateCache::Store::take_records(std::size_t n) noexcept {
  for (; records_taken_ < n; ++records_taken_) records[records_taken_] = Record{};
}

void PerturberStateCache::Store::copy_taken(const Store& other) noexcept {
  std::copy_n(other.slots.begin(), other.slots_taken_, slots.begin());
  std::copy_n(other.derived.begin(), other.slots_taken_, derived.begin());
  std::copy_n(other.records.begin(), other.records_taken_, records.begin());
  // Slots taken here and not there hold no epoch for the copy; they are
  // cleared again when taken.
  for (std::size_t i = other.slots_taken_; i < slots_taken_; ++i) slots[i].epoch = kNaN;
  slots_taken_ = other.slots_taken_;
  records_taken_ = other.records_taken_;
}

std::size_t PerturberStateCache::slot_index(double epoch_mjd_tdb) const noexcept {
  // Most lookups are of a new epoch: every slot is compared in pairs, without
  // an early exit, and only an epoch held is looked for one slot at a time.
  // Two epochs of the slots in one pair (core/vector_lanes.hpp).
  const LanePair e = {epoch_mjd_tdb, epoch_mjd_tdb};
  const auto* pairs = reinterpret_cast<const LanePair*>(epochs_.data());
  LanePairMask held{};
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kSlots / 2; ++i) held |= pairs[i] == e;
  if ((held[0] | held[1]) == 0) return kSlots;
  std::size_t i = 0;
  while (!(epochs_[i] == epoch_mjd_tdb)) ++i;
  return i;
}

const PerturberStateCache::Slot* PerturberStateCache::find_slot(double epoch_mjd_tdb) const noexcept {
  // Callers look up the epoch they have just filled.
  if (last_slot_ < kSlots && epochs_[last_slot_] == epoch_mjd_tdb) return &store_.slots[last_slot_];
  const std::size_t i = slot_index(epoch_mjd_tdb);
  return i < kSlots ? &store_.slots[i] : nullptr;
}

// The velocity half of `chebyshev_state` at the record the link's position
// came from.
std::array<double, 3> PerturberStateCache::link_velocity(const LinkAt& at, std::size_t link) const {
  const Record& rec = store_.records[link];
  const double* c = at.coefficients;
  const std::array<double, 3> v = at.stored == rec.stored
                                      ? rec.evaluate.velocity(rec.xyzw.data(), at.n, at.s, at.radius)
                                      : chebyshev_velocity(c, c + at.n, c + 2 * at.n, at.n, at.s, at.radius);
  return {v[0] * kKmPerSecToAuPerDay, v[1] * kKmPerSecToAuPerDay, v[2] * kKmPerSecToAuPerDay};
}

std::array<double, 3> PerturberStateCache::column_velocity(const Slot& slot, std::size_t column) const {
  const Path& path = paths_[column];
  std::array<double, 3> vel{};
  for (std::uint8_t i = 0; i < path.n_links; ++i) {
    const std::size_t link = path.record[i];
    const std::array<double, 3> s = link_velocity(slot.links_[link], link);
    for (std::size_t k = 0; k < 3; ++k) vel[k] += s[k];
  }
  if (frame_ == Frame::EclipticJ2000) vel = icrf_to_ecliptic(vel);
  return vel;
}

void PerturberStateCache::evaluate_velocity(const Slot& slot, std::size_t column) const {
  slot.velocity_[column] = column_velocity(slot, column);
  slot.velocity_ready_ |= std::uint32_t{1} << column;
}

void PerturberStateCache::complete_velocities() {
  for (std::size_t k = 0; k < count_; ++k) {
    Slot& s = store_.slots[(head_ + kSlots - 1 - k) % kSlots];
    for (std::size_t column = 0; column < kColumns; ++column) (void)velocity(s, column);
  }
}

std::expected<void, SpkError> PerturberStateCache::resolve_segment_paths(const DynamicalSystem& system,
                                                                         double epoch_mjd_tdb, double et) {
  // Everything is gathered first and committed only when every link resolved,
  // so that an error leaves the cache as it was. The views point into the
  // collection's segments, which outlive this call.
  std::array<SegmentLink, kMaxUniqueSegments> keys{};
  std::array<LinkCopy, kMaxUniqueSegments> copies{};
  std::array<const SpkSegmentList*, kMaxUniqueSegments> lists{};
  std::array<const SpkSegment*, kMaxUniqueSegments> segments{};
  std::array<Held, kMaxUniqueSegments> held{};
  std::array<Path, kColumns> paths{};
  std::uint32_t columns = 0;
  std::size_t n_keys = 0;
  const auto resolve_body = [&](const Perturber& p) -> std::expected<void, SpkError> {
    if (p.cache_column >= kColumns)
      internal_stop(fmt::format("Cache column {} of '{}' exceeds the cache's {} columns", p.cache_column, p.name,
                                kColumns));
    const LinkChain chain = link_chain(*system.spk, p.body);
    Path& path = paths[p.cache_column];
    columns |= std::uint32_t{1} << p.cache_column;
    path = Path{};
    path.n_links = chain.n_links;
    for (std::uint8_t i = 0; i < chain.n_links; ++i) {
      const SegmentLink link = chain.links[i];
      std::size_t index = 0;
      while (index < n_keys && keys[index] != link) ++index;
      if (index == n_keys) {
        if (n_keys == kMaxUniqueSegments)
          internal_stop(fmt::format("Unique segment count exceeds MAX_UNIQUE_SEGMENTS ({})", kMaxUniqueSegments));
        const SpkSegmentList* list = system.spk->find(link.target, link.center);
        // NOTE: a link the kernels lack is an error here rather than a zero
        // state: the builder leaves such bodies out of the system, and a zero
        // state would put the body at the centre of its chain (an asteroid at
        // the Sun) with its GM acting there.
        if (list == nullptr) return std::unexpected(SpkError{SpkError::NoPath{link.target, link.center}});
        const FirstCovering first = first_covering(*list, et);
        if (first.segment == nullptr)
          return std::unexpected(SpkError{SpkError::EpochOutOfRange{epoch_mjd_tdb, link.target, link.center}});
        const LinkCopy copy = link_copy(*list, *first.segment, epoch_mjd_tdb);
        keys[n_keys] = link;
        copies[n_keys] = copy;
        lists[n_keys] = list;
        segments[n_keys] = first.segment;
        held[n_keys] = held_stretch(copy, first);
        ++n_keys;
      }
      path.record[i] = static_cast<std::uint8_t>(index);
      path.records |= std::uint64_t{1} << index;
    }
    return {};
  };

  for (const Perturber& p : system.perturbers) {
    if (auto r = resolve_body(p); !r) return r;
    for (const Perturber& s : p.satellites)
      if (auto r = resolve_body(s); !r) return r;
  }

  // The filled slots keep their states; their velocities yet to be read
  // come from the records and paths about to be replaced.
  complete_velocities();
  store_.take_records(n_keys);
  for (std::size_t i = 0; i < n_keys; ++i) {
    store_record(store_.records[i], copies[i], ++n_stores_);
  }
  keys_ = keys;
  n_keys_ = n_keys;
  order_links();
  held_ = held;
  paths_ = paths;
  columns_ = columns;
  n_sums_ = 0;
  for (std::uint32_t left = columns; left != 0; left &= left - 1) {
    const auto column = static_cast<std::uint32_t>(std::countr_zero(left));
    const Path& path = paths[column];
    // A link short of two is the row of zeros (the barycentre has none).
    const auto link = [&](std::uint8_t i) {
      return i < path.n_links ? std::uint32_t{path.record[i]} : std::uint32_t{kMaxUniqueSegments};
    };
    sums_[n_sums_++] = ColumnSum{column, link(0), link(1)};
  }
  lists_ = lists;
  segments_ = segments;
  resolved_for_ = &system;
  collection_ = system.spk;
  frame_ = system.frame;
  set_window();
  valid_ = true;
  ++n_resolutions_;
  return {};
}

std::expected<void, SpkError> PerturberStateCache::refresh_records(double epoch_mjd_tdb, double et) {
  // What a full resolution would hold, without copying again what it would
  // find unchanged: a link keeps its record while the epoch lies where that
  // record stands for it (where its segment, still the first covering one,
  // surely reads it), which needs no search; near the ends of that stretch
  // the segment's own choice tells whether it keeps it. A link fails only
  // where no segment covers the epoch, which the first pass finds before
  // anything changes; the second copies the records that changed straight
  // into place.
  std::array<FirstCovering, kMaxUniqueSegments> covering;
  std::uint64_t expired = 0;
  for (std::size_t i = 0; i < n_keys_; ++i) {
    if (et >= held_[i].from && et <= held_[i].to) continue;
    covering[i] = first_covering(*lists_[i], et);
    if (covering[i].segment == nullptr)
      return std::unexpected(SpkError{SpkError::EpochOutOfRange{epoch_mjd_tdb, keys_[i].target, keys_[i].center}});
    expired |= std::uint64_t{1} << i;
  }
  bool reorder = false;
  for (std::uint64_t left = expired; left != 0; left &= left - 1) {
    const auto i = static_cast<std::size_t>(std::countr_zero(left));
    const FirstCovering& first = covering[i];
    const LinkCopy copy = link_copy(*lists_[i], *first.segment, epoch_mjd_tdb);
    held_[i] = held_stretch(copy, first);
    if (copy.view.x.data() == store_.records[i].kernel_x && first.segment == segments_[i]) continue;
    const std::uint32_t count = packed_count(store_.records[i]);
    store_record(store_.records[i], copy, ++n_stores_);
    if (!copy.in_segment) prefetch_neighbour(copy.view, et);
    reorder |= packed_count(store_.records[i]) != count;
    segments_[i] = first.segment;
  }
  if (reorder) order_links();
  set_window();
  ++n_resolutions_;
  return {};
}

void PerturberStateCache::order_links() noexcept {
  n_packed_ = 0;
  whole_links_ = 0;
  for (std::size_t i = 0; i < n_keys_; ++i) {
    const std::uint32_t count = packed_count(store_.records[i]);
    if (count == 0) {
      whole_links_ |= std::uint64_t{1} << i;
      continue;
    }
    std::size_t j = n_packed_++;
    for (; j > 0 && packed_count(store_.records[packed_order_[j - 1]]) < count; --j)
      packed_order_[j] = packed_order_[j - 1];
    packed_order_[j] = static_cast<std::uint8_t>(i);
  }
}

void PerturberStateCache::set_window() noexcept {
  // NOTE: a bound that is not a number leaves the window's as it was, as
  // std::fmax and std::fmin would.
  double window_start = -kInf;
  double window_end = kInf;
  for (std::size_t i = 0; i < n_keys_; ++i) {
    if (held_[i].from > window_start) window_start = held_[i].from;
    if (held_[i].to < window_end) window_end = held_[i].to;
  }
  window_start_ = window_start;
  window_end_ = window_end;
}

std::expected<void, SpkError> PerturberStateCache::fill(const DynamicalSystem& system, double epoch_mjd_tdb) {
  if (std::bit_cast<std::uint64_t>(epoch_mjd_tdb) == std::bit_cast<std::uint64_t>(last_epoch_)) return {};
  if (const std::size_t held = slot_index(epoch_mjd_tdb); held < kSlots) {
    last_epoch_ = epoch_mjd_tdb;
    last_slot_ = held;
    return {};
  }

  const double et = (epoch_mjd_tdb - 51544.5) * 86400.0;
  const bool same_links = valid_ && resolved_for_ == &system && collection_ == system.spk;
  if (!same_links || !(et >= window_start_ && et <= window_end_)) {
    // The same system's links keep their lists: only what changed is looked
    // up again. The columns filled below are those of the resolved system.
    auto r = same_links ? refresh_records(epoch_mjd_tdb, et) : resolve_segment_paths(system, epoch_mjd_tdb, et);
    if (!r) return r;
  }

  if (system.frame == Frame::ITRF93 && !system.perturbers.empty())
    internal_stop("ITRF93 is not a valid integration frame for DynamicalSystem");

  store_.take_slot(head_);
  Slot& slot = store_.slots[head_];
  slot.epoch = kNaN;
  epochs_[head_] = kNaN;
  slot.velocity_ready_ = 0;
  Derived& memo = store_.derived[head_];
  memo.has_central_pull = false;
  memo.n_rotations = 0;
  // Positions of every link (AU, in the first three of four lanes), and a row
  // of zeros after them, the second term of a column of one link; velocities
  // only of the links evaluated whole (without records in the kernel's
  // layout), the others' on demand.
  alignas(32) std::array<std::array<double, 4>, kMaxUniqueSegments + 1> link_position;
  link_position[kMaxUniqueSegments] = {0.0, 0.0, 0.0, 0.0};
  std::array<PackedSeries, kMaxUniqueSegments> series;
  const std::size_t n_packed = n_packed_;
  for (std::size_t j = 0; j < n_packed; ++j) {
    const std::size_t i = packed_order_[j];
    const Record& rec = store_.records[i];
    const double s = (et - rec.mid) / rec.radius;
    slot.links_[i] = LinkAt{rec.source, s, rec.radius, rec.n_coef, rec.stored};
    series[j] = PackedSeries{rec.xyzw.data(), rec.n_coef, s, link_position[i].data()};
  }
  packed_positions(series.data(), n_packed, kKmToAu);
  std::array<std::array<double, 3>, kMaxUniqueSegments> whole_velocity;
  const std::uint64_t whole = whole_links_;
  if (whole != 0) [[unlikely]] {
    for (std::uint64_t left = whole; left != 0; left &= left - 1) {
      const auto i = static_cast<std::size_t>(std::countr_zero(left));
      const Record& rec = store_.records[i];
      // NOTE: a link without records is interpolated from its segment,
      // exactly as the kernel reader evaluates it; that allocates nothing
      // either.
      const SpkState s =
          to_au(rec.in_segment ? segments_[i]->evaluate(epoch_mjd_tdb) : whole_record_state(rec, et));
      link_position[i] = {s[0], s[1], s[2], 0.0};
      whole_velocity[i] = {s[3], s[4], s[5]};
      slot.links_[i] = LinkAt{};
    }
  }
  n_record_evaluations_ += n_keys_;

  // Each column's links summed from zero in path order, as one sum of two
  // terms: (0 + a) + 0 is 0 + a to the bit; the axes in the lanes of vectors.
  const bool ecliptic = frame_ == Frame::EclipticJ2000;
  for (std::size_t j = 0; j < n_sums_; ++j) {
    const ColumnSum sum = sums_[j];
    const LaneQuad p = (0.0 + *reinterpret_cast<const LaneQuad*>(link_position[sum.first].data())) +
                       *reinterpret_cast<const LaneQuad*>(link_position[sum.second].data());
    std::array<double, 3> pos = {p[0], p[1], p[2]};
    if (ecliptic) pos = icrf_to_ecliptic(pos);
    slot.position[sum.column] = pos;
  }
  // A link evaluated whole gives its column's velocity now: its slot keeps
  // nothing to evaluate it from later.
  if (whole != 0) [[unlikely]] {
    for (std::uint32_t left = columns_; left != 0; left &= left - 1) {
      const auto column = static_cast<std::size_t>(std::countr_zero(left));
      const Path& path = paths_[column];
      if ((path.records & whole) == 0) continue;
      std::array<double, 3> vel{};
      for (std::uint8_t i = 0; i < path.n_links; ++i) {
        const std::size_t link = path.record[i];
        const std::array<double, 3> s =
            ((whole >> link) & 1u) != 0 ? whole_velocity[link] : link_velocity(slot.links_[link], link);
        for (std::size_t k = 0; k < 3; ++k) vel[k] += s[k];
      }
      if (ecliptic) vel = icrf_to_ecliptic(vel);
      slot.velocity_[column] = vel;
      slot.velocity_ready_ |= std::uint32_t{1} << column;
    }
  }
  slot.epoch = epoch_mjd_tdb;
  epochs_[head_] = epoch_mjd_tdb;
  last_slot_ = head_;
  head_ = (head_ + 1) % kSlots;
  if (count_ < kSlots) ++count_;
  last_epoch_ = epoch_mjd_tdb;
  return {};
}

std::optional<BodyState> system_body_state(const DynamicalSystem& system, const Origin& body,
                                           double epoch_mjd_tdb) {
  if (body == Origin::SolarSystemBarycenter) return std::nullopt;
  const SpkCollection& spk = *system.spk;
  if (spk.segment_lists().empty()) return std::nullopt;
  const double et = spk_et_from_mjd_tdb(epoch_mjd_tdb);
  const LinkChain chain = link_chain(spk, body);
  BodyState out;
  for (std::uint8_t i = 0; i < chain.n_links; ++i) {
    const SpkSegmentList* list = spk.find(chain.links[i].target, chain.links[i].center);
    // NOTE: a missing link makes the state unreadable instead of being skipped;
    // skipping it would give, for an asteroid, the Sun's state.
    if (list == nullptr) return std::nullopt;
    const SpkSegment* segment = list->covering(et);
    if (segment == nullptr) return std::nullopt;
    const SpkState s = to_au(segment->evaluate(epoch_mjd_tdb));
    for (std::size_t k = 0; k < 3; ++k) {
      out.position[k] += s[k];
      out.velocity[k] += s[k + 3];
    }
  }
  rotate_into_frame(system.frame, out.position, out.velocity);
  return out;
}

std::optional<BodyState> body_state_relative_to_origin(const DynamicalSystem& system,
                                                       const std::optional<Origin>& current_origin,
                                                       PerturberStateCache& cache, const Origin& body,
                                                       double epoch_mjd_tdb) {
  if (!current_origin) {
    if (body == Origin::SolarSystemBarycenter) return BodyState{};
    return system_body_state(system, body, epoch_mjd_tdb);
  }
  const Perturber* origin = find_perturber(system, *current_origin);
  if (origin == nullptr) {
    if (body == Origin::SolarSystemBarycenter) return std::nullopt;
    return system_body_state(system, body, epoch_mjd_tdb);
  }
  if (!cache.fill(system, epoch_mjd_tdb)) return std::nullopt;
  const PerturberStateCache::Slot* slot = cache.find_slot(epoch_mjd_tdb);
  if (slot == nullptr) internal_stop("Perturber-state cache holds no slot for the epoch it was filled at");
  const std::array<double, 3>& op = slot->position[origin->cache_column];
  const std::array<double, 3>& ov = cache.velocity(*slot, origin->cache_column);
  if (body == Origin::SolarSystemBarycenter)
    return BodyState{{-op[0], -op[1], -op[2]}, {-ov[0], -ov[1], -ov[2]}};
  std::optional<BodyState> s = system_body_state(system, body, epoch_mjd_tdb);
  if (!s) return std::nullopt;
  for (std::size_t k = 0; k < 3; ++k) {
    s->position[k] -= op[k];
    s->velocity[k] -= ov[k];
  }
  return s;
}

}  // namespace vornalis
