"""Where the time of a 10^4-row Horizons observer answer goes, read from a
seeded cache (no request): through the export `vornalis_query_horizons`
(ctypes, result freed; goal under 50 ms) and through `_query_horizons` (goal
under 100 ms).

Run from the repository root after a Release build:
    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python bench/horizons_query_bench.py

Prints medians of repeated calls (wall and processor time) and the split:
- cache read and JSON decoding: the export on an answer of the same size whose
  table lines have 16 fields (scanned and skipped, no row read);
- table and entries: the export on the real answer, less the line above;
- the module's rows and dict: `_query_horizons`, less the export.
The machine's load moves the absolute times; the ratios come from one run.
"""

from __future__ import annotations

import ctypes
import statistics
import sys
import tempfile
import time
from ctypes import c_char_p, c_double
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import vornalis_ctypes as vc  # noqa: E402
import vornalis_module  # noqa: E402
from local_archive import probe_env, run_query_probe  # noqa: E402

N_ROWS = 10_000
REPEATS = 15


def answer(n_columns: int) -> dict:
    # With the trailing comma a line of n columns splits into n + 1 fields.
    rows = []
    for i in range(N_ROWS):
        f = [f"{2460000.5 + i * 0.01:.9f}", "", "", f"{10 + i * 1e-4:.9f}", f"{-20 + i * 1e-4:.9f}", "36.123456",
             "-15.654321", "12.345", "3.100", "1.5123456789012345", "0.1234567", "0.7123456789012345", "8.6123456",
             "5.81234567", "100.1234", "/L", "30.1234"][:n_columns]
        rows.append(",".join(f) + ",")
    text = "Target body name: 433 Eros (A898 PA)   {source: JPL#659}\n$$SOE\n" + "\n".join(rows) + "\n$$EOE\n"
    return {"signature": {"source": "NASA/JPL Horizons API"}, "result": text}


def median_s(f) -> tuple[float, float]:
    """Medians of the wall time and of the calling thread's processor time (which a
    loaded machine distorts less)."""
    wall, cpu = [], []
    for _ in range(REPEATS):
        t, c = time.perf_counter(), time.thread_time()
        f()
        wall.append(time.perf_counter() - t)
        cpu.append(time.thread_time() - c)
    return statistics.median(wall), statistics.median(cpu)


def main() -> None:
    lib = vc.load()
    rs = vornalis_module.load()
    epochs = [60000.0]
    tlist = "2460000.5000000000"
    with tempfile.TemporaryDirectory() as folder:
        run_query_probe([{"op": "store", "dir": folder, "key": f"horizons|{name}|F51|{tlist}", "response": answer(k)}
                         for name, k in (("433", 17), ("skipped", 15))], probe_env())

        def export(name: bytes) -> int:
            out = vc.VornalisEphemerisResult()
            rc = lib.vornalis_query_horizons((c_char_p * 1)(name), 1, b"F51", (c_double * 1)(*epochs), 1,
                                             folder.encode(), ctypes.byref(out))
            n = out.n_entries
            lib.vornalis_ephemeris_result_free(ctypes.byref(out))
            assert rc == 0, vc.last_error()
            return n

        assert export(b"433") == N_ROWS and export(b"skipped") == 0
        times = np.array(epochs)
        assert len(rs._query_horizons(["433"], "F51", times, cache_dir=folder)["ra"]) == N_ROWS
        (decode, decode_cpu) = median_s(lambda: export(b"skipped"))
        (whole, whole_cpu) = median_s(lambda: export(b"433"))
        (module, module_cpu) = median_s(lambda: rs._query_horizons(["433"], "F51", times, cache_dir=folder))
    print(f"{N_ROWS} rows from the cache, medians of {REPEATS} (wall, processor):")
    print(f"  export            {whole * 1e3:8.2f} ms {whole_cpu * 1e3:8.2f} ms (goal 50)")
    print(f"  _query_horizons   {module * 1e3:8.2f} ms {module_cpu * 1e3:8.2f} ms (goal 100)")
    print(f"  split of the module call (processor): cache read and JSON decoding {decode_cpu / module_cpu:.2f}, "
          f"table and entries {(whole_cpu - decode_cpu) / module_cpu:.2f}, "
          f"rows and dict {(module_cpu - whole_cpu) / module_cpu:.2f}")


if __name__ == "__main__":
    main()
