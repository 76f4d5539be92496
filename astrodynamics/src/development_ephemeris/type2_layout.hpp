// The agreement of a type 2 Chebyshev segment (SPK positions, binary PCK
// angles) with itself: its trailer's INIT and INTLEN with its records, and
// both with the span its summary claims. The readers choose an epoch's record
// by floor((ET - INIT) / INTLEN) and trust that record's interval to hold the
// epoch; a file where that fails is refused at load, so that no request
// meets it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vornalis {

struct Type2Layout {
  std::string_view kind;  // how the texts name the segment: "Type 2", "PCK type 2"
  const double* records;  // n records of rsize words: MID, RADIUS, coefficients
  std::size_t rsize;
  std::size_t n;
  double init;      // ET of the first record's start
  double intlen;    // record length (s) as the reader divides by it
  double start_et;  // the summary's span
  double end_et;
};

// How near a record's ends (seconds) the rounding of INIT + k INTLEN and of
// MID -+ RADIUS may put them: three parts in 2^49 of the largest epoch the
// segment names.
double type2_choice_margin(double init, double intlen, std::size_t n);

// The first disagreement, as an InvalidFormat text; none when the records
// tile the summary's span as INIT and INTLEN say, within the choice margin.
std::optional<std::string> type2_layout_fault(const Type2Layout& segment);

}  // namespace vornalis
