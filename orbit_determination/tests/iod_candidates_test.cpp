/*
 * Checks how one orbit candidate is picked from a short optical track: which method's answer wins,
 * in what order the fallbacks run and which error is left when all fail. The tracks are synthetic,
 * an object on a two-body orbit seen from a circular Earth orbit. Most tests hand Stubs to the
 * iod_detail overload, so the real selection logic runs on method answers fixed by the test, with
 * the calls counted. Since the stubbed states differ in position or origin, a test can tell from
 * the result which call won. The counters are not reset, so each case builds its own Stubs.
 */
#include "vornalis/iod/iod_candidates.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../../astrodynamics/tests/kernel_fixtures.hpp"
#include "iod/iod_methods.hpp"

namespace vornalis {
namespace {

using iod_detail::IodMethods;
using kernel_fixtures::linear;
using kernel_fixtures::spk_of;

constexpr double MU_SUN = 0.00029591220828411956;
constexpr double KM_IN_AU = 149597870.7;
constexpr double EPOCH0 = 60000.0;                   // MJD TDB
// The two time scales must not be mixed: tracks carry MJD, while the kernel segments take days
// after J2000. For EPOCH0 this gives 60000 - 51544.5 = 8455.5.
constexpr double EPOCH0_DAY = EPOCH0 - 51544.5;          // days after J2000
constexpr double EARTH_GM_KM3_S2 = 398600.435436;

// A track of n observations over `days` from an Earth on a circular orbit:
// the object moved by the engine's own two-body steps (the cross-checks
// against CSPICE live in tests/test_iod_candidates.py).
struct Track {
  // Angles in radians and epochs in MJD TDB. The six vectors run in parallel, one entry per
  // observation, so a test that changes one must keep its length.
  std::vector<double> ra, dec, t;
  std::vector<Vec3<double>> pos, vel;
  std::vector<std::optional<Matrix2x2>> cov;
  // Matched by position: ra, dec and t have the same type, so a swap would compile and silently
  // give wrong angles or times.
  IodObservations view() const { return {ra, dec, t, pos, vel, cov}; }
};

// Heliocentric position in AU. At radius 1 AU the angular rate is sqrt(MU_SUN), about 0.0172 rad a
// day. The factors 0.9175 and 0.3978 split the sine over y and z, which tilts the circle about
// 23.4 degrees to the equator and keeps the radius at 1 AU to within 3e-5.
Vec3<double> earth_at(double t) {
  const double lon = 0.1 + std::sqrt(MU_SUN) * (t - EPOCH0);
  return {std::cos(lon), std::sin(lon) * 0.9175, std::sin(lon) * 0.3978};
}

// The observations are evenly spaced with both ends included, so n must be at least 2; n = 1 would
// divide zero by zero. The defaults give days 0, 4, 8, 12, 16 and 20. Directions are purely
// geometric, with no light-time shift.
Track curved_track(std::size_t n = 6, double days = 20.0, Vec3<double> r0 = {2.5, 0.3, 0.2},
                   Vec3<double> v0 = {-0.0013, 0.0108, 0.0021}) {
  Track s;
  for (std::size_t i = 0; i < n; ++i) {
    const double dt = days * double(i) / double(n - 1);
    const auto moved = propagate_two_body_vectors<double>(r0, v0, dt, MU_SUN);
    const Vec3<double> o = earth_at(EPOCH0 + dt);
    const Vec3<double> d = {moved->position[0] - o[0], moved->position[1] - o[1], moved->position[2] - o[2]};
    s.t.push_back(EPOCH0 + dt);
    // atan2 returns values down to -pi; adding a full turn before fmod brings the right ascension
    // into 0 to 2 pi, so -0.1 becomes about 6.183.
    s.ra.push_back(std::fmod(std::atan2(d[1], d[0]) + 6.283185307179586, 6.283185307179586));
    s.dec.push_back(std::atan2(d[2], std::hypot(d[0], d[1])));
    s.pos.push_back(o);
    s.vel.push_back({0.0, 0.0, 0.0});
    // No covariance by default; a test that needs a chosen curvature signal-to-noise sets its own.
    s.cov.push_back(std::nullopt);
  }
  return s;
}

// Along the equator, evenly: every line of sight on one great circle.
Track straight_track(std::size_t n = 5) {
  // Only the angles are replaced: epochs and observer positions stay those of the curved track, so
  // the directions no longer belong to the propagated object. With dec exactly 0, each direction
  // has z = 0 and the curvature comes out as exactly 0, which FinalErrors compares for equality.
  Track s = curved_track(n);
  for (std::size_t i = 0; i < n; ++i) {
    s.ra[i] = 1.0 + 0.01 * double(i);
    s.dec[i] = 0.0;
  }
  return s;
}

// The Earth 1 AU from the Sun over days around EPOCH0 (linear, km), and its GM.
EphemerisData earth_world(bool with_gm = true, double from_day = EPOCH0_DAY - 50, double to_day = EPOCH0_DAY + 50) {
  GmTable gm;
  // Leaving the entry out is how a test makes Earth-centred work fail for want of a GM.
  if (with_gm) gm.gm_km3_s2[399] = EARTH_GM_KM3_S2;
  // The segment gives body 399 relative to 10 directly, and just between from_day and to_day.
  // Moving that range off the track makes the Earth state lookup fail while the GM is still there.
  return kernel_fixtures::context(
      spk_of({linear(399, 10, from_day, to_day, {KM_IN_AU * 0.99, 1e6, 2e5}, {1e5, 2.5e6, 1e6})}), std::nullopt,
      gm);
}

// Velocity and frame are the same for all states built here, so tests can tell candidates apart by
// position, origin and epoch alone.
CartesianState<double> state_at(Vec3<double> r, Origin origin = Origin::Sun, double t = EPOCH0) {
  return {Epoch{t, TimeScale::TDB}, origin, r, {0.001, 0.01, 0.002}, Frame::ICRF};
}

// Stand-ins for the methods: every method fails unless a test says otherwise,
// and each counts its calls.
struct Stubs {
  int gauss_calls = 0, herget_calls = 0, iod_ranging_calls = 0, ranging_calls = 0;
  // The int is the index of the call, counted from 0, so a test can answer differently for
  // successive triplets.
  std::function<std::expected<GaussSolution, IodError>(int, const GaussConfig&)> gauss = [](int, const GaussConfig&) {
    return std::expected<GaussSolution, IodError>(std::unexpect, IodError{IodError::NegativeSlantRange{}});
  };
  std::function<std::expected<std::vector<HergetSolution>, IodError>(const HergetConfig&, double)> herget =
      [](const HergetConfig&, double) {
        return std::expected<std::vector<HergetSolution>, IodError>(std::unexpect, IodError{IodError::NoPositiveRoot{}});
      };
  // Left empty, the ranging stub fails; once set, it returns the same sample on each call.
  std::optional<RangingCandidate> iod_ranging;
  std::function<std::expected<SystematicRangingResult, IodError>(const SystematicRangingConfig&, double)> ranging =
      [](const SystematicRangingConfig&, double) {
        return std::expected<SystematicRangingResult, IodError>(std::unexpect, IodError{IodError::NoPositiveRoot{}});
      };
  // One entry per ranging call, in call order, so tests can check the settings the chain passed
  // on.
  std::vector<SystematicRangingConfig> ranging_configs;

