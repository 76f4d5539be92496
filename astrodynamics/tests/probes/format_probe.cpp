// Number forms for the Python cross-checks: each input line is one double
// (decimal or hex, read with strtod); the answer is format_plain, a tab and
// format_debug.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "vornalis/core/format.hpp"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const double x = std::strtod(line.c_str(), nullptr);
    const std::string out = vornalis::format_plain(x) + '\t' + vornalis::format_debug(x) + '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return 0;
}
