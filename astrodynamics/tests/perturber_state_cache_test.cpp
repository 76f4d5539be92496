#include "vornalis/integrators/perturber_state_cache.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "force_model_fixture.hpp"
#include "vornalis/integrators/propagation_context.hpp"
#include "vornalis/integrators/system.hpp"

namespace vornalis {
namespace {

using force_model_test::kDay;
using force_model_test::kFirstDay;
using force_model_test::mjd_of_day;
using force_model_test::stop_message;

DynamicalSystem build(const SpkCollection& spk, const GmTable& gm, std::uint8_t tier, Frame frame = Frame::ICRF) {
  EphemerisData::GravityFieldMap fields;
  fields.emplace(Origin::Earth, std::make_shared<const GravityField>(
                                    "Earth", std::initializer_list<ZonalTerm>{{2, 1e-3}}, 6378.137, 398600.4415));
  auto s = build_dynamical_system(spk, gm, tier, frame, fields, nullptr);
  if (!s) throw std::runtime_error(s.error().message());
  return std::move(*s);
}

// The state of a body as the sum of its links looked up one by one in the
// kernels, converted and rotated as the cache does.
BodyState direct_state(const SpkCollection& spk, const Origin& body, double mjd, Frame frame) {
  const LinkChain chain = link_chain(body);
  BodyState out;
  for (std::uint8_t i = 0; i < chain.n_links; ++i) {
    const SpkState s = spk.state(chain.links[i].target, chain.links[i].center, mjd).value();
    for (std::size_t k = 0; k < 3; ++k) {
      out.position[k] += s[k] * 6.6845871222684464e-9;
      out.velocity[k] += s[k + 3] * 0.0005775483273639938;
    }
  }
  if (frame == Frame::EclipticJ2000) {
    for (auto* w : {&out.position, &out.velocity}) {
      const double y = (*w)[1], z = (*w)[2];
      (*w)[1] = 0.9174820620691818 * y + 0.39777715593191365 * z;
      (*w)[2] = -0.39777715593191365 * y + 0.9174820620691818 * z;
    }
  }
  return out;
}

std::vector<const Perturber*> bodies_of(const DynamicalSystem& s) {
  std::vector<const Perturber*> out;
  for (const Perturber& p : s.perturbers) {
    out.push_back(&p);
    for (const Perturber& sat : p.satellites) out.push_back(&sat);
  }
  return out;
}

class CacheTest : public ::testing::Test {
 protected:
  CacheTest() : gm_(force_model_test::gm_table()), planets_(force_model_test::planet_kernel()),
                full_(force_model_test::full_kernel()) {}
  GmTable gm_;
  SpkCollection planets_;
  SpkCollection full_;
};

TEST_F(CacheTest, NewCacheIsEmpty) {
  const PerturberStateCache c;
  EXPECT_EQ(c.head(), 0u);
  EXPECT_EQ(c.count(), 0u);
  EXPECT_EQ(c.n_keys(), 0u);
  EXPECT_FALSE(c.valid());
  EXPECT_TRUE(std::isnan(c.last_epoch()));
  EXPECT_EQ(c.window_start(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(c.window_end(), -std::numeric_limits<double>::infinity());
  for (std::size_t i = 0; i < PerturberStateCache::kSlots; ++i) EXPECT_TRUE(std::isnan(c.slot(i).epoch));
  EXPECT_EQ(c.record(0).radius, 1.0);
  EXPECT_EQ(c.record(0).n_coef, 0u);
  EXPECT_EQ(c.find_slot(std::numeric_limits<double>::quiet_NaN()), nullptr);
}

TEST_F(CacheTest, UniqueLinksAndEvaluationCounts) {
  struct Case {
    const SpkCollection* spk;
    std::uint8_t tier;
    std::size_t n_links;
  };
  for (const Case c : {Case{&planets_, 0, 14}, Case{&full_, 2, 30}}) {
    DynamicalSystem s = build(*c.spk, gm_, c.tier);
    PerturberStateCache cache;
    const double e0 = mjd_of_day(kFirstDay + 10.3);
    ASSERT_TRUE(cache.fill(s, e0).has_value());
    EXPECT_EQ(cache.n_keys(), c.n_links);
    EXPECT_EQ(cache.n_record_evaluations(), c.n_links);
    // The same epoch twice, and again after another: nothing is evaluated.
    ASSERT_TRUE(cache.fill(s, e0).has_value());
    EXPECT_EQ(cache.n_record_evaluations(), c.n_links);
    ASSERT_TRUE(fill_perturber_states(cache, s, e0 + 0.01).has_value());
    ASSERT_TRUE(cache.fill(s, e0).has_value());
    EXPECT_EQ(cache.n_record_evaluations(), 2 * c.n_links);
    EXPECT_EQ(cache.n_resolutions(), 1u);
    EXPECT_EQ(cache.last_epoch(), e0);

    // Sixteen epochs fill the ring; the seventeenth takes the oldest slot.
    for (int k = 2; k < 16; ++k) ASSERT_TRUE(cache.fill(s, e0 + 0.01 * k).has_value());
    EXPECT_EQ(cache.count(), 16u);
    EXPECT_EQ(cache.head(), 0u);
    ASSERT_NE(cache.find_slot(e0), nullptr);
    EXPECT_EQ(cache.find_slot(e0), &cache.slot(0));
    ASSERT_TRUE(cache.fill(s, e0 + 0.16).has_value());
    EXPECT_EQ(cache.find_slot(e0), nullptr);
    EXPECT_EQ(cache.find_slot(e0 + 0.16), &cache.slot(0));
    EXPECT_NE(cache.find_slot(e0 + 0.01), nullptr);
    EXPECT_EQ(cache.head(), 1u);
    EXPECT_EQ(cache.count(), 16u);
    EXPECT_EQ(cache.n_record_evaluations(), 17 * c.n_links);
  }

  // Keys in first use, and the paths by column: the Earth and the Moon share
  // (3, 0), the asteroids share (10, 0) with the Sun.
  DynamicalSystem s = build(full_, gm_, 2);
  PerturberStateCache cache;
  ASSERT_TRUE(cache.fill(s, mjd_of_day(kFirstDay + 3.0)).has_value());
  const std::vector<SegmentLink> want = {{10, 0}, {199, 1}, {1, 0}, {299, 2}, {2, 0}, {399, 3}, {3, 0}, {301, 3},
                                         {4, 0},  {5, 0},   {6, 0}, {7, 0},   {8, 0}, {9, 0}};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(cache.key(i), want[i]) << i;
  for (std::size_t i = 0; i < 16; ++i)
    EXPECT_EQ(cache.key(14 + i), (SegmentLink{static_cast<std::int32_t>(2000000 + force_model_test::kAsteroidNumbers[i]), 10}));
  EXPECT_EQ(cache.path(3).n_links, 2);
  EXPECT_EQ(cache.path(3).record, (std::array<std::uint8_t, 2>{5, 6}));
  EXPECT_EQ(cache.path(4).record, (std::array<std::uint8_t, 2>{7, 6}));
  EXPECT_EQ(cache.path(0).n_links, 1);
  EXPECT_EQ(cache.path(11).record, (std::array<std::uint8_t, 2>{14, 0}));
}

TEST_F(CacheTest, StatesEqualDirectLookupsBitForBit) {
  for (const Frame frame : {Frame::ICRF, Frame::EclipticJ2000}) {
    DynamicalSystem s = build(full_, gm_, 2, frame);
    PerturberStateCache cache;
    const auto day = [](int k) { return mjd_of_day(kFirstDay + 0.05 + 2.9 * k + 0.013 * (k % 7)); };
    for (int k = 0; k < 40; ++k) {
      const double mjd = day(k);
      ASSERT_TRUE(cache.fill(s, mjd).has_value());
      const PerturberStateCache::Slot* slot = cache.find_slot(mjd);
      ASSERT_NE(slot, nullptr);
      for (const Perturber* p : bodies_of(s)) {
        const BodyState want = direct_state(full_, p->body, mjd, frame);
        EXPECT_EQ(slot->position[p->cache_column], want.position) << p->name << " at " << mjd;
        // Every other epoch leaves its velocities unread until the records
        // have moved on (below).
        if (k % 2 == 0) {
          EXPECT_EQ(cache.velocity(*slot, p->cache_column), want.velocity) << p->name << " at " << mjd;
        }
        const auto kernel = system_body_state(s, p->body, mjd);
        ASSERT_TRUE(kernel.has_value());
        EXPECT_EQ(kernel->position, want.position);
        EXPECT_EQ(kernel->velocity, want.velocity);
      }
    }
    EXPECT_GT(cache.n_resolutions(), 10u);
    // A velocity first read after the records of its slot's epoch were
    // replaced is still that of the epoch's own records.
    for (int k = 40 - static_cast<int>(PerturberStateCache::kSlots); k < 40; ++k) {
      const PerturberStateCache::Slot* slot = cache.find_slot(day(k));
      ASSERT_NE(slot, nullptr);
      for (const Perturber* p : bodies_of(s))
        EXPECT_EQ(cache.velocity(*slot, p->cache_column), direct_state(full_, p->body, day(k), frame).velocity)
            << p->name << " at " << day(k);
    }
  }
  // Frames without a rotation keep the kernel's axes.
  DynamicalSystem g = build(planets_, gm_, 0, Frame::Galactic);
  PerturberStateCache g_cache;
  const double mjd = mjd_of_day(kFirstDay + 1.5);
  ASSERT_TRUE(g_cache.fill(g, mjd).has_value());
  EXPECT_EQ(g_cache.find_slot(mjd)->position[3], direct_state(planets_, Origin::Earth, mjd, Frame::ICRF).position);
}

TEST_F(CacheTest, WindowIsTheIntersectionOfTheRecords) {
  DynamicalSystem s = build(full_, gm_, 2);
  PerturberStateCache cache;
  const double mjd = mjd_of_day(kFirstDay + 37.2);
  ASSERT_TRUE(cache.fill(s, mjd).has_value());
  double lo = -std::numeric_limits<double>::infinity(), hi = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < cache.n_keys(); ++i) {
    const SegmentLink& key = cache.key(i);
    const double et = (mjd - 51544.5) * kDay;
    const SpkSegment* segment = full_.find(key.target, key.center)->covering(et);
    const ChebyshevRecord r = segment->resolve_record(mjd);
    // Where the segment surely reads the record: its span less a few
    // microseconds at each end, where the rounding of the reader's choice may
    // give a neighbour.
    EXPECT_GT(segment->choice_margin(), 0.0);
    EXPECT_LT(segment->choice_margin(), 1e-5);
    lo = std::fmax(lo, r.mid - r.radius + segment->choice_margin());
    hi = std::fmin(hi, r.mid + r.radius - segment->choice_margin());
    EXPECT_EQ(cache.record(i).mid, r.mid);
    EXPECT_EQ(cache.record(i).n_coef, r.x.size());
  }
  EXPECT_EQ(cache.window_start(), lo);
  EXPECT_EQ(cache.window_end(), hi);
  EXPECT_LT(lo, hi);
  // Inside the window no segment is searched; past its end the records are
  // resolved again.
  const double inside = 51544.5 + (lo + 0.25 * (hi - lo)) / kDay;
  ASSERT_TRUE(cache.fill(s, inside).has_value());
  EXPECT_EQ(cache.n_resolutions(), 1u);
  ASSERT_TRUE(cache.fill(s, 51544.5 + hi / kDay + 0.01).has_value());
  EXPECT_EQ(cache.n_resolutions(), 2u);
  EXPECT_GT(cache.window_start(), lo);
}

// Two segments of the Sun's link: the first in the list covers from the
// middle of a record of the second. Past that point the kernel reads the
// first; so does the cache, whether the epoch comes after one inside the same
// record of the second, after a window change of another link, or first.
TEST_F(CacheTest, AnEarlierSegmentTakesOverWhereItStarts) {
  daf_test::Segment first = force_model_test::link_segment({10, 0}, 1);
  daf_test::Segment second = force_model_test::link_segment({10, 0}, 0);  // records of 4 days
  const double takeover = kFirstDay + 10.5;                               // inside [8008, 8012]
  first.start_et = takeover * kDay;
  const SpkCollection spk = force_model_test::load({first, second, force_model_test::link_segment({5, 0}, 3)});
  DynamicalSystem s(spk, gm_, 1.0, Frame::ICRF);
  PerturberStateCache cache;
  add_perturber(s, Perturber(Origin::Sun, gm_));
  add_perturber(s, Perturber(Origin::JupiterBarycenter, gm_));
  const Perturber* sun = find_perturber(s, Origin::Sun);
  const Perturber* jupiter = find_perturber(s, Origin::JupiterBarycenter);
  const auto check = [&](double day) {
    const double mjd = mjd_of_day(day);
    ASSERT_TRUE(cache.fill(s, mjd).has_value());
    const PerturberStateCache::Slot* slot = cache.find_slot(mjd);
    ASSERT_NE(slot, nullptr);
    for (const Perturber* p : {sun, jupiter}) {
      const BodyState want = direct_state(spk, p->body, mjd, Frame::ICRF);
      EXPECT_EQ(slot->position[p->cache_column], want.position) << p->name << " on day " << day;
      EXPECT_EQ(cache.velocity(*slot, p->cache_column), want.velocity) << p->name << " on day " << day;
    }
  };
  // Within one record of the second segment, across the takeover and back.
  for (const double day : {8008.5, takeover - 1e-6, takeover, 8011.9, 8009.0, 8013.0}) check(day);
  // The takeover first, then a day just before it.
  DynamicalSystem fresh(spk, gm_, 1.0, Frame::ICRF);
  PerturberStateCache fresh_cache;
  add_perturber(fresh, Perturber(Origin::Sun, gm_));
  for (const double day : {takeover + 0.25, takeover - 0.25}) {
    const double mjd = mjd_of_day(day);
    ASSERT_TRUE(fresh_cache.fill(fresh, mjd).has_value());
    EXPECT_EQ(fresh_cache.find_slot(mjd)->position[find_perturber(fresh, Origin::Sun)->cache_column],
              direct_state(spk, Origin::Sun, mjd, Frame::ICRF).position)
        << day;
  }
}

// Where two records of a link meet, both cover the epoch; the kernel reader
// reads the later one, and so does the cache, whichever neighbour it filled
// before (a fresh cache, one filled just before, one filled just after). The
// Sun's segment starts 550 years before the epochs, so that ET - INIT rounds
// coarser than the epochs do: the reader takes the later record a little
// before its start, and the cache follows it there.
TEST_F(CacheTest, WhereTwoRecordsMeetTheKernelsChoiceWhateverCameBefore) {
  constexpr double kLength = 32.0 * kDay;
  constexpr std::size_t kEarly = 6300;
  const double init = kFirstDay * kDay - static_cast<double>(kEarly) * kLength;
  std::vector<std::vector<double>> records;
  for (std::size_t r = 0; r < kEarly + 4; ++r) {
    std::vector<double> xyz;
    for (std::size_t c = 0; c < 9; ++c)
      xyz.push_back(1.0e8 * std::sin(1.0 + 0.37 * static_cast<double>(c) + 0.11 * static_cast<double>(r)));
    records.push_back(std::move(xyz));
  }
  const daf_test::Segment sun{kFirstDay * kDay, init + static_cast<double>(records.size()) * kLength, 10, 0, 2,
                              daf_test::type2_array(init, kLength, records, 3)};
  const SpkCollection spk = force_model_test::load({sun, force_model_test::link_segment({5, 0}, 3)});
  DynamicalSystem s(spk, gm_, 1.0, Frame::ICRF);
  add_perturber(s, Perturber(Origin::Sun, gm_));
  add_perturber(s, Perturber(Origin::JupiterBarycenter, gm_));
  const auto reads = [&](PerturberStateCache& cache, double mjd, const std::string& what) {
    ASSERT_TRUE(cache.fill(s, mjd).has_value());
    const PerturberStateCache::Slot* slot = cache.find_slot(mjd);
    ASSERT_NE(slot, nullptr);
    for (const Perturber& p : s.perturbers) {
      const BodyState want = direct_state(spk, p.body, mjd, Frame::ICRF);
      EXPECT_EQ(slot->position[p.cache_column], want.position) << p.name << " " << what;
      EXPECT_EQ(cache.velocity(*slot, p.cache_column), want.velocity) << p.name << " " << what;
    }
  };
  // Days where records of the Sun (32 days) and of Jupiter (7 days) meet, and
  // around them the epochs a few units in the last place apart.
  std::size_t early_takeovers = 0;
  for (const double day : {8032.0, 8028.0}) {
    std::vector<double> epochs{mjd_of_day(day)};
    for (int k = 0; k < 3; ++k) epochs.push_back(std::nextafter(epochs.back(), 0.0));
    for (int k = 0; k < 3; ++k) epochs.push_back(std::nextafter(k == 0 ? epochs[0] : epochs.back(), 1e6));
    for (const double mjd : epochs) {
      const double et = (mjd - 51544.5) * kDay;
      const ChebyshevRecord r = spk.find(10, 0)->covering(et)->resolve_record(mjd);
      if (et < day * kDay && r.mid - r.radius == day * kDay) ++early_takeovers;
      for (const double before : {0.0, -1.5, 1.5}) {
        const std::string what = fmt::format("at {} after {}", mjd, before);
        PerturberStateCache cache;
        if (before != 0.0) reads(cache, mjd_of_day(day + before), what);
        reads(cache, mjd, what);
      }
    }
  }
  EXPECT_GT(early_takeovers, 0u);
}

TEST_F(CacheTest, ErrorsLeaveTheCacheAsItWas) {
  DynamicalSystem s = build(full_, gm_, 2);
  PerturberStateCache cache;
  const double good = mjd_of_day(kFirstDay + 5.5);
  ASSERT_TRUE(cache.fill(s, good).has_value());
  const PerturberStateCache before = cache;
  const double late = mjd_of_day(kFirstDay + 500.0);
  const auto r = cache.fill(s, late);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (SpkError{SpkError::EpochOutOfRange{late, 10, 0}}));
  EXPECT_EQ(r.error().message(), "No SPK segment covers epoch MJD TDB 60044.5 for target=10, center=0");
  EXPECT_EQ(cache.count(), before.count());
  EXPECT_EQ(cache.head(), before.head());
  EXPECT_EQ(cache.window_start(), before.window_start());
  EXPECT_EQ(cache.window_end(), before.window_end());
  EXPECT_EQ(cache.last_epoch(), good);
  EXPECT_EQ(cache.record(0).mid, before.record(0).mid);
  EXPECT_EQ(cache.n_record_evaluations(), before.n_record_evaluations());
  EXPECT_FALSE(cache.fill(s, std::numeric_limits<double>::quiet_NaN()).has_value());

  // A body put into a system by hand although the kernels lack its link: an
  // error, never a zero state at the centre of its chain.
  DynamicalSystem hand(planets_, gm_, s.central_gm, Frame::ICRF);
  PerturberStateCache hand_cache;
  add_perturber(hand, Perturber(Origin::Sun, gm_));
  add_perturber(hand, Perturber(Origin::asteroid(4), gm_));
  const auto missing = hand_cache.fill(hand, good);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), (SpkError{SpkError::NoPath{2000004, 10}}));
  EXPECT_EQ(hand_cache.count(), 0u);
  EXPECT_FALSE(hand_cache.valid());
}

