#include "vornalis/events/impacts/agm.hpp"

#include "mixture_tree.hpp"

#include "draw_axes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>
#include <cstdlib>

#include "tavik/linalg/generic.hpp"
#include "vornalis/core/random.hpp"
#include "vornalis/events/impacts/target_plane.hpp"
#include "vornalis/integrators/integrator.hpp"

namespace vornalis::mixture_detail {

namespace {

// The draws' target-plane coordinate b (the record's picture made affine at
// its most likely hits, b = c + A u for the whitened deviation u) comes from
// a defensive pair of densities, the rest of u from its regression on b:
// most draws take the Gaussian's own density of b within the disc, where the
// picture puts the hits; the others take that density times a round
// Gaussian kDrawReach disc radii wide about the body, which reaches past the
// disc wherever the real hits lie. Each hit counts the ratio of the
// Gaussian's density to the pair's, so the share stays unbiased, and within
// the disc every hit weighs about the same: where the picture holds the
// draws are nearly all hits of one weight, and where it misplaces the hits
// only the spread grows, each weight at most 1 / (1 - kDiscShare) of the
// round Gaussian's alone.

// The round Gaussian's width in disc radii: about a quarter of its draws
// hit where the picture at the hits holds, each hit's weight within 1.4 of
// the least.
constexpr double kDrawReach = 1.25;
// The share of the draws taken within the disc (all but every third): where
// the picture holds, three quarters of all draws hit (against a quarter with
// the round Gaussian alone), and a hit just outside the disc weighs about
// nine times one inside.
constexpr std::uint64_t kRoundEvery = 3;
constexpr double kDiscShare = 1.0 - 1.0 / static_cast<double>(kRoundEvery);
// Picture steps towards the engine's hits (each one run on second-order
// jets, kept with the record's other runs), at most kHitSteps of them; a
// step whose picture moves the hits by less than kSettledHits standard
// deviations from where it was taken makes no run, its picture holding
// there already (the steps close in as Newton's do: on a fitted line 7.5
// months before a 3 km/s pass the hits move 0.15, 0.09 and then 7e-5 of a
// deviation).
constexpr int kHitSteps = 3;
constexpr double kSettledHits = 0.01;
constexpr std::uint64_t kDrawSeed = 0x5eed0d1a3ULL;
// The draws go on until their standard error is kDrawRelativeError of their
// share, read from at least kFewestDrawHits hits (about fifty draws where
// the picture holds), or until kMostDraws of them where their 95 %
// half-width is within kReadableError of their share; where it is not, and
// they have hit, they go on to kLastDraws, or until the budget ends.
constexpr double kDrawRelativeError = 1.0 / 12.0;
constexpr std::uint64_t kFewestDrawHits = 30;
constexpr std::uint64_t kMostDraws = 4000;
constexpr std::uint64_t kLastDraws = 4 * kMostDraws;
// Every kDrawBatch draws, a hit that passes more than kPlaneReachDays from
// every plane's pass adds a plane where it lies, up to kMostPlanes planes.
constexpr std::uint64_t kDrawBatch = 50;
constexpr double kPlaneReachDays = 0.25;
constexpr std::size_t kMostPlanes = 16;
// A plain run costs about a fortieth of a run on second-order jets over the
// same span (2.3 ms against 100 ms over 228 days): the budget's share of a
// draw.
constexpr double kDrawShareOfRun = 1.0 / 40.0;
constexpr double kTwoPi = 6.283185307179586;
// The draws watch this many days on either side of the record's encounter
// and of the pass where the engine's runs put the hits: along a slow line
// of variations the states that hit strike the body over days (from 2.9
// days before the nominal to 1.9 after it on a line fitted five months
// before a 3.5 km/s pass), and the nominal's own pass may lie days from
// theirs (12.7 days after them on a line fitted 7.5 months before a 3 km/s
// pass, covariance x20). Impacts outside the window are another
// encounter's: a wide spread fitted near the Earth holds states that strike
// it soon after the fit.
constexpr double kDrawWindowDays = 6.0;

// The epochs (MJD TDB) a draw watches for hits, and the span its run makes.
struct DrawWindow {
  double from = 0.0;
  double to = 0.0;
  NodeSpan span;
};

DrawWindow draw_window(const MixtureScope& scope, const NodeSpan& span, double te_hits) noexcept {
  DrawWindow out{std::min(span.te, te_hits) - kDrawWindowDays, std::max(span.te, te_hits) + kDrawWindowDays, span};
  out.span.t_end = span.te >= scope.t0 ? out.to : out.from;
  out.span.days = std::fabs(out.span.t_end - scope.t0);
  return out;
}

bool spend_draw(MixtureCounters& counters, double days) {
  const double share = kDrawShareOfRun * days;
  if (!(counters.span_days + share <= counters.span_limit_days)) {
    counters.exhausted = true;
    return false;
  }
  counters.span_days += share;
  return true;
}

// The length of the deviation d in standard deviations of the Gaussian
// whose draws' factor is f: |y| for R L y = d.
double whitened_length(const DrawFactor& f, const Vector6& d_in_axes) noexcept {
  const Matrix6& l = f.l;
  const Vector6 d = impacts_detail::to_draw_axes(d_in_axes, f.axes);
  Vector6 y{};
  double sum = 0.0;
  for (std::size_t i = 0; i < 6; ++i) {
    double r = d[i];
    for (std::size_t m = 0; m < i; ++m) r -= l[i * 6 + m] * y[m];
    y[i] = r / l[i * 6 + i];
    sum += y[i] * y[i];
  }
  return std::sqrt(sum);
}

// The state mean + R L u of the whitened deviation u. In ICRF the terms are
// summed onto the mean one by one; in the ecliptic L u is summed first and
// turned.
Vector6 coloured_about(const DrawFactor& f, const Vector6& mean, const Vector6& u) noexcept {
  const bool turned = f.axes == Frame::EclipticJ2000;
  Vector6 x = turned ? Vector6{} : mean;
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t m = 0; m <= i; ++m) x[i] += f.l[i * 6 + m] * u[m];
  if (!turned) return x;
  x = impacts_detail::from_draw_axes(x, f.axes);
  for (std::size_t i = 0; i < 6; ++i) x[i] += mean[i];
  return x;
}

}  // namespace

