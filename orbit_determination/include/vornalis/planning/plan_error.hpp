// The failures of observation planning, one case per failure with its text.
#pragma once

#include <string>
#include <variant>

#include "vornalis/coordinates/frame.hpp"
#include "vornalis/coordinates/origin.hpp"

namespace vornalis {

// Carries the reason a planning call failed as one value, the error side of the std::expected
// results that the plan evaluation and its optical and radar predictors return. Exactly one case
// is held at a time; cases with fields keep the details of that failure, while the empty ones say
// everything by their type.
struct PlanError {
  struct ObserverConstruction {
    std::string code;
    std::string cause;
    friend bool operator==(const ObserverConstruction&, const ObserverConstruction&) = default;
  };
  struct EphemerisGeneration {
    std::string cause;
    friend bool operator==(const EphemerisGeneration&, const EphemerisGeneration&) = default;
  };
  // An empty case still needs its own equality, because comparing the variant requires it of every
  // alternative; two values of this type always compare equal.
  struct NoCovariance {
    friend bool operator==(const NoCovariance&, const NoCovariance&) = default;
  };
  struct SingularPrior {
    friend bool operator==(const SingularPrior&, const SingularPrior&) = default;
  };
  struct SingularInformation {
    friend bool operator==(const SingularInformation&, const SingularInformation&) = default;
  };
  // `chain` is a frame's debug name, or a frame rotation failure in debug form.
  struct FrameMismatch {
    std::string chain;
    Frame prior = Frame::ICRF;
    friend bool operator==(const FrameMismatch&, const FrameMismatch&) = default;
  };
  struct OriginMismatch {
    // Both origins start out equal, so whoever builds this case must set them for it to describe a
    // mismatch.
    Origin chain = Origin::SolarSystemBarycenter;
    Origin prior = Origin::SolarSystemBarycenter;
    friend bool operator==(const OriginMismatch&, const OriginMismatch&) = default;
  };
  struct RadarPredictionUnavailable {
    std::string station;
    friend bool operator==(const RadarPredictionUnavailable&, const RadarPredictionUnavailable&) = default;
  };
  struct InvalidRadarSpec {
    std::string text;
    friend bool operator==(const InvalidRadarSpec&, const InvalidRadarSpec&) = default;
  };
  struct NoObservations {
    friend bool operator==(const NoObservations&, const NoObservations&) = default;
  };
  // The first alternative is also the default, so a default-constructed error holds
  // ObserverConstruction with empty strings; reordering the list changes that.
  std::variant<ObserverConstruction, EphemerisGeneration, NoCovariance, SingularPrior, SingularInformation,
               FrameMismatch, OriginMismatch, RadarPredictionUnavailable, InvalidRadarSpec, NoObservations>
      value;

  std::string message() const;
  friend bool operator==(const PlanError&, const PlanError&) = default;
};

}  // namespace vornalis
