// The centre of a state: the solar-system barycentre, the Sun, a planet or the
// Moon, a planetary-system barycentre, a numbered asteroid or an observatory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vornalis {

class Origin {
 public:
  // The kind byte; its value is the origin's code.
  enum class Kind : std::uint8_t {
    SolarSystemBarycenter = 0,
    Sun = 1,
    Mercury = 2,
    Venus = 3,
    Earth = 4,
    Moon = 5,
    MarsBarycenter = 6,
    JupiterBarycenter = 7,
    SaturnBarycenter = 8,
    UranusBarycenter = 9,
    NeptuneBarycenter = 10,
    PlutoBarycenter = 11,
    Asteroid = 12,
    Observatory = 13,
  };

  // The twelve origins without payload.
  static const Origin SolarSystemBarycenter;
  static const Origin Sun;
  static const Origin Mercury;
  static const Origin Venus;
  static const Origin Earth;
  static const Origin Moon;
  static const Origin MarsBarycenter;
  static const Origin JupiterBarycenter;
  static const Origin SaturnBarycenter;
  static const Origin UranusBarycenter;
  static const Origin NeptuneBarycenter;
  static const Origin PlutoBarycenter;

  // A numbered minor planet by its catalogue number.
  static constexpr Origin asteroid(std::uint32_t number) noexcept {
    Origin o(Kind::Asteroid);
    o.number_ = number;
    return o;
  }
  // An observatory by its three code bytes (normally ASCII, such as "C51").
  static constexpr Origin observatory(std::array<std::uint8_t, 3> code) noexcept {
    Origin o(Kind::Observatory);
    o.code_ = code;
    return o;
  }
  static constexpr Origin observatory(char c0, char c1, char c2) noexcept {
    return observatory({static_cast<std::uint8_t>(c0), static_cast<std::uint8_t>(c1), static_cast<std::uint8_t>(c2)});
  }

  constexpr Kind kind() const noexcept { return kind_; }
  constexpr std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(kind_); }
  // Meaningful for `Asteroid` only; 0 otherwise.
  constexpr std::uint32_t asteroid_number() const noexcept { return number_; }
  // Meaningful for `Observatory` only; three zero bytes otherwise.
  constexpr std::array<std::uint8_t, 3> observatory_code() const noexcept { return code_; }

  // The NAIF body id: 0, 10, 199, 299, 399, 301, 4 to 9, or 2000000 + number
  // (wrapping in 32 bits) for an asteroid. An observatory has none: asking is an
  // internal stop, "Observatory C51 does not have a NAIF ID".
  std::int32_t naif_id() const;

  // "SolarSystemBarycenter", "Asteroid(433)", "Observatory([67, 53, 49])".
  std::string debug_text() const;
  // "Solar System Barycenter", "Asteroid 704 (Interamnia)", "Observatory(C51)".
  std::string display_text() const;

  // Equal when the kinds are equal and, for an asteroid, the numbers, for an
  // observatory, the codes (the unused payload is always zero). Written out:
  // the defaulted comparison calls memcmp for the three code bytes, and the
  // event detectors compare origins on every step.
  friend constexpr bool operator==(const Origin& a, const Origin& b) noexcept {
    return a.kind_ == b.kind_ && a.number_ == b.number_ && a.code_[0] == b.code_[0] && a.code_[1] == b.code_[1] &&
           a.code_[2] == b.code_[2];
  }

 private:
  constexpr explicit Origin(Kind kind) noexcept : kind_(kind) {}

  Kind kind_;
  std::uint32_t number_ = 0;
  std::array<std::uint8_t, 3> code_{};
};

inline constexpr Origin Origin::SolarSystemBarycenter{Kind::SolarSystemBarycenter};
inline constexpr Origin Origin::Sun{Kind::Sun};
inline constexpr Origin Origin::Mercury{Kind::Mercury};
inline constexpr Origin Origin::Venus{Kind::Venus};
inline constexpr Origin Origin::Earth{Kind::Earth};
inline constexpr Origin Origin::Moon{Kind::Moon};
inline constexpr Origin Origin::MarsBarycenter{Kind::MarsBarycenter};
inline constexpr Origin Origin::JupiterBarycenter{Kind::JupiterBarycenter};
inline constexpr Origin Origin::SaturnBarycenter{Kind::SaturnBarycenter};
inline constexpr Origin Origin::UranusBarycenter{Kind::UranusBarycenter};
inline constexpr Origin Origin::NeptuneBarycenter{Kind::NeptuneBarycenter};
inline constexpr Origin Origin::PlutoBarycenter{Kind::PlutoBarycenter};

// The reverse of `naif_id` for the ids that cross the C boundary: 0, 10, 199,
// 299, 399, 301, 4 to 9, and 2000001 to 2999999 (asteroids 1 to 999999).
// Every other id, among them 1, 2, 3, 2000000 and 3000000, gives none.
std::optional<Origin> origin_from_naif_id(std::int32_t naif_id) noexcept;

// The observatory code as text, or "???" when its bytes are not valid UTF-8.
std::string observatory_code_text(const std::array<std::uint8_t, 3>& code);

}  // namespace vornalis

template <>
struct std::hash<vornalis::Origin> {
  std::size_t operator()(const vornalis::Origin& o) const noexcept {
    // Kind byte, then the payload that the kind carries.
    const auto c = o.observatory_code();
    const std::uint64_t packed = (std::uint64_t{o.code()} << 56) | (std::uint64_t{o.asteroid_number()} << 24) |
                                 (std::uint64_t{c[0]} << 16) | (std::uint64_t{c[1]} << 8) | std::uint64_t{c[2]};
    return std::hash<std::uint64_t>{}(packed);
  }
};
