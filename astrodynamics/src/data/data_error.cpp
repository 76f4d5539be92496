/*
 * Turns the structured errors of file loading and downloading into text. Each error keeps its
 * alternatives in a variant, and std::visit picks the handler for the one it holds; there is no
 * catch-all handler, so a new alternative does not compile until it has a text. The errors nest:
 * DataError includes the text of a LoadError, which includes that of the file reader's own error,
 * so a message runs from the outer context to the inner cause.
 */
#include "vornalis/data/data_error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string_view>

namespace vornalis {
namespace {

// Joins several lambdas into one object whose call operators overload each other, so that
// std::visit chooses by the type of the alternative. The template arguments are deduced from the
// braces, which needs C++20 for an aggregate without a deduction guide.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// A text in double quotation marks with quotation marks, reverse solidi and
// control characters escaped, the usual debug rendering of a text.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Plain char may be signed. Without the cast a UTF-8 byte such as 0xC3 could be negative, pass
    // the test for control characters and be escaped; as it is, bytes from 0x80 up are copied
    // unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace

// In the Decode text the doubled braces print as single ones: 4 missing bytes give "UnexpectedEnd
// { additional: 4 }".
std::string DafError::message() const {
  return std::visit(
      Overloaded{
          [](const Decode& e) { return fmt::format("Decode Error: UnexpectedEnd {{ additional: {} }}", e.additional); },
          [](const InvalidFormat& e) { return "Invalid Format: " + e.text; },
          [](const Io& e) { return "IO Error: " + e.description; },
          [](const Utf8& e) {
            // An absent length means that the text ended inside a sequence, hence "incomplete"
            // instead of "invalid" in the second form.
            if (e.error_len)
              return fmt::format("UTF-8 Error: invalid utf-8 sequence of {} bytes from index {}", *e.error_len,
                                 e.valid_up_to);
            return fmt::format("UTF-8 Error: incomplete utf-8 byte sequence from index {}", e.valid_up_to);
          },
      },
      value);
}

std::string TpcError::message() const {
  return std::visit(Overloaded{
                        [](const Io& e) { return "TPC I/O error: " + e.description; },
                        [](const InvalidHeader& e) {
                          // The line found is quoted, so that blanks at its ends, control
                          // characters or an empty line stay visible in the message.
                          return "TPC invalid header: expected KPL/PCK, got " + debug_quoted(e.first_line);
                        },
                        [](const Parse& e) {
                          // Takes two lines of output: the reason with its line number, then the
                          // offending line itself, indented and not escaped.
                          return fmt::format("TPC parse error at line {}: {}\n  line: {}", e.line_number, e.message,
                                             e.line);
                        },
                    },
                    value);
}

// Renders the alternative's name with its quoted fields, not a sentence: an InvalidCode holding
// X05 gives InvalidCode("X05"). LoadError::message puts this form after its own prefix.
std::string ObsCodeError::debug() const {
  return std::visit(Overloaded{
                        [](const Io& e) { return "Io(" + debug_quoted(e.description) + ")"; },
                        [](const Json& e) { return "Json(" + debug_quoted(e.message) + ")"; },
                        [](const InvalidCode& e) { return "InvalidCode(" + debug_quoted(e.code) + ")"; },
                        [](const MissingField& e) {
                          return "MissingField { code: " + debug_quoted(e.code) + ", field: " + debug_quoted(e.field) +
                                 " }";
                        },
                        [](const UnknownObservatory& e) { return "UnknownObservatory(" + debug_quoted(e.code) + ")"; },
                    },
                    value);
}

std::string IcgemError::message() const {
  return std::visit(
      Overloaded{
          [](const Io& e) { return "I/O error: " + e.description; },
          [](const InvalidHeader& e) { return "Invalid header: " + e.text; },
          [](const Parse& e) {
            return fmt::format("Parse error at line {}: {}\n  {}", e.line_number, e.message, e.line);
          },
          [](const MissingHeaderField& e) { return "Missing required header field: " + e.field; },
          [](const UnsupportedNormalization& e) {
            // The text found is escaped by debug_quoted, while the accepted value is a literal
            // with its quotation marks written out.
            return "Unsupported normalization: " + debug_quoted(e.text) + " (only \"fully_normalized\" is supported)";
          },
      },
      value);
}

std::string PdsShaError::message() const {
  return std::visit(
      Overloaded{
          [](const Io& e) { return "I/O error: " + e.description; },
          [](const InvalidHeader& e) { return "Invalid header: " + e.text; },
          [](const Parse& e) {
            // Same layout as the ICGEM parse error, so the two differ only by the prefix that
            // LoadError adds.
            return fmt::format("Parse error at line {}: {}\n  {}", e.line_number, e.message, e.line);
          },
          [](const UnsupportedNormalizationState& e) {
            return fmt::format("Unsupported normalization state: {} (only 1 = fully normalized is supported)",
                               e.state);
          },
      },
      value);
}

// The prefix tells which kind of file failed, which the inner text may not: the ICGEM and PDS
// errors both begin with "I/O error: " for a read failure. Observatory codes are the one case that
// goes through debug().
std::string LoadError::message() const {
  return std::visit(Overloaded{
                        [](const Spk& e) { return "failed to load SPK: " + e.error.message(); },
                        [](const Bpc& e) { return "failed to load BPC: " + e.error.message(); },
                        [](const Gm& e) { return "failed to load GM: " + e.error.message(); },
                        [](const ObservatoryCodes& e) { return "failed to load observatory codes: " + e.error.debug(); },
                        [](const IcgemGravityField& e) {
                          return "failed to load ICGEM gravity field: " + e.error.message();
                        },
                        [](const PdsShaGravityField& e) {
                          return "failed to load PDS SHA gravity field: " + e.error.message();
                        },
                    },
                    value);
}

// All handlers must return the same type for std::visit, so the fixed text of Cancelled is wrapped
// in a std::string. Missing names are joined by commas: a.bsp and b.bpc give "missing data files:
// a.bsp, b.bpc".
std::string DataError::message() const {
  return std::visit(
      Overloaded{
          [](const MissingFiles& e) { return fmt::format("missing data files: {}", fmt::join(e.names, ", ")); },
          [](const Http& e) { return "HTTP error: " + e.text; },
          [](const Io& e) { return "I/O error: " + e.description; },
          [](const Load& e) { return "failed to load ephemeris data: " + e.error.message(); },
          [](const UnknownSpaceObservatory& e) {
            return "MPC code " + e.code + " is not a registered space-based observatory";
          },
          // NOTE: the plan for hosting spacecraft kernels lives in docs/spacecraft_kernels.md.
          [](const NoHostedSpk& e) {
            return e.name + " (MPC code " + e.code +
                   ") has no hosted SPK; see docs/spacecraft_kernels.md for the WISE hosting plan";
          },
          [](const Cancelled&) { return std::string("download cancelled"); },
      },
      value);
}

}  // namespace vornalis
