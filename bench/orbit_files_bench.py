"""Orbit files at survey scale: our Parquet container and orbit exports beside
pyarrow, and our CSV and JSON exports beside pandas and the json module.

Every operation runs in a fresh process, one core, so that its wall time, its
processor time (user and system, what a loaded machine distorts least) and its
peak memory (growth of the resident set over the process's state before the
operation) are its own. Figures are printed as ratios to the reference run of
the same data.

    VORNALIS_BUILD_DIR=build/release .venv/bin/python bench/orbit_files_bench.py [n]
"""

from __future__ import annotations

import ctypes
import json
import math
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

os.environ.setdefault("OMP_NUM_THREADS", "1")


def status_mb(key: str) -> float:
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":")) / 1024


def rss_mb() -> float:
    """The resident set now, with the peak mark reset to it, so that the set-up's
    own peak does not hide the operation's."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return status_mb("VmRSS")


def peak_mb() -> float:
    return status_mb("VmHWM")


def make_batch(n: int):
    import numpy as np

    import vornalis_ctypes as vc

    rng = np.random.default_rng(1)
    orbits = (vc.VornalisOrbit * n)()
    arr = np.frombuffer(orbits, dtype=np.uint8).reshape(n, ctypes.sizeof(vc.VornalisOrbit))
    view = arr.view(np.float64)  # the record is 560 bytes = 70 doubles
    view[:, 1:7] = np.column_stack([rng.uniform(1, 4, n), rng.uniform(0, 0.5, n), rng.uniform(0, 40, n),
                                    rng.uniform(0, 360, n), rng.uniform(0, 360, n), rng.uniform(0, 360, n)])
    view[:, 0] = 60000.0 + rng.uniform(0, 1, n)
    a = rng.normal(size=(n, 6, 6)) * 1e-6
    view[:, 7:43] = (a @ a.transpose(0, 2, 1)).reshape(n, 36)
    for k in range(n):
        o = orbits[k]
        o.state.has_covariance = 1
        o.state.representation = 1
        o.state.origin = 10
        o.non_grav_dt = math.nan
        o.phot_system = -1
        o.h_mag = math.nan
    ids = [f"K{k:09d}".encode() for k in range(n)]
    objs = [f"({k})".encode() for k in range(n)]
    keep = [ctypes.create_string_buffer(x) for x in ids + objs]
    id_ptrs = (ctypes.c_void_p * n)(*[ctypes.addressof(b) for b in keep[:n]])
    obj_ptrs = (ctypes.c_void_p * n)(*[ctypes.addressof(b) for b in keep[n:]])
    batch = vc.VornalisOrbitBatch(orbits, id_ptrs, obj_ptrs, n)
    return batch, (orbits, keep, id_ptrs, obj_ptrs)


def one(op: str, n: int, d: Path) -> None:
    """Runs one operation and prints: seconds, peak MB beyond the set-up."""
    import vornalis_ctypes as vc

    lib = vc.load()
    parquet, csv_path, json_path = d / "orbits.parquet", d / "orbits.csv", d / "orbits.json"
    if op.startswith("ours_write"):
        batch, keep = make_batch(n)
        fn = {"ours_write_parquet": lib.vornalis_orbits_write_parquet, "ours_write_csv": lib.vornalis_orbits_write_csv,
              "ours_write_json": lib.vornalis_orbits_write_json}[op]
        path = {"ours_write_parquet": parquet, "ours_write_csv": csv_path, "ours_write_json": json_path}[op]
        base = rss_mb()
        t, cpu = time.perf_counter(), time.process_time()
        assert fn(str(path).encode(), ctypes.byref(batch)) == 0, vc.last_error()
    elif op.startswith("ours_read"):
        fn = {"ours_read_parquet": lib.vornalis_orbits_read_parquet, "ours_read_csv": lib.vornalis_orbits_read_csv,
              "ours_read_json": lib.vornalis_orbits_read_json}[op]
        path = {"ours_read_parquet": parquet, "ours_read_csv": csv_path, "ours_read_json": json_path}[op]
        out = vc.VornalisOrbitBatch()
        base = rss_mb()
        t, cpu = time.perf_counter(), time.process_time()
        assert fn(str(path).encode(), ctypes.byref(out)) == 0, vc.last_error()
    elif op == "container_copy":
        from references import run_probe

        base = rss_mb()
        t, cpu = time.perf_counter(), time.process_time()
        answer = run_probe("parquet_probe", [f"time {parquet} {d / 'copy.parquet'}"], timeout=600)[0]
        read_s, write_s, peak = (float(x) for x in answer.split())
        print(f"{read_s} {write_s} {peak}")
        return
    else:
        import pyarrow.parquet as pq

        if op == "pyarrow_read":
            base = rss_mb()
            t, cpu = time.perf_counter(), time.process_time()
            table = pq.read_table(parquet, use_threads=False)
        elif op == "pyarrow_write":
            table = pq.read_table(parquet, use_threads=False)
            base = rss_mb()
            t, cpu = time.perf_counter(), time.process_time()
            pq.write_table(table, d / "pyarrow.parquet", compression="none", use_dictionary=False)
        elif op == "pandas_to_csv":
            frame = pq.read_table(parquet, use_threads=False).to_pandas()
            base = rss_mb()
            t, cpu = time.perf_counter(), time.process_time()
            frame.to_csv(d / "pandas.csv", index=False)
        elif op == "pandas_read_csv":
            import pandas as pd

            base = rss_mb()
            t, cpu = time.perf_counter(), time.process_time()
            pd.read_csv(csv_path)
        elif op == "json_dump":
            rows = json.loads(json_path.read_text())
            base = rss_mb()
            t, cpu = time.perf_counter(), time.process_time()
            with open(d / "python.json", "w") as f:
                json.dump(rows, f, indent=2)
        elif op == "json_load":
            base = rss_mb()
            t, cpu = time.perf_counter(), time.process_time()
            with open(json_path) as f:
                json.load(f)
    print(f"{time.perf_counter() - t} {peak_mb() - base} {time.process_time() - cpu}")


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--one":
        one(sys.argv[2], int(sys.argv[3]), Path(sys.argv[4]))
        return
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    env = dict(os.environ, OMP_NUM_THREADS="1")
    with tempfile.TemporaryDirectory() as tmp:

        def run(op):
            out = subprocess.run([sys.executable, __file__, "--one", op, str(n), tmp],
                                 capture_output=True, text=True, env=env)
            if out.returncode != 0:
                raise RuntimeError(out.stderr)
            return [float(x) for x in out.stdout.split()]

        results = {op: run(op) for op in ["ours_write_parquet", "ours_read_parquet", "pyarrow_write", "pyarrow_read",
                                          "container_copy", "ours_write_csv", "ours_read_csv", "pandas_to_csv",
                                          "pandas_read_csv", "ours_write_json", "ours_read_json", "json_dump", "json_load"]}
        size = {k: os.path.getsize(os.path.join(tmp, f)) / 1e6 for k, f in
                [("parquet", "orbits.parquet"), ("csv", "orbits.csv"), ("json", "orbits.json")]}
    print(f"{n} Keplerian orbits with 6x6 covariances and object ids, one core")
    read_s, write_s, peak = results["container_copy"]
    print(f"container alone: decode {size['parquet'] / read_s:.0f} MB/s ({read_s:.2f} s), "
          f"encode {size['parquet'] / write_s:.0f} MB/s ({write_s:.2f} s), peak {peak:.0f} MB")
    for ours, theirs, what, key in [("ours_write_parquet", "pyarrow_write", "Parquet write", "parquet"),
                                    ("ours_read_parquet", "pyarrow_read", "Parquet read", "parquet"),
                                    ("ours_write_csv", "pandas_to_csv", "CSV write", "csv"),
                                    ("ours_read_csv", "pandas_read_csv", "CSV read", "csv"),
                                    ("ours_write_json", "json_dump", "JSON write", "json"),
                                    ("ours_read_json", "json_load", "JSON read", "json")]:
        (t1, m1, c1), (t2, m2, c2) = results[ours], results[theirs]
        print(f"{what:14s} ours {t1:6.2f} s, cpu {c1:5.2f} s ({n / t1 / 1e6:.2f} M rows/s, {size[key] / t1:.0f} MB/s, "
              f"peak +{m1:.0f} MB)  reference {t2:6.2f} s, cpu {c2:5.2f} s (peak +{m2:.0f} MB)  "
              f"time ratio {t1 / t2:.2f}, cpu ratio {c1 / c2:.2f}")


if __name__ == "__main__":
    main()
