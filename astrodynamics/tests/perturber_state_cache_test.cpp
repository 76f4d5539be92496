#include "vornalis/integrators/perturber_state_cache.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "force_model_fixture.hpp"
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
    PerturberStateCache& cache = s.cache;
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
  ASSERT_TRUE(s.cache.fill(s, mjd_of_day(kFirstDay + 3.0)).has_value());
  const std::vector<SegmentLink> want = {{10, 0}, {199, 1}, {1, 0}, {299, 2}, {2, 0}, {399, 3}, {3, 0}, {301, 3},
                                         {4, 0},  {5, 0},   {6, 0}, {7, 0},   {8, 0}, {9, 0}};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(s.cache.key(i), want[i]) << i;
  for (std::size_t i = 0; i < 16; ++i)
    EXPECT_EQ(s.cache.key(14 + i), (SegmentLink{static_cast<std::int32_t>(2000000 + force_model_test::kAsteroidNumbers[i]), 10}));
  EXPECT_EQ(s.cache.path(3).n_links, 2);
  EXPECT_EQ(s.cache.path(3).record, (std::array<std::uint8_t, 2>{5, 6}));
  EXPECT_EQ(s.cache.path(4).record, (std::array<std::uint8_t, 2>{7, 6}));
  EXPECT_EQ(s.cache.path(0).n_links, 1);
  EXPECT_EQ(s.cache.path(11).record, (std::array<std::uint8_t, 2>{14, 0}));
}

TEST_F(CacheTest, StatesEqualDirectLookupsBitForBit) {
  for (const Frame frame : {Frame::ICRF, Frame::EclipticJ2000}) {
    DynamicalSystem s = build(full_, gm_, 2, frame);
    for (int k = 0; k < 40; ++k) {
      const double mjd = mjd_of_day(kFirstDay + 0.05 + 2.9 * k + 0.013 * (k % 7));
      ASSERT_TRUE(s.cache.fill(s, mjd).has_value());
      const PerturberStateCache::Slot* slot = s.cache.find_slot(mjd);
      ASSERT_NE(slot, nullptr);
      for (const Perturber* p : bodies_of(s)) {
        const BodyState want = direct_state(full_, p->body, mjd, frame);
        EXPECT_EQ(slot->position[p->cache_column], want.position) << p->name << " at " << mjd;
        EXPECT_EQ(slot->velocity[p->cache_column], want.velocity) << p->name << " at " << mjd;
        const auto kernel = system_body_state(s, p->body, mjd);
        ASSERT_TRUE(kernel.has_value());
        EXPECT_EQ(kernel->position, want.position);
        EXPECT_EQ(kernel->velocity, want.velocity);
      }
    }
    EXPECT_GT(s.cache.n_resolutions(), 10u);
  }
  // Frames without a rotation keep the kernel's axes.
  DynamicalSystem g = build(planets_, gm_, 0, Frame::Galactic);
  const double mjd = mjd_of_day(kFirstDay + 1.5);
  ASSERT_TRUE(g.cache.fill(g, mjd).has_value());
  EXPECT_EQ(g.cache.find_slot(mjd)->position[3], direct_state(planets_, Origin::Earth, mjd, Frame::ICRF).position);
}

TEST_F(CacheTest, WindowIsTheIntersectionOfTheRecords) {
  DynamicalSystem s = build(full_, gm_, 2);
  const double mjd = mjd_of_day(kFirstDay + 37.2);
  ASSERT_TRUE(s.cache.fill(s, mjd).has_value());
  double lo = -std::numeric_limits<double>::infinity(), hi = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < s.cache.n_keys(); ++i) {
    const SegmentLink& key = s.cache.key(i);
    const double et = (mjd - 51544.5) * kDay;
    const ChebyshevRecord r = full_.find(key.target, key.center)->covering(et)->resolve_record(mjd);
    lo = std::fmax(lo, r.mid - r.radius);
    hi = std::fmin(hi, r.mid + r.radius);
    EXPECT_EQ(s.cache.record(i).mid, r.mid);
    EXPECT_EQ(s.cache.record(i).n_coef, r.x.size());
  }
  EXPECT_EQ(s.cache.window_start(), lo);
  EXPECT_EQ(s.cache.window_end(), hi);
  EXPECT_LT(lo, hi);
  // Inside the window no segment is searched; past its end the records are
  // resolved again.
  const double inside = 51544.5 + (lo + 0.25 * (hi - lo)) / kDay;
  ASSERT_TRUE(s.cache.fill(s, inside).has_value());
  EXPECT_EQ(s.cache.n_resolutions(), 1u);
  ASSERT_TRUE(s.cache.fill(s, 51544.5 + hi / kDay + 0.01).has_value());
  EXPECT_EQ(s.cache.n_resolutions(), 2u);
  EXPECT_GT(s.cache.window_start(), lo);
}

