// One determination of each kind that surveys run, from rows to the fitted
// orbit, on DE421 at the default force model (synthetic_survey.hpp: the
// engine's own ephemeris of a known orbit, seeded Gaussian noise, weighting
// and debiasing off so that the weights are the noise's):
//   0  a main-belt asteroid (a 2.6 AU) over 35 years, two rows a night on
//      2,068 nights near its oppositions (4,136 rows from the geocentre, 1"),
//      adaptive rejection;
//   1  the same with rejection off;
//   2  its last apparition alone;
//   3  a near-Earth object (a 1.3 AU, e 0.35) over 60 days, 100 rows from
//      four sites, 0.3";
//   4  a main-belt asteroid at two oppositions a year apart, 60 rows from the
//      geocentre, 1", one row 20" off;
//   5  the near-Earth object over its first 9 days (36 rows, 0.3") from the
//      engine's own initial orbit.
// Cases 0 to 4 start from a supplied orbit: the truth, Cartesian about the
// Sun in the ecliptic (as catalogues give it) at MJD 55000 TDB, moved 1e-5 AU
// and 1e-7 AU/day. Per fit: the time, the force evaluations of every
// integration (the process-wide tally), the iterations and the reduced
// chi-square.
//
// Instruction counts of one fit: run one case under callgrind with the
// instrumentation off at start; only the determinations are instrumented:
//   valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=/dev/null \
//     build/release/bench/fit_kinds_bench --benchmark_filter='BM_fit_kind/3$' --benchmark_min_time=1x
// (the "Collected" line is the fit's instructions).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include "../astrodynamics/src/integrators/force_evaluation_tally.hpp"
#include "synthetic_survey.hpp"
#include "vornalis/coordinates/state_transforms.hpp"
#include "vornalis/determine/determine_one.hpp"

