// The failure of two-body propagation: the universal-variable Newton iteration
// did not converge.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace vornalis {

struct KeplerError {
  struct NonConvergence {
    std::uint32_t iterations;
    double residual;  // the last iterate's residual
    friend bool operator==(const NonConvergence&, const NonConvergence&) = default;
  };
  // Keplerian elements with e exactly 1, which the conversion to Cartesian
  // cannot place: q = a (1 - e) is 0 for every finite a.
  struct Parabolic {
    friend bool operator==(const Parabolic&, const Parabolic&) = default;
  };
  std::variant<NonConvergence, Parabolic> value;

  // "Newton-Raphson did not converge after 1000 iterations (residual: 2.5e-7)"
  std::string message() const;
  // "NonConvergence { iterations: 1000, residual: 2.5e-7 }", "Parabolic"
  std::string debug() const;

  friend bool operator==(const KeplerError&, const KeplerError&) = default;
};

}  // namespace vornalis
