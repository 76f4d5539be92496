"""Where the time of `_generate_ephemeris` goes, from Python: 10 orbits x 10^5
observations at four real sites (the placed data directory of the tests:
DE421, the real MPC observatory codes, an Earth-like orientation over ten days).

Run from the repository root after a Release build:
    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python bench/python_ephemeris_bench.py

Prints, from one run, as ratios to the engine call (`vornalis_generate_ephemeris`
through ctypes on the same orbit and observer records, result freed):
- the observatory lookups of the observation step as the module makes them (one
  `vornalis_get_observers` call per observation), timed as `_generate_ephemeris`
  with no orbit;
- the same lookups batched by code (one call per distinct code), from ctypes;
- the whole module call, and the rest (building the dict from the engine's
  records) as its difference.
Its memory: python_ephemeris_memory_bench.py.
The machine's load moves the absolute times; the ratios come from one run.
"""

from __future__ import annotations

import ctypes
import math
import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import vornalis_ctypes as vc  # noqa: E402
import vornalis_module  # noqa: E402

N_ORBITS = 10
N_OBS = 100_000
SITES = ["F51", "I41", "G96", "568"]


def timed(f):
    t = time.perf_counter()
    out = f()
    return time.perf_counter() - t, out


def main() -> None:
    rs = vornalis_module.load_initialised()
    lib = vc.load()
    os.environ.setdefault("XDG_CACHE_HOME", "/tmp/vornalis_bench_cache")
    context = lib.vornalis_context_from_data_dir(str(vornalis_module.initialised_data_dir()).encode())
    assert context, vc.last_error()

    rng = np.random.default_rng(1)
    obs_epochs = np.sort(rng.uniform(60310.5, 60319.5, N_OBS))
    obs_codes = [SITES[k] for k in rng.integers(0, len(SITES), N_OBS)]
    zeros = np.zeros(N_OBS)

    n = N_ORBITS
    a = np.linspace(2.2, 3.1, n)
    elements = np.column_stack([a, np.full(n, 0.12), np.linspace(3, 20, n), np.linspace(10, 300, n),
                                np.linspace(20, 200, n), np.linspace(0, 330, n)])
    orbit_args = [np.full(n, 60315.0), elements, np.zeros((n, 6, 6)), np.zeros(n, bool), np.ones(n, np.int32),
                  np.ones(n, np.int32), np.full(n, 10, np.int32), np.zeros(n), np.zeros(n), np.zeros(n),
                  np.full(n, 15.0), np.full(n, 0.15), np.zeros(n, np.int32)]
    ids = [f"o{i}" for i in range(n)]
    obs_args = [obs_codes, obs_epochs] + [zeros] * 6

    def module_call(orbits=orbit_args, names=ids):
        return rs._generate_ephemeris(names, names, *orbits, *obs_args, 1)

    t_total, d = timed(module_call)
    rows = len(d["ra"])
    assert rows == n * N_OBS
    del d
    no_orbits = [x[:0] for x in orbit_args]
    t_lookups, _ = timed(lambda: module_call(no_orbits, []))

    # The engine alone, on the records the module builds: the registry's
    # observer states and the orbits as C records.
    observers = (vc.VornalisObserverState * N_OBS)()
    by_code: dict[str, list[int]] = {}
    for i, c in enumerate(obs_codes):
        by_code.setdefault(c, []).append(i)
    for c, idx in by_code.items():
        out = vc.VornalisObserverResult()
        dates = (ctypes.c_double * len(idx))(*obs_epochs[idx])
        assert lib.vornalis_get_observers(context, (ctypes.c_char_p * 1)(c.encode()), 1, dates, len(idx),
                                          ctypes.byref(out)) == 0, vc.last_error()
        for k, i in enumerate(idx):
            observers[i] = out.observers[k]
        lib.vornalis_observer_result_free(ctypes.byref(out))
    orbits = (vc.VornalisOrbit * n)()
    for i, o in enumerate(orbits):
        o.state.epoch_mjd_tdb = 60315.0
        o.state.elements[:] = list(elements[i])
        o.state.representation, o.state.frame, o.state.origin = 1, 1, 10
        o.non_grav_dt, o.phot_system, o.h_mag, o.slope1 = math.nan, 0, 15.0, 0.15
    s = vc.VornalisEphemerisSettings()
    s.propagation.force_model, s.propagation.frame, s.compute_diagnostics = 1, 1, 1
    result = vc.VornalisEphemerisResult()

    def engine():
        assert lib.vornalis_generate_ephemeris(context, orbits, n, observers, N_OBS, ctypes.byref(s),
                                               ctypes.byref(result)) == 0, vc.last_error()
        lib.vornalis_ephemeris_result_free(ctypes.byref(result))
    t_engine, _ = timed(engine)

    # The alternative: one lookup per distinct code with all of its epochs.
    def batched_by_code():
        for c, idx in by_code.items():
            dates = (ctypes.c_double * len(idx))(*obs_epochs[idx])
            out = vc.VornalisObserverResult()
            lib.vornalis_get_observers(context, (ctypes.c_char_p * 1)(c.encode()), 1, dates, len(idx),
                                       ctypes.byref(out))
            lib.vornalis_observer_result_free(ctypes.byref(out))
    t_batched, _ = timed(batched_by_code)

    print(f"{n} orbits x {N_OBS} observations = {rows} rows; engine call {t_engine:.3f} s "
          f"({rows / t_engine:,.0f} rows/s)")
    print("ratios to the engine call:")
    print(f"  observatory lookups, one call per observation (module)  {t_lookups / t_engine:7.3f}")
    print(f"  observatory lookups batched by code instead (ctypes)    {t_batched / t_engine:7.3f}")
    print(f"  whole _generate_ephemeris                               {t_total / t_engine:7.3f}")
    print(f"  rows and dict (whole - lookups - engine)                {(t_total - t_lookups - t_engine) / t_engine:7.3f}")
    lib.vornalis_context_free(context)


if __name__ == "__main__":
    main()
