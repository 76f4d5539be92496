// The number text of the CSV and JSON files for the Python cross-checks: each
// request is "json <double>" or "csv <double>" with the double in hexadecimal
// (read with strtod); the answer is the text.
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "vornalis/io/number_text.hpp"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string style, number;
    words >> style >> number;
    const double x = std::strtod(number.c_str(), nullptr);
    std::string out;
    if (style == "json") vornalis::append_json_number(out, x); else vornalis::append_csv_number(out, x);
    std::cout << out << '\n';
  }
  return 0;
}
