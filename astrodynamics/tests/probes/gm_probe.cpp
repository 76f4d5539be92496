// GM lookup for the Python cross-checks. Each input line is
//   <origin NAIF id> ; <id>=<GM km^3/s^2> <id>=<GM> ...
// (GM values as hexadecimal floats, so they arrive bit for bit) and each output
// line is the GM of the origin in AU^3/day^2 as a hexadecimal float, or
// "error: " and the failure's message.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "vornalis/coordinates/gm_table.hpp"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto semicolon = line.find(';');
    const auto origin = vornalis::origin_from_naif_id(std::atoi(line.substr(0, semicolon).c_str()));
    if (!origin) {
      std::cout << "error: unknown origin\n";
      continue;
    }
    vornalis::GmTable table;
    std::istringstream pairs(line.substr(semicolon + 1));
    std::string pair;
    while (pairs >> pair) {
      const auto eq = pair.find('=');
      table.gm_km3_s2[std::atoi(pair.substr(0, eq).c_str())] = std::strtod(pair.c_str() + eq + 1, nullptr);
    }
    const auto gm = vornalis::origin_gm(table, *origin);
    if (gm) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%a", *gm);
      std::cout << buf << '\n';
    } else {
      std::cout << "error: " << gm.error().message() << '\n';
    }
  }
}