  // The lambdas capture this, so the Stubs must stay alive and in place while the returned methods
  // are in use. They read the members at call time, so an answer assigned after this call still
  // takes effect.
  IodMethods methods() {
    IodMethods m;
    m.gauss = [this](const std::array<double, 3>&, const std::array<double, 3>&, const std::array<double, 3>&,
                     const std::array<Vec3<double>, 3>&, const GaussConfig& c, double) {
      // Post-increment passes the old count, so the first call sees 0 and gauss_calls ends as the
      // number of calls.
      return gauss(gauss_calls++, c);
    };
    m.herget = [this](std::span<const double>, std::span<const double>, std::span<const double>, double gm,
                      std::span<const Vec3<double>>, const HergetConfig& c, std::optional<std::pair<double, double>>) {
      ++herget_calls;
      return herget(c, gm);
    };
    m.iod_ranging = [this](std::span<const double>, std::span<const double>, std::span<const double>,
                           std::span<const Vec3<double>>, std::span<const Vec3<double>>,
                           const SystematicRangingConfig&) -> std::expected<RangingCandidate, IodError> {
      ++iod_ranging_calls;
      if (iod_ranging) return *iod_ranging;
      return std::unexpected(IodError{IodError::NoPositiveRoot{}});
    };
    m.ranging = [this](std::span<const double>, std::span<const double>, double gm, std::span<const double>,
                       std::span<const Vec3<double>>, std::span<const Vec3<double>>,
                       const SystematicRangingConfig& c) {
      ++ranging_calls;
      // Recorded before the answer is made, so the settings of a failing call are kept too.
      ranging_configs.push_back(c);
      return ranging(c, gm);
    };
    return m;
  }
};

GaussSolution gauss_solution(Vec3<double> r, bool converged, Origin origin = Origin::Sun) {
  return {state_at(r, origin), 7, converged};
}

// chi2 and reduced are set independently and need not agree. The near-Earth retry test varies chi2
// and leaves reduced at 1, while the Earth-path gate test varies reduced and leaves chi2 at 1.
HergetSolution herget_solution(Vec3<double> r, double chi2, bool converged, Origin origin = Origin::Sun,
                               double reduced = 1.0) {
  HergetSolution h;
  h.state = state_at(r, origin);
  h.chi2 = chi2;
  h.reduced_chi2 = reduced;
  h.converged = converged;
  return h;
}

OdConfig config_with_origin(std::optional<Origin> origin) {
  OdConfig c;
  c.origin = origin;
  return c;
}

// Runs the real methods, not stubs. The default object is about 2.5 AU from the Sun, and both
// settings must follow the same heliocentric path, hence exact equality of the states rather than
// a tolerance.
TEST(IodCandidates, AutoAndSunGiveTheSameCandidate) {
  const Track s = curved_track();
  const EphemerisData world = earth_world();
  const auto automatic = generate_iod_candidates(s.view(), config_with_origin(std::nullopt), world);
  const auto sun = generate_iod_candidates(s.view(), config_with_origin(Origin::Sun), world);
  ASSERT_TRUE(automatic.has_value()) << automatic.error().message();
  ASSERT_TRUE(sun.has_value());
  EXPECT_EQ(automatic->method, IodMethod::Herget);
  EXPECT_EQ(automatic->method, sun->method);
  EXPECT_EQ(automatic->triplet, sun->triplet);
  EXPECT_EQ(automatic->state, sun->state);
}

TEST(IodCandidates, MismatchedMethodOriginsStopBeforeAnyMethod) {
  const Track s = curved_track();
  const EphemerisData world = earth_world();
  // One side at a time is set to Earth while the other keeps its default. The requested origin is
  // empty, yet the expected error names the Sun: an unset origin counts as the Sun in this check.
  for (const bool gauss_side : {true, false}) {
    Stubs stubs;
    OdConfig c = config_with_origin(std::nullopt);
    (gauss_side ? c.iod.gauss.origin : c.iod.herget.origin) = Origin::Earth;
    const auto out = iod_detail::generate_iod_candidates(s.view(), c, world, stubs.methods());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), (IodError{IodError::OriginConfigMismatch{Origin::Sun, c.iod.gauss.origin,
                                                                     c.iod.herget.origin}}));
    EXPECT_EQ(stubs.gauss_calls + stubs.herget_calls + stubs.iod_ranging_calls + stubs.ranging_calls, 0);
  }
}

