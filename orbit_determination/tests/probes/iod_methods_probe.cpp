// Herget's method and systematic ranging for the Python cross-checks. One
// request per line: a verb and key=value words, lists comma-separated (any
// form strtod reads; vectors flattened), numbers back as %a.
//   herget_pair ra= dec= t= obs= gm= rho=r1,r2       -> ok <cost> <state 6> | err <code> <message>
//   herget ra= dec= t= obs= gm= [seed=r1,r2] [grid_points= rho_min= rho_max= log_grid= max_range_iterations=
//          max_refinements= max_solutions= duplicate_log_tol=]
//       -> ok <count> then per solution: <lambda_max lambda_min rho1 rho2 chi2 reduced n_obs iterations
//          state 6 converged> | err <code> <message>
//   attributable ra= dec= t= obs= vel=  -> ok <ra dec ra_rate dec_rate t_mid cov 16 R 3 V 3 n arc> | err ...
//   ranging ra= dec= t= obs= vel= gm= [rho_samples= rho_dot_samples= max_reduced_chi2= max_arc_days= a_max=
//          rho_min= rho_max= boundary_grid_points= log_boundary_grid= log_rho_samples=]
//       -> ok <n_evaluated> <n_nodes> <n_admissible> <grid> <lower> <upper> <count> then per sample:
//          <rho rho_dot chi2 reduced state 6> | err <code> <message>
//   iod_ranging ra= dec= t= obs= vel= [same keys]  -> ok <state 6> <rho_first> <rho_last> | err ...
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "vornalis/iod/herget.hpp"
#include "vornalis/systematic_ranging/systematic_ranging.hpp"
#include "../../../astrodynamics/tests/probes/probe_text.hpp"

