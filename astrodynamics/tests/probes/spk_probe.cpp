// Answers SPK requests for the Python cross-checks, one line per request:
//   load <path> [<path> ...]     load the first file, merge the others in order;
//                                answers "ok" or the load error's message
//   states <target> <center> <mjd_tdb> ...
//                                six numbers per epoch (km, km/s), or "error: "
//                                with the lookup error, or "stop: " with an
//                                internal stop, for the first epoch that fails
//   record <target> <center> <mjd_tdb>
//                                MID, RADIUS and the x, y, z coefficients of the
//                                covering record of the pair's first segment
// Numbers print with 17 significant digits so that they read back exactly.
#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "vornalis/core/internal_stop.hpp"
#include "vornalis/development_ephemeris/spk.hpp"

namespace {

using vornalis::SpkCollection;

std::expected<SpkCollection, std::string> load_path(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::system_category().message(errno));
  auto loaded = SpkCollection::load(fd);
  if (!loaded) return std::unexpected(loaded.error().message());
  return std::move(*loaded);
}

std::string answer(std::optional<SpkCollection>& kernels, std::istringstream& in) {
  std::string verb;
  in >> verb;
  if (verb == "load") {
    std::string path;
    std::optional<SpkCollection> merged;
    while (in >> path) {
      auto loaded = load_path(path);
      if (!loaded) return loaded.error();
      if (merged)
        merged->merge(std::move(*loaded));
      else
        merged = std::move(*loaded);
    }
    kernels = std::move(merged);
    return "ok";
  }
  if (!kernels) return "no kernel loaded";
  std::int32_t target = 0, center = 0;
  in >> target >> center;
  std::string out;
  if (verb == "states") {
    std::string token;
    while (in >> token) {
      const double mjd = std::strtod(token.c_str(), nullptr);
      const auto state = kernels->state(target, center, mjd);
      if (!state) return "error: " + state.error().message();
      for (double v : *state) out += fmt::format("{:.17g} ", v);
    }
  } else if (verb == "record") {
    std::string token;
    in >> token;
    const SpkCollection::Map::mapped_type* list = kernels->find(target, center);
    if (list == nullptr) return "no such pair";
    const auto rec = list->segments.front()->resolve_record(std::strtod(token.c_str(), nullptr));
    out = fmt::format("{:.17g} {:.17g}", rec.mid, rec.radius);
    for (const auto axis : {rec.x, rec.y, rec.z})
      for (double c : axis) out += fmt::format(" {:.17g}", c);
  } else {
    return "unknown request " + verb;
  }
  return out;
}

}  // namespace

int main() {
  std::optional<SpkCollection> kernels;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    try {
      std::cout << answer(kernels, in) << '\n';
    } catch (const vornalis::InternalStop& stop) {
      std::cout << "stop: " << stop.what() << '\n';
    }
  }
  return 0;
}
