// One orientation kernel for the tests that need the Earth's and the Moon's
// body-fixed axes but no motion of them: constant Euler angles over the span,
// so that the body-fixed axes are a fixed rotation of the inertial ones and a
// point at rest on either body keeps its offset from the centre in inertial
// axes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "daf_test_writer.hpp"
#include "vornalis/development_ephemeris/bpc.hpp"

namespace vornalis::testing {

// A binary PCK over [start, start + span] seconds past J2000: ITRF93 (3000)
// from ECLIPJ2000 at angles (0.3, 0.2, 1.7) and the Moon's principal axes
// (31008) from J2000 at (-0.5, 0.4, 2.9). The file is removed once loaded.
inline BpcData constant_orientation(double start, double span) {
  const auto dir = std::filesystem::temp_directory_path() / ("vornalis_orientation_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto words = [&](double a, double b, double c) { return type2_words(start, span, {{{{a}, {b}, {c}}}}); };
  const auto path = dir / "orientation.bpc";
  write_daf(path, "DAF/PCK",
            {{start, start + span, {3000, 17, 2}, words(0.3, 0.2, 1.7)},
             {start, start + span, {31008, 1, 2}, words(-0.5, 0.4, 2.9)}});
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::filesystem::remove_all(dir);
  return BpcData::load(fd).value();
}

}  // namespace vornalis::testing
