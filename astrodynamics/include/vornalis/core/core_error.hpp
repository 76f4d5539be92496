// The core's error at the C boundary: what the conversions of C records, the
// context constructors and the file operations report.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "vornalis/coordinates/transform_error.hpp"
#include "vornalis/data/data_error.hpp"

namespace vornalis {

struct CoreError {
  struct Transform {
    TransformError error;
    friend bool operator==(const Transform&, const Transform&) = default;
  };
  // The operating system's description of an I/O failure.
  struct Io {
    std::string description;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Daf {
    DafError error;
    friend bool operator==(const Daf&, const Daf&) = default;
  };
  struct Tpc {
    TpcError error;
    friend bool operator==(const Tpc&, const Tpc&) = default;
  };
  struct InvalidArgument {
    std::string text;
    friend bool operator==(const InvalidArgument&, const InvalidArgument&) = default;
  };
  struct Propagation {
    std::string text;
    friend bool operator==(const Propagation&, const Propagation&) = default;
  };
  // An automatic uncertainty configuration whose second-order and mixture
  // thresholds differ: the interface's automatic method has one value for both.
  struct UnrepresentableAutoBand {
    double threshold_second;
    double threshold_mixture;
    friend bool operator==(const UnrepresentableAutoBand&, const UnrepresentableAutoBand&) = default;
  };
  // An automatic configuration whose sigma-point fallback is not n_sigma 1.0
  // with 8 samples per plane.
  struct UnrepresentableAutoSigmaPoint {
    double n_sigma;
    std::uint64_t samples_per_plane;
    friend bool operator==(const UnrepresentableAutoSigmaPoint&, const UnrepresentableAutoSigmaPoint&) = default;
  };
  std::variant<Transform, Io, Daf, Tpc, InvalidArgument, Propagation, UnrepresentableAutoBand,
               UnrepresentableAutoSigmaPoint>
      value;

  // "Invalid argument: unknown frame code: 3"
  std::string message() const;
  std::string debug() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;
};

}  // namespace vornalis
