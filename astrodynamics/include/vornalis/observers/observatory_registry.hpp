// The observatory codes of the Minor Planet Center: each three-character code
// names a site by its longitude and geocentric parallax constants, read from
// the MPC's extended observatory-code JSON file.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vornalis/data/data_error.hpp"

namespace vornalis {

struct Observatory {
  std::optional<std::string> name;
  double longitude;    // east longitude, degrees, as in the file (0 to 360 there)
  double rho_cos_phi;  // distance from the Earth's axis, Earth equatorial radii
  double rho_sin_phi;  // distance from the equatorial plane, Earth equatorial radii (negative south)
  std::array<std::uint8_t, 3> code;
};

// Hashes a code under a key drawn once per process.
struct ObservatoryCodeHash {
  std::size_t operator()(const std::array<std::uint8_t, 3>& code) const noexcept;
};

class ObservatoryRegistry {
 public:
  using Map = std::unordered_map<std::array<std::uint8_t, 3>, Observatory, ObservatoryCodeHash>;

  // The entry of a code, compared byte for byte (case matters); none when the
  // text is not exactly three bytes long or the code is absent.
  const Observatory* get(std::string_view code) const;

  const Map& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }

  // Adds or replaces the entry of its code.
  void insert(Observatory observatory);

 private:
  Map entries_;
};

// The registry from the text of an observatory-code file: either an object
// keyed by code whose values are entry objects (the MPC's layout) or an array
// of entry objects that carry their code ("obscode", "Code" or "code").
// Entries without a three-byte code or without all three coordinates are
// dropped (space-based sites have none). Fails with `Json` on malformed JSON,
// trailing text, an array entry without a text code, or another top-level value.
std::expected<ObservatoryRegistry, ObsCodeError> parse_obscodes(std::string_view text);

// Reads the file whole as UTF-8 text (failure, also for text that is not UTF-8:
// `Io`) and parses it.
std::expected<ObservatoryRegistry, ObsCodeError> read_obscodes(const std::filesystem::path& path);

// The first key of `keys` whose value is a JSON number, or a JSON string that
// parses whole as a decimal number (also inf, infinity, nan); else
// `MissingField` naming the code and the first key.
std::expected<double, ObsCodeError> read_number_field(const nlohmann::json& entry,
                                                      std::span<const std::string_view> keys, std::string_view code);

}  // namespace vornalis
