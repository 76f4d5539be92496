// The data directory: where it lies, its catalogue of files, the update that
// downloads what is missing and refreshes what changed in its archive, and the
// assembly of the loaded ephemeris data of an engine context.
#pragma once

#include "vornalis/core/core_error.hpp"
#include "vornalis/data/data_error.hpp"
#include "vornalis/data/download.hpp"
#include "vornalis/data/http.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornalis {

// The archives the catalogue draws from.
enum class Archive : std::uint8_t {
  NaifGenericKernels,
  IcgemService,
  JplSolarSystemDynamics,
  MinorPlanetCenter,
  PdsGeosciences,
  GsfcPlanetaryGeodesy,
};

// The base address (scheme and host) of each archive, to which the catalogue's
// paths are appended. The defaults are the public HTTPS hosts; tests point
// every archive at a local server through the internal constructor below.
struct ArchiveHosts {
  std::string naif_generic_kernels = "https://naif.jpl.nasa.gov";
  std::string icgem_service = "https://icgem.gfz-potsdam.de";
  std::string jpl_solar_system_dynamics = "https://ssd.jpl.nasa.gov";
  std::string minor_planet_center = "https://minorplanetcenter.net";
  std::string pds_geosciences = "https://pds-geosciences.wustl.edu";
  std::string gsfc_planetary_geodesy = "https://pgda.gsfc.nasa.gov";

  const std::string& base(Archive a) const;
  // Every archive at the same base address.
  static ArchiveHosts all_at(const std::string& base);
};

// Entry kinds.
inline constexpr std::uint8_t kCatalogFetched = 4;       // fetched, refreshed and (where named) loaded
inline constexpr std::uint8_t kCatalogGravityField = 3;  // listed only: never fetched nor read

struct CatalogEntry {
  std::optional<std::string> member;  // tar member to install; the body is then a gzip tar archive
  std::string name;                   // file name in the data directory
  std::string url;
  std::uint8_t kind = kCatalogFetched;
  std::uint8_t gzip = 0;       // nonzero: the body is one gzip stream, decompressed on arrival
  std::uint8_t immutable = 0;  // nonzero: a present copy is never compared with the archive

  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

// The thirteen static entries in catalogue order, with the archives' hosts.
std::vector<CatalogEntry> static_catalog(const ArchiveHosts& hosts = {});

// The entry of the debiasing table that the context build adds.
CatalogEntry bias_table_entry(const ArchiveHosts& hosts = {});

// The default data directory from the environment: VORNALIS_DATA_DIR unchanged,
// else XDG_DATA_HOME (absolute) or the home directory's ".local/share",
// followed by "vornalis"/"data". Stops with "platform data directory
// unavailable; set VORNALIS_DATA_DIR" when none of them is usable.
std::filesystem::path default_data_dir();

// The files that the context build loads, after pattern resolution.
struct ResolvedDataFiles {
  std::filesystem::path planetary_spk;           // de440.bsp
  std::filesystem::path gm_tpc;                  // gm_de440.tpc
  std::filesystem::path earth_predicted_bpc;     // earth_*_*_*_predict.bpc
  std::filesystem::path earth_historical_bpc;    // earth_620120_*.bpc
  std::filesystem::path earth_high_precision_bpc;  // earth_latest_high_prec.bpc
  std::filesystem::path moon_bpc;                // moon_pa_de440_*.bpc
  std::filesystem::path asteroid_spk;            // sb441-n16.bsp
  std::filesystem::path observatory_codes;       // obscodes_extended.json
};

class DataManager {
 public:
  // On the default data directory.
  static DataManager with_default_dir();
  // On the caller's directory, taken unchanged (a relative path stays relative).
  explicit DataManager(std::filesystem::path data_dir);
  // Internal: the archives' addresses and the transfer policy. Used by tests
  // that serve the catalogue from a local server; no public setting reaches it.
  DataManager(std::filesystem::path data_dir, ArchiveHosts hosts, HttpPolicy policy);

  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Entries added at run time, updated after the static catalogue.
  std::vector<CatalogEntry> extra_entries;
  // Handed to every download; absent unless a caller sets it.
  CancelFlag cancel;

  // Brings the directory up to date: creates it, keeps the link to it in the
  // user's cache folder (vornalis/data there), downloads missing catalogue files, refreshes
  // changed mutable ones, and resolves the names of the files to load. Adds
  // the debiasing-table entry to `extra_entries` first.
  std::expected<ResolvedDataFiles, DataError> update();

  // Updates the directory, then loads the planetary SPK, the Earth and Moon
  // orientation files, the GM values and the observatory codes into one
  // `EphemerisData`, merges the asteroid SPK and registers the built-in Earth
  // zonal field. Every failure is `CoreError::Io` carrying the text of the
  // `DataError` or `LoadError`. Consumes the manager.
  std::expected<EphemerisData, CoreError> build_context() &&;

 private:
  std::filesystem::path data_dir_;
  ArchiveHosts hosts_;
  HttpPolicy policy_;
};

// Loads the resolved files into the engine context's ephemeris data; the
// first failure ends the load.
std::expected<EphemerisData, LoadError> load_ephemeris_data(const ResolvedDataFiles& files);

// Keeps "vornalis"/"data" below the cache base (XDG_CACHE_HOME, else the home
// directory's ".cache") a symbolic link to `data_dir`. Every failure is ignored.
void refresh_cache_link(const std::filesystem::path& data_dir);

}  // namespace vornalis
