// Synthetic astrometry for the determination benchmarks: the shared DE421
// world with an observatory registry (the geocentre and four ground sites at
// their published longitudes and parallax constants) and an Earth orientation
// that turns at the sidereal rate over the arcs, and the optical rows of an
// orbit seen from those sites, night after night, through the engine's own
// ephemeris generation at the fit's settings, with seeded Gaussian noise of
// 1" in RA cos(Dec) and in Dec. The rows carry their 1" sigmas; a benchmark
// fits them with weighting and debiasing off, so that the weights are the
// noise's.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <ctime>
#include <chrono>
#include <map>
#include <thread>

#include "../astrodynamics/tests/kernel_fixtures.hpp"
#include "kernel_world.hpp"
#include "thread_times.hpp"
#include "vornalis/determine/determine_all.hpp"
#include "vornalis/ephemeris_generation/generate_ephemeris.hpp"
#include "vornalis/observation/observation.hpp"
#include "vornalis/observation/observation_row.hpp"
#include "vornalis/observation/observers.hpp"
#include "vornalis/config/od_config.hpp"
#include "vornalis/od/od_propagation_settings.hpp"
#include "vornalis/orbits/orbits.hpp"
#include "vornalis/time/epoch.hpp"

namespace bench_survey {

using namespace vornalis;

constexpr double kFirstNightMjd = 55001.0;  // UTC, 2009-06-19; the orbits' epoch is 55000 TDB
constexpr const char* kSites[] = {"691", "F51", "G96", "703"};

// The kernel world with the sites and an orientation over days 3430 to 3560
// of J2000 (MJD 54974.5 to 55104.5), the arcs' span with a margin.
inline const EphemerisData* data() {
  static const std::unique_ptr<EphemerisData> d = []() -> std::unique_ptr<EphemerisData> {
    auto spk = bench_world::de421_and_asteroids();
    const bench_world::World* base = bench_world::world();
    if (!spk || base == nullptr) return nullptr;
    ObservatoryRegistry registry;
    registry.insert(kernel_fixtures::site("500", 0.0, 0.0, 0.0));
    registry.insert(kernel_fixtures::site("691", 248.39968, 0.845127, 0.533622));
    registry.insert(kernel_fixtures::site("F51", 203.74409, 0.936235, 0.351547));
    registry.insert(kernel_fixtures::site("G96", 249.21128, 0.845111, 0.533614));
    registry.insert(kernel_fixtures::site("703", 249.26360, 0.846396, 0.531163));
    auto out = std::make_unique<EphemerisData>(std::move(*spk), bench_world::gm_table(), base->fields, std::nullopt,
                                               std::move(registry));
    const double from = 3430.0, to = 3560.0, radius = (to - from) / 2.0 * kernel_fixtures::kDay;
    kernel_fixtures::add_earth_orientation(*out, from, to, {0.0, 0.40909280422232897, 1.0},
                                           {0.0, 0.0, 7.292115e-5 * radius});
    return out;
  }();
  return d.get();
}

// "2009-06-19T07:30:00.000Z" for a UTC MJD, to the millisecond.
inline std::string utc_text(double mjd) {
  const std::int64_t ms = std::llround(mjd * 86400000.0);
  const std::int64_t day = ms / 86400000, in_day = ms % 86400000;
  // Days from 1970-01-01 to a civil date (Howard Hinnant's algorithm).
  std::int64_t z = day - 40587 + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t dd = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t mm = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t yy = yoe + era * 400 + (mm <= 2 ? 1 : 0);
  char text[40];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", (long long)yy, (long long)mm,
                (long long)dd, (long long)(in_day / 3600000), (long long)(in_day / 60000 % 60),
                (long long)(in_day / 1000 % 60), (long long)(in_day % 1000));
  return text;
}

