/*
 * Carries optical and radar observations both ways between C records and rows. Inbound, a record's
 * time, stations, strings and numbers are checked and copied, and the first refusal ends the whole
 * array with a message. Outbound, each string is allocated anew, and absent values turn into the
 * marker their field uses: NULL, NaN, -1 or 255. The free functions release those strings, and the
 * owning arrays call them when a conversion stops halfway. The string lists in the free functions
 * must therefore cover each string field the outbound functions fill.
 */
#include "od/observation_records.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "lib/export_frame.hpp"
#include "lib/value_checks.hpp"

namespace vornalis::capi {
namespace {

// Marks an absent number in a C record; unless_nan and or_nan translate it to and from an empty
// optional.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A station code from its inline bytes: the first three, three blanks when
// they are not UTF-8, trailing NULs removed; the fourth byte is never read.
std::string station_from_c(const char (&code)[4]) {
  // The view has a fixed length of three because the array need not end in a NUL. "F5" followed by
  // a NUL gives "F5", and three NULs give an empty code.
  std::string_view bytes(code, 3);
  // A station that is not UTF-8 does not refuse the record, unlike the other strings, which end
  // the conversion with a message.
  if (utf8_problem(bytes)) return "   ";
  while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  return std::string(bytes);
}

// The first three bytes of a station code, the rest zero.
void station_to_c(const std::string& code, char (&out)[4]) {
  // Zeroing first ends a short code properly and keeps the fourth byte a terminator: "F51" fills
  // three bytes, and a five-character code loses its last two.
  std::memset(out, 0, sizeof out);
  std::memcpy(out, code.data(), std::min<std::size_t>(code.size(), 3));
}

// Only NaN means absent; an infinity passes through as a value.
std::optional<double> unless_nan(double x) {
  if (std::isnan(x)) return std::nullopt;
  return x;
}

double or_nan(const std::optional<double>& x) { return x ? *x : kNaN; }

// A text that is always present (the time): a new C string, empty when the
// text holds a NUL byte.
char* required_string_to_c(const std::string& text) {
  // C would read a text only up to its first NUL, so such a text is emptied as a whole rather than
  // handed over cut short.
  const std::string_view kept = text.find('\0') == std::string::npos ? std::string_view(text) : std::string_view();
  char* out = new_c_string(kept);
  if (out == nullptr) throw std::bad_alloc();
  return out;
}

}  // namespace

// The NULL test comes first because a string view cannot be built from a null pointer. Returning
// nullopt here is a success that holds no text, not an error; callers must test the result before
// they look at the optional inside.
std::expected<std::optional<std::string>, std::string> c_string_field(std::string_view field, const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view view(text);
  if (auto problem = utf8_problem(view)) return std::unexpected(fmt::format("invalid UTF-8 in {}: {}", field, *problem));
  if (view.empty()) return std::nullopt;
  return std::string(view);
}

// Each record is checked and converted in one pass, and a refusal drops the rows built so far.
// `records` must point to `count` readable records; it is not touched when `count` is 0. The rows
// own copies of their strings, so the caller may release the records afterwards.
std::expected<std::vector<ObservationRow>, std::string> observations_from_c(const VornalisObservation* records,
                                                                            std::size_t count) {
  std::vector<ObservationRow> rows;
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const VornalisObservation& c = records[i];
    ObservationRow row;
    // The time is required, so NULL is refused here and not taken as absent; the test must stay
    // ahead of the reads of the text below.
    if (c.obs_time == nullptr) return std::unexpected(std::string("null obs_time pointer in observation"));
    if (auto problem = utf8_problem(c.obs_time))
      return std::unexpected(fmt::format("invalid UTF-8 in obs_time: {}", *problem));
    row.obs_time = c.obs_time;
    row.stn = station_from_c(c.stn);
    // This list and `pointers` are matched by position. A new string field needs an entry at the
    // same place in both, or a text would land in the wrong member under the wrong name.
    const std::pair<const char*, std::optional<std::string>*> strings[] = {
        {"perm_id", &row.perm_id}, {"prov_id", &row.prov_id}, {"trk_sub", &row.trk_sub},
        {"obs_id", &row.obs_id},   {"obs_sub_id", &row.obs_sub_id}, {"trk_id", &row.trk_id},
        {"mode", &row.mode},       {"prog", &row.prog},         {"sys", &row.sys},
        {"ast_cat", &row.ast_cat}, {"band", &row.band},         {"phot_cat", &row.phot_cat},
        {"notes", &row.notes},     {"remarks", &row.remarks}};
    const char* const pointers[] = {c.perm_id, c.prov_id, c.trk_sub, c.obs_id, c.obs_sub_id, c.trk_id, c.mode,
                                    c.prog,    c.sys,     c.ast_cat, c.band,   c.phot_cat,   c.notes,  c.remarks};
    for (std::size_t k = 0; k < std::size(strings); ++k) {
      auto text = c_string_field(strings[k].first, pointers[k]);
      if (!text) return std::unexpected(std::move(text.error()));
      *strings[k].second = std::move(*text);
    }
    // NOTE: a fit squares and inverts the sigmas and takes the angles as a
    // direction; values that are none stop it inside or pass as success.
    if (auto problem = observation_values_problem(c))
      return std::unexpected(fmt::format("observation {}: {}", i, *problem));
    // The angles are required and copied as they stand; for the optional numbers below NaN means
    // absent.
    row.ra = c.ra;
    row.dec = c.dec;
    row.ctr = unless_nan(c.ctr);
    row.pos1 = unless_nan(c.pos1);
    row.pos2 = unless_nan(c.pos2);
    row.pos3 = unless_nan(c.pos3);
    row.rms_ra = unless_nan(c.rms_ra);
    row.rms_dec = unless_nan(c.rms_dec);
    row.rms_corr = unless_nan(c.rms_corr);
    row.mag = unless_nan(c.mag);
    row.rms_mag = unless_nan(c.rms_mag);
    row.phot_ap = unless_nan(c.phot_ap);
    row.log_snr = unless_nan(c.log_snr);
    row.seeing = unless_nan(c.seeing);
    row.exp = unless_nan(c.exp);
    row.rms_fit = unless_nan(c.rms_fit);
    // A negative count is absent, while 0 is a real count of zero stars.
    if (c.n_stars >= 0) row.n_stars = static_cast<std::uint32_t>(c.n_stars);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Works as observations_from_c does, with one difference: the kind of the record decides which
// pair of numbers becomes the value and sigma of the row.
std::expected<std::vector<RadarObservationRow>, std::string> radar_observations_from_c(
    const VornalisRadarObservation* records, std::size_t count) {
  std::vector<RadarObservationRow> rows;
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const VornalisRadarObservation& c = records[i];
    RadarObservationRow row;
    if (c.obs_time == nullptr) return std::unexpected(std::string("null obs_time pointer in radar observation"));
    if (auto problem = utf8_problem(c.obs_time))
      return std::unexpected(fmt::format("invalid UTF-8 in radar obs_time: {}", *problem));
    row.obs_time = c.obs_time;
    row.trx = station_from_c(c.trx);
    row.rcv = station_from_c(c.rcv);
    // The kind is settled before the strings and values are checked, so radar_values_problem below
    // is reached only with one of the two known kinds.
    if (c.kind == VORNALIS_RADAR_KIND_DELAY) {
      row.observable = RadarObservable::Delay;
      row.value = c.delay;
      row.sigma = c.rms_delay;
    } else if (c.kind == VORNALIS_RADAR_KIND_DOPPLER) {
      row.observable = RadarObservable::Doppler;
      row.value = c.doppler;
      row.sigma = c.rms_doppler;
    } else {
      return std::unexpected(fmt::format(
          "unsupported radar kind = {} (expected VORNALIS_RADAR_KIND_DELAY = {} or VORNALIS_RADAR_KIND_DOPPLER = {})",
          c.kind, VORNALIS_RADAR_KIND_DELAY, VORNALIS_RADAR_KIND_DOPPLER));
    }
    // The "radar" prefix lets a message tell this array's fields from the optical ones of the same
    // name.
    const std::pair<const char*, std::optional<std::string>*> strings[] = {{"radar perm_id", &row.perm_id},
                                                                           {"radar prov_id", &row.prov_id},
                                                                           {"radar trk_sub", &row.trk_sub},
                                                                           {"radar remarks", &row.remarks}};
    const char* const pointers[] = {c.perm_id, c.prov_id, c.trk_sub, c.remarks};
    for (std::size_t k = 0; k < std::size(strings); ++k) {
      auto text = c_string_field(strings[k].first, pointers[k]);
      if (!text) return std::unexpected(std::move(text.error()));
      *strings[k].second = std::move(*text);
    }
    // NOTE: a fit divides by the sigma and takes the delay as a distance;
    // values that are none would fail it naming nothing or pass as success.
    if (auto problem = radar_values_problem(c))
      return std::unexpected(fmt::format("radar observation {}: {}", i, *problem));
    row.frq = c.frq;
    row.log_snr = unless_nan(c.log_snr);
    // Any code other than 0 and 1, such as the 255 written by radar_observation_to_c, sets
    // nothing.
    if (c.com == 0) row.com = false;
    if (c.com == 1) row.com = true;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Copies the bytes without a UTF-8 check. An empty text yields an allocated empty string, where
// string_to_c yields NULL.
char* dup_c_string(const char* text) {
  if (text == nullptr) return nullptr;
  char* out = new_c_string(text);
  if (out == nullptr) throw std::bad_alloc();
  return out;
}

// NULL for an empty text matches c_string_field, which reads both NULL and "" back as absent.
char* string_to_c(const std::optional<std::string>& text) {
  if (!text || text->empty()) return nullptr;
  return required_string_to_c(*text);
}

// Each string is stored in `out` as soon as it is made. If a later allocation throws, the earlier
// strings are already in the record, where its owner finds and frees them.
void observation_to_c(const ObservationRow& row, VornalisObservation& out) {
  out.perm_id = string_to_c(row.perm_id);
  out.prov_id = string_to_c(row.prov_id);
  out.trk_sub = string_to_c(row.trk_sub);
  out.obs_id = string_to_c(row.obs_id);
  out.obs_sub_id = string_to_c(row.obs_sub_id);
  out.trk_id = string_to_c(row.trk_id);
  station_to_c(row.stn, out.stn);
  out.mode = string_to_c(row.mode);
  out.prog = string_to_c(row.prog);
  out.sys = string_to_c(row.sys);
  out.ctr = or_nan(row.ctr);
  out.pos1 = or_nan(row.pos1);
  out.pos2 = or_nan(row.pos2);
  out.pos3 = or_nan(row.pos3);
  // Never NULL, even for an empty time, because observations_from_c refuses a record whose time is
  // NULL.
  out.obs_time = required_string_to_c(row.obs_time);
  out.ra = row.ra;
  out.dec = row.dec;
  out.rms_ra = or_nan(row.rms_ra);
  out.rms_dec = or_nan(row.rms_dec);
  out.rms_corr = or_nan(row.rms_corr);
  out.ast_cat = string_to_c(row.ast_cat);
  out.mag = or_nan(row.mag);
  out.rms_mag = or_nan(row.rms_mag);
  out.band = string_to_c(row.band);
  out.phot_cat = string_to_c(row.phot_cat);
  out.phot_ap = or_nan(row.phot_ap);
  out.log_snr = or_nan(row.log_snr);
  out.seeing = or_nan(row.seeing);
  out.exp = or_nan(row.exp);
  out.rms_fit = or_nan(row.rms_fit);
  // NOTE: a count above INT32_MAX (the reader saturates nStars at 2^32 - 1)
  // is kept at INT32_MAX rather than wrapping to a negative "absent".
  out.n_stars = row.n_stars ? static_cast<std::int32_t>(std::min<std::uint32_t>(*row.n_stars, INT32_MAX)) : -1;
  out.notes = string_to_c(row.notes);
  out.remarks = string_to_c(row.remarks);
}

void radar_observation_to_c(const RadarObservationRow& row, VornalisRadarObservation& out) {
  out.perm_id = string_to_c(row.perm_id);
  out.prov_id = string_to_c(row.prov_id);
  out.trk_sub = string_to_c(row.trk_sub);
  station_to_c(row.trx, out.trx);
  station_to_c(row.rcv, out.rcv);
  out.obs_time = required_string_to_c(row.obs_time);
  // One flag steers all four numbers, so the pair not measured is NaN: a delay row with value 12.5
  // and sigma 0.1 gives delay 12.5, rms_delay 0.1 and NaN for both Doppler fields.
  const bool delay = row.observable == RadarObservable::Delay;
  out.kind = delay ? VORNALIS_RADAR_KIND_DELAY : VORNALIS_RADAR_KIND_DOPPLER;
  out.delay = delay ? row.value : kNaN;
  out.rms_delay = delay ? row.sigma : kNaN;
  out.doppler = delay ? kNaN : row.value;
  out.rms_doppler = delay ? kNaN : row.sigma;
  out.frq = row.frq;
  // 255 stands for absent, since 0 and 1 are both real answers.
  out.com = row.com ? (*row.com ? 1 : 0) : 255;
  out.log_snr = or_nan(row.log_snr);
  out.remarks = string_to_c(row.remarks);
}

// The list must name each string of the record. The same list stands in duplicate_strings of the
// observation exports, where a field left out would keep the caller's pointer in the copy.
void free_observation_strings(VornalisObservation& r) noexcept {
  for (char** s : {&r.perm_id, &r.prov_id, &r.trk_sub, &r.obs_id, &r.obs_sub_id, &r.trk_id, &r.mode, &r.prog,
                   &r.sys, &r.obs_time, &r.ast_cat, &r.band, &r.phot_cat, &r.notes, &r.remarks}) {
    // The pointer is cleared right after its release, so the record holds no dangling address if
    // it is looked at again.
    release_c_string(*s);
    *s = nullptr;
  }
}

// Must stay noexcept, as must its optical counterpart: OwnedRecords takes the function as a
// noexcept template argument and calls it from its destructor.
void free_radar_observation_strings(VornalisRadarObservation& r) noexcept {
  for (char** s : {&r.perm_id, &r.prov_id, &r.trk_sub, &r.obs_time, &r.remarks}) {
    release_c_string(*s);
    *s = nullptr;
  }
}

}  // namespace vornalis::capi
