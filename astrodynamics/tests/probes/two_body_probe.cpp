// Two-body propagation and the two-position problem for the Python cross-checks.
// One request per line, one answer line each (numbers with 17 significant digits):
//   stumpff <psi>                        -> c0 .. c5
//   prop <x y z vx vy vz> <dt> <mu>      -> ok <x y z vx vy vz> | fail <last chi>
//   stm <x y z vx vy vz> <dt> <mu>       -> ok <state> <Phi row-major, 36> | fail <last chi>
//   lambert <r1 (3)> <r2 (3)> <max_it> <dt> <mu> <tol>
//                                        -> ok <z dfdz A sin r1 r2 it> <v1 (3)> <v2 (3)>
//                                         | degenerate | notconverged <it> <z> | negativey
#include "vornalis/orbits/lambert.hpp"
#include "vornalis/orbits/two_body.hpp"

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

namespace {

using vornalis::Vec3;
using J = tavik::Jet1<6>;

void put(double x) { std::printf(" %.17g", x); }

void answer(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "stumpff") {
    double psi = 0;
    in >> psi;
    const auto c = vornalis::stumpff_functions(psi);
    std::printf("ok");
    for (double v : {c.c0, c.c1, c.c2, c.c3, c.c4, c.c5}) put(v);
  } else if (cmd == "prop" || cmd == "stm") {
    double s[6], dt = 0, mu = 0;
    for (double& v : s) in >> v;
    in >> dt >> mu;
    if (cmd == "prop") {
      const auto out = vornalis::propagate_two_body_vectors<double>({s[0], s[1], s[2]}, {s[3], s[4], s[5]}, dt, mu);
      if (!out) {
        std::printf("fail");
        put(std::get<vornalis::KeplerError::NonConvergence>(out.error().value).residual);
      } else {
        std::printf("ok");
        for (double v : out->position) put(v);
        for (double v : out->velocity) put(v);
      }
    } else {
      Vec3<J> r, v;
      for (std::size_t k = 0; k < 3; ++k) {
        r[k] = J::variable(s[k], k);
        v[k] = J::variable(s[k + 3], k + 3);
      }
      const auto out = vornalis::propagate_two_body_vectors<J>(r, v, J(dt), mu);
      if (!out) {
        std::printf("fail");
        put(std::get<vornalis::KeplerError::NonConvergence>(out.error().value).residual);
      } else {
        std::printf("ok");
        for (const J& x : out->position) put(x.value());
        for (const J& x : out->velocity) put(x.value());
        for (const J& x : out->position)
          for (double d : x.gradient()) put(d);
        for (const J& x : out->velocity)
          for (double d : x.gradient()) put(d);
      }
    }
  } else if (cmd == "lambert") {
    Vec3<double> r1, r2;
    unsigned max_it = 0;
    double dt = 0, mu = 0, tol = 0;
    for (double& v : r1) in >> v;
    for (double& v : r2) in >> v;
    in >> max_it >> dt >> mu >> tol;
    const auto sol = vornalis::lambert_solve(r1, r2, max_it, dt, mu, tol);
    const auto vel = vornalis::lambert_velocities(r1, r2, max_it, dt, mu, tol);
    const auto& err = sol ? (vel ? vornalis::LambertError{} : vel.error()) : sol.error();
    if (sol && vel) {
      std::printf("ok");
      for (double v : {sol->z, sol->dfdz, sol->a, sol->sin_dnu, sol->r1, sol->r2, double(sol->iterations)}) put(v);
      for (double v : vel->v1) put(v);
      for (double v : vel->v2) put(v);
    } else if (const auto* nc = std::get_if<vornalis::LambertError::NotConverged>(&err.value)) {
      std::printf("notconverged");
      put(double(nc->iterations));
      put(nc->z);
    } else if (std::holds_alternative<vornalis::LambertError::NegativeY>(err.value)) {
      std::printf("negativey");
    } else {
      std::printf("degenerate");
    }
  } else {
    std::printf("error unknown command %s", cmd.c_str());
  }
  std::printf("\n");
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) answer(line);
  return 0;
}
