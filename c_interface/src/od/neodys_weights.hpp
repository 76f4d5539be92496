// The NEODyS station-weight file of the NEODYS weighting preset: where it is
// looked for, and its text turned into observatory rules.
//
// Format: one rule per line, "code sigma_ra sigma_dec [start_mjd end_mjd]"
// separated by white space (sigmas in arcseconds, the window in MJD TDB; a
// fourth token alone and tokens after the fifth are ignored). Blank lines and
// lines whose first character is '!', '#' or '%' are skipped.
//
// NOTE: this file depends on the core libraries only (no C record), so that
// the fuzz target can compile it without the shared library.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vornalis/weighting/weighting.hpp"

namespace vornalis::capi {

// The paths tried, in order: $ZELTO_NEODYS_WEIGHTS, then $NEODYS_WEIGHTS (each
// when set and valid UTF-8), then "../data/station_weight.tab",
// "data/station_weight.tab" and "../../data/station_weight.tab", relative to
// the working directory.
std::vector<std::string> neodys_weight_candidates();

// The rules of a file's content, in file order; `path` names the file in an
// `Io` error (content that is not UTF-8). `Parse` carries the 1-based line
// number, every line counted, blank or not.
std::expected<std::vector<ObservatoryRule>, WeightingError> parse_neodys_weights(std::string_view content,
                                                                                 const std::string& path);

// The first candidate whose file status can be read, read whole and parsed;
// `NotFound` with every candidate when none exists.
std::expected<std::vector<ObservatoryRule>, WeightingError> load_neodys_weights();

}  // namespace vornalis::capi