TEST(IodCandidates, StraightTrackWithARangingSampleNeverRunsGauss) {
  const Track s = straight_track();
  Stubs stubs;
  stubs.iod_ranging = RangingCandidate{state_at({1.5, 0.2, 0.1}), 0.5, 0.6};
  // Gauss would succeed with a converged answer if asked, so the zero count below shows that it
  // was skipped, not that it failed.
  stubs.gauss = [](int, const GaussConfig&) -> std::expected<GaussSolution, IodError> {
    return gauss_solution({2.0, 0.0, 0.0}, true);
  };
  const auto out = iod_detail::generate_iod_candidates(s.view(), OdConfig{}, earth_world(), stubs.methods());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->method, IodMethod::SystematicRanging);
  EXPECT_FALSE(out->triplet.has_value());
  EXPECT_EQ(out->state.position, (Vec3<double>{1.5, 0.2, 0.1}));
  EXPECT_EQ(stubs.gauss_calls, 0);
}

TEST(IodCandidates, FinalErrors) {
  const EphemerisData no_earth_gm = earth_world(false);
  // Straight track, everything fails: insufficient curvature with S/N 0.
  {
    const Track s = straight_track();
    Stubs stubs;
    const auto out = iod_detail::generate_iod_candidates(s.view(), OdConfig{}, no_earth_gm, stubs.methods());
    ASSERT_FALSE(out.has_value());
    // The fields follow from straight_track: S/N 0 against the threshold 3, an arc of 20 days and
    // 5 observations.
    EXPECT_EQ(out.error(), (IodError{IodError::InsufficientCurvature{0.0, 3.0, 20.0, 5}}));
    EXPECT_EQ(stubs.iod_ranging_calls, 1) << "the second ranging of the chain reuses the first answer";
  }
  // Curved by its covariances (S/N far above 3) but every triplet coplanar to
  // 1e-12: no Gauss error is recorded, so the text is that of NoPositiveRoot.
  {
    Track s = straight_track();
    // The two ends stay at dec 0 because they fix the reference great circle. Each inner point is
    // lifted by 1e-14 rad with a sigma of sqrt(1e-32) = 1e-16, so it lies 100 sigma off the
    // circle, while the triple product of any three directions stays far below 1e-12.
    for (std::size_t i = 1; i + 1 < s.dec.size(); ++i) {
      s.dec[i] = 1e-14;
      s.cov[i] = Matrix2x2{{{1e-32, 0.0}, {0.0, 1e-32}}};
    }
    // Guards the setup: with an S/N of 3 or less the chain would take the straight-track branch
    // and this block would test the wrong error.
    ASSERT_GT(curvature_snr(s.ra, s.dec, s.cov, 4.84813681109536e-6), 3.0);
    Stubs stubs;
    const auto out = iod_detail::generate_iod_candidates(s.view(), OdConfig{}, no_earth_gm, stubs.methods());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "all IOD methods failed: no positive real root for r\u2082");
    EXPECT_EQ(stubs.gauss_calls, 0);
  }
  // Curved, every Gauss triplet fails: the last Gauss error's text.
  {
    const Track s = curved_track();
    Stubs stubs;
    stubs.gauss = [](int k, const GaussConfig&) -> std::expected<GaussSolution, IodError> {
      // The first triplet fails differently from the later ones, so the expected text shows that a
      // later error replaces an earlier one.
      if (k == 0) return std::unexpected(IodError{IodError::DegenerateGeometry{}});
      return std::unexpected(IodError{IodError::FgNotConverged{50}});
    };
    const auto out = iod_detail::generate_iod_candidates(s.view(), OdConfig{}, no_earth_gm, stubs.methods());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "all IOD methods failed: f,g refinement did not converge after 50 iterations");
  }
}

