// The failures of ephemeris and radar generation, and of the light-time
// iteration inside it.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "vornalis/development_ephemeris/spk_error.hpp"
#include "vornalis/propagation/propagation_error.hpp"

namespace vornalis {

struct LightTimeError {
  struct NotConverged {
    std::uint64_t iterations;
    double residual_days;
    friend bool operator==(const NotConverged&, const NotConverged&) = default;
  };
  // The target's trajectory could not be evaluated at a light-time epoch.
  struct Propagation {
    std::string text;
    friend bool operator==(const Propagation&, const Propagation&) = default;
  };
  std::variant<NotConverged, Propagation> value;

  // "light-time failed to converge after 10 iterations (residual = 1.234e-3 days)"
  std::string message() const;
  std::string debug() const;

  friend bool operator==(const LightTimeError&, const LightTimeError&) = default;
};

struct EphemerisError {
  struct Propagation {
    PropagationError error;
    friend bool operator==(const Propagation&, const Propagation&) = default;
  };
  struct Aberration {
    LightTimeError error;
    friend bool operator==(const Aberration&, const Aberration&) = default;
  };
  struct Spk {
    SpkError error;
    friend bool operator==(const Spk&, const Spk&) = default;
  };
  struct ThreadPool {
    std::string text;
    friend bool operator==(const ThreadPool&, const ThreadPool&) = default;
  };
  std::variant<Propagation, Aberration, Spk, ThreadPool> value;

  // "aberration error: propagation failed during light-time correction: ..."
  std::string message() const;
  std::string debug() const;

  friend bool operator==(const EphemerisError&, const EphemerisError&) = default;
};

}  // namespace vornalis
