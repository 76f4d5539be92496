// The dominant eigenpair of a 6x6 matrix, and the split of one Gaussian into
// k equally weighted components along it that keep its mean and covariance.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "lib/export_frame.hpp"
#include "tavik/linalg/eigen.hpp"
#include "vornalis.h"
#include "vornalis/events/impacts/centred_offsets.hpp"

namespace vornalis::capi {
namespace {

// The split's refusals; each case's name is its text.
enum class SplitError { InvalidK, InvalidDirection, NonFiniteInput, NegativeVarianceAlongDirection };

// Each name becomes the tail of the message built in split_failed, so renaming a case changes the
// text that reaches the caller.
std::string_view name_of(SplitError e) {
  switch (e) {
    case SplitError::InvalidK: return "InvalidK";
    case SplitError::InvalidDirection: return "InvalidDirection";
    case SplitError::NonFiniteInput: return "NonFiniteInput";
    case SplitError::NegativeVarianceAlongDirection: return "NegativeVarianceAlongDirection";
  }
  return "";
}

std::int32_t split_failed(SplitError e) {
  return fail(kBadArgument, "split_gaussian failed: " + std::string(name_of(e)));
}

}  // namespace
}  // namespace vornalis::capi

// Reads 36 doubles from matrix and writes one double to eigenvalue and six to eigenvector. A null
// pointer returns before anything is written.
int32_t vornalis_eigenvector_max_6x6(const double* matrix, double* eigenvalue, double* eigenvector) {
  // NOTE: no guard and no message: the power iteration cannot fail or throw.
  if (matrix == nullptr || eigenvalue == nullptr || eigenvector == nullptr) return vornalis::capi::kBadArgument;
  tavik::Matrix<6> m;
  std::copy_n(matrix, 36, m.begin());
  const tavik::EigenPair pair = tavik::eigenvector_max_6x6(m);
  *eigenvalue = pair.value;
  std::copy(pair.vector.begin(), pair.vector.end(), eigenvector);
  return vornalis::capi::kOk;
}

int32_t vornalis_split_gaussian(const double* mean, const double* covariance, size_t k, double* weights, double* means,
                                double* covariances) {
  using namespace vornalis;
  using namespace vornalis::capi;
  return guard("vornalis_split_gaussian", kInternalStop, [&]() -> std::int32_t {
    if (mean == nullptr || covariance == nullptr || weights == nullptr || means == nullptr || covariances == nullptr ||
        k == 0)
      return kBadArgument;
    tavik::Matrix<6> c;
    std::copy_n(covariance, 36, c.begin());
    // This runs ahead of the finiteness check, so a NaN or infinity in the covariance does reach
    // it; its result is read only once that check has passed.
    const tavik::EigenPair pair = tavik::eigenvector_max_6x6(c);

    const auto finite = [](double x) { return std::isfinite(x); };
    if (!std::all_of(mean, mean + 6, finite) || !std::all_of(c.begin(), c.end(), finite))
      return split_failed(SplitError::NonFiniteInput);
    std::array<double, 6> v = pair.vector;
    double norm2 = 0.0;
    for (const double x : v) norm2 += x * x;
    // The norm gets its own finiteness test because the squares can overflow even when each
    // component is finite. A zero norm would make the division below 0 / 0.
    const double norm = std::sqrt(norm2);
    if (!std::all_of(v.begin(), v.end(), finite) || !std::isfinite(norm) || norm == 0.0)
      return split_failed(SplitError::InvalidDirection);
    for (double& x : v) x /= norm;
    // The variance along v is the quadratic form of c with the unit vector, not pair.value, so it
    // matches the normalised direction used below. A negative value has no real sigma; zero passes
    // and puts all k means at the same point.
    double sigma2 = 0.0;
    for (std::size_t r = 0; r < 6; ++r)
      for (std::size_t s = 0; s < 6; ++s) sigma2 += v[r] * c[6 * r + s] * v[s];
    if (sigma2 < 0.0) return split_failed(SplitError::NegativeVarianceAlongDirection);

    // One component is the input itself. The case comes after the checks, so k = 1 refuses the
    // same inputs as a larger k; further down, a single offset of 0 would make the spacing 0 / 0.
    if (k == 1) {
      weights[0] = 1.0;
      std::copy_n(mean, 6, means);
      std::copy_n(covariance, 36, covariances);
      return kOk;
    }
    // The one allocation: k offsets (a k too large for memory is the guard's stop).
    const std::vector<double> offsets = centred_offsets(k);
    double sum_squares = 0.0;
    for (const double o : offsets) sum_squares += o * o;
    const double kd = static_cast<double>(k);
    // Scales the offsets until their squares sum to k - 1, whatever their own unit. The steps then
    // have a mean square of (k - 1) / k * sigma2, which is what removed takes out of the
    // covariance. With k = 3 and offsets -1, 0, 1, sum_squares is 2, spacing is 1, the means lie
    // at -sigma, 0 and +sigma, and their variance is 2/3 sigma2.
    const double spacing = std::sqrt((kd - 1.0) / sum_squares);
    const double sigma = std::sqrt(sigma2);
    const double removed = (kd - 1.0) / kd * sigma2;
    std::array<double, 36> shared{};
    // Subtracting along v alone leaves sigma2 / k in that direction and the variance across it
    // unchanged.
    for (std::size_t r = 0; r < 6; ++r)
      for (std::size_t s = 0; s < 6; ++s) shared[6 * r + s] = c[6 * r + s] - removed * v[r] * v[s];
    for (std::size_t i = 0; i < k; ++i) {
      weights[i] = 1.0 / kd;
      const double step = offsets[i] * spacing * sigma;
      for (std::size_t j = 0; j < 6; ++j) means[6 * i + j] = mean[j] + step * v[j];
      // Component i starts at means + 6 * i and covariances + 36 * i, so the caller's arrays need
      // room for k, 6k and 36k doubles.
      std::copy(shared.begin(), shared.end(), covariances + 36 * i);
    }
    return kOk;
  });
}
