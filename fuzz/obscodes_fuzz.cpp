// libFuzzer target of the observatory-code reader: any byte string is parsed
// as an observatory-code document and every entry that loads is looked up. A
// parse error is a valid outcome; a crash or a sanitizer report is not.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vornalis/observers/observatory_registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto registry = vornalis::parse_obscodes(text);
  if (!registry) {
    (void)registry.error().debug();
    return 0;
  }
  for (const auto& [code, site] : registry->entries()) {
    const std::string key(code.begin(), code.end());
    if (registry->get(key) != &site) __builtin_trap();
  }
  return 0;
}
