// Checks that a kernel segment's words agree with themselves and with the span
// its summary claims, shared by the SPK and binary PCK readers. A file that
// fails one is refused at load, so that no request meets it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vornalis {

// The index of the first of n items whose test fails, or none. An item is
// `stride` words from `items` onwards (a record, a state); kernels hold tens
// of thousands of them, so the test runs over all in one pass without
// branches, and the failing item is looked for only when there is one. The
// test gets the item's words, its index, and its index plus `offset` as a
// double, counted along (a conversion per item would cost as much as the
// test).
template <class Test>
std::optional<std::size_t> first_failure(const double* items, std::size_t n, std::size_t stride, double offset,
                                         Test sound) {
  bool all = true;
  std::size_t k = 0;
  double x = offset;
  for (const double *p = items, *end = items + n * stride; p != end; p += stride, ++k, x += 1.0)
    all &= sound(p, k, x);
  if (all) return std::nullopt;
  k = 0;
  x = offset;
  for (const double* p = items;; p += stride, ++k, x += 1.0)
    if (!sound(p, k, x)) return k;
}

// A summary span whose end is not a number or lies before its start covers no
// epoch at all; the text names it, with `kind` naming the segment ("Type 2").
std::optional<std::string> summary_span_fault(std::string_view kind, double start_et, double end_et);

}  // namespace vornalis
