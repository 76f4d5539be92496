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
  // A state whose conic closes on a line through the origin (q tiny beside
  // the distance), where the rounding of e moves the state Cometary elements
  // give by more than a part in a billion, through 1 / a = (1 - e) / q.
  struct NearlyRadial {
    bool cometary;  // the set asked for: Cometary, else Keplerian
    double q;       // AU, h^2 / (mu (1 + e))
    double e;
    double r;       // AU, the distance from the origin
    friend bool operator==(const NearlyRadial&, const NearlyRadial&) = default;
  };
  // A state that Keplerian elements cannot hold: half a unit in the last
  // place of each element moves the state they give, together, by more than
  // a part in a billion of its size (e next to 1, or ma next to 2 pi far from
  // perihelion in time), or e rounds to 1.
  struct KeplerianRounding {
    bool by_anomaly;      // ma's rounding moves the state most, else e's
    bool cometary_holds;  // Cometary elements hold the state
    double moved;         // of the state's size; infinite where e rounds to 1
    double e;
    double ma;  // rad
    double r;   // AU, the distance from the origin
    bool given_cometary = false;  // the state comes as Cometary elements, which define it
    friend bool operator==(const KeplerianRounding&, const KeplerianRounding&) = default;
  };
  std::variant<NonConvergence, Parabolic, NearlyRadial, KeplerianRounding> value;

  // "Newton-Raphson did not converge after 1000 iterations (residual: 2.5e-7)"
  std::string message() const;
  // "NonConvergence { iterations: 1000, residual: 2.5e-7 }", "Parabolic"
  std::string debug() const;

  friend bool operator==(const KeplerError&, const KeplerError&) = default;
};

}  // namespace vornalis
