"""The module's file functions beside the bare C exports on the same data:
`_write_orbits_parquet` and `_read_orbits_parquet` of 10^6 orbits, and
`_write_ephemeris_parquet` of 10^6 ephemeris rows. The goal is that the module
adds at most half of the export's own time.

Every operation runs in a fresh process, `repeat` times, module and export
alternately; the medians are shown. Peak memory is the growth of the resident
set over the process's state just before the operation. Files go to a memory
file system when the machine has one (/dev/shm), so that the disk's write-back
does not blur the comparison. The module fills survey-sized record blocks on
several threads: its wall time is what a caller waits, its CPU time includes
the helper threads'.

    VORNALIS_BUILD_DIR=build/release .venv/bin/python bench/python_files_bench.py [n] [repeat]
"""

from __future__ import annotations

import ctypes
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(HERE))

os.environ.setdefault("OMP_NUM_THREADS", "1")

from result_files_bench import COLUMNS, make_entries, make_values, peak_mb, rss_mb  # noqa: E402


def orbit_dict(n: int) -> dict:
    import numpy as np

    rng = np.random.default_rng(1)
    a = rng.normal(size=(n, 6, 6)) * 1e-6
    return {
        "orbit_ids": [f"K{k:09d}" for k in range(n)],
        "object_ids": [f"({k})" for k in range(n)],
        "epoch_mjd_tdb": 60000.0 + rng.uniform(0, 1, n),
        "elements": np.column_stack([rng.uniform(1, 4, n), rng.uniform(0, 0.5, n), rng.uniform(0, 40, n),
                                     rng.uniform(0, 360, n), rng.uniform(0, 360, n), rng.uniform(0, 360, n)]),
        "covariance": a @ a.transpose(0, 2, 1),
        "has_covariance": np.ones(n, dtype=np.uint8),
        "representation": ["keplerian"] * n,
        "frame": ["icrf"] * n,
        "origin": np.full(n, 10, dtype=np.int32),
    }


def orbit_batch(d: dict):
    """The same orbits as a C batch, as a C caller would hand them over."""
    import numpy as np

    import vornalis_ctypes as vc

    n = len(d["orbit_ids"])
    orbits = (vc.VornalisOrbit * n)()
    view = np.frombuffer(orbits, dtype=np.float64).reshape(n, 70)  # 560 bytes = 70 doubles
    view[:, 0] = d["epoch_mjd_tdb"]
    view[:, 1:7] = d["elements"]
    view[:, 7:43] = d["covariance"].reshape(n, 36)
    view[:, 55] = np.nan  # non_grav_dt
    view[:, 67] = np.nan  # h_mag
    raw = view.view(np.uint8).reshape(n, 560)
    raw[:, 344] = 1
    raw[:, 348:352] = np.frombuffer(np.int32(1).tobytes(), np.uint8)
    raw[:, 356:360] = np.frombuffer(np.int32(10).tobytes(), np.uint8)
    raw[:, 528:532] = np.frombuffer(np.int32(-1).tobytes(), np.uint8)
    keep = [ctypes.create_string_buffer(x.encode()) for x in d["orbit_ids"] + d["object_ids"]]
    ids = (ctypes.c_void_p * n)(*[ctypes.addressof(b) for b in keep[:n]])
    objs = (ctypes.c_void_p * n)(*[ctypes.addressof(b) for b in keep[n:]])
    return vc.VornalisOrbitBatch(orbits, ids, objs, n), (orbits, keep, ids, objs)


def entries_dict(n: int) -> dict:
    values, ids = make_values(n)
    keys = ["epoch_mjd_tdb", "ra_deg", "dec_deg", "rho_au", "vrho_au_day", "vra_deg_day", "vdec_deg_day",
            "light_time_days", "phase_angle_deg", "elongation_deg", "heliocentric_distance_au", "mag", "mag_sigma",
            "zenith_angle", "azimuth", "hour_angle", "lunar_elongation", "position_angle", "sky_rate"]
    assert len(keys) == len(COLUMNS)
    d = {"orbit_ids": ids, "obs_codes": ["F51"] * n}
    d.update({key: values[:, k].copy() for k, key in enumerate(keys)})
    return d


def one(op: str, n: int, d: Path) -> None:
    import vornalis_ctypes as vc
    import vornalis_module

    lib, rs = vc.load(), vornalis_module.load()
    orbits = str(d / "orbits.parquet")
    if op == "export_write_orbits":
        batch, keep = orbit_batch(orbit_dict(n))
        base = rss_mb()
        t, cpu = time.perf_counter(), time.process_time()
        assert lib.vornalis_orbits_write_parquet(orbits.encode(), ctypes.byref(batch)) == 0, vc.last_error()
    elif op == "module_write_orbits":
        given = orbit_dict(n)
        base = rss_mb()
        t, cpu = time.perf_counter(), time.process_time()
        rs._write_orbits_parquet(str(d / "module.parquet"), given)
    elif op == "export_read_orbits":
        out = vc.VornalisOrbitBatch()
        base = rss_mb()
        t, cpu = time.perf_counter(), time.process_time()
        assert lib.vornalis_orbits_read_parquet(orbits.encode(), ctypes.byref(out)) == 0, vc.last_error()
        lib.vornalis_orbits_batch_free(ctypes.byref(out))
    elif op == "module_read_orbits":
        base = rss_mb()
        t, cpu = time.perf_counter(), time.process_time()
        rs._read_orbits_parquet(orbits)
    elif op == "export_write_ephemeris":
        entries, keep = make_entries(n)
        base = rss_mb()
        t, cpu = time.perf_counter(), time.process_time()
        assert lib.vornalis_ephemeris_write_parquet(str(d / "e.parquet").encode(), entries, n) == 0
    elif op == "module_write_ephemeris":
        given = entries_dict(n)
        base = rss_mb()
        t, cpu = time.perf_counter(), time.process_time()
        rs._write_ephemeris_parquet(str(d / "m.parquet"), given)
    elapsed, used = time.perf_counter() - t, time.process_time() - cpu
    print(f"{elapsed} {peak_mb() - base} {used}")


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--one":
        one(sys.argv[2], int(sys.argv[3]), Path(sys.argv[4]))
        return
    import statistics

    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    memory_fs = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    whats = ("write_orbits", "read_orbits", "write_ephemeris")
    with tempfile.TemporaryDirectory(dir=memory_fs) as tmp:

        def run(op):
            out = subprocess.run([sys.executable, __file__, "--one", op, str(n), tmp], capture_output=True, text=True)
            if out.returncode != 0:
                raise RuntimeError(out.stderr)
            return [float(x) for x in out.stdout.split()]

        runs = {f"{side}_{what}": [] for what in whats for side in ("export", "module")}
        for _ in range(repeat):
            for op in runs:
                runs[op].append(run(op))
    results = {op: [statistics.median(r[k] for r in rs) for k in range(3)] for op, rs in runs.items()}
    print(f"{n} rows each; module function beside the bare export on the same data (medians of {repeat})")
    for what in whats:
        (t1, m1, c1), (t2, m2, c2) = results[f"module_{what}"], results[f"export_{what}"]
        print(f"{what:16s} module {t1:6.2f} s, cpu {c1:5.2f} s (peak +{m1:4.0f} MB)  export {t2:6.2f} s, cpu {c2:5.2f} s "
              f"(peak +{m2:4.0f} MB)  module adds {(t1 - t2) / t2:+.0%} of the export's time, {(c1 - c2) / c2:+.0%} of its cpu")


if __name__ == "__main__":
    main()