TEST(IodCandidates, ConvergedGaussBeatsEarlierUnconvergedOnes) {
  const Track s = curved_track(8, 20.0);
  // The span 30 and the count 10 must match what the chain uses under the default configuration,
  // because the k-th Gauss call is compared with triplets[k] below.
  const auto triplets = select_iod_triplets(s.ra, s.dec, s.t, 30.0, 10);
  ASSERT_GE(triplets.size(), 3u);
  OdConfig c;
  c.iod.gauss.max_iterations = 0;  // no light-time refinement: the Gauss state comes through unchanged
  for (const bool any_converged : {true, false}) {
    Stubs stubs;
    stubs.gauss = [&](int k, const GaussConfig&) -> std::expected<GaussSolution, IodError> {
      // The call index is written into the position: a result of x = 4 can come only from call 2.
      return gauss_solution({2.0 + k, 0.0, 0.0}, any_converged && k == 2);
    };
    const auto out = iod_detail::generate_iod_candidates(s.view(), c, earth_world(), stubs.methods());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->method, IodMethod::Gauss);
    // A converged solution replaces unconverged ones found before it. If none converges, the first
    // is kept, not the last.
    const int used = any_converged ? 2 : 0;
    EXPECT_EQ(out->state.position[0], 2.0 + used);
    EXPECT_EQ(out->triplet, triplets[std::size_t(used)]);
    // The search stops at the first converged solution, so calls 0, 1 and 2 make three; without
    // one, each triplet is tried.
    EXPECT_EQ(stubs.gauss_calls, any_converged ? 3 : int(triplets.size()));
  }
}

