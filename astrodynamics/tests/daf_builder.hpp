// Small DAF/SPK images built in memory for the container and kernel tests:
// the file record, one summary record (record 2), its name record (record 3)
// and the arrays from record 4 on, in either byte order.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace daf_test {

struct Segment {
  double start_et = 0.0;
  double end_et = 0.0;
  std::int32_t target = 0;
  std::int32_t center = 0;
  std::int32_t type = 2;
  std::vector<double> words;
};

class Image {
 public:
  explicit Image(bool big_endian = false, std::size_t n_bytes = 1024) : big_(big_endian), bytes_(n_bytes, 0) {
    std::memcpy(&bytes_[0], "DAF/SPK ", 8);
    put_i32(8, 2);
    put_i32(12, 6);
    std::memcpy(&bytes_[88], big_ ? "BIG-IEEE" : "LTL-IEEE", 8);
  }

  // Adds the segments' summaries to record 2 and their arrays from record 4.
  static Image spk(const std::vector<Segment>& segments, bool big_endian = false) {
    Image img(big_endian, 3 * 1024);
    img.put_i32(76, 2);
    img.put_i32(80, 2);
    img.put_f64(1024 + 16, static_cast<double>(segments.size()));
    std::int64_t address = 3 * 128 + 1;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const Segment& s = segments[i];
      const std::size_t at = 1024 + 24 + 40 * i;
      img.put_f64(at, s.start_et);
      img.put_f64(at + 8, s.end_et);
      const auto first = static_cast<std::int32_t>(address);
      const auto last = static_cast<std::int32_t>(address + static_cast<std::int64_t>(s.words.size()) - 1);
      const std::int32_t ints[6] = {s.target, s.center, 1, s.type, first, last};
      for (std::size_t k = 0; k < 6; ++k) img.put_i32(at + 16 + 4 * k, ints[k]);
      img.append_words(s.words);
      address += static_cast<std::int64_t>(s.words.size());
    }
    img.put_i32(84, static_cast<std::int32_t>(address));
    // Whole records, as NAIF writes them.
    img.bytes_.resize((img.bytes_.size() + 1023) / 1024 * 1024, 0);
    return img;
  }

  void put_i32(std::size_t at, std::int32_t v) { put(at, std::bit_cast<std::uint32_t>(v)); }
  void put_f64(std::size_t at, double v) { put(at, std::bit_cast<std::uint64_t>(v)); }
  void append_words(const std::vector<double>& words) {
    for (double w : words) {
      bytes_.resize(bytes_.size() + 8);
      put_f64(bytes_.size() - 8, w);
    }
  }

  std::vector<unsigned char>& bytes() { return bytes_; }

  // An open descriptor of an anonymous file holding the image.
  int fd() const {
    const int fd = ::memfd_create("daf_test", MFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error("memfd_create failed");
    std::size_t done = 0;
    while (done < bytes_.size()) {
      const ssize_t n = ::write(fd, bytes_.data() + done, bytes_.size() - done);
      if (n <= 0) throw std::runtime_error("write failed");
      done += static_cast<std::size_t>(n);
    }
    return fd;
  }

 private:
  template <class U>
  void put(std::size_t at, U bits) {
    if (big_ != (std::endian::native == std::endian::big)) bits = std::byteswap(bits);
    if (at + sizeof bits > bytes_.size()) bytes_.resize(at + sizeof bits, 0);
    std::memcpy(&bytes_[at], &bits, sizeof bits);
  }

  bool big_;
  std::vector<unsigned char> bytes_;
};

// A type 2 array: records of MID, RADIUS and ncoef coefficients per axis.
inline std::vector<double> type2_array(double init, double intlen, const std::vector<std::vector<double>>& xyz_per_record,
                                       std::size_t ncoef) {
  std::vector<double> w;
  for (std::size_t k = 0; k < xyz_per_record.size(); ++k) {
    w.push_back(init + (static_cast<double>(k) + 0.5) * intlen);
    w.push_back(intlen / 2);
    w.insert(w.end(), xyz_per_record[k].begin(), xyz_per_record[k].end());
  }
  w.push_back(init);
  w.push_back(intlen);
  w.push_back(static_cast<double>(2 + 3 * ncoef));
  w.push_back(static_cast<double>(xyz_per_record.size()));
  return w;
}

// A type 13 array: states, epochs, a directory of every 100th epoch, the
// window size minus one and the state count.
inline std::vector<double> type13_array(const std::vector<std::array<double, 6>>& states,
                                        const std::vector<double>& epochs, std::size_t window) {
  std::vector<double> w;
  for (const auto& s : states) w.insert(w.end(), s.begin(), s.end());
  w.insert(w.end(), epochs.begin(), epochs.end());
  for (std::size_t i = 100; i < epochs.size(); i += 100) w.push_back(epochs[i - 1]);
  w.push_back(static_cast<double>(window - 1));
  w.push_back(static_cast<double>(states.size()));
  return w;
}

}  // namespace daf_test
