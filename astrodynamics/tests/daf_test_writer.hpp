// Writes small little-endian DAF files for tests: one file record, one summary
// record, one (blank) name record, then the arrays. Summaries follow the
// kernel layout of two doubles and six 32-bit integers, of which the writer
// fills the last two before the padding with the array's first and last address.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vornalis::testing {

struct DafTestSegment {
  double start_et;
  double end_et;
  // Integers before the addresses: (body, reference, type) for a PCK;
  // (target, center, frame, type) for an SPK.
  std::vector<std::int32_t> leading_ints;
  std::vector<double> words;
};

inline void write_daf(const std::filesystem::path& path, const std::string& locidw,
                      const std::vector<DafTestSegment>& segments) {
  std::vector<unsigned char> bytes(3 * 1024, 0);
  const auto put = [&bytes](std::size_t at, const void* src, std::size_t n) {
    if (bytes.size() < at + n) bytes.resize(at + n, 0);
    std::memcpy(bytes.data() + at, src, n);
  };
  const auto put_i32 = [&put](std::size_t at, std::int32_t v) { put(at, &v, 4); };
  const auto put_f64 = [&put](std::size_t at, double v) { put(at, &v, 8); };

  std::string id = locidw;
  id.resize(8, ' ');
  put(0, id.data(), 8);
  put_i32(8, 2);
  put_i32(12, 6);
  const std::string ifn(60, ' ');
  put(16, ifn.data(), 60);
  put_i32(76, 2);  // FWARD
  put_i32(80, 2);  // BWARD
  put(88, "LTL-IEEE", 8);

  // Arrays from record 4 on (word 385).
  std::int32_t next_word = 3 * 128 + 1;
  put_f64(1024 + 0, 0.0);
  put_f64(1024 + 8, 0.0);
  put_f64(1024 + 16, static_cast<double>(segments.size()));
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    const std::size_t at = 1024 + 24 + 40 * i;
    put_f64(at, s.start_et);
    put_f64(at + 8, s.end_et);
    std::size_t k = 0;
    for (; k < s.leading_ints.size(); ++k) put_i32(at + 16 + 4 * k, s.leading_ints[k]);
    const std::int32_t first = next_word;
    const std::int32_t last = first + static_cast<std::int32_t>(s.words.size()) - 1;
    put_i32(at + 16 + 4 * k, first);
    put_i32(at + 16 + 4 * (k + 1), last);
    for (std::size_t w = 0; w < s.words.size(); ++w) {
      put_f64(static_cast<std::size_t>(first - 1 + static_cast<std::int32_t>(w)) * 8, s.words[w]);
    }
    next_word = last + 1;
  }
  // Whole records, as real kernels have them.
  bytes.resize((bytes.size() + 1023) / 1024 * 1024, 0);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// The words of a PCK or SPK type 2 array: records of (MID, RADIUS, three
// coefficient lists of equal length), then INIT, INTLEN, RSIZE, N.
inline std::vector<double> type2_words(double init, double intlen,
                                       const std::vector<std::array<std::vector<double>, 3>>& records) {
  std::vector<double> words;
  const std::size_t m = records.empty() ? 0 : records.front()[0].size();
  for (std::size_t k = 0; k < records.size(); ++k) {
    words.push_back(init + (static_cast<double>(k) + 0.5) * intlen);
    words.push_back(intlen / 2);
    for (const auto& list : records[k]) words.insert(words.end(), list.begin(), list.end());
  }
  words.push_back(init);
  words.push_back(intlen);
  words.push_back(static_cast<double>(2 + 3 * m));
  words.push_back(static_cast<double>(records.size()));
  return words;
}

}  // namespace vornalis::testing
