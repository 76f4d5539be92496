// The Gaussian mixture's settings, its answer and the budget of work its
// component runs may spend.
#pragma once

#include <cstdint>

namespace vornalis {

// The mixture settings of a method: GaussianMixture's own, Auto's mixture
// threshold, depth and component count; none for every other method.
struct MixtureParameters {
  double threshold = 0.0;
  std::uint64_t max_depth = 0;
  std::uint64_t n_components = 0;
  // The automatic method's: its answer is refined while two successive
  // answers differ by more than kAcceptedChange (the depth its deepest).
  bool by_measured_change = false;
};

// The mixture's probability and its count of leaf components (failed ones
// included).
struct MixtureProbability {
  double probability = 0.0;
  std::uint32_t n_components = 0;
  friend bool operator==(const MixtureProbability&, const MixtureProbability&) = default;
};

// The work the mixtures sharing one `MixtureCounters` (those of one orbit's
// run) may do: the sum over their component runs of the span each
// re-propagates, in days (100 years). A split below the first that the
// budget cannot pay in full is not made: its component stays whole, a leaf
// with its own answer, and the components that call for a deeper split share
// what is left evenly, so a mixture asked for more depth than the budget
// reaches refines as far as it pays and still answers. A first split whose
// runs would pass the budget (one spent by the orbit's earlier mixtures) is
// abandoned: its record keeps its linear and second-order probabilities
// without a mixture value, as when a component run fails.
inline constexpr double kMixtureSpanBudgetDays = 36525.0;

// What the recursion runs and counts, and the work budget it spends.
struct MixtureCounters {
  std::uint64_t repropagations = 0;
  double span_days = 0.0;                             // re-propagated so far
  double span_limit_days = kMixtureSpanBudgetDays;  // where the runs stop
  bool exhausted = false;                             // the first split under way reached the limit
  bool split_refused = false;                         // a split below the first the budget could not pay
};

}  // namespace vornalis
