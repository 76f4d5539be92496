// The Monte Carlo generator and factorisation, for the Python cross-checks.
// One request per line, one answer line each (integers in hexadecimal without
// prefix, floats as hexadecimal floats):
//   block key=<64 hex digits> counter=<u64> stream=<u64> rounds=<n>  -> the 16 words
//   draws key=<64 hex digits> counter=<u64> stream=<u64> rounds=<n> n=<k>  -> k 64-bit draws
//   pcg seed=<u64>  -> the 32-byte key, 64 hex digits
//   tables  -> the 257 layer edges, then the 257 densities
//   normals seed=<u64> n=<k> out=<path>  -> k deviates written as little-endian doubles; "ok"
//   cholesky a=<36 values>  -> "none" or the 36 values of L
// Integer arguments are decimal.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "vornalis/core/random.hpp"
#include "vornalis/propagation/monte_carlo.hpp"

#include "probe_text.hpp"

namespace {

using namespace vornalis;
using namespace vornalis::probe;

ChaChaKey key_of(const std::string& text) {
  ChaChaKey key{};
  for (std::size_t k = 0; k < 32; ++k) key[k] = static_cast<std::uint8_t>(std::stoul(text.substr(2 * k, 2), nullptr, 16));
  return key;
}

std::string word_hex(std::uint64_t x, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llx", digits, static_cast<unsigned long long>(x));
  return buf;
}

std::string answer(const std::string& line) {
  std::string verb;
  const Words q = parse(line, verb);
  if (verb == "block") {
    const auto words = chacha_block(key_of(q.at("key")), std::stoull(q.at("counter")), std::stoull(q.at("stream")),
                                    static_cast<unsigned>(std::stoul(q.at("rounds"))));
    std::string out;
    for (const std::uint32_t w : words) out += (out.empty() ? "" : " ") + word_hex(w, 8);
    return out;
  }
  if (verb == "draws") {
    ChaChaRng rng(key_of(q.at("key")), static_cast<unsigned>(std::stoul(q.at("rounds"))), std::stoull(q.at("stream")),
                  std::stoull(q.at("counter")));
    std::string out;
    const std::size_t n = std::stoull(q.at("n"));
    for (std::size_t k = 0; k < n; ++k) out += (k ? " " : "") + word_hex(rng.next_u64(), 16);
    return out;
  }
  if (verb == "pcg") {
    std::string out;
    for (const std::uint8_t b : pcg32_key(std::stoull(q.at("seed")))) out += word_hex(b, 2);
    return out;
  }
  if (verb == "tables") {
    const ZigguratTables& t = ziggurat_normal_tables();
    return join(t.x.data(), t.x.size()) + " " + join(t.f.data(), t.f.size());
  }
  if (verb == "normals") {
    ChaChaRng rng(pcg32_key(std::stoull(q.at("seed"))), 12);
    std::ofstream out(q.at("out"), std::ios::binary);
    const std::size_t n = std::stoull(q.at("n"));
    for (std::size_t k = 0; k < n; ++k) {
      const double x = standard_normal(rng);
      out.write(reinterpret_cast<const char*>(&x), sizeof x);
    }
    return out ? "ok" : "error: cannot write";
  }
  if (verb == "cholesky") {
    const auto a = numbers(q.at("a"));
    Matrix6 m{};
    for (std::size_t k = 0; k < 36; ++k) m[k] = a.at(k);
    const auto l = cholesky_6x6(m);
    return l ? join(l->data(), 36) : std::string("none");
  }
  return "error: unknown request";
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    try {
      std::cout << answer(line) << '\n';
    } catch (const std::exception& e) {
      std::cout << "error: " << e.what() << '\n';
    }
    std::cout.flush();
  }
}
