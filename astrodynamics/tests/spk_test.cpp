#include "vornalis/development_ephemeris/spk.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "daf_builder.hpp"
#include "lane_paths.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/integrators/perturber_state_cache.hpp"

namespace {

using daf_test::Image;
using daf_test::Segment;
using vornalis::SpkCollection;
using vornalis::SpkError;
using vornalis::SpkState;

constexpr double kDay = 86400.0;
constexpr double kEps = std::numeric_limits<double>::epsilon();

double mjd_of_day(double day) { return 51544.5 + day; }

SpkCollection load(const std::vector<Segment>& segments) {
  auto loaded = SpkCollection::load(Image::spk(segments).fd());
  if (!loaded) throw std::runtime_error(loaded.error().message());
  return std::move(*loaded);
}

std::string load_error(const std::vector<double>& words, std::int32_t type) {
  auto loaded = SpkCollection::load(Image::spk({Segment{0.0, 1.0, 1000, 0, type, words}}).fd());
  return loaded ? "" : loaded.error().message();
}

std::string stop_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const vornalis::InternalStop& stop) {
    return stop.what();
  }
  return "";
}

// One type 2 record over [from_day, to_day] with position p + q s and velocity q / radius.
Segment linear(std::int32_t target, std::int32_t center, double from_day, double to_day, std::array<double, 3> p,
               std::array<double, 3> q) {
  const double init = from_day * kDay, intlen = (to_day - from_day) * kDay;
  return Segment{init, init + intlen, target, center, 2,
                 daf_test::type2_array(init, intlen, {{p[0], q[0], p[1], q[1], p[2], q[2]}}, 2)};
}