// `rows` (stations and times set) with the angles of `truth` (one orbit) from
// the engine's ephemeris at the fit's settings, plus noise of `sigma`
// arcseconds drawn from `seed`. Empty when the generation fails.
inline std::vector<ObservationRow> observed_rows(const Orbits& truth, std::vector<ObservationRow> rows, double sigma,
                                                 std::uint64_t seed) {
  const EphemerisData* d = data();
  if (d == nullptr) return {};
  const auto converted = observations_from_rows(rows);
  if (!converted) return {};
  const ObserverSet observed = observers_for_observations(converted->observations, *d);
  if (!observed.dropped.empty()) return {};
  EphemerisConfig settings = od_propagation_settings(OdConfig{});
  settings.propagation.num_threads = 1;
  const auto ephemeris = generate_ephemeris(*d, truth, observed.observers, settings);
  if (!ephemeris || ephemeris->size() != rows.size()) return {};
  std::mt19937_64 noise(seed);
  std::normal_distribution<double> arcsec(0.0, sigma);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const auto& p = ephemeris->state[k].position;  // (rho, ra, dec), degrees
    const double cos_dec = std::cos(p[2] / kDegreesPerRadian);
    rows[k].ra = std::fmod(p[1] + arcsec(noise) / 3600.0 / cos_dec + 360.0, 360.0);
    rows[k].dec = p[2] + arcsec(noise) / 3600.0;
  }
  return rows;
}

// The shape of an object's astrometry: `n` observations in nights of
// `per_night`, 25 minutes apart, the nights spread evenly over `arc_days`.
struct ArcShape {
  std::size_t n = 100;
  std::size_t per_night = 4;
  double arc_days = 60.0;
};

// The rows of `truth` (one orbit) under `key` ("<key>-<k>" identifiers), a
// site per night in turn, angles from the engine's ephemeris at the fit's
// settings plus noise drawn from `seed`. Empty when the generation fails.
inline std::vector<ObservationRow> rows_of(const Orbits& truth, const std::string& key, const ArcShape& shape,
                                           std::uint64_t seed) {
  std::vector<ObservationRow> rows;
  const EphemerisData* d = data();
  if (d == nullptr) return rows;
  const std::size_t nights = (shape.n + shape.per_night - 1) / shape.per_night;
  const double spacing = nights > 1 ? shape.arc_days / double(nights - 1) : 0.0;
  for (std::size_t k = 0; k < shape.n; ++k) {
    const std::size_t night = k / shape.per_night;
    ObservationRow row;
    row.perm_id = key;
    row.obs_id = key + "-" + std::to_string(k);
    row.stn = kSites[night % 4];
    row.obs_time = utc_text(kFirstNightMjd + double(night) * spacing + 0.3 + double(k % shape.per_night) * 25.0 / 1440.0);
    row.rms_ra = 1.0;
    row.rms_dec = 1.0;
    row.mode = "CCD";
    rows.push_back(std::move(row));
  }
  return observed_rows(truth, std::move(rows), 1.0, seed);
}

// The near-Earth object of the single-object benchmark: a 1.3 AU, e 0.35.
inline Orbits near_earth_truth() {
  Orbits out;
  (void)out.push("neo", bench_world::apollo_elements(0));
  return out;
}

// Object j of a survey: nine in ten main-belt orbits (a 2.2 to 3.2 AU, e up
// to 0.2, i up to 15 degrees) placed about opposition over the arcs (mean
// longitude 255 to 315 degrees at the epoch, the Earth's is 267), as a survey
// finds them; every tenth near-Earth; all at MJD 55000 TDB.
inline Orbits survey_truth(std::size_t j) {
  std::mt19937_64 draw(0x5eed0000u + j);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  OrbitState s = bench_world::apollo_elements(int(j % 16));
  if (j % 10 != 0) {
    const double node = 2.0 * M_PI * u(draw), perihelion = 2.0 * M_PI * u(draw);
    const double longitude = (285.0 + 60.0 * (u(draw) - 0.5)) * M_PI / 180.0;
    s.elements = {2.2 + u(draw), 0.2 * u(draw), 15.0 * u(draw) * M_PI / 180.0, node, perihelion,
                  std::fmod(longitude - node - perihelion + 4.0 * M_PI, 2.0 * M_PI)};
  }
  Orbits out;
  (void)out.push("truth", s);
  return out;
}

// `objects` survey objects of `shape`, their rows interleaved night by night
// as a survey hands them over (object keys "S0000", "S0001", ...).
inline std::vector<ObservationRow> survey_rows(std::size_t objects, const ArcShape& shape) {
  std::vector<std::vector<ObservationRow>> each;
  for (std::size_t j = 0; j < objects; ++j) {
    char key[16];
    std::snprintf(key, sizeof key, "S%04zu", j);
    each.push_back(rows_of(survey_truth(j), key, shape, 1000 + j));
    if (each.back().size() != shape.n) return {};
  }
  std::vector<ObservationRow> rows;
  rows.reserve(objects * shape.n);
  for (std::size_t k = 0; k < shape.n; ++k)
    for (auto& one : each) rows.push_back(std::move(one[k]));
  return rows;
}

