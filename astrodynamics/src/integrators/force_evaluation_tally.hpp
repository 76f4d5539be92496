// The force evaluations of every integration run in the process. A fit's
// propagations report none of theirs through the calls above them; the
// benchmarks that weigh such a call read the difference of this tally around
// it. One relaxed addition per run.
#pragma once

#include <atomic>
#include <cstdint>

namespace vornalis::detail {

std::atomic<std::uint64_t>& force_evaluation_tally() noexcept;

// Adds the evaluations an integrator makes during its lifetime in scope,
// whichever way the run ends.
template <class Integrator>
class ForceEvaluationTally {
 public:
  explicit ForceEvaluationTally(const Integrator& integrator) noexcept
      : integrator_(integrator), before_(integrator.force_evaluations()) {}
  ~ForceEvaluationTally() {
    force_evaluation_tally().fetch_add(integrator_.force_evaluations() - before_, std::memory_order_relaxed);
  }
  ForceEvaluationTally(const ForceEvaluationTally&) = delete;
  ForceEvaluationTally& operator=(const ForceEvaluationTally&) = delete;

 private:
  const Integrator& integrator_;
  std::uint64_t before_;
};

}  // namespace vornalis::detail
