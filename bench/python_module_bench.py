"""Timing of the extension module against the same exports driven from ctypes.

Run from the repository root after a Release build:
    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python bench/python_module_bench.py
Prints the cost of one call through the fast-call parser beside `len`, and
the module's throughput as a ratio to a ctypes loop over the same exports:
`_convert_epochs` on 10^6 values, `_get_states` on 10^5 epochs and
`_transform_coordinates` on 10^5 rows.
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


def best_of(f, repeat=5):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def per_call_ns(f, n=200_000):
    def loop():
        for _ in range(n):
            f()
    return best_of(loop) / n * 1e9


def main() -> None:
    rs = vornalis_module.load()
    lib = vc.load()
    gm = write_text_pck(Path("/tmp") / "vornalis_bench_gm.tpc")
    rs._initialize(de440_path=str(de421_path()), gm_path=str(gm))
    context = lib.vornalis_context_new_minimal(str(de421_path()).encode(), str(gm).encode())

    data = [1, 2, 3]
    iso = ["2024-01-01T00:00:00Z"]
    print(f"len(list)                         {per_call_ns(lambda: len(data)):8.1f} ns")
    print(f"_initialize() (set, no arguments) {per_call_ns(lambda: rs._initialize()):8.1f} ns")
    print(f"_iso_to_mjd(iso=, scale=)         {per_call_ns(lambda: rs._iso_to_mjd(iso=iso, scale='utc')):8.1f} ns")

    mjd = np.linspace(45000.0, 61000.0, 1_000_000)
    module = best_of(lambda: rs._convert_epochs(mjd, "utc", "tdb"), 3)
    buf = ctypes.create_string_buffer(64)
    out = ctypes.c_double()

    def through_ctypes():
        for m in mjd.tolist():
            lib.vornalis_mjd_to_iso(0, buf, 64, m)
            lib.vornalis_iso_to_mjd(buf.value, 1, ctypes.byref(out))
    c_loop = best_of(through_ctypes, 1)
    print(f"_convert_epochs 1e6: module {module:.3f} s, ctypes loop {c_loop:.3f} s, ratio {module / c_loop:.3f}")

    epochs = np.linspace(55000.0, 62000.0, 100_000)
    module = best_of(lambda: rs._get_states(399, 10, epochs, 0))
    result = vc.VornalisStateResult()
    pointer = epochs.ctypes.data_as(ctypes.POINTER(ctypes.c_double))

    def states_ctypes():
        lib.vornalis_get_states(context, 399, 10, pointer, len(epochs), 0, ctypes.byref(result))
        lib.vornalis_state_result_free(ctypes.byref(result))
    direct = best_of(states_ctypes)
    print(f"_get_states 1e5: module {len(epochs) / module:,.0f} rows/s, one export call from ctypes "
          f"{len(epochs) / direct:,.0f} rows/s, module adds {100 * (module / direct - 1):.1f} %")

    n = 100_000
    elements = np.tile([1.3, 0.2, 10.0, 40.0, 50.0, 60.0], (n, 1))
    args = (np.full(n, 60000.0), elements, np.zeros((n, 6, 6)), np.zeros(n, bool), np.ones(n, np.int32),
            np.ones(n, np.int32), np.full(n, 10, np.int32), 0, 0, 0)
    module = best_of(lambda: rs._transform_coordinates(*args), 3)
    state = vc.VornalisCoordinateState()
    state.epoch_mjd_tdb = 60000.0
    state.elements[:] = [1.3, 0.2, 10.0, 40.0, 50.0, 60.0]
    state.representation, state.frame, state.origin = 1, 1, 10
    output = vc.VornalisCoordinateState()

    def transform_ctypes():
        for _ in range(n):
            lib.vornalis_transform_coordinates(context, ctypes.byref(state), 0, 0, 0, ctypes.byref(output))
    c_loop = best_of(transform_ctypes, 1)
    print(f"_transform_coordinates 1e5: module {n / module:,.0f} rows/s, ctypes loop {n / c_loop:,.0f} rows/s, "
          f"ratio {module / c_loop:.3f}")
    lib.vornalis_context_free(context)


if __name__ == "__main__":
    main()
