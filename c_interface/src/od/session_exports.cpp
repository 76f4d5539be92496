// Sessions behind the C interface: an opaque handle over one `Session`, its
// masks, refinements, history and comparisons.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "lib/context.hpp"
#include "lib/export_frame.hpp"
#include "lib/orbit_records.hpp"
#include "od/observation_records.hpp"
#include "od/od_config_record.hpp"
#include "od/od_result_record.hpp"
#include "od/session_record.hpp"
#include "vornalis.h"
#include "vornalis/session/session.hpp"

namespace vornalis::capi {
namespace {

// The session's orbit block: a Cartesian state exactly as the determination
// writes it; another representation in degrees through the state record.
std::expected<VornalisPropagatedState, std::string> session_orbit_to_c(const ODResult& fit) {
  // The first state is read by index below, so an empty orbit has to be turned away here; any
  // further states in the orbit are ignored.
  if (fit.orbit.empty()) return std::unexpected(std::string("session OD result orbit is empty"));
  const OrbitState& state = fit.orbit.states()[0];
  // A Cartesian state has no angles to convert, so it takes the determination's writer unchanged
  // and skips the degrees path below.
  if (state.representation == Representation::Cartesian) return od_orbit_to_c(fit);
  const VornalisCoordinateState record = state_to_c(state.to_degrees());
  VornalisPropagatedState out{};
  out.epoch_mjd_tdb = record.epoch_mjd_tdb;
  // The six slots are filled by position: for a non-Cartesian state, x to vz carry that
  // representation's elements in the record's order, not a position and a velocity.
  out.x = record.elements[0];
  out.y = record.elements[1];
  out.z = record.elements[2];
  out.vx = record.elements[3];
  out.vy = record.elements[4];
  out.vz = record.elements[5];
  out.origin = record.origin;
  out.frame = static_cast<std::uint32_t>(record.frame);
  // The covariance comes from the fit itself, not from the converted record, and is flagged as
  // present on this path without a further test.
  std::copy(fit.covariance.begin(), fit.covariance.end(), std::begin(out.covariance));
  out.has_covariance = 1;
  return out;
}

using MaskChange = std::expected<void, SessionIndexError> (Session::*)(std::uint64_t);

// The body of the mask and unmask exports; `word` names the change in the
// index error's text.
std::int32_t change_mask(VornalisSession* session, std::size_t index, MaskChange change, std::string_view word,
                         std::string_view export_name) {
  return guard(export_name, kInternalStop, [&]() -> std::int32_t {
    if (session == nullptr) return fail(kBadArgument, "null session");
    // The change is a pointer to `Session::mask` or `Session::unmask`, and the index goes to it
    // unchecked: the session does the bounds test and returns the refused index and its
    // observation count for the message.
    const auto done = (session->session.*change)(index);
    if (!done)
      return fail(kBadArgument, fmt::format("{} index {} out of bounds (session has {} observations)", word,
                                            done.error().index, done.error().count));
    return kOk;
  });
}

}  // namespace

// The orbit block is built before `out` is handed on, so a fit with an empty orbit is refused with
// `out` unwritten. Whatever code the result writer returns on failure, the caller sees kNoResult.
std::int32_t history_entry_to_c(const ODResult& fit, VornalisOdResult& out) {
  const auto orbit = session_orbit_to_c(fit);
  if (!orbit) return fail(kNoResult, orbit.error());
  // NOTE: a session's fit is written by the determination's own writer, so
  // its covariance, tier, non-gravitational and acceptability blocks and
  // station biases are filled as a determination's are.
  return od_result_to_c(fit, *orbit, out) == kOk ? kOk : kNoResult;
}

std::int32_t session_refine_to_c(Session& session, const EphemerisData& ephemeris,
                                 const determine_detail::DetermineStages& stages, VornalisOdResult& out) {
  // A failed refinement and a failed write give different codes, because only in the second case
  // has the session gained an entry. A caller that gets kNoResult should therefore expect a longer
  // history, not an unchanged one.
  const auto fitted = session.refine(ephemeris, stages);
  if (!fitted) return fail(kFailed, "session.refine failed: " + fitted.error().message());
  // Two dereferences: the first opens the expected value, the second follows the handle it holds
  // to the fit.
  return history_entry_to_c(**fitted, out);
}

}  // namespace vornalis::capi

