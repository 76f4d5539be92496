// The error of a kernel state lookup: the pair has segments but none covers the
// epoch, or no chain of segments reaches the solar-system barycentre.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace vornalis {

struct SpkError {
  struct EpochOutOfRange {
    double mjd_tdb;
    std::int32_t target;
    std::int32_t center;
    friend bool operator==(const EpochOutOfRange&, const EpochOutOfRange&) = default;
  };
  struct NoPath {
    std::int32_t target;
    std::int32_t center;
    friend bool operator==(const NoPath&, const NoPath&) = default;
  };
  std::variant<EpochOutOfRange, NoPath> value;

  // "No SPK segment covers epoch MJD TDB 60000.5 for target=399, center=3"
  std::string message() const;
  // The case and field names: "NoPath { target: 399, center: 0 }".
  std::string debug() const;

  friend bool operator==(const SpkError&, const SpkError&) = default;
};

}  // namespace vornalis
