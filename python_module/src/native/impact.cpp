/*
 * Computes impact probabilities and b-planes through two engine exports that take the same three
 * inputs. impact_inputs builds those inputs, the export fills a result record, and each of its
 * records passes through a row reader that copies what it keeps. Once an export has succeeded its
 * result must be freed after the last record is read, so the reading loops leave by break, never
 * by return. A batch is all or nothing: one refused record replaces the rows already gathered with
 * its error.
 */
#include "native/impact.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vornalis::py {
namespace {

// Maps tags outside the known methods to 0: 4 stays 4, 7 becomes 0. An unexpected tag therefore
// does not fail the row.
std::uint8_t kept_tag(std::uint8_t tag) { return tag >= 1 && tag <= 4 ? tag : 0; }

std::string text_of(const char* s) { return s == nullptr ? std::string() : std::string(s); }

// The three C inputs of both exports, alive until the export returns.
struct ImpactInputs {
  // Travels in the same struct as the orbit rows converted with it, so neither can be dropped
  // before the other while the export runs.
  KeptStrings kept;
  std::vector<VornalisOrbit> orbits;
  std::vector<VornalisUncertaintyMethod> methods;
  std::vector<std::int32_t> body_filter;

  // NOTE: the exports refuse null orbit and method arrays even for a count
  // of 0; a record on the stack stands in.
  const VornalisOrbit* orbit_rows() const { return orbits.empty() ? &kNoOrbit : orbits.data(); }
  const VornalisUncertaintyMethod* method_rows() const { return methods.empty() ? &kNoMethod : methods.data(); }
  // Unlike the orbit and method arrays, an empty filter goes to the export as a null pointer with
  // count 0.
  const std::int32_t* filter_ids() const { return body_filter.empty() ? nullptr : body_filter.data(); }

  // Static storage keeps the address returned by orbit_rows() valid however the struct is moved;
  // the count passed beside it is still 0.
  inline static const VornalisOrbit kNoOrbit{};
  inline static const VornalisUncertaintyMethod kNoMethod{};
};

EngineResult<ImpactInputs> impact_inputs(const std::vector<OrbitRecord>& orbits,
                                         std::span<const UncertaintySpec> methods,
                                         std::span<const OriginCode> body_filter) {
  ImpactInputs in;
  // The only conversion here that can fail; its error leaves before any engine call.
  auto rows = orbits_to_c(orbits, in.kept);
  if (!rows) return std::unexpected(rows.error());
  in.orbits = std::move(*rows);
  in.methods = uncertainty_methods_to_c(methods);
  in.body_filter.reserve(body_filter.size());
  for (const OriginCode& c : body_filter) in.body_filter.push_back(c.naif_id());
  return in;
}

}  // namespace

// Each tag yields one spec in the same position, duplicates included. The first unknown tag
// discards the whole list: {1, 9} returns only the error for 9.
std::expected<std::vector<UncertaintySpec>, std::string> parse_method_tags(std::span<const std::int32_t> tags) {
  std::vector<UncertaintySpec> out;
  out.reserve(tags.size());
  for (const std::int32_t tag : tags) {
    UncertaintySpec spec;
    switch (tag) {
      // Tag 0 keeps the spec exactly as default construction leaves it.
      case 0: break;
      case 1: spec = UncertaintySpec::second_order(); break;
      case 2:
        spec.tag = UncertaintySpec::SigmaPoint;
        spec.sigma_n_sigma = 1.0;
        spec.sigma_samples_per_plane = 8;
        break;
      case 3:
        spec.tag = UncertaintySpec::MonteCarlo;
        spec.mc_n_samples = 1000;
        spec.mc_seed = 42;
        break;
      case 4: spec = UncertaintySpec::automatic(); break;
      default: return std::unexpected(fmt::format("unknown uncertainty method tag: {} (expected 0..=4)", tag));
    }
    out.push_back(spec);
  }
  return out;
}

std::vector<VornalisUncertaintyMethod> uncertainty_methods_to_c(std::span<const UncertaintySpec> specs) {
  std::vector<VornalisUncertaintyMethod> out(specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const UncertaintySpec& s = specs[i];
    VornalisUncertaintyMethod& m = out[i];
    m = VornalisUncertaintyMethod{};
    // The enumerator's number is what the engine receives, so renumbering UncertaintySpec's tags
    // would change the method requested.
    m.method_tag = static_cast<std::uint8_t>(s.tag);
    put_method_parameters(s, m);
  }
  return out;
}

EngineResult<ImpactRow> impact_row_from_c(const VornalisImpactProbability& r) {
  // Checked before anything is copied, since a row cannot be built without a body the module
  // knows.
  const auto body = maybe_origin_from_naif_id(r.body_naif_id);
  if (!body) return engine_failure(fmt::format("C ABI returned unknown NAIF id for body: {}", r.body_naif_id));
  ImpactRow out;
  out.method_tag = kept_tag(r.method_tag);
  out.orbit_id = text_of(r.orbit_id);
  out.object_id = text_of(r.object_id);
  out.epoch = Epoch{r.epoch_mjd_tdb, kScaleTdb};
  out.body = *body;
  // The position in this list is the only label a value has; it must match the order written
  // beside ImpactRow::values.
  out.values = {r.miss_distance_au,  r.miss_distance_km,  r.effective_radius_au,   r.effective_radius_km,
                r.sigma_distance_au, r.sigma_distance_km, r.ip_linear,             r.relative_velocity_au_day,
                r.ip_second_order,   r.nonlinearity,      r.conditioning_residual, r.ip_agm,
                r.ip_agm_error,      r.ip_mc};
  out.mc_n_samples = r.mc_n_samples;
  out.mc_n_impacts = r.mc_n_impacts;
  out.agm_status = r.agm_status;
  return out;
}

