#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "core/text_scan.hpp"
#include "queries/cached_ades.hpp"
#include "vornalis/queries/astrometry_json.hpp"
#include "vornalis/queries/astrometry_queries.hpp"
#include "vornalis/query/query_json.hpp"

namespace vornalis {
namespace {

using nlohmann::json;

constexpr std::string_view kObservationsPath = "/api/get-obs";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kLeastAdesObjectBytes = 64;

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

// The members of an ADES object the mapping reads.
enum class AdesMember : std::uint8_t {
  PermId, ProvId, TrkSub, ObsId, ObsSubId, TrkId, Stn, Mode, Prog, Sys, Ctr, Pos1, Pos2, Pos3, ObsTime, Ra, Dec,
  RmsRa, RmsDec, RmsCorr, AstCat, Mag, RmsMag, Band, PhotCat, PhotAp, LogSnr, Seeing, Exp, RmsFit, NStars, Notes,
  Remarks,
};

// The names' bytes in one integer, the first in the low byte; every name
// read is at most 8 bytes.
constexpr std::uint64_t packed_ades_name(std::string_view name) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < name.size(); ++i) v |= std::uint64_t{static_cast<unsigned char>(name[i])} << (8 * i);
  return v;
}

std::optional<AdesMember> ades_member(std::string_view name) noexcept {
  if (name.empty() || name.size() > 8) return std::nullopt;
  using enum AdesMember;
  AdesMember m{};
  std::size_t length = 0;
  const auto is = [&](AdesMember which, std::string_view text) {
    m = which;
    length = text.size();
  };
  // NOTE: one switch over the packed bytes, not a search of the object's
  // map: 10^4 objects of some 30 members each are read per cached call.
  switch (packed_ades_name(name)) {
    case packed_ades_name("permid"): is(PermId, "permid"); break;
    case packed_ades_name("provid"): is(ProvId, "provid"); break;
    case packed_ades_name("trksub"): is(TrkSub, "trksub"); break;
    case packed_ades_name("obsid"): is(ObsId, "obsid"); break;
    case packed_ades_name("obssubid"): is(ObsSubId, "obssubid"); break;
    case packed_ades_name("trkid"): is(TrkId, "trkid"); break;
    case packed_ades_name("stn"): is(Stn, "stn"); break;
    case packed_ades_name("mode"): is(Mode, "mode"); break;
    case packed_ades_name("prog"): is(Prog, "prog"); break;
    case packed_ades_name("sys"): is(Sys, "sys"); break;
    case packed_ades_name("ctr"): is(Ctr, "ctr"); break;
    case packed_ades_name("pos1"): is(Pos1, "pos1"); break;
    case packed_ades_name("pos2"): is(Pos2, "pos2"); break;
    case packed_ades_name("pos3"): is(Pos3, "pos3"); break;
    case packed_ades_name("obstime"): is(ObsTime, "obstime"); break;
    case packed_ades_name("ra"): is(Ra, "ra"); break;
    case packed_ades_name("dec"): is(Dec, "dec"); break;
    case packed_ades_name("rmsra"): is(RmsRa, "rmsra"); break;
    case packed_ades_name("rmsdec"): is(RmsDec, "rmsdec"); break;
    case packed_ades_name("rmscorr"): is(RmsCorr, "rmscorr"); break;
    case packed_ades_name("astcat"): is(AstCat, "astcat"); break;
    case packed_ades_name("mag"): is(Mag, "mag"); break;
    case packed_ades_name("rmsmag"): is(RmsMag, "rmsmag"); break;
    case packed_ades_name("band"): is(Band, "band"); break;
    case packed_ades_name("photcat"): is(PhotCat, "photcat"); break;
    case packed_ades_name("photap"): is(PhotAp, "photap"); break;
    case packed_ades_name("logsnr"): is(LogSnr, "logsnr"); break;
    case packed_ades_name("seeing"): is(Seeing, "seeing"); break;
    case packed_ades_name("exp"): is(Exp, "exp"); break;
    case packed_ades_name("rmsfit"): is(RmsFit, "rmsfit"); break;
    case packed_ades_name("nstars"): is(NStars, "nstars"); break;
    case packed_ades_name("notes"): is(Notes, "notes"); break;
    case packed_ades_name("remarks"): is(Remarks, "remarks"); break;
    default: return std::nullopt;
  }
  // A name ending in NUL bytes packs as the shorter name.
  if (name.size() != length) return std::nullopt;
  return m;
}

// A member's value as the mapping reads it: text, a number, or anything else.
struct AdesValue {
  enum class Type : std::uint8_t { Other, Text, Number };
  Type type = Type::Other;
  std::string_view text;
  query_detail::PlainNumber number;
};

AdesValue ades_value(const json& v) {
  using Number = query_detail::PlainNumber;
  AdesValue out;
  if (v.is_string()) {
    out.type = AdesValue::Type::Text;
    out.text = v.get_ref<const std::string&>();
  } else if (v.is_number()) {
    out.type = AdesValue::Type::Number;
    if (v.is_number_float()) {
      out.number.type = Number::Type::Float;
      out.number.d = v.get<double>();
    } else if (v.is_number_unsigned()) {
      out.number.type = Number::Type::Unsigned;
      out.number.u = v.get<std::uint64_t>();
    } else {
      out.number.type = Number::Type::Signed;
      out.number.i = v.get<std::int64_t>();
    }
  }
  return out;
}

