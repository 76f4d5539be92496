// Runs the DOP853 integrator for the Python cross-checks. One request per line,
// one answer line each; numbers are printed as
// hexadecimal floats (exact).
//   coefficients                   -> c_1..c_13, a (13 rows of 12, row 13 = b),
//                                     bhh_1..3, er_1..12
//   tableau                        -> the 13 x 7 weight table by rows
//   step x y z vx vy vz h rtol     -> one attempt of a fresh integrator on
//                                     two-body motion about the Sun from epoch
//                                     0: status x y z vx vy vz ax ay az dt_next
//                                     and the dense position and velocity at
//                                     fraction 1/2 (zeros unless accepted)
//   kepler x y z vx vy vz t rtol   -> two-body motion from epoch 0 to t, steps
//                                     drawn from the state: x y z vx vy vz
//                                     accepted rejected force_evaluations
//   dense x y z vx vy vz t rtol    -> as kepler, followed on the same line by
//                                     32 numbers per accepted step: start,
//                                     step, and the dense position and
//                                     velocity at fractions 0, 1/4, 1/2, 3/4, 1
//   force_model spk tpc tier method eps exclude t0 t1 x y z vx vy vz
//                                  -> the propagation context of the force
//                                     model at `tier` from the SPK file and
//                                     text PCK (ICRF, barycentric) with the
//                                     top-level perturber `exclude` (NAIF id,
//                                     0 for none) left out, of the
//                                     relativistic point masses too (the
//                                     object is that body); from t0 to t1 with
//                                     GR15 (method 0) or DOP853 (1) at
//                                     tolerance eps, the encounter step floor
//                                     asked before every attempt: x y z vx vy
//                                     vz accepted rejected force_evaluations
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "../mock_contexts.hpp"
#include "vornalis/dynamics/forces/gravity/spherical_harmonics.hpp"
#include "vornalis/integrators/propagation_context.hpp"
#include "vornalis/integrators/dop853.hpp"
#include "vornalis/integrators/integrator.hpp"