TEST(SpkLoad, RefusesMalformedArrays) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* what;
    std::int32_t type;
    std::vector<double> words;
    std::string message;
  } rows[] = {
      {"type 2 without trailer", 2, {0.0, 1.0, 5.0}, "Type 2 array of 3 words is too short for its 4-word trailer"},
      {"RSIZE 1", 2, {0.0, 1.0, 1.0, 0.0}, "Type 2 record size 1 is too small to hold a Chebyshev record"},
      {"RSIZE 4: no coefficient", 2, {9, 9, 9, 9, 0.0, 1.0, 4.0, 1.0},
       "Type 2 record size 4 is too small to hold a Chebyshev record"},
      {"RSIZE NaN", 2, {0.0, 1.0, nan, 1.0}, "Type 2 record size 0 is too small to hold a Chebyshev record"},
      {"negative N", 2, {0.0, 1.0, 5.0, -1.0}, "Type 2 array of 4 words cannot hold -1 records of 5 words and its trailer"},
      {"INTLEN 0", 2, {0, 1, 1, 1, 1, 0.0, 0.0, 5.0, 1.0}, "Type 2 interval length 0 s is not positive"},
      {"INTLEN below a second", 2, {0, 1, 1, 1, 1, 0.0, 0.5, 5.0, 1.0},
       "Type 2 interval length 0.5 s is below the whole second that record lengths are counted in"},
      {"INTLEN 1e-300", 2, {0, 1, 1, 1, 1, 0.0, 1e-300, 5.0, 1.0},
       "Type 2 interval length 1e-300 s is below the whole second that record lengths are counted in"},
      {"negative INTLEN", 2, {0, 1, 1, 1, 1, 0.0, -86400.0, 5.0, 1.0},
       "Type 2 interval length -86400 s is not positive"},
      {"INTLEN NaN", 2, {0, 1, 1, 1, 1, 0.0, nan, 5.0, 1.0}, "Type 2 interval length nan s is not finite"},
      {"INTLEN +inf", 2, {0, 1, 1, 1, 1, 0.0, inf, 5.0, 1.0}, "Type 2 interval length inf s is not finite"},
      // Trailers that disagree with their records or the summary's span [0, 1] s.
      {"N 0", 2, {0.0, 1.0, 5.0, 0.0}, "Type 2 segment has no records"},
      {"INIT NaN", 2, {0.5, 0.5, 1, 1, 1, nan, 1.0, 5.0, 1.0}, "Type 2 segment start INIT nan s is not finite"},
      {"INIT 1e300", 2, {0.5, 0.5, 1, 1, 1, 1e300, 1.0, 5.0, 1.0},
       "Type 2 segment claims ET 0..1 s, beyond the ET 1e+300..1e+300 s that its 1 records of 1 s from INIT cover"},
      {"INIT before the records", 2, {0.5, 0.5, 1, 1, 1, -1.0, 1.0, 5.0, 1.0},
       "Type 2 segment claims ET 0..1 s, beyond the ET -1..0 s that its 1 records of 1 s from INIT cover"},
      {"a record off its interval", 2, {0.75, 0.5, 1, 1, 1, 0.0, 1.0, 5.0, 1.0},
       "Type 2 record 0 spans ET 0.25..1.25 s (MID 0.75, RADIUS 0.5), not the ET 0..1 s that INIT and INTLEN give it"},
      {"a record of RADIUS NaN", 2, {0.5, nan, 1, 1, 1, 0.0, 1.0, 5.0, 1.0},
       "Type 2 record 0 spans ET nan..nan s (MID 0.5, RADIUS nan), not the ET 0..1 s that INIT and INTLEN give it"},
      {"N beyond the array", 2, {0, 1, 1, 1, 1, 0.0, 1.0, 5.0, 2.0},
       "Type 2 array of 9 words cannot hold 2 records of 5 words and its trailer"},
      {"N times RSIZE overflows", 2, {0.0, 1.0, 1e18, 1e300},
       "Type 2 array of 4 words cannot hold 9223372036854775807 records of 1000000000000000000 words and its trailer"},
      {"type 13 without trailer", 13, {1.0}, "Type 13 array of 1 words is too short for its 2-word trailer"},
      {"type 13 N beyond the array", 13, {1, 2, 3, 4, 5, 6, 0.0, 0.0, 2.0},
       "Type 13 array of 9 words cannot hold 2 states, their epochs and its trailer"},
      {"type 13 N overflows", 13, {0.0, 1e30},
       "Type 13 array of 2 words cannot hold 18446744073709551615 states, their epochs and its trailer"},
      {"type 13 without states", 13, {0.0, 0.0}, "Not enough states (0) for a type 13 window of 1"},
      {"window above N", 13, daf_test::type13_array({{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}}, {0.0, 1.0}, 3),
       "Not enough states (2) for a type 13 window of 3"},
      // Type 13 words that no window can answer from, over the summary's span [0, 1] s.
      {"type 13 N short of the array", 13, {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 0.0, 1.0, 0.0, 1.0},
       "Type 13 array of 16 words is not the 9 that 1 states, their epochs, 0 directory epochs and the trailer fill"},
      {"type 13 epoch repeated", 13, daf_test::type13_array({{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}}, {0.0, 0.0}, 1),
       "Type 13 epochs 0 and 1 are ET 0 and 0 s, not increasing"},
      {"type 13 state NaN", 13, daf_test::type13_array({{1, 2, 3, 4, nan, 6}, {1, 2, 3, 4, 5, 6}}, {0.0, 1.0}, 1),
       "Type 13 state 0 has vy = nan, not a finite value"},
      {"type 13 states short of the summary", 13,
       daf_test::type13_array({{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}}, {0.0, 0.5}, 1),
       "Type 13 segment claims ET 0..1 s, beyond the ET 0..0.5 s of its 2 states"},
  };
  for (const auto& r : rows) EXPECT_EQ(load_error(r.words, r.type), "Invalid Format: " + r.message) << r.what;

  // A summary that claims a hundred days past its one record of a day.
  const auto overreach =
      SpkCollection::load(Image::spk({linear(10, 0, 0.0, 1.0, {1, 2, 3}, {0, 0, 0})}).fd());
  ASSERT_TRUE(overreach.has_value());
  Image past = Image::spk({linear(10, 0, 0.0, 1.0, {1, 2, 3}, {0, 0, 0})});
  past.put_f64(1024 + 24 + 8, 101.0 * kDay);
  EXPECT_EQ(SpkCollection::load(past.fd()).error().message(),
            "Invalid Format: Type 2 segment claims ET 0..8726400 s, beyond the ET 0..86400 s that its 1 records of "
            "86400 s from INIT cover");

  // The array range is read before the type is looked at.
  Image img = Image::spk({Segment{0.0, 1.0, 1000, 0, 3, {1.0, 2.0}}});
  img.put_i32(1024 + 24 + 16 + 20, 1000);
  const auto bad_range = SpkCollection::load(img.fd());
  EXPECT_EQ(bad_range.error().message(), "Invalid Format: Array range 385..1000 (bytes 3072..8000) exceeds file size 4096");
}

