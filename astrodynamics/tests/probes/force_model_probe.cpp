// Rotation models, harmonic gravity and perturber states for the Python
// cross-checks. Numbers go both ways as hexadecimal floats, so that they
// arrive bit for bit. One request per line, one answer line each:
//   era <mjd>                       -> Earth rotation angle
//   prec <mjd>                      -> zeta z theta
//   earth <mjd>                     -> the 9 entries of the built-in Earth rotation
//   iau <origin code> <mjd>         -> the 9 entries of the IAU orientation, or "error: ..."
//   field <R> <mu> <u> <mm> <x> <y> <z> <count> <C...> <S...>
//                                   -> the body-fixed harmonic acceleration
//   cache <spk> <tpc> <tier> <frame code> <mjd>
//                                   -> per cached body: "<naif> <x y z vx vy vz> <same>",
//                                      joined by " ; ", where <same> is 1 when the state
//                                      equals the sum of direct link lookups bit for bit
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vornalis/dynamics/forces/gravity/spherical_harmonics.hpp"
#include "vornalis/integrators/system.hpp"

#include "probe_text.hpp"

namespace {

using namespace vornalis;
using namespace vornalis::probe;

double read(std::istream& in) {
  std::string token;
  in >> token;
  return std::strtod(token.c_str(), nullptr);
}

Origin origin_of_code(int code) {
  switch (code) {
    case 0: return Origin::SolarSystemBarycenter;
    case 1: return Origin::Sun;
    case 2: return Origin::Mercury;
    case 3: return Origin::Venus;
    case 4: return Origin::Earth;
    case 5: return Origin::Moon;
    case 6: return Origin::MarsBarycenter;
    case 7: return Origin::JupiterBarycenter;
    case 8: return Origin::SaturnBarycenter;
    case 9: return Origin::UranusBarycenter;
    case 10: return Origin::NeptuneBarycenter;
    case 11: return Origin::PlutoBarycenter;
    case 12: return Origin::asteroid(1);
    default: return Origin::observatory('5', '0', '0');
  }
}

std::string cache_answer(std::istream& in) {
  static std::map<std::string, std::unique_ptr<EphemerisData>> loaded;
  std::string spk, tpc;
  in >> spk >> tpc;
  int tier = 0, frame = 0;
  in >> tier >> frame;
  const double mjd = read(in);
  auto& data = loaded[spk + "|" + tpc];
  if (!data) {
    auto d = EphemerisData::from_files(spk, tpc);
    if (!d) return "error: " + d.error().message();
    data = std::make_unique<EphemerisData>(std::move(*d));
    register_builtin_earth_zonals(*data);
  }
  auto built = build_dynamical_system(*data, static_cast<std::uint8_t>(tier), static_cast<Frame>(frame));
  if (!built) return "error: " + built.error().message();
  DynamicalSystem& s = *built;
  PerturberStateCache cache;
  if (auto r = cache.fill(s, mjd); !r) return "error: " + r.error().message();
  const PerturberStateCache::Slot& slot = *cache.find_slot(mjd);
  std::string out;
  const auto add = [&](const Perturber& p) {
    const auto direct = system_body_state(s, p.body, mjd);
    const auto& pos = slot.position[p.cache_column];
    const auto& vel = cache.velocity(slot, p.cache_column);
    const bool same = direct && direct->position == pos && direct->velocity == vel;
    const double state[6] = {pos[0], pos[1], pos[2], vel[0], vel[1], vel[2]};
    out += (out.empty() ? "" : " ; ") + std::to_string(p.body.naif_id()) + " " + join(state, 6) + (same ? " 1" : " 0");
  };
  for (const Perturber& p : s.perturbers) {
    add(p);
    for (const Perturber& sat : p.satellites) add(sat);
  }
  return out;
}

std::string answer(const std::string& line) {
  std::istringstream in(line);
  std::string what;
  in >> what;
  if (what == "era") return hex(earth_rotation_angle(read(in)));
  if (what == "prec") {
    const PrecessionAngles p = earth_precession_angles(read(in));
    const double v[3] = {p.zeta, p.z, p.theta};
    return join(v, 3);
  }
  if (what == "earth") return join(builtin_earth_rotation(read(in)).data(), 9);
  if (what == "iau") {
    int code = 0;
    in >> code;
    const auto c = iau_body_orientation(origin_of_code(code), read(in));
    if (!c) return "error: NoRotationModel";
    return join(c->data(), 9);
  }
  if (what == "field") {
    const double radius = read(in), mu = read(in);
    std::uint64_t u = 0, mm = 0;
    in >> u >> mm;
    const std::array<double, 3> position{read(in), read(in), read(in)};
    std::size_t count = 0;
    in >> count;
    std::vector<double> c(count), s(count);
    for (double& v : c) v = read(in);
    for (double& v : s) v = read(in);
    const auto a = harmonic_field_acceleration<double>(c, s, radius, mu, u, mm, position);
    return join(a.data(), 3);
  }
  if (what == "cache") return cache_answer(in);
  return "error: unknown request";
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    try {
      std::cout << answer(line) << '\n';
    } catch (const std::exception& e) {
      std::cout << "error: " << e.what() << '\n';
    }
  }
}
