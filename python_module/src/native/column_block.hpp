// One block of memory for the columns of a result that NumPy takes over: the
// arrays view it and own it together.
#pragma once

#include <cstddef>
#include <span>

namespace vornalis::py {

// NOTE: the block last released is kept (up to 64 MiB) and handed to the next
// block that fits in it. A fresh block of a few megabytes costs a page fault
// per 4 KiB on first touch, which for body states of 10^5 epochs is a tenth
// of the engine's own time; a repeated call writes to pages it already has.
class ColumnBlock {
 public:
  // Room for `bytes` (at least one byte), not initialised.
  explicit ColumnBlock(std::size_t bytes);
  ~ColumnBlock();
  ColumnBlock(const ColumnBlock&) = delete;
  ColumnBlock& operator=(const ColumnBlock&) = delete;

  // `n` values of T at byte `offset`, which T's alignment divides.
  template <class T>
  std::span<T> at(std::size_t offset, std::size_t n) const noexcept {
    return std::span<T>(reinterpret_cast<T*>(data_ + offset), n);
  }
  std::byte* data() const noexcept { return data_; }

 private:
  std::byte* data_;
  std::size_t capacity_;
};

}  // namespace vornalis::py
