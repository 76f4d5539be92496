#include "vornalis/determine/retry_context.hpp"

#include <cmath>
#include <cstdint>

namespace vornalis {

namespace {

// Rows left out, non-finite chi-squares and the sum of the finite ones.
struct FitStanding {
  std::uint64_t rejected = 0, non_finite = 0;
  double chi2 = 0.0;
};

FitStanding fit_standing(const ODResult& r) {
  FitStanding s;
  s.rejected = r.summary.num_rejected;
  for (const ResidualRow& row : r.residuals) {
    if (std::isfinite(row.chi2))
      s.chi2 += row.chi2;
    else
      ++s.non_finite;
  }
  return s;
}

}  // namespace

bool better_answer(const ODResult& challenger, const ODResult& standing) {
  const FitStanding a = fit_standing(challenger), b = fit_standing(standing);
  return a.rejected < b.rejected ||
         (a.rejected == b.rejected && (a.non_finite < b.non_finite || (a.non_finite == b.non_finite && a.chi2 < b.chi2)));
}

bool better_answer(const ODResult& challenger, const std::expected<ODResult, OdError>& standing) {
  return !standing || better_answer(challenger, *standing);
}

bool replaces_failure(const ODResult& candidate) {
  return kept_rows_fit(candidate) && candidate.summary.num_selected > candidate.summary.num_rejected;
}

// Without the bound on the residuals' size in arcseconds, which judges the
// astrometry rather than whether the stages agree (1" rows miss it about
// half the time).
bool kept_rows_fit(const ODResult& result) {
  const FitAcceptability& a = result.acceptability;
  return a.converged_ok && a.reduced_chi2_ok && a.residual_isotropy_ok && a.covariance_ok;
}

}  // namespace vornalis
