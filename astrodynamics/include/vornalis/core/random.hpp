// Pseudo-random numbers for Monte Carlo sampling: the ChaCha stream cipher
// (Bernstein 2008) as a generator of 32-bit words, keys expanded from a 64-bit
// seed by the PCG-32 XSH-RR step (O'Neill 2014) or read from the kernel's
// random source, and standard normal deviates by the ziggurat method of
// Marsaglia and Tsang (2000) with 256 layers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace vornalis {

using ChaChaKey = std::array<std::uint8_t, 32>;

// The 16 output words of one ChaCha block: the key in words 4 to 11, the
// 64-bit block counter in words 12 and 13 and the 64-bit stream in words 14
// and 15 (low word first), `rounds` rounds (an even count).
std::array<std::uint32_t, 16> chacha_block(const ChaChaKey& key, std::uint64_t counter, std::uint64_t stream,
                                           unsigned rounds);

// The blocks of one key and stream, from a counter on, read word by word.
class ChaChaRng {
 public:
  explicit ChaChaRng(const ChaChaKey& key, unsigned rounds = 12, std::uint64_t stream = 0,
                     std::uint64_t counter = 0) noexcept;

  std::uint32_t next_u32() noexcept;
  // The next two words, the first as the low half.
  std::uint64_t next_u64() noexcept;

 private:
  void refill() noexcept;

  std::array<std::uint32_t, 16> input_{};
  std::array<std::uint32_t, 16> block_{};
  unsigned rounds_;
  unsigned index_ = 16;
};

// The 32-byte key of a 64-bit seed: eight PCG-32 outputs, little-endian.
ChaChaKey pcg32_key(std::uint64_t seed) noexcept;

// 32 bytes from the kernel's random source; none when it cannot be read.
std::optional<ChaChaKey> entropy_key() noexcept;

// The ziggurat's layer edges x[0..256] (x[0] = V / f(R), x[1] = R, x[256] = 0)
// and the density exp(-x^2 / 2) at each edge.
inline constexpr double kZigguratNormalR = 3.654152885361009;
inline constexpr double kZigguratNormalV = 0.00492867323399;  // area of each layer
struct ZigguratTables {
  std::array<double, 257> x;
  std::array<double, 257> f;
};
const ZigguratTables& ziggurat_normal_tables() noexcept;

// One standard normal deviate. Each attempt takes one 64-bit draw: its low 8
// bits choose the layer, its high 52 bits a uniform value in [-1, 1); the
// wedge test takes one more draw and each tail attempt two.
double standard_normal(ChaChaRng& rng) noexcept;

}  // namespace vornalis
