/*
 * Turns answers of the SBDB service into rows of an Orbits table. For each object id,
 * fetch_sbdb_orbits takes the answer from the cache or the service and hands it to
 * append_sbdb_orbit, which reads the elements, covariance, non-gravitational model and photometry
 * and pushes one orbit. Angles become radians and Julian dates become MJD on the way. Absent
 * optional parts stay empty, while missing required fields and numbers that are not finite fail
 * the call. The first failure ends the whole call, and the orbits gathered so far are not
 * returned.
 */
#include "vornalis/query/sbdb.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/text_scan.hpp"
#include "query/sbdb_answer.hpp"
#include "vornalis/query/query_json.hpp"

namespace vornalis {
namespace {

using detail::parse_float;
using detail::trim_whitespace;
using nlohmann::json;

// Pi / 180.
constexpr double kSbdbDegToRad = 0.017453292519943295;
// MJD = JD - 2400000.5, so JD 2451545.0 becomes 51544.5.
constexpr double kJdToMjd = 2400000.5;
constexpr std::string_view kPath = "/sbdb.api";
// The largest index there is, used as the ceiling for row indices: no table has a row with this
// number, so the range check in non_grav_model turns it away.
constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);

JplQueryError missing(const char* field) { return JplQueryError{JplQueryError::MissingField{"sbdb", field}}; }

// The number is kept as text, so that nan and the infinities can be shown in the message.
JplQueryError sbdb_not_finite(std::string_view field, double value) {
  return JplQueryError{JplQueryError::NotFinite{"sbdb", std::string(field), fmt::format("{}", value)}};
}

// The member of an object, or null when the value is not an object or lacks it.
const json* member(const json* value, std::string_view name) {
  // Null in gives null out, so lookups can be nested, as in member(member(orbit, "covariance"),
  // "data"), with one check at the end. The pointer leads into the document and holds only while
  // that lives unchanged.
  if (value == nullptr || !value->is_object()) return nullptr;
  const auto it = value->find(name);
  return it == value->end() ? nullptr : &*it;
}

// A number of the service: a JSON number as it is, a string when it reads as
// a decimal number; none otherwise.
std::optional<double> number_of(const json& value) {
  // Null, booleans, arrays and objects are not numbers here. The result may still be nan or
  // infinite; callers check that where it matters.
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_float(value.get_ref<const std::string&>());
  return std::nullopt;
}

// The {name, value} objects of an array by name: present names map to their
// parsed value, or to none when the value text does not read as a number.
// Entries whose value is neither a string nor a number are left out; a later
// name replaces an earlier one.
// NOTE: a JSON number is taken as its double, which is what printing it as a
// decimal and reading the text back gives.
using NamedValues = std::map<std::string, std::optional<double>, std::less<>>;
// For the entries e = "0.1" and q = "abc" the map holds e as 0.1 and q as none, so contains() can
// still tell a listed name from one that is absent.
NamedValues named_values(const json* array) {
  NamedValues out;
  if (array == nullptr || !array->is_array()) return out;
  for (const json& entry : *array) {
    const json* name = member(&entry, "name");
    const json* value = member(&entry, "value");
    if (name == nullptr || !name->is_string() || value == nullptr) continue;
    if (!value->is_string() && !value->is_number()) continue;
    out.insert_or_assign(name->get<std::string>(), number_of(*value));
  }
  return out;
}

// Joins the two cases that the map keeps apart: an absent name and an unreadable value both give
// none.
std::optional<double> parsed(const NamedValues& values, std::string_view name) {
  const auto it = values.find(name);
  return it == values.end() ? std::nullopt : it->second;
}

// `parsed`, with a number that is not finite (nan, inf, a text past the
// double's range) failing the answer under its name.
std::expected<std::optional<double>, JplQueryError> finite_parsed(const NamedValues& values, std::string_view name) {
  // None is not a failure here: an absent or unreadable value passes through, and the caller
  // decides whether it needs one.
  const auto value = parsed(values, name);
  if (value && !std::isfinite(*value)) return std::unexpected(sbdb_not_finite(name, *value));
  return value;
}

// The rows of "orbit.covariance.data" as numbers; none without covariance.
using CovarianceRows = std::vector<std::vector<double>>;
// There are three outcomes: an error for a malformed table, none when "data" is not an array, and
// the rows otherwise. An empty array counts as a table with no rows, which cometary_covariance
// then refuses. Rows may differ in length; whoever indexes them checks.
std::expected<std::optional<CovarianceRows>, JplQueryError> covariance_rows(const json* orbit) {
  const json* data = member(member(orbit, "covariance"), "data");
  if (data == nullptr || !data->is_array()) return std::nullopt;
  CovarianceRows rows;
  rows.reserve(data->size());
  for (const json& row : *data) {
    if (!row.is_array()) return std::unexpected(missing("covariance.data row"));
    std::vector<double>& values = rows.emplace_back();
    values.reserve(row.size());
    for (const json& value : row) {
      const auto v = number_of(value);
      if (!v) return std::unexpected(missing("covariance.data value"));
      if (!std::isfinite(*v)) return std::unexpected(sbdb_not_finite("covariance.data value", *v));
      values.push_back(*v);
    }
  }
  return rows;
}

// The service's (e, q, tp, node, peri, i) in degrees as the state's
// (q, e, i, node, peri, tp) in radians.
std::expected<std::array<double, 36>, JplQueryError> cometary_covariance(const CovarianceRows& rows) {
  // kSource[a] is the service's row for the state's element a: q is its row 1, e its row 0, i its
  // row 5. tp needs no scale, since it stays in days and moving its zero point from JD to MJD
  // leaves a covariance unchanged.
  static constexpr std::array<std::size_t, 6> kSource{1, 0, 5, 3, 4, 2};
  static constexpr std::array<double, 6> kScale{1.0, 1.0, kSbdbDegToRad, kSbdbDegToRad, kSbdbDegToRad, 1.0};
  // Only the leading 6 x 6 part is used. Further rows and columns are allowed, as they hold fitted
  // parameters that non_grav_model picks out.
  if (rows.size() < 6) return std::unexpected(missing("covariance.data row"));
  for (std::size_t r = 0; r < 6; ++r)
    if (rows[r].size() < 6) return std::unexpected(missing("covariance.data row"));
  std::array<double, 36> out{};
  // Each entry is scaled once for its row and once for its column. The covariance of i with q,
  // out[12], is rows[5][1] times pi/180, and the variance of i, out[14], is rows[5][5] times
  // (pi/180)^2.
  for (std::size_t a = 0; a < 6; ++a)
    for (std::size_t b = 0; b < 6; ++b)
      out[6 * a + b] = rows[kSource[a]][kSource[b]] * kScale[a] * kScale[b];
  return out;
}

// The "model_pars" entry of a name (the last one, as in `named_values`).
const json* model_entry(const json& pars, std::string_view name) {
  const json* found = nullptr;
  for (const json& entry : pars) {
    const json* n = member(&entry, "name");
    if (n != nullptr && n->is_string() && n->get_ref<const std::string&>() == name) found = &entry;
  }
  return found;
}

// Gives none when the orbit lists none of A1, A2 and A3. `rows` is the full covariance table, used
// here for the part beyond the six elements.
std::expected<std::optional<NonGravModel>, JplQueryError> non_grav_model(const json* orbit,
                                                                        const std::optional<CovarianceRows>& rows) {
  const json* pars = member(orbit, "model_pars");
  if (pars == nullptr || !pars->is_array() || pars->empty()) return std::nullopt;
  const NamedValues values = named_values(pars);
  static constexpr std::array<std::string_view, 3> kNames{"A1", "A2", "A3"};
  // One listed name is enough: A2 alone gives a model whose a1 and a3 are zero.
  if (!values.contains(kNames[0]) && !values.contains(kNames[1]) && !values.contains(kNames[2])) return std::nullopt;

  static constexpr std::array<std::string_view, 9> kParameters{"A1", "A2", "A3", "ALN", "R0", "NM", "NN", "NK", "DT"};
  // All nine are checked before any is used, so the plain parsed() calls below meet only finite
  // numbers or none.
  for (const std::string_view name : kParameters)
    if (auto value = finite_parsed(values, name); !value) return std::unexpected(std::move(value.error()));
  NonGravModel model;
  model.kind = NonGravModel::Kind::GModel;
  model.a1 = parsed(values, "A1").value_or(0.0);
  model.a2 = parsed(values, "A2").value_or(0.0);
  model.a3 = parsed(values, "A3").value_or(0.0);
  const auto aln = parsed(values, "ALN");
  const auto r0 = parsed(values, "R0");
  const auto nm = parsed(values, "NM");
  const auto nn = parsed(values, "NN");
  const auto nk = parsed(values, "NK");
  // The constants (alpha, r0, m, n, k) of g(r): the inverse-square law, the
  // answer's own, or the standard law of water-ice sublimation.
  std::array<double, 5> law{0.1113, 2.808, 2.15, 5.093, 4.6142};
  // Here g(r) = alpha (r/r0)^-m (1 + (r/r0)^n)^-k. With NM = 2 and NK absent or 0 the last factor
  // is 1 and g(r) is 1/r^2, whatever ALN, R0 and NN hold. The answer's own constants count only as
  // a full set of five; a partial set leaves the standard law in place, so constants of two laws
  // are never mixed.
  if (nm && *nm == 2.0 && (!nk || *nk == 0.0))
    law = {1.0, 1.0, 2.0, 0.0, 0.0};
  else if (aln && r0 && nm && nn && nk)
    law = {*aln, *r0, *nm, *nn, *nk};
  model.alpha = law[0];
  model.r0 = law[1];
  model.m = law[2];
  model.n = law[3];
  model.k = law[4];
  // Stays empty when the answer gives no DT, which is kept apart from a delay of zero.
  model.dt = parsed(values, "DT");

  std::array<const json*, 3> entries{};
  std::array<std::optional<std::size_t>, 3> index;
  for (std::size_t p = 0; p < 3; ++p) {
    entries[p] = model_entry(*pars, kNames[p]);
    const json* n = member(entries[p], "n");
    // "n" counts the fitted parameters from 1, after the six elements: n = 1 is row 6 of the
    // table, counted from 0, hence the 5 added below. A parameter without a positive whole "n"
    // gets no index.
    if (n == nullptr) continue;
    // NOTE: an "n" too large for any row saturates instead of wrapping round
    // to the index of an element row.
    if (n->is_number_unsigned() && n->get<std::uint64_t>() > 0)
      index[p] = std::min<std::uint64_t>(n->get<std::uint64_t>(), kNoRow - 5) + 5;
    else if (n->is_number_integer() && n->get<std::int64_t>() > 0)
      index[p] = static_cast<std::size_t>(n->get<std::int64_t>()) + 5;
  }
  // True when the parameter has an index and the table has that row. It says nothing of the row's
  // length, which is checked where the entry is read.
  const auto in_rows = [&](std::size_t p) { return rows && index[p] && *index[p] < rows->size(); };
  std::array<double, 9> block{};
  if (in_rows(0) || in_rows(1) || in_rows(2)) {
    for (std::size_t a = 0; a < 3; ++a)
      for (std::size_t b = 0; b < 3; ++b) {
        // A parameter without a row leaves zeros in its row and column of the block. With A1 and
        // A2 only, entries 0, 1, 3 and 4 are filled.
        if (!in_rows(a) || !in_rows(b)) continue;
        const std::vector<double>& row = (*rows)[*index[a]];
        // NOTE: a row too short for the index cannot be read: the call fails.
        if (*index[b] >= row.size()) return std::unexpected(missing("covariance.data row"));
        // With n = 1 for A1 and n = 2 for A2, block[3] is row 7, column 6 of the table. No angle
        // is involved, so nothing is scaled.
        block[3 * a + b] = row[*index[b]];
      }
    model.covariance = block;
  } else {
    // Without any row in the table, the parameters' own sigmas stand in as a diagonal covariance.
    bool any = false;
    for (std::size_t p = 0; p < 3; ++p) {
      const json* sigma = member(entries[p], "sigma");
      if (sigma == nullptr || !sigma->is_string()) continue;
      if (const auto s = parse_float(sigma->get_ref<const std::string&>())) {
        if (!std::isfinite(*s)) return std::unexpected(sbdb_not_finite(fmt::format("{} sigma", kNames[p]), *s));
        // 4 * p is the diagonal of a 3 x 3 block (0, 4, 8), and a sigma of 2e-10 gives the
        // variance 4e-20.
        block[4 * p] = *s * *s;
        any = true;
      }
    }
    // Without a readable sigma the covariance stays unset, so an unknown uncertainty is not passed
    // on as an exact zero.
    if (any) model.covariance = block;
  }
  return model;
}

std::expected<std::optional<PhotometricModel>, JplQueryError> photometry(const json& body) {
  const NamedValues values = named_values(member(&body, "phys_par"));
  static constexpr std::array<std::string_view, 5> kParameters{"H", "G_1", "G_2", "G_12", "G"};
  // All five are checked whichever system is chosen below, so an infinite G fails the answer even
  // when G_12 would be used or H is absent.
  for (const std::string_view name : kParameters)
    if (auto value = finite_parsed(values, name); !value) return std::unexpected(std::move(value.error()));
  const auto h = parsed(values, "H");
  if (!h) return std::nullopt;
  PhotometricModel model;
  model.h_mag = *h;
  const auto g1 = parsed(values, "G_1");
  const auto g2 = parsed(values, "G_2");
  // The two-slope system needs both slopes. G_1 alone is passed over, and the choice falls to G_12
  // and then to G.
  if (g1 && g2) {
    model.phot_system = PhotometricModel::System::HG1G2;
    model.slope1 = *g1;
    model.slope2 = *g2;
  } else if (const auto g12 = parsed(values, "G_12")) {
    model.phot_system = PhotometricModel::System::HG12;
    model.slope1 = *g12;
  } else {
    model.phot_system = PhotometricModel::System::HG;
    // 0.15 is the customary slope of the H, G system for objects without a measured one.
    model.slope1 = parsed(values, "G").value_or(0.15);
  }
  return model;
}

}  // namespace