TEST_F(CacheTest, InternalStops) {
  const double mjd = mjd_of_day(kFirstDay + 5.5);
  DynamicalSystem itrf = build(planets_, gm_, 0, Frame::ITRF93);
  PerturberStateCache itrf_cache;
  EXPECT_EQ(stop_message([&] { (void)itrf_cache.fill(itrf, mjd); }),
            "ITRF93 is not a valid integration frame for DynamicalSystem");
  EXPECT_EQ(stop_message([&] { (void)system_body_state(itrf, Origin::Sun, mjd); }),
            "ITRF93 is not a valid integration frame for DynamicalSystem");

  // More coefficients than a cached record holds.
  std::vector<daf_test::Segment> segments{force_model_test::link_segment({10, 0}, 0, 33)};
  const SpkCollection wide = force_model_test::load(segments);
  DynamicalSystem w(wide, gm_, 1.0, Frame::ICRF);
  PerturberStateCache w_cache;
  add_perturber(w, Perturber(Origin::Sun, gm_));
  EXPECT_EQ(stop_message([&] { (void)w_cache.fill(w, mjd); }),
            "Chebyshev coefficient count 33 exceeds MAX_CHEBYSHEV_COEFFS 32");

}

// Asteroid 1 given three ways: relative to the Sun in Chebyshev records (the
// fixture), relative to the Sun as Hermite states, and relative to the
// barycentre as Hermite states (Sun plus heliocentric, summed at the nodes).
// At the nodes all three place it, and pull a body 0.001 AU away, alike to
// rounding; between them the cache reads what the kernel reader reads.
TEST(AsteroidLinks, HermiteAndBarycentricSegmentsPlaceTheAsteroidAlike) {
  const GmTable gm = force_model_test::gm_table();
  const SpkCollection reference = force_model_test::full_kernel();
  const double et0 = (kFirstDay + 10.0) * kDay;
  std::vector<double> epochs;
  std::vector<std::array<double, 6>> helio, bary;
  for (int i = 0; i <= 80; ++i) {
    epochs.push_back(et0 + 0.5 * i * kDay);
    const double mjd = 51544.5 + epochs.back() / kDay;
    const SpkState h = reference.state(2000001, 10, mjd).value();
    const SpkState sun = reference.state(10, 0, mjd).value();
    helio.push_back(h);
    bary.push_back({});
    for (std::size_t k = 0; k < 6; ++k) bary.back()[k] = sun[k] + h[k];
  }
  const auto asteroids_with = [&](const daf_test::Segment& first) {
    std::vector<daf_test::Segment> segments{first};
    for (std::size_t k = 1; k < force_model_test::kAsteroidNumbers.size(); ++k)
      segments.push_back(force_model_test::link_segment(
          {static_cast<std::int32_t>(2000000 + force_model_test::kAsteroidNumbers[k]), 10}, static_cast<int>(k + 14)));
    SpkCollection spk = force_model_test::planet_kernel();
    spk.merge(force_model_test::load(segments));
    return spk;
  };
  const SpkCollection sun_hermite =
      asteroids_with({et0, epochs.back(), 2000001, 10, 13, daf_test::type13_array(helio, epochs, 4)});
  const SpkCollection bary_hermite =
      asteroids_with({et0, epochs.back(), 2000001, 0, 13, daf_test::type13_array(bary, epochs, 4)});

  struct Layout {
    const char* name;
    const SpkCollection* spk;
    SegmentLink first_link;
  };
  const Layout layouts[] = {{"Sun-centred records", &reference, {2000001, 10}},
                            {"Sun-centred states", &sun_hermite, {2000001, 10}},
                            {"barycentric states", &bary_hermite, {2000001, 0}}};
  std::vector<std::shared_ptr<const DynamicalSystem>> systems;
  for (const Layout& l : layouts) {
    systems.push_back(std::make_shared<const DynamicalSystem>(build(*l.spk, gm, 2)));
    const DynamicalSystem& s = *systems.back();
    EXPECT_TRUE(s.omitted_perturbers.empty()) << l.name;
    const Perturber* ceres = find_perturber(s, Origin::asteroid(1));
    ASSERT_NE(ceres, nullptr) << l.name;
    const LinkChain chain = link_chain(*l.spk, Origin::asteroid(1));
    EXPECT_EQ(chain.links[0], l.first_link) << l.name;
    EXPECT_EQ(chain.n_links, l.first_link.center == 0 ? 1 : 2) << l.name;
  }
  const std::size_t column = find_perturber(*systems[0], Origin::asteroid(1))->cache_column;

  // At a node the Hermite form returns the node's own state; the barycentric
  // states were summed in km before the conversion to AU, the reference sums
  // its links after it. Rounding alone, then: measured at most 6.9e-17 AU and
  // 4.3e-19 AU/day on states of 0.2 AU and 0.004 AU/day (two units in the last
  // place), and one unit in the last place of the acceleration; the bounds
  // allow four.
  constexpr double kUlps = 4 * std::numeric_limits<double>::epsilon();
  const auto norm = [](const std::array<double, 3>& v) { return std::hypot(v[0], v[1], v[2]); };
  for (const int node : {1, 2, 40, 79}) {
    const double mjd = 51544.5 + epochs[static_cast<std::size_t>(node)] / kDay;
    PropagationContext<double> reference_context(systems[0]);
    ASSERT_TRUE(reference_context.cache().fill(*systems[0], mjd).has_value());
    const PerturberStateCache::Slot& want = *reference_context.cache().find_slot(mjd);
    const std::array<double, 3> want_velocity = reference_context.cache().velocity(want, column);
    std::array<double, 3> near = want.position[column];
    near[2] += 0.001;
    const auto want_acceleration = reference_context.acceleration(near, want_velocity, mjd);
    ASSERT_TRUE(want_acceleration.has_value());
    const double scale = norm(*want_acceleration);
    for (std::size_t l = 1; l < std::size(layouts); ++l) {
      PropagationContext<double> ctx(systems[l]);
      ASSERT_TRUE(ctx.cache().fill(*systems[l], mjd).has_value());
      const PerturberStateCache::Slot& slot = *ctx.cache().find_slot(mjd);
      for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(slot.position[column][k], want.position[column][k], kUlps * norm(want.position[column]))
            << layouts[l].name << " node " << node;
        EXPECT_NEAR(ctx.cache().velocity(slot, column)[k], want_velocity[k], kUlps * norm(want_velocity))
            << layouts[l].name << " node " << node;
      }
      const auto a = ctx.acceleration(near, want_velocity, mjd);
      ASSERT_TRUE(a.has_value()) << layouts[l].name;
      for (std::size_t k = 0; k < 3; ++k)
        EXPECT_NEAR((*a)[k], (*want_acceleration)[k], kUlps * scale)
            << layouts[l].name << " node " << node;
    }
  }

  // Between the nodes the cache and the kernel reader evaluate the same
  // segments in the same order: the same bits.
  for (std::size_t l = 1; l < std::size(layouts); ++l) {
    DynamicalSystem s = build(*layouts[l].spk, gm, 2);
    PerturberStateCache cache;
    for (int k = 0; k < 30; ++k) {
      const double mjd = 51544.5 + (et0 + 0.37 * kDay + 1.31 * k * kDay) / kDay;
      ASSERT_TRUE(cache.fill(s, mjd).has_value());
      const auto kernel = system_body_state(s, Origin::asteroid(1), mjd);
      ASSERT_TRUE(kernel.has_value());
      EXPECT_EQ(cache.find_slot(mjd)->position[column], kernel->position) << layouts[l].name << " at " << mjd;
      EXPECT_EQ(cache.velocity(*cache.find_slot(mjd), column), kernel->velocity)
          << layouts[l].name << " at " << mjd;
    }
    // Past the states' last epoch the link has no covering segment.
    const double late = 51544.5 + epochs.back() / kDay + 1.0;
    const auto r = cache.fill(s, late);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (SpkError{SpkError::EpochOutOfRange{late, 2000001, layouts[l].first_link.center}}));
  }
}

