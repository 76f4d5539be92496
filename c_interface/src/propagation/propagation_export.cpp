/*
 * Runs a propagation from C records and hands back one C result owning all its arrays and strings.
 * Input orbits, settings and target epochs are checked and converted first, then the runner is
 * called, and its result is moved to the heap so that it can be kept behind the C record. States,
 * events and mixtures are copied into a pending record that frees itself on an early return or
 * exception. The caller's result is assigned only at the very end, so a failure before that leaves
 * it as it was.
 */
#include "propagation/propagation_export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "core/utf8.hpp"
#include "lib/context.hpp"
#include "lib/export_frame.hpp"
#include "lib/lossy_strings.hpp"
#include "lib/orbit_records.hpp"
#include "lib/value_checks.hpp"
#include "propagation/event_records.hpp"
#include "propagation/propagation_settings.hpp"
#include "propagation/retained_result.hpp"

namespace vornalis::capi {
namespace {

// `text` must not be NULL; both uses below test the pointer first.
std::string lossy_text(const char* text) {
  std::string out;
  detail::append_utf8_lossy(out, text);
  return out;
}

// Releases what a record owns and zeroes it; also the cleanup of a record
// that was only partly built (every pointer not yet filled is NULL).
void release_result(VornalisPropagationResult& r) noexcept {
  // The string array is walked by n_states, which is set only once every slot holds NULL or a
  // string.
  if (r.object_ids != nullptr && r.n_states != 0) {
    for (std::uint64_t k = 0; k < r.n_states; ++k) release_c_string(r.object_ids[k]);
    std::free(r.object_ids);
  }
  // Freed without looking at the count: when the identifier array cannot be allocated, the states
  // exist while n_states is still 0. Freeing NULL does nothing.
  std::free(r.states);
  if (r.n_events != 0 && r.events != nullptr) {
    for (std::uint64_t k = 0; k < r.n_events; ++k) release_event_strings(r.events[k]);
    std::free(r.events);
  }
  if (r.n_mixtures != 0 && r.mixtures != nullptr) {
    for (std::uint64_t j = 0; j < r.n_mixtures; ++j) {
      VornalisMixture& m = r.mixtures[j];
      release_c_string(m.orbit_id);
      // fill_mixture sets the epoch count before allocating, so a series that failed halfway still
      // gets its arrays freed here; those not reached are NULL.
      if (m.n_epochs != 0) {
        std::free(m.epochs);
        std::free(m.n_components_per_epoch);
        std::free(m.component_offsets);
      }
      if (m.n_components != 0) std::free(m.components);
    }
    std::free(r.mixtures);
  }
  release_retained(r.retained);
  // Leaves zero counts and NULL pointers, so a second release has no arrays to walk.
  r = VornalisPropagationResult{};
}

// A partly built record, released unless handed over.
struct PendingResult {
  VornalisPropagationResult record{};
  ~PendingResult() { release_result(record); }
  VornalisPropagationResult take() {
    // A shallow copy passes the pointers on, and blanking the record right after keeps the
    // destructor from freeing what the caller now holds.
    VornalisPropagationResult out = record;
    record = VornalisPropagationResult{};
    return out;
  }
};

// Lets fill_mixture, which returns nothing, report a failed allocation by throwing; the unwinding
// then releases the pending record. Arrays allocated directly in propagate_with are tested there
// instead, to name the array in the message.
template <class T>
T* allocate_or_throw(std::size_t n) {
  T* p = allocate_array<T>(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// The rows of orbit `o` at epoch `e` in its sensitivity chain, if any.
struct TableRow {
  const SensitivityTables* tables = nullptr;
  std::size_t row = 0;
};

// Finds an orbit's row in the shared sensitivity tables through its slice. With a slice starting
// at row 6, epoch 2 reads row 8. An orbit without a slice or a chain, or an epoch past the slice's
// end, gives a null table, which the caller takes as "no sensitivities".
TableRow table_row(const PropagationResult& result, std::size_t o, std::size_t e) {
  if (o >= result.orbit_chains.size()) return {};
  const OrbitChainSlice& slice = result.orbit_chains[o];
  if (!slice.chain || *slice.chain >= result.sensitivity.size() || e >= slice.n_epochs) return {};
  return {&result.sensitivity[*slice.chain], slice.first + e};
}

// `k` runs over orbits and, within each, epochs: with 3 epochs, state 7 is orbit 2 (7 / 3), epoch
// 1 (7 % 3). `n_epochs` is a divisor and must not be 0, so the caller passes 1 in that case.
void fill_state(const PropagationResult& result, std::size_t k, std::uint64_t n_epochs, VornalisPropagatedState& s) {
  // Zeroing first makes each has_ flag 0 until its block is copied, so a block that is absent
  // reads as zeros with a cleared flag.
  std::memset(&s, 0, sizeof s);
  const CartesianState<double>& c = result.states.coordinates[k];
  s.epoch_mjd_tdb = mjd_tdb(c.epoch);
  s.x = c.position[0];
  s.y = c.position[1];
  s.z = c.position[2];
  s.vx = c.velocity[0];
  s.vy = c.velocity[1];
  s.vz = c.velocity[2];
  s.origin = c.origin.naif_id();
  s.frame = static_cast<std::uint32_t>(c.frame);
  if (const auto& cov = result.states.covariances[k]) {
    std::copy(cov->begin(), cov->end(), s.covariance);
    s.has_covariance = 1;
  }
  // Each state reads its own input orbit's rows: chains are not kept for
  // every orbit, so the chain index is not the orbit index.
  const TableRow t = table_row(result, static_cast<std::size_t>(k / n_epochs), static_cast<std::size_t>(k % n_epochs));
  if (t.tables == nullptr) return;
  // Each table is tested against its own length, since one may hold rows that another lacks; the
  // second-order entry may also be empty for a single row.
  if (t.row < t.tables->stms.size()) {
    std::copy(t.tables->stms[t.row].begin(), t.tables->stms[t.row].end(), s.stm);
    s.has_stm = 1;
  }
  if (t.row < t.tables->stts.size() && t.tables->stts[t.row]) {
    std::copy(t.tables->stts[t.row]->begin(), t.tables->stts[t.row]->end(), s.stt);
    s.has_stt = 1;
  }
  if (t.row < t.tables->resolved.size()) s.resolved_kind = static_cast<std::uint8_t>(t.tables->resolved[t.row]);
}

// The identifier of the input orbit that owns chain j: mixture series are
// kept per chain, and a chain belongs to the orbits whose slices point at it.
std::vector<std::optional<std::size_t>> chain_owners(const PropagationResult& result) {
  // One slot per mixture series. A chain shared by several orbits goes to the first: if orbits 0
  // and 2 both point at chain 1, its owner is 0. A chain that no orbit points at keeps an empty
  // slot.
  std::vector<std::optional<std::size_t>> owners(result.mixtures.size());
  for (std::size_t o = 0; o < result.orbit_chains.size(); ++o) {
    const auto& chain = result.orbit_chains[o].chain;
    if (chain && *chain < owners.size() && !owners[*chain]) owners[*chain] = o;
  }
  return owners;
}

void fill_mixture(const std::optional<MixtureSeries>& series, VornalisMixture& m) {
  // The record was blanked by the caller, so a missing series stays with zero counts and NULL
  // arrays.
  if (!series || series->epochs.empty()) return;
  const std::size_t n_epochs = series->epochs.size();
  // The component lists may be fewer than the epochs; an epoch without a list counts as having
  // none, here and in the copying loop, and the two must agree or the copy would overrun the
  // array.
  std::size_t n_components = 0;
  for (std::size_t e = 0; e < n_epochs; ++e)
    n_components += e < series->components.size() ? series->components[e].size() : 0;
  // Set before the allocations because release_result frees the three per-epoch arrays only when
  // this count is not 0.
  m.n_epochs = n_epochs;
  m.epochs = allocate_or_throw<double>(n_epochs);
  m.n_components_per_epoch = allocate_or_throw<std::uint64_t>(n_epochs);
  m.component_offsets = allocate_or_throw<std::uint64_t>(n_epochs);
  if (n_components != 0) {
    m.components = allocate_or_throw<VornalisMixtureComponent>(n_components);
    m.n_components = n_components;
  }
  // Components of all epochs lie end to end. Counts of 2, 0 and 3 give offsets 0, 2 and 2 and a
  // total of 5, so an empty epoch shares its offset with the next one.
  std::size_t offset = 0;
  for (std::size_t e = 0; e < n_epochs; ++e) {
    m.epochs[e] = series->epochs[e];
    const std::size_t count = e < series->components.size() ? series->components[e].size() : 0;
    m.n_components_per_epoch[e] = count;
    m.component_offsets[e] = offset;
    for (std::size_t i = 0; i < count; ++i) {
      const MixtureComponent& from = series->components[e][i];
      VornalisMixtureComponent& to = m.components[offset + i];
      to.weight = from.weight;
      std::copy(from.mean.begin(), from.mean.end(), to.mean);
      std::copy(from.covariance.begin(), from.covariance.end(), to.covariance);
    }
    offset += count;
  }
}

}  // namespace

// The propagation itself comes in as `runner`; checking, conversion and ownership are the same for
// whichever runner is given.
std::int32_t propagate_with(const VornalisContext* context, const VornalisOrbit* orbits, std::uint64_t n_orbits,
                            const double* epochs_mjd_tdb, std::uint64_t n_epochs,
                            const VornalisPropagationSettings* settings, VornalisPropagationResult* result_out,
                            PropagationRunner runner) {
  return guard("vornalis_propagate", kInternalStop, [&]() -> std::int32_t {
    if (context == nullptr || orbits == nullptr || epochs_mjd_tdb == nullptr || settings == nullptr ||
        result_out == nullptr)
      return fail(kBadArgument, "null pointer argument");

    Orbits batch;
    std::vector<std::string> ids;
    std::vector<std::string> objects;
    ids.reserve(n_orbits);
    objects.reserve(n_orbits);
    for (std::uint64_t i = 0; i < n_orbits; ++i) {
      const VornalisOrbit& record = orbits[i];
      auto state = state_from_c(record.state);
      if (!state) return fail(kBadArgument, fmt::format("orbit {}: {}", i, state.error().message()));
      if (auto problem = orbit_values_problem(record, /*with_non_grav_covariance=*/true, &context->data))
        return fail(kBadArgument, fmt::format("orbit {}: {}", i, *problem));
      // NOTE: an empty identifier is named like a missing one: callers that
      // keep their own labels (the Python module) send empty texts and map
      // the events back by this index.
      const bool named = record.orbit_id != nullptr && record.orbit_id[0] != '\0';
      // A record without a usable identifier is named by its position, so the third orbit (index
      // 2) becomes "orbit_2". This name is also the key for the object lookup below.
      ids.push_back(named ? lossy_text(record.orbit_id) : fmt::format("orbit_{}", i));
      objects.push_back(record.object_id != nullptr ? lossy_text(record.object_id) : std::string());
      if (auto pushed = batch.push(ids.back(), state->to_radians()); !pushed)
        return fail(kBadArgument, fmt::format("orbit {}: {}", i, pushed.error().message()));
      // Slot i is the orbit just pushed: a refused record ends the call instead of being skipped,
      // so record and batch indices stay equal.
      batch.non_grav()[i] = non_grav_from_c(record, /*with_covariance=*/true);
    }

    auto config = propagation_config_from_c(*settings);
    if (!config) return fail(kBadArgument, config.error());

    // NOTE: a target that is not finite would be dropped by the propagation,
    // and state k would no longer belong to orbit k / n_epochs.
    if (auto problem = target_epochs_problem({epochs_mjd_tdb, static_cast<std::size_t>(n_epochs)}))
      return fail(kBadArgument, *problem);
    std::vector<Epoch> epochs;
    epochs.reserve(n_epochs);
    // The caller's numbers are taken as TDB dates; no scale conversion is done.
    for (std::uint64_t e = 0; e < n_epochs; ++e) epochs.push_back(Epoch{epochs_mjd_tdb[e], TimeScale::TDB});

    auto ran = runner(context->data, batch, epochs, *config);
    if (!ran) return fail(propagation_failure_code(ran.error()), ran.error().message());
    // `result` refers into this heap block, so the reference still holds while the conversions
    // below run, and moving the pointer later does not move the data.
    auto retained = std::make_unique<RetainedResult>(RetainedResult{std::move(*ran), n_epochs});
    const PropagationResult& result = retained->result;

    PendingResult pending;
    VornalisPropagationResult& out = pending.record;
    const std::size_t n = result.states.size();
    if (n != 0) {
      out.states = allocate_array<VornalisPropagatedState>(n);
      if (out.states == nullptr) return fail(kAllocationFailed, "allocation failed for states array");
      out.object_ids = allocate_array<char*>(n);
      if (out.object_ids == nullptr) return fail(kAllocationFailed, "allocation failed for object_ids array");
      // The slots must be NULL before n_states is set, because a cleanup from then on releases
      // every one of them.
      std::fill_n(out.object_ids, n, nullptr);
      out.n_states = n;
    }
    // A state count that is not a multiple of the epochs (an orbit whose run
    // stopped early) still reads within range: the slices bound every orbit's rows.
    const std::uint64_t stride = n_epochs == 0 ? 1 : n_epochs;
    for (std::size_t k = 0; k < n; ++k) {
      fill_state(result, k, stride, out.states[k]);
      out.object_ids[k] = string_to_c_lossy(result.states.orbit_ids[k]);
    }

    // Events carry the orbit identifier only, so the object text given with the input is found
    // again by that identifier.
    ObjectTextLookup object_texts;
    object_texts.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) object_texts[ids[i]] = objects[i];  // the later record wins
    const std::size_t n_events = count_exported_events(result.events);
    if (n_events != 0) {
      out.events = allocate_array<VornalisEvent>(n_events);
      if (out.events == nullptr) return fail(kAllocationFailed, "allocation failed for events array");
      for (const EventRecord& record : result.events) {
        // The record is written into the next free slot and counted only if it was produced, so
        // unexported events leave no gaps.
        if (event_to_c(record, object_texts, out.events[out.n_events])) ++out.n_events;
      }
    }

    const std::size_t n_mixtures = result.mixtures.size();
    if (n_mixtures != 0) {
      out.mixtures = allocate_array<VornalisMixture>(n_mixtures);
      if (out.mixtures == nullptr) return fail(kAllocationFailed, "allocation failed for mixtures array");
      const auto owners = chain_owners(result);
      for (std::size_t j = 0; j < n_mixtures; ++j) {
        VornalisMixture& m = out.mixtures[j];
        m = VornalisMixture{};
        // Counted as soon as it is blank, before its string and arrays exist, so that a throw in
        // either of the next two steps still has this entry released.
        ++out.n_mixtures;
        // A series whose chain has no owner gets an empty identifier.
        m.orbit_id = string_to_c_lossy(owners[j] ? std::string_view(ids[*owners[j]]) : std::string_view());
        fill_mixture(result.mixtures[j], m);
      }
    }

    // The core result is handed over last, once nothing below needs to read it; the C record then
    // carries the handle that release_result gives back.
    out.retained = retain(std::move(retained));
    *result_out = pending.take();
    return kOk;
  });
}

}  // namespace vornalis::capi

int32_t vornalis_propagate(const VornalisContext* context, const VornalisOrbit* orbits, uint64_t n_orbits,
                           const double* epochs_mjd_tdb, uint64_t n_epochs,
                           const VornalisPropagationSettings* settings, VornalisPropagationResult* result_out) {
  // Binds the shared body to run_propagation, the runner behind the public call.
  auto runner = vornalis::capi::run_propagation;
  return vornalis::capi::propagate_with(context, orbits, n_orbits, epochs_mjd_tdb, n_epochs, settings, result_out,
                                        runner);
}

void vornalis_propagation_result_free(VornalisPropagationResult* result) {
  if (result == nullptr) return;
  // Frees what the record owns and blanks it; the record's own memory remains the caller's.
  vornalis::capi::release_result(*result);
}
