/*
 * Produces random words from the ChaCha block function and turns them into standard normal values.
 * A key, from a seed or from the operating system, is packed with a counter and a stream number
 * into an input block; the generator scrambles it, hands out the sixteen resulting words and moves
 * the counter on. The normal sampler draws 64 bits at a time and looks them up in ziggurat tables
 * built once. Equal key, rounds, stream and starting counter give the same words.
 */
#include "vornalis/core/random.hpp"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

namespace vornalis {
namespace {

constexpr std::array<std::uint32_t, 4> kSigma = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

inline void quarter_round(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d) noexcept {
  s[a] += s[b];
  s[d] = std::rotl(s[d] ^ s[a], 16);
  s[c] += s[d];
  s[b] = std::rotl(s[b] ^ s[c], 12);
  s[a] += s[b];
  s[d] = std::rotl(s[d] ^ s[a], 8);
  s[c] += s[d];
  s[b] = std::rotl(s[b] ^ s[c], 7);
}

// Each pass does two rounds, first the columns and then the diagonals of the 4 x 4 state, so an
// odd count is rounded up: 7 runs as 8.
std::array<std::uint32_t, 16> block_of(const std::array<std::uint32_t, 16>& input, unsigned rounds) noexcept {
  std::array<std::uint32_t, 16> s = input;
  for (unsigned r = 0; r < rounds; r += 2) {
    quarter_round(s, 0, 4, 8, 12);
    quarter_round(s, 1, 5, 9, 13);
    quarter_round(s, 2, 6, 10, 14);
    quarter_round(s, 3, 7, 11, 15);
    quarter_round(s, 0, 5, 10, 15);
    quarter_round(s, 1, 6, 11, 12);
    quarter_round(s, 2, 7, 8, 13);
    quarter_round(s, 3, 4, 9, 14);
  }
  // The rounds alone can be run backwards; adding the input is what keeps it from being recovered
  // from the block.
  for (std::size_t k = 0; k < 16; ++k) s[k] += input[k];
  return s;
}

// Counter and stream take two words each, low word first. Key bytes are joined little-endian by
// shifts, so 01 02 03 04 gives 0x04030201 on any host.
std::array<std::uint32_t, 16> input_of(const ChaChaKey& key, std::uint64_t counter, std::uint64_t stream) noexcept {
  std::array<std::uint32_t, 16> in{};
  for (std::size_t k = 0; k < 4; ++k) in[k] = kSigma[k];
  for (std::size_t k = 0; k < 8; ++k)
    in[4 + k] = std::uint32_t{key[4 * k]} | std::uint32_t{key[4 * k + 1]} << 8 | std::uint32_t{key[4 * k + 2]} << 16 |
                std::uint32_t{key[4 * k + 3]} << 24;
  in[12] = static_cast<std::uint32_t>(counter);
  in[13] = static_cast<std::uint32_t>(counter >> 32);
  in[14] = static_cast<std::uint32_t>(stream);
  in[15] = static_cast<std::uint32_t>(stream >> 32);
  return in;
}

// A double of the given binary exponent whose 52 fraction bits are `bits`.
inline double with_exponent(std::uint64_t bits, int exponent) noexcept {
  // `bits` must stay below 2^52 or it would spill into the exponent field; callers shift a draw
  // right by 12 for that.
  return std::bit_cast<double>(bits | static_cast<std::uint64_t>(1023 + exponent) << 52);
}

// Uniform in [0, 1) from the high 53 bits of a draw.
inline double unit_closed_open(std::uint64_t draw) noexcept {
  return static_cast<double>(draw >> 11) * (1.0 / 9007199254740992.0);
}

// Uniform in (0, 1) from the high 52 bits of a draw.
inline double unit_open(std::uint64_t draw) noexcept {
  // The number in [1, 2) is lowered by 1 - 2^-53 rather than 1, so the results run from 2^-53 to 1
  // - 2^-53 and their logarithm is finite and below zero.
  return with_exponent(draw >> 12, 0) - (1.0 - std::numeric_limits<double>::epsilon() / 2.0);
}

ZigguratTables make_tables() noexcept {
  // NOTE: the recurrence of Marsaglia and Tsang's table set-up (zigNorInit in
  // Doornik 2005), evaluated in double from the published R and V; the last
  // edge is capped at 0 so that the top layer's density is 1.
  const auto f = [](double x) { return std::exp(-x * x / 2.0); };
  const auto f_inv = [](double y) { return std::sqrt(-2.0 * std::log(y)); };
  ZigguratTables t{};
  // The base layer includes the tail, so its entry is the width a rectangle of height f(R) needs
  // to have area V, not a point on the curve.
  t.x[0] = kZigguratNormalV / f(kZigguratNormalR);
  t.x[1] = kZigguratNormalR;
  // Solves x[i-1] * (f(x[i]) - f(x[i-1])) = V for x[i], which gives each layer the same area.
  for (std::size_t i = 2; i < 256; ++i) t.x[i] = f_inv(kZigguratNormalV / t.x[i - 1] + f(t.x[i - 1]));
  t.x[256] = 0.0;
  for (std::size_t i = 0; i < 257; ++i) t.f[i] = f(t.x[i]);
  return t;
}

}  // namespace

std::array<std::uint32_t, 16> chacha_block(const ChaChaKey& key, std::uint64_t counter, std::uint64_t stream,
                                           unsigned rounds) {
  return block_of(input_of(key, counter, stream), rounds);
}

ChaChaRng::ChaChaRng(const ChaChaKey& key, unsigned rounds, std::uint64_t stream, std::uint64_t counter) noexcept
    : input_(input_of(key, counter, stream)), rounds_(rounds) {}

// The block is made before the counter moves, so the first one uses the counter given to the
// constructor.
void ChaChaRng::refill() noexcept {
  block_ = block_of(input_, rounds_);
  // The 64-bit counter of words 12 and 13, with its carry.
  if (++input_[12] == 0) ++input_[13];
  index_ = 0;
}

std::uint32_t ChaChaRng::next_u32() noexcept {
  if (index_ >= 16) refill();
  return block_[index_++];
}

// Two statements fix the order, low word first; calls inside one expression could run in either
// order and change the sequence.
std::uint64_t ChaChaRng::next_u64() noexcept {
  const std::uint64_t low = next_u32();
  const std::uint64_t high = next_u32();
  return high << 32 | low;
}

// Eight steps of a 64-bit linear congruential state give four key bytes each, low byte first. The
// state moves before each output, so the seed itself is never output directly.
ChaChaKey pcg32_key(std::uint64_t seed) noexcept {
  constexpr std::uint64_t kMul = 6364136223846793005ULL;
  constexpr std::uint64_t kInc = 11634580027462260723ULL;
  ChaChaKey key{};
  std::uint64_t s = seed;
  for (std::size_t k = 0; k < 8; ++k) {
    s = s * kMul + kInc;
    const auto xorshifted = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
    // The top five state bits choose the rotation, 0 to 31.
    const std::uint32_t x = std::rotr(xorshifted, static_cast<int>(s >> 59));
    for (std::size_t b = 0; b < 4; ++b) key[4 * k + b] = static_cast<std::uint8_t>(x >> (8 * b));
  }
  return key;
}

std::optional<ChaChaKey> entropy_key() noexcept {
  ChaChaKey key{};
  std::size_t filled = 0;
  while (filled < key.size()) {
    // A call may deliver fewer bytes than asked or be interrupted by a signal, so the loop resumes
    // where the key is filled up to.
    const ssize_t n = getrandom(key.data() + filled, key.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(n);
  }
  return key;
}

const ZigguratTables& ziggurat_normal_tables() noexcept {
  static const ZigguratTables tables = make_tables();
  return tables;
}

double standard_normal(ChaChaRng& rng) noexcept {
  const ZigguratTables& t = ziggurat_normal_tables();
  for (;;) {
    const std::uint64_t bits = rng.next_u64();
    // The layer comes from bits 0 to 7 and the position from bits 12 to 63, so the two share no
    // bits.
    const std::size_t i = bits & 0xff;
    // [2, 4) from the high 52 bits, shifted to [-1, 1).
    const double u = with_exponent(bits >> 12, 1) - 3.0;
    const double x = u * t.x[i];
    // Left of the next layer's edge the whole layer lies under the curve, so no second draw is
    // needed. In layer 255 that edge is 0 and this test never passes.
    if (std::fabs(x) < t.x[i + 1]) return x;
    if (i == 0) {
      // The tail beyond R (Marsaglia 1964).
      double tx = 1.0, ty = 0.0;
      // The starting values force a first pass. Both logarithms are negative, so subtracting R
      // from tx, or tx from R, lands beyond R on the side given by u.
      while (-2.0 * ty < tx * tx) {
        tx = std::log(unit_open(rng.next_u64())) / kZigguratNormalR;
        ty = std::log(unit_open(rng.next_u64()));
      }
      return u < 0.0 ? tx - kZigguratNormalR : kZigguratNormalR - tx;
    }
    // Picks a random height within the layer and keeps x if it falls under the density there;
    // otherwise a new layer is drawn. The number of draws per value therefore varies.
    if (t.f[i + 1] + (t.f[i] - t.f[i + 1]) * unit_closed_open(rng.next_u64()) < std::exp(-x * x / 2.0)) return x;
  }
}

}  // namespace vornalis