// A copy reads what its original reads, to the bit: from the slots and
// records it takes over (velocities first read in the copy included) and
// from those it fills after. Copied from a new cache, from one whose ring has
// turned and whose records have moved on, and over a cache of another system
// that had taken more slots and records than its original.
TEST_F(CacheTest, ACopyReadsWhatItsOriginalReads) {
  const DynamicalSystem tier2 = build(full_, gm_, 2);
  const DynamicalSystem tier0 = build(planets_, gm_, 0);
  // Epochs off the records' ends (which have a test of their own).
  const auto day = [](int k) { return mjd_of_day(kFirstDay + 0.05 + 1.7 * k + 0.013 * (k % 7)); };
  const auto same_reads = [&](PerturberStateCache& copy, PerturberStateCache& original, const DynamicalSystem& s,
                              const char* what) {
    for (int k = 0; k < 40; ++k) {
      const double mjd = day(k);
      const PerturberStateCache::Slot* want = original.find_slot(mjd);
      const PerturberStateCache::Slot* got = copy.find_slot(mjd);
      ASSERT_EQ(got == nullptr, want == nullptr) << what << " day " << k;
      if (want == nullptr) continue;
      for (const Perturber* p : bodies_of(s)) {
        const BodyState direct = direct_state(*s.spk, p->body, mjd, s.frame);
        EXPECT_EQ(got->position[p->cache_column], direct.position) << what << " " << p->name << " day " << k;
        EXPECT_EQ(copy.velocity(*got, p->cache_column), direct.velocity) << what << " " << p->name << " day " << k;
      }
    }
    // New epochs, inside the window and past it, in both.
    std::vector<double> next = {day(40) + 0.01, day(41), day(60), day(2) + 0.5};
    if (original.valid()) next.insert(next.begin(), original.last_epoch() + 0.001);
    for (const double mjd : next) {
      ASSERT_TRUE(original.fill(s, mjd).has_value());
      ASSERT_TRUE(copy.fill(s, mjd).has_value());
      for (const Perturber* p : bodies_of(s)) {
        const BodyState direct = direct_state(*s.spk, p->body, mjd, s.frame);
        EXPECT_EQ(copy.find_slot(mjd)->position[p->cache_column], direct.position) << what << " " << p->name;
        EXPECT_EQ(copy.velocity(*copy.find_slot(mjd), p->cache_column), direct.velocity) << what << " " << p->name;
      }
    }
    EXPECT_EQ(copy.n_record_evaluations(), original.n_record_evaluations()) << what;
  };

  PerturberStateCache original;
  PerturberStateCache of_new(original);
  same_reads(of_new, original, tier2, "copy of a new cache");

  PerturberStateCache turned;
  for (int k = 0; k < 20; ++k) {
    ASSERT_TRUE(turned.fill(tier2, day(k)).has_value());
    // Every other epoch leaves its velocities to be first read in the copy.
    if (k % 2 == 0)
      for (const Perturber* p : bodies_of(tier2)) (void)turned.velocity(*turned.find_slot(day(k)), p->cache_column);
  }
  ASSERT_EQ(turned.count(), PerturberStateCache::kSlots);
  ASSERT_GT(turned.n_resolutions(), 1u);
  PerturberStateCache constructed(turned);
  same_reads(constructed, turned, tier2, "copy of a turned ring");

  PerturberStateCache small;
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(small.fill(tier0, day(k)).has_value());
  PerturberStateCache assigned;
  for (int k = 0; k < 20; ++k) ASSERT_TRUE(assigned.fill(tier2, day(k)).has_value());
  assigned = small;
  EXPECT_EQ(assigned.count(), 3u);
  EXPECT_EQ(assigned.n_keys(), small.n_keys());
  for (std::size_t i = 3; i < PerturberStateCache::kSlots; ++i) EXPECT_TRUE(std::isnan(assigned.slot(i).epoch)) << i;
  same_reads(assigned, small, tier0, "copy over a larger cache");
}

