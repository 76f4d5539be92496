// The output states after an impact, through the result assembly on a
// synthetic planetary kernel: frozen without orientation data, carried by the
// Earth with it, the covariance and sensitivity entries of the last row at or
// before the impact, and the SPK failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daf_test_writer.hpp"
#include "force_model_fixture.hpp"
#include "vornalis/body_states/body_states.hpp"
#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/propagation/orbit_task.hpp"
#include "vornalis/propagation/propagate.hpp"

namespace {

using namespace vornalis;

const double kT0 = force_model_test::mjd_of_day(force_model_test::kFirstDay + 30.0);
const std::array<double, 3> kRelativeKm = {6000.0, 2000.0, -1500.0};

Covariance6 covariance_of(double scale) {
  Covariance6 c{};
  for (std::size_t i = 0; i < 6; ++i) c[7 * i] = scale;
  return c;
}

Stm stm_of(double value) {
  Stm m{};
  m.fill(value);
  return m;
}

// Rows of one orbit at the offsets from kT0, each with its own position,
// covariance and STM (all equal to the offset), and optionally an impact on
// `body` at kT0.
OrbitPropagation orbit_rows(const std::string& id, const std::vector<double>& offsets, std::optional<Origin> body,
                            Frame frame) {
  OrbitPropagation out;
  for (const double d : offsets) {
    PropagatedRow row;
    row.orbit_id = id;
    // One row asked in UTC: after the impact it must come back in TDB.
    row.state.epoch = d == 1.0 ? Epoch{kT0 + 1.0, TimeScale::UTC} : Epoch{kT0 + d, TimeScale::TDB};
    row.state.position = {d, d, d};
    row.state.velocity = {d, d, d};
    row.state.frame = frame;
    row.covariance = covariance_of(10.0 + d);
    out.rows.push_back(row);
    push_placeholder_row(out.series, mjd_tdb(row.state.epoch));
    out.series.stms.back() = stm_of(d);
  }
  if (body) {
    event_records::Impact impact;
    impact.orbit_id = id;
    impact.body = "body";
    impact.epoch = Epoch{kT0, TimeScale::TDB};
    impact.body_origin = *body;
    for (std::size_t k = 0; k < 3; ++k) {
      impact.relative_position[k] = kRelativeKm[k] / kKmPerAu;
      impact.relative_velocity[k] = 0.01 * static_cast<double>(k + 1);
    }
    out.events.push_back(EventRecord{impact});
  }
  return out;
}

Orbits orbits_named(const std::vector<std::string>& ids) {
  std::vector<OrbitState> states(ids.size());
  auto made = Orbits::create(ids, std::move(states));
  if (!made) throw std::runtime_error(made.error().message());
  return std::move(*made);
}

struct PostImpactTest : ::testing::Test {
  std::shared_ptr<const DynamicalSystem> system_with(std::shared_ptr<const BpcData> orientation, Frame frame) {
    auto s = build_dynamical_system(spk_, gm_, 0, frame, {}, std::move(orientation));
    if (!s) throw std::runtime_error(s.error().message());
    return std::make_shared<const DynamicalSystem>(std::move(*s));
  }