void put_ades_text(std::optional<std::string>& field, const AdesValue& v) {
  if (v.type == AdesValue::Type::Text) {
    field.emplace(v.text);
  } else {
    field.reset();
  }
}

// A number, or for the members the service may send as text, the whole text
// read as a number; a non-finite value and anything else are absent.
std::optional<double> ades_number(const AdesValue& v, bool from_text) {
  if (v.type == AdesValue::Type::Number) return v.number.as_double();
  if (!from_text || v.type != AdesValue::Type::Text) return std::nullopt;
  const auto x = detail::parse_float(v.text);
  if (!x || !std::isfinite(*x)) return std::nullopt;
  return x;
}

// "nstars": an integer in the signed 64-bit range cut to its low 32 bits.
// NOTE: a cut value that is negative is absent, as every negative count of
// the C record is (written -1).
std::optional<std::uint32_t> ades_count(const AdesValue& v) {
  using Number = query_detail::PlainNumber;
  if (v.type != AdesValue::Type::Number || v.number.type == Number::Type::Float) return std::nullopt;
  std::uint64_t bits = 0;
  if (v.number.type == Number::Type::Unsigned) {
    bits = v.number.u;
    if (bits > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  } else {
    bits = static_cast<std::uint64_t>(v.number.i);
  }
  const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits & 0xFFFFFFFFu));
  if (low < 0) return std::nullopt;
  return static_cast<std::uint32_t>(low);
}

// One member into the row; a name given twice takes its later value, as the
// object's reading keeps it.
void set_ades_member(ObservationRow& row, AdesMember m, const AdesValue& v) {
  using enum AdesMember;
  switch (m) {
    case PermId: put_ades_text(row.perm_id, v); break;
    case ProvId: put_ades_text(row.prov_id, v); break;
    case TrkSub: put_ades_text(row.trk_sub, v); break;
    case ObsId: put_ades_text(row.obs_id, v); break;
    case ObsSubId: put_ades_text(row.obs_sub_id, v); break;
    case TrkId: put_ades_text(row.trk_id, v); break;
    case Stn: row.stn.assign(v.type == AdesValue::Type::Text ? v.text : std::string_view()); break;
    case Mode: put_ades_text(row.mode, v); break;
    case Prog: put_ades_text(row.prog, v); break;
    case Sys: put_ades_text(row.sys, v); break;
    case Ctr: row.ctr = ades_number(v, true); break;
    case Pos1: row.pos1 = ades_number(v, true); break;
    case Pos2: row.pos2 = ades_number(v, true); break;
    case Pos3: row.pos3 = ades_number(v, true); break;
    case ObsTime: row.obs_time.assign(v.type == AdesValue::Type::Text ? v.text : std::string_view()); break;
    case Ra: row.ra = ades_number(v, true).value_or(kNaN); break;
    case Dec: row.dec = ades_number(v, true).value_or(kNaN); break;
    case RmsRa: row.rms_ra = ades_number(v, true); break;
    case RmsDec: row.rms_dec = ades_number(v, true); break;
    case RmsCorr: row.rms_corr = ades_number(v, true); break;
    case AstCat: put_ades_text(row.ast_cat, v); break;
    case Mag: row.mag = ades_number(v, true); break;
    case RmsMag: row.rms_mag = ades_number(v, true); break;
    case Band: put_ades_text(row.band, v); break;
    case PhotCat: put_ades_text(row.phot_cat, v); break;
    case PhotAp: row.phot_ap = ades_number(v, true); break;
    case LogSnr: row.log_snr = ades_number(v, false); break;
    case Seeing: row.seeing = ades_number(v, true); break;
    case Exp: row.exp = ades_number(v, true); break;
    case RmsFit: row.rms_fit = ades_number(v, true); break;
    case NStars: row.n_stars = ades_count(v); break;
    case Notes: put_ades_text(row.notes, v); break;
    case Remarks: put_ades_text(row.remarks, v); break;
  }
}

ObservationRow empty_ades_row() {
  ObservationRow row;
  row.ra = row.dec = kNaN;
  return row;
}

// The one-pass readers below take the text where the fast decoder would build
// the document: each step declines where it declines, each member is read as
// `ades_value` reads the member it would have built.
using query_detail::PlainJsonCursor;

bool read_ades_object(PlainJsonCursor& in, int depth, ObservationRow& row, std::string& name_scratch,
                      std::string& text_scratch) {
  bool empty = false;
  if (!in.enter_object(depth, empty)) return false;
  bool more = !empty;
  std::string_view name;
  while (more) {
    if (!in.member_name(name, name_scratch)) return false;
    const auto m = ades_member(name);
    if (!m) {
      if (!in.skip_value(depth + 1) || !in.after_member(more)) return false;
      continue;
    }
    AdesValue v;
    switch (in.peek()) {
      case '"':
        v.type = AdesValue::Type::Text;
        if (!in.string(v.text, text_scratch)) return false;
        break;
      case '{': case '[': case 't': case 'f': case 'n':
        if (!in.skip_value(depth + 1)) return false;
        break;
      default:
        v.type = AdesValue::Type::Number;
        if (!in.number(v.number)) return false;
    }
    set_ades_member(row, *m, v);
    if (!in.after_member(more)) return false;
  }
  return true;
}

