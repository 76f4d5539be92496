// The b-planes of every close approach and the impact probabilities of every
// possible impact of a set of orbits, once per uncertainty method.
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "impact/b_plane_exports.hpp"

#include "impact/b_plane_records.hpp"
#include "lib/context.hpp"
#include "lib/export_frame.hpp"
#include "lib/orbit_records.hpp"
#include "propagation/run_propagation.hpp"
#include "vornalis/propagation/propagate.hpp"
#include "vornalis/propagation/sigma_points.hpp"
#include "vornalis.h"

namespace vornalis::capi {
namespace {

// Tolerance for calling two epochs the same: 1e-9 days is 86.4 microseconds. A double near MJD
// 60000 has a spacing of about 7e-12 days, so the tolerance absorbs rounding in the last digits
// without joining distinct encounters.
constexpr double kSameEpoch = 1e-9;  // days

// What the common beginning of both exports yields.
struct Request {
  Orbits orbits;
  std::optional<std::vector<Origin>> filter;
  // The caller's tag stays beside its parsed method because every output record carries that tag.
  // Order and duplicates are kept: a method listed twice is propagated twice and gives its records
  // twice.
  std::vector<std::pair<std::uint8_t, UncertaintyMethod>> methods;
};

// Checks run in a fixed order and the first failure wins: method count, orbits, body filter, each
// method in turn, then the end epoch. The error is the code from `fail`, which the exports return
// unchanged. Nothing is propagated here, so a refused request costs no integration.
std::expected<Request, std::int32_t> prepare(const EphemerisData& data, const VornalisOrbit* orbits,
                                             std::uint64_t n_orbits,
                                             const VornalisUncertaintyMethod* methods, std::uint64_t n_methods,
                                             const std::int32_t* body_filter, std::uint64_t n_body_filter,
                                             double end_mjd_tdb) {
  // Without this check the loops over methods would run zero times and report an empty success.
  if (n_methods == 0) return std::unexpected(fail(kBadArgument, "methods array must be non-empty"));
  auto batch = orbits_from_c_batch(std::span<const VornalisOrbit>(orbits, n_orbits), &data);
  if (!batch) return std::unexpected(fail(kBadArgument, batch.error()));
  auto filter = body_filter_from_c(body_filter, n_body_filter);
  if (!filter) return std::unexpected(fail(kBadArgument, filter.error()));
  Request request{std::move(*batch), std::move(*filter), {}};
  request.methods.reserve(n_methods);
  for (std::uint64_t i = 0; i < n_methods; ++i) {
    const VornalisUncertaintyMethod& m = methods[i];
    // The parameters are passed by position, so their order must follow the declaration of
    // MethodParameters. Swapping two neighbours of the same type would still compile.
    const MethodParameters parameters{m.sigma_n_sigma,       m.sigma_samples_per_plane, m.mc_n_samples,
                                      m.has_mc_seed != 0,    m.mc_seed,                 m.auto_low_threshold,
                                      m.auto_high_threshold, m.auto_ip_threshold,       m.auto_max_depth,
                                      m.auto_components_per_split};
    auto method = uncertainty_method_from_c(m.method_tag, parameters);
    if (!method) return std::unexpected(fail(kBadArgument, method.error()));
    request.methods.emplace_back(m.method_tag, std::move(*method));
  }
  // NOTE: a NaN end would run no propagation and return no records as a
  // success; an infinite one would integrate until the step limit.
  if (!std::isfinite(end_mjd_tdb))
    return std::unexpected(fail(kBadArgument, fmt::format("end_mjd_tdb is not finite: {}", end_mjd_tdb)));
  return request;
}

// Records whose strings are released unless they were handed over.
template <class Record>
struct Records {
  // Each element owns its C strings through plain pointers. Growth of the vector copies those
  // pointers without releasing anything; only the destructor below releases them.
  std::vector<Record> items;
  Records() = default;
  // A copy would hold the same string pointers, and both destructors would release them.
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;
  // Covers each early return and each exception between the first conversion and the hand-over.
  // After a successful hand-over the vector is empty and the loop does nothing.
  ~Records() {
    for (Record& r : items) release_strings(r);
  }
  // The C array of all records (NULL for none), or null with `ok` false when
  // it cannot be allocated.
  Record* hand_over(bool& ok) {
    // The flag separates the two null returns: no records (ok true, a success) and a failed
    // allocation (ok false).
    ok = true;
    if (items.empty()) return nullptr;
    // The array goes to the caller and comes back through the result's free function, which uses
    // `std::free`, so it must come from the C allocator. If this fails, the items stay here and
    // the destructor releases their strings.
    Record* array = allocate_array<Record>(items.size());
    if (array == nullptr) {
      ok = false;
      return nullptr;
    }
    // The byte copy passes ownership of the strings to the array. The clear after it is essential:
    // otherwise the destructor would release strings the caller now holds.
    std::memcpy(static_cast<void*>(array), items.data(), items.size() * sizeof(Record));
    items.clear();
    return array;
  }
};

// The comparison is strict, and NaN on either side gives false. For example, epochs 5e-10 days
// apart match and epochs 2e-9 days apart do not.
bool near(double a, double b) { return std::fabs(a - b) < kSameEpoch; }

// The run whose events one method's records read. A sigma-point expansion
// replaces only the covariances of the rows, never an event: a closest
// approach, or a possible impact's record, which is its nominal run's linear
// one. That run is made, and of the samples only what the expansion refuses
// before integrating them is checked, so that the request is refused as the
// expansion refuses it.
std::expected<PropagationResult, PropagationError> events_run(const EphemerisData& data, const Orbits& orbits,
                                                              std::span<const Epoch> end,
                                                              const PropagationConfig& config,
                                                              PropagationRunner runner) {
  // Any method other than sigma points goes to the runner with its configuration unchanged.
  const auto* sigma = std::get_if<UncertaintyMethod::SigmaPoint>(&config.uncertainty_method.value);
  if (sigma == nullptr) return runner(data, orbits, end, config);
  if (auto checked = check_propagation_options(config); !checked) return std::unexpected(checked.error());
  // Options and sample count are checked before the nominal run, so a request that fails on them
  // integrates nothing.
  if (auto held = check_sigma_point_count(sigma->samples_per_plane); !held)
    return std::unexpected(std::move(held.error()));
  auto nominal = runner(data, orbits, end, sigma_point_settings(config));
  if (!nominal) return nominal;
  // This check follows the nominal run, so a failure of that run is reported first. If the samples
  // are refused, the finished nominal result is discarded.
  if (auto samples = check_sigma_point_samples(orbits, data, config); !samples)
    return std::unexpected(std::move(samples.error()));
  return nominal;
}

// The b-planes of one method's propagation, appended to `out`.
std::int32_t b_planes_of_method(const EphemerisData& data, const Request& request, std::uint8_t tag,
                                const UncertaintyMethod& method, double end_mjd_tdb,
                                std::vector<VornalisBPlane>& out, PropagationRunner runner) {
  // A single target epoch is enough for the first pass, since only its events are read and not its
  // rows.
  const std::vector<Epoch> end{Epoch{end_mjd_tdb, TimeScale::TDB}};
  const PropagationConfig config = impact_export_config(method, request.filter);
  auto first = events_run(data, request.orbits, end, config, runner);
  if (!first) return fail(propagation_failure_code(first.error()), first.error().message());

  // These point into `first->events`, so `first` must stay alive and its events unmodified until
  // the last loop is done.
  std::vector<const event_records::Periapsis*> approaches;
  std::vector<Epoch> approach_epochs;
  for (const EventRecord& e : first->events)
    if (const auto* p = std::get_if<event_records::Periapsis>(&e.value)) {
      approaches.push_back(p);
      approach_epochs.push_back(p->epoch);
    }
  // This list has two uses that must agree: it gives the target epochs of the second pass, and a
  // position in it is the epoch part of the row index below.
  const std::vector<double> epochs = distinct_close_approach_epochs(approach_epochs);

  // NOTE: the uncertainty of each b-plane is the covariance of the second
  // pass's own state at the encounter. Its state-transition matrices are
  // partials with respect to the initial state converted to barycentric
  // ecliptic Cartesian coordinates, so mapping the input record's covariance
  // (Keplerian, cometary, spherical or ICRF) through them would mix bases.
  bool any_covariance = false;
  for (const OrbitState& s : request.orbits.states()) any_covariance = any_covariance || s.covariance.has_value();
  std::optional<PropagationResult> second;
  // The second pass is skipped when there is no encounter to describe or no input orbit has a
  // covariance to propagate.
  if (!approaches.empty() && any_covariance) {
    // Starting from a copy keeps the force model, integrator and matrix settings of the first
    // pass, so both passes integrate with the same settings. Only the uncertainty method and the
    // event switches change.
    PropagationConfig linear = config;
    // The b-plane covariance is first-order whichever method was requested; the record still
    // carries the requested method's tag.
    linear.uncertainty_method = UncertaintyMethod{UncertaintyMethod::FirstOrder{}};
    // Only the states and covariances of this pass are read, so these event searches would be
    // wasted work.
    linear.events.close_approaches = false;
    linear.events.impacts = false;
    linear.events.atmospheric = false;
    linear.events.possible_impacts = false;
    linear.events.shadow_events = false;
    std::vector<Epoch> targets;
    targets.reserve(epochs.size());
    for (double t : epochs) targets.push_back(Epoch{t, TimeScale::TDB});
    // A failure here only leaves the b-planes without uncertainty.
    if (auto ran = runner(data, request.orbits, targets, linear)) second = std::move(*ran);
  }

  const std::span<const std::string> ids = request.orbits.ids();
  for (const event_records::Periapsis* p : approaches) {
    std::optional<Matrix6View> covariance;
    if (second) {
      // Both searches are linear and end at the size of their list when nothing matches, which the
      // condition below tests before using the index.
      std::size_t orbit = 0;
      while (orbit < ids.size() && ids[orbit] != p->orbit_id) ++orbit;
      const double t = mjd_tdb(p->epoch);
      std::size_t epoch = 0;
      while (epoch < epochs.size() && !near(epochs[epoch], t)) ++epoch;
      const CartesianStateBatch& rows = second->states;
      // Rows are expected orbit by orbit, each with all epochs in order. With 3 epochs, orbit 1
      // and epoch 2 give row 1 * 3 + 2 = 5.
      const std::size_t k = orbit * epochs.size() + epoch;
      // The row's own identifier and epoch must confirm the computed index. If the second pass
      // returned fewer rows or another order, the b-plane goes without a covariance instead of
      // taking one from another orbit or encounter.
      if (orbit < ids.size() && epoch < epochs.size() && k < rows.size() && rows.orbit_ids[k] == p->orbit_id &&
          near(mjd_tdb(rows.coordinates[k].epoch), epochs[epoch]) && rows.covariances[k])
        covariance = Matrix6View(*rows.covariances[k]);
    }
    // The geometry comes from the first pass's event; the second pass contributes only the
    // covariance.
    const BPlaneRecord plane = compute_b_plane(p->relative_position, p->relative_velocity, p->body, p->epoch, 0.0,
                                               p->radius_km, std::nullopt, covariance, std::nullopt, std::nullopt);
    // The slot first: a record converted into it is always released.
    out.emplace_back();
    out.back() = b_plane_to_c(plane, tag);
  }
  return kOk;
}

}  // namespace

std::int32_t compute_b_planes_with(const VornalisContext* context, const VornalisOrbit* orbits, std::uint64_t n_orbits,
                                   const VornalisUncertaintyMethod* methods, std::uint64_t n_methods,
                                   const std::int32_t* body_filter_naif, std::uint64_t n_body_filter,
                                   double end_mjd_tdb, VornalisBPlaneResult* result_out, PropagationRunner runner) {
  return guard("compute_b_planes", kNoResult, [&]() -> std::int32_t {
    // Null pointers are refused even when the matching count is 0. The body filter is not tested
    // here; its pointer and length go together to `body_filter_from_c`.
    if (context == nullptr || orbits == nullptr || methods == nullptr || result_out == nullptr)
      return fail(kBadArgument, "null pointer argument");
    auto request = prepare(context->data, orbits, n_orbits, methods, n_methods, body_filter_naif, n_body_filter, end_mjd_tdb);
    if (!request) return request.error();
    // Declared inside the guarded lambda, so leaving it early also releases the strings made for
    // methods that had already finished.
    Records<VornalisBPlane> records;
    // Records are grouped by method, in the order of the request. The first method that fails ends
    // the whole call, with no partial result.
    for (const auto& [tag, method] : request->methods) {
      const std::int32_t code =
          b_planes_of_method(context->data, *request, tag, method, end_mjd_tdb, records.items, runner);
      if (code != kOk) return code;
    }
    bool ok = false;
    // Read before the hand-over, which empties the vector; afterwards the count would be 0.
    const std::uint64_t count = records.items.size();
    VornalisBPlane* array = records.hand_over(ok);
    if (!ok) return fail(kAllocationFailed, "allocation failed for B-plane records");
    // The result is written only after everything has succeeded, so a failure leaves it as the
    // caller passed it. No encounters gives NULL and 0 with kOk. Earlier contents are overwritten
    // without being released.
    result_out->records = array;
    result_out->count = count;
    return kOk;
  });
}

std::int32_t compute_impact_probabilities_with(const VornalisContext* context, const VornalisOrbit* orbits,
                                               std::uint64_t n_orbits, const VornalisUncertaintyMethod* methods,
                                               std::uint64_t n_methods, const std::int32_t* body_filter_naif,
                                               std::uint64_t n_body_filter, double end_mjd_tdb,
                                               VornalisImpactProbabilityResult* result_out, PropagationRunner runner) {
  // Unlike the b-planes, this needs one events run per method: the PossibleImpact events already
  // carry the probabilities, so no second pass follows.
  return guard("compute_impact_probabilities", kNoResult, [&]() -> std::int32_t {
    if (context == nullptr || orbits == nullptr || methods == nullptr || result_out == nullptr)
      return fail(kBadArgument, "null pointer argument");
    auto request = prepare(context->data, orbits, n_orbits, methods, n_methods, body_filter_naif, n_body_filter, end_mjd_tdb);
    if (!request) return request.error();
    const std::vector<Epoch> end{Epoch{end_mjd_tdb, TimeScale::TDB}};
    Records<VornalisImpactProbability> records;
    for (const auto& [tag, method] : request->methods) {
      auto result =
          events_run(context->data, request->orbits, end, impact_export_config(method, request->filter), runner);
      if (!result) return fail(propagation_failure_code(result.error()), result.error().message());
      for (const EventRecord& e : result->events)
        if (const auto* p = std::get_if<event_records::PossibleImpact>(&e.value))
        {
          // Growing the vector can throw, so the slot is made before the conversion creates
          // strings that nothing would yet own.
          records.items.emplace_back();
          records.items.back() = impact_probability_to_c(p->record(), tag);
        }
    }
    bool ok = false;
    const std::uint64_t count = records.items.size();
    VornalisImpactProbability* array = records.hand_over(ok);
    if (!ok) return fail(kAllocationFailed, "allocation failed for IP records");
    result_out->records = array;
    result_out->count = count;
    return kOk;
  });
}

}  // namespace vornalis::capi