extern "C" {

VornalisSession* vornalis_session_new(const VornalisObservation* observations, size_t n_observations,
                                      const VornalisOdConfig* config) {
  using namespace vornalis;
  using namespace vornalis::capi;
  return guard_pointer("vornalis_session_new", [&]() -> VornalisSession* {
    // A null observation array is refused even with a count of 0, so an empty session still needs
    // a non-null pointer.
    if (observations == nullptr || config == nullptr) return fail_null("null pointer argument");
    // Observations are converted before the configuration, so when both are bad the message is
    // about the observations.
    auto rows = observations_from_c(observations, n_observations);
    if (!rows) return fail_null(rows.error());
    auto od_config = session_config_from_c(*config);
    if (!od_config) return fail_null(od_config.error());
    // Both converted values are moved into the session, which keeps nothing of the caller's arrays
    // through this call's arguments except what the conversions took. The handle belongs to the
    // caller until vornalis_session_free.
    return new VornalisSession(Session(std::move(*od_config), std::move(*rows)));
  });
}

// Deleting NULL does nothing. For a real handle the session goes with it, so the pointer must not
// be used or freed again.
void vornalis_session_free(VornalisSession* session) { delete session; }

int32_t vornalis_session_refine(VornalisSession* session, const VornalisContext* context, VornalisOdResult* out) {
  using namespace vornalis;
  using namespace vornalis::capi;
  return guard("vornalis_session_refine", kInternalStop, [&]() -> std::int32_t {
    if (session == nullptr || context == nullptr || out == nullptr) return fail(kBadArgument, "null pointer argument");
    // Supplies the real pipeline stages; the shared body takes them as an argument so that others
    // can be put in their place.
    return session_refine_to_c(session->session, context->data, determine_detail::real_determine_stages(), *out);
  });
}

int32_t vornalis_session_mask(VornalisSession* session, size_t index) {
  return vornalis::capi::change_mask(session, index, &vornalis::Session::mask, "mask", "vornalis_session_mask");
}

int32_t vornalis_session_unmask(VornalisSession* session, size_t index) {
  return vornalis::capi::change_mask(session, index, &vornalis::Session::unmask, "unmask", "vornalis_session_unmask");
}

int32_t vornalis_session_unmask_all(VornalisSession* session) {
  using namespace vornalis::capi;
  return guard("vornalis_session_unmask_all", kInternalStop, [&]() -> std::int32_t {
    if (session == nullptr) return fail(kBadArgument, "null session");
    // Takes no index, so unlike the single mask changes it has no bounds error to report.
    session->session.unmask_all();
    return kOk;
  });
}

uint8_t vornalis_session_is_masked(const VornalisSession* session, size_t index) {
  if (session == nullptr) return 255;
  // 255 stands for "no answer", both for a null handle and for an index the session gives no value
  // for. No message is set here, so callers must test for 255 before reading the result as a flag.
  return session->session.is_masked(index).value_or(std::uint8_t{255});
}

size_t vornalis_session_n_observations(const VornalisSession* session) {
  // A null handle counts as 0, the same answer as a session without observations; the count alone
  // cannot tell the two apart.
  return session == nullptr ? 0 : session->session.n_observations();
}

size_t vornalis_session_n_masked(const VornalisSession* session) {
  return session == nullptr ? 0 : session->session.n_masked();
}

size_t vornalis_session_n_active(const VornalisSession* session) {
  return session == nullptr ? 0 : session->session.n_active();
}

size_t vornalis_session_history_len(const VornalisSession* session) {
  return session == nullptr ? 0 : session->session.history_len();
}

int32_t vornalis_session_get_history(const VornalisSession* session, size_t index, VornalisOdResult* out) {
  using namespace vornalis::capi;
  return guard("vornalis_session_get_history", kInternalStop, [&]() -> std::int32_t {
    if (session == nullptr || out == nullptr) return fail(kBadArgument, "null pointer argument");
    // The entry is looked up before `out` is touched, so an index past the end leaves the caller's
    // record as it was.
    const auto entry = session->session.history_entry(index);
    if (!entry)
      return fail(kBadArgument, fmt::format("history index {} out of bounds (history has {})", entry.error().index,
                                            entry.error().count));
    return history_entry_to_c(**entry, *out);
  });
}

int32_t vornalis_session_diff(const VornalisSession* session, size_t prior_index, VornalisSessionDiff* out) {
  using namespace vornalis::capi;
  return guard("vornalis_session_diff", kInternalStop, [&]() -> std::int32_t {
    if (session == nullptr || out == nullptr) return fail(kBadArgument, "null pointer argument");
    // `prior_index` picks the history entry to compare with. The differences are copied field by
    // field only after the lookup succeeds, so a refused index leaves `out` unwritten.
    const auto d = session->session.diff(prior_index);
    if (!d)
      return fail(kBadArgument,
                  fmt::format("prior_idx {} out of bounds (history has {})", d.error().index, d.error().count));
    *out = VornalisSessionDiff{d->reduced_chi2_delta, d->iterations_delta, d->n_observations_delta,
                               d->update_norm_current, d->update_norm_prior};
    return kOk;
  });
}

}  // extern "C"
