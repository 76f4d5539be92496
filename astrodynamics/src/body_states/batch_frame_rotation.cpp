/*
 * Rotates a whole batch of vectors and states between ICRF and EclipticJ2000, and renders the
 * error for refused requests. The rotation is picked first, as a function pointer, so an
 * unsupported pair of frames fails before the batch is copied. The same pointer then turns each
 * three-vector of the copy, and the input stays untouched.
 */
#include "vornalis/body_states/batch_frame_rotation.hpp"

#include <fmt/format.h>

#include "core/debug_render.hpp"
#include "vornalis/coordinates/frame_rotation.hpp"

namespace vornalis {
using detail::Overloaded;

std::string FrameRotationError::debug() const {
  return std::visit(Overloaded{
                        [](const UnsupportedFrameTransition& e) {
                          return fmt::format("UnsupportedFrameTransition {{ from: {}, to: {} }}", debug_text(e.from),
                                             debug_text(e.to));
                        },
                        [](const WideThrustRotationUnsupported& e) {
                          return fmt::format("WideThrustRotationUnsupported {{ active_width: {} }}", e.active_width);
                        },
                    },
                    value);
}

namespace {

using Turn = std::array<double, 3> (*)(const std::array<double, 3>&);

void turn_at(double* v, Turn turn) {
  const std::array<double, 3> r = turn({v[0], v[1], v[2]});
  v[0] = r[0];
  v[1] = r[1];
  v[2] = r[2];
}

}  // namespace

std::expected<FrameBatch, FrameRotationError> rotate_batch_frame(const FrameBatch& batch, Frame target,
                                                                 std::uint64_t value) {
  Turn turn = nullptr;
  if (batch.frame != target) {
    if (batch.frame == Frame::ICRF && target == Frame::EclipticJ2000)
      turn = &icrf_to_ecliptic<double>;
    else if (batch.frame == Frame::EclipticJ2000 && target == Frame::ICRF)
      turn = &ecliptic_to_icrf<double>;
    else
      return std::unexpected(
          FrameRotationError{FrameRotationError::UnsupportedFrameTransition{batch.frame, target}});
  }
  FrameBatch out = batch;
  out.value = value;
  out.frame = target;
  // A null turn here means the frames were equal, so the copy differs from the input in `value`
  // alone.
  if (turn == nullptr) return out;
  // The twelve numbers are four three-vectors, starting at 0, 3, 6 and 9; an unset group is
  // skipped.
  for (auto& group : out.vector_groups)
    if (group)
      for (std::size_t k = 0; k < 12; k += 3) turn_at(group->data() + k, turn);
  for (auto& pair : out.state_pairs)
    if (pair)
      for (BatchState& s : *pair) {
        // Both halves take the same turn with no cross term, since the rotation between these
        // frames is constant in time.
        turn_at(s.state.data(), turn);
        turn_at(s.state.data() + 3, turn);
      }
  return out;
}

}  // namespace vornalis