// Every part of the answer is read and checked before the push, so an answer refused for its
// content leaves `orbits` as it was.
std::expected<void, JplQueryError> detail::append_sbdb_orbit(const json& body, Orbits& orbits) {
  const json* fullname = member(member(&body, "object"), "fullname");
  if (fullname == nullptr || !fullname->is_string()) return std::unexpected(missing("object.fullname"));
  const std::string object_id(trim_whitespace(fullname->get_ref<const std::string&>()));

  const json* orbit = member(&body, "orbit");
  const json* solution = member(orbit, "orbit_id");
  // A view into `body`, or the literal "0" when there is no textual orbit_id; it is last used in
  // the push below, while `body` is still there.
  const std::string_view solution_id =
      solution != nullptr && solution->is_string() ? trim_whitespace(solution->get_ref<const std::string&>()) : "0";

  const json* epoch_value = member(orbit, "epoch");
  // An epoch that is there but does not read as a number is reported as missing too.
  const auto epoch_jd = epoch_value != nullptr ? number_of(*epoch_value) : std::nullopt;
  if (!epoch_jd) return std::unexpected(missing("orbit.epoch"));
  if (!std::isfinite(*epoch_jd)) return std::unexpected(sbdb_not_finite("orbit.epoch", *epoch_jd));

  const json* elements = member(orbit, "elements");
  if (elements == nullptr || !elements->is_array()) return std::unexpected(missing("orbit.elements"));
  const NamedValues values = named_values(elements);
  // The order is that of the state's elements, so e[k] needs no further mapping. The second text
  // is the field's name in the errors.
  static constexpr std::array<std::pair<std::string_view, const char*>, 6> kElements{
      {{"q", "element q"}, {"e", "element e"}, {"i", "element i"},
       {"om", "element om"}, {"w", "element w"}, {"tp", "element tp"}}};
  std::array<double, 6> e{};
  for (std::size_t k = 0; k < 6; ++k) {
    const auto v = parsed(values, kElements[k].first);
    if (!v) return std::unexpected(missing(kElements[k].second));
    if (!std::isfinite(*v)) return std::unexpected(sbdb_not_finite(kElements[k].second, *v));
    e[k] = *v;
  }

  // Two layers: the outer one holds a failure, the inner one is empty when the answer has no
  // covariance. The same table serves the elements and the non-gravitational parameters below.
  auto rows = covariance_rows(orbit);
  if (!rows) return std::unexpected(std::move(rows.error()));
  OrbitState state;
  state.representation = Representation::Cometary;
  state.frame = Frame::EclipticJ2000;
  state.origin = Origin::Sun;
  state.epoch = Epoch{*epoch_jd - kJdToMjd, TimeScale::TDB};
  // tp is a Julian date like the epoch and moves to MJD with it: 2460000.5 becomes 60000.0. The
  // three angles are e[2] to e[4].
  state.elements = {e[0], e[1], e[2] * kSbdbDegToRad, e[3] * kSbdbDegToRad, e[4] * kSbdbDegToRad, e[5] - kJdToMjd};
  if (*rows) {
    auto covariance = cometary_covariance(**rows);
    if (!covariance) return std::unexpected(std::move(covariance.error()));
    state.covariance = *covariance;
  }
  auto model = non_grav_model(orbit, *rows);
  if (!model) return std::unexpected(std::move(model.error()));
  auto phot = photometry(body);
  if (!phot) return std::unexpected(std::move(phot.error()));

  // The orbit's id joins object and solution, "433 Eros" with solution "12" giving "433 Eros#12";
  // the bare object id goes into its own column below.
  if (auto pushed = orbits.push(fmt::format("{}#{}", object_id, solution_id), std::move(state)); !pushed)
    return std::unexpected(JplQueryError{JplQueryError::Orbits{pushed.error()}});
  // The remaining columns are filled at the last index, so this has to follow the push.
  const std::size_t at = orbits.size() - 1;
  orbits.object_ids()[at] = object_id;
  orbits.non_grav()[at] = std::move(*model);
  orbits.photometry()[at] = std::move(*phot);
  return {};
}

