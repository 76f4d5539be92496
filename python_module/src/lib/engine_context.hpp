// ENGINE_CONTEXT: the one engine context of the process, set once by
// `_initialize` and never freed.
#pragma once

#include "lib/binding.hpp"
#include "vornalis.h"

namespace vornalis::py {

// The context, or the RuntimeError "vornalis not initialized. Call
// vornalis.initialize() first." while the cell is empty.
PyResult<const VornalisContext*> require_engine_context();

bool engine_context_is_set() noexcept;

// Stores `context` when the cell is empty and reports whether it was taken;
// a handle not taken stays the caller's to free.
bool set_engine_context(VornalisContext* context) noexcept;

}  // namespace vornalis::py
