/*
 * Converts optical and radar observations both ways between the module's records, where a missing
 * value is an empty optional, and the engine's C rows, where it is a null pointer, NaN, -1 or 255.
 * Outgoing records become temporary C rows whose strings belong to a local holder; the engine's
 * copy exports then turn these rows into engine arrays. Those arrays, like the ones the ADES
 * reader returns, go straight into the move-only owner that frees them through the engine.
 * Incoming rows are copied in full, so the resulting records stay valid after the arrays are
 * released.
 */
#include "native/observations.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "native/orbit_batch.hpp"

namespace vornalis::py {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Only a null pointer is absent here; an empty C string comes back as a present, empty text.
std::optional<std::string> text_from_c(const char* text) {
  if (text == nullptr) return std::nullopt;
  return utf8_lossy(text);
}

// An inline code: the bytes up to the first NUL, all four when none is.
std::string code_from_c(const char (&code)[4]) { return utf8_lossy(std::string_view(code, strnlen(code, 4))); }

// All four bytes are cleared and at most three are copied, so the last byte stays NUL. "F5"
// becomes 'F', '5', 0, 0, and a code longer than three bytes is cut to its first three.
void code_to_c(const std::string& code, char (&out)[4]) {
  std::memset(out, 0, sizeof out);
  std::memcpy(out, code.data(), std::min<std::size_t>(code.size(), 3));
}

// The inverse of `or_nan`. Only NaN means absent, so an infinity is passed on as a value.
std::optional<double> unless_nan(double x) {
  if (std::isnan(x)) return std::nullopt;
  return x;
}

double or_nan(const std::optional<double>& x) { return x ? *x : kNaN; }

// The C strings of the records being built; they live until the copy export
// has duplicated them.
class CStrings {
 public:
  // A NUL-terminated copy, or null for an absent text.
  EngineResult<char*> optional(const std::optional<std::string>& text, const char* key) {
    if (!text) return nullptr;
    return required(*text, key);
  }
  EngineResult<char*> required(const std::string& text, const char* key) {
    if (text.find('\0') != std::string::npos) return engine_failure(std::string(key) + " contains a NUL byte");
    // Rows keep earlier pointers while this vector grows, so the code relies on a CString's
    // characters staying at the same address when the CString is moved.
    strings_.push_back(make_c_string(text));
    return strings_.back().get();
  }

 private:
  std::vector<CString> strings_;
};

// Writes one record into a C row whose pointers refer to `strings`, so the row must not be used
// after that holder is gone. A failure stops midway and leaves the row partly filled; the caller
// then drops all rows.
EngineResult<void> fill(const ObservationRecord& r, CStrings& strings, VornalisObservation& out) {
  const std::pair<const std::optional<std::string>*, char**> fields[] = {
      {&r.perm_id, &out.perm_id}, {&r.prov_id, &out.prov_id},   {&r.trk_sub, &out.trk_sub},
      {&r.obs_id, &out.obs_id},   {&r.obs_sub_id, &out.obs_sub_id}, {&r.trk_id, &out.trk_id},
      {&r.mode, &out.mode},       {&r.prog, &out.prog},         {&r.sys, &out.sys},
      {&r.ast_cat, &out.ast_cat}, {&r.band, &out.band},         {&r.phot_cat, &out.phot_cat},
      {&r.notes, &out.notes},     {&r.remarks, &out.remarks}};
  // Parallel to `fields`: entry k names the text at index k in the error message, so index 3 is
  // obs_id in both. A new text field needs an entry in both tables at the same position.
  constexpr const char* keys[] = {"perm_id", "prov_id", "trk_sub", "obs_id",   "obs_sub_id", "trk_id", "mode",
                                  "prog",    "sys",     "ast_cat", "band",     "phot_cat",   "notes",  "remarks"};
  for (std::size_t k = 0; k < std::size(fields); ++k) {
    auto text = strings.optional(*fields[k].first, keys[k]);
    if (!text) return std::unexpected(text.error());
    *fields[k].second = *text;
  }
  // The time is not optional: an empty one is sent as an empty C string, not as null.
  auto time = strings.required(r.obs_time, "obs_time");
  if (!time) return std::unexpected(time.error());
  out.obs_time = *time;
  code_to_c(r.stn, out.stn);
  out.ctr = or_nan(r.ctr);
  out.pos1 = or_nan(r.pos1);
  out.pos2 = or_nan(r.pos2);
  out.pos3 = or_nan(r.pos3);
  // These four are plain doubles in the record and have no absent state, so they are passed on as
  // they are, without the NaN mapping used around them.
  out.ra = r.ra;
  out.dec = r.dec;
  out.rms_ra = r.rms_ra;
  out.rms_dec = r.rms_dec;
  out.rms_corr = or_nan(r.rms_corr);
  out.mag = or_nan(r.mag);
  out.rms_mag = or_nan(r.rms_mag);
  out.phot_ap = or_nan(r.phot_ap);
  out.log_snr = or_nan(r.log_snr);
  out.seeing = or_nan(r.seeing);
  out.exp = or_nan(r.exp);
  out.rms_fit = or_nan(r.rms_fit);
  // Zero is a real count, so absence needs a negative number; the reading side takes a negative
  // count as absent.
  out.n_stars = r.n_stars ? *r.n_stars : -1;
  return {};
}

EngineResult<void> fill(const RadarObservationRecord& r, CStrings& strings, VornalisRadarObservation& out) {
  const std::pair<const std::optional<std::string>*, char**> fields[] = {
      {&r.perm_id, &out.perm_id}, {&r.prov_id, &out.prov_id}, {&r.trk_sub, &out.trk_sub}, {&r.remarks, &out.remarks}};
  constexpr const char* keys[] = {"perm_id", "prov_id", "trk_sub", "remarks"};
  for (std::size_t k = 0; k < std::size(fields); ++k) {
    auto text = strings.optional(*fields[k].first, keys[k]);
    if (!text) return std::unexpected(text.error());
    *fields[k].second = *text;
  }
  auto time = strings.required(r.obs_time, "obs_time");
  if (!time) return std::unexpected(time.error());
  out.obs_time = *time;
  code_to_c(r.trx, out.trx);
  code_to_c(r.rcv, out.rcv);
  // The record has a single value and sigma, and the kind decides which C pair receives them. A
  // Doppler record with value 12.5 and sigma 0.1 gives doppler 12.5 and rms_doppler 0.1, with
  // delay and rms_delay NaN.
  const bool delay = r.kind == RadarKind::Delay;
  out.kind = delay ? VORNALIS_RADAR_KIND_DELAY : VORNALIS_RADAR_KIND_DOPPLER;
  out.delay = delay ? r.value : kNaN;
  out.rms_delay = delay ? r.sigma : kNaN;
  out.doppler = delay ? kNaN : r.value;
  out.rms_doppler = delay ? kNaN : r.sigma;
  out.frq = r.frq;
  // Three states in one field: 1 true, 0 false, 255 unknown.
  out.com = r.com ? (*r.com ? 1 : 0) : 255;
  out.log_snr = or_nan(r.log_snr);
  return {};
}

}  // namespace