TEST_F(CacheTest, ErrorsLeaveTheCacheAsItWas) {
  DynamicalSystem s = build(full_, gm_, 2);
  const double good = mjd_of_day(kFirstDay + 5.5);
  ASSERT_TRUE(s.cache.fill(s, good).has_value());
  const PerturberStateCache before = s.cache;
  const double late = mjd_of_day(kFirstDay + 500.0);
  const auto r = s.cache.fill(s, late);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (SpkError{SpkError::EpochOutOfRange{late, 10, 0}}));
  EXPECT_EQ(r.error().message(), "No SPK segment covers epoch MJD TDB 60044.5 for target=10, center=0");
  EXPECT_EQ(s.cache.count(), before.count());
  EXPECT_EQ(s.cache.head(), before.head());
  EXPECT_EQ(s.cache.window_start(), before.window_start());
  EXPECT_EQ(s.cache.window_end(), before.window_end());
  EXPECT_EQ(s.cache.last_epoch(), good);
  EXPECT_EQ(s.cache.record(0).mid, before.record(0).mid);
  EXPECT_EQ(s.cache.n_record_evaluations(), before.n_record_evaluations());
  EXPECT_FALSE(s.cache.fill(s, std::numeric_limits<double>::quiet_NaN()).has_value());

  // A body put into a system by hand although the kernels lack its link: an
  // error, never a zero state at the centre of its chain.
  DynamicalSystem hand(planets_, gm_, s.central_gm, Frame::ICRF);
  add_perturber(hand, Perturber(Origin::Sun, gm_));
  add_perturber(hand, Perturber(Origin::asteroid(4), gm_));
  const auto missing = hand.cache.fill(hand, good);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), (SpkError{SpkError::NoPath{2000004, 10}}));
  EXPECT_EQ(hand.cache.count(), 0u);
  EXPECT_FALSE(hand.cache.valid());
}

TEST_F(CacheTest, InternalStops) {
  const double mjd = mjd_of_day(kFirstDay + 5.5);
  DynamicalSystem itrf = build(planets_, gm_, 0, Frame::ITRF93);
  EXPECT_EQ(stop_message([&] { (void)itrf.cache.fill(itrf, mjd); }),
            "ITRF93 is not a valid integration frame for DynamicalSystem");
  EXPECT_EQ(stop_message([&] { (void)system_body_state(itrf, Origin::Sun, mjd); }),
            "ITRF93 is not a valid integration frame for DynamicalSystem");

  // More coefficients than a cached record holds.
  std::vector<daf_test::Segment> segments{force_model_test::link_segment({10, 0}, 0, 33)};
  const SpkCollection wide = force_model_test::load(segments);
  DynamicalSystem w(wide, gm_, 1.0, Frame::ICRF);
  add_perturber(w, Perturber(Origin::Sun, gm_));
  EXPECT_EQ(stop_message([&] { (void)w.cache.fill(w, mjd); }),
            "Chebyshev coefficient count 33 exceeds MAX_CHEBYSHEV_COEFFS 32");

  // A type 13 segment on a perturber's chain has no records to cache.
  const double et0 = kFirstDay * kDay;
  std::vector<std::array<double, 6>> states;
  std::vector<double> epochs;
  for (int i = 0; i < 8; ++i) {
    states.push_back({1.0e8 + i, 2.0, 3.0, 0.1, 0.2, 0.3});
    epochs.push_back(et0 + i * kDay);
  }
  const SpkCollection hermite = force_model_test::load(
      {daf_test::Segment{et0, epochs.back(), 10, 0, 13, daf_test::type13_array(states, epochs, 4)}});
  DynamicalSystem h(hermite, gm_, 1.0, Frame::ICRF);
  add_perturber(h, Perturber(Origin::Sun, gm_));
  EXPECT_EQ(stop_message([&] { (void)h.cache.fill(h, mjd_of_day(kFirstDay + 2.5)); }),
            "resolve_record not supported for Type 13 (Hermite) segments. The Chebyshev coefficient cache is only "
            "valid for Type 2 segments.");
}

TEST_F(CacheTest, BodyStatesRelativeToTheOrigin) {
  DynamicalSystem s = build(full_, gm_, 2);
  PerturberStateCache cache = s.cache;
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