namespace {

using namespace vornalis;

constexpr double kAu = 149597870.7;
constexpr double kFirstYearMjd = 50100.0;  // UTC, 1996 January; the asteroid kernel starts at 50000
constexpr double kLongArcDays = 35.0 * 365.25;

// A main-belt orbit: a 2.6 AU, e 0.08, i 6 degrees, at MJD 55000 TDB.
Orbits main_belt_truth() {
  OrbitState s = bench_world::apollo_elements(0);
  s.elements = {2.6, 0.08, 6.0 * M_PI / 180.0, 1.2, 2.1, 0.7};
  Orbits out;
  (void)out.push("mba", s);
  return out;
}

// Rows of `truth` at the UTC dates `nights` (two or more a night 25 minutes
// apart as `per_night` says) from the stations `site(k)`, noise `sigma`
// arcseconds, the rows in `outliers` moved 20" in declination.
template <class Site>
std::vector<ObservationRow> rows_at(const Orbits& truth, const std::string& key, const std::vector<double>& nights,
                                    std::size_t per_night, Site site, double sigma, std::uint64_t seed,
                                    const std::vector<std::size_t>& outliers = {}) {
  std::vector<ObservationRow> rows;
  const EphemerisData* d = bench_survey::data();
  if (d == nullptr) return rows;
  for (std::size_t night = 0; night < nights.size(); ++night)
    for (std::size_t j = 0; j < per_night; ++j) {
      ObservationRow row;
      row.perm_id = key;
      row.obs_id = key + "-" + std::to_string(rows.size());
      row.stn = site(night);
      row.obs_time = bench_survey::utc_text(nights[night] + double(j) * 25.0 / 1440.0);
      row.rms_ra = sigma;
      row.rms_dec = sigma;
      row.mode = "CCD";
      rows.push_back(std::move(row));
    }
  rows = bench_survey::observed_rows(truth, std::move(rows), sigma, seed);
  for (const std::size_t k : outliers)
    if (k < rows.size()) rows[k].dec += 20.0 / 3600.0;
  return rows;
}

// The nights of [first, first + days) on which the truth stands more than
// `elongation_deg` from the Sun seen from the geocentre (a daily ephemeris).
std::vector<double> nights_near_opposition(const Orbits& truth, double first, double days, double elongation_deg) {
  std::vector<double> out;
  const EphemerisData* d = bench_survey::data();
  if (d == nullptr) return out;
  std::vector<Observer> observers;
  for (double t = first; t < first + days; t += 1.0) {
    auto o = observatory_state("500", Epoch{t, TimeScale::TDB}, *d);
    if (!o) return {};
    observers.push_back(*o);
  }
  EphemerisConfig settings = od_propagation_settings(OdConfig{});
  settings.propagation.num_threads = 1;
  const auto ephemeris = generate_ephemeris(*d, truth, observers, settings);
  if (!ephemeris || ephemeris->size() != observers.size()) return {};
  const double limit = std::cos(elongation_deg / kDegreesPerRadian);
  for (std::size_t k = 0; k < observers.size(); ++k) {
    const auto& p = ephemeris->state[k].position;
    const double ra = p[1] / kDegreesPerRadian, dec = p[2] / kDegreesPerRadian;
    const double u[3] = {std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
    const double t = observers[k].state.epoch.mjd;
    const auto sun = d->spk().state(10, 0, t);
    if (!sun) return {};
    double s[3], norm = 0.0;
    for (int j = 0; j < 3; ++j) {
      s[j] = (*sun)[j] / kAu - observers[k].state.position[j];
      norm += s[j] * s[j];
    }
    norm = std::sqrt(norm);
    const double cosine = (u[0] * s[0] + u[1] * s[1] + u[2] * s[2]) / norm;
    if (cosine < limit) out.push_back(t + 0.3);
  }
  return out;
}

// Every `stride`-th of the nights, so that about `wanted` remain.
std::vector<double> thinned(const std::vector<double>& nights, std::size_t wanted) {
  std::vector<double> out;
  if (nights.empty()) return out;
  const double stride = double(nights.size()) / double(wanted);
  for (std::size_t k = 0; k < wanted; ++k) {
    const std::size_t i = std::size_t(double(k) * stride);
    if (i < nights.size()) out.push_back(nights[i]);
  }
  return out;
}

// The truth as a supplied seed: Cartesian about the Sun in the ecliptic,
// moved off.
Orbits seed_of(const Orbits& truth) {
  const EphemerisData* d = bench_survey::data();
  OrbitState s = truth.states()[0];
  s.covariance = std::array<double, 36>{};
  auto cartesian = transform_state(s, Frame::EclipticJ2000, Origin::Sun, *d);
  if (!cartesian) return {};
  OrbitState c = cartesian->state;
  std::array<double, 36> cov{};
  for (int i = 0; i < 6; ++i) cov[i * 6 + i] = i < 3 ? 1e-8 : 1e-12;
  c.covariance = cov;
  for (int i = 0; i < 3; ++i) c.elements[i] += (i == 1 ? -1e-5 : 1e-5);
  for (int i = 3; i < 6; ++i) c.elements[i] += (i == 4 ? 1e-7 : -1e-7);
  Orbits out;
  (void)out.push(truth.ids()[0], c);
  return out;
}

struct Kind {
  std::vector<ObservationRow> rows;
  std::optional<Orbits> seed;
  OdConfig config = bench_survey::fit_config(1);
};

std::optional<Kind> make_kind(int which) {
  Kind k;
  const auto geocentre = [](std::size_t) { return std::string("500"); };
  const auto sites = [](std::size_t night) { return std::string(bench_survey::kSites[night % 4]); };
  if (which <= 2) {
    const Orbits truth = main_belt_truth();
    static const std::vector<double> all = nights_near_opposition(truth, kFirstYearMjd, kLongArcDays, 120.0);
    std::vector<double> nights = thinned(all, 2068);
    if (which == 2) {
      // The last apparition: the nights after the last gap of over 100 days.
      std::size_t from = 0;
      for (std::size_t i = 1; i < nights.size(); ++i)
        if (nights[i] - nights[i - 1] > 100.0) from = i;
      nights.erase(nights.begin(), nights.begin() + std::ptrdiff_t(from));
    }
    k.rows = rows_at(truth, "mba", nights, 2, geocentre, 1.0, 17);
    k.seed = seed_of(truth);
    if (which == 1) k.config.rejection = RejectionConfig{RejectionConfig::Disabled{}};
  } else if (which == 3 || which == 5) {
    const Orbits truth = bench_survey::near_earth_truth();
    const std::size_t n = which == 3 ? 25 : 9;
    const double days = which == 3 ? 60.0 : 9.0;
    std::vector<double> nights;
    for (std::size_t i = 0; i < n; ++i) nights.push_back(bench_survey::kFirstNightMjd + 0.3 + days * double(i) / double(n - 1));
    k.rows = rows_at(truth, "neo", nights, 4, sites, 0.3, 71);
    if (which == 3) k.seed = seed_of(truth);
  } else {
    const Orbits truth = main_belt_truth();
    // The first two windows of nights (apart by more than 100 days).
    const std::vector<double> all = nights_near_opposition(truth, 55000.0, 1100.0, 150.0);
    std::vector<std::vector<double>> windows;
    for (const double t : all) {
      if (windows.empty() || t - windows.back().back() > 100.0) windows.emplace_back();
      windows.back().push_back(t);
    }
    if (windows.size() < 2) return std::nullopt;
    std::vector<double> nights = thinned(windows[0], 15);
    for (const double t : thinned(windows[1], 15)) nights.push_back(t);
    k.rows = rows_at(truth, "mba2", nights, 2, geocentre, 1.0, 23, {37});
    if (k.rows.size() != 60) return std::nullopt;
    k.seed = seed_of(truth);
  }
  if (k.rows.empty() || (which != 5 && (!k.seed || k.seed->size() != 1))) return std::nullopt;
  return k;
}

const Kind* kind_of(int which) {
  static std::optional<Kind> kinds[6];
  static bool made[6] = {};
  if (!made[which]) {
    kinds[which] = make_kind(which);
    made[which] = true;
  }
  return kinds[which] ? &*kinds[which] : nullptr;
}

void BM_fit_kind(benchmark::State& state) {
  const EphemerisData* d = bench_survey::data();
  const Kind* k = kind_of(int(state.range(0)));
  if (d == nullptr || k == nullptr) return state.SkipWithError("DE421 not found or the arc failed");
  std::uint64_t forces = 0, iterations = 0;
  double reduced = 0.0, rejected = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    DetermineInput input{k->rows, {}};
    state.ResumeTiming();
    const std::uint64_t f0 = detail::force_evaluation_tally().load();
    CALLGRIND_START_INSTRUMENTATION;
    auto out = determine_one(std::move(input), k->seed ? &*k->seed : nullptr, *d, k->config);
    CALLGRIND_STOP_INSTRUMENTATION;
    forces += detail::force_evaluation_tally().load() - f0;
    if (!out) return state.SkipWithError(out.error().message().c_str());
    iterations = out->od_result.iterations;
    reduced = out->od_result.summary.reduced_chi2;
    rejected = double(out->od_result.summary.num_rejected);
  }
  state.counters["rows"] = double(k->rows.size());
  state.counters["force_evaluations"] = double(forces) / double(state.iterations());
  state.counters["iterations"] = double(iterations);
  state.counters["reduced_chi2"] = reduced;
  state.counters["rejected"] = rejected;
}

}  // namespace

BENCHMARK(BM_fit_kind)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
