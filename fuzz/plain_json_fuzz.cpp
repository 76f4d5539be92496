// libFuzzer target of the fast JSON reader in front of the JSON library: any
// text it reads must be read alike by the library (the same printed value, the
// same types), and any text the library refuses it must decline. A text it
// declines is the library's to decide, whatever the verdict.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "query/plain_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto fast = vornalis::query_detail::decode_plain_json(text);
  if (!fast) return 0;
  try {
    const auto library = nlohmann::json::parse(text, nullptr, true, false);
    if (library.dump() != fast->dump() || library.type() != fast->type()) __builtin_trap();
  } catch (const nlohmann::json::exception&) {
    __builtin_trap();  // read what the library refuses
  }
  return 0;
}
