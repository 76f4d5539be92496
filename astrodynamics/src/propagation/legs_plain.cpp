// The plain-number instance of the propagation legs.
#include "propagation/legs_detail.hpp"

namespace vornalis {

std::expected<void, PropagationError> run_plain_legs(const LegInputs& inputs, PropagationContext<double>& context,
                                                     OrbitPropagation& out) {
  return legs_detail::run_legs<double>(inputs, context, out);
}

}  // namespace vornalis
