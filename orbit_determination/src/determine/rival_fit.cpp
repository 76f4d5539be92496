#include "vornalis/determine/rival_fit.hpp"

#include <cmath>
#include <cstdint>
#include <variant>

#include "vornalis/determine/seed.hpp"
#include "vornalis/iod/initial_orbit_determination.hpp"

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

bool fits_better(const ODResult& challenger, const ODResult& kept) {
  const FitStanding a = fit_standing(challenger), b = fit_standing(kept);
  return a.rejected < b.rejected ||
         (a.rejected == b.rejected && (a.non_finite < b.non_finite || (a.non_finite == b.non_finite && a.chi2 < b.chi2)));
}

void keep_better_rival_fit(const RetryContext& context, const OdConfig& config, std::expected<ODResult, OdError>& fit) {
  const auto* iod = std::get_if<FitSeed::Iod>(&context.seed.value);
  if (iod == nullptr || !iod->solution.rival) return;
  const CartesianState<double>& start = *iod->solution.rival;
  if (pathological_iod(start, context.ephemeris)) return;
  const auto orbit = orbit_from_iod_state(start, context.ephemeris);
  if (!orbit) return;
  auto rival = context.fit_from(*orbit, config);
  if (!rival) return;
  if (fit && !fits_better(*rival, *fit)) return;
  fit = std::move(rival);
}

}  // namespace vornalis
