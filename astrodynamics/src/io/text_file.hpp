// File plumbing of the text writers and readers: a descriptor with a bounded
// write buffer, and a whole file mapped for reading (text and Parquet readers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "data/file_io.hpp"

namespace vornalis::detail {

using data_detail::ReplacingFile;

class BufferedWriter {
 public:
  BufferedWriter() = default;
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;
  ~BufferedWriter();

  // Creates the file's temporary (see ReplacingFile::create_new); the caller
  // commits it after `close`. Failure is the system's description of the error.
  std::expected<void, std::string> create(ReplacingFile& file, std::size_t capacity);

  // Appends to the buffer; writes it out when full. Once a write has failed,
  // nothing more is written and `failure` holds the description.
  void put(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= capacity_) drain();
  }
  std::string& buffer() noexcept { return buffer_; }
  void maybe_drain() {
    if (buffer_.size() >= capacity_) drain();
  }
  // Writes what is buffered; false on failure.
  bool drain();
  // Drains, then closes; the failure of either, or of an earlier write.
  std::expected<void, std::string> close();
  const std::string& failure() const noexcept { return failure_; }

 private:
  int fd_ = -1;
  std::size_t capacity_ = 0;
  std::string buffer_;
  std::string failure_;
};

// A whole file mapped read-only; an empty file maps to an empty view.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();
  // Failure is the errno of the call that failed.
  std::expected<void, int> open(const std::string& path);
  std::string_view text() const noexcept { return {static_cast<const char*>(data_), size_}; }
  std::span<const std::uint8_t> bytes() const noexcept { return {static_cast<const std::uint8_t*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// The system's description of an errno, as the text readers and writers report it.
std::string describe_os_error(int code);

// Renames a writer's finished file over its target. A failure is reported as
// the file's creation failing (`create_failure` and the description: the
// target cannot be made, a directory there for example), the temporary file
// removed.
std::expected<void, std::string> commit_file(ReplacingFile& file, std::string_view create_failure);

}  // namespace vornalis::detail