ObservationArrays& ObservationArrays::operator=(ObservationArrays&& other) noexcept {
  // Without this test a self-assignment would free the arrays and lose them. The exchanges leave
  // the source null and 0, so its destructor frees nothing. The move constructor also runs through
  // here and depends on the members' null defaults, since the current arrays are released first.
  if (this != &other) {
    release_observation_arrays();
    optical_ = std::exchange(other.optical_, nullptr);
    n_optical_ = std::exchange(other.n_optical_, 0);
    radar_ = std::exchange(other.radar_, nullptr);
    n_radar_ = std::exchange(other.n_radar_, 0);
  }
  return *this;
}

void ObservationArrays::release_observation_arrays() noexcept {
  if (optical_ != nullptr) vornalis_observations_free(optical_, n_optical_);
  if (radar_ != nullptr) vornalis_radar_observations_free(radar_, n_radar_);
  // Clearing the members makes a second call do nothing, which the destructor needs after an
  // explicit release.
  optical_ = nullptr;
  radar_ = nullptr;
  n_optical_ = n_radar_ = 0;
}

ObservationRecord observation_record_from_c(const VornalisObservation& c) {
  ObservationRecord r;
  r.perm_id = text_from_c(c.perm_id);
  r.prov_id = text_from_c(c.prov_id);
  r.trk_sub = text_from_c(c.trk_sub);
  r.obs_id = text_from_c(c.obs_id);
  r.obs_sub_id = text_from_c(c.obs_sub_id);
  r.trk_id = text_from_c(c.trk_id);
  r.stn = code_from_c(c.stn);
  r.mode = text_from_c(c.mode);
  r.prog = text_from_c(c.prog);
  r.sys = text_from_c(c.sys);
  r.ctr = unless_nan(c.ctr);
  r.pos1 = unless_nan(c.pos1);
  r.pos2 = unless_nan(c.pos2);
  r.pos3 = unless_nan(c.pos3);
  r.obs_time = text_from_c(c.obs_time).value_or("");
  r.ra = c.ra;
  r.dec = c.dec;
  r.rms_ra = c.rms_ra;
  r.rms_dec = c.rms_dec;
  r.rms_corr = unless_nan(c.rms_corr);
  r.ast_cat = text_from_c(c.ast_cat);
  r.mag = unless_nan(c.mag);
  r.rms_mag = unless_nan(c.rms_mag);
  r.band = text_from_c(c.band);
  r.phot_cat = text_from_c(c.phot_cat);
  r.phot_ap = unless_nan(c.phot_ap);
  r.log_snr = unless_nan(c.log_snr);
  r.seeing = unless_nan(c.seeing);
  r.exp = unless_nan(c.exp);
  r.rms_fit = unless_nan(c.rms_fit);
  if (c.n_stars >= 0) r.n_stars = c.n_stars;
  r.notes = text_from_c(c.notes);
  r.remarks = text_from_c(c.remarks);
  return r;
}