namespace {

using namespace vornalis;

bool read(std::istringstream& in, double& x) {
  std::string token;
  if (!(in >> token)) return false;
  char* end = nullptr;
  x = std::strtod(token.c_str(), &end);
  return end != token.c_str() && *end == '\0';
}

bool read_state(std::istringstream& in, std::array<double, 3>& r, std::array<double, 3>& v) {
  return read(in, r[0]) && read(in, r[1]) && read(in, r[2]) && read(in, v[0]) && read(in, v[1]) && read(in, v[2]);
}

void print_all(const double* values, std::size_t n, bool leading_space) {
  for (std::size_t i = 0; i < n; ++i) std::printf("%s%a", i || leading_space ? " " : "", values[i]);
}

void print_state(const std::array<double, 3>& r, const std::array<double, 3>& v) {
  print_all(r.data(), 3, false);
  print_all(v.data(), 3, true);
}

void coefficients() {
  print_all(dop853::c.data(), dop853::c.size(), false);
  for (const auto& row : dop853::a) print_all(row.data(), row.size(), true);
  print_all(dop853::bhh.data(), dop853::bhh.size(), true);
  print_all(dop853::er.data(), dop853::er.size(), true);
  std::printf("\n");
}

void tableau() {
  bool first = true;
  for (const auto& row : dop853_tableau()) {
    print_all(row.data(), row.size(), !first);
    first = false;
  }
  std::printf("\n");
}

Dop853<double> make(const std::array<double, 3>& r, const std::array<double, 3>& v, double rtol,
                    std::optional<double> dt_initial = std::nullopt) {
  IntegratorConfig config;
  config.integrator = 1;
  config.epsilon = rtol;
  config.dt_initial = dt_initial;
  config.max_steps = 100000000;
  return std::get<Dop853<double>>(Integrator<double>::create(config, r, v)->method);
}

bool step(std::istringstream& in) {
  std::array<double, 3> r{};
  std::array<double, 3> v{};
  double h = 0.0;
  double rtol = 0.0;
  if (!read_state(in, r, v) || !read(in, h) || !read(in, rtol)) return false;
  Dop853<double> dop = make(r, v, rtol, h);
  mock::TwoBody<double> context;
  const IntegratorState<double> start{0.0, r, v, *context.acceleration(r, v, 0.0)};
  // A fresh integrator's floor is at most 1e-6 day: far below the steps asked.
  const StepOutcome<double> out = step_adaptive(dop, start, context, h, 0.0);
  if (out.status == StepStatus::Failed) return false;
  std::printf("%d ", int(out.status));
  const IntegratorState<double>& s = out.status == StepStatus::Accepted ? out.state : start;
  print_state(s.position, s.velocity);
  print_all(s.acceleration.data(), 3, true);
  std::printf(" %a", out.dt_next);
  std::array<double, 3> p{};
  std::array<double, 3> u{};
  if (out.status == StepStatus::Accepted) {
    p = dop.memory.last_dense->position(0.5);
    u = dop.memory.last_dense->velocity(0.5);
  }
  print_all(p.data(), 3, true);
  print_all(u.data(), 3, true);
  std::printf("\n");
  return true;
}

bool kepler(std::istringstream& in, bool dense) {
  std::array<double, 3> r{};
  std::array<double, 3> v{};
  double t_end = 0.0;
  double rtol = 0.0;
  if (!read_state(in, r, v) || !read(in, t_end) || !read(in, rtol)) return false;
  Dop853<double> dop = make(r, v, rtol);
  mock::TwoBody<double> context;
  const IntegratorState<double> start{0.0, r, v, *context.acceleration(r, v, 0.0)};
  const mock::RunLog<double> log = mock::run_to(dop, start, context, t_end, 0.0, 100000000, dense);
  if (log.error) return false;
  print_state(log.final_state.position, log.final_state.velocity);
  std::printf(" %zu %llu %llu", log.accepted_dt.size(), static_cast<unsigned long long>(log.rejected),
              static_cast<unsigned long long>(dop.memory.force_evaluations));
  for (const DenseSegment<double>& seg : log.segments) {
    const double head[2] = {seg.start_epoch(), seg.step()};
    print_all(head, 2, true);
    for (const double f : {0.0, 0.25, 0.5, 0.75, 1.0}) {
      const auto p = seg.position(f);
      const auto u = seg.velocity(f);
      print_all(p.data(), 3, true);
      print_all(u.data(), 3, true);
    }
  }
  std::printf("\n");
  return true;
}

// The driver's step loop without events: the encounter floor from the
// context before every attempt, the last step shortened to end at t1.
template <template <class> class Method>
mock::RunLog<double> run_with_floor(Method<double>& method, const IntegratorState<double>& start,
                                    PropagationContext<double>& context, double t1) {
  mock::RunLog<double> log;
  log.final_state = start;
  const double direction = t1 > start.t ? 1.0 : -1.0;
  double h = std::fabs(mock::first_step(method));
  while ((t1 - log.final_state.t) * direction > 1e-15) {
    const IntegratorState<double>& s = log.final_state;
    const double floor = context.encounter_step_limit(s.position, s.velocity, s.t).value_or(0.0);
    const double remaining = t1 - s.t;
    const double dt = std::fabs(remaining) < h ? remaining : h * direction;
    StepOutcome<double> out = step_adaptive(method, s, context, dt, floor);
    if (out.status == StepStatus::Failed) {
      log.error = out.error;
      break;
    }
    h = out.dt_next;
    if (out.status == StepStatus::Rejected) {
      ++log.rejected;
      continue;
    }
    log.accepted_dt.push_back(out.dt_taken);
    log.final_state = out.state;
  }
  return log;
}

bool force_model(std::istringstream& in) {
  std::string spk_path;
  std::string tpc_path;
  double tier = 0.0;
  double method = 0.0;
  double eps = 0.0;
  double exclude = 0.0;
  double t0 = 0.0;
  double t1 = 0.0;
  std::array<double, 3> r{};
  std::array<double, 3> v{};
  if (!(in >> spk_path >> tpc_path) || !read(in, tier) || !read(in, method) || !read(in, eps) || !read(in, exclude) ||
      !read(in, t0) || !read(in, t1) || !read_state(in, r, v)) {
    return false;
  }
  auto data = EphemerisData::from_files(spk_path, tpc_path);
  if (!data) return false;
  register_builtin_earth_zonals(*data);
  auto system = build_dynamical_system(*data, static_cast<std::uint8_t>(tier), Frame::ICRF);
  if (!system) return false;
  if (exclude != 0.0) {
    // The object is the excluded body itself: it leaves the point masses of
    // the relativistic term too, where it would sit at zero distance.
    const auto o = origin_from_naif_id(static_cast<std::int32_t>(exclude));
    const Perturber* p = o ? find_perturber(*system, *o) : nullptr;
    if (p == nullptr) return false;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < system->n_point_masses; ++i) {
      if (system->point_masses[i].cache_column != p->cache_column) {
        system->point_masses[kept++] = system->point_masses[i];
      }
    }
    system->n_point_masses = kept;
  }
  PropagationContext<double> context(std::make_shared<const DynamicalSystem>(std::move(*system)));
  if (exclude != 0.0) {
    const auto o = origin_from_naif_id(static_cast<std::int32_t>(exclude));
    if (!o) return false;
    context.settings.excluded_perturbers.push_back(*o);
  }
  IntegratorConfig config;
  config.integrator = method == 1.0 ? 1 : 0;
  config.epsilon = eps;
  config.max_steps = 100000000;
  auto integrator = Integrator<double>::create(config, r, v);
  if (!integrator) return false;
  auto a0 = context.acceleration(r, v, t0);
  if (!a0) return false;
  const IntegratorState<double> start{t0, r, v, *a0};
  mock::RunLog<double> log;
  std::uint64_t evaluations = 0;
  if (auto* g = std::get_if<Gr15<double>>(&integrator->method)) {
    log = run_with_floor(*g, start, context, t1);
    evaluations = g->memory.force_evaluations;
  } else {
    auto& d = std::get<Dop853<double>>(integrator->method);
    log = run_with_floor(d, start, context, t1);
    evaluations = d.memory.force_evaluations;
  }
  if (log.error) return false;
  print_state(log.final_state.position, log.final_state.velocity);
  std::printf(" %zu %llu %llu\n", log.accepted_dt.size(), static_cast<unsigned long long>(log.rejected),
              static_cast<unsigned long long>(evaluations));
  return true;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    bool ok = true;
    if (command == "coefficients") {
      coefficients();
    } else if (command == "tableau") {
      tableau();
    } else if (command == "step") {
      ok = step(in);
    } else if (command == "kepler" || command == "dense") {
      ok = kepler(in, command == "dense");
    } else if (command == "force_model") {
      ok = force_model(in);
    } else {
      ok = false;
    }
    if (!ok) std::printf("error\n");
    std::fflush(stdout);
  }
  return 0;
}
