// The fault of a Parquet decoding step. Thrown inside the container code only
// and caught at its entry points, which hand out an error value: the decoders
// check every length and offset, and unwinding keeps those checks short.
#pragma once

#include <string>
#include <utility>

namespace vornalis::parquet {

struct DecodeFailure {
  std::string text;
};

[[noreturn]] inline void fail_decode(std::string text) { throw DecodeFailure{std::move(text)}; }

}  // namespace vornalis::parquet
