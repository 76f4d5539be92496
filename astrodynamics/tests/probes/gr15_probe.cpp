// Runs the GR15 integrator for the Python cross-checks. One request per line,
// one answer line each; numbers are printed as hexadecimal floats (exact).
//   constants                      -> the 8 nodes, the 28 reciprocal differences,
//                                     the 28 entries c(i, j), j <= i, by rows
//   steps x y z vx vy vz           -> period dt_init dt_floor
//   kepler x y z vx vy vz t eps    -> two-body motion about the Sun from epoch 0
//                                     to t with tolerance eps and the steps
//                                     drawn from the state: x y z vx vy vz
//                                     accepted rejected force_evaluations
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "../mock_contexts.hpp"
#include "vornalis/integrators/integrator.hpp"

#include "probe_text.hpp"

namespace {

using namespace vornalis;
using probe::read;
using probe::read_state;

void print_all(const double* values, std::size_t n, bool newline) {
  for (std::size_t i = 0; i < n; ++i) std::printf("%s%a", i ? " " : "", values[i]);
  if (newline) std::printf("\n");
}

void constants() {
  print_all(gr15::nodes.data(), gr15::nodes.size(), false);
  std::printf(" ");
  print_all(gr15::reciprocal_differences.data(), gr15::reciprocal_differences.size(), false);
  for (std::size_t i = 1; i <= 7; ++i) {
    for (std::size_t j = 1; j <= i; ++j) std::printf(" %a", gr15::c(i, j));
  }
  std::printf("\n");
}

bool kepler(std::istringstream& in) {
  std::array<double, 3> r{};
  std::array<double, 3> v{};
  double t_end = 0.0;
  double eps = 0.0;
  if (!read_state(in, r, v) || !read(in, t_end) || !read(in, eps)) return false;
  IntegratorConfig config;
  config.epsilon = eps;
  auto integrator = Integrator<double>::create(config, r, v);
  if (!integrator) return false;
  Gr15<double>& gr15 = std::get<Gr15<double>>(integrator->method);
  mock::TwoBody<double> context;
  const IntegratorState<double> start{0.0, r, v, *context.acceleration(r, v, 0.0)};
  const mock::RunLog<double> log = mock::run_to(gr15, start, context, t_end);
  if (log.error) return false;
  const double out[6] = {log.final_state.position[0], log.final_state.position[1], log.final_state.position[2],
                         log.final_state.velocity[0], log.final_state.velocity[1], log.final_state.velocity[2]};
  print_all(out, 6, false);
  std::printf(" %zu %llu %llu\n", log.accepted_dt.size(), static_cast<unsigned long long>(log.rejected),
              static_cast<unsigned long long>(gr15.memory.force_evaluations));
  return true;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "constants") {
      constants();
    } else if (command == "steps") {
      std::array<double, 3> r{};
      std::array<double, 3> v{};
      if (!read_state(in, r, v)) {
        std::printf("error\n");
        continue;
      }
      const InitialSteps s = first_and_minimum_step(r, v);
      const double out[3] = {s.period, s.dt_init, s.dt_floor};
      print_all(out, 3, true);
    } else if (command == "kepler") {
      if (!kepler(in)) std::printf("error\n");
    } else {
      std::printf("error\n");
    }
    std::fflush(stdout);
  }
  return 0;
}
