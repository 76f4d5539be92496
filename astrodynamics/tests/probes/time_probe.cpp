// Time conversions and ISO-8601 text for the Python cross-checks. One request
// per input line, one answer line each; numbers read with strtod (decimal or
// hex) and written with 17 significant digits.
//   tai <jd_utc>           TAI - UTC in seconds, or "none"
//   series <jd_tt>         periodic TDB - TT in seconds
//   tdb <mjd_utc>          to_tdb of a UTC epoch, or "error <message>"
//   utc <mjd_tdb>          utc_from_tdb
//   parse <text>           parse_iso8601_mjd: the UTC MJD, or "error <message>"
//   print <utc|tdb> <mjd>  format_iso8601
//   allocs <mjd_utc>       heap allocations made by 1000 calls of mjd_tdb
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>

#include "vornalis/time/epoch.hpp"
#include "vornalis/time/iso8601.hpp"

namespace {
std::size_t n_allocations = 0;
}

void* operator new(std::size_t size) {
  ++n_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

double number(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

std::string answer(const std::string& op, const std::string& arg) {
  char buf[64];
  const auto num = [&buf](double x) {
    std::snprintf(buf, sizeof buf, "%.17g", x);
    return std::string(buf);
  };
  if (op == "tai") {
    const auto v = vornalis::tai_minus_utc(number(arg));
    return v ? num(*v) : "none";
  }
  if (op == "series") return num(vornalis::tdb_minus_tt(number(arg)));
  if (op == "tdb") {
    const auto v = vornalis::to_tdb({number(arg), vornalis::TimeScale::UTC});
    return v ? num(*v) : "error " + v.error().message();
  }
  if (op == "utc") return num(vornalis::utc_from_tdb(number(arg)));
  if (op == "parse") {
    const auto v = vornalis::parse_iso8601_mjd(arg);
    return v ? num(v->mjd) : "error " + v.error().message();
  }
  if (op == "print") {
    const auto space = arg.find(' ');
    const auto scale = arg.substr(0, space) == "tdb" ? vornalis::TimeScale::TDB : vornalis::TimeScale::UTC;
    return vornalis::format_iso8601(number(arg.substr(space + 1)), scale);
  }
  if (op == "allocs") {
    const vornalis::Epoch e{number(arg), vornalis::TimeScale::UTC};
    const std::size_t before = n_allocations;
    double sum = 0.0;
    for (int i = 0; i < 1000; ++i) sum += vornalis::mjd_tdb(e);
    const std::size_t count = n_allocations - before;
    return std::to_string(count) + (sum == sum ? "" : " nan");
  }
  return "unknown request " + op;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string op = line.substr(0, space);
    const std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);
    std::string out;
    try {
      out = answer(op, arg);
    } catch (const std::exception& e) {
      out = std::string("stop ") + e.what();
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fputc('\n', stdout);
  }
  return 0;
}
