#include "vornalis/od/fitted_orbit_output.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vornalis/coordinates/state_transforms.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/observation/nights.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

namespace {

OrbitState cartesian_with(const StateHead& state, const Matrix6& covariance) {
  OrbitState s;
  s.representation = Representation::Cartesian;
  s.epoch = state.epoch;
  s.origin = state.origin;
  s.elements = state.elements;
  s.frame = state.frame;
  s.covariance = covariance;
  return s;
}

// max(A/C, C/A), A/C where that maximum is NaN; NaN without two positive
// finite values.
double along_cross_ratio(double along, double cross) noexcept {
  if (!(std::isfinite(along) && std::isfinite(cross) && along > 0.0 && cross > 0.0))
    return FitAcceptability::kNaN;
  const double ac = along / cross;
  const double m = std::fmax(ac, cross / along);
  return std::isnan(m) ? ac : m;
}

double fractional_sigma_a(const StateHead& state, const Matrix6& covariance, const GmTable& gm) {
  auto kep = transform_state_without_spk(cartesian_with(state, covariance), Representation::Keplerian, state.frame,
                                         state.origin, gm);
  if (!kep || kep->state.representation != Representation::Keplerian || !kep->state.covariance)
    return FitAcceptability::kNaN;
  const double a = kep->state.elements[0];
  return std::sqrt(std::fabs((*kep->state.covariance)[0])) / std::fmax(std::fabs(a), 1.0);
}

}  // namespace

KeptArc kept_arc(std::span<const Epoch> epochs, std::span<const std::uint8_t> selected,
                 std::span<const std::uint8_t> outside) {
  KeptArc out;
  struct Row {
    double t;
    bool kept;
  };
  std::vector<Row> rows;
  rows.reserve(epochs.size());
  for (std::size_t i = 0; i < epochs.size(); ++i) {
    const bool left_outside = i < outside.size() && outside[i] != 0;
    const bool kept = !left_outside && i < selected.size() && selected[i] != 0;
    out.outside_arc += left_outside ? 1 : 0;
    out.kept += kept ? 1 : 0;
    out.set_aside += !left_outside && !kept ? 1 : 0;
    const double t = mjd_tdb(epochs[i]);
    if (!std::isnan(t)) rows.push_back({t, kept});
  }
  std::ranges::stable_sort(rows, {}, &Row::t);
  // Per night with a kept row: its first and last kept epochs and their count.
  struct Night {
    double first, last;
    std::uint64_t kept;
  };
  std::vector<Night> nights;
  for_each_run(rows.size(), [&](std::size_t k) { return rows[k].t; }, kNightGapDays,
               [&](std::size_t begin, std::size_t end) {
                 ++out.nights;
                 bool kept_tonight = false;
                 for (std::size_t k = begin; k < end; ++k) {
                   if (!rows[k].kept) continue;
                   if (!kept_tonight) nights.push_back({rows[k].t, rows[k].t, 0});
                   kept_tonight = true;
                   nights.back().last = rows[k].t;
                   ++nights.back().kept;
                 }
               });
  out.kept_nights = nights.size();
  // NOTE: a night of one kept row at an end of the arc is fitted whatever it
  // holds: the orbit of the other nights bends through a lone row there, an
  // outlier as readily as an honest one, and it tests no extrapolation.
  std::size_t first = 0, last = nights.size();
  if (last - first >= 2 && nights[first].kept == 1) ++first;
  if (last - first >= 2 && nights[last - 1].kept == 1) --last;
  out.tested_nights = last - first;
  out.tested_days = last - first >= 2 ? nights[last - 1].last - nights[first].first : 0.0;
  return out;
}

