// The context handle behind the opaque `VornalisContext*` of the C interface:
// one heap block owning the loaded ephemeris data. Exports reach the data
// through `context->data`.
#pragma once

#include <utility>

#include "vornalis.h"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"

struct VornalisContext {
  explicit VornalisContext(vornalis::EphemerisData loaded) : data(std::move(loaded)) {}
  vornalis::EphemerisData data;
};
