// The failure of a state transformation (representation, frame and origin
// changes) and of the GM lookup of an origin.
#pragma once

#include <string>
#include <variant>

#include "vornalis/body_states/spk_translation_error.hpp"
#include "vornalis/coordinates/frame.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/observers/observer_error.hpp"
#include "vornalis/orbits/kepler_error.hpp"

namespace vornalis {

struct TransformError {
  struct Propagation {
    KeplerError error;
    friend bool operator==(const Propagation&, const Propagation&) = default;
  };
  struct Translation {
    SpkTranslationError error;
    friend bool operator==(const Translation&, const Translation&) = default;
  };
  struct UnsupportedFrameRotation {
    Frame from;
    Frame to;
    friend bool operator==(const UnsupportedFrameRotation&, const UnsupportedFrameRotation&) = default;
  };
  struct MissingGravitationalParameter {
    Origin origin;
    friend bool operator==(const MissingGravitationalParameter&, const MissingGravitationalParameter&) = default;
  };
  // An origin change was asked of a transformation that has no kernels.
  struct MissingSPK {
    Origin from;
    Origin to;
    friend bool operator==(const MissingSPK&, const MissingSPK&) = default;
  };
  // An observatory origin whose site the transform cannot place: no
  // observatory registry or Earth orientation at hand (a transform given the
  // kernels only), or a lookup of the site that failed.
  struct Observer {
    ObserverError error;
    friend bool operator==(const Observer&, const Observer&) = default;
  };
  std::variant<Propagation, Translation, UnsupportedFrameRotation, MissingGravitationalParameter, MissingSPK, Observer>
      value;

  // "Unsupported frame rotation: ITRF93 → ICRF"
  std::string message() const;
  // "UnsupportedFrameRotation { from: ITRF93, to: ICRF }", "Propagation(NonConvergence { ... })"
  std::string debug() const;

  friend bool operator==(const TransformError&, const TransformError&) = default;
};

}  // namespace vornalis