TEST(SpkLoad, SkipsUnsupportedTypesWithALine) {
  ::testing::internal::CaptureStderr();
  const SpkCollection kernels = load({
      Segment{0.0, 1.0, 499, 4, 3, {1.0, 2.0, 3.0}},
      linear(10, 0, 0.0, 1.0, {1, 2, 3}, {0, 0, 0}),
      Segment{0.0, 1.0, -82, 6, 21, {}},
  });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Skipping unsupported SPK segment type 3 (target=499, center=4)\n"
            "Skipping unsupported SPK segment type 21 (target=-82, center=6)\n");
  EXPECT_EQ(kernels.segment_lists().size(), 1u);
  EXPECT_NE(kernels.find(10, 0), nullptr);
}

TEST(SpkType2, EvaluatesRecordsToTheirEnds) {
  // Two records of two days; x = T3(s), y = 5, z = 1 + 2 T1(s) in the first,
  // x = -T3(s) in the second.
  const double intlen = 2 * kDay;
  const Segment seg{0.0, 2 * intlen, 1000, 0, 2,
                    daf_test::type2_array(0.0, intlen, {{0, 0, 0, 1, 5, 0, 0, 0, 1, 2, 0, 0},
                                                        {0, 0, 0, -1, 5, 0, 0, 0, 1, 2, 0, 0}},
                                          4)};
  const SpkCollection kernels = load({seg});
  const auto& segment = *kernels.find(1000, 0)->segments.front();
  const double radius = kDay;
  for (const double s : {-1.0, -0.5, 0.0, 0.25, 0.875}) {
    const SpkState st = segment.evaluate(mjd_of_day(1.0 + s));
    EXPECT_EQ(st[0], 4 * s * s * s - 3 * s) << s;
    EXPECT_EQ(st[1], 5.0);
    EXPECT_EQ(st[2], 1.0 + 2.0 * s);
    EXPECT_EQ(st[3], (12 * s * s - 3) / radius) << s;
    EXPECT_EQ(st[4], 0.0);
    EXPECT_EQ(st[5], 2.0 / radius);
  }
  // A boundary between records belongs to the later one (s = -1); the end of
  // the last record belongs to it (s = 1).
  EXPECT_EQ(segment.evaluate(mjd_of_day(2.0))[0], 1.0);
  EXPECT_EQ(segment.evaluate(mjd_of_day(2.0))[2], -1.0);
  EXPECT_EQ(segment.evaluate(mjd_of_day(4.0))[0], -1.0);
  EXPECT_EQ(segment.evaluate(mjd_of_day(4.0))[2], 3.0);
  const auto record = segment.resolve_record(mjd_of_day(4.0));
  EXPECT_EQ(record.mid, 3 * kDay);
  EXPECT_EQ(record.x[3], -1.0);
  EXPECT_EQ(record.z.size(), 4u);

  EXPECT_EQ(stop_message([&] { segment.evaluate(mjd_of_day(5.0)); }),
            "Chebyshev normalized time 2 outside [-1, 1] for t=432000 (mid=259200, radius=86400)");
  EXPECT_EQ(stop_message([&] { segment.evaluate(mjd_of_day(6.0)); }),
            "Chebyshev record index 3 out of bounds [0, 2) for t=518400 (init=0, intlen=172800)");
  EXPECT_EQ(stop_message([&] { segment.resolve_record(mjd_of_day(-0.5)); }),
            "Chebyshev record index -1 out of bounds [0, 2)");
}

