// The module's calls of the body-state and observer exports, and the readers
// of their result records. No Python object is touched: callers run them with
// the interpreter lock released.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "native/column_block.hpp"
#include "native/engine_error.hpp"
#include "native/origin_code.hpp"
#include "vornalis.h"

namespace vornalis::py {

// Body states as the module hands them to Python: one column per field, the
// epochs in TDB and the origins as the NAIF ids of known origins.
// NOTE: columns rather than a list of rows: the module's dictionary takes
// them over, and a row copy in between cost a fifth of the call. The nine
// columns share one block, which their arrays own together.
struct BodyStateColumns {
  std::shared_ptr<ColumnBlock> block;
  std::span<double> epoch;
  std::array<std::span<double>, 6> state;  // x, y, z, vx, vy, vz
  std::span<std::int32_t> frame;
  std::span<std::int32_t> origin;
};

struct ObserverRow {
  std::string obs_code;
  Epoch epoch;  // TDB
  std::array<double, 6> state{};
  std::int32_t observing_night = -1;
};

// Each record in order; the first with an unknown origin ("C ABI returned
// unknown NAIF id for origin: {}") or a frame above 2 ("unknown frame code:
// {}") ends the reading with its error.
EngineResult<BodyStateColumns> body_state_columns_from_c(std::span<const VornalisBodyState> records);

// Each record in order, the code read up to its first NUL (at most 4 bytes).
std::vector<ObserverRow> observer_rows_from_c(std::span<const VornalisObserverState> records);

// The states of `target` relative to `center` at `epochs` (re-expressed in
// TDB) in `frame`; the engine's result is released on every path.
EngineResult<BodyStateColumns> engine_get_states(const VornalisContext* context, OriginCode target,
                                               OriginCode center, std::span<const Epoch> epochs, std::uint32_t frame);
// The same for epochs that are MJD TDB already, passed on as they are.
EngineResult<BodyStateColumns> engine_get_states_tdb(const VornalisContext* context, OriginCode target,
                                                     OriginCode center, std::span<const double> epochs_tdb,
                                                     std::uint32_t frame);

// Every code at every epoch, codes outermost; a code holding a NUL byte stops
// with "observatory code has NUL byte" before the engine is called.
EngineResult<std::vector<ObserverRow>> engine_get_observers(const VornalisContext* context,
                                                            std::span<const std::string> codes,
                                                            std::span<const Epoch> epochs);

}  // namespace vornalis::py
