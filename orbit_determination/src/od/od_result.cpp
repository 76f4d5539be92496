/*
 * Condenses per-row residuals into one summary, and copies the fitted non-gravitational covariance
 * back onto the orbit. The summary takes one pass for counts, sums and chi-square, then a second
 * for the spread, which needs the means of the first. Rows not selected count only towards the
 * totals, and a statistic with no data to rest on comes out as NaN rather than zero.
 */
#include "vornalis/od/od_result.hpp"

#include <cmath>

#include "vornalis/core/internal_stop.hpp"

namespace vornalis {

namespace {

constexpr double kNoSummaryValue = std::numeric_limits<double>::quiet_NaN();

// The sums of one coordinate's residuals over the selected rows.
struct CoordinateSums {
  std::uint64_t k = 0;  // finite residuals
  double sum = 0.0;
  double sum_squares = 0.0;
  std::uint64_t m = 0;  // of those, with a positive variance
  double weighted_squares = 0.0;
  double squared_deviations = 0.0;

  void add(double x, const std::optional<std::array<double, 4>>& cov, std::size_t diagonal) noexcept {
    if (!std::isfinite(x)) return;
    ++k;
    sum += x;
    sum_squares += x * x;
    // A missing covariance or a variance that is zero, negative or NaN keeps the value out of the
    // weighted sums only; it still counts in k. This also guards the division.
    if (cov && (*cov)[diagonal] > 0.0) {
      ++m;
      weighted_squares += x * x / (*cov)[diagonal];
    }
  }
  double mean() const noexcept { return k > 0 ? sum / static_cast<double>(k) : kNoSummaryValue; }
  void add_deviation(double x, double mean) noexcept {
    if (std::isfinite(x)) squared_deviations += (x - mean) * (x - mean);
  }
};

double root_mean(double sum, std::uint64_t count) noexcept {
  return count > 0 ? std::sqrt(sum / static_cast<double>(count)) : kNoSummaryValue;
}

}  // namespace

ResidualSummary summarize_residuals(std::span<const ResidualRow> rows, std::uint64_t n_params) noexcept {
  ResidualSummary s;
  s.num_obs = rows.size();
  CoordinateSums ra, dec;
  std::uint64_t dof_sum = 0, n_track = 0;
  double along_squares = 0.0, cross_squares = 0.0;
  for (const ResidualRow& row : rows) {
    if (!row.selected) continue;
    ++s.num_selected;
    if (std::isfinite(row.chi2)) {
      s.chi2 += row.chi2;
      // Added together with chi2, so a row with a non-finite chi-square contributes to neither and
      // the ratio stays consistent.
      dof_sum += row.dof;
    }
    // Entries 0 and 3 are the diagonal of the flattened 2 x 2 covariance: the RA and Dec
    // variances.
    ra.add(row.ra_residual, row.residual_cov, 0);
    dec.add(row.dec_residual, row.residual_cov, 3);
    // No finiteness filter here: a non-finite component shows in its RMS.
    if (row.track) {
      ++n_track;
      along_squares += row.track->along_track * row.track->along_track;
      cross_squares += row.track->cross_track * row.track->cross_track;
    }
  }
  s.num_rejected = s.num_obs - s.num_selected;
  // The test comes before the unsigned subtraction, which would wrap round. Ten rows of dof 2 with
  // 6 parameters leave 14, so a chi2 of 21 reduces to 1.5; with 20 parameters both fields keep
  // their defaults.
  if (dof_sum > n_params) {
    s.dof = dof_sum - n_params;
    s.reduced_chi2 = s.chi2 / static_cast<double>(s.dof);
  }

  s.mean_ra = ra.mean();
  s.mean_dec = dec.mean();
  // The deviations take a second pass, so that the spread of residuals far
  // from zero keeps its digits.
  if (ra.k > 1 || dec.k > 1)
    for (const ResidualRow& row : rows)
      if (row.selected) {
        // A coordinate without finite residuals has a NaN mean, but add_deviation then skips all
        // its rows, so the NaN never enters a sum.
        ra.add_deviation(row.ra_residual, s.mean_ra);
        dec.add_deviation(row.dec_residual, s.mean_dec);
      }
  // The sample form divides by k - 1, hence the need for two values: residuals 1 and 3 give a
  // deviation of sqrt(2) about the mean 2, while their RMS is sqrt(5).
  s.std_ra = ra.k > 1 ? std::sqrt(ra.squared_deviations / static_cast<double>(ra.k - 1)) : kNoSummaryValue;
  s.std_dec = dec.k > 1 ? std::sqrt(dec.squared_deviations / static_cast<double>(dec.k - 1)) : kNoSummaryValue;
  s.rms_ra = root_mean(ra.sum_squares, ra.k);
  s.rms_dec = root_mean(dec.sum_squares, dec.k);
  // Pooled over coordinate values, not rows: one row with residuals 3 and 4 gives sqrt(25 / 2),
  // about 3.54, not 5.
  s.rms_combined = root_mean(ra.sum_squares + dec.sum_squares, ra.k + dec.k);
  s.weighted_rms_ra = root_mean(ra.weighted_squares, ra.m);
  s.weighted_rms_dec = root_mean(dec.weighted_squares, dec.m);
  s.weighted_rms_combined = root_mean(ra.weighted_squares + dec.weighted_squares, ra.m + dec.m);
  s.rms_along_track = root_mean(along_squares, n_track);
  s.rms_cross_track = root_mean(cross_squares, n_track);
  return s;
}

void attach_fitted_non_grav(std::span<std::optional<NonGravModel>> non_grav,
                            const std::optional<std::array<double, 81>>& covariance_9x9) {
  if (!covariance_9x9) return;
  // Checked before non_grav[0] is read. Only this first entry is updated, and only if it already
  // holds a model.
  if (non_grav.empty()) internal_stop("fitted orbit batch holds no orbit");
  if (!non_grav[0]) return;
  std::array<double, 9> block;
  // Copies the lower right 3 x 3 block, rows and columns 6 to 8 of the row-major 9 x 9: i = 1, j =
  // 2 takes entry 71 into block[5].
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) block[3 * i + j] = (*covariance_9x9)[9 * (6 + i) + 6 + j];
  non_grav[0]->covariance = block;
}

}  // namespace vornalis
