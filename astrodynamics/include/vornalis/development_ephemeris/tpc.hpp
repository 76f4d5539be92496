// Gravitational parameters from a NAIF text PCK kernel (the planetary
// constants file beside a planetary SPK). Only the GM assignments are kept;
// radii, pole models and every other keyword are passed over.
// Layout: NAIF Kernel Required Reading, text kernel format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <unordered_map>

#include "vornalis/data/data_error.hpp"

namespace vornalis {

// Hashes a NAIF id under a key drawn once per process.
struct NaifIdHash {
  std::size_t operator()(std::int32_t id) const noexcept;
};

struct TextPck {
  // GM in km^3/s^2 by NAIF body id, as written in the file; a later assignment
  // to an id replaces the earlier one.
  std::unordered_map<std::int32_t, double, NaifIdHash> gm_km3_s2;

  // Reads the file once, line by line. Recognised: lines of the form
  // BODY<digits>_GM = ( <one number> ) inside \begindata sections, with D or E
  // exponents. Values written without parentheses and lists of several values
  // are not read; continuation lines are not supported. The first non-empty
  // line must begin with KPL/PCK; an empty or blank file gives an empty table.
  static std::expected<TextPck, TpcError> parse(const std::filesystem::path& path);
};

}  // namespace vornalis
