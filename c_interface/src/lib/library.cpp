// The shared library's own translation unit: the C exports are compiled into
// libvornalis.so beside it, one unit per family.
#include "vornalis.h"