// The module's own names are tried first. Otherwise "Asteroid 1 (Ceres)" loses its prefix, the
// rest splits at the first blank into "1" and "(Ceres)", and the result is asteroid number 1. The
// name in parentheses is not compared with the number.
EngineResult<OriginCode> b_plane_body_from_name(std::string_view name) {
  if (auto code = parse_origin_name(name)) return *code;
  // NOTE: the engine names its asteroid perturbers "Asteroid {n} ({name})";
  // refusing them would lose every b-plane of a batch with one pass near
  // Ceres.
  constexpr std::string_view kPrefix = "Asteroid ";
  if (name.starts_with(kPrefix)) {
    std::string_view rest = name.substr(kPrefix.size());
    const auto blank = rest.find(' ');
    // Without a blank, substr takes the whole rest as digits and the tail stays empty, so
    // "Asteroid 1" is refused by the tail test below.
    const std::string_view digits = rest.substr(0, blank);
    const std::string_view tail = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    std::uint32_t number = 0;
    const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    // Reports an error for a number too large for 32 bits, such as 4294967296, so it cannot wrap
    // round into the accepted range.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Numbered asteroids are 1 to 999999 (NAIF ids 2000001 to 2999999).
    if (all_digits && ec == std::errc() && end == digits.data() + digits.size() && number >= 1 && number <= 999999 &&
        tail.size() >= 2 && tail.front() == '(' && tail.back() == ')')
      return OriginCode{OriginCode::Asteroid, number};
  }
  return std::unexpected(unrecognized_body_name_error(name));
}

EngineResult<BPlaneRow> b_plane_row_from_c(const VornalisBPlane& r) {
  // The temporary string lives until the end of this statement, which covers the whole time the
  // name is viewed. A null body reads as an empty name.
  const auto body = b_plane_body_from_name(text_of(r.body));
  if (!body) return std::unexpected(body.error());
  BPlaneRow out;
  out.method_tag = kept_tag(r.method_tag);
  out.body = *body;
  out.epoch_mjd_tdb = r.epoch_mjd_tdb;
  // As with the impact rows, the order here must match the list beside BPlaneRow::values.
  out.values = {r.b_dot_t_km,         r.b_dot_r_km,         r.b_mag_km,   r.v_inf_km_s,         r.effective_radius_km,
                r.body_radius_km,     r.cov_tt_km2,         r.cov_tr_km2, r.cov_rr_km2,         r.semi_major_3sig_km,
                r.semi_minor_3sig_km, r.ellipse_angle_rad,  r.ip_linear};
  return out;
}

EngineResult<std::vector<ImpactRow>> engine_compute_impact_probabilities(const VornalisContext* context,
                                                                         const std::vector<OrbitRecord>& orbits,
                                                                         std::span<const UncertaintySpec> methods,
                                                                         std::span<const OriginCode> body_filter,
                                                                         double end_mjd_tdb) {
  // Held in a local because the pointers passed to the export lead into its vectors.
  auto in = impact_inputs(orbits, methods, body_filter);
  if (!in) return std::unexpected(in.error());
  VornalisImpactProbabilityResult result{};
  const std::int32_t rc = vornalis_compute_impact_probabilities(
      context, in->orbit_rows(), in->orbits.size(), in->method_rows(), in->methods.size(), in->filter_ids(),
      in->body_filter.size(), end_mjd_tdb, &result);
  // Reads the error text straight after the call, before any other engine function runs.
  if (rc != 0) return std::unexpected(last_engine_error(rc));
  EngineResult<std::vector<ImpactRow>> out{std::in_place};
  // A success with null records is an empty answer, not an error.
  if (result.records != nullptr) {
    out->reserve(result.count);
    for (std::uint64_t k = 0; k < result.count; ++k) {
      auto row = impact_row_from_c(result.records[k]);
      if (!row) {
        // Assigning the error destroys the rows read so far; the break then leads to the free
        // below, which a return would skip.
        out = std::unexpected(row.error());
        break;
      }
      out->push_back(std::move(*row));
    }
  }
  // Safe to place here because the rows hold their own copies of the texts and numbers, with no
  // pointer into result.
  vornalis_compute_impact_probabilities_result_free(&result);
  return out;
}

// Follows the same steps as engine_compute_impact_probabilities with its own result type and free
// function; a change to the order of reading and freeing belongs in both.
EngineResult<std::vector<BPlaneRow>> engine_compute_b_planes(const VornalisContext* context,
                                                             const std::vector<OrbitRecord>& orbits,
                                                             std::span<const UncertaintySpec> methods,
                                                             std::span<const OriginCode> body_filter,
                                                             double end_mjd_tdb) {
  auto in = impact_inputs(orbits, methods, body_filter);
  if (!in) return std::unexpected(in.error());
  VornalisBPlaneResult result{};
  const std::int32_t rc =
      vornalis_compute_b_planes(context, in->orbit_rows(), in->orbits.size(), in->method_rows(), in->methods.size(),
                                in->filter_ids(), in->body_filter.size(), end_mjd_tdb, &result);
  if (rc != 0) return std::unexpected(last_engine_error(rc));
  EngineResult<std::vector<BPlaneRow>> out{std::in_place};
  if (result.records != nullptr) {
    out->reserve(result.count);
    for (std::uint64_t k = 0; k < result.count; ++k) {
      auto row = b_plane_row_from_c(result.records[k]);
      // One unrecognized body name fails the whole call, even when the other b-planes were
      // readable.
      if (!row) {
        out = std::unexpected(row.error());
        break;
      }
      out->push_back(*row);
    }
  }
  // Reached after a full read, after a refused record and for null records alike.
  vornalis_compute_b_planes_result_free(&result);
  return out;
}

}  // namespace vornalis::py