std::vector<RadarObservationRecord> radar_records_from_c(std::span<const VornalisRadarObservation> records) {
  std::vector<RadarObservationRecord> out;
  out.reserve(records.size());
  for (const auto& c : records) {
    RadarObservationRecord r;
    const bool doppler = c.kind == VORNALIS_RADAR_KIND_DOPPLER;
    r.kind = doppler ? RadarKind::Doppler : RadarKind::Delay;
    // The chosen pair is copied without a NaN test, so a NaN in it reaches the record as a NaN
    // value or sigma.
    r.value = doppler ? c.doppler : c.delay;
    r.sigma = doppler ? c.rms_doppler : c.rms_delay;
    r.log_snr = unless_nan(c.log_snr);
    r.trx = code_from_c(c.trx);
    r.rcv = code_from_c(c.rcv);
    r.obs_time = text_from_c(c.obs_time).value_or("");
    r.perm_id = text_from_c(c.perm_id);
    r.prov_id = text_from_c(c.prov_id);
    r.trk_sub = text_from_c(c.trk_sub);
    r.remarks = text_from_c(c.remarks);
    r.frq = c.frq;
    if (c.com == 0) r.com = false;
    if (c.com == 1) r.com = true;
    out.push_back(std::move(r));
  }
  return out;
}

EngineResult<ObservationArrays> observations_to_c(const std::vector<ObservationRecord>& optical,
                                                  const std::vector<RadarObservationRecord>& radar) {
  // Both row vectors point into this holder, so it has to live until the second copy export has
  // returned.
  CStrings strings;
  std::vector<VornalisObservation> optical_c(optical.size());
  for (std::size_t i = 0; i < optical.size(); ++i) {
    if (auto ok = fill(optical[i], strings, optical_c[i]); !ok) return std::unexpected(ok.error());
  }
  std::vector<VornalisRadarObservation> radar_c(radar.size());
  for (std::size_t i = 0; i < radar.size(); ++i) {
    if (auto ok = fill(radar[i], strings, radar_c[i]); !ok) return std::unexpected(ok.error());
  }
  VornalisObservation* optical_out = nullptr;
  std::size_t n_optical = 0;
  // An empty side skips the export and keeps its null pointer and count 0, which the owner accepts
  // as nothing to free.
  if (!optical_c.empty()) {
    const std::int32_t rc = vornalis_observations_from_array(optical_c.data(), optical_c.size(), &optical_out, &n_optical);
    if (rc != 0) return std::unexpected(last_engine_error(rc));
  }
  VornalisRadarObservation* radar_out = nullptr;
  std::size_t n_radar = 0;
  if (!radar_c.empty()) {
    const std::int32_t rc = vornalis_radar_observations_from_array(radar_c.data(), radar_c.size(), &radar_out, &n_radar);
    if (rc != 0) {
      // The error is fetched before the free, so that the extra engine call cannot influence what
      // is reported. The optical copy has no owner object yet at this point.
      EngineError error = last_engine_error(rc);
      vornalis_observations_free(optical_out, n_optical);
      return std::unexpected(std::move(error));
    }
  }
  return ObservationArrays(optical_out, n_optical, radar_out, n_radar);
}

EngineResult<ObservationArrays> engine_read_ades(std::string_view text) {
  // A C string ends at its first NUL, so without this test the engine would see only the part of
  // the text before it.
  if (text.find('\0') != std::string_view::npos) return engine_failure("input contains a NUL byte");
  const CString content = make_c_string(text);
  // Starting from null lets the failure path below tell whether the engine handed over an optical
  // array.
  VornalisObservation* optical = nullptr;
  VornalisRadarObservation* radar = nullptr;
  std::size_t n_optical = 0, n_radar = 0;
  const std::int32_t rc = vornalis_read_ades(content.get(), &optical, &n_optical, &radar, &n_radar);
  if (rc != 0) {
    EngineError error = last_engine_error(rc);
    // NOTE: on -5 for the radar array the engine leaves its optical array in
    // the outputs; nothing of a failed read may outlive the call.
    if (optical != nullptr) vornalis_observations_free(optical, n_optical);
    return std::unexpected(std::move(error));
  }
  return ObservationArrays(optical, n_optical, radar, n_radar);
}

}  // namespace vornalis::py
