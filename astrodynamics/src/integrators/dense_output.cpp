/*
 * Answers, for an epoch on a propagated arc, how the state there depends on N jet variables and
 * what covariance follows from theirs. The create function sorts the first-order jet segments into
 * a trajectory, derives a plain double trajectory from it, and hands the jets and the input
 * covariance to a FirstOrderDenseOutput. Its queries evaluate the jets at the epoch and read their
 * gradients into a 6 by N Jacobian, through which the stored covariance is mapped when one is
 * asked for. An epoch that no segment covers gives nullopt.
 */
#include "vornalis/integrators/dense_output.hpp"

#include <cmath>
#include <cstddef>
#include <span>
#include <utility>

#include "vornalis/integrators/dense_conversion.hpp"

namespace vornalis {

namespace {

// Row-major with one column per jet variable; rows 0 to 2 are position, 3 to 5 velocity.
template <int N>
using Jacobian = std::array<double, 6 * N>;

template <int N>
class FirstOrderDenseOutput final : public DenseOutput {
 public:
  FirstOrderDenseOutput(DenseTrajectory<tavik::Jet1<N>> trajectory, const DenseOutputStamp& stamp,
                        const std::array<double, N * N>& covariance)
      : trajectory_(std::move(trajectory)), stamp_(stamp), covariance_(covariance) {}

  std::optional<CovarianceAndStm> covariance_and_stm_at(double t, const Origin& origin,
                                                        Frame frame) const override {
    const std::optional<Jacobian<N>> j = jacobian_at(t, origin, frame);
    if (!j) return std::nullopt;
    CovarianceAndStm out;
    out.covariance = jacobian_covariance<N>(*j, covariance_);
    // The STM is the Jacobian's first six columns, so the jets must carry the six state variables
    // first. The strides differ: for N = 9, row 2 column 4 is read at 22 and written at 16.
    for (std::size_t i = 0; i < 6; ++i) {
      for (std::size_t k = 0; k < 6; ++k) out.stm[i * 6 + k] = (*j)[i * N + k];
    }
    return out;
  }

  std::optional<SensitivityMatrix> sensitivity_at(double t, const Origin& origin, Frame frame) const override {
    const std::optional<Jacobian<N>> j = jacobian_at(t, origin, frame);
    if (!j) return std::nullopt;
    SensitivityMatrix out;
    // Rows are 15 wide whatever N is, and n_columns tells how many leading entries of a row are
    // filled: for N = 9, row 2 column 4 goes to 34.
    for (std::size_t i = 0; i < 6; ++i) {
      for (std::size_t k = 0; k < std::size_t(N); ++k) out.values[i * 15 + k] = (*j)[i * N + k];
    }
    out.n_columns = N;
    return out;
  }

  const DenseOutputStamp& stamp() const override { return stamp_; }

 private:
  std::optional<Jacobian<N>> jacobian_at(double t, const Origin& origin, Frame frame) const {
    const auto state = trajectory_.cartesian_state_at(t, origin, frame);
    if (!state) return std::nullopt;
    Jacobian<N> j;
    for (std::size_t i = 0; i < 6; ++i) {
      const tavik::Jet1<N>& x = i < 3 ? state->position[i] : state->velocity[i - 3];
      for (std::size_t k = 0; k < std::size_t(N); ++k) j[i * N + k] = x.gradient_data()[k];
    }
    return j;
  }

  DenseTrajectory<tavik::Jet1<N>> trajectory_;
  DenseOutputStamp stamp_;
  std::array<double, N * N> covariance_;
};

}  // namespace

// Forms J P J^T from standard deviations and correlations. With variances 4 and 9 and covariance
// 3, sigma is 2 and 3 and c is 3 / 6 = 0.5, so the cross term 2 * 0.5 * 3 gives back the
// covariance 3.
template <int N>
Matrix6 jacobian_covariance(const std::array<double, 6 * N>& jacobian, const std::array<double, N * N>& covariance) {
  constexpr std::size_t n = N;
  std::array<double, n> sigma;
  for (std::size_t k = 0; k < n; ++k) {
    const double variance = covariance[k * n + k];
    // A NaN or negative variance counts as zero, which drops that variable's covariances with the
    // others too.
    sigma[k] = std::isnan(variance) ? 0.0 : std::sqrt(std::fmax(variance, 0.0));
  }
  // S C, with S = J diag(sigma) and C the correlation matrix; the second
  // factor S^T follows.
  std::array<double, 6 * n> sc{};
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t l = 0; l < n; ++l) {
      double s = 0.0;
      for (std::size_t k = 0; k < n; ++k) {
        const double scale = sigma[k] * sigma[l];
        // With a zero sigma the division would be 0 / 0 or infinite, and the NaN would spread
        // through the whole sum.
        const double c = scale > 0.0 ? covariance[k * n + l] / scale : 0.0;
        s += jacobian[i * n + k] * sigma[k] * c;
      }
      sc[i * n + l] = s;
    }
  }
  Matrix6 out{};
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) {
      double s = 0.0;
      for (std::size_t l = 0; l < n; ++l) s += sc[i * n + l] * (jacobian[j * n + l] * sigma[l]);
      out[i * 6 + j] = s;
    }
  }
  return out;
}

template <int N>
PropagationDenseData DenseOutput::create(std::vector<DenseSegment<tavik::Jet1<N>>> segments,
                                         const std::array<double, N * N>& covariance,
                                         std::optional<DenseTrajectory<tavik::Jet2<6>>> second_order_trajectory,
                                         const DenseOutputStamp& stamp) {
  DenseTrajectory<tavik::Jet1<N>> jets = dense_trajectory_from_segments(std::move(segments));
  // Reads jets.segments, so it has to run before jets is moved into the output below.
  DenseTrajectory<double> plain =
      jet_segments_to_f64(std::span<const DenseSegment<tavik::Jet1<N>>>(jets.segments));
  return PropagationDenseData{std::move(plain), std::move(second_order_trajectory),
                              std::make_unique<FirstOrderDenseOutput<N>>(std::move(jets), stamp, covariance)};
}

#define VORNALIS_DENSE_OUTPUT_INSTANTIATE(N)                                                              \
  template PropagationDenseData DenseOutput::create<N>(std::vector<DenseSegment<tavik::Jet1<N>>>,         \
                                                       const std::array<double, N * N>&,                  \
                                                       std::optional<DenseTrajectory<tavik::Jet2<6>>>,    \
                                                       const DenseOutputStamp&);                          \
  template Matrix6 jacobian_covariance<N>(const std::array<double, 6 * N>&, const std::array<double, N * N>&);
// The template bodies are in this source, so another N needs a line here. Above 15, sensitivity_at
// would write into the next row.
VORNALIS_DENSE_OUTPUT_INSTANTIATE(6)
VORNALIS_DENSE_OUTPUT_INSTANTIATE(9)
VORNALIS_DENSE_OUTPUT_INSTANTIATE(12)
VORNALIS_DENSE_OUTPUT_INSTANTIATE(15)
#undef VORNALIS_DENSE_OUTPUT_INSTANTIATE

}  // namespace vornalis
