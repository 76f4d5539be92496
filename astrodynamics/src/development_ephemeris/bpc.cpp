/*
 * Reads the type 2 segments of a binary PCK kernel and evaluates three angles and their rates
 * between two frames at a given time. load walks the DAF summaries and groups the segments by
 * frame pair, after from_array has checked each array. orientation goes from the pair to a
 * covering segment, then to one record and its Chebyshev sums. Order within a pair matters: the
 * search runs from the back, so segments loaded or appended later take precedence over earlier
 * ones.
 */
#include "vornalis/development_ephemeris/bpc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "core/debug_render.hpp"
#include "core/keyed_hash.hpp"
#include "core/utf8.hpp"
#include "development_ephemeris/type2_layout.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/development_ephemeris/daf.hpp"

namespace vornalis {
namespace {

constexpr std::int32_t kPckType2 = 2;

DafError invalid(std::string text) { return DafError{DafError::InvalidFormat{std::move(text)}}; }

// A stored double as an unsigned count: truncated toward zero, negative values
// and NaN giving 0, saturating at the top.
std::uint64_t to_u64_saturating(double x) noexcept {
  // Written as a negation so that NaN, which fails any ordering test, leaves here too.
  if (!(x > 0.0)) return 0;
  // The literal is 2^64, the first double above the range; casting it or anything larger would be
  // undefined.
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

}  // namespace

std::expected<PckType2Segment, DafError> PckType2Segment::from_array(std::vector<double> words, double start_et,
                                                                      double end_et) {
  const std::size_t n_words = words.size();
  if (n_words < 4) {
    return std::unexpected(invalid(fmt::format("PCK type 2 array has {} words, fewer than its trailer of 4", n_words)));
  }
  PckType2Segment s;
  // The trailer is read from the end: the last word is the record count, before it stand the
  // record size, the interval length and the initial epoch.
  s.n_ = to_u64_saturating(words[n_words - 1]);
  s.rsize_ = to_u64_saturating(words[n_words - 2]);
  s.intlen_ = words[n_words - 3];
  s.init_ = words[n_words - 4];
  // Each record begins with its midpoint and radius, so two words are the least. This also rules
  // out a division by zero in the size check further down.
  if (s.rsize_ < 2) return std::unexpected(invalid(fmt::format("PCK type 2 record size {} is below 2", s.rsize_)));
  // NOTE: the record of an epoch is floor((ET - INIT) / INTLEN): without a
  // positive length every epoch would read the first or the last record,
  // far outside its interval.
  if (!std::isfinite(s.intlen_))
    return std::unexpected(invalid(fmt::format("PCK type 2 interval length {} s is not finite", s.intlen_)));
  if (!(s.intlen_ > 0.0))
    return std::unexpected(invalid(fmt::format("PCK type 2 interval length {} s is not positive", s.intlen_)));
  if (s.n_ == 0) return std::unexpected(invalid("PCK type 2 segment has no records"));
  const std::size_t available = n_words - 4;
  // Divides instead of multiplying, since the product of two untested counts could overflow. With
  // 100 words and records of 8, up to 12 records pass and the 4 spare words are tolerated.
  if (s.n_ > available / s.rsize_) {
    return std::unexpected(
        invalid(fmt::format("PCK type 2 segment announces {} records of {} words, but its array holds {} words "
                            "before the trailer",
                            s.n_, s.rsize_, available)));
  }
  // The layout points into words, so it has to be checked before the vector is cut and moved. The
  // casts lose nothing because the product is now known to fit the array.
  const Type2Layout layout{"PCK type 2", words.data(), static_cast<std::size_t>(s.rsize_),
                           static_cast<std::size_t>(s.n_), s.init_, s.intlen_, start_et, end_et};
  if (auto fault = type2_layout_fault(layout)) return std::unexpected(invalid(std::move(*fault)));
  // A record of 41 words has 39 after midpoint and radius, which makes 13 coefficients for each
  // angle.
  s.n_coef_ = static_cast<std::size_t>((s.rsize_ - 2) / 3);
  // Drops the trailer and any spare words, leaving exactly n_ records.
  words.resize(static_cast<std::size_t>(s.n_ * s.rsize_));
  s.words_ = std::move(words);
  return s;
}

// k must be below n_; it is not checked here. The spans point into words_ and are valid only as
// long as that storage. With 13 coefficients, x begins at word 2, y at 15 and z at 28.
ChebyshevRecord PckType2Segment::record(std::size_t k) const noexcept {
  const double* r = words_.data() + k * static_cast<std::size_t>(rsize_);
  const std::size_t m = n_coef_;
  return ChebyshevRecord{{r + 2, m}, {r + 2 + m, m}, {r + 2 + 2 * m, m}, r[0], r[1]};
}

std::size_t PckType2Segment::record_index(double et) const noexcept {
  // Epochs before init_ fall on record 0, and the end of the last interval falls on the last
  // record. With init_ 0, intlen_ 100 and three records, 250 gives 2, and 300 gives 3, cut to 2.
  // n_ - 1 cannot wrap because from_array refuses zero records.
  const std::uint64_t index = to_u64_saturating(std::floor((et - init_) / intlen_));
  return static_cast<std::size_t>(std::min(index, n_ - 1));
}

std::size_t BpcFramePairHash::operator()(const BpcFramePair& pair) const noexcept {
  // The casts to 32 unsigned bits keep a negative reference frame from spreading its sign over the
  // upper half: (1, -1) packs to 0x00000001FFFFFFFF.
  return detail::keyed_hash((std::uint64_t{static_cast<std::uint32_t>(pair.body_frame)} << 32) |
                            static_cast<std::uint32_t>(pair.reference_frame));
}

// The three vectors are parallel, one index for one segment. Both ends are inclusive, so an epoch
// on a shared boundary goes to the later segment; a NaN epoch finds none.
const PckType2Segment* BpcSegmentList::covering(double et) const noexcept {
  for (std::size_t i = segments.size(); i-- > 0;) {
    if (start_et[i] <= et && et <= end_et[i]) return &segments[i];
  }
  return nullptr;
}

std::expected<BpcData, DafError> BpcData::load(int fd) {
  auto daf = DafFile::open(fd);
  if (!daf) return std::unexpected(std::move(daf.error()));

  const auto& locidw = daf->file_record().locidw;
  const std::string_view id(locidw.data(), locidw.size());
  // This check comes first so that the text quoted in the next error is known to be valid UTF-8.
  if (const auto bad = detail::utf8_error(id)) {
    const std::string what =
        bad->error_len ? fmt::format("invalid utf-8 sequence of {} bytes from index {}", *bad->error_len,
                                     bad->valid_up_to)
                       : fmt::format("incomplete utf-8 byte sequence from index {}", bad->valid_up_to);
    return std::unexpected(invalid("LOCIDW UTF-8 error: " + what));
  }
  if (!id.starts_with("DAF/PCK")) return std::unexpected(invalid("Expected DAF/PCK, got " + detail::debug_quoted(id)));

  auto summaries = read_kernel_summaries(*daf);
  if (!summaries) return std::unexpected(std::move(summaries.error()));

  BpcData data;
  data.map_.reserve(summaries->size());
  for (const DafSummary& summary : *summaries) {
    // PCK integers: body frame, reference frame, type, first and last address, padding.
    const auto [body, reference, type, first, last, pad] = summary.ints;
    (void)pad;
    // Other types are passed over without an error, so a kernel without type 2 segments loads as
    // empty and orientation then answers NoSegments.
    if (type != kPckType2) continue;
    auto words = daf->read_array(first, last);
    if (!words) return std::unexpected(std::move(words.error()));
    auto segment = PckType2Segment::from_array(std::move(*words), summary.start_et, summary.end_et);
    // One bad type 2 segment fails the whole load; no partial data is returned.
    if (!segment) return std::unexpected(std::move(segment.error()));
    const BpcFramePair pair{body, reference};
    auto [it, inserted] = data.map_.try_emplace(pair);
    if (inserted) it->second.pair = pair;
    // The three pushes belong together, since covering uses one index for all of them. File order
    // is kept and decides precedence.
    it->second.start_et.push_back(summary.start_et);
    it->second.end_et.push_back(summary.end_et);
    it->second.segments.push_back(std::move(*segment));
  }
  return data;
}

// Uses the same lookup and time conversion as orientation, so true means that orientation will
// find a segment for the same arguments.
bool BpcData::find_segment(std::int32_t body_frame, std::int32_t reference_frame, double mjd_tdb) const noexcept {
  const auto it = map_.find(BpcFramePair{body_frame, reference_frame});
  return it != map_.end() && it->second.covering(spk_et_from_mjd_tdb(mjd_tdb)) != nullptr;
}

std::expected<EulerState, OrientationError> BpcData::orientation(std::int32_t body_frame,
                                                                 std::int32_t reference_frame, double mjd_tdb) const {
  const auto it = map_.find(BpcFramePair{body_frame, reference_frame});
  if (it == map_.end()) {
    return std::unexpected(OrientationError{OrientationError::NoSegments{body_frame, reference_frame}});
  }
  const double et = spk_et_from_mjd_tdb(mjd_tdb);
  const PckType2Segment* segment = it->second.covering(et);
  if (segment == nullptr) {
    return std::unexpected(OrientationError{OrientationError::NotCovered{body_frame, reference_frame, mjd_tdb}});
  }
  const ChebyshevRecord record = segment->record(segment->record_index(et));
  const std::size_t m = record.x.size();
  // The arrays t and u have a fixed size, so a larger count must not reach the loops.
  if (m > MAX_CHEBYSHEV_COEFFS) {
    internal_stop(fmt::format("BPC Chebyshev coefficient count {} exceeds MAX_CHEBYSHEV_COEFFS", m));
  }

  // T_k(s), U_k(s) by their three-term recurrences; T'_k = k U_{k-1}.
  const double s = (et - record.mid) / record.radius;
  std::array<double, MAX_CHEBYSHEV_COEFFS> t{};
  std::array<double, MAX_CHEBYSHEV_COEFFS> u{};
  t[0] = 1.0;
  // The first two entries are set even for a single coefficient, so the arrays need room for at
  // least two.
  t[1] = s;
  u[0] = 1.0;
  u[1] = 2.0 * s;
  for (std::size_t k = 2; k < m; ++k) {
    t[k] = 2.0 * s * t[k - 1] - t[k - 2];
    u[k] = 2.0 * s * u[k - 1] - u[k - 2];
  }

  EulerState out{};
  const std::span<const double> angles[3] = {record.x, record.y, record.z};
  for (std::size_t j = 0; j < 3; ++j) {
    double value = 0.0;
    double rate = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
      value += angles[j][k] * t[k];
      // The test for k = 0 keeps u[k - 1] inside the array. For k = 2 the factor is 2 * U_1 = 4s,
      // the derivative of T_2 = 2s^2 - 1.
      rate += angles[j][k] * (k == 0 ? 0.0 : static_cast<double>(k) * u[k - 1]);
    }
    out[j] = value;
    // A constant expansion has no rate, whatever its radius.
    out[j + 3] = m <= 1 ? 0.0 : rate / record.radius;
  }
  return out;
}

void BpcData::append(BpcData&& later) {
  for (auto& [pair, list] : later.map_) {
    // When the pair already exists, try_emplace leaves list unmoved, so its contents can still be
    // taken below. They go behind the existing entries and therefore win in covering.
    auto [it, inserted] = map_.try_emplace(pair, std::move(list));
    if (inserted) continue;
    BpcSegmentList& existing = it->second;
    existing.start_et.insert(existing.start_et.end(), list.start_et.begin(), list.start_et.end());
    existing.end_et.insert(existing.end_et.end(), list.end_et.begin(), list.end_et.end());
    existing.segments.insert(existing.segments.end(), std::make_move_iterator(list.segments.begin()),
                             std::make_move_iterator(list.segments.end()));
  }
  // Leaves the source empty instead of full of moved-from lists.
  later.map_.clear();
}

}  // namespace vornalis
