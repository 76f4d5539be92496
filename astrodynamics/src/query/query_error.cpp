/*
 * Renders the query errors as text in two forms: message() gives a sentence for people, debug() a
 * structural form with the variant's name and its quoted fields. Each method is one std::visit
 * over the error's `value`, with a lambda for each alternative, and errors nested inside are
 * rendered by their own methods. std::visit needs a callable for every alternative, so a new
 * alternative compiles only once both visitors of its error type handle it.
 */
#include "vornalis/query/query_error.hpp"

#include <fmt/format.h>

#include "core/debug_render.hpp"

namespace vornalis {
using detail::debug_quoted;
using detail::Overloaded;

namespace {
// The debug form wraps the finished message, so a position shows up inside the quoted text and not
// as fields of its own. Both debug() methods go through here, which keeps the two error types
// alike.
std::string json_debug(const JsonReaderError& e) { return "Json(" + debug_quoted(e.message()) + ")"; }
}  // namespace

std::string JsonReaderError::message() const {
  if (!position) return description;
  return fmt::format("{} at line {} column {}", description, position->line, position->column);
}

std::string JplQueryError::message() const {
  return std::visit(Overloaded{
                        [](const Http& e) { return "HTTP error: " + e.text; },
                        [](const Json& e) { return "JSON error: " + e.error.message(); },
                        [](const MissingField& e) { return fmt::format("{}: missing field '{}'", e.context, e.field); },
                        [](const Api& e) { return "API error: " + e.text; },
                        [](const Orbits& e) { return "Orbits error: " + e.error.message(); },
                        [](const NotFinite& e) {
                          // `value` is text already, put into words where the error was made, so
                          // "nan" or "inf" prints as it stands.
                          return fmt::format("{}: field '{}' is not a finite number: {}", e.context, e.field, e.value);
                        },
                    },
                    value);
}

std::string JplQueryError::debug() const {
  return std::visit(Overloaded{
                        [](const Http& e) { return "Http(" + debug_quoted(e.text) + ")"; },
                        [](const Json& e) { return json_debug(e.error); },
                        [](const MissingField& e) {
                          // Doubled braces are fmt's escape for a single one: the output starts
                          // with "MissingField { context: ".
                          return fmt::format("MissingField {{ context: {}, field: {} }}", debug_quoted(e.context),
                                             debug_quoted(e.field));
                        },
                        [](const Api& e) { return "Api(" + debug_quoted(e.text) + ")"; },
                        [](const Orbits& e) { return "Orbits(" + e.error.debug() + ")"; },
                        [](const NotFinite& e) {
                          return fmt::format("NotFinite {{ context: {}, field: {}, value: {} }}", debug_quoted(e.context),
                                             debug_quoted(e.field), debug_quoted(e.value));
                        },
                    },
                    value);
}

std::string MpcQueryError::message() const {
  return std::visit(Overloaded{
                        [](const Http& e) { return "HTTP error: " + e.text; },
                        [](const Json& e) { return "JSON error: " + e.error.message(); },
                        [](const Xml& e) { return "XML error: " + e.text; },
                        [](const UnexpectedResponse& e) { return "unexpected response: " + e.text; },
                        [](const Api& e) { return "API error: " + e.text; },
                        [](const NotOnNeocp& e) { return e.designation + ": not currently on the NEOCP"; },
                        [](const RateLimited& e) {
                          // The std::string is spelled out because a lambda has one deduced return
                          // type: a bare literal here and the string from fmt::format below would
                          // not compile together.
                          if (!e.retry_after_s) return std::string("HTTP 429: rate limited by MPC");
                          return fmt::format("HTTP 429: rate limited by MPC; retry after {} s", *e.retry_after_s);
                        },
                    },
                    value);
}

std::string MpcQueryError::debug() const {
  return std::visit(Overloaded{
                        [](const Http& e) { return "Http(" + debug_quoted(e.text) + ")"; },
                        [](const Json& e) { return json_debug(e.error); },
                        [](const Xml& e) { return "Xml(" + debug_quoted(e.text) + ")"; },
                        [](const UnexpectedResponse& e) { return "UnexpectedResponse(" + debug_quoted(e.text) + ")"; },
                        [](const Api& e) { return "Api(" + debug_quoted(e.text) + ")"; },
                        [](const NotOnNeocp& e) { return "NotOnNeocp(" + debug_quoted(e.designation) + ")"; },
                        [](const RateLimited& e) {
                          // This text does not pass through fmt, so its braces are single, while
                          // the format string below has to double them. A wait of 30 prints as
                          // "RateLimited { retry_after_s: Some(30) }".
                          if (!e.retry_after_s) return std::string("RateLimited { retry_after_s: None }");
                          return fmt::format("RateLimited {{ retry_after_s: Some({}) }}", *e.retry_after_s);
                        },
                    },
                    value);
}

}  // namespace vornalis