  // Constant Euler angles over the kernel's span: the Earth-fixed axes are a
  // fixed rotation of the inertial ones, so a point at rest on the Earth keeps
  // its offset from the Earth's centre in inertial axes.
  std::shared_ptr<const BpcData> constant_orientation() {
    const auto dir = std::filesystem::temp_directory_path() / ("vornalis_post_impact_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const double start = force_model_test::kFirstDay * 86400.0;
    const double span = force_model_test::kSpanDays * 86400.0;
    const auto words = [&](double a, double b, double c) {
      return vornalis::testing::type2_words(start, span, {{{{a}, {b}, {c}}}});
    };
    const auto path = dir / "orientation.bpc";
    vornalis::testing::write_daf(path, "DAF/PCK",
                       {{start, start + span, {3000, 17, 2}, words(0.3, 0.2, 1.7)},
                        {start, start + span, {31008, 1, 2}, words(-0.5, 0.4, 2.9)}});
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::filesystem::remove_all(dir);
    return std::make_shared<const BpcData>(BpcData::load(fd).value());
  }

  std::expected<PropagationResult, PropagationError> assemble(std::vector<OrbitPropagation> orbits,
                                                              const std::vector<std::string>& ids,
                                                              const DynamicalSystem& system, Frame frame) {
    PropagationConfig config;
    config.frame = frame;
    const std::vector<double> epochs = {kT0};
    return assemble_propagation_result(std::move(orbits), epochs, orbits_named(ids), system, config);
  }

  SpkCollection spk_ = force_model_test::full_kernel();
  GmTable gm_ = force_model_test::gm_table();
};

// The body's barycentric state in the output frame plus the relative state at impact.
std::array<double, 6> frozen_state(const SpkCollection& spk, std::int32_t body, Frame frame) {
  const auto b = body_state_au(spk, body, 0, frame, kT0);
  std::array<double, 6> out{};
  for (std::size_t k = 0; k < 3; ++k) {
    out[k] = b.position[k] + kRelativeKm[k] / kKmPerAu;
    out[k + 3] = b.velocity[k] + 0.01 * static_cast<double>(k + 1);
  }
  return out;
}

void expect_state_near(const CartesianState<double>& row, const std::array<double, 6>& expected, double tol_au) {
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_NEAR(row.position[k], expected[k], tol_au) << k;
    EXPECT_NEAR(row.velocity[k], expected[k + 3], tol_au) << k;
  }
}

TEST_F(PostImpactTest, WithoutOrientationRowsAfterTheImpactFreezeAtTheImpactState) {
  for (const Frame frame : {Frame::ICRF, Frame::EclipticJ2000}) {
    SCOPED_TRACE(static_cast<int>(frame));
    const auto system = system_with(nullptr, frame);
    std::vector<OrbitPropagation> orbits;
    orbits.push_back(orbit_rows("hit", {-1.0, 0.0, 1.0, 2.0}, Origin::Earth, frame));
    orbits.push_back(orbit_rows("free", {-1.0, 1.0}, std::nullopt, frame));
    orbits.push_back(orbit_rows("late", {1.0, 3.0}, Origin::Moon, frame));
    auto r = assemble(std::move(orbits), {"hit", "free", "late"}, *system, frame);
    ASSERT_TRUE(r) << r.error().message();
    const CartesianStateBatch& s = r->states;
    ASSERT_EQ(s.size(), 8u);

    // Rows before and at the impact keep their propagated states.
    EXPECT_EQ(s.coordinates[0].position[0], -1.0);
    EXPECT_EQ(s.coordinates[1].position[0], 0.0);
    const auto earth = frozen_state(spk_, 399, frame);
    for (const std::size_t i : {2u, 3u}) {
      const CartesianState<double>& row = s.coordinates[i];
      expect_state_near(row, earth, 1e-16);
      EXPECT_EQ(row.epoch.scale, TimeScale::TDB);
      EXPECT_EQ(row.origin, Origin::SolarSystemBarycenter);
      EXPECT_EQ(row.frame, frame);
      // The covariance of the row at the impact epoch.
      EXPECT_EQ(s.covariances[i], covariance_of(10.0));
    }
    EXPECT_EQ(s.coordinates[2].epoch.mjd, mjd_tdb(Epoch{kT0 + 1.0, TimeScale::UTC}));
    EXPECT_EQ(s.coordinates[3].epoch.mjd, kT0 + 2.0);
    // Sensitivity rows copied from the row at the impact: the first chain
    // holds the hit orbit's rows.
    ASSERT_FALSE(r->sensitivity.empty());
    const SensitivityTables& hit = r->sensitivity[0];
    ASSERT_EQ(hit.stms.size(), 4u);
    EXPECT_EQ(hit.stms[2], stm_of(0.0));
    EXPECT_EQ(hit.stms[3], stm_of(0.0));

    // Another orbit's rows are untouched.
    EXPECT_EQ(s.coordinates[5].position[0], 1.0);
    EXPECT_EQ(s.covariances[5], covariance_of(11.0));
    // An orbit whose rows all follow its impact: frozen, no covariance.
    for (const std::size_t i : {6u, 7u}) {
      expect_state_near(s.coordinates[i], frozen_state(spk_, 301, frame), 1e-16);
      EXPECT_FALSE(s.covariances[i]);
    }
  }
}

TEST_F(PostImpactTest, WithOrientationAnEarthImpactRestsOnTheEarthAndAMoonImpactFreezes) {
  const auto orientation = constant_orientation();
  for (const Frame frame : {Frame::ICRF, Frame::EclipticJ2000}) {
    SCOPED_TRACE(static_cast<int>(frame));
    const auto system = system_with(orientation, frame);
    std::vector<OrbitPropagation> orbits;
    orbits.push_back(orbit_rows("earth", {0.0, 2.0}, Origin::Earth, frame));
    orbits.push_back(orbit_rows("moon", {0.0, 2.0}, Origin::Moon, frame));
    auto r = assemble(std::move(orbits), {"earth", "moon"}, *system, frame);
    ASSERT_TRUE(r) << r.error().message();
    const CartesianStateBatch& s = r->states;
    // The angles do not change, so the point keeps its inertial offset from
    // the Earth's centre and moves with the Earth's velocity.
    const auto earth = body_state_au(spk_, 399, 0, frame, kT0 + 2.0);
    std::array<double, 6> carried{};
    for (std::size_t k = 0; k < 3; ++k) {
      carried[k] = earth.position[k] + kRelativeKm[k] / kKmPerAu;
      carried[k + 3] = earth.velocity[k];
    }
    expect_state_near(s.coordinates[1], carried, 1e-15);
    EXPECT_EQ(s.coordinates[1].epoch, (Epoch{kT0 + 2.0, TimeScale::TDB}));
    expect_state_near(s.coordinates[3], frozen_state(spk_, 301, frame), 1e-16);
  }
}

TEST_F(PostImpactTest, AnSpkFailureEndsTheBatch) {
  // An impact after the kernel's coverage: the body's state cannot be read.
  const auto system = system_with(nullptr, Frame::ICRF);
  std::vector<OrbitPropagation> orbits;
  orbits.push_back(orbit_rows("hit", {0.0, 1.0}, Origin::Earth, Frame::ICRF));
  std::get<event_records::Impact>(orbits[0].events[0].value).epoch = Epoch{kT0 + 500.0, TimeScale::TDB};
  orbits[0].rows[1].state.epoch = Epoch{kT0 + 600.0, TimeScale::TDB};
  auto r = assemble(std::move(orbits), {"hit"}, *system, Frame::ICRF);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("SPK evaluation error: ")) << r.error().message();
}

}  // namespace
