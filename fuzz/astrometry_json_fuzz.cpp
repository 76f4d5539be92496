// libFuzzer target of the astrometry answers' readers: the bytes, when they
// decode as JSON, are read as a radar column table (every row, in place and
// from its object) and as an observation-service answer (its checks and the
// mapping of every ADES object). The bytes are also read as a cached
// observation answer in one pass, which must give what the whole reading of
// the entry gives whenever it does not decline. A failure is a valid outcome;
// a crash, a sanitizer report or a row that breaks its own rules is not.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "queries/cached_ades.hpp"
#include "vornalis/queries/astrometry_json.hpp"

namespace {

// NaN angles compare as equal.
bool same_rows(vornalis::ObservationRow a, vornalis::ObservationRow b) {
  for (auto* row : {&a, &b}) {
    if (std::isnan(row->ra)) row->ra = -1e300;
    if (std::isnan(row->dec)) row->dec = -1e300;
  }
  return a == b;
}

// The answer stored under the key the reading asks for.
void check_one_pass_reading(std::string_view answer) {
  using vornalis::query_detail::CachedReading;
  constexpr std::string_view kKey = "mpc_obs|433";
  const std::string entry = std::string(R"({"key":"mpc_obs|433","response":)").append(answer).append("}");
  std::vector<vornalis::ObservationRow> rows(1);
  const CachedReading reading = vornalis::read_cached_ades(entry, kKey, rows);
  const auto response = vornalis::query_detail::cache_entry_response(entry, kKey);
  if (reading != CachedReading::Hit) {
    if (rows.size() != 1 || (reading == CachedReading::Miss && response)) __builtin_trap();
    return;
  }
  if (!response) __builtin_trap();
  const auto frame = vornalis::ades_frame(*response, "433");
  if (!frame || rows.size() != 1 + (*frame)->size()) __builtin_trap();
  std::size_t i = 1;
  for (const auto& element : **frame)
    if (!same_rows(rows[i++], vornalis::ades_object_to_row(element))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_one_pass_reading(std::string_view(reinterpret_cast<const char*>(data), size));
  const nlohmann::json value = nlohmann::json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  if (const auto table = vornalis::RadarTable::of(value)) {
    for (std::size_t i = 0; i < table->size(); ++i) {
      const auto row = vornalis::read_radar_record(*table, i);
      if (row != vornalis::read_radar_record(table->row_object(i))) __builtin_trap();
      if (row && (row->trx.size() != 3 || row->rcv.size() != 3 || !row->obs_time.ends_with('Z'))) __builtin_trap();
    }
  }
  if (const auto frame = vornalis::ades_frame(value, "433")) {
    for (const auto& element : **frame) {
      const auto row = vornalis::ades_object_to_row(element);
      if (row.n_stars && *row.n_stars > 0x7FFFFFFFu) __builtin_trap();
      for (const auto& x : {row.ctr, row.pos1, row.rms_ra, row.mag, row.seeing})
        if (x && !element.is_object()) __builtin_trap();
    }
  }
  return 0;
}
