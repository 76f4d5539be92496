/*
 * Builds a lookup table of observing sites from JSON, keyed by three-byte codes. read_obscodes
 * loads a file and checks its encoding, then parse_obscodes accepts either an object keyed by code
 * or an array of entries that carry their code. Both forms go through read_entry, and entries
 * without all three coordinates are left out rather than failing the whole document.
 */
#include "vornalis/observers/observatory_registry.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/keyed_hash.hpp"
#include "core/text_scan.hpp"
#include "core/utf8.hpp"
#include "vornalis/query/query_json.hpp"

namespace vornalis {
namespace {

using Code = std::array<std::uint8_t, 3>;

// Accepted spellings, tried in order. The first of each coordinate list is also the name a
// MissingField error gives, for example "cos".
constexpr std::string_view kLongitudeKeys[] = {"Longitude", "longitude", "lon"};
constexpr std::string_view kRhoCosPhiKeys[] = {"cos", "rhocosphi", "rho_cos_phi", "Cos"};
constexpr std::string_view kRhoSinPhiKeys[] = {"sin", "rhosinphi", "rho_sin_phi", "Sin"};
constexpr std::string_view kCodeKeys[] = {"obscode", "Code", "code"};
constexpr std::string_view kNameKeys[] = {"Name", "name"};

ObsCodeError json_error(std::string message) { return ObsCodeError{ObsCodeError::Json{std::move(message)}}; }

// A key whose value is not a string is passed over and the next spelling is tried.
std::optional<std::string> text_value(const nlohmann::json& entry, std::span<const std::string_view> keys) {
  for (const std::string_view key : keys) {
    const auto it = entry.find(key);
    if (it != entry.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// Reads the three coordinates and the name; none when a coordinate is missing.
std::optional<Observatory> read_entry(const nlohmann::json& entry, const Code& code, std::string_view code_text) {
  const auto longitude = read_number_field(entry, kLongitudeKeys, code_text);
  const auto rho_cos_phi = read_number_field(entry, kRhoCosPhiKeys, code_text);
  const auto rho_sin_phi = read_number_field(entry, kRhoSinPhiKeys, code_text);
  // Which field was missing is dropped here; the caller only learns that the entry is unusable.
  if (!longitude || !rho_cos_phi || !rho_sin_phi) return std::nullopt;
  return Observatory{text_value(entry, kNameKeys), *longitude, *rho_cos_phi, *rho_sin_phi, code};
}

// Counts bytes, not characters: "250" passes, "1234" and "" do not.
std::optional<Code> code_bytes(std::string_view text) {
  if (text.size() != 3) return std::nullopt;
  return Code{static_cast<std::uint8_t>(text[0]), static_cast<std::uint8_t>(text[1]),
              static_cast<std::uint8_t>(text[2])};
}

}  // namespace

std::size_t ObservatoryCodeHash::operator()(const Code& code) const noexcept {
  // Packs the code into 24 bits, so different codes give different inputs to the hash: "250"
  // becomes 0x323530.
  return detail::keyed_hash((std::uint64_t{code[0]} << 16) | (std::uint64_t{code[1]} << 8) | code[2]);
}

// The code is matched exactly, without trimming. The pointer refers to the registry's own entry,
// so it must not outlive the registry; null means an unknown code or one not three bytes long.
const Observatory* ObservatoryRegistry::get(std::string_view code) const {
  const auto bytes = code_bytes(code);
  if (!bytes) return nullptr;
  const auto it = entries_.find(*bytes);
  return it == entries_.end() ? nullptr : &it->second;
}

// A later site with the same code replaces the earlier one.
void ObservatoryRegistry::insert(Observatory observatory) {
  const Code code = observatory.code;
  entries_.insert_or_assign(code, std::move(observatory));
}

std::expected<double, ObsCodeError> read_number_field(const nlohmann::json& entry,
                                                      std::span<const std::string_view> keys, std::string_view code) {
  // Numbers may also come as text. A value that is neither a number nor parsable text does not end
  // the search: {"cos": "abc", "Cos": 0.6} gives 0.6.
  for (const std::string_view key : keys) {
    const auto it = entry.find(key);
    if (it == entry.end()) continue;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) {
      if (const auto value = detail::parse_float(it->get_ref<const std::string&>())) return *value;
    }
  }
  return std::unexpected(
      ObsCodeError{ObsCodeError::MissingField{std::string(code), std::string(keys.empty() ? "" : keys.front())}});
}

std::expected<ObservatoryRegistry, ObsCodeError> parse_obscodes(std::string_view text) {
  nlohmann::json document;
  try {
    // Strict: after the value only JSON white space (space, tab, LF, CR) may follow.
    document = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // Also a number beyond the double range ("number overflow parsing '1e400'").
    return std::unexpected(json_error(json_reader_error(e).message()));
  }

  ObservatoryRegistry registry;
  if (document.is_object()) {
    // std::map keys: members are visited in ascending byte order.
    for (const auto& [key, entry] : document.items()) {
      if (!entry.is_object()) continue;
      // Trimming can make two keys equal. " 250" is visited before "250", as a space sorts below
      // digits, so the untrimmed spelling's entry is replaced.
      const std::string_view code_text = detail::trim_whitespace(key);
      const auto code = code_bytes(code_text);
      if (!code) continue;
      if (auto observatory = read_entry(entry, *code, code_text)) registry.insert(std::move(*observatory));
    }
  } else if (document.is_array()) {
    for (const auto& entry : document) {
      if (!entry.is_object()) continue;
      const auto raw_code = text_value(entry, kCodeKeys);
      // An entry without a text code fails the whole array, whereas a code of the wrong length or
      // a missing coordinate only skips that entry.
      if (!raw_code) return std::unexpected(json_error("array entry missing code field"));
      const std::string_view code_text = detail::trim_whitespace(*raw_code);
      const auto code = code_bytes(code_text);
      if (!code) continue;
      if (auto observatory = read_entry(entry, *code, code_text)) registry.insert(std::move(*observatory));
    }
  } else {
    return std::unexpected(json_error("expected JSON object or array"));
  }
  return registry;
}

std::expected<ObservatoryRegistry, ObsCodeError> read_obscodes(const std::filesystem::path& path) {
  const auto io_error = [](int err) {
    return std::unexpected(ObsCodeError{ObsCodeError::Io{std::system_category().message(err)}});
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_error(errno);
  std::string text;
  std::array<char, 65536> buffer;
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the read before any data came; it is simply repeated.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return io_error(err);
    }
    if (got == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  // Checked ahead of parsing so that bad encoding is reported as an Io error, not as a Json one.
  if (detail::utf8_error(text)) {
    return std::unexpected(ObsCodeError{ObsCodeError::Io{"stream did not contain valid UTF-8"}});
  }
  return parse_obscodes(text);
}

}  // namespace vornalis
