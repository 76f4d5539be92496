/*
 * Moves states into and out of jets, numbers that carry their partial derivatives through the
 * propagation. Seeding makes the six components of the initial state variables 0 to 5, and
 * extraction relies on that numbering when it reads the propagated jets back as transition matrix,
 * higher-order tensors and mapped covariance. The extracted sample is then appended to parallel
 * series, one entry per row. How much is filled in depends at compile time on the jet's order and
 * number of variables.
 */
#include "vornalis/propagation/jet_sampling.hpp"

#include <cstddef>
#include <type_traits>

#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/integrators/dense_output.hpp"

namespace vornalis {
namespace {

// Numbers the components 0 to 2 for position and 3 to 5 for velocity, the same order as the seeded
// variables, so rows and columns of the matrices agree.
template <class J>
const J& component(const CartesianState<J>& state, std::size_t i) {
  return i < 3 ? state.position[i] : state.velocity[i - 3];
}

}  // namespace

template <class T>
CartesianState<T> seed_jet_state(const CartesianState<double>& initial) {
  CartesianState<T> seed;
  seed.epoch = initial.epoch;
  seed.origin = initial.origin;
  seed.frame = initial.frame;
  for (std::size_t k = 0; k < 3; ++k) {
    if constexpr (std::is_same_v<T, double>) {
      seed.position[k] = initial.position[k];
      seed.velocity[k] = initial.velocity[k];
    } else {
      // Only variables 0 to 5 are seeded here; a jet with more leaves those from 6 on untouched in
      // this function.
      seed.position[k] = T::variable(initial.position[k], k);
      seed.velocity[k] = T::variable(initial.velocity[k], k + 3);
    }
  }
  return seed;
}

// The covariance must hold at least n * n values, in the jet's own variable order: 36 for six
// variables, 81 for nine.
template <class J>
void extract_jet_sample(const CartesianState<J>& state, std::span<const double> covariance, JetSample& sample) {
  constexpr std::size_t n = J::n_vars;
  constexpr int order = J::order;
  sample.state.epoch = state.epoch;
  sample.state.origin = state.origin;
  sample.state.frame = state.frame;
  for (std::size_t k = 0; k < 3; ++k) {
    sample.state.position[k] = state.position[k].value();
    sample.state.velocity[k] = state.velocity[k].value();
  }

  // Kept at the full 6 by n, because the covariance mapping needs the columns beyond the sixth
  // that stm leaves out.
  std::array<double, 6 * n> jacobian{};
  for (std::size_t i = 0; i < 6; ++i) {
    const J& x = component(state, i);
    for (std::size_t j = 0; j < n; ++j) jacobian[i * n + j] = x.gradient(j);
    for (std::size_t j = 0; j < 6; ++j) sample.stm[i * 6 + j] = x.gradient(j);
  }
  // Optional parts are cleared before being filled, so a reused sample cannot keep a part from an
  // earlier jet type.
  sample.stm_wide.reset();
  if constexpr (n > 6) {
    WideStm& wide = sample.stm_wide.emplace();
    // Rows are 15 apart whatever n is, so n_columns tells a reader how many entries of each row
    // count. With n = 9, row 2 column 8 sits at 2 * 15 + 8 = 38.
    wide.n_columns = n;
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t j = 0; j < n; ++j) wide.values[i * 15 + j] = jacobian[i * n + j];
  }

  sample.stt.reset();
  sample.stt_wide.reset();
  if constexpr (order >= 2) {
    Stt& stt = sample.stt.emplace();
    for (std::size_t i = 0; i < 6; ++i) {
      const J& x = component(state, i);
      // Output component first, then the two variables: i = 1, a = 2, b = 3 goes to 36 + 12 + 3 =
      // 51.
      for (std::size_t a = 0; a < 6; ++a)
        for (std::size_t b = 0; b < 6; ++b) stt[i * 36 + a * 6 + b] = x.hessian(a, b);
    }
    if constexpr (n == 9) {
      SttWide& wide = sample.stt_wide.emplace();
      for (std::size_t i = 0; i < 6; ++i) {
        const J& x = component(state, i);
        for (std::size_t a = 0; a < n; ++a)
          for (std::size_t b = 0; b < n; ++b) wide[i * 81 + a * 9 + b] = x.hessian(a, b);
      }
    }
  }

