#include "native/column_block.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

namespace vornalis::py {
namespace {

constexpr std::size_t kKeepAtMost = std::size_t{64} << 20;

// Blocks are made and released with or without the interpreter lock.
std::mutex kept_mutex;
std::byte* kept_block = nullptr;
std::size_t kept_capacity = 0;

}  // namespace

ColumnBlock::ColumnBlock(std::size_t bytes) {
  bytes = std::max<std::size_t>(bytes, 1);
  {
    const std::lock_guard lock(kept_mutex);
    if (kept_block != nullptr && kept_capacity >= bytes) {
      data_ = std::exchange(kept_block, nullptr);
      capacity_ = std::exchange(kept_capacity, 0);
      return;
    }
  }
  data_ = static_cast<std::byte*>(std::malloc(bytes));
  if (data_ == nullptr) throw std::bad_alloc();
  capacity_ = bytes;
}

ColumnBlock::~ColumnBlock() {
  std::byte* release = data_;
  if (capacity_ <= kKeepAtMost) {
    const std::lock_guard lock(kept_mutex);
    // The larger of the two is kept: it fits more of the calls to come.
    if (capacity_ > kept_capacity) {
      release = std::exchange(kept_block, data_);
      kept_capacity = capacity_;
    }
  }
  std::free(release);
}

}  // namespace vornalis::py