namespace {

using vornalis::Vec3;
using vornalis::probe::numbers;
using vornalis::probe::Words;

void put(double x) { std::printf(" %a", x); }

std::vector<Vec3<double>> vectors(const std::string& text) {
  const auto flat = numbers(text);
  std::vector<Vec3<double>> out(flat.size() / 3);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = {flat[3 * i], flat[3 * i + 1], flat[3 * i + 2]};
  return out;
}

double number(const Words& w, const std::string& key, double fallback) {
  const auto it = w.find(key);
  return it == w.end() ? fallback : std::strtod(it->second.c_str(), nullptr);
}

void put_state(const vornalis::CartesianState<double>& s) {
  for (double x : s.position) put(x);
  for (double x : s.velocity) put(x);
}

void error(const vornalis::IodError& e) { std::printf("err %d %s", int(e.code()), e.message().c_str()); }

vornalis::SystematicRangingConfig ranging_config(const Words& w) {
  vornalis::SystematicRangingConfig c;
  c.rho_samples = static_cast<std::uint64_t>(number(w, "rho_samples", double(c.rho_samples)));
  c.rho_dot_samples = static_cast<std::uint64_t>(number(w, "rho_dot_samples", double(c.rho_dot_samples)));
  c.max_reduced_chi2 = number(w, "max_reduced_chi2", c.max_reduced_chi2);
  c.max_arc_days = number(w, "max_arc_days", c.max_arc_days);
  c.max_semi_major_axis_au = number(w, "a_max", c.max_semi_major_axis_au);
  c.rho_min_au = number(w, "rho_min", c.rho_min_au);
  c.rho_max_au = number(w, "rho_max", c.rho_max_au);
  c.boundary_grid_points =
      static_cast<std::uint64_t>(number(w, "boundary_grid_points", double(c.boundary_grid_points)));
  c.log_boundary_grid = number(w, "log_boundary_grid", 1.0) != 0.0;
  c.log_rho_samples = number(w, "log_rho_samples", 1.0) != 0.0;
  return c;
}

void answer(const std::string& line) {
  std::string verb;
  const Words w = vornalis::probe::parse(line, verb);
  const auto get = [&](const char* key) { return w.count(key) ? w.at(key) : std::string(); };
  const std::vector<double> ra = numbers(get("ra")), dec = numbers(get("dec")), t = numbers(get("t"));
  const std::vector<Vec3<double>> obs = vectors(get("obs")), vel = vectors(get("vel"));
  const double gm = number(w, "gm", 0.00029591220828411956);
  if (verb == "herget_pair") {
    std::vector<Vec3<double>> u(ra.size());
    for (std::size_t i = 0; i < ra.size(); ++i)
      u[i] = {std::cos(dec[i]) * std::cos(ra[i]), std::cos(dec[i]) * std::sin(ra[i]), std::sin(dec[i])};
    const auto rho = numbers(get("rho"));
    const auto out = vornalis::herget_evaluate_pair(u, ra, dec, rho[0], rho[1], gm, 1e-12, t, obs,
                                                    vornalis::Origin::Sun, 100);
    if (!out) return error(out.error());
    std::printf("ok");
    put(out->cost);
    put_state(out->state);
  } else if (verb == "herget") {
    vornalis::HergetConfig c;
    c.grid_points = static_cast<std::uint64_t>(number(w, "grid_points", double(c.grid_points)));
    c.rho_min_au = number(w, "rho_min", c.rho_min_au);
    c.rho_max_au = number(w, "rho_max", c.rho_max_au);
    c.log_grid = number(w, "log_grid", 1.0) != 0.0;
    c.max_range_iterations =
        static_cast<std::uint64_t>(number(w, "max_range_iterations", double(c.max_range_iterations)));
    c.max_refinements = static_cast<std::uint64_t>(number(w, "max_refinements", double(c.max_refinements)));
    c.max_solutions = static_cast<std::uint64_t>(number(w, "max_solutions", double(c.max_solutions)));
    c.duplicate_log_tol = number(w, "duplicate_log_tol", c.duplicate_log_tol);
    std::optional<std::pair<double, double>> seed;
    if (w.count("seed")) {
      const auto s = numbers(w.at("seed"));
      seed = {s[0], s[1]};
    }
    const auto out = vornalis::herget_iod(ra, dec, t, gm, obs, c, seed);
    if (!out) return error(out.error());
    std::printf("ok %zu", out->size());
    for (const auto& s : *out) {
      for (double x : {s.lambda_max, s.lambda_min, s.rho1, s.rho2, s.chi2, s.reduced_chi2, double(s.n_obs),
                       double(s.iterations)})
        put(x);
      put_state(s.state);
      std::printf(" %d", s.converged ? 1 : 0);
    }
  } else if (verb == "attributable") {
    const auto a = vornalis::compute_attributable(ra, dec, t, obs, vel);
    if (!a) return error(a.error());
    std::printf("ok");
    for (double x : {a->ra, a->dec, a->ra_rate, a->dec_rate, a->epoch.mjd}) put(x);
    for (double x : a->covariance) put(x);
    for (double x : a->observer_position) put(x);
    for (double x : a->observer_velocity) put(x);
    put(double(a->n_obs));
    put(a->arc_days);
  } else if (verb == "ranging") {
    const auto r = vornalis::systematic_ranging(ra, dec, gm, t, obs, vel, ranging_config(w));
    if (!r) return error(r.error());
    std::printf("ok");
    put(double(r->n_evaluated));
    put(double(r->region.rho_grid.size()));
    put(double(r->region.n_admissible));
    for (const auto* v : {&r->region.rho_grid, &r->region.rho_dot_lower, &r->region.rho_dot_upper})
      for (double x : *v) put(x);
    put(double(r->samples.size()));
    for (const auto& s : r->samples) {
      for (double x : {s.rho, s.rho_dot, s.chi2, s.reduced_chi2}) put(x);
      put_state(s.state);
    }
  } else if (verb == "iod_ranging") {
    const auto r = vornalis::iod_systematic_ranging(ra, dec, t, obs, vel, ranging_config(w));
    if (!r) return error(r.error());
    std::printf("ok");
    put_state(r->state);
    put(r->rho_first);
    put(r->rho_last);
  } else {
    std::printf("error unknown verb %s", verb.c_str());
  }
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    answer(line);
    std::printf("\n");
  }
  return 0;
}
