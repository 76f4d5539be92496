// Covariance and tensor maps for the Python cross-checks. One request per line:
//   <op> <entries...>, all matrices and tensors row-major, output index first.
//   mat_mul6 A(36) B(36) | congruence6 J(36) P(36) | congruence9 J(36) P(81)
//   second phi(36) psi(216) p0(36) | third phi(36) psi(216) theta(1296) p0(36)
//   quad x(6) M(36) | mul2x6 A(12) B(36)
// Answers: the result's entries; for second and third, the 36 covariance
// entries followed by the 6 mean offsets.
#include "vornalis/coordinates/covariance_map.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace vornalis;

std::vector<double> read_numbers(std::istringstream& in) {
  std::vector<double> out;
  std::string tok;
  while (in >> tok) {
    char* end = nullptr;
    const double v = std::strtod(tok.c_str(), &end);
    if (end == tok.c_str() || *end != '\0') throw std::runtime_error("not a number: " + tok);
    out.push_back(v);
  }
  return out;
}

// Consumes the next N entries into a fixed-size array.
template <std::size_t N>
std::array<double, N> take(const std::vector<double>& v, std::size_t& at) {
  if (v.size() < at + N) throw std::runtime_error("too few entries");
  std::array<double, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = v[at + i];
  at += N;
  return a;
}

void print(const double* v, std::size_t n, bool more = false) {
  for (std::size_t i = 0; i < n; ++i) std::printf(i ? " %.17g" : "%.17g", v[i]);
  std::printf(more ? " " : "\n");
}

void run(const std::string& line) {
  std::istringstream in(line);
  std::string op;
  in >> op;
  const auto v = read_numbers(in);
  std::size_t at = 0;
  const auto finish = [&] {
    if (at != v.size()) throw std::runtime_error("too many entries");
  };
  if (op == "mat_mul6") {
    const auto a = take<36>(v, at);
    const auto b = take<36>(v, at);
    finish();
    print(mat_mul_6x6(a, b).data(), 36);
  } else if (op == "congruence6") {
    const auto j = take<36>(v, at);
    const auto p = take<36>(v, at);
    finish();
    print(congruence_6x6(j, p).data(), 36);
  } else if (op == "congruence9") {
    const auto j = take<36>(v, at);
    const auto p = take<81>(v, at);
    finish();
    print(congruence_9x9(j, p).data(), 81);
  } else if (op == "second" || op == "third") {
    const auto phi = take<36>(v, at);
    const auto psi = take<216>(v, at);
    MappedCovariance r;
    if (op == "second") {
      const auto p0 = take<36>(v, at);
      finish();
      r = second_order_covariance(phi, psi, p0);
    } else {
      const auto theta = take<1296>(v, at);
      const auto p0 = take<36>(v, at);
      finish();
      r = third_order_covariance(phi, psi, theta, p0);
    }
    print(r.covariance.data(), 36, true);
    print(r.mean_offset.data(), 6);
  } else if (op == "quad") {
    const auto x = take<6>(v, at);
    const auto m = take<36>(v, at);
    finish();
    const double q = quadratic_form_6(x, m);
    print(&q, 1);
  } else if (op == "mul2x6") {
    const auto a = take<12>(v, at);
    const auto b = take<36>(v, at);
    finish();
    print(mul_2x6_by_6x6(a, b).data(), 12);
  } else {
    throw std::runtime_error("unknown request " + op);
  }
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    try {
      run(line);
    } catch (const std::exception& e) {
      std::printf("error %s\n", e.what());
    }
    std::fflush(stdout);
  }
  return 0;
}
