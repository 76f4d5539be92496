/* The public header as a strict C11 translation unit: its declarations and
 * layout assertions must hold for C callers exactly as for C++ ones. */
#include "vornalis.h"

size_t vornalis_header_c11_check(void);
size_t vornalis_header_c11_check(void) {
  VornalisOrbit orbit = {0};
  orbit.state.has_covariance = 1;
  return sizeof orbit + sizeof(VornalisObserverState) + (vornalis_last_error() != NULL);
}