TEST(SpkType2, ConstantRecordAndRadiusInvariant) {
  // One coefficient: a constant with zero velocity.
  const SpkCollection constant =
      load({Segment{0.0, kDay, 1000, 0, 2, daf_test::type2_array(0.0, kDay, {{7.0, -8.0, 9.0}}, 1)}});
  EXPECT_EQ(constant.state(1000, 0, mjd_of_day(0.3)).value(), (SpkState{7.0, -8.0, 9.0, 0.0, 0.0, 0.0}));

  // A record whose RADIUS does not reach across its interval would break the
  // normalized-time invariant: the file is refused before any request.
  auto words = daf_test::type2_array(0.0, kDay, {{7.0, -8.0, 9.0}}, 1);
  words[1] = 1.0;
  EXPECT_EQ(SpkCollection::load(Image::spk({Segment{0.0, kDay, 1000, 0, 2, words}}).fd()).error().message(),
            "Invalid Format: Type 2 record 0 spans ET 43199..43201 s (MID 43200, RADIUS 1), not the ET 0..86400 s "
            "that INIT and INTLEN give it");
}

// Every coefficient count, straight-line or looped, against the series summed
// term by term in long double; the state from the packed coefficients, in
// two lanes and in four, keeps every bit of the state from the axes apart.
TEST(Chebyshev, EveryCountMatchesTheDirectSum) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> coef(-1e5, 1e5), unit(-1.0, 1.0);
  for (std::size_t m = 1; m <= 24; ++m) {
    std::vector<double> c[3];
    for (auto& axis : c)
      for (std::size_t k = 0; k < m; ++k) axis.push_back(coef(rng) / static_cast<double>(k + 1));
    // The fourth lane carries values of its own: no other lane may read them.
    alignas(32) std::array<double, 96> xyzw{};
    for (std::size_t k = 0; k < m; ++k) {
      xyzw[4 * k] = c[0][k];
      xyzw[4 * k + 1] = c[1][k];
      xyzw[4 * k + 2] = c[2][k];
      xyzw[4 * k + 3] = coef(rng);
    }
    const double mid = 7e8, radius = 16 * kDay;
    for (int trial = 0; trial < 20; ++trial) {
      const double s = trial == 0 ? -1.0 : trial == 1 ? 1.0 : unit(rng);
      const double et = mid + s * radius;
      const SpkState got = vornalis::chebyshev_state(c[0], c[1], c[2], mid, radius, et);
      for (const lane_paths::LanePath path : lane_paths::all()) {
        const lane_paths::Forced forced(path);
        const vornalis::PackedChebyshev packed = vornalis::packed_chebyshev(m);
        const double at = (et - mid) / radius;
        alignas(32) std::array<double, 4> km, au;
        packed.position(xyzw.data(), m, at, 1.0, km.data());
        packed.position(xyzw.data(), m, at, vornalis::kKmToAu, au.data());
        EXPECT_EQ((std::array<double, 3>{km[0], km[1], km[2]}), (std::array<double, 3>{got[0], got[1], got[2]}))
            << m << ", " << lane_paths::name(path);
        EXPECT_EQ((std::array<double, 3>{au[0], au[1], au[2]}),
                  (std::array<double, 3>{got[0] * vornalis::kKmToAu, got[1] * vornalis::kKmToAu,
                                         got[2] * vornalis::kKmToAu}))
            << m << ", " << lane_paths::name(path);
        EXPECT_EQ(packed.velocity(xyzw.data(), m, at, radius), (std::array<double, 3>{got[3], got[4], got[5]}))
            << m << ", " << lane_paths::name(path);
      }
      const long double sl = (static_cast<long double>(et) - mid) / radius;
      for (std::size_t axis = 0; axis < 3; ++axis) {
        long double t0 = 1, t1 = sl, u0 = 1, u1 = 2 * sl;  // T_k and U_k
        long double pos = c[axis][0], vel = 0, mag_p = std::fabs(c[axis][0]), mag_v = 0;
        for (std::size_t k = 1; k < m; ++k) {
          pos += c[axis][k] * t1;
          vel += static_cast<long double>(k) * c[axis][k] * u0;
          mag_p += std::fabs(c[axis][k]);
          mag_v += static_cast<long double>(k * k) * std::fabs(c[axis][k]);
          const long double t2 = 2 * sl * t1 - t0, u2 = 2 * sl * u1 - u0;
          t0 = t1, t1 = t2, u0 = u1, u1 = u2;
        }
        // Clenshaw sums are accurate to a few roundings per term of sum |c_k|
        // (position) and of sum k^2 |c_k| (velocity, as |U_{k-1}| <= k).
        const double n = static_cast<double>(m);
        EXPECT_NEAR(got[axis], static_cast<double>(pos), 4 * n * kEps * static_cast<double>(mag_p)) << m;
        EXPECT_NEAR(got[3 + axis], static_cast<double>(vel / radius), 4 * n * kEps * static_cast<double>(mag_v) / radius)
            << m;
      }
    }
  }
}

