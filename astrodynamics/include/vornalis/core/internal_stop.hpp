// The one exception of the engine: an invariant that cannot fail on valid data
// did fail, and the request in progress is abandoned with a fixed message. The
// C interface catches it at its frame and reports its internal-stop code.
#pragma once

#include <stdexcept>
#include <string>

namespace vornalis {

class InternalStop : public std::runtime_error {
 public:
  explicit InternalStop(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void internal_stop(const std::string& message) { throw InternalStop(message); }

}  // namespace vornalis
