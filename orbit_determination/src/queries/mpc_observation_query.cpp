#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/text_scan.hpp"
#include "vornalis/queries/astrometry_json.hpp"
#include "vornalis/queries/astrometry_queries.hpp"
#include "vornalis/query/query_json.hpp"

namespace vornalis {
namespace {

using nlohmann::json;

constexpr std::string_view kObservationsPath = "/api/get-obs";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

MpcQueryError unexpected_response(std::string text) {
  return MpcQueryError{MpcQueryError::UnexpectedResponse{std::move(text)}};
}

MpcQueryError from_transport(JplQueryError&& e) {
  if (auto* http = std::get_if<JplQueryError::Http>(&e.value)) return MpcQueryError{MpcQueryError::Http{std::move(http->text)}};
  if (auto* decode = std::get_if<JplQueryError::Json>(&e.value))
    return MpcQueryError{MpcQueryError::Json{std::move(decode->error)}};
  return MpcQueryError{MpcQueryError::Http{e.message()}};  // fetch_json gives no other case
}

const json* member(const json& object, std::string_view name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const json& object, std::string_view name) {
  const json* v = member(object, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A number, or for the members the service may send as text, the whole text
// read as a number; a non-finite value and anything else are absent.
std::optional<double> number_member(const json& object, std::string_view name, bool from_text) {
  const json* v = member(object, name);
  if (!v) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (!from_text || !v->is_string()) return std::nullopt;
  const auto x = detail::parse_float(v->get_ref<const std::string&>());
  if (!x || !std::isfinite(*x)) return std::nullopt;
  return x;
}

// "nstars": an integer in the signed 64-bit range cut to its low 32 bits.
// NOTE: a cut value that is negative is absent, as every negative count of
// the C record is (written -1).
std::optional<std::uint32_t> count_member(const json& object, std::string_view name) {
  const json* v = member(object, name);
  if (!v || !v->is_number_integer()) return std::nullopt;
  std::uint64_t bits = 0;
  if (v->is_number_unsigned()) {
    bits = v->get<std::uint64_t>();
    if (bits > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  } else {
    bits = static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits & 0xFFFFFFFFu));
  if (low < 0) return std::nullopt;
  return static_cast<std::uint32_t>(low);
}

std::string api_failure_text(std::string_view designation, const json& error) {
  return fmt::format("{}: {}", designation,
                     error.is_string() ? std::string_view(error.get_ref<const std::string&>()) : "unknown error");
}

}  // namespace

std::string mpc_request_body(std::string_view designation) {
  json body = json::object();
  body["desigs"] = json::array({std::string(designation)});
  body["output_format"] = json::array({"ADES_DF"});
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<const json*, MpcQueryError> ades_frame(const json& response, std::string_view designation) {
  if (!response.is_array()) return std::unexpected(unexpected_response("expected top-level JSON array"));
  if (response.empty())
    return std::unexpected(MpcQueryError{MpcQueryError::Api{fmt::format("{}: no results returned", designation)}});
  const json& first = response.front();
  const auto invalid = [&] {
    return std::unexpected(unexpected_response(fmt::format("{}: missing or invalid ADES_DF field", designation)));
  };
  if (!first.is_object() || first.empty()) return invalid();
  if (const json* error = member(first, "error"))
    return std::unexpected(MpcQueryError{MpcQueryError::Api{api_failure_text(designation, *error)}});
  const json* frame = member(first, "ADES_DF");
  if (!frame || !frame->is_array()) return invalid();
  return frame;
}

ObservationRow ades_object_to_row(const json& element) {
  ObservationRow row;
  row.ra = row.dec = kNaN;
  if (!element.is_object()) return row;
  row.perm_id = text_member(element, "permid");
  row.prov_id = text_member(element, "provid");
  row.trk_sub = text_member(element, "trksub");
  row.obs_id = text_member(element, "obsid");
  row.obs_sub_id = text_member(element, "obssubid");
  row.trk_id = text_member(element, "trkid");
  row.stn = text_member(element, "stn").value_or(std::string());
  row.mode = text_member(element, "mode");
  row.prog = text_member(element, "prog");
  row.sys = text_member(element, "sys");
  row.ctr = number_member(element, "ctr", true);
  row.pos1 = number_member(element, "pos1", true);
  row.pos2 = number_member(element, "pos2", true);
  row.pos3 = number_member(element, "pos3", true);
  row.obs_time = text_member(element, "obstime").value_or(std::string());
  row.ra = number_member(element, "ra", true).value_or(kNaN);
  row.dec = number_member(element, "dec", true).value_or(kNaN);
  row.rms_ra = number_member(element, "rmsra", true);
  row.rms_dec = number_member(element, "rmsdec", true);
  row.rms_corr = number_member(element, "rmscorr", true);
  row.ast_cat = text_member(element, "astcat");
  row.mag = number_member(element, "mag", true);
  row.rms_mag = number_member(element, "rmsmag", true);
  row.band = text_member(element, "band");
  row.phot_cat = text_member(element, "photcat");
  row.phot_ap = number_member(element, "photap", true);
  row.log_snr = number_member(element, "logsnr", false);
  row.seeing = number_member(element, "seeing", true);
  row.exp = number_member(element, "exp", true);
  row.rms_fit = number_member(element, "rmsfit", true);
  row.n_stars = count_member(element, "nstars");
  row.notes = text_member(element, "notes");
  row.remarks = text_member(element, "remarks");
  return row;
}

std::expected<std::vector<ObservationRow>, MpcQueryError> fetch_mpc_observations(
    const QueryTransport& transport, std::span<const std::string_view> designations, const ResponseCache* cache) {
  std::vector<ObservationRow> rows;
  for (const std::string_view designation : designations) {
    const std::string key = cache_key(CacheService::MpcObs, designation);
    std::optional<json> response = cache ? cache_lookup(*cache, key) : std::nullopt;
    const bool from_cache = response.has_value();
    if (!response) {
      const std::string body = mpc_request_body(designation);
      auto fetched = fetch_json(transport, QueryRequest{transport.mpc_data, kObservationsPath, {}, body, std::nullopt});
      if (!fetched) return std::unexpected(from_transport(std::move(fetched.error())));
      response = std::move(*fetched);
    }
    const auto frame = ades_frame(*response, designation);
    if (!frame) return std::unexpected(frame.error());
    if (cache && !from_cache) cache_store(*cache, key, *response);
    rows.reserve(rows.size() + (*frame)->size());
    for (const json& element : **frame) rows.push_back(ades_object_to_row(element));
  }
  return rows;
}

}  // namespace vornalis
