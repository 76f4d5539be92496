/*
 * Builds the data that ephemeris work reads from files on disk. from_files makes an EphemerisData
 * from an SPK file and a text file of GM values, with no gravity fields, orientation or
 * observatories; load_bpc and set_gravity_field then add to it. Failures come back as a LoadError
 * whose alternative tells which kind of file failed.
 */
#include "vornalis/ephemeris_data/ephemeris_data.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/keyed_hash.hpp"
#include "vornalis/core/internal_stop.hpp"

namespace vornalis {
namespace {

// Takes errno as an argument so that the caller reads it right after the failed open, before
// another call can change it.
DafError io_error(int err) { return DafError{DafError::Io{std::system_category().message(err)}}; }

std::expected<BpcData, LoadError> load_bpc_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(LoadError{LoadError::Bpc{io_error(errno)}});
  auto data = BpcData::load(fd);
  if (!data) return std::unexpected(LoadError{LoadError::Bpc{std::move(data.error())}});
  return std::move(*data);
}

}  // namespace

std::size_t OriginKeyedHash::operator()(const Origin& origin) const noexcept {
  return detail::keyed_hash(std::hash<Origin>{}(origin));
}

// The values stay in km^3/s^2 as parsed; only the factor to AU^3/day^2 is stored beside them, so a
// reader of the table has to apply the scale.
GmTable gm_table_from(const TextPck& pck) {
  GmTable table;
  table.gm_km3_s2.reserve(pck.gm_km3_s2.size());
  table.gm_km3_s2.insert(pck.gm_km3_s2.begin(), pck.gm_km3_s2.end());
  table.scale = kGmScaleKm3S2ToAu3Day2;
  return table;
}

EphemerisData::EphemerisData(SpkCollection spk, GmTable gm_table, GravityFieldMap gravity_fields,
                             std::optional<BpcData> orientation, std::optional<ObservatoryRegistry> observatories)
    : spk_(std::move(spk)),
      gm_table_(std::move(gm_table)),
      gravity_fields_(std::move(gravity_fields)),
      orientation_(orientation ? std::make_shared<BpcData>(std::move(*orientation)) : nullptr),
      observatories_(std::move(observatories)) {}

std::expected<EphemerisData, LoadError> EphemerisData::from_files(const std::filesystem::path& spk_path,
                                                                  const std::filesystem::path& gm_path) {
  const int fd = ::open(spk_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(LoadError{LoadError::Spk{io_error(errno)}});
  auto spk = SpkCollection::load(fd);
  if (!spk) return std::unexpected(LoadError{LoadError::Spk{std::move(spk.error())}});
  // A failure here drops the loaded segments before it is reported.
  auto pck = TextPck::parse(gm_path);
  if (!pck) return std::unexpected(LoadError{LoadError::Gm{std::move(pck.error())}});
  return EphemerisData(std::move(*spk), gm_table_from(*pck), {}, std::nullopt, std::nullopt);
}

std::expected<void, LoadError> EphemerisData::load_bpc(const std::filesystem::path& path) {
  // append changes the BpcData in place, so any other holder of the pointer would see its
  // orientation change; hence this object must be the sole owner.
  if (orientation_ && orientation_.use_count() != 1) {
    internal_stop("orientation data are already shared; binary PCK files are attached only while a context is "
                  "assembled");
  }
  // The file is loaded completely before orientation_ is touched, so a failed load leaves the
  // earlier data as they were.
  auto loaded = load_bpc_file(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!orientation_) {
    orientation_ = std::make_shared<BpcData>(std::move(*loaded));
  } else {
    orientation_->append(std::move(*loaded));
  }
  return {};
}

// A second call for the same body replaces its field.
void EphemerisData::set_gravity_field(const Origin& body, std::shared_ptr<const GravityField> field) {
  gravity_fields_.insert_or_assign(body, std::move(field));
}

}  // namespace vornalis
