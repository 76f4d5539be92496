// libFuzzer target of the astrometry answers' readers: the bytes, when they
// decode as JSON, are read as a radar column table (every row, in place and
// from its object) and as an observation-service answer (its checks and the
// mapping of every ADES object). A failure is a valid outcome; a crash, a
// sanitizer report or a row that breaks its own rules is not.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "vornalis/queries/astrometry_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
