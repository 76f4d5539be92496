// Evaluates formulas on jets for the Python cross-checks. Each input line is
//   <order> <n_vars> <x_0> ... <x_{n-1}> ; <formula in reverse Polish notation>
// and each output line holds every coefficient read through the accessors:
// value, gradient, Hessian (i >= j) and third block (i >= j >= k), in packed order.
//
// Tokens: xK pushes variable K; c:V a constant; + - * / atan2 pop two jets;
// neg sqrt sin cos tan sinh cosh asin acos atan exp ln abs act on one;
// pow:P addc:C mulc:C divc:C rsubc:C rdivc:C combine the top jet with a plain number.
#include "tavik/jets.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Token names are matched in full, and whatever no branch of the evaluator claimed ends up here,
// so a misspelt operator throws.
template <class J>
J unary(const std::string& op, const J& u) {
  if (op == "neg") return -u;
  if (op == "sqrt") return tavik::sqrt(u);
  if (op == "sin") return tavik::sin(u);
  if (op == "cos") return tavik::cos(u);
  if (op == "tan") return tavik::tan(u);
  if (op == "sinh") return tavik::sinh(u);
  if (op == "cosh") return tavik::cosh(u);
  if (op == "asin") return tavik::asin(u);
  if (op == "acos") return tavik::acos(u);
  if (op == "atan") return tavik::atan(u);
  if (op == "exp") return tavik::exp(u);
  if (op == "ln") return tavik::ln(u);
  if (op == "abs") return tavik::abs(u);
  throw std::runtime_error("unknown token " + op);
}

// In rsubc and rdivc the plain number is the left operand: with 3 on top, rdivc:6 gives 6/3 = 2,
// while divc:6 gives 3/6 = 0.5.
template <class J>
J with_number(const std::string& op, const J& u, double c) {
  if (op == "pow") return tavik::powf(u, c);
  if (op == "addc") return u + c;
  if (op == "mulc") return u * c;
  if (op == "divc") return u / c;
  if (op == "rsubc") return c - u;
  if (op == "rdivc") return c / u;
  throw std::runtime_error("unknown token " + op);
}

// Runs the formula on a stack of jets and prints only after the last token and the final size
// check, so a failed formula leaves no partial line of numbers.
template <class J>
void evaluate(const std::vector<double>& x, std::istringstream& program) {
  std::vector<J> stack;
  std::string tok;
  const auto pop = [&stack] {
    if (stack.empty()) throw std::runtime_error("stack underflow");
    // The jet is copied out before pop_back, which would leave a reference dangling.
    J u = stack.back();
    stack.pop_back();
    return u;
  };
  while (program >> tok) {
    if (tok[0] == 'x') {
      const auto k = std::stoul(tok.substr(1));
      // x.at throws when K is not below the number of inputs, before a variable with that index is
      // made.
      stack.push_back(J::variable(x.at(k), k));
    } else if (tok.rfind("c:", 0) == 0) {
      // Constants are handled before the general colon case below, which pops an operand that a
      // constant does not have.
      stack.push_back(J::constant(std::strtod(tok.c_str() + 2, nullptr)));
    } else if (const auto colon = tok.find(':'); colon != std::string::npos) {
      const J u = pop();
      stack.push_back(with_number(tok.substr(0, colon), u, std::strtod(tok.c_str() + colon + 1, nullptr)));
    } else if (tok == "+" || tok == "-" || tok == "*" || tok == "/" || tok == "atan2") {
      // The right operand was pushed last and comes off first: "x0 x1 -" means x0 - x1.
      const J b = pop();
      const J a = pop();
      stack.push_back(tok == "+"   ? a + b
                      : tok == "-" ? a - b
                      : tok == "*" ? a * b
                      : tok == "/" ? a / b
                                   : tavik::atan2(a, b));
    } else {
      const J u = pop();
      stack.push_back(unary(tok, u));
    }
  }
  // Missing operators leave several jets and an empty formula leaves none; both are errors.
  if (stack.size() != 1) throw std::runtime_error("formula leaves " + std::to_string(stack.size()) + " values");
  const J& w = stack.back();
  constexpr std::size_t n = J::n_vars;
  // Seventeen significant digits are enough to read back the same double.
  std::printf("%.17g", w.value());
  for (std::size_t i = 0; i < n; ++i) std::printf(" %.17g", w.gradient(i));
  // if constexpr keeps the higher accessors from being instantiated for jets of lower order.
  if constexpr (J::order >= 2)
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j <= i; ++j) std::printf(" %.17g", w.hessian(i, j));
  if constexpr (J::order >= 3)
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j <= i; ++j)
        for (std::size_t k = 0; k <= j; ++k) std::printf(" %.17g", w.third(i, j, k));
  std::printf("\n");
}

// Turns the order and size read at run time into template arguments: the one pair that matches
// runs the formula, and the others return false without touching the stream.
template <int O, int N>
bool dispatch_one(int order, int n, const std::vector<double>& x, std::istringstream& program) {
  if (order != O || n != N) return false;
  evaluate<tavik::Jet<O, N>>(x, program);
  return true;
}

void dispatch(int order, int n, const std::vector<double>& x, std::istringstream& program) {
  // The || chain stops at the first match. A new jet kind needs its own entry here before a
  // formula can ask for it.
  const bool done = dispatch_one<1, 2>(order, n, x, program) || dispatch_one<1, 3>(order, n, x, program) ||
                    dispatch_one<1, 4>(order, n, x, program) || dispatch_one<1, 6>(order, n, x, program) ||
                    dispatch_one<1, 9>(order, n, x, program) || dispatch_one<1, 12>(order, n, x, program) ||
                    dispatch_one<1, 15>(order, n, x, program) || dispatch_one<2, 3>(order, n, x, program) ||
                    dispatch_one<2, 6>(order, n, x, program) || dispatch_one<2, 9>(order, n, x, program) ||
                    dispatch_one<3, 3>(order, n, x, program) || dispatch_one<3, 6>(order, n, x, program) ||
                    dispatch_one<3, 9>(order, n, x, program);
  if (!done) throw std::runtime_error("no jet kind of order " + std::to_string(order) + " in " + std::to_string(n));
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    // Blank lines give no output, so a caller pairing input with output must not count them.
    if (line.empty()) continue;
    const auto semi = line.find(';');
    // Without a semicolon, substr takes the whole line as the head and the program stays empty.
    std::istringstream head(line.substr(0, semi));
    std::istringstream program(semi == std::string::npos ? std::string() : line.substr(semi + 1));
    int order = 0, n = 0;
    head >> order >> n;
    std::vector<double> x(static_cast<std::size_t>(n));
    for (double& v : x) head >> v;
    // A formula that throws produces a line starting with "error" in place of its numbers, and the
    // loop goes on with the next.
    try {
      dispatch(order, n, x, program);
    } catch (const std::exception& e) {
      std::printf("error %s\n", e.what());
    }
    // Output to a pipe is buffered, so without the flush a caller that waits for each answer
    // before sending the next line would hang.
    std::fflush(stdout);
  }
  return 0;
}