std::optional<DrawFactor> draw_factor(const Matrix6& covariance, Frame axes) noexcept {
  const std::optional<Matrix6> l = tavik::cholesky<6>(impacts_detail::covariance_in_draw_axes(covariance, axes));
  if (!l) return std::nullopt;
  return DrawFactor{*l, axes};
}

std::expected<PictureAtHits, IntegratorError> picture_at_hits(MixtureScope& scope, const MixtureNode& root,
                                                              const DrawFactor& l, const NodeSpan& span, int steps) {
  PictureAtHits out{root.picture};
  out.te = mjd_tdb(root.record.epoch);
  for (int step = 0; step < steps; ++step) {
    Vector6 offset{};
    for (std::size_t k = 0; k < 6; ++k) offset[k] = -out.seed[k];
    const Vector6 d = component_expansion(out.picture, Vector6{}, offset, root.covariance);
    Vector6 start = root.mean;
    for (std::size_t k = 0; k < 6; ++k) {
      out.hits[k] = out.seed[k] + d[k];
      start[k] += out.hits[k];
    }
    if (whitened_length(l, d) < kSettledHits) break;
    const auto pass = component_pass(scope, root.record, start, span);
    if (!pass) return std::unexpected(pass.error());
    if (*pass == nullptr || !(*pass)->approach) break;
    SecondOrderPicture next;
    if (!component_impact_probability<2, 6>(*(*pass)->approach, std::span<const double, 36>(root.covariance),
                                            root.record.orbit_id, root.record.object_id, &next, nullptr))
      break;
    out.picture = next;
    out.seed = out.hits;
    out.te = (*pass)->approach->t;
  }
  return out;
}