// The Earth-centred retry of a heliocentric Herget solution that fits badly
// near the Earth's orbit. Real residuals cannot reach a chi-square per degree
// of freedom of 10 (each residual is at most pi), so the heliocentric result
// is injected.
TEST(IodCandidates, NearEarthRetry) {
  const Track s = curved_track();
  // Two angles per observation less 4: six observations give 8. The stub multiplies by this and
  // the chain must divide by the same number, so that chi2 = 80 lands exactly on the limit of 10.
  const double dof = double(2 * s.ra.size() - 4);
  struct Case {
    double distance;
    double chi2_per_dof;
    IodMethod method;
  };
  // The first row meets both conditions for the retry, and each of the next two breaks one: too
  // far from the Earth's orbit at 1.2 AU, or a fit not bad enough. An infinite chi2_per_dof is a
  // marker that makes the heliocentric Herget stub fail.
  const Case cases[] = {
      {0.9, 50.0, IodMethod::OriginCentric},
      {1.2, 50.0, IodMethod::Herget},
      {0.9, 10.0, IodMethod::Herget},  // q must exceed 10
      {0.9, std::numeric_limits<double>::infinity(), IodMethod::Gauss},  // Herget failed
  };
  for (const Case& k : cases) {
    Stubs stubs;
    stubs.gauss = [](int, const GaussConfig& g) -> std::expected<GaussSolution, IodError> {
      return gauss_solution(g.origin == Origin::Earth ? Vec3<double>{0.01, 0.0, 0.0} : Vec3<double>{0.9, 0.1, 0.0},
                            true, g.origin);
    };
    stubs.herget = [&](const HergetConfig& h, double) -> std::expected<std::vector<HergetSolution>, IodError> {
      // Placed at 0.02 AU where the Earth-centred Gauss answer is at 0.01, so the final check
      // shows that the Herget result was returned and not its starting state.
      if (h.origin == Origin::Earth) return std::vector{herget_solution({0.02, 0.0, 0.0}, 1.0, true, Origin::Earth)};
      if (!std::isfinite(k.chi2_per_dof)) return std::unexpected(IodError{IodError::NoPositiveRoot{}});
      return std::vector{herget_solution({k.distance, 0.0, 0.0}, k.chi2_per_dof * dof, true)};
    };
    OdConfig c;
    c.iod.gauss.max_iterations = 0;
    const auto out = iod_detail::generate_iod_candidates(s.view(), c, earth_world(), stubs.methods());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->method, k.method) << k.distance << " " << k.chi2_per_dof;
    EXPECT_TRUE(out->triplet.has_value());
    if (k.method == IodMethod::OriginCentric) {
      EXPECT_EQ(out->state.origin, Origin::Earth);
      EXPECT_EQ(out->state.position[0], 0.02);
    }
  }
}

