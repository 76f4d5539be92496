#include "vornalis/determine/determine_all.hpp"

#include <pthread.h>

#include <exception>
#include <string>
#include <system_error>

#include "core/batch_pool.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

namespace {

template <class Row>
std::optional<std::string_view> key_of(const Row& row) noexcept {
  if (row.perm_id) return *row.perm_id;
  if (row.prov_id) return *row.prov_id;
  if (row.trk_sub) return *row.trk_sub;
  return std::nullopt;
}

// Same stack as the batch pool's workers: the thread that joins the pool runs
// groups too, and a caller's own stack may be far smaller.
constexpr std::size_t kLauncherStackBytes = std::size_t{8} << 20;

struct Launch {
  std::uint64_t threads = 0;
  std::size_t n = 0;
  FunctionRef<void(std::size_t)> task;
  std::vector<std::exception_ptr>* failures = nullptr;
  std::exception_ptr pool_failure;

  void run() noexcept {
    auto guarded = [this](std::size_t i) {
      // NOTE: nothing may leave an item of the pool (it would cancel the
      // other objects), so every failure waits in the object's own slot.
      try {
        task(i);
      } catch (...) {
        (*failures)[i] = std::current_exception();
      }
    };
    try {
      // The batch pool clamps a count above the machine's hardware threads,
      // so a 64-bit count neither wraps nor starts more than 65535 workers.
      run_batch_in_order(static_cast<std::size_t>(threads), n, guarded);
    } catch (...) {
      pool_failure = std::current_exception();
    }
  }
};

extern "C" void* launch_tasks(void* launch) {
  static_cast<Launch*>(launch)->run();
  return nullptr;
}

[[noreturn]] void pool_stop(const std::string& cause) { internal_stop("failed to build thread pool: " + cause); }

}  // namespace

std::optional<std::string_view> object_key(const ObservationRow& row) noexcept { return key_of(row); }
std::optional<std::string_view> object_key(const RadarObservationRow& row) noexcept { return key_of(row); }

std::vector<std::pair<std::string, ObjectGroup>> group_by_object(std::vector<ObservationRow> optical,
                                                                 std::vector<RadarObservationRow> radar) {
  std::map<std::string, ObjectGroup, std::less<>> groups;
  auto group_of = [&](std::string_view key) -> ObjectGroup& {
    auto found = groups.find(key);
    if (found == groups.end()) found = groups.emplace(std::string(key), ObjectGroup{}).first;
    return found->second;
  };
  for (ObservationRow& row : optical)
    if (const auto key = object_key(row)) group_of(*key).optical.push_back(std::move(row));
  for (RadarObservationRow& row : radar)
    if (const auto key = object_key(row)) group_of(*key).radar.push_back(std::move(row));
  std::vector<std::pair<std::string, ObjectGroup>> out;
  out.reserve(groups.size());
  for (auto& [key, group] : groups) out.emplace_back(key, std::move(group));
  return out;
}

std::vector<std::string> unmatched_orbit_ids(const std::vector<std::pair<std::string, ObjectGroup>>& groups,
                                             const InitialOrbitMap* initial_orbits) {
  std::vector<std::string> out;
  if (initial_orbits == nullptr) return out;
  // Both lists ascend in byte order: one merge pass.
  auto group = groups.begin();
  for (const auto& [id, orbit] : *initial_orbits) {
    while (group != groups.end() && group->first < id) ++group;
    if (group == groups.end() || group->first != id) out.push_back(id);
  }
  return out;
}

namespace determine_detail {

void run_object_tasks(std::uint64_t threads, std::size_t n, FunctionRef<void(std::size_t)> task) {
  std::vector<std::exception_ptr> failures(n);
  Launch launch{.threads = threads, .n = n, .task = task, .failures = &failures, .pool_failure = nullptr};
  // NOTE: the batch pool lets the thread that calls it run items; the caller
  // must run no group, so one thread of our own joins the pool in its place
  // and the caller only waits for it.
  pthread_attr_t attributes;
  if (const int err = pthread_attr_init(&attributes)) pool_stop(std::generic_category().message(err));
  int err = pthread_attr_setstacksize(&attributes, kLauncherStackBytes);
  pthread_t launcher;
  if (err == 0) err = pthread_create(&launcher, &attributes, launch_tasks, &launch);
  pthread_attr_destroy(&attributes);
  if (err != 0) pool_stop(std::generic_category().message(err));
  pthread_join(launcher, nullptr);
  if (launch.pool_failure) {
    try {
      std::rethrow_exception(launch.pool_failure);
    } catch (const std::exception& e) {
      pool_stop(e.what());
    } catch (...) {
      pool_stop("unknown error");
    }
  }
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace determine_detail

std::vector<double> epochs_to_tdb(std::span<const Observation> observations) {
  std::vector<double> out;
  out.reserve(observations.size());
  for (const Observation& o : observations) out.push_back(mjd_tdb(o.epoch));
  return out;
}

DetermineAllOutput<DetermineResult> determine_all(std::vector<ObservationRow> optical,
                                                  std::vector<RadarObservationRow> radar,
                                                  const InitialOrbitMap* initial_orbits, const EphemerisData& context,
                                                  const OdConfig& config) {
  auto one = [](DetermineInput input, const Orbits* supplied, const EphemerisData& ephemeris, const OdConfig& c) {
    return determine_one(std::move(input), supplied, ephemeris, c);
  };
  return determine_all<DetermineResult>(std::move(optical), std::move(radar), initial_orbits, context, config, one);
}

}  // namespace vornalis
