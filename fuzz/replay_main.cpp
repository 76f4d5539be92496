// The fuzz targets without libFuzzer, all in one program:
//   fuzz_replay <target> <file or folder>...
// passes every file named, or found in a folder named, once through the
// target's entry point. The sanitizer build's tests run each target so over
// its committed seeds, which keeps every target compiling and its seeds clean
// under the sanitizers between fuzzing runs. A fault aborts the program (the
// sanitizers do not recover); a run that found no file fails too, so that a
// moved or emptied corpus cannot pass.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <vector>

// Each target's entry point, renamed <target>_entry by the build.
#define VORNALIS_FUZZ_TARGET(name) extern "C" int name##_entry(const std::uint8_t* data, std::size_t size);
#include "fuzz_targets.inc"
#undef VORNALIS_FUZZ_TARGET

namespace {

using Entry = int (*)(const std::uint8_t*, std::size_t);

struct Target {
  std::string_view name;
  Entry entry;
};

#define VORNALIS_FUZZ_TARGET(name) Target{#name, name##_entry},
constexpr Target kTargets[] = {
#include "fuzz_targets.inc"
};
#undef VORNALIS_FUZZ_TARGET

bool read_whole(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view wanted = argc > 1 ? argv[1] : "";
  const auto* target = std::find_if(std::begin(kTargets), std::end(kTargets),
                                    [&](const Target& t) { return t.name == wanted; });
  if (target == std::end(kTargets)) {
    std::fprintf(stderr, "usage: %s <target> <file or folder>...; the targets:\n", argv[0]);
    for (const auto& t : kTargets) std::fprintf(stderr, "  %.*s\n", static_cast<int>(t.name.size()), t.name.data());
    return 1;
  }
  std::vector<std::filesystem::path> inputs;
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path given(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(given, ec)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(given, ec))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    } else {
      inputs.push_back(given);
    }
    if (ec) {
      std::fprintf(stderr, "cannot list %s: %s\n", argv[i], ec.message().c_str());
      return 1;
    }
  }
  // In name order, so that a failure names the same input on every machine.
  std::sort(inputs.begin(), inputs.end());
  std::vector<std::uint8_t> bytes;
  for (const auto& path : inputs) {
    if (!read_whole(path, bytes)) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    std::fprintf(stderr, "%s (%zu bytes)\n", path.c_str(), bytes.size());
    // A copy of exactly the input's size, so that AddressSanitizer sees any
    // read past its end as libFuzzer's own buffer would show it.
    const std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
    target->entry(exact.data(), exact.size());
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "no input to replay\n");
    return 1;
  }
  std::printf("%zu inputs replayed\n", inputs.size());
  return 0;
}