// The configuration of the benchmarks' determinations: the defaults with
// weighting and debiasing off (the rows' own 1" sigmas).
inline OdConfig fit_config(std::uint64_t threads = 0) {
  OdConfig c;
  c.weighting.reset();
  c.debiasing.reset();
  c.num_threads = threads;
  return c;
}

// FNV-1a over the bits of an output: keys, every error's text, and of every
// fit the orbit, covariance, iteration count, summary and rows.
class Fingerprint {
 public:
  void add(std::uint64_t bits) {
    for (int k = 0; k < 8; ++k) hash_ = (hash_ ^ ((bits >> (8 * k)) & 0xff)) * 0x100000001b3ull;
  }
  void add(double x) { add(std::bit_cast<std::uint64_t>(x)); }
  void add(std::string_view text) {
    for (const char c : text) add(std::uint64_t(static_cast<unsigned char>(c)));
  }
  std::uint64_t value() const noexcept { return hash_; }

 private:
  std::uint64_t hash_ = 0xcbf29ce484222325ull;
};

inline std::uint64_t fingerprint(const DetermineAllOutput<DetermineResult>& out) {
  Fingerprint f;
  for (std::size_t i = 0; i < out.results.size(); ++i) {
    f.add(out.object_ids[i]);
    const auto& result = out.results[i];
    if (!result) {
      f.add(result.error().message());
      continue;
    }
    const ODResult& r = result->od_result;
    for (const OrbitState& s : r.orbit.states()) {
      f.add(s.epoch.mjd);
      for (const double x : s.elements) f.add(x);
    }
    for (const double x : r.covariance) f.add(x);
    f.add(r.iterations);
    f.add(r.summary.chi2);
    f.add(r.summary.num_rejected);
    for (const ResidualRow& row : r.residuals) {
      f.add(row.chi2);
      f.add(row.ra_residual);
      f.add(row.dec_residual);
      f.add(std::uint64_t(row.selected));
    }
  }
  return f.value();
}