namespace {

// The draws' plane: the picture made affine at the hits, b = c + A u for the
// whitened deviation u (x = mean + L u), S = A A^T; the round Gaussian's
// share of the draws, N(c, S) times N(0, g2 I): a Gaussian about `mu` with
// Cholesky factor (lq0, 0; lq1, lq2) of its covariance, and Z = N(c; 0, S +
// g2 I); the disc's, N(c, S) within the disc, and its measure there, P.
struct DrawPlane {
  Matrix6 l{};
  std::array<Vector6, 2> a{};
  std::array<double, 2> c{};
  std::array<double, 4> s_inverse{};
  std::array<double, 2> mu{};
  std::array<double, 3> lq{};
  double g2 = 0.0;
  double z = 0.0;
  double radius = 0.0;
  double p_disc = 0.0;
  double disc_share = 0.0;
};

// A round-Gaussian draw is kept for the disc's share where it lies within
// the disc, with the chance g(radius) / g(b), so that the kept ones follow
// N(c, S) there; below kFewestKept of the round draws kept, the disc's share
// is not drawn at all and every draw is a round one.
constexpr double kFewestKept = 1e-3;
constexpr std::uint64_t kMostTries = 20000;

std::optional<DrawPlane> draw_plane(const PictureAtHits& at, const DrawFactor& f) noexcept {
  const Matrix6& l = f.l;
  const double radius = at.picture.radius;
  if (!(radius > 0.0)) return std::nullopt;
  Vector6 from_seed{};
  for (std::size_t k = 0; k < 6; ++k) from_seed[k] = at.hits[k] - at.seed[k];
  std::array<Vector6, 2> j = jacobian_at(at.picture.point, from_seed);
  DrawPlane out;
  out.l = l;
  out.radius = radius;
  out.c = point_at(at.picture.point, from_seed);
  for (std::size_t k = 0; k < 2; ++k) {
    for (std::size_t i = 0; i < 6; ++i) out.c[k] -= j[k][i] * at.hits[i];
    // The point's gradient in ICRF deviations (R^T j), which L colours.
    j[k] = impacts_detail::to_draw_axes(j[k], f.axes);
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t m = i; m < 6; ++m) out.a[k][i] += j[k][m] * l[m * 6 + i];
  }
  std::array<double, 3> s{};
  for (std::size_t i = 0; i < 6; ++i) {
    s[0] += out.a[0][i] * out.a[0][i];
    s[1] += out.a[0][i] * out.a[1][i];
    s[2] += out.a[1][i] * out.a[1][i];
  }
  const double det_s = s[0] * s[2] - s[1] * s[1];
  if (!(det_s > 0.0) || !std::isfinite(det_s)) return std::nullopt;
  out.s_inverse = {s[2] / det_s, -s[1] / det_s, -s[1] / det_s, s[0] / det_s};
  out.g2 = kDrawReach * kDrawReach * radius * radius;
  const std::array<double, 3> precision = {out.s_inverse[0] + 1.0 / out.g2, out.s_inverse[1],
                                           out.s_inverse[3] + 1.0 / out.g2};
  const double det_q = precision[0] * precision[2] - precision[1] * precision[1];
  const std::array<double, 3> q = {precision[2] / det_q, -precision[1] / det_q, precision[0] / det_q};
  const std::array<double, 2> sc = {out.s_inverse[0] * out.c[0] + out.s_inverse[1] * out.c[1],
                                    out.s_inverse[2] * out.c[0] + out.s_inverse[3] * out.c[1]};
  out.mu = {q[0] * sc[0] + q[1] * sc[1], q[1] * sc[0] + q[2] * sc[1]};
  out.lq[0] = std::sqrt(q[0]);
  out.lq[1] = q[1] / out.lq[0];
  out.lq[2] = std::sqrt(std::max(q[2] - out.lq[1] * out.lq[1], 0.0));
  const std::array<double, 3> sum = {s[0] + out.g2, s[1], s[2] + out.g2};
  const double det_sum = sum[0] * sum[2] - sum[1] * sum[1];
  const double m2 = (sum[2] * out.c[0] * out.c[0] - 2.0 * sum[1] * out.c[0] * out.c[1] + sum[0] * out.c[1] * out.c[1]) /
                    det_sum;
  out.z = std::exp(-0.5 * m2) / (kTwoPi * std::sqrt(det_sum));
  if (!std::isfinite(out.z) || !std::isfinite(out.lq[0]) || !std::isfinite(out.lq[2])) return std::nullopt;
  // The round draws kept for the disc: P g(radius) / Z of them.
  out.p_disc = disc_probability(out.c, s, radius);
  const double kept = out.p_disc * std::exp(-0.5 * radius * radius / out.g2) / (kTwoPi * out.g2 * out.z);
  if (out.p_disc > 0.0 && kept >= kFewestKept) out.disc_share = kDiscShare;
  return out;
}