// Gauss fails for the Sun in all three blocks. Each block also lets the previous winner fail, so
// the next fallback in the chain has to answer.
TEST(IodCandidates, NoGaussChainOrder) {
  const Track s = curved_track();
  // Herget on all observations wins first, without a triplet.
  {
    Stubs stubs;
    stubs.herget = [](const HergetConfig&, double) -> std::expected<std::vector<HergetSolution>, IodError> {
      // Marked as not converged and still accepted: this step of the chain does not insist on
      // convergence.
      return std::vector{herget_solution({2.0, 0.0, 0.0}, 1.0, false)};
    };
    const auto out = iod_detail::generate_iod_candidates(s.view(), OdConfig{}, earth_world(), stubs.methods());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->method, IodMethod::Herget);
    EXPECT_FALSE(out->triplet.has_value());
  }
  // Then Earth-centred ranging with its fixed settings.
  {
    Stubs stubs;
    stubs.ranging = [](const SystematicRangingConfig&, double) -> std::expected<SystematicRangingResult, IodError> {
      SystematicRangingResult r;
      r.samples.push_back(RangingSample{state_at({0.005, 0.0, 0.0}, Origin::Earth), 0.005, 0.0, 0.0, 0.0});
      return r;
    };
    const auto out = iod_detail::generate_iod_candidates(s.view(), OdConfig{}, earth_world(), stubs.methods());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->method, IodMethod::SystematicRanging);
    EXPECT_EQ(out->state.origin, Origin::Earth);
    ASSERT_EQ(stubs.ranging_configs.size(), 1u);
    // These limits are narrower than those for an explicitly requested Earth origin, which
    // OriginEarthPath expects to be 1e-5 to 0.02 AU and 120 days. A change to one set should not
    // leak into the other.
    const SystematicRangingConfig& e = stubs.ranging_configs[0];
    EXPECT_EQ(e.rho_min_au, 1e-6);
    EXPECT_EQ(e.rho_max_au, 0.01);
    EXPECT_EQ(e.max_arc_days, 30.0);
    EXPECT_EQ(e.origin, Origin::Earth);
    EXPECT_TRUE(std::isinf(e.max_semi_major_axis_au));
  }
  // Last, the Earth-centred Gauss state itself when its Herget solve fails.
  {
    Stubs stubs;
    // The stub looks at the requested origin, so the heliocentric attempts fail and only the
    // Earth-centred one succeeds. That state is returned even without a Herget fit, whereas
    // OriginEarthPath expects an error in the same situation.
    stubs.gauss = [](int, const GaussConfig& g) -> std::expected<GaussSolution, IodError> {
      if (g.origin != Origin::Earth) return std::unexpected(IodError{IodError::NegativeSlantRange{}});
      return gauss_solution({0.01, 0.0, 0.0}, false, Origin::Earth);
    };
    const auto out = iod_detail::generate_iod_candidates(s.view(), OdConfig{}, earth_world(), stubs.methods());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->method, IodMethod::OriginCentric);
    EXPECT_TRUE(out->triplet.has_value());
    EXPECT_EQ(out->state.position[0], 0.01);
  }
}