// The CPU time of every thread that ran between construction and `stop`,
// those that ended before it included: a thread of its own reads the
// per-thread figures every 10 ms (the pool's launcher thread ends with the
// call, and its last 10 ms may be missed).
class ThreadSampler {
 public:
  ThreadSampler() : before_(bench_threads::thread_times()) {
    sampler_ = std::thread([this] {
      own_ = long(::syscall(SYS_gettid));
      while (!done_.load()) {
        take();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  // The milliseconds of CPU per thread, the sampler's own left out.
  std::map<long, double> stop() {
    done_.store(true);
    sampler_.join();
    take();
    std::map<long, double> used;
    for (const auto& [tid, now] : last_) {
      if (tid == own_) continue;
      const auto found = before_.find(tid);
      used[tid] = found == before_.end() ? now : now - found->second;
    }
    return used;
  }

 private:
  void take() {
    for (const auto& [tid, now] : bench_threads::thread_times()) last_[tid] = now;
  }
  std::map<long, double> before_, last_;
  std::atomic<bool> done_{false};
  long own_ = 0;
  std::thread sampler_;
};

// The one-thread run of a survey, which the others are compared with.
struct SurveyReference {
  double seconds = 0.0;
  std::uint64_t fingerprint = 0;
};

// `determine_all` on `rows` at state.range(0) threads, the call alone
// timed (manual time), with counters: "per_object_ms"; "cpu_ms", the CPU
// time of all threads; "busiest_ms"; "threads", those besides the caller
// that ran more than 1 ms; "failed", objects without a fit; "speedup" and "same_as_1" (1 when
// the output's bits equal the one-thread run's) against the one-thread run of
// the same process. Prints each run's fingerprint and failures.
inline void run_survey(benchmark::State& state, const std::vector<ObservationRow>& rows, SurveyReference& one) {
  const EphemerisData* d = data();
  if (d == nullptr || rows.empty()) return state.SkipWithError("DE421 not found or the arcs failed");
  const OdConfig config = fit_config(std::uint64_t(state.range(0)));
  double seconds = 0.0;
  std::uint64_t print = 0;
  std::size_t failed = 0, objects = 0;
  const long caller = long(::syscall(SYS_gettid));
  ThreadSampler sampler;
  for (auto _ : state) {
    std::vector<ObservationRow> copy = rows;
    const auto t0 = std::chrono::steady_clock::now();
    auto out = determine_all(std::move(copy), {}, nullptr, *d, config);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(took);
    seconds += took;
    print = fingerprint(out);
    objects = out.results.size();
    failed = 0;
    for (std::size_t i = 0; i < out.results.size(); ++i)
      if (!out.results[i]) {
        ++failed;
        std::fprintf(stderr, "  %s: %s\n", out.object_ids[i].c_str(), out.results[i].error().message().c_str());
      }
  }
  double cpu = 0.0, busiest = 0.0;
  std::size_t ran = 0;
  for (const auto& [tid, used] : sampler.stop()) {
    cpu += used;
    busiest = std::max(busiest, used);
    if (tid != caller && used > 1.0 * double(state.iterations())) ++ran;
  }
  const double runs = double(state.iterations());
  seconds /= runs;
  if (state.range(0) == 1) one = SurveyReference{seconds, print};
  state.counters["per_object_ms"] = 1e3 * seconds / double(std::max<std::size_t>(objects, 1));
  state.counters["cpu_ms"] = cpu / runs;
  state.counters["busiest_ms"] = busiest / runs;
  state.counters["threads"] = double(ran);
  state.counters["failed"] = double(failed);
  if (one.seconds > 0.0) {
    state.counters["speedup"] = one.seconds / seconds;
    state.counters["same_as_1"] = print == one.fingerprint ? 1.0 : 0.0;
  }
  std::fprintf(stderr, "  %lld threads: fingerprint %016llx\n", (long long)state.range(0), (unsigned long long)print);
}

// What the thread count could give at best on free cores: every object's
// CPU time from a one-thread run (through the template with a timing
// wrapper around `determine_one`), and the pool's hand-out replayed on those
// times (one object at a time in key order to the first free worker).
// Counters: "sum_ms", "median_object_ms", "longest_object_ms" and
// "replayed_speedup_<T>" for T = 2, 4, 8.
inline void object_costs(benchmark::State& state, const std::vector<ObservationRow>& rows) {
  const EphemerisData* d = data();
  if (d == nullptr || rows.empty()) return state.SkipWithError("DE421 not found or the arcs failed");
  const OdConfig config = fit_config(1);
  std::map<std::string, double> cpu_ms;  // by key: the hand-out order
  auto timed = [&cpu_ms](ObjectGroup group, const Orbits* supplied, const EphemerisData& context,
                         const OdConfig& c) {
    const std::string key(*object_key(group.optical.front()));
    timespec t0{}, t1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    auto out = determine_one(std::move(group), supplied, context, c);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    cpu_ms[key] = 1e3 * double(t1.tv_sec - t0.tv_sec) + 1e-6 * double(t1.tv_nsec - t0.tv_nsec);
    return out;
  };
  for (auto _ : state) {
    auto out = determine_all<DetermineResult>(rows, {}, nullptr, *d, config, timed);
    benchmark::DoNotOptimize(out);
  }
  std::vector<double> costs;
  std::string longest;
  for (const auto& [key, ms] : cpu_ms) {
    if (costs.empty() || ms > cpu_ms[longest]) longest = key;
    costs.push_back(ms);
  }
  std::fprintf(stderr, "  longest: %s, %.1f ms\n", longest.c_str(), cpu_ms[longest]);
  double sum = 0.0;
  for (const double c : costs) sum += c;
  std::vector<double> sorted = costs;
  std::sort(sorted.begin(), sorted.end());
  state.counters["sum_ms"] = sum;
  state.counters["median_object_ms"] = sorted[sorted.size() / 2];
  state.counters["longest_object_ms"] = sorted.back();
  for (const std::size_t workers : {2, 4, 8}) {
    std::vector<double> free_at(workers, 0.0);
    for (const double c : costs) *std::min_element(free_at.begin(), free_at.end()) += c;
    state.counters["replayed_speedup_" + std::to_string(workers)] =
        sum / *std::max_element(free_at.begin(), free_at.end());
  }
}

}  // namespace bench_survey