// NOTE: the answer gives no count, and growing the array of rows (some
// 870 bytes each) as they are read costs as much as reading them: the first
// object's length sizes the room for the rest of the text, the service's
// objects being alike. Only a hint: a floor on an object's length bounds it
// by the text, and room that cannot be had is not insisted on. The room at
// least doubles: the rows of every designation share the array, and room
// sized to each answer in turn would copy all earlier rows once per
// designation.
void reserve_ades_rows(std::vector<ObservationRow>& rows, std::size_t more_rows) {
  const std::size_t wanted = rows.size() + more_rows;
  if (wanted <= rows.capacity()) return;
  try {
    rows.reserve(std::max(wanted, 2 * rows.capacity()));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
}

bool read_ades_frame(PlainJsonCursor& in, int depth, std::vector<ObservationRow>& rows) {
  bool empty = false;
  if (!in.enter_array(depth, empty)) return false;
  bool more = !empty;
  std::string name_scratch;
  std::string text_scratch;
  bool reserved = false;
  while (more) {
    in.skip_space();
    const std::size_t left = in.remaining();
    ObservationRow& row = rows.emplace_back(empty_ades_row());
    const bool read = in.peek() == '{' ? read_ades_object(in, depth + 1, row, name_scratch, text_scratch)
                                       : in.skip_value(depth + 1);
    if (!read || !in.after_element(more)) return false;
    if (!reserved) {
      reserved = true;
      reserve_ades_rows(rows, in.remaining() / std::max(left - in.remaining(), kLeastAdesObjectBytes));
    }
  }
  return true;
}

// The answer's checks passed on the way: a top-level array whose first
// element is an object holding one "ADES_DF" array and no "error"; anything
// else is declined for those checks to report.
bool read_ades_answer(PlainJsonCursor& in, int depth, std::vector<ObservationRow>& rows) {
  bool empty = false;
  in.skip_space();
  if (!in.enter_array(depth, empty) || empty) return false;
  in.skip_space();
  if (!in.enter_object(depth + 1, empty) || empty) return false;
  bool frame = false;
  bool more = true;
  std::string_view name;
  std::string scratch;
  while (more) {
    if (!in.member_name(name, scratch) || name == "error") return false;
    if (name == "ADES_DF") {
      if (frame || !read_ades_frame(in, depth + 2, rows)) return false;
      frame = true;
    } else if (!in.skip_value(depth + 2)) {
      return false;
    }
    if (!in.after_member(more)) return false;
  }
  if (!frame || !in.after_element(more)) return false;
  // Later elements are never read, but the entry must still be one JSON text.
  while (more) {
    if (!in.skip_value(depth + 1) || !in.after_element(more)) return false;
  }
  return true;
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
  ObservationRow row = empty_ades_row();
  if (!element.is_object()) return row;
  for (const auto& [name, value] : element.get_ref<const json::object_t&>()) {
    if (const auto m = ades_member(name)) set_ades_member(row, *m, ades_value(value));
  }
  return row;
}

query_detail::CachedReading read_cached_ades(std::string_view entry_text, std::string_view key,
                                             std::vector<ObservationRow>& rows) {
  const std::size_t kept = rows.size();
  const auto reading = query_detail::read_cache_entry_text(
      entry_text, key, [&](PlainJsonCursor& in, int depth) { return read_ades_answer(in, depth, rows); });
  if (reading != query_detail::CachedReading::Hit) rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
  return reading;
}

std::expected<std::vector<ObservationRow>, MpcQueryError> fetch_mpc_observations(
    const QueryTransport& transport, std::span<const std::string_view> designations, const ResponseCache* cache) {
  std::vector<ObservationRow> rows;
  std::unordered_set<std::string_view> asked;
  for (const std::string_view designation : designations) {
    if (!asked.insert(designation).second) continue;
    const std::string key = cache_key(CacheService::MpcObs, designation);
    std::optional<json> response;
    if (cache) {
      const std::size_t kept = rows.size();
      const auto reading = query_detail::read_cached_response(
          *cache, key, [&](PlainJsonCursor& in, int depth) { return read_ades_answer(in, depth, rows); });
      if (reading == query_detail::CachedReading::Hit) continue;
      rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
      // NOTE: what the one-pass reading declines is read whole, so that the
      // library's verdict and the answer's checks stand as they were.
      if (reading == query_detail::CachedReading::Declined) response = cache_lookup(*cache, key);
    }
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
    reserve_ades_rows(rows, (*frame)->size());
    for (const json& element : **frame) rows.push_back(ades_object_to_row(element));
  }
  return rows;
}

}  // namespace vornalis
