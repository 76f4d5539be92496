// Reduction of jet dense segments: the plain trajectory answers with the value
// parts of the jet trajectory, bit for bit; second- and third-order segments
// reduce to first-order ones that evaluate to the same values and first
// partials; both segment kinds keep their data and the shared weight table.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mock_contexts.hpp"
#include "vornalis/integrators/dense_conversion.hpp"
#include "vornalis/integrators/dop853.hpp"
#include "vornalis/integrators/integrator.hpp"

namespace {

using namespace vornalis;
using mock::same_bits;

// The segments of a two-body run over 200 days from a state seeded as the
// jet variables, by GR15 (method 0) or DOP853 (1); every third segment is
// stamped with the Earth as its origin, the others left barycentric.
template <class T>
std::vector<DenseSegment<T>> run_segments(std::uint32_t method) {
  const std::array<double, 6> s = mock::perihelion_state(1.0, 0.6);
  std::array<T, 3> r;
  std::array<T, 3> v;
  for (std::size_t i = 0; i < 3; ++i) {
    r[i] = tavik::variable<T>(s[i] + 0.01 * double(i), i);
    v[i] = tavik::variable<T>(s[3 + i], 3 + i);
  }
  IntegratorConfig config;
  config.integrator = method;
  config.epsilon = 1e-10;
  config.max_steps = 100000;
  Integrator<T> integrator = *Integrator<T>::create(config, r, v);
  mock::TwoBody<T> context;
  const IntegratorState<T> start{60000.0, r, v, *context.acceleration(r, v, 60000.0)};
  mock::RunLog<T> log;
  if (auto* g = std::get_if<Gr15<T>>(&integrator.method)) {
    log = mock::run_to(*g, start, context, 60200.0, 0.0, 100000, true);
  } else {
    log = mock::run_to(std::get<Dop853<T>>(integrator.method), start, context, 60200.0, 0.0, 100000, true);
  }
  EXPECT_FALSE(log.error.has_value());
  EXPECT_GT(log.segments.size(), 5u);
  for (std::size_t i = 0; i < log.segments.size(); i += 3) log.segments[i].set_origin(Origin::Earth);
  return log.segments;
}

// Epochs at and between step boundaries and just outside the span.
std::vector<double> probe_epochs(const DenseTrajectory<double>& t) {
  std::vector<double> epochs = {t.start - 5e-11, t.start - 2e-10, t.end + 5e-11, t.end + 2e-10};
  for (const DenseSegment<double>& s : t.segments) {
    for (const double f : {0.0, 0.125, 0.5, 0.9, 1.0}) epochs.push_back(s.start_epoch() + f * s.step());
  }
  return epochs;
}

template <class J>
void expect_values_of(const DenseTrajectory<J>& jets, const DenseTrajectory<double>& plain) {
  ASSERT_EQ(plain.segments.size(), jets.segments.size());
  EXPECT_EQ(plain.start, jets.start);
  EXPECT_EQ(plain.end, jets.end);
  for (std::size_t i = 0; i < plain.segments.size(); ++i) {
    EXPECT_EQ(plain.segments[i].start_epoch(), jets.segments[i].start_epoch());
    EXPECT_EQ(plain.segments[i].value.index(), jets.segments[i].value.index());
  }
  for (const double t : probe_epochs(plain)) {
    const std::optional<DenseState> p = dense_state_at(plain, t);
    const auto j = jets.cartesian_state_at(t, Origin::SolarSystemBarycenter, Frame::EclipticJ2000);
    ASSERT_EQ(p.has_value(), j.has_value()) << t;
    if (!p) continue;
    const std::size_t index = *locate_dense_segment(jets, t);
    EXPECT_EQ(p->origin, jets.segments[index].origin());
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_TRUE(same_bits(p->position[k], j->position[k].value())) << t;
      EXPECT_TRUE(same_bits(p->velocity[k], j->velocity[k].value())) << t;
    }
  }
}

