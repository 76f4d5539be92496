// The text side of the probes the Python cross-checks drive: numbers travel as
// hexadecimal floats so that no digit is lost either way, a request is a verb
// followed by key=value words, vectors are comma-separated.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vornalis/coordinates/origin.hpp"
#include "vornalis/dynamics/forces/gravity/spherical_harmonics.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"

namespace vornalis::probe {

inline std::string hex(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", x);
  return buf;
}

inline std::string join(const double* v, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + hex(v[i]);
  return out;
}

inline std::vector<double> numbers(const std::string& text) {
  std::vector<double> out;
  std::stringstream in(text);
  std::string token;
  while (std::getline(in, token, ',')) out.push_back(std::strtod(token.c_str(), nullptr));
  return out;
}

inline Origin origin_of(double naif) {
  const auto o = origin_from_naif_id(static_cast<std::int32_t>(naif));
  if (!o) throw std::runtime_error("unknown NAIF id");
  return *o;
}

// One number from a whitespace-separated stream; strtod reads every form
// Python writes (repr digits, "nan", "inf", hex floats). False at the end of
// the line or on a token that is not wholly a number.
inline bool read(std::istringstream& in, double& x) {
  std::string token;
  if (!(in >> token)) return false;
  char* end = nullptr;
  x = std::strtod(token.c_str(), &end);
  return end != token.c_str() && *end == '\0';
}

inline bool read_state(std::istringstream& in, std::array<double, 3>& r, std::array<double, 3>& v) {
  return read(in, r[0]) && read(in, r[1]) && read(in, r[2]) && read(in, v[0]) && read(in, v[1]) && read(in, v[2]);
}

using Words = std::map<std::string, std::string>;

inline Words parse(const std::string& line, std::string& verb) {
  Words words;
  std::istringstream in(line);
  in >> verb;
  std::string word;
  while (in >> word) {
    const auto eq = word.find('=');
    words[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return words;
}

// An SPK kernel and a text PCK with the built-in Earth zonal field, as the
// real-kernel probes use them; a failure to load is thrown with its message.
inline std::unique_ptr<EphemerisData> load_ephemeris(const std::string& spk, const std::string& tpc) {
  auto d = EphemerisData::from_files(spk, tpc);
  if (!d) throw std::runtime_error(d.error().message());
  auto data = std::make_unique<EphemerisData>(std::move(*d));
  register_builtin_earth_zonals(*data);
  return data;
}

}  // namespace vornalis::probe