int32_t vornalis_compute_b_planes(const VornalisContext* context, const VornalisOrbit* orbits, uint64_t n_orbits,
                                  const VornalisUncertaintyMethod* methods, uint64_t n_methods,
                                  const int32_t* body_filter_naif, uint64_t n_body_filter, double end_mjd_tdb,
                                  VornalisBPlaneResult* result_out) {
  // A named local keeps the callable alive for the whole call, should PropagationRunner only refer
  // to it.
  auto runner = vornalis::capi::run_propagation;
  return vornalis::capi::compute_b_planes_with(context, orbits, n_orbits, methods, n_methods, body_filter_naif,
                                               n_body_filter, end_mjd_tdb, result_out, runner);
}

int32_t vornalis_compute_impact_probabilities(const VornalisContext* context, const VornalisOrbit* orbits,
                                              uint64_t n_orbits, const VornalisUncertaintyMethod* methods,
                                              uint64_t n_methods, const int32_t* body_filter_naif,
                                              uint64_t n_body_filter, double end_mjd_tdb,
                                              VornalisImpactProbabilityResult* result_out) {
  auto runner = vornalis::capi::run_propagation;
  return vornalis::capi::compute_impact_probabilities_with(context, orbits, n_orbits, methods, n_methods,
                                                           body_filter_naif, n_body_filter, end_mjd_tdb, result_out,
                                                           runner);
}

// Releases the records but not the result structure, which stays the caller's. Both fields are
// read, and a failed export does not set them, so the caller must zero the structure beforehand if
// it frees it regardless of the outcome.
void vornalis_compute_b_planes_result_free(VornalisBPlaneResult* result) {
  if (result == nullptr) return;
  if (result->records != nullptr && result->count != 0) {
    // The strings go first, because their pointers are stored in the array freed next. The count
    // must still be the one the export wrote.
    for (uint64_t i = 0; i < result->count; ++i) vornalis::capi::release_strings(result->records[i]);
    std::free(result->records);
  }
  // Zeroing the fields makes a second call on the same result find nothing to free.
  result->records = nullptr;
  result->count = 0;
}

// Same contract as the b-plane version; here each record owns three strings instead of one.
void vornalis_compute_impact_probabilities_result_free(VornalisImpactProbabilityResult* result) {
  if (result == nullptr) return;
  if (result->records != nullptr && result->count != 0) {
    for (uint64_t i = 0; i < result->count; ++i) vornalis::capi::release_strings(result->records[i]);
    std::free(result->records);
  }
  result->records = nullptr;
  result->count = 0;
}
