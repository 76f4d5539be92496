// Checks that a kernel segment's words agree with themselves and with the span
// its summary claims, shared by the SPK and binary PCK readers. A file that
// fails one is refused at load, so that no request meets it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vornalis {

// The first index below n whose test fails, or none. Kernels hold tens of
// thousands of records or states: the test runs over all of them in one pass
// without branches, and the failing index is looked for only when there is one.
template <class Test>
std::optional<std::size_t> first_failure(std::size_t n, Test sound) {
  bool all = true;
  for (std::size_t i = 0; i < n; ++i) all &= sound(i);
  if (all) return std::nullopt;
  for (std::size_t i = 0;; ++i)
    if (!sound(i)) return i;
}

// A summary span whose end is not a number or lies before its start covers no
// epoch at all; the text names it, with `kind` naming the segment ("Type 2").
std::optional<std::string> summary_span_fault(std::string_view kind, double start_et, double end_et);

}  // namespace vornalis
