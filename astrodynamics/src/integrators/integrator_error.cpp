/*
 * Turns an integrator error into text in two forms: message writes a sentence that explains the
 * failure, and debug writes the alternative's name with its fields. Both visit the value variant
 * with one lambda per alternative, so a new alternative needs a lambda in each or the visit does
 * not compile. message chooses the number format field by field, while debug leaves floating-point
 * values to format_debug.
 */
#include "vornalis/integrators/integrator_error.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/debug_render.hpp"
#include "vornalis/core/format.hpp"

namespace vornalis {
using detail::Overloaded;

namespace {

// Shortest round-trip mantissa in exponent form, whatever the magnitude:
// 1e-13, 2.5e-13, 1e0, -3.2e20.
// NOTE: the step is always written in exponent form (as the integrators
// describe it), not in the debug form that switches to plain digits from 1e-4
// up; the two agree for every step below 1e-4 days, the floor's range.
std::string format_shortest_exp(double x) {
  // NaN and infinity must leave here, because the code below relies on an 'e' in the text and
  // to_chars writes none for them.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // The shortest scientific form of a double takes at most 24 characters, as in
  // -2.2250738585072014e-308, so the conversion cannot run out of room.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string text(buf, res.ptr);
  const std::size_t e = text.find('e');
  std::string out = text.substr(0, e + 1);
  // to_chars writes a signed exponent of at least two digits. 2.5e-05 keeps its minus, loses the
  // zero and becomes 2.5e-5; 1e+00 loses the plus and one zero and becomes 1e0, since the loop
  // below stops before the last digit.
  std::size_t pos = e + 1;
  if (text[pos] == '-') out += '-';
  if (text[pos] == '-' || text[pos] == '+') ++pos;
  while (pos + 1 < text.size() && text[pos] == '0') ++pos;
  out += text.substr(pos);
  return out;
}

}  // namespace

std::string IntegratorError::message() const {
  // std::visit needs the same return type from every lambda, so each one has to yield std::string.
  return std::visit(
      Overloaded{
          [](const StepSizeTooSmall& e) {
            // Six decimals of a day resolve about 0.09 s. A failing step can be far shorter and
            // would print as zero that way, hence the exponent form for dt.
            return fmt::format("Step size too small: dt={} at t={}", format_shortest_exp(e.dt), format_fixed(e.t, 6));
          },
          [](const MaxStepsExceeded& e) {
            return fmt::format("Max steps exceeded: {} steps, reached t={}, target t_final={}", e.steps,
                               format_fixed(e.t, 6), format_fixed(e.t_final, 6));
          },
          [](const ForceModel& e) { return "Force model error: " + e.message; },
          [](const WallTimeExceeded& e) {
            // Seconds are rounded to one decimal, so a limit of 0.04 s reads as 0.0s.
            return fmt::format("Wall time exceeded: {}s > {}s limit after {} steps, reached t={}, target t_final={}",
                               format_fixed(e.elapsed, 1), format_fixed(e.limit, 1), e.steps, format_fixed(e.t, 6),
                               format_fixed(e.t_final, 6));
          },
          [](const MissingBodyState& e) {
            return fmt::format("Missing body state for NAIF id {} at t={} (MJD TDB) during origin-switch transform",
                               e.naif_id, format_fixed(e.t, 6));
          },
          [](const NoStepProgress& e) {
            return fmt::format(
                "Invalid integrator settings: dt_initial={} and dt_min={} allow no step of positive length",
                format_debug(e.dt_initial), format_debug(e.dt_min));
          },
          [](const MinStepOutOfRange& e) {
            // The debug form keeps an ordinary bound readable: a dt_max of 100 days appears in
            // plain digits, where the exponent form would give 1e2.
            return fmt::format(
                "Invalid integrator settings: dt_min={} must be a number no larger than the largest step dt_max={}",
                format_debug(e.dt_min), format_debug(e.dt_max));
          },
          [](const FasterThanLight& e) {
            // The limit is literal text, so it does not follow a change to the constant used
            // elsewhere.
            return fmt::format(
                "Speed of light exceeded: {} AU/day at t={}, above c = 173.1446326742403 AU/day; no force a body "
                "undergoes gives that speed",
                format_shortest_exp(e.speed), format_fixed(e.t, 6));
          },
          [](const EstimateAtRounding& e) {
            // The divisor selects the explanation: a positive one means the encounter floor was in
            // force, while zero, a negative value or NaN falls through to the dt_min wording. The
            // fraction and the advice in this text belong together, as 1/16 of 1/1000 is 1/16000,
            // so change both or neither.
            if (e.divisor > 0.0)
              return fmt::format(
                  "Step size too small: dt={} at t={}: the error estimate stayed above epsilon={} on {} steps "
                  "shorter than a sixteenth of a thousandth of the local two-body period, where it is the rounding "
                  "of the accelerations: the encounter step floor of encounter_timescale_divisor {} is too fine to "
                  "carry the run past it; raise epsilon, or lower encounter_timescale_divisor to 16000 or less",
                  format_shortest_exp(e.dt), format_fixed(e.t, 6), format_shortest_exp(e.epsilon), e.steps,
                  format_shortest_exp(e.divisor));
            // The advice is the reverse of a finer floor: a smaller divisor lengthens the
            // encounter floor, which can then lie above dt_min and keep steps out of the range
            // where rounding dominates.
            return fmt::format(
                "Step size too small: dt={} at t={}: the error estimate stayed above epsilon={} on {} steps at "
                "dt_min, where it is the rounding of the accelerations and no shorter step lowers it; raise "
                "epsilon, or lower encounter_timescale_divisor so that the encounter step floor lies above dt_min",
                format_shortest_exp(e.dt), format_fixed(e.t, 6), format_shortest_exp(e.epsilon), e.steps);
          },
          [](const FloorTooCoarse& e) {
            // The error field is printed as a multiple of epsilon, so it must already be a ratio
            // and not an absolute estimate. Three significant digits turn 12.345 into 12.3 and
            // 1234.5 into 1.23e+03. The default of 1000 is literal text as well.
            return fmt::format(
                "Encounter step floor too coarse: dt={} at t={}: no step here may be shorter than the local "
                "encounter time over encounter_timescale_divisor {}, and the error estimate of a step that long is "
                "{:.3g} times epsilon={}; raise encounter_timescale_divisor (1000 by default)",
                format_shortest_exp(e.dt), format_fixed(e.t, 6), format_debug(e.divisor), e.error,
                format_shortest_exp(e.epsilon));
          },
      },
      value);
}

// Doubled braces in these formats produce single ones: a missing body with id 399 starts as
// MissingBodyState { naif_id: 399, t: and then the time. Field names are typed by hand, so
// renaming a member does not change them.
std::string IntegratorError::debug() const {
  return std::visit(
      Overloaded{
          [](const StepSizeTooSmall& e) {
            return fmt::format("StepSizeTooSmall {{ dt: {}, t: {} }}", format_debug(e.dt), format_debug(e.t));
          },
          [](const MaxStepsExceeded& e) {
            return fmt::format("MaxStepsExceeded {{ steps: {}, t: {}, t_final: {} }}", e.steps, format_debug(e.t),
                               format_debug(e.t_final));
          },
          [](const ForceModel& e) { return "ForceModel(" + detail::debug_quoted(e.message) + ")"; },
          [](const WallTimeExceeded& e) {
            return fmt::format("WallTimeExceeded {{ elapsed: {}, limit: {}, steps: {}, t: {}, t_final: {} }}",
                               format_debug(e.elapsed), format_debug(e.limit), e.steps, format_debug(e.t),
                               format_debug(e.t_final));
          },
          [](const MissingBodyState& e) {
            return fmt::format("MissingBodyState {{ naif_id: {}, t: {} }}", e.naif_id, format_debug(e.t));
          },
          [](const NoStepProgress& e) {
            return fmt::format("NoStepProgress {{ dt_initial: {}, dt_min: {} }}", format_debug(e.dt_initial),
                               format_debug(e.dt_min));
          },
          [](const MinStepOutOfRange& e) {
            return fmt::format("MinStepOutOfRange {{ dt_min: {}, dt_max: {} }}", format_debug(e.dt_min),
                               format_debug(e.dt_max));
          },
          [](const FasterThanLight& e) {
            return fmt::format("FasterThanLight {{ speed: {}, t: {} }}", format_debug(e.speed), format_debug(e.t));
          },
          [](const EstimateAtRounding& e) {
            // The divisor is written whatever its sign, which shows which of the two explanations
            // message would choose.
            return fmt::format("EstimateAtRounding {{ dt: {}, t: {}, epsilon: {}, steps: {}, divisor: {} }}",
                               format_debug(e.dt), format_debug(e.t), format_debug(e.epsilon), e.steps,
                               format_debug(e.divisor));
          },
          [](const FloorTooCoarse& e) {
            // Here the error ratio goes through format_debug instead of being cut to three digits
            // as in message.
            return fmt::format("FloorTooCoarse {{ dt: {}, t: {}, epsilon: {}, error: {}, divisor: {} }}",
                               format_debug(e.dt), format_debug(e.t), format_debug(e.epsilon), format_debug(e.error),
                               format_debug(e.divisor));
          },
      },
      value);
}

}  // namespace vornalis
