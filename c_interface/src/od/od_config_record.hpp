// The orbit-determination options record of the C interface laid over the
// default configuration: field group by field group, the first refusal ending
// the conversion. It also reads the files the record names or implies: the
// NEODyS station-weight file and a debiasing table.
#pragma once

#include <expected>
#include <string>

#include "vornalis.h"
#include "vornalis/config/od_config.hpp"

namespace vornalis::capi {

// `OdConfig::defaults()` with the record's fields laid over it, or the text of
// the first refusal, which the exports report with -1 ("unknown force model
// tier: 4", "unsupported weighting.sigma_policy = 2", "CMC2003 config: ...").
//
// NOTE: the debiasing path names a file, but a file named "bias.dat" or
// "bias_hires.dat" stands for its directory, whose
// table of the requested resolution is read; any other name is read itself.
std::expected<OdConfig, std::string> od_config_from_c(const VornalisOdConfig& record);

// What a session reads of the record: the tier (refused as above), `epsilon`,
// `max_light_time_iterations`, `num_threads`, `max_iterations` and
// `convergence_tol` laid over `OdConfig::defaults()`; every other field keeps
// its default, and no file is read.
std::expected<OdConfig, std::string> session_config_from_c(const VornalisOdConfig& record);

}  // namespace vornalis::capi
