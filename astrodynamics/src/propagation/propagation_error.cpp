/*
 * Turns propagation errors into text in two forms: a sentence for the user and a structured
 * rendering that names the error kind and its fields. Both visit the same variant with one lambda
 * for each alternative and no catch-all, so a new alternative does not compile until both forms
 * handle it. Nested errors are rendered by their own method of the same form.
 */
#include "vornalis/propagation/propagation_error.hpp"

#include <fmt/format.h>

#include "core/debug_render.hpp"

namespace vornalis {
using detail::debug_quoted;
using detail::Overloaded;

// For the sensitivity flag under a sampling method this reads: diagnostic `sensitivity` requires
// Jet1 or higher (AD-based propagation); the selected uncertainty method does not produce it.
std::string DiagnosticsError::message() const {
  return fmt::format("diagnostic `{}` requires {}; the selected uncertainty method does not produce it", diagnostic,
                     required_class);
}

// The doubled braces are fmt escapes and print as single ones.
std::string DiagnosticsError::debug() const {
  return fmt::format("DiagnosticsError {{ diagnostic: {}, required_class: {} }}", debug_quoted(diagnostic),
                     debug_quoted(required_class));
}

// All branches must return the same type, which is why the bare literal is wrapped in std::string.
// A diagnostics error gets no prefix, as its own message is already a full sentence.
std::string PropagationError::message() const {
  return std::visit(
      Overloaded{
          [](const Integration& e) { return fmt::format("Integration error for '{}': {}", e.orbit_id, e.error.message()); },
          [](const Transform& e) { return fmt::format("Transform error for '{}': {}", e.orbit_id, e.error.message()); },
          [](const NoGm& e) { return "No GM found for origin " + e.origin.debug_text(); },
          [](const Orbits& e) { return "Orbits error: " + e.error.message(); },
          [](const EmptyTimes&) { return std::string("Times array is empty"); },
          [](const NotImplemented& e) { return "Not implemented: " + e.text; },
          [](const SpkEvaluation& e) { return "SPK evaluation error: " + e.error.message(); },
          [](const SystemBuild& e) { return "System build error: " + e.text; },
          [](const ThreadPool& e) { return "Thread pool error: " + e.text; },
          [](const Diagnostics& e) { return e.error.message(); },
          [](const Allocation& e) { return "Allocation error: " + e.text; },
      },
      value);
}

// Texts and ids go through debug_quoted, while nested errors and origins supply their own debug
// text. Diagnostics does keep its wrapper here, unlike in the message.
std::string PropagationError::debug() const {
  return std::visit(
      Overloaded{
          [](const Integration& e) {
            return fmt::format("Integration {{ orbit_id: {}, error: {} }}", debug_quoted(e.orbit_id), e.error.debug());
          },
          [](const Transform& e) {
            return fmt::format("Transform {{ orbit_id: {}, error: {} }}", debug_quoted(e.orbit_id), e.error.debug());
          },
          [](const NoGm& e) { return "NoGm(" + e.origin.debug_text() + ")"; },
          [](const Orbits& e) { return "Orbits(" + e.error.debug() + ")"; },
          [](const EmptyTimes&) { return std::string("EmptyTimes"); },
          [](const NotImplemented& e) { return "NotImplemented(" + debug_quoted(e.text) + ")"; },
          [](const SpkEvaluation& e) { return "SpkEvaluation(" + e.error.debug() + ")"; },
          [](const SystemBuild& e) { return "SystemBuild(" + debug_quoted(e.text) + ")"; },
          [](const ThreadPool& e) { return "ThreadPool(" + debug_quoted(e.text) + ")"; },
          [](const Diagnostics& e) { return "Diagnostics(" + e.error.debug() + ")"; },
          [](const Allocation& e) { return "Allocation(" + debug_quoted(e.text) + ")"; },
      },
      value);
}

}  // namespace vornalis
