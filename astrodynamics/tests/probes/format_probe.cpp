// Number forms for the Python cross-checks: each input line is one double
// (decimal or hex, read with strtod); the answer is format_plain, a tab and
// format_debug. A line with a second number d answers format_fixed, a tab and
// format_exp with d digits after the point.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "vornalis/core/format.hpp"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    char* rest = nullptr;
    const double x = std::strtod(line.c_str(), &rest);
    char* end = nullptr;
    const long digits = std::strtol(rest, &end, 10);
    const std::string out =
        end == rest ? vornalis::format_plain(x) + '\t' + vornalis::format_debug(x) + '\n'
                    : vornalis::format_fixed(x, static_cast<int>(digits)) + '\t' +
                          vornalis::format_exp(x, static_cast<int>(digits)) + '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return 0;
}
