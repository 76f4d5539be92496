"""Peak memory of `_generate_ephemeris` against the size of the dict it returns:
10 orbits x 10^5 observations (10^6 rows) at four real sites, as in
python_ephemeris_bench.py, with and without orbit covariances (with them, every
row has a 6x6 Jacobian in its sensitivity record).

Each call runs in a fresh process pinned to the first `threads` processors it may
use (the batch pool takes that many workers), after a small warm-up call and with
the peak mark reset, so that the figures are the call's own:
- peak: growth of the resident set's high-water mark over the state before;
- result: the bytes of the returned dict, every object counted once (the arrays'
  buffers, the lists, their str, float and list items; `sys.getsizeof`);
- after: growth of the resident set with the dict still held.
Prints the median of `runs` processes per case, the ratio peak / result of that
median, and the machine's load average before and after.

    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python bench/python_ephemeris_memory_bench.py [runs] [threads...]
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent

N_ORBITS = 10
N_OBS = 100_000
SITES = ["F51", "I41", "G96", "568"]


def status_bytes(key: str) -> int:
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":")) * 1024


def result_bytes(obj, seen: set[int]) -> int:
    import numpy as np

    if id(obj) in seen:
        return 0
    seen.add(id(obj))
    size = sys.getsizeof(obj)
    if isinstance(obj, np.ndarray):
        # getsizeof counts the buffer only when the array owns it.
        return size + (obj.nbytes if obj.base is not None else 0)
    if isinstance(obj, list):
        size += sum(result_bytes(x, seen) for x in obj)
    elif isinstance(obj, dict):
        size += sum(result_bytes(k, seen) + result_bytes(v, seen) for k, v in obj.items())
    return size


def one(covariance: bool, threads: int) -> None:
    """One call in this process; prints: peak, result and after bytes, seconds."""
    allowed = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, allowed[:threads])
    import gc
    import time

    import numpy as np

    sys.path.insert(0, str(HERE.parent / "tests"))
    import vornalis_module

    rs = vornalis_module.load_initialised()
    rng = np.random.default_rng(1)
    obs_epochs = np.sort(rng.uniform(60310.5, 60319.5, N_OBS))
    obs_codes = [SITES[k] for k in rng.integers(0, len(SITES), N_OBS)]
    zeros = np.zeros(N_OBS)
    n = N_ORBITS
    elements = np.column_stack([np.linspace(2.2, 3.1, n), np.full(n, 0.12), np.linspace(3, 20, n),
                                np.linspace(10, 300, n), np.linspace(20, 200, n), np.linspace(0, 330, n)])
    covariances = np.zeros((n, 6, 6))
    covariances[:] = np.diag([1e-8, 1e-9, 1e-6, 1e-6, 1e-6, 1e-6])
    orbit_args = [np.full(n, 60315.0), elements, covariances, np.full(n, covariance), np.ones(n, np.int32),
                  np.ones(n, np.int32), np.full(n, 10, np.int32), np.zeros(n), np.zeros(n), np.zeros(n),
                  np.full(n, 15.0), np.full(n, 0.15), np.zeros(n, np.int32)]
    ids = [f"o{i}" for i in range(n)]

    def call(m: int):
        return rs._generate_ephemeris(ids, ids, *orbit_args, obs_codes[:m], obs_epochs[:m], *[zeros[:m]] * 6, 1)

    call(10)
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak mark back to the resident set now
    base = status_bytes("VmRSS")
    t = time.perf_counter()
    d = call(N_OBS)
    seconds = time.perf_counter() - t
    peak = status_bytes("VmHWM") - base
    after = status_bytes("VmRSS") - base
    assert len(d["ra"]) == n * N_OBS
    print(peak, result_bytes(d, set()), after, seconds)


def main() -> None:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    thread_counts = [int(x) for x in sys.argv[2:]] or [4]
    print(f"{N_ORBITS} orbits x {N_OBS} observations; median of {runs} fresh processes per case; "
          f"load average before: {os.getloadavg()[0]:.1f}")
    for threads in thread_counts:
        for covariance in (False, True):
            samples = []
            for _ in range(runs):
                out = subprocess.run([sys.executable, __file__, "--one", str(int(covariance)), str(threads)],
                                     capture_output=True, text=True, check=True)
                samples.append([float(x) for x in out.stdout.split()])
            peak, result, after, seconds = (statistics.median(s[k] for s in samples) for k in range(4))
            ratios = ", ".join(f"{s[0] / s[1]:.2f}" for s in samples)
            print(f"{threads} thread(s), covariances {'on ' if covariance else 'off'}: peak {peak / 1e6:6.0f} MB, "
                  f"result {result / 1e6:5.0f} MB, after {after / 1e6:5.0f} MB, {seconds:5.1f} s; "
                  f"peak / result {peak / result:.2f} (runs: {ratios})")
    print(f"load average after: {os.getloadavg()[0]:.1f} ({os.cpu_count()} processors)")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--one":
        one(sys.argv[2] == "1", int(sys.argv[3]))
    else:
        main()
