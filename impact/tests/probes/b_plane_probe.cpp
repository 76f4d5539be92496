// compute_b_plane and normal_cdf for the Python cross-checks. Numbers travel
// as hexadecimal floats (or anything strtod reads); one request per line:
//   plane <rx ry rz vx vy vz> <gm km3/s2> [cov <36>] [stm <36> p0 <36>]
//     -> "<b.t> <b.r> <|B|> <v_inf> <body radius> <eff radius>" and, with an
//        uncertainty, " <tt> <tr> <rr> <major> <minor> <angle>"
//   cdf <z> ...  -> one value per z
#include <array>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "vornalis/events/impacts/target_plane.hpp"
#include "vornalis/impact/b_plane.hpp"

namespace {

std::string hex(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", x);
  return buf;
}

double number(std::istringstream& in) {
  std::string token;
  in >> token;
  return std::strtod(token.c_str(), nullptr);
}

std::array<double, 36> matrix(std::istringstream& in) {
  std::array<double, 36> m{};
  for (double& x : m) x = number(in);
  return m;
}

std::string answer(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  std::string out;
  if (verb == "cdf") {
    std::string token;
    while (in >> token) out += (out.empty() ? "" : " ") + hex(vornalis::normal_cdf(std::strtod(token.c_str(), nullptr)));
    return out;
  }
  if (verb != "plane") return "error: unknown request";
  std::array<double, 3> r{};
  std::array<double, 3> v{};
  for (double& x : r) x = number(in);
  for (double& x : v) x = number(in);
  const double gm = number(in);
  std::optional<std::array<double, 36>> cov, stm, p0;
  std::string word;
  while (in >> word) {
    if (word == "cov") cov = matrix(in);
    if (word == "stm") stm = matrix(in);
    if (word == "p0") p0 = matrix(in);
  }
  using View = vornalis::Matrix6View;
  const auto view = [](const std::optional<std::array<double, 36>>& m) -> std::optional<View> {
    if (!m) return std::nullopt;
    return View(*m);
  };
  const auto b = vornalis::compute_b_plane(r, v, "Earth", vornalis::Epoch{60000.0, vornalis::TimeScale::TDB}, gm,
                                           std::nullopt, std::nullopt, view(cov), view(stm), view(p0));
  for (const double x : {b.b_dot_t_km, b.b_dot_r_km, b.b_mag_km, b.v_inf_km_s, b.body_radius_km, b.effective_radius_km})
    out += (out.empty() ? "" : " ") + hex(x);
  if (b.covariance)
    for (const double x : {b.covariance->cov_tt_km2, b.covariance->cov_tr_km2, b.covariance->cov_rr_km2,
                           *b.semi_major_3sig_km, *b.semi_minor_3sig_km, *b.ellipse_angle_rad})
      out += " " + hex(x);
  return out;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) std::cout << answer(line) << '\n' << std::flush;
}
