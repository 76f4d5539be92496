// Everything an engine context reads from kernels and data files, assembled
// once and afterwards only read: SPK trajectories, GM values, Earth and Moon
// orientation, gravity fields of bodies and the observatory registry. Readers
// hold it by const reference from any number of threads; nothing in it changes
// and no lock is taken.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_map>

#include "vornalis/coordinates/gm_table.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/coordinates/transform_error.hpp"
#include "vornalis/data/data_error.hpp"
#include "vornalis/development_ephemeris/bpc.hpp"
#include "vornalis/development_ephemeris/spk.hpp"
#include "vornalis/development_ephemeris/tpc.hpp"
#include "vornalis/dynamics/forces/gravity/coefficients.hpp"
#include "vornalis/observers/observatory_registry.hpp"

namespace vornalis {

// Hashes an origin under a key drawn once per process.
struct OriginKeyedHash {
  std::size_t operator()(const Origin& origin) const noexcept;
};

// The GM table of a text PCK, with the km^3/s^2 to AU^3/day^2 scale.
GmTable gm_table_from(const TextPck& pck);

class EphemerisData {
 public:
  using GravityFieldMap = std::unordered_map<Origin, std::shared_ptr<const GravityField>, OriginKeyedHash>;

  // Assembles the parts. `orientation` absent: no orientation file was loaded;
  // `observatories` absent: no observatory-code file was loaded.
  EphemerisData(SpkCollection spk, GmTable gm_table, GravityFieldMap gravity_fields,
                std::optional<BpcData> orientation, std::optional<ObservatoryRegistry> observatories);

  // The context of two files given by path: the segments of one SPK kernel
  // and the GM values of one text PCK; no orientation, no registry, no
  // gravity fields. Fails with `LoadError::Spk` or `LoadError::Gm`.
  static std::expected<EphemerisData, LoadError> from_files(const std::filesystem::path& spk_path,
                                                            const std::filesystem::path& gm_path);

  EphemerisData(EphemerisData&&) noexcept = default;
  EphemerisData& operator=(EphemerisData&&) noexcept = default;
  EphemerisData(const EphemerisData&) = delete;
  EphemerisData& operator=(const EphemerisData&) = delete;

  // Attaches one more binary PCK file to the orientation data (making it when
  // absent). The new file's segments follow those already held for each pair,
  // so inside a shared interval the file attached later wins. Only while the
  // context is assembled: attaching to orientation data that another holder
  // references stops the request. On failure (`LoadError::Bpc`) nothing changes.
  std::expected<void, LoadError> load_bpc(const std::filesystem::path& path);

  const SpkCollection& spk() const noexcept { return spk_; }
  // For merging further SPK files while no computation runs on the context.
  SpkCollection& spk() noexcept { return spk_; }

  const GmTable& gm_table() const noexcept { return gm_table_; }
  // The origin's GM in AU^3/day^2, or none without an entry.
  std::optional<double> gm(const Origin& origin) const { return vornalis::gm(gm_table_, origin); }
  // As `gm`, with the solar-system barycentre summed from its bodies.
  std::expected<double, TransformError> origin_gm(const Origin& origin) const {
    return vornalis::origin_gm(gm_table_, origin);
  }

  const GravityFieldMap& gravity_fields() const noexcept { return gravity_fields_; }
  // Adds the field of a body, replacing (and releasing) a previous one.
  void set_gravity_field(const Origin& body, std::shared_ptr<const GravityField> field);

  // The orientation data, or null when no orientation file was loaded.
  const BpcData* orientation() const noexcept { return orientation_.get(); }
  // A reference that outlives a borrow of the context (the force model keeps one).
  std::shared_ptr<const BpcData> shared_orientation() const noexcept { return orientation_; }

  // The observatory registry, or null when no observatory-code file was loaded.
  const ObservatoryRegistry* observatories() const noexcept {
    return observatories_ ? &*observatories_ : nullptr;
  }

 private:
  SpkCollection spk_;
  GmTable gm_table_;
  GravityFieldMap gravity_fields_;
  // NOTE: held mutable so that `load_bpc` can append while it is the only
  // reference; everything handed out is a pointer to const.
  std::shared_ptr<BpcData> orientation_;
  std::optional<ObservatoryRegistry> observatories_;
};

}  // namespace vornalis
