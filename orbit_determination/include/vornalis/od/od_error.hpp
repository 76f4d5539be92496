// The error of orbit determination. Stages wrap their causes in it and its
// text reaches the user; the fit stages add their own cases.
#pragma once

#include <string>
#include <variant>

namespace vornalis {

struct OdError {
  // An input row could not become an observation; the cause's text.
  struct ObservationConversion {
    std::string text;
    friend bool operator==(const ObservationConversion&, const ObservationConversion&) = default;
  };
  // A prediction could not be made or set up; the cause's text.
  struct EphemerisGeneration {
    std::string text;
    friend bool operator==(const EphemerisGeneration&, const EphemerisGeneration&) = default;
  };
  std::variant<ObservationConversion, EphemerisGeneration> value;

  // "observation conversion failed: ...", "ephemeris generation failed: ...".
  std::string message() const;

  friend bool operator==(const OdError&, const OdError&) = default;
};

}  // namespace vornalis
