// Re-expressing a batch of per-epoch state and sensitivity records in another
// inertial frame. The batch is the observation planner's; only which of its
// fields turn, and how, is fixed here: the four 3-vectors of every present
// group and the positions and velocities of every present pair of states.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vornalis/coordinates/frame.hpp"

namespace vornalis {

// One state of a pair: position and velocity (turned), epoch and tag (kept).
struct BatchState {
  std::array<double, 6> state{};
  double epoch = 0.0;
  std::uint64_t tag = 0;
  friend bool operator==(const BatchState&, const BatchState&) = default;
};

struct FrameBatch {
  std::array<std::string, 3> ids;                                      // kept
  std::vector<double> values;                                          // kept
  std::vector<std::optional<std::array<double, 12>>> vector_groups;   // four 3-vectors each, turned
  std::vector<std::optional<std::array<BatchState, 2>>> state_pairs;   // turned
  std::optional<std::string> label;                                    // kept
  std::uint64_t value = 0;                                             // set by each rotation
  Frame frame = Frame::ICRF;
  friend bool operator==(const FrameBatch&, const FrameBatch&) = default;
};

struct FrameRotationError {
  struct UnsupportedFrameTransition {
    Frame from;
    Frame to;
    friend bool operator==(const UnsupportedFrameTransition&, const UnsupportedFrameTransition&) = default;
  };
  // Raised by the planner for batches that carry thrust widths; never by
  // `rotate_batch_frame` itself.
  struct WideThrustRotationUnsupported {
    std::uint64_t active_width;
    friend bool operator==(const WideThrustRotationUnsupported&, const WideThrustRotationUnsupported&) = default;
  };
  std::variant<UnsupportedFrameTransition, WideThrustRotationUnsupported> value;

  // "UnsupportedFrameTransition { from: ICRF, to: Galactic }",
  // "WideThrustRotationUnsupported { active_width: 3 }"
  std::string debug() const;

  friend bool operator==(const FrameRotationError&, const FrameRotationError&) = default;
};

// A new batch in `target` with its value field set to `value`; the input is not
// changed. The same frame gives a copy; ICRF <-> EclipticJ2000 turns by the J2000
// obliquity; any other pair is `UnsupportedFrameTransition` {batch frame, target}.
std::expected<FrameBatch, FrameRotationError> rotate_batch_frame(const FrameBatch& batch, Frame target,
                                                                 std::uint64_t value);

}  // namespace vornalis
