// Index packing of symmetric derivative blocks and the traits that let generic
// numerical code treat plain doubles and jets alike.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <type_traits>

namespace tavik {

template <int Order, int N>
struct Jet;

// Entry (i, j) of a packed symmetric Hessian: rows of the lower triangle in order,
// (0,0), (1,0), (1,1), (2,0), ...
constexpr std::size_t packed_hessian_index(std::size_t i, std::size_t j) noexcept {
  const std::size_t a = i > j ? i : j;
  const std::size_t b = i > j ? j : i;
  return a * (a + 1) / 2 + b;
}

// Entry (i, j, k) of a packed symmetric third-derivative block: the indices are
// sorted decreasingly and the triples (i >= j >= k) enumerated lexicographically.
constexpr std::size_t packed_third_index(std::size_t i, std::size_t j, std::size_t k) noexcept {
  if (i < j) { const std::size_t t = i; i = j; j = t; }
  if (j < k) { const std::size_t t = j; j = k; k = t; }
  if (i < j) { const std::size_t t = i; i = j; j = t; }
  return i * (i + 1) * (i + 2) / 6 + j * (j + 1) / 2 + k;
}

template <class T>
struct is_jet : std::false_type {};
template <int Order, int N>
struct is_jet<Jet<Order, N>> : std::true_type {};
template <class T>
inline constexpr bool is_jet_v = is_jet<std::remove_cvref_t<T>>::value;

// The number types of generic numerical code: a plain double (order 0) or a jet.
template <class T>
concept Scalar = std::is_same_v<std::remove_cvref_t<T>, double> || is_jet_v<T>;

template <class T>
struct jet_traits {
  static constexpr int order = 0;
  static constexpr int n_vars = 0;
};
template <int Order, int N>
struct jet_traits<Jet<Order, N>> {
  static constexpr int order = Order;
  static constexpr int n_vars = N;
};
template <class T>
inline constexpr int jet_order_v = jet_traits<std::remove_cvref_t<T>>::order;
template <class T>
inline constexpr int jet_vars_v = jet_traits<std::remove_cvref_t<T>>::n_vars;

namespace detail {
// Out of line and cold so that the bounds checks of accessors cost one branch.
[[noreturn, gnu::cold, gnu::noinline]] inline void index_fault(const char* what) {
  throw std::out_of_range(what);
}
}  // namespace detail

}  // namespace tavik
