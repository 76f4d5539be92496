/*
 * Turns an initial-orbit failure into one line of text by visiting the variant it holds. Values
 * carried by the error are printed as they are, with nothing recomputed.
 */
#include "vornalis/common/iod_error.hpp"

#include <fmt/format.h>

#include "vornalis/core/format.hpp"

namespace vornalis {

namespace {

// One overload per alternative and no catch-all, so an alternative added to the variant without a
// text here stops the build.
struct Render {
  std::string operator()(const IodError::DegenerateGeometry&) const {
    return "degenerate geometry: line-of-sight vectors are nearly coplanar";
  }
  std::string operator()(const IodError::NoPositiveRoot&) const { return "no positive real root for r\u2082"; }
  std::string operator()(const IodError::NegativeSlantRange&) const {
    return "negative slant range: object behind observer";
  }
  std::string operator()(const IodError::FgNotConverged& e) const {
    return fmt::format("f,g refinement did not converge after {} iterations", e.iterations);
  }
  std::string operator()(const IodError::UniversalAnomalyFailed& e) const {
    return "universal anomaly solve failed: " + e.text;
  }
  std::string operator()(const IodError::TooFewObservations& e) const {
    return fmt::format("need at least 3 observations, got {}", e.got);
  }
  std::string operator()(const IodError::AllMethodsFailed& e) const { return "all IOD methods failed: " + e.text; }
  std::string operator()(const IodError::InsufficientCurvature& e) const {
    // S/N and threshold get one decimal, the arc two: 2.5 against 3 over 1.25 days reads "S/N 2.5
    // < 3.0" and "over 1.25 days".
    return fmt::format(
        "insufficient curvature: S/N {} < {} ({} obs over {} days) \u2014 track too linear for Gauss/Herget, "
        "ranging also failed",
        format_fixed(e.snr, 1), format_fixed(e.threshold, 1), e.n_obs, format_fixed(e.arc_days, 2));
  }
  std::string operator()(const IodError::PoorlyConstrained& e) const {
    // The ratio comes from the error, not from the two lengths beside it: ratio 0.5, sigma 1.5 and
    // |a| 3 print as 0.50, 1.50 and 3.00.
    return fmt::format("poorly constrained orbit: \u03c3_a/|a| = {} (\u03c3_a = {} AU, |a| = {} AU) exceeds threshold {}",
                       format_fixed(e.ratio, 2), format_fixed(e.sigma_a, 2), format_fixed(e.abs_a, 2),
                       format_fixed(e.threshold, 1));
  }
  std::string operator()(const IodError::TwoBodyRefinementFailed& e) const {
    return "two-body refinement failed: " + e.text;
  }
  std::string operator()(const IodError::OriginConfigMismatch& e) const {
    return fmt::format(
        "origin config mismatch: heliocentric IOD requires {} but GaussConfig.origin={}, HergetConfig.origin={} "
        "\u2014 would emit a mistagged state",
        e.required.debug_text(), e.gauss_origin.debug_text(), e.herget_origin.debug_text());
  }
};

}  // namespace

// Render has no state, so a temporary serves for each call.
std::string IodError::message() const { return std::visit(Render{}, value); }

}  // namespace vornalis
