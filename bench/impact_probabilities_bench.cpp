// One b-plane, one linear and one second-order impact record per call, and the
// mixture's split and second-order statistics, with their heap allocations
// per call: the records may allocate only their copied texts (orbit id, body
// name; no object id here), the split and the statistics nothing. The
// reference run is one 6x6 matrix product.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>

#include "allocation_counter.hpp"
#include "events/detectors/relative_motion.hpp"
#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/events/impacts/agm.hpp"
#include "vornalis/events/impacts/component.hpp"
#include "vornalis/events/impacts/linear.hpp"
#include "vornalis/events/impacts/target_plane.hpp"
#include "vornalis/impact/b_plane.hpp"

namespace {

using namespace vornalis;

double next_uniform() {
  static std::uint64_t s = 0x9E3779B97F4A7C15ull;
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return double(s >> 11) / 9007199254740992.0 - 0.5;
}

Matrix6 covariance() {
  Matrix6 a{};
  for (double& x : a) x = next_uniform();
  Matrix6 p{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j)
      for (std::size_t k = 0; k < 6; ++k) p[i * 6 + j] += a[i * 6 + k] * a[j * 6 + k] * 1e-12;
  return p;
}

template <class J>
typed_events::CloseApproach<J> approach() {
  typed_events::CloseApproach<J> ca;
  ca.radius = 4.26e-5;
  ca.body = "Earth";
  ca.body_origin = Origin::Earth;
  ca.gm = 8.887692445125634e-10;
  ca.t = 60000.0;
  ca.relative_position = {1e-4, 2e-4, -0.5e-4};
  ca.distance = std::sqrt(1e-8 + 4e-8 + 0.25e-8);
  ca.relative_velocity = {0.01, -0.002, 0.003};
  ca.relative_speed = std::sqrt(1e-4 + 4e-6 + 9e-6);
  for (std::size_t k = 0; k < 3; ++k) {
    ca.nearer_state.position[k] = J(ca.relative_position[k]);
    for (std::size_t c = 1; c < J::n_coefficients; ++c) ca.nearer_state.position[k].coeff[c] = next_uniform();
  }
  return ca;
}

// The same with a focused target-plane point whose disc moves across the
// spread, as a start 8.2 Earth radii out does: the point 1.2 R and 0.5 R off
// the centre with a spread of about a radius, bending by a few tenths of a
// radius per sigma^2, its conic state's squared distance and speed with
// partials of that start.
template <class J>
typed_events::CloseApproach<J> focused_approach() {
  typed_events::CloseApproach<J> ca = approach<J>();
  typed_events::TargetPlanePoint<J> point;
  point.focused = true;
  const double d = 8.2 * 4.26e-5, v = 5.0 * 86400.0 / 149597870.7;
  point.v_inf = v;
  point.b[0] = J(1.2 * 4.26e-5);
  point.b[1] = J(0.5 * 4.26e-5);
  point.distance2 = J(d * d);
  point.speed2 = J(v * v + 2.0 * ca.gm / d);
  const std::array<double, 4> scale = {15.0, 15.0, 2.0 * d, 2.0 * v};
  std::array<J*, 4> jets = {&point.b[0], &point.b[1], &point.distance2, &point.speed2};
  for (std::size_t k = 0; k < 4; ++k)
    for (std::size_t c = 1; c < J::n_coefficients; ++c)
      jets[k]->coeff[c] = scale[k] * next_uniform() * (c >= J::hessian_offset ? 2e5 : 1.0);
  ca.target_plane = point;
  return ca;
}

// A start 9 Earth radii out, 2 km/s at infinity, inside the field: the
// point is the start's own conic (as the detector draws it there) and the
// line 1 R x 0.01 R at 75 degrees to the offset reaches past the limb (b
// 1.04 focused radii, p about 1e-3). `with_start` false keeps only the
// point's second-order picture.
typed_events::CloseApproach<tavik::Jet2<6>> start_approach(bool with_start) {
  using J = tavik::Jet2<6>;
  typed_events::CloseApproach<J> ca = approach<J>();
  const double r = 4.263521e-5, speed = 4.23 * 86400.0 / 149597870.7;
  const std::array<double, 6> start = {-8.55 * r, 2.82 * r, 0.0, speed, 0.0, 0.0};
  std::array<J, 3> rho, vel;
  for (std::size_t k = 0; k < 6; ++k) (k < 3 ? rho[k] : vel[k - 3]) = J::variable(start[k], k);
  ca.target_plane = detectors_detail::target_plane_point(rho, vel, ca.gm);
  if (with_start) ca.target_plane->start = std::array<std::array<J, 3>, 2>{rho, vel};
  return ca;
}

Matrix6 start_covariance() {
  const double r = 4.263521e-5, sigma = r;
  const double c = std::cos(1.3089969389957472), s = std::sin(1.3089969389957472);
  Matrix6 p{};
  const std::array<double, 3> major = {0.0, c, s}, minor = {0.0, -s, c};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      p[i * 6 + j] = sigma * sigma * (major[i] * major[j] + 1e-4 * minor[i] * minor[j]) + (i == j ? 1e-30 : 0.0);
  for (std::size_t i = 3; i < 6; ++i) p[i * 7] = 1e-30;
  return p;
}

void report_allocations(benchmark::State& state, std::size_t before) {
  state.counters["allocs_per_call"] =
      benchmark::Counter(double(g_allocations.load() - before) / double(state.iterations()));
}

void BM_Reference_Mul6x6(benchmark::State& state) {
  const Matrix6 a = covariance(), b = covariance();
  for (auto _ : state) benchmark::DoNotOptimize(mul_6x6(a, b));
}

void BM_BPlane_WithStmAndP0(benchmark::State& state) {
  Matrix6 phi{};
  for (double& x : phi) x = next_uniform();
  const Matrix6 p0 = covariance();
  const std::array<double, 3> r{1e-4, 2e-4, -0.5e-4}, v{0.01, -0.002, 0.003};
  const std::size_t before = g_allocations.load();
  for (auto _ : state)
    benchmark::DoNotOptimize(compute_b_plane(r, v, "Earth", Epoch{60000.0, TimeScale::TDB}, 398600.4415, std::nullopt,
                                             std::nullopt, std::nullopt, Matrix6View(phi), Matrix6View(p0)));
  report_allocations(state, before);
}

// Without (0) and with (1) a focused point whose disc moves across the spread.
void BM_LinearRecord_Jet1_9(benchmark::State& state) {
  const auto ca = state.range(0) == 0 ? approach<tavik::Jet1<9>>() : focused_approach<tavik::Jet1<9>>();
  std::array<double, 81> c{};
  for (std::size_t i = 0; i < 9; ++i) c[i * 10] = 1e-12;
  const std::size_t before = g_allocations.load();
  for (auto _ : state)
    benchmark::DoNotOptimize(compute_ip_jet1<9>(ca, std::span<const double, 81>(c), "2024 AB", std::nullopt));
  report_allocations(state, before);
}

// Without (0) and with (1) a focused point whose disc moves across the
// spread; a start inside the well whose point is its own conic (2), and the
// same point with its second-order picture alone (3).
void BM_SecondOrderRecord_Jet2_6(benchmark::State& state) {
  const auto range = state.range(0);
  const auto ca = range == 0 ? approach<tavik::Jet2<6>>()
                  : range == 1 ? focused_approach<tavik::Jet2<6>>()
                               : start_approach(range == 2);
  const Matrix6 p = range >= 2 ? start_covariance() : covariance();
  const std::size_t before = g_allocations.load();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        component_impact_probability<2, 6>(ca, std::span<const double, 36>(p), "2024 AB", std::nullopt));
  report_allocations(state, before);
}