TEST_F(CacheTest, BodyStatesRelativeToTheOrigin) {
  DynamicalSystem s = build(full_, gm_, 2);
  PerturberStateCache cache;
  const double mjd = mjd_of_day(kFirstDay + 21.7);
  const BodyState earth = direct_state(full_, Origin::Earth, mjd, Frame::ICRF);
  const BodyState moon = direct_state(full_, Origin::Moon, mjd, Frame::ICRF);

  // Barycentric integration.
  const auto ssb = body_state_relative_to_origin(s, std::nullopt, cache, Origin::SolarSystemBarycenter, mjd);
  ASSERT_TRUE(ssb.has_value());
  EXPECT_EQ(ssb->position, (std::array<double, 3>{}));
  EXPECT_EQ(body_state_relative_to_origin(s, std::nullopt, cache, Origin::Moon, mjd)->position, moon.position);
  EXPECT_EQ(cache.count(), 0u);  // the cache is not asked

  // About the Earth: the origin itself is exactly zero.
  const auto self = body_state_relative_to_origin(s, Origin::Earth, cache, Origin::Earth, mjd);
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->position, (std::array<double, 3>{}));
  EXPECT_EQ(self->velocity, (std::array<double, 3>{}));
  EXPECT_EQ(cache.count(), 1u);
  const auto bary = body_state_relative_to_origin(s, Origin::Earth, cache, Origin::SolarSystemBarycenter, mjd);
  EXPECT_EQ(bary->position, (std::array<double, 3>{-earth.position[0], -earth.position[1], -earth.position[2]}));
  const auto m = body_state_relative_to_origin(s, Origin::Earth, cache, Origin::Moon, mjd);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(m->position[k], moon.position[k] - earth.position[k]);
    EXPECT_EQ(m->velocity[k], moon.velocity[k] - earth.velocity[k]);
  }
  // An observatory stands for the Earth's chain.
  EXPECT_EQ(body_state_relative_to_origin(s, Origin::Earth, cache, Origin::observatory('5', '0', '0'), mjd)->position,
            (std::array<double, 3>{}));

  // About a body outside the top level (the Moon is a satellite).
  EXPECT_FALSE(body_state_relative_to_origin(s, Origin::Moon, cache, Origin::SolarSystemBarycenter, mjd));
  EXPECT_EQ(body_state_relative_to_origin(s, Origin::Moon, cache, Origin::Earth, mjd)->position, earth.position);

  // Failures are none: an epoch beyond the kernels, a body whose link the
  // kernels lack (an asteroid without the asteroid kernel is not the Sun).
  EXPECT_FALSE(body_state_relative_to_origin(s, Origin::Earth, cache, Origin::Moon, mjd + 1000.0));
  EXPECT_FALSE(body_state_relative_to_origin(s, std::nullopt, cache, Origin::Moon, mjd + 1000.0));
  DynamicalSystem planets = build(planets_, gm_, 2);
  EXPECT_FALSE(system_body_state(planets, Origin::asteroid(1), mjd));
  EXPECT_FALSE(system_body_state(planets, Origin::SolarSystemBarycenter, mjd));
  const SpkCollection empty;
  DynamicalSystem none(empty, gm_, 1.0, Frame::ICRF);
  EXPECT_FALSE(system_body_state(none, Origin::Sun, mjd));
}

}  // namespace
}  // namespace vornalis
