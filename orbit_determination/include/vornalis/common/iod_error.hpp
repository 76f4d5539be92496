// The one error of initial orbit determination: every method and the entry
// report through it, and its text reaches the user after "IOD failed: ".
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "vornalis/coordinates/origin.hpp"

namespace vornalis {

struct IodError {
  struct DegenerateGeometry {
    friend bool operator==(const DegenerateGeometry&, const DegenerateGeometry&) = default;
  };
  struct NoPositiveRoot {
    friend bool operator==(const NoPositiveRoot&, const NoPositiveRoot&) = default;
  };
  struct NegativeSlantRange {
    friend bool operator==(const NegativeSlantRange&, const NegativeSlantRange&) = default;
  };
  struct FgNotConverged {
    std::uint64_t iterations;
    friend bool operator==(const FgNotConverged&, const FgNotConverged&) = default;
  };
  // The message of the failed two-body propagation.
  struct UniversalAnomalyFailed {
    std::string text;
    friend bool operator==(const UniversalAnomalyFailed&, const UniversalAnomalyFailed&) = default;
  };
  struct TooFewObservations {
    std::uint64_t got;
    friend bool operator==(const TooFewObservations&, const TooFewObservations&) = default;
  };
  struct AllMethodsFailed {
    std::string text;
    friend bool operator==(const AllMethodsFailed&, const AllMethodsFailed&) = default;
  };
  struct InsufficientCurvature {
    double snr;
    double threshold;
    double arc_days;
    std::uint64_t n_obs;
    friend bool operator==(const InsufficientCurvature&, const InsufficientCurvature&) = default;
  };
  struct PoorlyConstrained {
    double ratio;
    double sigma_a;  // AU
    double abs_a;    // AU
    double threshold;
    friend bool operator==(const PoorlyConstrained&, const PoorlyConstrained&) = default;
  };
  struct TwoBodyRefinementFailed {
    std::string text;
    friend bool operator==(const TwoBodyRefinementFailed&, const TwoBodyRefinementFailed&) = default;
  };
  struct OriginConfigMismatch {
    Origin required;
    Origin gauss_origin;
    Origin herget_origin;
    friend bool operator==(const OriginConfigMismatch&, const OriginConfigMismatch&) = default;
  };
  // The alternatives in the order of their codes 0 to 10.
  std::variant<DegenerateGeometry, NoPositiveRoot, NegativeSlantRange, FgNotConverged, UniversalAnomalyFailed,
               TooFewObservations, AllMethodsFailed, InsufficientCurvature, PoorlyConstrained,
               TwoBodyRefinementFailed, OriginConfigMismatch>
      value;

  // 0 to 10, the position of the case above.
  std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(value.index()); }
  // "negative slant range: object behind observer", "need at least 3 observations, got 2", ...
  std::string message() const;

  friend bool operator==(const IodError&, const IodError&) = default;
};

}  // namespace vornalis