void BM_SecondOrderStatistics(benchmark::State& state) {
  const Matrix6 p = covariance(), h = covariance();
  const std::array<double, 6> g{0.3, -0.2, 0.5, 10.0, 4.0, -3.0};
  const std::size_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(second_order_miss_statistics(g, h, p, 3e-5));
  report_allocations(state, before);
}

// The disc integral of one record: a round spread of one radius at the limb
// (0), a 10:1 ellipse across the limb (1), a 1000:1 line through the disc (2).
void BM_DiscProbability(benchmark::State& state) {
  const double r = 4.26e-5;
  const std::array<std::array<double, 3>, 3> shapes = {std::array<double, 3>{r * r, 0.0, r * r},
                                                       std::array<double, 3>{0.5 * r * r, 0.45 * r * r, 0.5 * r * r},
                                                       std::array<double, 3>{9.0 * r * r, 0.0, 9e-6 * r * r}};
  const auto& cov = shapes[static_cast<std::size_t>(state.range(0))];
  const std::size_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(disc_probability({1.0 * r, 0.3 * r}, cov, r));
  report_allocations(state, before);
}

// The density-weighted centroid of the disc's edge over eight spreads, one
// call each an iteration: round at the centre, round at the limb, 10:1 and
// 1000:1 across the limb, a line a millionth of the disc thin across it, a
// spread ten discs wide, a round one two radii out, and a tilted 30:1 one.
void BM_DiscEdgeCentroid(benchmark::State& state) {
  const double r = 4.26e-5;
  struct Spread {
    std::array<double, 2> b;
    std::array<double, 3> cov;
  };
  const std::array<Spread, 8> spreads = {
      Spread{{0.0, 0.0}, {r * r, 0.0, r * r}},
      Spread{{r, 0.0}, {0.09 * r * r, 0.0, 0.09 * r * r}},
      Spread{{r, 0.0}, {0.01 * r * r, 0.0, r * r}},
      Spread{{0.9 * r, 0.0}, {1e-6 * r * r, 0.0, r * r}},
      Spread{{0.5 * r, 0.0}, {1e-12 * r * r, 0.0, 4.0 * r * r}},
      Spread{{0.0, 0.0}, {100.0 * r * r, 0.0, 100.0 * r * r}},
      Spread{{2.0 * r, 0.0}, {r * r, 0.0, r * r}},
      Spread{{0.7 * r, 0.7 * r}, {0.5 * r * r, 0.49 * r * r, 0.5 * r * r}}};
  const std::size_t before = g_allocations.load();
  for (auto _ : state)
    for (const Spread& s : spreads) benchmark::DoNotOptimize(disc_edge_centroid(s.b, s.cov, r));
  report_allocations(state, before);
}

