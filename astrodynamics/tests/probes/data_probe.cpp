// Drives the data-directory code for the Python tests, which serve the
// archives from a local HTTP server. One request per line, fields separated by
// tabs; one answer line each ("ok ...", "err <message>" or a value). Line feeds
// inside messages are written as "\n".
//
//   policy <connect_s> <low_speed_bytes_per_s> <low_speed_window_s> <loopback_http 0|1>
//   download <url> <name> <gzip 0|1> <member or -> <dest> <meta> [<cancel_after_ms>]
//   fresh <url> <meta>
//   newest <dir> <pattern>
//   update <data_dir or -> <archive base>      (- is the default directory)
//   default_dir
//   cache_link <data_dir>
//   build <data_dir> <archive base>            (keeps the context for the two below)
//   state <target> <center> <mjd_tdb>          (km, km/s)
//   orient <body_frame> <reference_frame> <mjd_tdb>
//   hwm                                        (peak resident memory, kB)
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/data/data_manager.hpp"
#include "vornalis/data/download.hpp"
#include "vornalis/data/file_meta.hpp"
#include "vornalis/data/freshness.hpp"
#include "vornalis/data/pattern_match.hpp"

#include <cfloat>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vornalis;

// Empty fields between two tabs are kept, so later fields hold their positions, but a tab at the
// very end adds no empty last field.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) out.push_back(field);
  return out;
}

// The caller reads one line per answer, so a raw line feed in a message would shift every later
// answer. Each becomes two characters, a backslash and an n; existing backslashes stay as they
// are.
std::string one_line(std::string s) {
  std::string out;
  for (const char c : s) {
    if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string err(const DataError& e) { return "err " + one_line(e.message()); }

// Returns -1 when the status file can't be opened or has no such entry.
long peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmHWM:") {
      status >> value;
      return value;
    }
    // Drops the rest of the line, so the next extraction starts at the following line's key; `key`
    // serves only as scratch here.
    std::getline(status, key);
  }
  return -1;
}

// Outlives the request: build fills it, and state and orient dereference it unchecked, so they
// need a successful build first.
std::optional<EphemerisData> context;

std::string numbers(const std::array<double, 6>& v) {
  std::string out = "ok";
  for (const double x : v) {
    char buf[40];
    // 17 significant digits let a double survive the trip through text exactly. The longest
    // result, about 25 characters, fits the buffer.
    std::snprintf(buf, sizeof buf, " %.17g", x);
    out += buf;
  }
  return out;
}

// `policy` is the caller's object, so a policy request governs all later requests that use the
// network.
std::string run(const std::vector<std::string>& f, HttpPolicy& policy) {
  const std::string& op = f.at(0);
  if (op == "policy") {
    policy.limits.connect_timeout_s = std::stol(f.at(1));
    policy.limits.low_speed_bytes_per_s = std::stol(f.at(2));
    policy.limits.low_speed_window_s = std::stol(f.at(3));
    policy.allow_loopback_http = f.at(4) == "1";
    return "ok";
  }
  if (op == "download") {
    const std::optional<std::string> member = f.at(4) == "-" ? std::nullopt : std::optional<std::string>(f.at(4));
    CancelFlag cancel;
    std::thread canceller;
    // The verb is field 0, so a cancel delay is field 7 and makes the size 8. Without it `cancel`
    // stays empty.
    if (f.size() > 7) {
      cancel = std::make_shared<std::atomic<bool>>(false);
      const long after_ms = std::stol(f.at(7));
      // With 0 or less the flag is set before the download begins, so the outcome does not depend
      // on thread timing.
      if (after_ms <= 0) {
        cancel->store(true);
      } else {
        // Capturing by value gives the thread its own hold on the flag.
        canceller = std::thread([cancel, after_ms] {
          std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
          cancel->store(true);
        });
      }
    }
    const auto r = download_file(f.at(1), f.at(2), f.at(3) == "1", member, f.at(5), f.at(6), cancel, policy);
    // A joinable thread must be joined before its destructor runs. The join waits out the whole
    // delay: with 5000 ms, a download done in 10 ms is still answered after about 5 s.
    if (canceller.joinable()) canceller.join();
    return r ? "ok" : err(r.error());
  }
  if (op == "fresh") {
    const auto meta = read_file_meta(f.at(2));
    if (!meta) return err(meta.error());
    const auto r = is_remote_changed(f.at(1), *meta, policy);
    if (!r) return err(r.error());
    return *r ? "changed" : "unchanged";
  }
  if (op == "newest") {
    const auto r = find_newest_match(f.at(1), f.at(2));
    return r ? "ok " + *r : "none";
  }
  if (op == "update") {
    DataManager manager = f.at(1) == "-"
                              ? DataManager(default_data_dir(), ArchiveHosts::all_at(f.at(2)), policy)
                              : DataManager(f.at(1), ArchiveHosts::all_at(f.at(2)), policy);
    const auto r = manager.update();
    if (!r) return err(r.error());
    // File names without directories, in a fixed order that the reader relies on.
    return "ok " + r->planetary_spk.filename().string() + " " + r->gm_tpc.filename().string() + " " +
           r->earth_predicted_bpc.filename().string() + " " + r->earth_historical_bpc.filename().string() + " " +
           r->earth_high_precision_bpc.filename().string() + " " + r->moon_bpc.filename().string() + " " +
           r->asteroid_spk.filename().string() + " " + r->observatory_codes.filename().string();
  }
  if (op == "build") {
    // Frees the old context before loading, so two never coexist in memory, and a failed build
    // leaves none behind.
    context.reset();
    auto r = DataManager(f.at(1), ArchiveHosts::all_at(f.at(2)), policy).build_context();
    if (!r) return "err " + one_line(r.error().message());
    context.emplace(std::move(*r));
    const auto* earth = context->gravity_fields().contains(Origin::Earth) ? "1" : "0";
    return "ok spk_pairs=" + std::to_string(context->spk().segment_lists().size()) +
           " gm=" + std::to_string(context->gm_table().gm_km3_s2.size()) +
           " orientation_pairs=" + std::to_string(context->orientation()->segment_lists().size()) +
           " observatories=" + std::to_string(context->observatories()->size()) + " earth_field=" + earth;
  }
  if (op == "state") {
    const auto r = context->spk().state(std::stoi(f.at(1)), std::stoi(f.at(2)), std::stod(f.at(3)));
    return r ? numbers(*r) : "err " + r.error().message();
  }
  if (op == "orient") {
    const auto r = context->orientation()->orientation(std::stoi(f.at(1)), std::stoi(f.at(2)), std::stod(f.at(3)));
    return r ? numbers(*r) : "err orientation";
  }
  if (op == "default_dir") return "ok " + default_data_dir().string();
  if (op == "cache_link") {
    refresh_cache_link(f.at(1));
    return "ok";
  }
  // The peak covers the whole process so far, not just the latest request.
  if (op == "hwm") return "ok " + std::to_string(peak_rss_kb());
  return "err unknown request " + op;
}

}  // namespace

int main() {
  HttpPolicy policy;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string answer;
    try {
      answer = run(split_tabs(line), policy);
    } catch (const vornalis::InternalStop& e) {
      answer = std::string("stop ") + e.what();
    }
    // endl flushes; otherwise a client waiting on the pipe for this answer could block forever.
    std::cout << answer << std::endl;
  }
}