TEST(IodCandidates, OriginEarthPath) {
  const Track s = curved_track();
  const std::string prefix = "all IOD methods failed: Earth";
  const auto gauss_earth = [](int, const GaussConfig& g) -> std::expected<GaussSolution, IodError> {
    return gauss_solution({0.01, 0.0, 0.0}, true, g.origin);
  };
  struct Case {
    const char* name;
    bool gm = true;
    bool covered = true;
    bool ranging_sample = false;
    bool gauss = true;
    bool herget = true;
    double reduced = 25.0;
    std::string text;  // empty: success
  };
  // Each row changes the inputs that lead to one outcome. The gate is inclusive: a reduced
  // chi-square of 25 passes and 25.0000001 is refused, though the message rounds both sides to
  // 25.000. NaN must be refused too, so the comparison has to be one that NaN cannot pass.
  const Case cases[] = {
      {"no GM", false, true, false, true, true, 25.0, prefix + " GM not available"},
      {"no state", true, false, false, true, true, 25.0,
       prefix + " state lookup: No SPK segment covers epoch MJD TDB 60000"},
      {"ranging", true, true, true, true, true, 25.0, ""},
      {"no Gauss", true, true, false, false, true, 25.0,
       prefix + "-centric IOD failed: SR, Gauss, and Herget all unsuccessful"},
      {"no Herget", true, true, false, true, false, 25.0,
       prefix + "-centric IOD: SR yielded no acceptable sample, Gauss converged but Herget refinement failed; no "
                "reduced-\u03c7\u00b2 gate available."},
      {"at the gate", true, true, false, true, true, 25.0, ""},
      {"above the gate", true, true, false, true, true, 25.0000001,
       prefix + "-centric IOD: SR yielded no acceptable sample, and Gauss + Herget converged to reduced \u03c7\u00b2 = "
                "25.000 > acceptability threshold 25.000 (likely Gauss bad-root). Refusing to hand a poisoned seed "
                "to DC."},
      {"NaN", true, true, false, true, true, std::numeric_limits<double>::quiet_NaN(),
       prefix + "-centric IOD: SR yielded no acceptable sample, and Gauss + Herget converged to reduced \u03c7\u00b2 = "
                "NaN > acceptability threshold 25.000 (likely Gauss bad-root). Refusing to hand a poisoned seed to "
                "DC."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Stubs stubs;
    if (k.gauss) stubs.gauss = gauss_earth;
    if (k.herget)
      stubs.herget = [&](const HergetConfig& h, double) -> std::expected<std::vector<HergetSolution>, IodError> {
        // Echoes the requested origin and puts the row's value in reduced_chi2, the number the
        // gate judges; chi2 itself stays at 1.
        return std::vector{herget_solution({0.015, 0.0, 0.0}, 1.0, true, h.origin, k.reduced)};
      };
    if (k.ranging_sample)
      stubs.ranging = [](const SystematicRangingConfig& c, double) -> std::expected<SystematicRangingResult, IodError> {
        SystematicRangingResult r;
        r.samples.push_back(RangingSample{state_at({0.005, 0.0, 0.0}, c.origin), 0.005, 0.0, 0.0, 0.0});
        return r;
      };
    OdConfig c = config_with_origin(Origin::Earth);
    // Deliberately unlike the values expected below: the Earth path must not pass the caller's
    // 1e-7 AU and 60 days on as they stand.
    c.iod.systematic_ranging.rho_min_au = 1e-7;
    c.iod.systematic_ranging.max_arc_days = 60.0;
    // In the uncovered case the kernel starts 30 days after EPOCH0, but the track ends at day 20,
    // so the lookup already fails at the first epoch, 60000.
    const EphemerisData world = k.covered ? earth_world(k.gm) : earth_world(k.gm, EPOCH0_DAY + 30, EPOCH0_DAY + 50);
    const auto out = iod_detail::generate_iod_candidates(s.view(), c, world, stubs.methods());
    if (!k.text.empty()) {
      ASSERT_FALSE(out.has_value());
      // Only the start of the message is compared, since the state lookup may append details of
      // its own; the full text is printed on a mismatch.
      EXPECT_EQ(out.error().message().substr(0, k.text.size()), k.text) << out.error().message();
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->state.origin, Origin::Earth);
    EXPECT_EQ(out->method, k.ranging_sample ? IodMethod::SystematicRanging : IodMethod::OriginCentric);
    EXPECT_EQ(out->triplet.has_value(), !k.ranging_sample);
    // Ranging is consulted in both successful rows, so its settings are recorded even where it
    // gives no sample and Gauss with Herget provides the answer.
    ASSERT_FALSE(stubs.ranging_configs.empty());
    const SystematicRangingConfig& r = stubs.ranging_configs[0];
    EXPECT_EQ(r.rho_min_au, 1e-5);
    EXPECT_EQ(r.rho_max_au, 0.02);
    EXPECT_EQ(r.max_arc_days, 120.0);
    EXPECT_TRUE(std::isinf(r.max_semi_major_axis_au));
    EXPECT_EQ(r.origin, Origin::Earth);
  }
}

// Calls the public function directly. The wrong origin comes back as an error value, so a caller
// sees it in the result and not as an exception.
TEST(IodCandidates, TryOriginGaussRefusesTheSun) {
  const Track s = curved_track();
  const auto out = try_origin_gauss(Origin::Sun, s.view(), OdConfig{}, earth_world());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(),
            "all IOD methods failed: try_origin_gauss called with Origin::Sun \u2014 use the heliocentric path "
            "instead");
}

TEST(IodCandidates, CurvatureOfDegenerateEnds) {
  Track s = curved_track(5);
  // The first and last directions define the reference great circle. If they coincide, or are
  // opposite, their cross product vanishes and no single plane is defined; the result must then be
  // 0 and not a division by nearly nothing. Adding pi to the right ascension and negating dec
  // gives the opposite point.
  for (const double flip : {0.0, 1.0}) {
    // The last line of sight equal to, or opposite, the first.
    s.ra.back() = s.ra.front() + flip * 3.141592653589793;
    s.dec.back() = (flip == 0.0 ? 1.0 : -1.0) * s.dec.front();
    EXPECT_EQ(curvature_snr(s.ra, s.dec, s.cov, 4.84813681109536e-6), 0.0);
  }
  // Two observations are just the ends of the circle, with no inner point that could depart from
  // it, so there is no curvature to measure.
  EXPECT_EQ(curvature_snr(std::span(s.ra).first(2), std::span(s.dec).first(2), std::span(s.cov).first(2), 1e-6), 0.0);
}

}  // namespace
}  // namespace vornalis
