// Making, extending, releasing and locating the context of the C interface.
#include "lib/context.hpp"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "lib/export_frame.hpp"
#include "vornalis/core/core_error.hpp"
#include "vornalis/data/data_manager.hpp"
#include "vornalis/development_ephemeris/spk.hpp"

namespace vornalis::capi {
namespace {

// Loads one SPK file, or the I/O error of opening it or the DAF error of
// reading it.
std::expected<SpkCollection, CoreError> load_spk(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(CoreError{CoreError::Io{std::system_category().message(errno)}});
  // load has its own error type, so a failure is rewrapped as a Daf error and kept apart from the
  // Io error of the open above.
  auto loaded = SpkCollection::load(fd);  // takes the descriptor
  if (!loaded) return std::unexpected(CoreError{CoreError::Daf{std::move(loaded.error())}});
  // The collection is moved out because loaded and the function's result are different expected
  // types; returning loaded itself would not convert the error.
  return std::move(*loaded);
}

}  // namespace
}  // namespace vornalis::capi

// A null data_dir selects the default directory, while an empty string is not null and goes on as
// a path. The caller owns the returned handle and ends it with vornalis_context_free.
VornalisContext* vornalis_context_from_data_dir(const char* data_dir) {
  using namespace vornalis;
  using namespace vornalis::capi;
  return guard_pointer("vornalis_context_from_data_dir", [&]() -> VornalisContext* {
    std::optional<DataManager> manager;
    if (data_dir != nullptr) {
      const auto dir = utf8_argument(data_dir, "data_dir");
      if (!dir) return fail_null(dir.error());
      manager.emplace(std::filesystem::path(std::string(*dir)));
    } else {
      manager.emplace(DataManager::with_default_dir());
    }
    // The call is made on an rvalue, which gives the manager up; it must not be used after this
    // line.
    auto data = std::move(*manager).build_context();
    if (!data) return fail_null(data.error().message());
    // If the allocation throws, the guard answers null. release runs only on a finished context,
    // so nothing is left without an owner.
    return std::make_unique<VornalisContext>(std::move(*data)).release();
  });
}

VornalisContext* vornalis_context_new_minimal(const char* de440_path, const char* gm_path) {
  using namespace vornalis;
  using namespace vornalis::capi;
  return guard_pointer("vornalis_context_new_minimal", [&]() -> VornalisContext* {
    if (de440_path == nullptr || gm_path == nullptr) return fail_null("null path argument");
    const auto spk_path = utf8_argument(de440_path, "de440_path");
    if (!spk_path) return fail_null(spk_path.error());
    const auto pck_path = utf8_argument(gm_path, "gm_path");
    if (!pck_path) return fail_null(pck_path.error());

    auto data = EphemerisData::from_files(std::string(*spk_path), std::string(*pck_path));
    // The loader's error is wrapped as a Propagation error, so that the caller reads it in the
    // message form of CoreError.
    if (!data) return fail_null(CoreError{CoreError::Propagation{data.error().message()}}.message());
    return std::make_unique<VornalisContext>(std::move(*data)).release();
  });
}

// Extends a context in place. The file is loaded in full before merge touches the context, so a
// path that cannot be opened or read leaves the data as it was. Bad arguments give -1, a failed
// load -2.
int32_t vornalis_context_with_spk(VornalisContext* context, const char* spk_path) {
  using namespace vornalis;
  using namespace vornalis::capi;
  return guard("vornalis_context_with_spk", kInternalStop, [&]() -> std::int32_t {
    if (context == nullptr || spk_path == nullptr) return fail(kBadArgument, "null pointer argument");
    const auto path = utf8_argument(spk_path, "spk_path");
    if (!path) return fail(kBadArgument, path.error());
    auto loaded = load_spk(std::string(*path));
    if (!loaded) return fail(kFailed, "load_spk failed: " + loaded.error().message());
    context->data.spk().merge(std::move(*loaded));
    return kOk;
  });
}

// NOTE: no guard: destructors cannot throw, so releasing the data can neither
// stop nor leave the block behind.
void vornalis_context_free(VornalisContext* context) { delete context; }

char* vornalis_default_data_dir(void) {
  using namespace vornalis;
  using namespace vornalis::capi;
  return guard_pointer("vornalis_default_data_dir", [&]() -> char* {
    const std::string path = default_data_dir().native();
    if (utf8_problem(path)) return fail_null("default data dir contains non-UTF-8 bytes");
    // A C string ends at its first NUL, so the caller would receive a shortened path that names
    // another place.
    if (path.find('\0') != std::string::npos) return fail_null("default data dir contains an embedded NUL byte");
    char* out = new_c_string(path);
    // new_c_string reports short memory by null and does not throw, so the guard would not notice
    // it and the message has to be set here.
    if (out == nullptr) return fail_null("allocation failed for default data dir");
    return out;
  });
}
