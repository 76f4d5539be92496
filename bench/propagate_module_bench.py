"""`_propagate` of the extension module against `vornalis_propagate` driven
from ctypes on the same records.

Run from the repository root after a Release build:
    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python bench/propagate_module_bench.py
100 orbits x 100 epochs at first order with covariances, basic tier, on the
DE421 context: the module's share of the call (aim: under 5 %), and the
module's microseconds per state beyond the export, with and without the
tagged covariance series.
"""

from __future__ import annotations

import ctypes
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import vornalis_ctypes as vc  # noqa: E402
import vornalis_module  # noqa: E402
from references import de421_path, write_text_pck  # noqa: E402

N_ORBITS = 100
N_EPOCHS = 100
T0 = 60000.0
NAN = float("nan")


def best_of(f, repeat=3):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def orbits():
    rng = np.random.default_rng(5)
    a = rng.uniform(0.9, 2.5, N_ORBITS)
    phase = rng.uniform(0.0, 2 * np.pi, N_ORBITS)
    speed = 0.0172020989 / np.sqrt(a)
    states = np.column_stack([a * np.cos(phase), a * np.sin(phase), 0.01 * a, -speed * np.sin(phase),
                              speed * np.cos(phase), 0.001 * speed])
    cov = np.repeat(np.diag([1e-12] * 3 + [1e-16] * 3)[None], N_ORBITS, axis=0)
    return states, cov


def main() -> None:
    rs = vornalis_module.load()
    lib = vc.load()
    gm = write_text_pck(Path("/tmp") / "vornalis_bench_gm.tpc")
    rs._initialize(de440_path=str(de421_path()), gm_path=str(gm))
    context = lib.vornalis_context_new_minimal(str(de421_path()).encode(), str(gm).encode())
    states, cov = orbits()
    times = T0 + np.linspace(1.0, 365.0, N_EPOCHS)
    n = N_ORBITS
    z = np.zeros(n)
    ids = [f"o{i}" for i in range(n)]

    def module(tagged: bool):
        return rs._propagate(ids, ids, np.full(n, T0), states, cov, np.ones(n, bool), np.zeros(n, np.int32),
                             np.zeros(n, np.int32), np.full(n, 10, np.int32), times, 1, 0, z, z, z, np.full(n, NAN), z,
                             np.full(n, -1, np.int32), with_tagged_covariance=tagged)

    records = (vc.VornalisOrbit * n)()
    for i in range(n):
        r = records[i]
        r.state.epoch_mjd_tdb = T0
        r.state.elements[:] = list(states[i])
        r.state.covariance[:] = list(cov[i].ravel())
        r.state.has_covariance = 1
        r.state.origin = 10
        r.orbit_id = r.object_id = b""
        r.non_grav_dt = NAN
        r.phot_system = -1
        r.h_mag = NAN
    s = vc.VornalisPropagationSettings()
    s.force_model = 1
    s.close_approaches = s.impacts = s.atmospheric = s.possible_impacts = s.shadow_events = 1
    s.dense_output_cadence_days = 1.0 / 288.0
    s.sensitivity_threshold = s.lyapunov_threshold = s.nonlinearity_threshold = s.dt_initial = s.dt_min = NAN
    s.epsilon = 1e-9
    s.encounter_timescale_divisor = 1000.0
    s.max_steps, s.max_dense_steps = 10000000, 100000
    s.origin_switching = 1
    s.hysteresis = 0.2
    epochs = (ctypes.c_double * N_EPOCHS)(*times)

    def export():
        result = vc.VornalisPropagationResult()
        assert lib.vornalis_propagate(context, records, n, epochs, N_EPOCHS, ctypes.byref(s),
                                      ctypes.byref(result)) == vc.OK, vc.last_error()
        lib.vornalis_propagation_result_free(ctypes.byref(result))

    def export_with_series():
        result = vc.VornalisPropagationResult()
        assert lib.vornalis_propagate(context, records, n, epochs, N_EPOCHS, ctypes.byref(s),
                                      ctypes.byref(result)) == vc.OK, vc.last_error()
        for i in range(n):
            series = ctypes.POINTER(vc.VornalisTaggedCovarianceSeries)()
            assert lib.vornalis_propagation_covariance_series_cartesian(ctypes.byref(result), i,
                                                                        ctypes.byref(series)) == vc.OK
            lib.vornalis_tagged_covariance_series_free(series)
        lib.vornalis_propagation_result_free(ctypes.byref(result))

    d = module(False)
    assert len(d["x"]) == n * N_EPOCHS
    t_export = best_of(export)
    t_module = best_of(lambda: module(False))
    t_export_series = best_of(export_with_series)
    t_module_series = best_of(lambda: module(True))
    n_states = n * N_EPOCHS
    print(f"{n} orbits x {N_EPOCHS} epochs, first order with covariances, basic tier")
    print(f"export through ctypes        {t_export * 1e3:9.1f} ms")
    print(f"_propagate                   {t_module * 1e3:9.1f} ms   ratio {t_module / t_export:.4f}   "
          f"module share {(t_module - t_export) / t_module * 100:5.2f} %   "
          f"{(t_module - t_export) / n_states * 1e6:6.2f} us per state")
    print(f"export + series via ctypes   {t_export_series * 1e3:9.1f} ms")
    print(f"_propagate with series       {t_module_series * 1e3:9.1f} ms   ratio {t_module_series / t_export_series:.4f}"
          f"   module share {(t_module_series - t_export_series) / t_module_series * 100:5.2f} %   "
          f"{(t_module_series - t_export_series) / n_states * 1e6:6.2f} us per state")
    lib.vornalis_context_free(context)


if __name__ == "__main__":
    main()