// The whitened deviation of one draw from the plane's disc share or its
// round Gaussian's: its point b from that density, the rest from its
// regression on b. None where no round draw is kept for the disc.
std::optional<Vector6> draw_deviation(const DrawPlane& plane, bool in_disc, ChaChaRng& rng) noexcept {
  std::array<double, 2> b{};
  for (std::uint64_t tries = 0;; ++tries) {
    if (tries == kMostTries) return std::nullopt;
    const double e0 = standard_normal(rng), e1 = standard_normal(rng);
    b = {plane.mu[0] + plane.lq[0] * e0, plane.mu[1] + plane.lq[1] * e0 + plane.lq[2] * e1};
    const double r2 = b[0] * b[0] + b[1] * b[1];
    if (!in_disc) break;
    const double radius2 = plane.radius * plane.radius;
    const double uniform = static_cast<double>(rng.next_u64() >> 11) * 0x1p-53;
    if (r2 < radius2 && uniform < std::exp(-0.5 * (radius2 - r2) / plane.g2)) break;
  }
  Vector6 u{};
  for (double& x : u) x = standard_normal(rng);
  // u = A^+ (b - c) + (I - A^+ A) xi, A^+ = A^T S^-1: the regression of the
  // whitened deviation on its point.
  std::array<double, 2> y = {b[0] - plane.c[0], b[1] - plane.c[1]};
  for (std::size_t k = 0; k < 2; ++k)
    for (std::size_t i = 0; i < 6; ++i) y[k] -= plane.a[k][i] * u[i];
  const std::array<double, 2> r = {plane.s_inverse[0] * y[0] + plane.s_inverse[1] * y[1],
                                   plane.s_inverse[2] * y[0] + plane.s_inverse[3] * y[1]};
  for (std::size_t i = 0; i < 6; ++i) u[i] += plane.a[0][i] * r[0] + plane.a[1][i] * r[1];
  return u;
}

// The plane's draw density over the Gaussian's at the whitened deviation u:
// its disc share's 1 / P within the disc, its round Gaussian's g(b) / Z.
double density_ratio(const DrawPlane& plane, const Vector6& u) noexcept {
  std::array<double, 2> b = plane.c;
  for (std::size_t k = 0; k < 2; ++k)
    for (std::size_t i = 0; i < 6; ++i) b[k] += plane.a[k][i] * u[i];
  const double r2 = b[0] * b[0] + b[1] * b[1];
  const double round = std::exp(-0.5 * r2 / plane.g2) / (kTwoPi * plane.g2 * plane.z);
  const double disc = r2 < plane.radius * plane.radius ? 1.0 / plane.p_disc : 0.0;
  return plane.disc_share * disc + (1.0 - plane.disc_share) * round;
}

// The epoch at which the plain run from `start` over the window's span
// crosses the body's surface or passes within its radius, within the
// window; none where it does neither.
std::expected<std::optional<double>, IntegratorError> plain_run_hits(MixtureScope& scope,
                                                                    PropagationContext<double>& plain,
                                                                    const ImpactRecord& record, const Vector6& x,
                                                                    const DrawWindow& window) {
  CartesianState<double> start;
  start.epoch = Epoch{scope.t0, TimeScale::TDB};
  start.origin = scope.s0.origin;
  start.frame = scope.s0.frame;
  for (std::size_t i = 0; i < 3; ++i) {
    start.position[i] = x[i];
    start.velocity[i] = x[i + 3];
  }
  ContextSnapshot snapshot = take_snapshot(plain);
  const auto initial = initial_acceleration(start, plain);
  if (!initial) return std::unexpected(initial.error());
  auto made = Integrator<double>::create(integrator_config(scope.config), start.position, start.velocity);
  if (!made) return std::unexpected(made.error());
  made->set_labels(record.orbit_id, record.object_id);
  init_events(*made, plain, event_config(scope.config));
  IntegrateOptions options;
  options.impact_end = IntegrateOptions::ImpactEnd::after_closest_approach;
  auto run = integrate(*made, *initial, plain, options, window.span.t_end);
  put_back(plain, std::move(snapshot));
  if (!run) return std::unexpected(run.error());
  const auto watched = [&](double t) { return window.from <= t && t <= window.to; };
  for (const TypedEvent<double>& event : run->events)
    if (const auto* impact = std::get_if<typed_events::Impact>(&event.value);
        impact != nullptr && impact->body_origin == record.body_origin && watched(impact->t))
      return impact->t;
  for (const TypedEvent<double>& event : run->close_approaches) {
    const auto* ca = std::get_if<typed_events::CloseApproach<double>>(&event.value);
    if (ca != nullptr && ca->body_origin == record.body_origin && watched(ca->t) && ca->radius &&
        ca->distance < *ca->radius)
      return ca->t;
  }
  return std::nullopt;
}

// A plane of the draws and the epoch of the pass its picture was taken at.
struct TimedPlane {
  DrawPlane plane;
  double te = 0.0;
};