// Series evaluated side by side, largest count first: each keeps, in all four
// lanes, the bits of its own evaluator, whatever the counts beside it (equal,
// one apart, far apart, a lone coefficient) and wherever it falls in a group
// of the loop, on every lane path.
TEST(Chebyshev, SeriesSideBySideKeepTheirOwnBits) {
  struct alignas(32) Series {
    std::array<double, 96> xyzw;
    std::array<double, 4> out;
    double s;
  };
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> coef(-1e5, 1e5), unit(-1.0, 1.0);
  const std::vector<std::vector<std::size_t>> sets = {
      {14, 13, 13, 13, 11, 11, 10, 8, 7, 6, 6, 6, 2, 2},  // DE421's links
      {24}, {5, 5}, {9, 8, 7}, {20, 3, 2, 1}, {18, 18, 1, 1, 1}, {12, 11, 10, 9, 8, 7, 6, 5, 4}, {1, 1, 1}};
  for (const std::vector<std::size_t>& counts : sets) {
    std::vector<Series> series(counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) {
      for (std::size_t k = 0; k < 4 * counts[i]; ++k) series[i].xyzw[k] = coef(rng) / static_cast<double>(k / 4 + 1);
      series[i].s = i == 0 ? -1.0 : i == 1 ? 1.0 : unit(rng);
    }
    for (const lane_paths::LanePath path : lane_paths::all()) {
      const lane_paths::Forced forced(path);
      std::vector<vornalis::PackedSeries> packed;
      for (std::size_t i = 0; i < counts.size(); ++i)
        packed.push_back({series[i].xyzw.data(), counts[i], series[i].s, series[i].out.data()});
      vornalis::packed_positions(packed.data(), packed.size(), vornalis::kKmToAu);
      for (std::size_t i = 0; i < counts.size(); ++i) {
        alignas(32) std::array<double, 4> alone;
        vornalis::packed_chebyshev(counts[i]).position(series[i].xyzw.data(), counts[i], series[i].s,
                                                       vornalis::kKmToAu, alone.data());
        EXPECT_EQ(series[i].out, alone) << "series " << i << " of " << counts.size() << ", " << counts[i]
                                        << " coefficients, " << lane_paths::name(path);
      }
    }
  }
}