FitAcceptability assess_acceptability(bool converged, const ResidualSummary& summary, const KeptArc& arc,
                                      const Matrix6& covariance, const StateHead& state, const OdConfig& config,
                                      const GmTable& gm, bool rival_outside, bool region_curved) {
  const AcceptabilityConfig& t = config.acceptability;
  FitAcceptability out;
  out.reduced_chi2_threshold = t.reduced_chi2;
  out.rms_threshold_arcsec = t.rms_arcsec;
  out.at_ct_ratio_threshold = t.at_ct_ratio;
  out.arc_days_threshold = t.min_arc_days;
  out.fractional_sigma_a_threshold = t.fractional_sigma_a;

  out.at_ct_ratio_value = along_cross_ratio(summary.rms_along_track, summary.rms_cross_track);
  out.rms_value_arcsec = std::isnan(summary.rms_ra)    ? summary.rms_dec
                         : std::isnan(summary.rms_dec) ? summary.rms_ra
                                                       : std::fmax(summary.rms_ra, summary.rms_dec);
  out.covariance_ok = std::all_of(covariance.begin(), covariance.end(), [](double v) { return std::isfinite(v); });
  for (std::size_t k = 0; k < 6; ++k) out.covariance_ok = out.covariance_ok && covariance[k * 7] > 0.0;
  out.covariance_ok = out.covariance_ok && !rival_outside;
  out.fractional_sigma_a_value = fractional_sigma_a(state, covariance, gm);
  out.fractional_sigma_a_ok = std::isfinite(out.fractional_sigma_a_value) &&
                              out.fractional_sigma_a_value <= t.fractional_sigma_a;

  out.reduced_chi2_value = summary.reduced_chi2;
  out.reduced_chi2_ok = std::isfinite(out.reduced_chi2_value) && out.reduced_chi2_value <= t.reduced_chi2;
  out.rms_ok = std::isfinite(out.rms_value_arcsec) && out.rms_value_arcsec <= t.rms_arcsec;
  out.residual_isotropy_ok = !std::isfinite(out.at_ct_ratio_value) || out.at_ct_ratio_value <= t.at_ct_ratio;
  // NOTE: an extrapolation is tested by the kept rows of two nights or more;
  // the rows the fit set aside, and a lone kept row at an end, test none.
  // However many days they span, an arc too short for its orbit leaves a
  // region the rows' chi-square bends away from, whose covariance cannot be
  // carried away from the rows: the orbits the rows allow lie outside it.
  out.arc_days_value = arc.tested_days;
  out.arc_coverage_ok = arc.tested_nights >= 2 && std::isfinite(arc.tested_days) &&
                        arc.tested_days >= t.min_arc_days && !region_curved;
  out.converged_ok = converged;
  // NOTE: a fit that left a stage of observations out has not fitted the
  // observations it was given, however well it fits the rest: its statistics
  // cover the observations it kept and cannot show the ones it refused. The
  // same holds for a fit whose rejection set aside as many rows as it kept,
  // or every night but one of the arc: the rows it kept are then the
  // exception the rule judged the others by, and an orbit that bends through
  // a few of them fits them however far it lies from the rest.
  out.whole_arc_ok = arc.outside_arc == 0 && arc.kept > arc.set_aside && (arc.kept_nights >= 2 || arc.nights <= 1);

  out.fit_acceptable = out.converged_ok && out.reduced_chi2_ok && out.rms_ok && out.residual_isotropy_ok &&
                       out.covariance_ok && out.whole_arc_ok;
  out.extrapolation_acceptable = out.fit_acceptable && out.arc_coverage_ok && out.fractional_sigma_a_ok;
  return out;
}

std::expected<ODResult, OdError> output_orbit_transform(ODResult result, Representation target, const GmTable& gm) {
  if (target == Representation::Cartesian) return result;
  if (target != Representation::Keplerian && target != Representation::Cometary)
    return std::unexpected(OdError{OdError::UnsupportedOutputRepresentation{target}});

  const Orbits& batch = result.orbit;
  if (batch.ids().empty()) return std::unexpected(OdError{OdError::NotSingleOrbit{}});
  std::string id = batch.ids()[0];
  std::optional<std::string> object_id = batch.object_ids().empty() ? std::nullopt : batch.object_ids()[0];
  if (batch.non_grav().empty()) internal_stop("fitted orbit batch has no non-gravitational entry for its orbit");
  std::optional<NonGravModel> model = batch.non_grav()[0];
  if (batch.states().empty()) return std::unexpected(OdError{OdError::NotSingleOrbit{}});
  const OrbitState& row = batch.states()[0];
  if (row.representation != Representation::Cartesian) return std::unexpected(OdError{OdError::NotCartesian{}});

  const StateHead head{row.epoch, row.origin, row.elements, row.frame};
  auto moved = transform_state_without_spk(cartesian_with(head, result.covariance), target, row.frame, row.origin, gm);
  if (!moved) return std::unexpected(OdError{OdError::DegenerateRepresentation{target, std::move(moved.error())}});
  if (!moved->state.covariance) internal_stop("transform preserves covariance when input carries it");

  std::optional<Matrix9> wide;
  if (result.covariance_9x9) wide = congruence_9x9(moved->jacobian, *result.covariance_9x9);

  const Matrix6 covariance = *moved->state.covariance;
  auto rebuilt = Orbits::create({std::move(id)}, {std::move(moved->state)});
  if (!rebuilt) internal_stop("single-orbit reconstruction never fails schema validation");
  rebuilt->object_ids()[0] = std::move(object_id);
  rebuilt->non_grav()[0] = std::move(model);

  result.orbit = std::move(*rebuilt);
  result.covariance = covariance;
  if (wide) result.covariance_9x9 = *wide;
  result.covariance_representation = target;
  return result;
}

}  // namespace vornalis
