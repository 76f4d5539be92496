// Dense solves, inverses, chi-square tail and eigenvalue routines for the Python
// cross-checks. One request per line, numbers as decimal text:
//   solve <n> <a: n*n> <b: n>        -> n numbers, or "none"
//   invert <n> <a: n*n>              -> n*n numbers, or "none"
//   chi2 <k> <x>                     -> Q
//   eig3 <a: 9>                      -> three eigenvalues
//   power <steps> <tolerance> <m: 36> -> six vector components, then the eigenvalue
#include "tavik/linalg/eigen.hpp"
#include "tavik/linalg/generic.hpp"
#include "tavik/statistics.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Consumes whatever the stream still holds, so the caller must first extract the operation and any
// integer argument. An exhausted or already failed stream yields an empty vector, which the
// callers' size checks then refuse.
std::vector<double> read_numbers(std::istringstream& in) {
  std::vector<double> out;
  std::string tok;
  while (in >> tok) {
    char* end = nullptr;
    const double v = std::strtod(tok.c_str(), &end);
    // Both tests are needed: the first catches a token with no numeric start, the second one with
    // trailing text such as "1.5x". The words "inf" and "nan" pass, since strtod reads them whole.
    if (end == tok.c_str() || *end != '\0') throw std::runtime_error("not a number: " + tok);
    out.push_back(v);
  }
  return out;
}

void print(const double* v, std::size_t n) {
  // Seventeen significant digits let the reader recover the exact double.
  for (std::size_t i = 0; i < n; ++i) std::printf(i ? " %.17g" : "%.17g", v[i]);
  std::printf("\n");
}

// The named instances where the system has them, the generic entry elsewhere.
template <std::size_t N>
std::optional<tavik::Vector<N>> solve_named(const tavik::Matrix<N>& a, const tavik::Vector<N>& b) {
  if constexpr (N == 2) return tavik::solve_2x2(a, b);
  else if constexpr (N == 9) return tavik::solve_9x9(a, b);
  else return tavik::solve<N>(a, b);
}

template <std::size_t N>
std::optional<tavik::Matrix<N>> invert_named(const tavik::Matrix<N>& a) {
  if constexpr (N == 2) return tavik::invert_2x2(a);
  else if constexpr (N == 6) return tavik::invert_6x6(a);
  else if constexpr (N == 9) return tavik::invert_9x9(a);
  else return tavik::invert<N>(a);
}

// The operation is tested only against "solve"; anything else inverts, so the caller must pass
// just the two dense names.
template <std::size_t N>
void dense(const std::string& op, const std::vector<double>& v) {
  tavik::Matrix<N> a{};
  // For N = 3 a solve needs 9 + 3 = 12 numbers, an inverse 9.
  const std::size_t need = op == "solve" ? N * N + N : N * N;
  if (v.size() != need) throw std::runtime_error("wrong number of entries");
  for (std::size_t i = 0; i < N * N; ++i) a[i] = v[i];
  if (op == "solve") {
    tavik::Vector<N> b{};
    for (std::size_t i = 0; i < N; ++i) b[i] = v[N * N + i];
    const auto x = solve_named<N>(a, b);
    if (!x) std::printf("none\n");
    else print(x->data(), N);
  } else {
    const auto inv = invert_named<N>(a);
    if (!inv) std::printf("none\n");
    else print(inv->data(), N * N);
  }
}

void dispatch_dense(const std::string& op, std::size_t n, const std::vector<double>& v) {
  // The size is a template argument, so each supported runtime value needs its own case here.
  switch (n) {
    case 2: return dense<2>(op, v);
    case 3: return dense<3>(op, v);
    case 4: return dense<4>(op, v);
    case 6: return dense<6>(op, v);
    case 9: return dense<9>(op, v);
    default: throw std::runtime_error("unsupported size " + std::to_string(n));
  }
}

void run(const std::string& line) {
  std::istringstream in(line);
  std::string op;
  in >> op;
  if (op == "solve" || op == "invert") {
    std::size_t n = 0;
    in >> n;
    // The numbers are parsed before the size is judged, so a malformed entry is reported ahead of
    // an unsupported size. An unreadable size leaves n at 0 and ends in the default case.
    dispatch_dense(op, n, read_numbers(in));
  } else if (op == "chi2") {
    unsigned long long k = 0;
    in >> k;
    const auto v = read_numbers(in);
    // This also catches an unreadable k, because the failed stream then gives no numbers.
    if (v.size() != 1) throw std::runtime_error("chi2 takes k and x");
    const double q = tavik::chi2_tail_probability(k, v[0]);
    print(&q, 1);
  } else if (op == "eig3") {
    const auto v = read_numbers(in);
    if (v.size() != 9) throw std::runtime_error("eig3 takes 9 entries");
    tavik::Matrix<3> a{};
    for (std::size_t i = 0; i < 9; ++i) a[i] = v[i];
    const auto l = tavik::symmetric_eigenvalues_3x3(a);
    print(l.data(), 3);
  } else if (op == "power") {
    std::size_t steps = 0;
    in >> steps;
    const auto v = read_numbers(in);
    // The tolerance comes first, so matrix entry i sits at v[1 + i].
    if (v.size() != 37) throw std::runtime_error("power takes a tolerance and 36 entries");
    tavik::Matrix<6> m{};
    for (std::size_t i = 0; i < 36; ++i) m[i] = v[1 + i];
    const auto r = tavik::power_iteration_6x6(m, steps, v[0]);
    double out[7];
    for (std::size_t i = 0; i < 6; ++i) out[i] = r.vector[i];
    out[6] = r.value;
    print(out, 7);
  } else {
    throw std::runtime_error("unknown request " + op);
  }
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    // An empty line gets no reply, while one of spaces only reaches run and is answered as an
    // unknown request.
    if (line.empty()) continue;
    // Catching per line turns a bad request into one error reply and keeps the loop serving later
    // ones.
    try {
      run(line);
    } catch (const std::exception& e) {
      std::printf("error %s\n", e.what());
    }
    // Piped output is normally block-buffered, so without this flush a caller waiting for each
    // answer could hang.
    std::fflush(stdout);
  }
  return 0;
}