TEST(SpkType13, WindowsAtTheEndsAndNodes) {
  // Window 4 (stored 3). The first four and the last four states are samples
  // of cubics, the one between is far off: an epoch before the first state or
  // after the last is interpolated from one cubic's states alone, which a
  // degree-7 Hermite polynomial reproduces.
  const auto cubic = [](double et, double a) {
    const double u = et / kDay;  // days
    return std::array<double, 6>{a + u * u * u, 2 * u, -u * u, 3 * u * u / kDay, 2 / kDay, -2 * u / kDay};
  };
  const std::vector<double> epochs = {0, 0.25 * kDay, 0.75 * kDay, kDay, 1.5 * kDay, 1.75 * kDay, 2.25 * kDay,
                                      2.5 * kDay, 2.75 * kDay};
  std::vector<std::array<double, 6>> states;
  for (std::size_t i = 0; i < epochs.size(); ++i)
    states.push_back(i < 4 ? cubic(epochs[i], 1.0) : i > 4 ? cubic(epochs[i], -1.0) : std::array<double, 6>{1e9});
  const SpkCollection kernels = load({Segment{epochs.front(), epochs.back(), 1000, 0, 13,
                                              daf_test::type13_array(states, epochs, 4)}});
  const auto& segment = *kernels.find(1000, 0)->segments.front();
  // Rounding of a degree-7 Newton form over nodes a few days apart, relative to
  // the magnitudes of the cubic's values and rates over the window.
  const auto expect_near = [](const SpkState& got, const std::array<double, 6>& want, double day) {
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(got[i], want[i], 256 * kEps * 30) << day << " " << i;
      EXPECT_NEAR(got[3 + i], want[3 + i], 256 * kEps * 30 / kDay) << day << " " << i;
    }
  };
  expect_near(segment.evaluate(mjd_of_day(-0.5)), cubic(-0.5 * kDay, 1.0), -0.5);
  expect_near(segment.evaluate(mjd_of_day(0.5)), cubic(0.5 * kDay, 1.0), 0.5);
  expect_near(segment.evaluate(mjd_of_day(3.0)), cubic(3.0 * kDay, -1.0), 3.0);
  // At a stored epoch the stored state comes back (at the nodes whose window,
  // e - 2 .. e + 1 clamped, leaves out the far-off state).
  for (const std::size_t i : {0, 1, 2, 7, 8})
    expect_near(segment.evaluate(mjd_of_day(epochs[i] / kDay)), states[i], epochs[i] / kDay);
}

TEST(SpkType13, OddWindowsCentreOnTheNearestEpoch) {
  // Window 1: the state of the nearest epoch carried along its velocity; on a
  // tie, the later epoch.
  const std::vector<double> epochs = {0.0, kDay, 3 * kDay};
  const std::vector<std::array<double, 6>> states = {{0, 0, 0, 1, 0, 0}, {100, 0, 0, 2, 0, 0}, {50, 0, 0, -1, 0, 0}};
  const SpkCollection kernels =
      load({Segment{0.0, 3 * kDay, 1000, 0, 13, daf_test::type13_array(states, epochs, 1)}});
  const struct {
    double day;
    double x;
  } rows[] = {
      {0.25, 0.25 * kDay},           // nearest is 0
      {0.5, 100 - 2 * 0.5 * kDay},   // tie: the later epoch
      {1.875, 100 + 2 * 0.875 * kDay},  // nearest is 1
      {2.0, 50 + 1 * kDay},          // tie between 1 and 3 days: the later
      {3.0, 50.0},
  };
  for (const auto& r : rows) EXPECT_NEAR(kernels.state(1000, 0, mjd_of_day(r.day))->at(0), r.x, 1e-9) << r.day;
}

