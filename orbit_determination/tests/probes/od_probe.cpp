// Orbit-fit routines for the Python cross-checks. One request per line, numbers
// as decimal text ("nan" and "inf" included):
//   summarize <n_params> <n_rows> then per row 13 numbers:
//       ra dec chi2 dof selected has_cov c00 c01 c10 c11 has_track along cross
//   -> the 18 fields of the summary in their order
//   force_class <n> then n states of six numbers (AU, AU/day)
//   -> n tier codes
//   output <repr> <gm_sun km^3/s^2> <mjd_tdb> <frame> <n = 6 | 9> then 6 elements (heliocentric
//       Cartesian, AU, AU/day) and the n x n covariance row by row
//   -> output_orbit_transform of a fit result holding them: "ok" then the 6 elements, the 6x6 covariance and
//      (n = 9) the 9x9; or "fail <code> <message>"
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vornalis/determine/seed.hpp"
#include "vornalis/od/fitted_orbit_output.hpp"
#include "vornalis/od/od_result.hpp"

namespace {

using namespace vornalis;

double next(std::istringstream& in) {
  std::string tok;
  if (!(in >> tok)) throw std::runtime_error("request ends early");
  char* end = nullptr;
  const double v = std::strtod(tok.c_str(), &end);
  if (end == tok.c_str() || *end != '\0') throw std::runtime_error("not a number: " + tok);
  return v;
}

std::uint64_t count(std::istringstream& in) { return static_cast<std::uint64_t>(next(in)); }

void summarize(std::istringstream& in) {
  const std::uint64_t n_params = count(in);
  std::vector<ResidualRow> rows(count(in));
  for (ResidualRow& r : rows) {
    r.ra_residual = next(in);
    r.dec_residual = next(in);
    r.chi2 = next(in);
    r.dof = count(in);
    r.selected = next(in) != 0.0;
    const bool has_cov = next(in) != 0.0;
    std::array<double, 4> cov;
    for (double& c : cov) c = next(in);
    if (has_cov) r.residual_cov = cov;
    const bool has_track = next(in) != 0.0;
    TrackDecomposition track;
    track.along_track = next(in);
    track.cross_track = next(in);
    if (has_track) r.track = track;
  }
  const ResidualSummary s = summarize_residuals(rows, n_params);
  std::printf("%llu %llu %llu %.17g %llu", static_cast<unsigned long long>(s.num_obs),
              static_cast<unsigned long long>(s.num_selected), static_cast<unsigned long long>(s.num_rejected), s.chi2,
              static_cast<unsigned long long>(s.dof));
  for (const double v : {s.reduced_chi2, s.rms_ra, s.rms_dec, s.rms_combined, s.weighted_rms_ra, s.weighted_rms_dec,
                         s.weighted_rms_combined, s.mean_ra, s.mean_dec, s.std_ra, s.std_dec, s.rms_along_track,
                         s.rms_cross_track})
    std::printf(" %.17g", v);
  std::printf("\n");
}

void force_class(std::istringstream& in) {
  const std::uint64_t n = count(in);
  OrbitState state;
  for (std::uint64_t i = 0; i < n; ++i) {
    for (double& x : state.elements) x = next(in);
    std::printf("%s%d", i == 0 ? "" : " ", static_cast<int>(orbit_force_model_class(state)));
  }
  std::printf("\n");
}

void output(std::istringstream& in) {
  const auto target = static_cast<Representation>(count(in));
  GmTable gm;
  gm.gm_km3_s2[10] = next(in);
  OrbitState state;
  state.origin = Origin::Sun;
  state.epoch = Epoch{next(in), TimeScale::TDB};
  state.frame = static_cast<Frame>(count(in));
  const std::uint64_t n = count(in);
  for (double& x : state.elements) x = next(in);
  std::vector<double> p(n * n);
  for (double& v : p) v = next(in);
  ODResult result;
  result.orbit = *Orbits::create({"o"}, {state});
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) result.covariance[i * 6 + j] = p[i * n + j];
  if (n == 9) {
    std::array<double, 81> wide;
    std::copy(p.begin(), p.end(), wide.begin());
    result.covariance_9x9 = wide;
  }
  auto out = output_orbit_transform(std::move(result), target, gm);
  if (!out) {
    std::printf("fail %d %s\n", static_cast<int>(out.error().code()), out.error().message().c_str());
    return;
  }
  std::printf("ok");
  for (double v : out->orbit.states()[0].elements) std::printf(" %.17g", v);
  for (double v : out->covariance) std::printf(" %.17g", v);
  if (out->covariance_9x9)
    for (double v : *out->covariance_9x9) std::printf(" %.17g", v);
  std::printf("\n");
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    try {
      if (op == "summarize") summarize(in);
      else if (op == "force_class") force_class(in);
      else if (op == "output") output(in);
      else std::printf("error unknown request %s\n", op.c_str());
    } catch (const std::exception& e) {
      std::printf("error %s\n", e.what());
    }
    std::fflush(stdout);
  }
}
