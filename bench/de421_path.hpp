// Where the benchmarks find the real DE421 kernel: VORNALIS_DE421, else the
// copy the project's Python environment installs (skyfield-data).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

namespace bench_world {

inline std::optional<std::filesystem::path> de421_path() {
  namespace fs = std::filesystem;
  if (const char* env = std::getenv("VORNALIS_DE421")) return fs::path(env);
  const fs::path lib = fs::path(VORNALIS_SOURCE_DIR) / ".venv" / "lib";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(lib, ec)) {
    const fs::path p = entry.path() / "site-packages" / "skyfield_data" / "data" / "de421.bsp";
    if (fs::exists(p, ec)) return p;
  }
  return std::nullopt;
}

}  // namespace bench_world