TEST(SpkType13, RefusesWindowsBeyondTheLimitAndStopsRecordRequests) {
  std::vector<double> epochs;
  std::vector<std::array<double, 6>> states;
  for (int i = 0; i < 33; ++i) {
    epochs.push_back(i * 60.0);
    states.push_back({1.0 * i, 0, 0, 0, 0, 0});
  }
  EXPECT_EQ(SpkCollection::load(
                Image::spk({Segment{0.0, 32 * 60.0, 1000, 0, 13, daf_test::type13_array(states, epochs, 33)}}).fd())
                .error()
                .message(),
            "Invalid Format: Type 13 window of 33 states is outside the 1..32 that the reader interpolates through");
  const SpkCollection kernels = load({Segment{0.0, 32 * 60.0, 1001, 0, 13, daf_test::type13_array(states, epochs, 32)}});
  EXPECT_TRUE(kernels.state(1001, 0, mjd_of_day(0.01)).has_value());
  EXPECT_EQ(stop_message([&] { kernels.find(1001, 0)->segments[0]->resolve_record(mjd_of_day(0.01)); }),
            "resolve_record not supported for Type 13 (Hermite) segments. The Chebyshev coefficient cache is only "
            "valid for Type 2 segments.");
}

SpkState minus(SpkState s) {
  for (double& v : s) v = -v;
  return s;
}

SpkState plus(const SpkState& a, const SpkState& b, double sign = 1.0) {
  SpkState out;
  for (std::size_t i = 0; i < 6; ++i) out[i] = a[i] + sign * b[i];
  return out;
}

TEST(SpkLookup, DirectReversedAndThroughTheBarycentre) {
  // State at s = 0 of each segment: p, velocity q / radius (one day, radius half a day).
  const SpkCollection kernels = load({
      linear(10, 0, 0, 10, {1, 2, 3}, {0.5, 0, 0}),
      linear(3, 0, 0, 10, {100, 0, 0}, {0, 1, 0}),
      linear(399, 3, 0, 10, {0, 10, 0}, {0, 0, 1}),
      linear(301, 3, 0, 10, {0, 0, 5}, {1, 1, 1}),
      linear(5, 0, 0, 1, {7, 7, 7}, {0, 0, 0}),      // ends after one day
      linear(10, 0, 0, 10, {-1, -1, -1}, {0, 0, 0}), // the same pair again: never used
      linear(0, 2000, 0, 10, {4, 0, 0}, {0, 0, 0}),  // the barycentre relative to body 2000
  });
  const double mid = mjd_of_day(5.0);
  const auto st = [&](std::int32_t a, std::int32_t b, double mjd) { return kernels.state(a, b, mjd); };
  const double r = 5 * kDay;
  const SpkState sun{1, 2, 3, 0.5 / r, 0, 0}, emb{100, 0, 0, 0, 1 / r, 0}, earth{0, 10, 0, 0, 0, 1 / r},
      moon{0, 0, 5, 1 / r, 1 / r, 1 / r};
  EXPECT_EQ(st(7, 7, mid).value(), SpkState{});
  EXPECT_EQ(st(123456789, 123456789, mid).value(), SpkState{});
  EXPECT_EQ(st(10, 0, mid).value(), sun);
  EXPECT_EQ(st(0, 10, mid).value(), minus(sun));
  EXPECT_EQ(st(301, 399, mid).value(), plus(plus(moon, emb), plus(earth, emb), -1.0));
  EXPECT_EQ(st(399, 10, mid).value(), plus(plus(earth, emb), sun, -1.0));
  // A hop through a pair that has the body as its center subtracts that pair.
  EXPECT_EQ(st(2000, 10, mid).value(), plus(SpkState{-4, 0, 0, 0, 0, 0}, sun, -1.0));
  // Coverage includes both ends: s = -1 and s = +1.
  EXPECT_EQ(st(10, 0, mjd_of_day(0.0))->at(0), 0.5);
  EXPECT_EQ(st(10, 0, mjd_of_day(10.0))->at(0), 1.5);

  const struct {
    std::int32_t a, b;
    double mjd;
    SpkError error;
  } failures[] = {
      {77, 0, mid, SpkError{SpkError::NoPath{77, 0}}},
      {77, 10, mid, SpkError{SpkError::NoPath{77, 0}}},
      {10, 77, mid, SpkError{SpkError::NoPath{77, 0}}},
      {5, 0, mjd_of_day(2.0), SpkError{SpkError::EpochOutOfRange{mjd_of_day(2.0), 5, 0}}},
      // Found reversed: the pair as stored.
      {0, 5, mjd_of_day(2.0), SpkError{SpkError::EpochOutOfRange{mjd_of_day(2.0), 5, 0}}},
      // A hop of the walk that does not cover the epoch.
      {399, 10, mjd_of_day(11.0), SpkError{SpkError::EpochOutOfRange{mjd_of_day(11.0), 399, 3}}},
      {5, 10, mjd_of_day(11.0), SpkError{SpkError::EpochOutOfRange{mjd_of_day(11.0), 5, 0}}},
  };
  for (const auto& f : failures) EXPECT_EQ(st(f.a, f.b, f.mjd).error(), f.error) << f.a << " " << f.b;
}