TEST(JetSegmentsToF64, ValuePartsBitForBit) {
  {
    std::vector<DenseSegment<tavik::Jet1<6>>> segments = run_segments<tavik::Jet1<6>>(0);
    const DenseTrajectory<tavik::Jet1<6>> jets = dense_trajectory_from_segments(std::move(segments));
    expect_values_of(jets, jet_segments_to_f64(std::span<const DenseSegment<tavik::Jet1<6>>>(jets.segments)));
  }
  {
    std::vector<DenseSegment<tavik::Jet2<6>>> segments = run_segments<tavik::Jet2<6>>(1);
    const DenseTrajectory<tavik::Jet2<6>> jets = dense_trajectory_from_segments(std::move(segments));
    const DenseTrajectory<double> plain =
        jet_segments_to_f64(std::span<const DenseSegment<tavik::Jet2<6>>>(jets.segments));
    expect_values_of(jets, plain);
    // The plain segments own new records that refer to the shared table.
    const auto& a = std::get<Dop853Dense<double>>(plain.segments[0].value).record();
    const auto& b = std::get<Dop853Dense<tavik::Jet2<6>>>(jets.segments[0].value).record();
    EXPECT_EQ(a.weights, &dop853_tableau());
    EXPECT_EQ(a.weights, b.weights);
    EXPECT_NE(static_cast<const void*>(&a), static_cast<const void*>(&b));
  }
  const DenseTrajectory<double> empty = jet_segments_to_f64(std::span<const DenseSegment<tavik::Jet1<9>>>{});
  EXPECT_TRUE(empty.segments.empty());
  EXPECT_EQ(empty.start, std::numeric_limits<double>::infinity());
  EXPECT_EQ(empty.end, -std::numeric_limits<double>::infinity());
}

// Evaluation combines the stored jets with plain coefficients, so the value
// and first partials of a reduced segment are those of the full one, bit for
// bit, at any fraction (extrapolation included).
template <int Order, int N>
void expect_first_order_part(const DenseSegment<tavik::Jet<Order, N>>& full) {
  const DenseSegment<tavik::Jet1<N>> reduced = jet2_segment_to_jet1(full);
  EXPECT_EQ(reduced.value.index(), full.value.index());
  EXPECT_EQ(reduced.start_epoch(), full.start_epoch());
  EXPECT_EQ(reduced.step(), full.step());
  EXPECT_EQ(reduced.origin(), full.origin());
  for (const double f : {0.0, 0.3, 1.0, 1.7}) {
    const std::array<std::array<tavik::Jet<Order, N>, 3>, 3> a = {full.position(f), full.velocity(f),
                                                                   full.acceleration(f)};
    const std::array<std::array<tavik::Jet1<N>, 3>, 3> b = {reduced.position(f), reduced.velocity(f),
                                                             reduced.acceleration(f)};
    for (std::size_t q = 0; q < 3; ++q) {
      for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_TRUE(same_bits(a[q][k].value(), b[q][k].value()));
        EXPECT_EQ(std::memcmp(a[q][k].gradient_data(), b[q][k].gradient_data(), sizeof(double) * N), 0);
      }
    }
  }
}

TEST(Jet2SegmentToJet1, KeepsValuesAndFirstPartials) {
  for (const std::uint32_t method : {0u, 1u}) {
    const auto two_six = run_segments<tavik::Jet2<6>>(method);
    const auto two_nine = run_segments<tavik::Jet2<9>>(method);
    const auto three_six = run_segments<tavik::Jet3<6>>(method);
    const auto three_nine = run_segments<tavik::Jet3<9>>(method);
    for (std::size_t i : {std::size_t{0}, std::size_t{1}, two_six.size() - 1}) {
      expect_first_order_part(two_six[i]);
      expect_first_order_part(two_nine[i]);
      expect_first_order_part(three_six[i]);
      expect_first_order_part(three_nine[i]);
    }
    if (method == 1) {
      const auto reduced = jet2_segment_to_jet1(three_nine[0]);
      EXPECT_EQ(std::get<Dop853Dense<tavik::Jet1<9>>>(reduced.value).record().weights, &dop853_tableau());
    }
  }
  // A second-order segment whose second partials are all zero is its
  // first-order reduction exactly.
  Gr15Series<tavik::Jet2<6>> g;
  g.start = 1.0;
  g.step = 2.0;
  for (std::size_t k = 0; k < 3; ++k) {
    g.p0[k] = tavik::Jet2<6>::variable(1.0 + double(k), k);
    g.v0[k] = tavik::Jet2<6>::variable(0.01 * double(k), 3 + k);
    g.b[3][k] = tavik::Jet2<6>(1e-6 * double(k + 1));
  }
  expect_first_order_part(DenseSegment<tavik::Jet2<6>>{g});
}

}  // namespace
