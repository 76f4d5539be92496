// Ephemeris rows of one orbit over 10^5 observer epochs, read from a real
// dense trajectory: a main-belt orbit (a 2.7 AU, e 0.12, i 11 deg) integrated
// barycentric for two years from MJD 60000 by the driver with GR15 at the
// standard tier on DE421, once with plain numbers (plain rows) and once with
// first-order jets in nine variables (state-transition matrices for the
// covariance and both Jacobians). Observers sit at the geocentre. The
// propagation is outside the timed loop; each iteration computes every row
// into a fresh block. "allocs_per_row" counts heap allocations in the loop,
// column growth included.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "allocation_counter.hpp"
#include "kernel_world.hpp"
#include "vornalis/ephemeris/ephemeris_row.hpp"
#include "vornalis/ephemeris/observing_geometry.hpp"
#include "vornalis/integrators/dense_output.hpp"
#include "vornalis/integrators/driver.hpp"
#include "vornalis/integrators/propagation_context.hpp"

namespace {

using namespace vornalis;
using J9 = tavik::Jet1<9>;

// Observer epochs later run from kStart + 10 to just under kStart + 720 (MJD 60010 to 60720), so
// ten days of trajectory remain on either side of them.
constexpr double kStart = 60000.0;
constexpr double kSpan = 730.0;
constexpr std::size_t kRows = 100000;

// Turns the elements into a Cartesian state relative to the Sun, in AU and AU/day: position and
// velocity are formed in the orbit plane, x towards perihelion, then both are rotated into the
// reference frame.
std::array<double, 6> main_belt() {
  constexpr double gm = 0.00029591220828411956;
  const double a = 2.7, e = 0.12, inc = 11.0 * M_PI / 180.0, node = 80.0 * M_PI / 180.0, peri = 73.0 * M_PI / 180.0;
  // This is the eccentric anomaly in radians, while the eccentricity is e. The distance from the
  // Sun is a * (1 - e * cos(ecc)), here 2.7 * 0.8895, or about 2.40 AU.
  const double ecc = 0.4;
  const double x = a * (std::cos(ecc) - e), y = a * std::sqrt(1 - e * e) * std::sin(ecc);
  // Time derivative of the eccentric anomaly, from differentiating Kepler's equation: the mean
  // motion, about 0.00388 rad/day, divided by 0.8895 gives about 0.00436 rad/day. Multiplying the
  // derivatives of x and y by it gives the velocity.
  const double rate = std::sqrt(gm / (a * a * a)) / (1.0 - e * std::cos(ecc));
  const double vx = -a * std::sin(ecc) * rate, vy = a * std::sqrt(1 - e * e) * std::cos(ecc) * rate;
  // Rotates by the argument of perihelion within the plane, tilts by the inclination, then turns
  // by the node. The angles are constant, so the same rotation serves position and velocity.
  auto rotate = [&](double u, double w) {
    const double px = std::cos(peri) * u - std::sin(peri) * w, py = std::sin(peri) * u + std::cos(peri) * w;
    return std::array<double, 3>{std::cos(node) * px - std::sin(node) * std::cos(inc) * py,
                                 std::sin(node) * px + std::cos(node) * std::cos(inc) * py, std::sin(inc) * py};
  };
  const auto r = rotate(x, y), v = rotate(vx, vy);
  return {r[0], r[1], r[2], v[0], v[1], v[2]};
}

// Everything the row benchmarks share. The views built in BM_rows refer to these members, so the
// scene has to outlive them; scene() keeps it in a static.
struct Scene {
  const bench_world::World* base = nullptr;
  DenseTrajectory<double> plain;
  PropagationDenseData jets;
  std::vector<Observer> observers;
  std::vector<bool> second_order;
  Matrix6 covariance{};
};

// Integrates the same start for either number type and hands back the dense segments, or prints
// the error and returns nullopt when the integration fails.
template <class T>
std::optional<std::vector<DenseSegment<T>>> integrate_segments(const std::shared_ptr<const DynamicalSystem>& system) {
  // The orbit is heliocentric and the integration barycentric, so the Sun's state at kStart is
  // added to both position and velocity.
  const auto sun = system_body_state(*system, Origin::Sun, kStart);
  const auto helio = main_belt();
  IntegratorState<T> start;
  start.t = kStart;
  for (std::size_t k = 0; k < 3; ++k) {
    // The branch must be resolved at compile time because double has no variable(). For jets,
    // position seeds variables 0 to 2 and velocity 3 to 5, so the derivatives carried along are
    // those with respect to the starting state.
    if constexpr (std::is_same_v<T, double>) {
      start.position[k] = helio[k] + sun->position[k];
      start.velocity[k] = helio[k + 3] + sun->velocity[k];
    } else {
      start.position[k] = T::variable(helio[k] + sun->position[k], k);
      start.velocity[k] = T::variable(helio[k + 3] + sun->velocity[k], k + 3);
    }
  }
  PropagationContext<T> ctx(system);
  // The start state carries its own acceleration, so this has to be evaluated after position and
  // velocity are set.
  start.acceleration = *ctx.acceleration(start.position, start.velocity, kStart);
  IntegratorConfig config;
  config.epsilon = 1e-9;
  config.max_steps = 10000000;
  Integrator<T> integrator = std::move(*Integrator<T>::create(config, start.position, start.velocity));
  init_events(integrator, ctx, EventConfig{});
  IntegrateOptions options;
  // The return below dereferences the segments, so this option must stay on.
  options.collect_segments = true;
  auto out = integrate(integrator, start, ctx, options, kStart + kSpan);
  if (!out) {
    std::fprintf(stderr, "propagation failed: %s\n", out.error().message().c_str());
    return std::nullopt;
  }
  return std::move(*out->segments);
}

// Built once, on first use, and shared by all benchmarks here. A null result is kept as well, so
// after a failure each later caller skips without trying again.
const Scene* scene() {
  static const std::unique_ptr<Scene> s = []() -> std::unique_ptr<Scene> {
    auto sc = std::make_unique<Scene>();
    sc->base = bench_world::world();
    if (sc->base == nullptr) return nullptr;
    auto built = build_dynamical_system(sc->base->spk, sc->base->gm, 2, Frame::EclipticJ2000, sc->base->fields, nullptr);
    if (!built) return nullptr;
    const auto system = std::make_shared<const DynamicalSystem>(std::move(*built));
    auto plain = integrate_segments<double>(system);
    auto jets = integrate_segments<J9>(system);
    if (!plain || !jets) return nullptr;
    sc->plain = dense_trajectory_from_segments(std::move(*plain));
    std::array<double, 81> p{};
    // Diagonal of a row-major 9x9 matrix, so entry i sits at 10 * i. The standard deviations are
    // 1e-7 for the three positions, 1e-9 for the velocities and 1e-10 for the last three
    // variables.
    for (std::size_t i = 0; i < 9; ++i) p[i * 9 + i] = i < 3 ? 1e-14 : (i < 6 ? 1e-18 : 1e-20);
    sc->jets = DenseOutput::create<9>(std::move(*jets), p, std::nullopt, {});
    // The 6x6 state block is copied from p, so the covariance given with the orbit agrees with the
    // one inside the dense output.
    for (std::size_t i = 0; i < 6; ++i) sc->covariance[i * 6 + i] = p[i * 9 + i];
    sc->observers.resize(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      const double t = kStart + 10.0 + (kSpan - 20.0) * static_cast<double>(i) / kRows;
      const auto earth = earth_ssb_state_km(sc->base->spk, t);
      Observer& o = sc->observers[i];
      o.state.epoch = Epoch{t, TimeScale::TDB};
      for (std::size_t k = 0; k < 3; ++k) {
        // The kernel state is in km and km/s; observers need AU and AU/day.
        o.state.position[k] = (*earth)[k] / kKmPerAu;
        o.state.velocity[k] = (*earth)[k + 3] / kKmPerAu * kSecondsPerDay;
      }
      o.code = {'5', '0', '0'};
    }
    sc->second_order.assign(kRows, true);
    return sc;
  }();
  return s.get();
}

// Selects the trajectory and the extras: Plain and Diagnostics read the plain trajectory, the
// other three the jets. Both diagnostics kinds add photometry.
enum class Kind { Plain, Covariance, Hessian, Diagnostics, DiagnosticsWithSigma };

void BM_rows(benchmark::State& state, Kind kind) {
  const Scene* sc = scene();
  if (sc == nullptr) {
    state.SkipWithError("DE421 not found or the propagation failed: set VORNALIS_DE421");
    return;
  }
  const SpkCollection& spk = sc->base->spk;
  const bool jets = kind == Kind::Covariance || kind == Kind::Hessian || kind == Kind::DiagnosticsWithSigma;
  const DenseOrbitView view = jets ? DenseOrbitView(sc->jets.trajectory, spk, sc->jets.dense_output.get(),
                                                    kind == Kind::Hessian ? std::span<const bool>() : std::span<const bool>())
                                   : DenseOrbitView(sc->plain, spk);
  // A span of bool needs contiguous bools, which std::vector<bool> does not provide. The array
  // holds one flag per row and must outlive hessian_view.
  std::unique_ptr<bool[]> flags(new bool[kRows]);
  for (std::size_t i = 0; i < kRows; ++i) flags[i] = true;
  const DenseOrbitView hessian_view(sc->jets.trajectory, spk, sc->jets.dense_output.get(),
                                    std::span<const bool>(flags.get(), kRows));
  const PropagatedOrbit& orbit = kind == Kind::Hessian ? static_cast<const PropagatedOrbit&>(hessian_view) : view;
  PhotometricModel photometry;
  photometry.h_mag = 12.0;
  photometry.slope1 = 0.15;
  // Row-major 3x3 with variances 0.04, 0.01 and 0, that is standard deviations of 0.2, 0.1 and 0.
  photometry.covariance = std::array<double, 9>{0.04, 0, 0, 0, 0.01, 0, 0, 0, 0};
  const bool diagnostics = kind == Kind::Diagnostics || kind == Kind::DiagnosticsWithSigma;
  const EphemerisOrbit o{"2024 AB", std::nullopt, Frame::EclipticJ2000, jets ? &sc->covariance : nullptr,
                         diagnostics ? &photometry : nullptr};
  EphemerisRowSettings settings;
  settings.compute_diagnostics = diagnostics;
  std::size_t allocations = 0, rows = 0;
  for (auto _ : state) {
    // A new block each iteration makes the columns grow from empty every time, so their growth
    // counts in both the time and the allocations.
    EphemerisBlock block;
    const std::size_t before = g_allocations.load();
    for (std::size_t i = 0; i < kRows; ++i) {
      // The index i picks the observer and also names the row to the orbit, so flags and observers
      // must keep the same order.
      auto ok = compute_ephemeris_row(sc->observers[i], o, orbit, i, settings, spk, block);
      if (!ok) {
        state.SkipWithError(ok.error().message().c_str());
        return;
      }
    }
    allocations += g_allocations.load() - before;
    rows += kRows;
    benchmark::DoNotOptimize(block);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
  state.counters["allocs_per_row"] = static_cast<double>(allocations) / static_cast<double>(rows);
}

// The geometry of a row alone, and the four kernel lookups it makes (Sun,
// Earth-Moon barycentre, Earth, Moon), per row.
void BM_geometry(benchmark::State& state, bool lookups_only) {
  const Scene* sc = scene();
  if (sc == nullptr) {
    state.SkipWithError("DE421 not found or the propagation failed: set VORNALIS_DE421");
    return;
  }
  const SpkCollection& spk = sc->base->spk;
  std::size_t i = 0, n = 0;
  double sink = 0.0;
  for (auto _ : state) {
    const Observer& o = sc->observers[i];
    const double t = o.state.epoch.mjd;
    if (lookups_only) {
      // Earth (399) and Moon (301) are looked up relative to the Earth-Moon barycentre (3), the
      // Sun (10) and that barycentre relative to the solar system barycentre (0).
      sink += (*spk.state(10, 0, t))[0] + (*spk.state(3, 0, t))[0] + (*spk.state(399, 3, t))[0] +
              (*spk.state(301, 3, t))[0];
    } else {
      ObservingGeometryInputs in;
      in.t_obs = t;
      in.observer = o.state.position;
      // Target and angles stay fixed; only the epoch and the observer change between iterations.
      in.target = {2.0, 1.0, 0.5};
      in.ra = 0.4;
      in.dec = 0.2;
      in.vra = 0.01;
      in.vdec = -0.002;
      sink += *observing_geometry(in, spk)->phase_angle;
    }
    // 997 shares no factor with 100000, so every observer is visited before one repeats.
    // Successive epochs lie about 7.1 days apart (997 * 0.0071), so neighbouring iterations do not
    // ask for nearly the same time.
    i = (i + 997) % kRows;
    ++n;
  }
  // Using the sum after the loop keeps the compiler from dropping the lookups as dead work.
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}

BENCHMARK_CAPTURE(BM_geometry, geometry, false);
BENCHMARK_CAPTURE(BM_geometry, kernel_lookups_only, true);
// One iteration of BM_rows is 100000 rows, so 1 ms here means 10 ns per row, whereas one iteration
// of BM_geometry is a single row.
BENCHMARK_CAPTURE(BM_rows, plain, Kind::Plain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_rows, covariance_and_jacobians, Kind::Covariance)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_rows, with_hessian, Kind::Hessian)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_rows, diagnostics, Kind::Diagnostics)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_rows, diagnostics_with_mag_sigma, Kind::DiagnosticsWithSigma)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
