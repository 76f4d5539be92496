// Spherical-harmonic gravity of a non-spherical body: the coefficient set with
// its reference radius and GM, shared read-only between the loaded ephemeris
// data and every dynamical system that attaches it to a perturber.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vornalis/coordinates/frame.hpp"
#include "vornalis/coordinates/origin.hpp"

namespace vornalis {

class BpcData;

// One zonal term of a gravity field: degree n and J_n = -C(n,0) (unnormalized).
struct ZonalTerm {
  std::uint64_t n;
  double j;
};

// Coefficients in triangular storage: (n, m) with 0 <= m <= n at n(n+1)/2 + m,
// (N+1)(N+2)/2 entries per list for max degree N. Immutable once built.
class GravityField {
 public:
  // A zonal field from its J_n terms, given in any order (a repeated degree
  // keeps the later J_n). Every term must have n >= 2: a lower degree stops the
  // build with "J_n requires n >= 2, got n = {}".
  GravityField(std::string name, std::span<const ZonalTerm> terms, double radius_km, double gm_km3_s2);
  GravityField(std::string name, std::initializer_list<ZonalTerm> terms, double radius_km, double gm_km3_s2)
      : GravityField(std::move(name), std::span<const ZonalTerm>(terms.begin(), terms.size()), radius_km,
                     gm_km3_s2) {}

  static constexpr std::size_t index(std::uint64_t n, std::uint64_t m) noexcept {
    return static_cast<std::size_t>(n * (n + 1) / 2 + m);
  }

  const std::string& name() const noexcept { return name_; }
  // Fully normalized C-bar(n,m) and S-bar(n,m).
  std::span<const double> normalized_c() const noexcept { return normalized_c_; }
  std::span<const double> normalized_s() const noexcept { return normalized_s_; }
  // Unnormalized C(n,m) and S(n,m), derived from the normalized lists once, at
  // construction; the harmonic acceleration reads only these.
  std::span<const double> c() const noexcept { return c_; }
  std::span<const double> s() const noexcept { return s_; }
  double radius_km() const noexcept { return radius_km_; }
  double gm_km3_s2() const noexcept { return gm_km3_s2_; }
  std::uint64_t max_degree() const noexcept { return max_degree_; }
  // 0 for a zonal field.
  std::uint64_t max_order() const noexcept { return max_order_; }

 private:
  std::string name_;
  std::vector<double> normalized_c_;
  std::vector<double> normalized_s_;
  std::vector<double> c_;
  std::vector<double> s_;
  double radius_km_;
  double gm_km3_s2_;
  std::uint64_t max_degree_;
  std::uint64_t max_order_;
};

// Ties one field to one perturber of the force model: which degrees and orders
// are summed and how the body is oriented. Owned by its perturber; shares the
// field (and the orientation data, when used) by reference count.
struct HarmonicsAttachment {
  enum class Kind : std::uint8_t {
    FixedPole,  // a constant pole, given in the integration frame
    BodyModel,  // the body's rotation model
  };

  Kind kind = Kind::FixedPole;
  // The integration frame (read for `BodyModel` only).
  Frame frame = Frame::ICRF;
  // The body whose rotation model is used (`BodyModel`).
  Origin body = Origin::SolarSystemBarycenter;
  // Unit vector of the pole in the integration frame (`FixedPole`).
  std::array<double, 3> pole{0.0, 0.0, 1.0};
  std::shared_ptr<const GravityField> field;
  // Highest degree summed: at most the field's max degree.
  std::uint64_t max_degree = 0;
  // Highest order summed: 0 for zonal terms only.
  std::uint64_t max_order = 0;
  // Binary PCK data for the Earth, and for the Moon when present.
  std::shared_ptr<const BpcData> orientation;
};

}  // namespace vornalis
