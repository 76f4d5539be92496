/*
 * Renders orbit-determination failures in two forms and sorts propagation failures by their text.
 * The message form is a sentence for the user, often with advice; the debug form names the
 * alternative and its fields, with strings quoted. Both visit the same variant, so a new
 * alternative needs an overload in each visitor. The propagation helper works the other way,
 * building an error from a plain string by looking for a known phrase in it.
 */
#include "vornalis/common/od_error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/debug_render.hpp"
#include "core/text_scan.hpp"
#include "vornalis/core/format.hpp"

namespace vornalis {

namespace {

using detail::debug_quoted;

// An empty detail leaves the sentence without a trailing colon: "normal matrix is singular" alone,
// or "normal matrix is singular: rank 5" when the detail is "rank 5".
std::string with_detail(std::string_view text, const std::string& detail) {
  return detail.empty() ? std::string(text) : fmt::format("{}: {}", text, detail);
}

// Without a generic overload, std::visit fails to compile when an alternative has no sentence
// here.
struct OdErrorMessage {
  std::string operator()(const OdError::NotCartesian&) const { return "initial orbit must be Cartesian"; }
  std::string operator()(const OdError::NoCovarianceOnOrbit&) const {
    return "initial orbit must carry a covariance matrix";
  }
  std::string operator()(const OdError::NotSingleOrbit&) const {
    return "orbits collection must contain exactly one orbit";
  }
  std::string operator()(const OdError::EphemerisGeneration& e) const {
    return "ephemeris generation failed: " + e.text;
  }
  std::string operator()(const OdError::SingularNormalMatrix& e) const {
    return with_detail("normal matrix is singular", e.detail);
  }
  std::string operator()(const OdError::NoValidObservations& e) const {
    return with_detail("no observations with valid Jacobians and STMs", e.detail);
  }
  std::string operator()(const OdError::NoObservationsForOrbit& e) const {
    return "no observations matched orbit id '" + e.orbit_id +
           "' \u2014 the orbit map key must equal the observations' object_id (ADES permID / provID / trkSub)";
  }
  std::string operator()(const OdError::NotConverged& e) const {
    std::string text = fmt::format("did not converge after {} iterations (last update norm: {})", e.iterations,
                                   format_exp(e.last_update_norm, 2));
    // Each named stop reason adds its own clause, starting with a colon, to the sentence built
    // above. There is no default label, which lets compilers that check enum switches point out a
    // new reason left without advice.
    switch (e.stop) {
      // No reason was recorded, so the sentence ends after the update norm.
      case OdError::FitStop::unnamed: break;
      case OdError::FitStop::iteration_limit:
        text += ": the iteration limit ran out while steps still lowered the cost; raise max_iterations, or start "
                "from an orbit nearer the observations";
        break;
      case OdError::FitStop::no_decrease:
        text += ": no trial step lowered the cost any further, short of the convergence test; loosen "
                "convergence_tol, or check the observations' weights and rejection";
        break;
      case OdError::FitStop::no_progress:
        text += ": the cost evaluated afresh stopped falling though the fit was still far from a minimum; check "
                "that the observations belong to one object, or start from an orbit nearer them";
        break;
    }
    return text;
  }
  std::string operator()(const OdError::NonFiniteTrialCosts& e) const {
    return fmt::format("{} consecutive invalid trial evaluations (non-finite or inconsistent costs)", e.consecutive);
  }
  std::string operator()(const OdError::NonFiniteEvaluation& e) const {
    return "non-finite initial evaluation: " + e.detail;
  }
  std::string operator()(const OdError::SolverContractViolation& e) const {
    return "solver contract violation (internal bug): " + e.detail;
  }
  std::string operator()(const OdError::InvalidSolverConfig& e) const {
    return "invalid solver configuration: " + e.detail;
  }
  std::string operator()(const OdError::PriorConstruction& e) const { return "prior construction failed: " + e.detail; }
  std::string operator()(const OdError::ObservationConversion& e) const {
    return "observation conversion failed: " + e.text;
  }
  std::string operator()(const OdError::ObserverConstruction& e) const {
    return "observer construction failed: " + e.text;
  }
  std::string operator()(const OdError::PathologicalIOD& e) const {
    return fmt::format("IOD produced a pathological orbit (a = {} AU, e = {}): {}", format_exp(e.a, 3),
                       format_exp(e.e, 3), e.reason);
  }
  // The epoch is rounded to two decimals for reading, while the original text follows in full, so
  // no digits of the kernel's own message are lost.
  std::string operator()(const OdError::PropagationOutOfCoverage& e) const {
    return fmt::format(
        "propagation requested ephemeris at epoch MJD TDB {} outside loaded SPK coverage \u2014 IOD orbit likely "
        "pathological (original error: {})",
        format_fixed(e.epoch_mjd_tdb, 2), e.detail);
  }
  std::string operator()(const OdError::UnsupportedOutputRepresentation& e) const {
    return fmt::format("output representation {} is not supported for OD \u2014 use Cartesian, Keplerian, or Cometary",
                       debug_text(e.representation));
  }
  // The nested error is rendered through its message here and through its debug form in the other
  // visitor, so one style runs through the whole text.
  std::string operator()(const OdError::DegenerateRepresentation& e) const {
    return fmt::format("fitted orbit cannot be transformed to {} (degenerate for this representation): {}",
                       debug_text(e.target), e.source.message());
  }
  std::string operator()(const OdError::DuplicateObsIds& e) const { return duplicate_obs_ids_text(e); }
};

// Builds the one-field debug form; doubled braces are fmt's escape for literal ones. `rendered`
// goes in as given, so callers quote strings first: an orbit_id of A1 gives NoObservationsForOrbit
// { orbit_id: "A1" }, while a count stays bare.
std::string named(std::string_view name, std::string_view field, const std::string& rendered) {
  return fmt::format("{} {{ {}: {} }}", name, field, rendered);
}

// Strings pass through debug_quoted, so the bounds of a value stay visible even when it contains
// commas or braces of its own.
struct Debug {
  std::string operator()(const OdError::NotCartesian&) const { return "NotCartesian"; }
  std::string operator()(const OdError::NoCovarianceOnOrbit&) const { return "NoCovarianceOnOrbit"; }
  std::string operator()(const OdError::NotSingleOrbit&) const { return "NotSingleOrbit"; }
  std::string operator()(const OdError::EphemerisGeneration& e) const {
    return "EphemerisGeneration(" + debug_quoted(e.text) + ")";
  }
  // An empty detail prints the bare name rather than a field holding empty quotes;
  // NoValidObservations follows the same rule.
  std::string operator()(const OdError::SingularNormalMatrix& e) const {
    return e.detail.empty() ? "SingularNormalMatrix" : named("SingularNormalMatrix", "detail", debug_quoted(e.detail));
  }
  std::string operator()(const OdError::NoValidObservations& e) const {
    return e.detail.empty() ? "NoValidObservations" : named("NoValidObservations", "detail", debug_quoted(e.detail));
  }
  std::string operator()(const OdError::NoObservationsForOrbit& e) const {
    return named("NoObservationsForOrbit", "orbit_id", debug_quoted(e.orbit_id));
  }
  // The stop reason is not part of this form: two failures that differ only in it give the same
  // debug text but different messages.
  std::string operator()(const OdError::NotConverged& e) const {
    return fmt::format("NotConverged {{ iterations: {}, last_update_norm: {} }}", e.iterations,
                       format_debug(e.last_update_norm));
  }
  std::string operator()(const OdError::NonFiniteTrialCosts& e) const {
    return named("NonFiniteTrialCosts", "consecutive", std::to_string(e.consecutive));
  }
  std::string operator()(const OdError::NonFiniteEvaluation& e) const {
    return named("NonFiniteEvaluation", "detail", debug_quoted(e.detail));
  }
  std::string operator()(const OdError::SolverContractViolation& e) const {
    return named("SolverContractViolation", "detail", debug_quoted(e.detail));
  }
  std::string operator()(const OdError::InvalidSolverConfig& e) const {
    return named("InvalidSolverConfig", "detail", debug_quoted(e.detail));
  }
  std::string operator()(const OdError::PriorConstruction& e) const {
    return named("PriorConstruction", "detail", debug_quoted(e.detail));
  }
  std::string operator()(const OdError::ObservationConversion& e) const {
    return "ObservationConversion(" + debug_quoted(e.text) + ")";
  }
  std::string operator()(const OdError::ObserverConstruction& e) const {
    return "ObserverConstruction(" + debug_quoted(e.text) + ")";
  }
  std::string operator()(const OdError::PathologicalIOD& e) const {
    return fmt::format("PathologicalIOD {{ a: {}, e: {}, reason: {} }}", format_debug(e.a), format_debug(e.e),
                       debug_quoted(e.reason));
  }
  std::string operator()(const OdError::PropagationOutOfCoverage& e) const {
    return fmt::format("PropagationOutOfCoverage {{ epoch_mjd_tdb: {}, detail: {} }}", format_debug(e.epoch_mjd_tdb),
                       debug_quoted(e.detail));
  }
  std::string operator()(const OdError::UnsupportedOutputRepresentation& e) const {
    return fmt::format("UnsupportedOutputRepresentation({})", debug_text(e.representation));
  }
  std::string operator()(const OdError::DegenerateRepresentation& e) const {
    return fmt::format("DegenerateRepresentation {{ target: {}, source: {} }}", debug_text(e.target),
                       e.source.debug());
  }
  // Quotes every id before joining, since the joined list would otherwise be ambiguous for ids
  // with commas. Ids A and B with the pair C, D give ids: ["A", "B"], same_measurement: [("C",
  // "D")]; empty lists print as [].
  std::string operator()(const OdError::DuplicateObsIds& e) const {
    std::vector<std::string> quoted;
    quoted.reserve(e.ids.size());
    for (const std::string& id : e.ids) quoted.push_back(debug_quoted(id));
    std::vector<std::string> pairs;
    pairs.reserve(e.same_measurement.size());
    for (const auto& [first, second] : e.same_measurement)
      pairs.push_back(fmt::format("({}, {})", debug_quoted(first), debug_quoted(second)));
    return fmt::format("DuplicateObsIds {{ ids: [{}], same_measurement: [{}] }}", fmt::join(quoted, ", "),
                       fmt::join(pairs, ", "));
  }
};

// Must match the propagator's wording byte for byte, or coverage failures fall back to the general
// error. The closing space matters too: the number has to start right after the marker, because
// the parser reads up to the next space.
constexpr std::string_view kCoverageMarker = "No SPK segment covers epoch MJD TDB ";

}  // namespace

// Joins up to two findings with "; ", leaving out an empty one, so there is no stray separator.
// Ids A and B with the pair C, D give "duplicate obs_ids: A, B; one measurement under two obs_ids:
// C and D (same station, epoch and angles)". With both lists empty the result is an empty string.
std::string duplicate_obs_ids_text(const OdError::DuplicateObsIds& repeats) {
  std::vector<std::string> parts;
  if (!repeats.ids.empty()) parts.push_back(fmt::format("duplicate obs_ids: {}", fmt::join(repeats.ids, ", ")));
  if (!repeats.same_measurement.empty()) {
    std::vector<std::string> pairs;
    pairs.reserve(repeats.same_measurement.size());
    for (const auto& [first, second] : repeats.same_measurement) pairs.push_back(first + " and " + second);
    parts.push_back(fmt::format("one measurement under two obs_ids: {} (same station, epoch and angles)",
                                fmt::join(pairs, ", ")));
  }
  return fmt::format("{}", fmt::join(parts, "; "));
}

std::string OdError::message() const { return std::visit(OdErrorMessage{}, value); }

std::string OdError::debug() const { return std::visit(Debug{}, value); }

// Takes the text by value so that either outcome can move it into the error whole.
OdError od_error_from_propagation(std::string text) {
  // A view into `text`, valid only until the move below; the epoch is parsed to a number before
  // that, so nothing reads the view afterwards.
  const std::string_view whole = text;
  // The marker may stand anywhere, so text put in front of it does no harm. From "...MJD TDB
  // 60000.5 for body 10", `rest` is "60000.5 for body 10", its first space is at 7, and the epoch
  // is 60000.5.
  if (const std::size_t at = whole.find(kCoverageMarker); at != std::string_view::npos) {
    const std::string_view rest = whole.substr(at + kCoverageMarker.size());
    // NOTE: a number that ends the text does not count; the kernel's message
    // always goes on after it.
    if (const std::size_t space = rest.find(' '); space != std::string_view::npos)
      if (const auto epoch = detail::parse_float(rest.substr(0, space)))
        return OdError{OdError::PropagationOutOfCoverage{*epoch, std::move(text)}};
  }
  // Reached when the marker is absent, no space follows the number, or the characters before that
  // space do not parse; the text is still intact, because the move above happens only on success.
  return OdError{OdError::EphemerisGeneration{std::move(text)}};
}

}  // namespace vornalis
