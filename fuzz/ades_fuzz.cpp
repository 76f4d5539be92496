// The ADES reader on any valid UTF-8 text (the C boundary refuses anything
// else before calling it). Every row handed out must carry what the readers
// promise, and every message must be UTF-8 again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/utf8.hpp"
#include "vornalis/observations/ades.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (vornalis::detail::utf8_error(text)) return 0;
  const auto rows = vornalis::read_ades(text);
  if (!rows) {
    if (vornalis::detail::utf8_error(rows.error().message())) std::abort();
    return 0;
  }
  for (const auto& row : rows->first) {
    if (row.stn.empty() || row.obs_time.empty()) std::abort();
    for (const auto& t : {row.stn, row.obs_time, row.perm_id.value_or(""), row.prov_id.value_or(""),
                          row.trk_sub.value_or(""), row.remarks.value_or("")})
      if (vornalis::detail::utf8_error(t)) std::abort();
  }
  for (const auto& row : rows->second)
    if (row.trx.empty() || row.rcv.empty() || row.obs_time.empty()) std::abort();
  return 0;
}
