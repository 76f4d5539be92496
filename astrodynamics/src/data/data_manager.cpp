/*
 * Keeps a local directory of data files in step with remote archives and builds the ephemeris data
 * from it. build_context runs the whole chain: update downloads what is missing or has changed and
 * returns the paths to use, then load_ephemeris_data reads those files in a fixed order and stops
 * at the first failure. Download addresses come from joining the catalogue's paths to the bases in
 * ArchiveHosts, so other hosts can be put in without touching the table. Environment variables and
 * the home directory decide the default folder and the place of a convenience link to it.
 */
#include "vornalis/data/data_manager.hpp"

#include "data/file_io.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/data/file_meta.hpp"
#include "vornalis/data/freshness.hpp"
#include "vornalis/data/pattern_match.hpp"
#include "vornalis/dynamics/forces/gravity/spherical_harmonics.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace vornalis {
namespace {

// One catalogue row. `name` is the file's name in the data directory and may differ from the end
// of `path`: obscodes_extended.json is fetched as a .json.gz and marked with `gzip`. `path` is
// appended to the archive's base with no separator, so it must begin with a slash.
struct StaticEntry {
  const char* name;
  Archive archive;
  const char* path;
  std::uint8_t kind;
  std::uint8_t gzip;
  // When not zero, a file that is present is never compared with the remote one; when zero, update
  // asks the server whether it has changed.
  std::uint8_t immutable;
};

constexpr StaticEntry kCatalog[] = {
    {"de440.bsp", Archive::NaifGenericKernels, "/pub/naif/generic_kernels/spk/planets/de440.bsp", 4, 0, 1},
    {"gm_de440.tpc", Archive::NaifGenericKernels, "/pub/naif/generic_kernels/pck/gm_de440.tpc", 4, 0, 1},
    {"earth_latest_high_prec.bpc", Archive::NaifGenericKernels,
     "/pub/naif/generic_kernels/pck/earth_latest_high_prec.bpc", 4, 0, 0},
    {"earth_620120_250826.bpc", Archive::NaifGenericKernels, "/pub/naif/generic_kernels/pck/earth_620120_250826.bpc",
     4, 0, 1},
    {"earth_2025_250826_2125_predict.bpc", Archive::NaifGenericKernels,
     "/pub/naif/generic_kernels/pck/earth_2025_250826_2125_predict.bpc", 4, 0, 1},
    {"moon_pa_de440_200625.bpc", Archive::NaifGenericKernels,
     "/pub/naif/generic_kernels/pck/moon_pa_de440_200625.bpc", 4, 0, 1},
    {"EGM2008.gfc", Archive::IcgemService,
     "/getmodel/gfc/c50128797a9cb62e936337c890e4425f03f0461d7329b09a8cc8561504465340/EGM2008.gfc", 3, 0, 1},
    {"sb441-n16.bsp", Archive::JplSolarSystemDynamics, "/ftp/eph/small_bodies/asteroids_de441/sb441-n16.bsp", 4, 0,
     1},
    {"obscodes_extended.json", Archive::MinorPlanetCenter, "/Extended_Files/obscodes_extended.json.gz", 4, 1, 0},
    {"jgmro_120f_sha.tab", Archive::PdsGeosciences, "/mro/mro-m-rss-5-sdp-v1/mrors_1xxx/data/shadr/jgmro_120f_sha.tab",
     3, 0, 1},
    {"shgj180u.a01", Archive::PdsGeosciences, "/mgn/mgn-v-rss-5-gravity-l2-v1/mg_5201/gravity/shgj180u.a01", 3, 0, 1},
    {"jggrx_0900d_sha.tab", Archive::PdsGeosciences, "/grail/grail-l-lgrs-5-rdr-v1/grail_1001/shadr/jggrx_0900d_sha.tab",
     3, 0, 1},
    {"ggmes_100v08_sha.tab", Archive::GsfcPlanetaryGeodesy, "/data/PGDA_HgM008/ggmes_100v08_sha.tab", 3, 0, 1},
};

// Files published under dated names: found by pattern, else the catalogue's name.
constexpr const char* kEarthHighPrecisionPattern = "earth_latest_high_prec.bpc";
constexpr const char* kEarthHistoricalPattern = "earth_620120_*.bpc";
// In the catalogue's earth_2025_250826_2125_predict.bpc the three stars cover 2025, 250826 and
// 2125.
constexpr const char* kEarthPredictedPattern = "earth_*_*_*_predict.bpc";
constexpr const char* kMoonPattern = "moon_pa_de440_*.bpc";

// Keeps unset apart from set but empty, which callers treat differently, and copies the value
// because a later change of the environment may invalidate getenv's pointer.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// HOME when set (even empty), else the password database's entry of the user.
std::optional<std::filesystem::path> home_dir() {
  if (auto home = env("HOME")) return std::filesystem::path(*home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
  std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry is reported as success with a null result, so the return code alone
  // does not suffice. The strings of `pw` lie in `buf`, hence the copy into a path before
  // returning.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || pw.pw_dir == nullptr)
    return std::nullopt;
  return std::filesystem::path(pw.pw_dir);
}

// An environment base directory counts only when set, not empty and absolute.
std::optional<std::filesystem::path> absolute_env_dir(const char* name) {
  auto v = env(name);
  if (!v || v->empty() || v->front() != '/') return std::nullopt;
  return std::filesystem::path(*v);
}

// Path components as compared for the link target: repeated separators,
// "." components and a trailing separator do not count.
std::vector<std::string> components(const std::string& path) {
  // The root counts as a component of its own, which keeps "/a" and "a" apart: "/a//b/./" gives
  // "/", "a", "b". A ".." stays as it is, since resolving it would need the file system.
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') out.emplace_back("/");
  std::size_t start = 0;
  // `start` may equal the size after a trailing slash; the last part is then empty and is dropped.
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

void announce(const std::string& line) {
  const std::string text = line + "\n";
  std::fputs(text.c_str(), stderr);
}

DafError daf_io_error(int err) { return DafError{DafError::Io{std::system_category().message(err)}}; }

// Opens and loads one SPK file; the mapping is released when the load ends.
std::expected<SpkCollection, LoadError> load_spk_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(LoadError{LoadError::Spk{daf_io_error(errno)}});
  auto spk = SpkCollection::load(fd);
  if (!spk) return std::unexpected(LoadError{LoadError::Spk{std::move(spk.error())}});
  return std::move(*spk);
}

// stat follows links, so a dangling link counts as absent. Read permission on the file itself is
// not tested: a file that cannot be opened still counts as present.
bool metadata_readable(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

// The last enumerator leaves the switch for the final return, so the function has a result on
// every path, and without a default label compilers can warn of an enumerator that was not
// handled.
const std::string& ArchiveHosts::base(Archive a) const {
  switch (a) {
    case Archive::NaifGenericKernels: return naif_generic_kernels;
    case Archive::IcgemService: return icgem_service;
    case Archive::JplSolarSystemDynamics: return jpl_solar_system_dynamics;
    case Archive::MinorPlanetCenter: return minor_planet_center;
    case Archive::PdsGeosciences: return pds_geosciences;
    case Archive::GsfcPlanetaryGeodesy: break;
  }
  return gsfc_planetary_geodesy;
}

ArchiveHosts ArchiveHosts::all_at(const std::string& b) { return ArchiveHosts{b, b, b, b, b, b}; }

std::vector<CatalogEntry> static_catalog(const ArchiveHosts& hosts) {
  std::vector<CatalogEntry> out;
  for (const StaticEntry& e : kCatalog)
    out.push_back(CatalogEntry{std::nullopt, e.name, hosts.base(e.archive) + e.path, e.kind, e.gzip, e.immutable});
  return out;
}

// Unlike the rows of the static catalogue this entry names a member: the address is that of a
// tarball, and bias.dat is the file wanted out of it.
CatalogEntry bias_table_entry(const ArchiveHosts& hosts) {
  return CatalogEntry{"bias.dat", "bias.dat", hosts.base(Archive::JplSolarSystemDynamics) + "/ftp/ssd/debias/debias_2018.tgz",
                      kCatalogFetched, 0, 1};
}

// VORNALIS_DATA_DIR is taken as it stands, even when relative or empty, but is ignored when not
// valid UTF-8. Otherwise "vornalis/data" goes under XDG_DATA_HOME or, failing that, under
// .local/share in the home directory: XDG_DATA_HOME=/srv/d gives /srv/d/vornalis/data.
std::filesystem::path default_data_dir() {
  if (auto dir = env("VORNALIS_DATA_DIR"); dir && data_detail::is_valid_utf8(*dir)) return std::filesystem::path(*dir);
  std::optional<std::filesystem::path> base = absolute_env_dir("XDG_DATA_HOME");
  if (!base) {
    if (auto home = home_dir()) base = *home / ".local" / "share";
  }
  // internal_stop must not return, as `base` is dereferenced right after.
  if (!base) internal_stop("platform data directory unavailable; set VORNALIS_DATA_DIR");
  return *base / "vornalis" / "data";
}

// Works on a best-effort basis: any failure ends it quietly, and update carries on without the
// link. Whatever stands at the link's place and is not a symbolic link is left alone.
void refresh_cache_link(const std::filesystem::path& data_dir) {
  std::optional<std::filesystem::path> base = absolute_env_dir("XDG_CACHE_HOME");
  if (!base) {
    if (auto home = home_dir()) base = *home / ".cache";
  }
  if (!base) return;
  std::error_code ec;
  const std::filesystem::path parent = *base / "vornalis";
  std::filesystem::create_directories(parent, ec);
  if (ec) return;
  // NOTE: the link's target is the data directory made absolute; a relative
  // target would resolve against the link's own folder and point elsewhere.
  std::filesystem::path target = data_dir.empty() ? std::filesystem::current_path(ec) : std::filesystem::absolute(data_dir, ec);
  if (ec) return;
  const std::filesystem::path link = parent / "data";
  struct stat st {};
  // lstat looks at the link itself. With stat a dangling link would seem absent, and symlink would
  // then fail because the name is taken.
  if (::lstat(link.c_str(), &st) != 0) {
    (void)::symlink(target.c_str(), link.c_str());
    return;
  }
  if (!S_ISLNK(st.st_mode)) return;
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // readlink neither ends the text with a null nor reports truncation, so a completely filled
  // buffer may hold a cut target and is not acted on.
  if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return;
  // Comparing by components keeps a link whose target is merely spelled differently, say with a
  // trailing slash.
  if (components(std::string(buf.data(), static_cast<std::size_t>(n))) == components(target.string())) return;
  // symlink does not replace an existing name, so the old link has to go first.
  if (::unlink(link.c_str()) != 0) return;
  (void)::symlink(target.c_str(), link.c_str());
}

DataManager DataManager::with_default_dir() { return DataManager(default_data_dir()); }

DataManager::DataManager(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

DataManager::DataManager(std::filesystem::path data_dir, ArchiveHosts hosts, HttpPolicy policy)
    : data_dir_(std::move(data_dir)), hosts_(std::move(hosts)), policy_(policy) {}

// A failed download ends the update with its error, while files fetched before it stay and are
// found present by the next run. A failed staleness check merely prints a warning, and the local
// copy remains in use, so a complete directory can serve while the remote check fails.
std::expected<ResolvedDataFiles, DataError> DataManager::update() {
  extra_entries.push_back(bias_table_entry(hosts_));

  // An empty path stands for the current directory, where there is nothing to create.
  if (!data_dir_.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir_, ec);
    if (ec) return std::unexpected(DataError{DataError::Io{ec.message()}});
  }
  refresh_cache_link(data_dir_);

  std::vector<CatalogEntry> entries = static_catalog(hosts_);
  entries.insert(entries.end(), extra_entries.begin(), extra_entries.end());
  for (const CatalogEntry& e : entries) {
    // Gravity fields are listed in the catalogue but are not fetched by this loop.
    if (e.kind == kCatalogGravityField) continue;
    const std::filesystem::path file = data_dir_ / e.name;
    const std::filesystem::path meta_path = sidecar_path(file);
    const auto fetch = [&]() { return download_file(e.url, e.name, e.gzip != 0, e.member, file, meta_path, cancel, policy_); };
    if (!metadata_readable(file)) {
      announce("Downloading " + e.name + "...");
      if (auto r = fetch(); !r) return std::unexpected(r.error());
      continue;
    }
    // Without a readable sidecar there is nothing to compare the remote file with, so the local
    // copy is kept unchecked.
    if (e.immutable != 0 || !metadata_readable(meta_path)) continue;
    const auto meta = read_file_meta(meta_path);
    if (!meta) continue;
    const auto changed = is_remote_changed(e.url, *meta, policy_);
    if (!changed) {
      announce("Warning: staleness check failed for " + e.name + ": " + changed.error().message());
    } else if (*changed) {
      announce("Updating " + e.name + " (remote changed)...");
      if (auto r = fetch(); !r) return std::unexpected(r.error());
    }
  }

  // Runs after the downloads so that files just fetched take part in the search. The fallback is
  // the catalogue's name, so a path comes back even when nothing matches.
  const auto newest = [&](const char* pattern, const char* fallback) {
    return data_dir_ / find_newest_match(data_dir_, pattern).value_or(fallback);
  };
  ResolvedDataFiles files;
  files.planetary_spk = data_dir_ / "de440.bsp";
  files.gm_tpc = data_dir_ / "gm_de440.tpc";
  files.earth_high_precision_bpc = newest(kEarthHighPrecisionPattern, "earth_latest_high_prec.bpc");
  files.earth_historical_bpc = newest(kEarthHistoricalPattern, "earth_620120_250826.bpc");
  files.earth_predicted_bpc = newest(kEarthPredictedPattern, "earth_2025_250826_2125_predict.bpc");
  files.moon_bpc = newest(kMoonPattern, "moon_pa_de440_200625.bpc");
  files.asteroid_spk = data_dir_ / "sb441-n16.bsp";
  files.observatory_codes = data_dir_ / "obscodes_extended.json";
  return files;
}

// Each step wraps its failure in the LoadError alternative for its kind of file, so the message
// names what could not be read. The predicted Earth file goes into the constructor as the base to
// which the other BPC files are attached.
std::expected<EphemerisData, LoadError> load_ephemeris_data(const ResolvedDataFiles& files) {
  auto planetary = load_spk_file(files.planetary_spk);
  if (!planetary) return std::unexpected(planetary.error());

  const int fd = ::open(files.earth_predicted_bpc.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(LoadError{LoadError::Bpc{daf_io_error(errno)}});
  auto predicted = BpcData::load(fd);
  if (!predicted) return std::unexpected(LoadError{LoadError::Bpc{std::move(predicted.error())}});

  auto gm = TextPck::parse(files.gm_tpc);
  if (!gm) return std::unexpected(LoadError{LoadError::Gm{std::move(gm.error())}});

  auto observatories = read_obscodes(files.observatory_codes);
  if (!observatories) return std::unexpected(LoadError{LoadError::ObservatoryCodes{std::move(observatories.error())}});

  EphemerisData data(std::move(*planetary), gm_table_from(*gm), {}, std::move(*predicted), std::move(*observatories));
  // Each attached file's segments follow the earlier ones and win where they
  // overlap: high precision over historical over predicted.
  for (const auto* path : {&files.earth_historical_bpc, &files.earth_high_precision_bpc, &files.moon_bpc}) {
    if (auto r = data.load_bpc(*path); !r) return std::unexpected(r.error());
  }

  auto asteroids = load_spk_file(files.asteroid_spk);
  if (!asteroids) return std::unexpected(asteroids.error());
  // The asteroid segments join the planetary collection that `data` already owns, so the merge has
  // to follow its construction.
  data.spk().merge(std::move(*asteroids));

  register_builtin_earth_zonals(data);
  return data;
}

// Can be called on an rvalue only, as in std::move(manager).build_context(). Both error types are
// reduced to their text inside CoreError::Io, so a caller sees a cancelled download as an Io error
// reading "download cancelled".
std::expected<EphemerisData, CoreError> DataManager::build_context() && {
  // The manager is consumed: whatever happens, it is dropped with this frame.
  DataManager self = std::move(*this);
  auto files = self.update();
  if (!files) return std::unexpected(CoreError{CoreError::Io{files.error().message()}});
  auto data = load_ephemeris_data(*files);
  if (!data) return std::unexpected(CoreError{CoreError::Io{data.error().message()}});
  return std::move(*data);
}

}  // namespace vornalis
