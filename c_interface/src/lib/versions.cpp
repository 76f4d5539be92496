// The versions of the engine's four libraries: constants of the build.
#include <fmt/format.h>

#include <string_view>

#include "lib/export_frame.hpp"
#include "vornalis.h"

namespace vornalis::capi {
namespace {

constexpr std::string_view kCoreVersion = VORNALIS_VERSION;
constexpr std::string_view kDravenholtVersion = "1.14.0-dev+3f01d9e-dirty";
constexpr std::string_view kZeltoVersion = "1.11.0-dev+c05e5fa-dirty";
constexpr std::string_view kTavikVersion = "1.9.0";

// NOTE: the texts are constants, so the check for an embedded NUL byte that a
// C string cannot carry ("version string contains an embedded NUL byte",
// "vornalis_versions: dravenholt version contains NUL", "... zelto version
// contains NUL") is made once, here, by the compiler.
constexpr bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
static_assert(!has_nul(kCoreVersion) && !has_nul(kDravenholtVersion) && !has_nul(kZeltoVersion) &&
              !has_nul(kTavikVersion));

}  // namespace
}  // namespace vornalis::capi

char* vornalis_version_string(void) {
  using namespace vornalis::capi;
  return guard_pointer("vornalis_version_string", [&]() -> char* {
    // Names padded to 14 columns, so that every version starts in column 15.
    const std::string text = fmt::format("{:<14}{}\n{:<14}{}\n{:<14}{}\n{:<14}{}", "vornalis-core", kCoreVersion,
                                         "dravenholt", kDravenholtVersion, "zelto", kZeltoVersion, "tavik",
                                         kTavikVersion);
    char* out = new_c_string(text);
    // NOTE: a string that cannot be allocated has no code of its own here;
    // NULL with a message is the export's only failure form.
    if (out == nullptr) return fail_null("allocation failed for version string");
    return out;
  });
}

int32_t vornalis_versions(VornalisVersions* out) {
  using namespace vornalis::capi;
  return guard("vornalis_versions", kBadArgument, [&]() -> std::int32_t {
    if (out == nullptr) return fail(kBadArgument, "vornalis_versions: `out` is null");
    char* strings[4] = {};
    const auto release_all = [&] {
      for (char*& s : strings) {
        release_c_string(s);
        s = nullptr;
      }
    };
    const std::string_view texts[4] = {kCoreVersion, kDravenholtVersion, kZeltoVersion, kTavikVersion};
    for (int k = 0; k < 4; ++k) {
      strings[k] = new_c_string(texts[k]);
      if (strings[k] == nullptr) {
        release_all();
        return fail(kBadArgument, "vornalis_versions: allocation failed");
      }
    }
    // Only now: a failure above leaves the record untouched.
    out->core_version = strings[0];
    out->dravenholt_version = strings[1];
    out->zelto_version = strings[2];
    out->tavik_version = strings[3];
    return kOk;
  });
}

void vornalis_versions_free(VornalisVersions* versions) {
  if (versions == nullptr) return;
  for (char** field : {&versions->core_version, &versions->dravenholt_version, &versions->zelto_version,
                       &versions->tavik_version}) {
    vornalis::capi::release_c_string(*field);
    *field = nullptr;
  }
}
