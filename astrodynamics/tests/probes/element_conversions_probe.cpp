// Element conversions for the Python cross-checks. One request per line:
//   <conversion> <e0 .. e5> <mu> <epoch mjd> <UTC|TDB>
// conversions: c2k c2com k2com com2k c2s k2c com2c s2c. The answer line is
//   ok <six elements> <36 Jacobian entries, row-major, from Jet1<6>> <same>
// where <same> is 1 when the jet values equal the plain values bit for bit, or
//   fail <residual> when the two-body propagation did not converge, or
//   refused <message> for Keplerian elements of a parabola (or a state within
//   rounding of one to Keplerian, or of a line through the origin to either
//   set), when both instances refuse it alike.
#include "vornalis/coordinates/element_conversions.hpp"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace {

using vornalis::ElementState;
using J = tavik::Jet1<6>;

template <class T>
std::expected<ElementState<T>, vornalis::KeplerError> convert(const std::string& what, const ElementState<T>& s,
                                                              double mu) {
  if (what == "c2k") return vornalis::cartesian_to_keplerian(s, mu);
  if (what == "c2com") return vornalis::cartesian_to_cometary(s, mu);
  if (what == "k2com") return vornalis::keplerian_to_cometary(s, mu);
  if (what == "com2k") return vornalis::cometary_to_keplerian(s, mu);
  if (what == "c2s") return vornalis::cartesian_to_spherical(s);
  if (what == "k2c") return vornalis::keplerian_to_cartesian(s, mu);
  if (what == "com2c") return vornalis::cometary_to_cartesian(s, mu);
  return vornalis::spherical_to_cartesian(s);
}

void answer(const std::string& line) {
  std::istringstream in(line);
  std::string what, scale;
  ElementState<double> s;
  double mu = 0;
  in >> what;
  for (double& v : s.elements) in >> v;
  in >> mu >> s.epoch.mjd >> scale;
  s.epoch.scale = scale == "UTC" ? vornalis::TimeScale::UTC : vornalis::TimeScale::TDB;
  const auto plain = convert(what, s, mu);
  const auto jet = convert(what, vornalis::seed_jacobian(s), mu);
  if (plain.has_value() != jet.has_value()) {
    std::printf("mismatch: only the %s instance failed\n", plain ? "jet" : "plain");
    return;
  }
  if (!plain) {
    const auto& err = plain.error();
    if (const auto* stuck = std::get_if<vornalis::KeplerError::NonConvergence>(&err.value))
      std::printf("fail %.17g\n", stuck->residual);
    else
      std::printf("refused %s\n", err.message().c_str());
    return;
  }
  std::printf("ok");
  for (double v : plain->elements) std::printf(" %.17g", v);
  for (double v : vornalis::jacobian_of(*jet)) std::printf(" %.17g", v);
  const auto values = vornalis::values_of(*jet);
  const bool same = std::memcmp(values.elements.data(), plain->elements.data(), sizeof(double) * 6) == 0 &&
                    values.epoch == plain->epoch && values.epoch == s.epoch;
  std::printf(" %d\n", same ? 1 : 0);
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) answer(line);
  return 0;
}
