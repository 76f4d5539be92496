// Where a multithreaded benchmark's wall time goes on a shared machine, from
// the scheduler's own per-thread figures (/proc/self/task/*/schedstat): the
// CPU time of every thread of the process. On a loaded machine the wall time
// of a batch on 8 threads says little (the scheduler shares the cores between
// sessions, each session's threads as one group); the busiest
// thread's CPU time is what the wall time would be with a core per thread,
// and the CPU time summed over the threads against the one-thread run shows
// how much more work the threads did beside each other.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

namespace bench_threads {

// The CPU time (ms) of every thread of the process now, by id.
inline std::map<long, double> thread_times() {
  std::map<long, double> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + e->d_name + "/schedstat";
    if (FILE* f = std::fopen(path.c_str(), "r")) {
      unsigned long long cpu = 0;
      if (std::fscanf(f, "%llu", &cpu) == 1) out[std::atol(e->d_name)] = static_cast<double>(cpu) * 1e-6;
      std::fclose(f);
    }
  }
  closedir(dir);
  return out;
}

// Per iteration: "cpu_ms", the CPU time of all threads; "busiest_ms", that
// of the busiest thread. (The time the threads waited for a core is left
// out: idle pool workers that yield count there too.)
class ThreadClock {
 public:
  ThreadClock() : start_(thread_times()) {}

  void report(benchmark::State& state) const {
    const std::map<long, double> end = thread_times();
    double cpu = 0.0, busiest = 0.0;
    for (const auto& [tid, now] : end) {
      const auto before = start_.find(tid);
      const double used = before == start_.end() ? now : now - before->second;
      cpu += used;
      busiest = std::max(busiest, used);
    }
    const double runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["cpu_ms"] = cpu / runs;
    state.counters["busiest_ms"] = busiest / runs;
  }

 private:
  std::map<long, double> start_;
};

}  // namespace bench_threads
