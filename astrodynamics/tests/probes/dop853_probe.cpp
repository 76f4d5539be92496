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
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "../mock_contexts.hpp"
#include "vornalis/integrators/dop853.hpp"
#include "vornalis/integrators/integrator.hpp"

#include "probe_text.hpp"

namespace {

using namespace vornalis;
using probe::read;
using probe::read_state;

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

    } else {
      ok = false;
    }
    if (!ok) std::printf("error\n");
    std::fflush(stdout);
  }
  return 0;
}