// The plane of the picture taken where a run from the deviation `d` (from
// the root's mean) passes the body, made affine there; none where that run
// passes no body, its picture has no spread, or the budget cannot pay it.
std::expected<std::optional<TimedPlane>, IntegratorError> plane_at(MixtureScope& scope, const MixtureNode& root,
                                                                   const DrawFactor& l, const NodeSpan& span,
                                                                   const Vector6& d) {
  Vector6 start = root.mean;
  for (std::size_t k = 0; k < 6; ++k) start[k] += d[k];
  const auto pass = component_pass(scope, root.record, start, span);
  if (!pass) return std::unexpected(pass.error());
  if (*pass == nullptr || !(*pass)->approach) return std::nullopt;
  PictureAtHits at;
  if (!component_impact_probability<2, 6>(*(*pass)->approach, std::span<const double, 36>(root.covariance),
                                          root.record.orbit_id, root.record.object_id, &at.picture, nullptr))
    return std::nullopt;
  at.hits = d;
  at.seed = d;
  const std::optional<DrawPlane> plane = draw_plane(at, l);
  if (!plane) return std::nullopt;
  return TimedPlane{*plane, (*pass)->approach->t};
}

}  // namespace

std::expected<std::optional<EngineDraws>, IntegratorError> engine_draws(MixtureScope& scope, const MixtureNode& root) {
  const std::optional<DrawFactor> l = draw_factor(root.covariance, scope.s0.frame);
  if (!l) return std::nullopt;
  const NodeSpan span = node_span(scope, root.record);
  const auto at = picture_at_hits(scope, root, *l, span, kHitSteps);
  if (!at) return std::unexpected(at.error());
  const DrawWindow watched = draw_window(scope, span, at->te);
  std::vector<TimedPlane> planes;
  if (const auto plane = draw_plane(*at, *l)) planes.push_back(TimedPlane{*plane, at->te});
  if (planes.empty()) return std::nullopt;
  std::vector<std::uint64_t> drawn_from(1, 0);
  std::vector<Vector6> hit_deviations;
  PropagationContext<double> plain(scope.context);
  ChaChaRng rng(pcg32_key(kDrawSeed));
  EngineDraws out;
  // Each hit weighs the Gaussian's density over the draws' joint density,
  // every plane's by the share of the draws it gave: unbiased whatever
  // plane drew it, and bounded wherever some plane reaches.
  const auto tally = [&] {
    double total = 0.0, total2 = 0.0;
    for (const Vector6& u : hit_deviations) {
      double joint = 0.0;
      for (std::size_t k = 0; k < planes.size(); ++k)
        joint += static_cast<double>(drawn_from[k]) * density_ratio(planes[k].plane, u);
      const double w = static_cast<double>(out.n) / joint;
      total += w;
      total2 += w * w;
    }
    const double nd = static_cast<double>(out.n);
    out.p = total / nd;
    out.standard_error = std::sqrt(std::max(total2 / nd - out.p * out.p, 0.0) / nd);
    out.decisive = out.hits >= kFewestDrawHits && out.standard_error <= kDrawRelativeError * out.p;
  };
  // The hits furthest in time before and after every plane's pass, beyond
  // kPlaneReachDays of each.
  std::array<std::optional<Vector6>, 2> unreached;
  std::array<double, 2> unreached_gap{kPlaneReachDays, kPlaneReachDays};
  // Past kMostDraws the draws go on only where they have hit and their 95 %
  // half-width still exceeds kReadableError of their share.
  const auto wanted = [&] {
    if (out.n < kMostDraws) return true;
    return out.n < kLastDraws && out.hits > 0 && 1.96 * out.standard_error > kReadableError * out.p;
  };
  while (wanted()) {
    if (!spend_draw(scope.counters, watched.span.days)) break;
    const std::size_t k = out.n % planes.size();
    const DrawPlane& plane = planes[k].plane;
    const auto u = draw_deviation(plane, plane.disc_share != 0.0 && drawn_from[k] % kRoundEvery != 0, rng);
    if (!u) return std::nullopt;
    const Vector6 start = coloured_about(*l, root.mean, *u);
    for (const double x : start)
      if (!std::isfinite(x)) return std::nullopt;
    const auto hit = plain_run_hits(scope, plain, root.record, start, watched);
    if (!hit) return std::unexpected(hit.error());
    ++out.n;
    ++drawn_from[k];
    if (*hit) {
      ++out.hits;
      hit_deviations.push_back(*u);
      double gap = std::numeric_limits<double>::infinity();
      const TimedPlane* nearest = nullptr;
      for (const TimedPlane& each : planes)
        if (std::fabs(**hit - each.te) < gap) {
          gap = std::fabs(**hit - each.te);
          nearest = &each;
        }
      const std::size_t side = **hit < nearest->te ? 0 : 1;
      if (gap > unreached_gap[side]) {
        unreached_gap[side] = gap;
        unreached[side] = *u;
      }
    }
    // The share is read after every draw once enough hits could decide
    // (a few hundred weights, nothing beside a run), the planes every
    // kDrawBatch draws.
    if (out.hits >= kFewestDrawHits || out.n % kDrawBatch == 0) tally();
    if (out.decisive) break;
    if (out.n % kDrawBatch != 0) continue;
    // NOTE: along a slow line of variations the hits pass the body over
    // days (on a fitted line five months before a 3.5 km/s pass, from 2.9
    // days before the nominal to 1.9 after), and the line bends through the
    // plane as their epoch moves: a picture made affine at one pass holds
    // over the hits within hours of it, and the rest come only from its
    // round Gaussian's far tail, few and heavy. So a hit that passes more
    // than kPlaneReachDays from every plane's pass adds a plane of its own,
    // from the picture of a run from there: the planes follow the hits
    // along the line.
    for (std::size_t side = 0; side < 2; ++side) {
      if (unreached[side] && planes.size() < kMostPlanes) {
        const Vector6 d = coloured_about(*l, Vector6{}, *unreached[side]);
        const auto added = plane_at(scope, root, *l, watched.span, d);
        if (!added) return std::unexpected(added.error());
        if (*added) {
          planes.push_back(**added);
          drawn_from.push_back(0);
        }
      }
      unreached[side].reset();
      unreached_gap[side] = kPlaneReachDays;
    }
  }
  tally();
  if (out.n == 0) return std::nullopt;
  return out;
}

