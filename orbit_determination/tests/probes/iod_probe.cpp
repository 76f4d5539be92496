// Initial-orbit methods for the Python cross-checks. One request per line, one
// answer line each; numbers in either direction as strtod reads them and %a
// writes them (no digit lost).
//   prop9 <mjd> <UTC|TDB> <x y z vx vy vz> <dt>
//       -> ok <mjd_out> <state 6> <d state / d (state, dt): 6 rows of 7> | fail <iterations> <chi>
//   gauss <ra 3> <dec 3> <t 3> <R 9> <max_iterations> <tolerance> <gm>
//       -> ok <state 6> <iterations> <converged> | err <code> <message>
//   gauss_roots <as gauss>  -> ok <k> (<state 6> <iterations> <converged>) k times: the other roots' solutions
//   triplets <span> <attempts> <n> <ra n> <dec n> <epochs n>  -> ok <i j k>...
//   lagrange <r 3> <v 3> <p 3>  -> ok <f> <g>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "vornalis/iod/gauss.hpp"
#include "vornalis/iod/two_body_jet.hpp"

namespace {

using J = tavik::Jet1<9>;
using vornalis::Vec3;

void put(double x) { std::printf(" %a", x); }

double num(std::istringstream& in) {
  std::string token;
  in >> token;
  return std::strtod(token.c_str(), nullptr);
}

Vec3<double> vec(std::istringstream& in) {
  Vec3<double> v;
  for (double& x : v) x = num(in);
  return v;
}

void error(const vornalis::IodError& e) { std::printf("err %d %s", int(e.code()), e.message().c_str()); }

void answer(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "prop9") {
    vornalis::CartesianState<J> s;
    s.epoch.mjd = num(in);
    std::string scale;
    in >> scale;
    s.epoch.scale = scale == "UTC" ? vornalis::TimeScale::UTC : vornalis::TimeScale::TDB;
    for (std::size_t k = 0; k < 3; ++k) s.position[k] = J::variable(num(in), k);
    for (std::size_t k = 0; k < 3; ++k) s.velocity[k] = J::variable(num(in), k + 3);
    const J dt = J::variable(num(in), 6);
    const auto out = vornalis::propagate_two_body_jet(s, dt);
    if (!out) {
      const auto& e = std::get<vornalis::KeplerError::NonConvergence>(out.error().value);
      std::printf("fail %u", e.iterations);
      put(e.residual);
    } else {
      std::printf("ok");
      put(out->epoch.mjd);
      for (const J& x : out->position) put(x.value());
      for (const J& x : out->velocity) put(x.value());
      for (const auto* part : {&out->position, &out->velocity})
        for (const J& x : *part)
          for (std::size_t j = 0; j < 7; ++j) put(x.gradient(j));
    }
  } else if (cmd == "gauss" || cmd == "gauss_roots") {
    std::array<double, 3> ra, dec, t;
    for (double& x : ra) x = num(in);
    for (double& x : dec) x = num(in);
    for (double& x : t) x = num(in);
    std::array<Vec3<double>, 3> big_r;
    for (auto& r : big_r) r = vec(in);
    vornalis::GaussConfig config;
    config.max_iterations = static_cast<std::uint64_t>(num(in));
    config.tolerance = num(in);
    const double gm = num(in);
    const auto put_solution = [&](const vornalis::GaussSolution& s) {
      for (double x : s.state.position) put(x);
      for (double x : s.state.velocity) put(x);
      std::printf(" %llu %d", static_cast<unsigned long long>(s.iterations), s.converged ? 1 : 0);
    };
    if (cmd == "gauss_roots") {
      const auto others = vornalis::gauss_iod_other_roots(ra, dec, t, big_r, config, gm);
      std::printf("ok %zu", others.size());
      for (const auto& s : others) put_solution(s);
    } else if (const auto out = vornalis::gauss_iod(ra, dec, t, big_r, config, gm); !out) {
      error(out.error());
    } else {
      std::printf("ok");
      put_solution(*out);
    }
  } else if (cmd == "triplets") {
    const double span = num(in);
    const auto attempts = static_cast<std::uint64_t>(num(in));
    const auto n = static_cast<std::size_t>(num(in));
    std::vector<double> ra(n), dec(n), t(n);
    for (auto* v : {&ra, &dec, &t})
      for (double& x : *v) x = num(in);
    std::printf("ok");
    for (const auto& tr : vornalis::select_iod_triplets(ra, dec, t, span, attempts))
      std::printf(" %llu %llu %llu", static_cast<unsigned long long>(tr[0]), static_cast<unsigned long long>(tr[1]),
                  static_cast<unsigned long long>(tr[2]));
  } else if (cmd == "lagrange") {
    const Vec3<double> r = vec(in), v = vec(in), p = vec(in);
    const auto [f, g] = vornalis::lagrange_coefficients(r, v, p);
    std::printf("ok");
    put(f);
    put(g);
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