// The second-order probability of a thin line of variations that bends
// across itself: 0 a line 30 R long through the disc, 1 a line 100 R long 2 R
// out whose bend crosses the disc 4 sigma along it (p near 3e-6); 2 a spread
// of about the disc's size (1.6 R x 1 R, tilted) whose point bends by half a
// radius per sigma^2 in both coordinates; and 3 a line 0.8 R x 0.05 R at the
// disc's top edge whose curvature lies in a direction that moves it little
// (0.01 R a sigma, bending by 0.4 R per sigma^2), so that the line slides
// across the edge as that direction varies. Cases 0 to 2 condition on the
// first variable, case 3 on the record's own split form.
void BM_QuadraticDiscProbability(benchmark::State& state) {
  const double r = 4.26e-5, s = 1e-6;
  QuadraticPoint q;
  const bool tail = state.range(0) == 1;
  if (state.range(0) == 3) {
    q.b0 = {0.0, 1.05 * r};
    q.jacobian[0][0] = 0.8 * r / s;
    q.jacobian[1][1] = 0.05 * r / s, q.jacobian[1][2] = 0.01 * r / s;
    q.hessians[1][14] = -0.4 * r / (s * s);
  } else if (state.range(0) == 2) {
    q.b0 = {0.5 * r, -0.3 * r};
    q.jacobian[0][0] = 1.5 * r / s, q.jacobian[0][1] = 0.4 * r / s;
    q.jacobian[1][0] = -0.3 * r / s, q.jacobian[1][1] = 1.0 * r / s;
    q.hessians[0][0] = 0.8 * r / (s * s);
    q.hessians[1][1] = q.hessians[1][6] = 0.5 * r / (s * s);
    q.hessians[1][7] = -0.6 * r / (s * s);
  } else {
    q.b0 = {tail ? -400.0 * r : 0.0, tail ? 2.0 * r : 0.5 * r};
    q.jacobian[0][0] = (tail ? 100.0 : 30.0) * r / s;
    q.jacobian[1][1] = (tail ? 0.02 : 0.05) * r / s;
    q.hessians[1][0] = (tail ? -0.25 : 20.0) * r / (s * s);
    for (std::size_t i = 1; i < 6; ++i) q.hessians[0][i * 7] = 1e-3 * r / (s * s);
  }
  Matrix6 p{};
  for (std::size_t i = 0; i < 6; ++i) p[i * 7] = s * s;
  std::array<double, 36> split{};
  split[0] = 1.0;
  if (state.range(0) == 3) {
    const std::array<double, 3> linear = {q.jacobian[0][0] * q.jacobian[0][0] * s * s, 0.0,
                                          (q.jacobian[1][1] * q.jacobian[1][1] + q.jacobian[1][2] * q.jacobian[1][2]) * s * s};
    split = target_plane_second_order(linear, q.hessians, p).split_form;
  }
  const std::size_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(quadratic_disc_probability(q, p, {}, split, r));
  report_allocations(state, before);
}

void BM_SplitGaussian_N3(benchmark::State& state) {
  const Matrix6 p = covariance();
  const Vector6 mean{1, 0.5, 0.1, 0.01, 0.02, 0.003}, v{0.3, 0.1, -0.2, 0.5, 0.4, 0.1};
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    const auto split = split_gaussian(mean, p, v, 3);
    for (std::size_t i = 0; i < 3; ++i) benchmark::DoNotOptimize(split->component_mean(i));
  }
  report_allocations(state, before);
}

BENCHMARK(BM_Reference_Mul6x6);
BENCHMARK(BM_BPlane_WithStmAndP0);
BENCHMARK(BM_LinearRecord_Jet1_9)->Arg(0)->Arg(1);
BENCHMARK(BM_SecondOrderRecord_Jet2_6)->Arg(0)->Arg(1)->Arg(2)->Arg(3);
BENCHMARK(BM_SecondOrderStatistics);
BENCHMARK(BM_DiscProbability)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_DiscEdgeCentroid);
BENCHMARK(BM_QuadraticDiscProbability)->Arg(0)->Arg(1)->Arg(2)->Arg(3);
BENCHMARK(BM_SplitGaussian_N3);

}  // namespace

BENCHMARK_MAIN();
