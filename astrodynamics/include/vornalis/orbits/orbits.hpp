// A batch of orbits: identifiers, states of one representation, and optional
// per-orbit records (object designation, non-gravitational model, photometry,
// thrust). Propagation, ephemerides, orbit determination, the orbit files and
// the catalogue queries exchange orbits in this form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vornalis/coordinates/representation.hpp"
#include "vornalis/orbits/thrust.hpp"
#include "vornalis/states/orbit_state.hpp"

namespace vornalis {

// The non-gravitational parameters of one orbit; the force model gives them
// their meaning.
struct NonGravModel {
  enum class Kind : std::uint8_t {
    GModel = 0,               // g(r) with the radial law alpha, r0, m, n, k
    RadialInverseSquare = 1,  // reads only alpha, as a scale factor with A1
  };
  Kind kind = Kind::GModel;
  double alpha = 1.0;
  double r0 = 1.0;  // AU
  double m = 2.0;
  double n = 0.0;
  double k = 0.0;
  std::optional<std::array<double, 9>> covariance;  // 3x3 of A1, A2, A3, row-major
  std::optional<double> dt;                         // time delay, days
  double a1 = 0.0;                                  // AU/day^2
  double a2 = 0.0;
  double a3 = 0.0;

  friend bool operator==(const NonGravModel&, const NonGravModel&) = default;
};

// Absolute magnitude and slope parameters of one photometric system.
struct PhotometricModel {
  enum class System : std::uint8_t { HG = 0, HG1G2 = 1, HG12 = 2 };
  System phot_system = System::HG;
  double h_mag = 0.0;
  double slope1 = 0.0;  // G, G1 or G12
  double slope2 = 0.0;  // G2 (HG1G2 only)
  std::optional<std::array<double, 9>> covariance;  // 3x3 of (h_mag, slope1, slope2)

  friend bool operator==(const PhotometricModel&, const PhotometricModel&) = default;
};

struct OrbitsBuildError {
  struct MixedRepresentation {
    Representation expected;
    Representation got;
    friend bool operator==(const MixedRepresentation&, const MixedRepresentation&) = default;
  };
  struct LengthMismatch {
    std::size_t ids;
    std::size_t coords;
    friend bool operator==(const LengthMismatch&, const LengthMismatch&) = default;
  };
  struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
  };
  std::variant<MixedRepresentation, LengthMismatch, Empty> value;

  // "length mismatch: 3 orbit IDs but 2 coordinates"
  std::string message() const;
  // "LengthMismatch { ids: 3, coords: 2 }"
  std::string debug() const;

  friend bool operator==(const OrbitsBuildError&, const OrbitsBuildError&) = default;
};

// Every column holds one entry per orbit. The states and identifiers are fixed
// once added; the optional columns can be filled in place.
class Orbits {
 public:
  Orbits() = default;

  // One orbit per identifier, all states of the representation of the first.
  // The optional columns start absent.
  static std::expected<Orbits, OrbitsBuildError> create(std::vector<std::string> ids,
                                                        std::vector<OrbitState> states);

  // Appends an orbit with absent optional entries. Refuses a state whose
  // representation differs from that of the first orbit; the batch is then
  // unchanged.
  std::expected<void, OrbitsBuildError> push(std::string id, OrbitState state);

  std::size_t size() const noexcept { return ids_.size(); }
  bool empty() const noexcept { return ids_.empty(); }

  std::span<const std::string> ids() const noexcept { return ids_; }
  std::span<const OrbitState> states() const noexcept { return states_; }
  std::span<const std::optional<std::string>> object_ids() const noexcept { return object_ids_; }
  std::span<std::optional<std::string>> object_ids() noexcept { return object_ids_; }
  std::span<const std::optional<NonGravModel>> non_grav() const noexcept { return non_grav_; }
  std::span<std::optional<NonGravModel>> non_grav() noexcept { return non_grav_; }
  std::span<const std::optional<PhotometricModel>> photometry() const noexcept { return photometry_; }
  std::span<std::optional<PhotometricModel>> photometry() noexcept { return photometry_; }
  std::span<const std::optional<ThrustRecord>> thrust() const noexcept { return thrust_; }
  std::span<std::optional<ThrustRecord>> thrust() noexcept { return thrust_; }

 private:
  std::vector<std::string> ids_;
  std::vector<std::optional<std::string>> object_ids_;
  std::vector<OrbitState> states_;
  std::vector<std::optional<NonGravModel>> non_grav_;
  std::vector<std::optional<PhotometricModel>> photometry_;
  std::vector<std::optional<ThrustRecord>> thrust_;
};

}  // namespace vornalis