  sample.stt3.reset();
  sample.stt3_wide.reset();
  if constexpr (order >= 3) {
    // Each packed entry (a >= b >= c) goes to all six permutations.
    const auto fill = [&](auto& tensor, std::size_t width, std::size_t limit) {
      // The width sets the spacing of the entries and limit how many variables are read.
      const std::size_t w2 = width * width, w3 = w2 * width;
      for (std::size_t i = 0; i < 6; ++i) {
        const J& x = component(state, i);
        for (std::size_t a = 0; a < limit; ++a)
          for (std::size_t b = 0; b <= a; ++b)
            for (std::size_t c = 0; c <= b; ++c) {
              // For width 6 and i = 0, the triple (2, 1, 0) is written at 78 and its permutation
              // (2, 0, 1) at 73. When indices repeat, some writes hit the same slot with the same
              // value.
              const double v = x.third(a, b, c);
              const std::size_t base = i * w3;
              tensor[base + a * w2 + b * width + c] = v;
              tensor[base + a * w2 + c * width + b] = v;
              tensor[base + b * w2 + a * width + c] = v;
              tensor[base + b * w2 + c * width + a] = v;
              tensor[base + c * w2 + a * width + b] = v;
              tensor[base + c * w2 + b * width + a] = v;
            }
      }
    };
    fill(sample.stt3.emplace(), 6, 6);
    if constexpr (n == 9) fill(sample.stt3_wide.emplace(), 9, 9);
  }

  // Both branches map the covariance with first partials only; the higher-order tensors do not
  // enter it.
  if constexpr (n == 6 && order >= 2) {
    Matrix6 p{};
    for (std::size_t k = 0; k < 36; ++k) p[k] = covariance[k];
    sample.covariance = congruence_6x6(sample.stm, p);
  } else {
    // Uses all n variables, so uncertainty in those beyond the initial state also reaches the
    // mapped covariance.
    std::array<double, n * n> p{};
    for (std::size_t k = 0; k < n * n; ++k) p[k] = covariance[k];
    sample.covariance = jacobian_covariance<int(n)>(jacobian, p);
  }
}

// Every call appends to every series, with an empty box for a missing part, so one index addresses
// the same row in all of them.
void push_sensitivity_row(SensitivitySeries& series, double epoch_tdb, const JetSample& sample) {
  const auto boxed = [](const auto& part) {
    using V = std::decay_t<decltype(*part)>;
    return part ? OptionalBox<V>(*part) : OptionalBox<V>();
  };
  series.epochs.push_back(epoch_tdb);
  series.stms.push_back(sample.stm);
  series.stms_wide.push_back(boxed(sample.stm_wide));
  series.stts.push_back(boxed(sample.stt));
  series.stts_wide.push_back(boxed(sample.stt_wide));
  series.stts3.push_back(boxed(sample.stt3));
  series.stts3_wide.push_back(boxed(sample.stt3_wide));
}

#define VORNALIS_SEED_INSTANTIATE(T) template CartesianState<T> seed_jet_state<T>(const CartesianState<double>&);
// The template bodies live in this source, so a scalar type absent from the list would fail at
// link time.
VORNALIS_PROPAGATION_SCALARS(VORNALIS_SEED_INSTANTIATE)
#undef VORNALIS_SEED_INSTANTIATE

#define VORNALIS_JET_SAMPLE_INSTANTIATE(J) \
  template void extract_jet_sample<J>(const CartesianState<J>&, std::span<const double>, JetSample&);
VORNALIS_JET_SAMPLE_INSTANTIATE(tavik::Jet1<6>)
VORNALIS_JET_SAMPLE_INSTANTIATE(tavik::Jet1<9>)
VORNALIS_JET_SAMPLE_INSTANTIATE(tavik::Jet1<12>)
VORNALIS_JET_SAMPLE_INSTANTIATE(tavik::Jet1<15>)
VORNALIS_JET_SAMPLE_INSTANTIATE(tavik::Jet2<6>)
VORNALIS_JET_SAMPLE_INSTANTIATE(tavik::Jet2<9>)
VORNALIS_JET_SAMPLE_INSTANTIATE(tavik::Jet3<6>)
VORNALIS_JET_SAMPLE_INSTANTIATE(tavik::Jet3<9>)
#undef VORNALIS_JET_SAMPLE_INSTANTIATE

}  // namespace vornalis
