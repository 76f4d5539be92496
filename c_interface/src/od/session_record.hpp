// A session's fits into the caller's `VornalisOdResult`, and the refinement
// behind vornalis_session_refine with the pipeline's stages given, so that
// tests can run it on stand-ins.
#pragma once

#include <cstdint>
#include <utility>

#include "vornalis.h"
#include "vornalis/determine/determine_one.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/od/od_result.hpp"
#include "vornalis/session/session.hpp"

// The handle behind the opaque `VornalisSession*`: one heap block owning the
// session.
struct VornalisSession {
  explicit VornalisSession(vornalis::Session s) : session(std::move(s)) {}
  vornalis::Session session;
};

namespace vornalis::capi {

// One history entry into `out`, which is touched only on success. The orbit
// block is the session's own: a Cartesian state as stored, any other state
// in degrees through the state record; everything after it is written as the
// determination exports write their fit. kOk, or kNoResult with the last
// error set ("session OD result orbit is empty", or what the write refused).
std::int32_t history_entry_to_c(const ODResult& fit, VornalisOdResult& out);

// `Session::refine` written into `out`: kOk; kFailed "session.refine failed:
// ..." with the session unchanged; kNoResult when the new entry cannot be
// written (it stays in the history).
std::int32_t session_refine_to_c(Session& session, const EphemerisData& ephemeris,
                                 const determine_detail::DetermineStages& stages, VornalisOdResult& out);

}  // namespace vornalis::capi
