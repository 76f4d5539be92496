// The MPC 80-column reader on arbitrary bytes: no crash, no undefined
// behaviour (a day, hour or minute far outside its range must still print);
// on UTF-8 input every field and message it gives must be UTF-8 too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/utf8.hpp"
#include "vornalis/observations/mpc80.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool utf8 = !vornalis::detail::utf8_error(text);
  const auto rows = vornalis::parse_mpc80(text);
  if (!rows) {
    if (utf8 && vornalis::detail::utf8_error(rows.error().message())) std::abort();
    return 0;
  }
  for (const auto& row : *rows) {
    if (row.stn.empty() || row.obs_time.empty()) std::abort();
    if (!utf8) continue;
    for (const auto& t : {row.stn, row.obs_time, row.perm_id.value_or(""), row.prov_id.value_or(""),
                          row.trk_sub.value_or(""), row.mode.value_or(""), row.band.value_or(""),
                          row.ast_cat.value_or("")})
      if (vornalis::detail::utf8_error(t)) std::abort();
  }
  return 0;
}
