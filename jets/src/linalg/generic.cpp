/*
 * Compiles the header's solve and invert templates for a fixed set of sizes and gives some of them
 * plain named functions. Each named function forwards to the template of its size, so both entries
 * run the same elimination.
 */
#include "tavik/linalg/generic.hpp"

namespace tavik {

// An explicit instantiation needs the template body in view, which has to come through
// generic.hpp.
template std::optional<Vector<2>> solve<2>(const Matrix<2>&, const Vector<2>&) noexcept;
template std::optional<Vector<4>> solve<4>(const Matrix<4>&, const Vector<4>&) noexcept;
template std::optional<Vector<6>> solve<6>(const Matrix<6>&, const Vector<6>&) noexcept;
template std::optional<Vector<9>> solve<9>(const Matrix<9>&, const Vector<9>&) noexcept;
template std::optional<Matrix<2>> invert<2>(const Matrix<2>&) noexcept;
template std::optional<Matrix<3>> invert<3>(const Matrix<3>&) noexcept;
template std::optional<Matrix<6>> invert<6>(const Matrix<6>&) noexcept;
template std::optional<Matrix<9>> invert<9>(const Matrix<9>&) noexcept;

// The optional passes through unchanged, so an empty result reaches the caller as it is.
std::optional<Vector<2>> solve_2x2(const Matrix<2>& a, const Vector<2>& b) noexcept { return solve<2>(a, b); }
std::optional<Vector<9>> solve_9x9(const Matrix<9>& a, const Vector<9>& b) noexcept { return solve<9>(a, b); }
std::optional<Matrix<2>> invert_2x2(const Matrix<2>& a) noexcept { return invert<2>(a); }
std::optional<Matrix<6>> invert_6x6(const Matrix<6>& a) noexcept { return invert<6>(a); }
std::optional<Matrix<9>> invert_9x9(const Matrix<9>& a) noexcept { return invert<9>(a); }

}  // namespace tavik