namespace {

// The service's refusal: "{id}: {message} (code {code})", the code as compact JSON.
JplQueryError api_error(std::string_view id, const json& body, const json& code) {
  // dump() keeps the JSON type visible: a code sent as text prints with its quotes, a number
  // without.
  const json* message = member(&body, "message");
  const std::string_view text =
      message != nullptr && message->is_string() ? std::string_view(message->get_ref<const std::string&>())
                                                 : std::string_view("unknown API error");
  return JplQueryError{JplQueryError::Api{fmt::format("{}: {} (code {})", id, text, code.dump())}};
}

}  // namespace

std::expected<Orbits, JplQueryError> fetch_sbdb_orbits(const QueryTransport& transport,
                                                      std::span<const std::string_view> object_ids,
                                                      const ResponseCache* cache) {
  Orbits orbits;
  for (const std::string_view id : object_ids) {
    const std::string key = cache_key(CacheService::Sbdb, id);
    std::optional<json> body;
    // A cached answer skips the test for "code" below, since a refusal returns before anything is
    // stored.
    if (cache) body = cache_lookup(*cache, key);
    const bool from_cache = body.has_value();
    if (!body) {
      const QueryParam params[] = {{"sstr", std::string(id)}, {"cov", "mat"}, {"phys-par", "true"},
                                   {"full-prec", "true"}};
      auto fetched =
          fetch_json(transport, QueryRequest{transport.small_body_api, kPath, params, std::nullopt, std::nullopt});
      if (!fetched) return std::unexpected(std::move(fetched.error()));
      body = std::move(*fetched);
      // Tested before the orbit is read, so that a refusal is reported in the service's own words
      // and not as a missing field.
      if (const json* code = member(&*body, "code")) return std::unexpected(api_error(id, *body, *code));
    }
    if (auto appended = detail::append_sbdb_orbit(*body, orbits); !appended) return std::unexpected(std::move(appended.error()));
    // Stored only once the answer has been read in full, so an answer that cannot be used does not
    // enter the cache. One that came from the cache is not written again: that would renew the
    // file's modification time, from which its age is counted, and it would not expire.
    if (cache && !from_cache) cache_store(*cache, key, *body);
  }
  return orbits;
}

}  // namespace vornalis