TEST(SpkLookup, WalkTakesAtMostEightSegments) {
  std::vector<Segment> chain;
  // 1001 -> 1002 -> ... -> 1008 -> 0 takes eight segments; 1000 needs nine.
  for (std::int32_t body = 1000; body < 1008; ++body) chain.push_back(linear(body, body + 1, 0, 1, {1, 0, 0}, {0, 0, 0}));
  chain.push_back(linear(1008, 0, 0, 1, {1, 0, 0}, {0, 0, 0}));
  // A cycle that never reaches the barycentre.
  chain.push_back(linear(4001, 4002, 0, 1, {1, 0, 0}, {0, 0, 0}));
  chain.push_back(linear(4002, 4001, 0, 1, {1, 0, 0}, {0, 0, 0}));
  const SpkCollection kernels = load(chain);
  const double t = mjd_of_day(0.5);
  EXPECT_EQ(kernels.state(1001, 10, t).error(), (SpkError{SpkError::NoPath{10, 0}}));
  EXPECT_EQ(kernels.state(1001, 1008, t)->at(0), 7.0);
  EXPECT_EQ(kernels.state(1000, 1008, t).error(), (SpkError{SpkError::NoPath{1000, 0}}));
  EXPECT_EQ(kernels.state(4001, 1008, t).error(), (SpkError{SpkError::NoPath{4001, 0}}));
}

TEST(SpkCollection, MergeReplacesWholePairs) {
  SpkCollection kernels = load({
      linear(1000, 0, 0, 100, {1, 0, 0}, {0, 0, 0}),
      linear(1001, 0, 0, 100, {2, 0, 0}, {0, 0, 0}),
  });
  kernels.merge(load({linear(1000, 0, 50, 60, {3, 0, 0}, {0, 0, 0}), linear(1002, 0, 0, 1, {4, 0, 0}, {0, 0, 0})}));
  EXPECT_EQ(kernels.state(1000, 0, mjd_of_day(55.0))->at(0), 3.0);
  // The replaced pair's old segments are gone, even where only they covered.
  EXPECT_EQ(kernels.state(1000, 0, mjd_of_day(10.0)).error(),
            (SpkError{SpkError::EpochOutOfRange{mjd_of_day(10.0), 1000, 0}}));
  EXPECT_EQ(kernels.state(1001, 0, mjd_of_day(10.0))->at(0), 2.0);
  EXPECT_EQ(kernels.state(1002, 1001, mjd_of_day(0.5))->at(0), 2.0);
  EXPECT_EQ(kernels.segment_lists().size(), 3u);
}

}  // namespace
