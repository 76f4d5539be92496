// The NEODyS station-weight reader on arbitrary bytes: no crash, no undefined
// behaviour; a file it accepts gives rules with a code and no white space in
// it, and every refusal is a UTF-8 text (the quoted line is escaped) whose
// line number lies inside the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "core/text_scan.hpp"
#include "core/utf8.hpp"
#include "od/neodys_weights.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto rules = vornalis::capi::parse_neodys_weights(text, "fuzz.tab");
  if (!rules) {
    const auto& error = rules.error();
    if (vornalis::detail::utf8_error(error.message())) std::abort();
    if (const auto* parse = std::get_if<vornalis::WeightingError::Parse>(&error.value)) {
      const auto lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
      if (parse->line == 0 || parse->line > lines) std::abort();
    }
    return 0;
  }
  if (rules->empty()) std::abort();
  for (const auto& rule : *rules) {
    if (rule.obs_code.empty() || vornalis::detail::find_whitespace(rule.obs_code).length != 0) std::abort();
    if (rule.scale != 1.0 || rule.start_epoch.has_value() != rule.end_epoch.has_value()) std::abort();
  }
  return 0;
}
