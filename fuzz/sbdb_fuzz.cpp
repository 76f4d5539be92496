// libFuzzer target of the Small-Body Database answer reader: the bytes, when
// they decode as JSON, are read as one answer appended to a batch that holds
// one orbit already. A query error is a valid outcome; a crash, a sanitizer
// report, or a batch that breaks its own rules is not.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "query/sbdb_answer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
  if (body.is_discarded()) return 0;
  vornalis::Orbits orbits;
  vornalis::OrbitState first;
  first.representation = vornalis::Representation::Cometary;
  if (!orbits.push("first#0", first)) __builtin_trap();
  const auto read = vornalis::detail::append_sbdb_orbit(body, orbits);
  if (!read) {
    (void)read.error().message();
    if (orbits.size() != 1) __builtin_trap();  // a failed answer adds nothing
    return 0;
  }
  if (orbits.size() != 2 || !orbits.object_ids()[1]) __builtin_trap();
  if (const auto& model = orbits.non_grav()[1]; model && model->kind != vornalis::NonGravModel::Kind::GModel)
    __builtin_trap();
  return 0;
}