// NOTE: where the mixture moves second order, its levels can come to agree
// with each other without either holding: three components a split narrow
// the Gaussian by 0.87 a level, so where the map bends by hundreds of the
// line's widths each level's components read the same pictures as the level
// above (on a fitted line 7.5 months before a 3 km/s pass, nonlinearity
// 417, levels 2 and 3 agreed within 0.1 % at 1.57 of the truth, and more
// components a split moved it further off). Neither the levels nor the
// pictures can see that error; the engine's own runs can. So a mixture that
// moved the answer is checked against the draws of engine_draws: the
// mixture's answer where they agree with it (within three of their standard
// errors plus kAcceptedChange), else second order's where they agree with
// that, else their own share, with its error the larger of the distance and
// their 95 % half-width. Draws that end before their standard error comes
// down to kDrawRelativeError still decide where they have hit: a mixture
// that moved the answer is no check on itself, and the draws' share with
// its half-width is a bound where the mixture's change is none (a line
// fitted five months before a 3.5 km/s pass: the levels read 0.14 of the
// engine's plain runs while the draws, not yet down to a twelfth, read
// 0.9). Draws that never hit leave the answer with an error down to zero.
std::optional<RefinedAnswer> confirmed_by_engine_draws(const std::optional<EngineDraws>& drawn,
                                                      const RefinedAnswer& refined) noexcept {
  if (!drawn || !drawn->decisive) return std::nullopt;
  return agreeing(HitFraction{drawn->p, drawn->standard_error, drawn->n}, {refined.answer});
}

RefinedAnswer judged_by_engine_draws(const std::optional<EngineDraws>& drawn, double second,
                                     const RefinedAnswer& refined) noexcept {
  if (!drawn) return refined;
  const EngineDraws& d = *drawn;
  const std::uint32_t count = refined.answer.n_components;
  RefinedAnswer out = refined;
  if (d.hits > 0) {
    const HitFraction draws{d.p, d.standard_error, d.n};
    if (const auto answer = agreeing(draws, {refined.answer, MixtureProbability{second, count}}))
      out = *answer;
    else
      out = RefinedAnswer{MixtureProbability{std::min(d.p, 1.0), count}, 1.96 * d.standard_error};
  } else {
    out.change = std::max(refined.change, refined.answer.probability);
  }
  out.budget_ended = !(out.change <= kReadableError * out.answer.probability);
  return out;
}

}  // namespace vornalis::mixture_detail
