/*
 * Carries whole orbit batches across the C boundary and turns C text into valid UTF-8. On the way
 * out the rows come from the shared row conversion, while the identifiers go into two separate
 * pointer arrays backed by strings in the same result. On the way in each row becomes a record,
 * and the batch's identifier arrays fill two lists parallel to the records. The UTF-8 repair is
 * also used by the observation, column and orbit determination conversions.
 */
#include "native/orbit_batch.hpp"

#include <cmath>
#include <cstring>

namespace vornalis::py {
namespace {

// A text with an inner NUL is replaced by an empty one instead of being skipped, so the pointer
// arrays stay aligned with the rows.
char* keep(std::vector<CString>& strings, std::string_view text) {
  const bool usable = text.find('\0') == std::string_view::npos;
  strings.push_back(make_c_string(usable ? text : std::string_view()));
  return strings.back().get();
}

// Empty counts as absent here, unlike in the batch's own object id array, where an empty text
// stays a present id.
std::optional<std::string> own_identifier(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  return utf8_lossy(text);
}

}  // namespace

EngineResult<OrbitBatchC> orbit_batch_to_c(const OrbitBatch& batch) {
  OrbitBatchC out;
  {
    // The rows' own identifier strings are made by the row conversion and
    // dropped here: on the batch path the writers read the two arrays only.
    KeptStrings row_strings;
    auto rows = orbits_to_c(batch.records, row_strings);
    if (!rows) return std::unexpected(rows.error());
    out.rows = std::move(*rows);
  }
  // The strings these fields referred to ended with `row_strings` in the block above, so the
  // pointers must not remain in the rows.
  for (VornalisOrbit& row : out.rows) {
    row.orbit_id = nullptr;
    row.object_id = nullptr;
  }
  // An upper bound, as an absent object id stores no string.
  out.strings.reserve(batch.orbit_ids.size() + batch.object_ids.size());
  for (const std::string& id : batch.orbit_ids) out.orbit_ids.push_back(keep(out.strings, id));
  for (const auto& id : batch.object_ids) out.object_ids.push_back(id ? keep(out.strings, *id) : nullptr);
  return out;
}

EngineResult<OrbitBatch> orbit_batch_from_c(const VornalisOrbitBatch& batch) {
  OrbitBatch out;
  const auto n = static_cast<std::size_t>(batch.count);
  out.records.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const VornalisOrbit& row = batch.orbits[i];
    auto record = orbit_from_c(row.state);
    if (!record) return std::unexpected(record.error());
    record->orbit_id = own_identifier(row.orbit_id);
    record->object_id = own_identifier(row.object_id);
    record->a1 = row.a1;
    record->a2 = row.a2;
    record->a3 = row.a3;
    record->ng_alpha = row.ng_alpha;
    record->ng_r0 = row.ng_r0;
    record->ng_m = row.ng_m;
    record->ng_n = row.ng_n;
    record->ng_k = row.ng_k;
    // NaN and infinities both leave the field absent.
    if (std::isfinite(row.non_grav_dt)) record->non_grav_dt = row.non_grav_dt;
    record->phot_system = row.phot_system >= 0 && row.phot_system <= 2
                              ? static_cast<PhotometricSystem>(row.phot_system)
                              : PhotometricSystem::None;
    record->h_mag = row.h_mag;
    record->slope1 = row.slope1;
    record->slope2 = row.slope2;
    out.records.push_back(std::move(*record));
    // The whole array may be null, not just an entry; every row still adds one element to each
    // list, so the indexes keep matching.
    const char* orbit_id = batch.orbit_ids != nullptr ? batch.orbit_ids[i] : nullptr;
    out.orbit_ids.push_back(orbit_id != nullptr ? utf8_lossy(orbit_id) : std::string());
    const char* object_id = batch.object_ids != nullptr ? batch.object_ids[i] : nullptr;
    out.object_ids.push_back(object_id != nullptr ? std::optional<std::string>(utf8_lossy(object_id)) : std::nullopt);
  }
  return out;
}

std::string utf8_lossy(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    // A length of 0 marks a byte that cannot start a sequence: 0x80 to 0xC1 and 0xF5 to 0xFF. `lo`
    // and `hi` bound the second byte only, which shuts out overlong forms (after E0 and F0),
    // surrogates (after ED) and values above U+10FFFF (after F4).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // The maximal subpart: the lead byte and the continuation bytes that
    // still fit a well-formed sequence.
    std::size_t good = len == 0 ? 0 : 1;
    // For the bytes E2 82 41, `good` reaches 2 and 41 ends the loop; one U+FFFD is written, `i`
    // moves on by 2, and the 41 is then read as "A".
    while (good > 0 && good < len && i + good < n) {
      const unsigned char b = s[i + good];
      const unsigned char min = good == 1 ? lo : 0x80;
      const unsigned char max = good == 1 ? hi : 0xBF;
      if (b < min || b > max) break;
      ++good;
    }
    if (len != 0 && good == len) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      // An invalid lead byte has `good` 0, so the step of 1 is what keeps the loop advancing.
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

}  // namespace vornalis::py
