// The ADES reader for the Python cross-checks. One request per line, one JSON
// answer line each (numbers written so that they read back exactly; NaN and
// infinities as the texts "nan", "inf", "-inf"):
//   read <path>  -> {"optical": [{field: value, ...}], "radar": [...]} | {"error": text}
//   names        -> the names a field-name line may hold, in order
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "vornalis/observations/ades.hpp"

namespace {

using nlohmann::json;

// JSON has no NaN or infinity, and the library would write them all as null, so the three cases
// could not be told apart.
json number(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return x;
}

// An absent value leaves its key out instead of writing null. Doubles go through number() to keep
// non-finite values; the constexpr branch is needed because number() would not compile for
// strings.
template <class T>
void put(json& out, const char* name, const std::optional<T>& value) {
  if (!value) return;
  if constexpr (std::is_same_v<T, double>)
    out[name] = number(*value);
  else
    out[name] = *value;
}

json optical(const vornalis::ObservationRow& r) {
  json o = json::object();
  put(o, "perm_id", r.perm_id);
  put(o, "prov_id", r.prov_id);
  put(o, "trk_sub", r.trk_sub);
  put(o, "obs_id", r.obs_id);
  put(o, "obs_sub_id", r.obs_sub_id);
  put(o, "trk_id", r.trk_id);
  // The station, time and angles are plain fields, not optionals, so their keys are present in
  // each row.
  o["stn"] = r.stn;
  put(o, "mode", r.mode);
  put(o, "prog", r.prog);
  put(o, "sys", r.sys);
  put(o, "ctr", r.ctr);
  put(o, "pos1", r.pos1);
  put(o, "pos2", r.pos2);
  put(o, "pos3", r.pos3);
  o["obs_time"] = r.obs_time;
  o["ra"] = number(r.ra);
  o["dec"] = number(r.dec);
  put(o, "rms_ra", r.rms_ra);
  put(o, "rms_dec", r.rms_dec);
  put(o, "rms_corr", r.rms_corr);
  put(o, "ast_cat", r.ast_cat);
  put(o, "mag", r.mag);
  put(o, "rms_mag", r.rms_mag);
  put(o, "band", r.band);
  put(o, "phot_cat", r.phot_cat);
  put(o, "phot_ap", r.phot_ap);
  put(o, "log_snr", r.log_snr);
  put(o, "seeing", r.seeing);
  put(o, "exp", r.exp);
  put(o, "rms_fit", r.rms_fit);
  put(o, "n_stars", r.n_stars);
  put(o, "notes", r.notes);
  put(o, "remarks", r.remarks);
  return o;
}

json radar(const vornalis::RadarObservationRow& r) {
  json o = json::object();
  // Anything other than Delay is reported as "doppler".
  o["observable"] = r.observable == vornalis::RadarObservable::Delay ? "delay" : "doppler";
  o["value"] = number(r.value);
  o["sigma"] = number(r.sigma);
  put(o, "log_snr", r.log_snr);
  o["trx"] = r.trx;
  o["rcv"] = r.rcv;
  o["obs_time"] = r.obs_time;
  put(o, "perm_id", r.perm_id);
  put(o, "prov_id", r.prov_id);
  put(o, "trk_sub", r.trk_sub);
  put(o, "remarks", r.remarks);
  o["frq"] = number(r.frq);
  put(o, "com", r.com);
  return o;
}

json answer(const std::string& line) {
  if (line == "names") {
    json names = json::array();
    for (const auto name : vornalis::ADES_FIELD_NAMES) names.push_back(std::string(name));
    return names;
  }
  if (line.starts_with("read ")) {
    // Everything after the five characters of "read " is the path, spaces included. Binary mode
    // hands the reader the file's line endings unchanged.
    std::ifstream in(line.substr(5), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto rows = vornalis::read_ades(text);
    // A reader failure becomes an ordinary answer, so the loop in main goes on to the next
    // request.
    if (!rows) return json{{"error", rows.error().message()}};
    // Both arrays are created up front, so a file without radar rows still answers "radar": [].
    json out{{"optical", json::array()}, {"radar", json::array()}};
    for (const auto& r : rows->first) out["optical"].push_back(optical(r));
    for (const auto& r : rows->second) out["radar"].push_back(radar(r));
    return out;
  }
  return json{{"error", "unknown request"}};
}

}  // namespace

// Runs until the input ends. dump() without an indent escapes line breaks inside texts, which
// keeps each answer on one line, and the flush lets a caller that waits for an answer before its
// next request proceed.
int main() {
  std::string line;
  while (std::getline(std::cin, line)) std::cout << answer(line).dump() << '\n' << std::flush;
}
