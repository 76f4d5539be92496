"""Ephemeris result files at survey scale: our three writers beside pyarrow's
Parquet writer (no compression), pandas' to_csv and Python's json.dump of the
same table.

Every operation runs in a fresh process so that its wall time and its peak
memory (growth of the resident set over the process's state before the
operation) are its own; the library writes on the calling thread only.
Figures are printed as ratios to the reference run of the same data.

    VORNALIS_BUILD_DIR=build/release .venv/bin/python bench/result_files_bench.py [n]
"""

from __future__ import annotations

import ctypes
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

os.environ.setdefault("OMP_NUM_THREADS", "1")

COLUMNS = ["epoch_mjd_tdb", "ra_deg", "dec_deg", "rho_au", "vrho_au_day", "vra_deg_day", "vdec_deg_day",
           "light_time_days", "phase_angle_deg", "elongation_deg", "heliocentric_distance_au", "mag", "mag_sigma",
           "zenith_angle_deg", "azimuth_deg", "hour_angle_deg", "lunar_elongation_deg", "position_angle_deg",
           "sky_rate_deg_day"]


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


def make_values(n: int):
    import numpy as np

    rng = np.random.default_rng(7)
    values = rng.uniform(-1.0, 1.0, size=(n, 19)) * np.logspace(-3, 4, 19)
    values[:, 0] = 60000.0 + np.arange(n) / 1440.0
    values[rng.random(n) < 0.1, 11:13] = np.nan  # some rows without a magnitude
    ids = [f"orbit_{k // 100}" for k in range(n)]
    return values, ids


def make_entries(n: int):
    import numpy as np

    import vornalis_ctypes as vc

    values, ids = make_values(n)
    entries = (vc.VornalisEphemerisEntry * n)()
    raw = np.frombuffer(entries, dtype=np.uint8).reshape(n, ctypes.sizeof(vc.VornalisEphemerisEntry))
    raw[:, 8:160] = values.view(np.uint8).reshape(n, 152)
    raw[:, 160:164] = np.frombuffer(b"F51\0", dtype=np.uint8)
    blob = ctypes.create_string_buffer(b"".join(s.encode() + b"\0" for s in ids))
    lengths = np.array([len(s) + 1 for s in ids], dtype=np.uint64)
    starts = ctypes.addressof(blob) + np.concatenate([[0], np.cumsum(lengths)[:-1]]).astype(np.uint64)
    raw[:, 0:8] = starts.view(np.uint8).reshape(n, 8)
    return entries, blob


def frame(n: int):
    import pandas as pd

    values, ids = make_values(n)
    data = {"orbit_id": ids, "obs_code": ["F51"] * n}
    data.update({name: values[:, k] for k, name in enumerate(COLUMNS)})
    return pd.DataFrame(data)


def one(op: str, n: int, d: Path) -> None:
    """Runs one operation and prints: seconds, and its peak resident set beyond
    the process's before it (MB)."""
    if op.startswith("ours_"):
        import vornalis_ctypes as vc

        lib = vc.load()
        fmt = op.removeprefix("ours_")
        entries, keep = make_entries(n)
        base = rss_mb()
        t = time.perf_counter()
        assert getattr(lib, f"vornalis_ephemeris_write_{fmt}")(str(d / f"ephemeris.{fmt}").encode(), entries, n) == 0
    elif op == "pyarrow_write":
        import pyarrow as pa
        import pyarrow.parquet as pq

        table = pa.Table.from_pandas(frame(n), preserve_index=False)
        base = rss_mb()
        t = time.perf_counter()
        pq.write_table(table, d / "pyarrow.parquet", compression="none")
    elif op == "pandas_to_csv":
        df = frame(n)
        base = rss_mb()
        t = time.perf_counter()
        df.to_csv(d / "pandas.csv", index=False)
    elif op == "json_dump":
        rows = frame(n).to_dict("records")
        base = rss_mb()
        t = time.perf_counter()
        with open(d / "python.json", "w") as f:
            json.dump(rows, f, indent=2)
    elapsed = time.perf_counter() - t
    print(f"{elapsed} {peak_mb() - base}")


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--one":
        one(sys.argv[2], int(sys.argv[3]), Path(sys.argv[4]))
        return
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    with tempfile.TemporaryDirectory() as tmp:

        def run(op):
            out = subprocess.run([sys.executable, __file__, "--one", op, str(n), tmp], capture_output=True, text=True)
            if out.returncode != 0:
                raise RuntimeError(out.stderr)
            return [float(x) for x in out.stdout.split()]

        results = {op: run(op) for op in ["ours_parquet", "pyarrow_write", "ours_csv", "pandas_to_csv", "ours_json",
                                          "json_dump"]}
        size = {fmt: os.path.getsize(os.path.join(tmp, f"ephemeris.{fmt}")) / 1e6 for fmt in ("parquet", "csv", "json")}
    print(f"{n} ephemeris rows (2 texts, 19 doubles), written on one thread")
    for ours, theirs, fmt in [("ours_parquet", "pyarrow_write", "parquet"), ("ours_csv", "pandas_to_csv", "csv"),
                              ("ours_json", "json_dump", "json")]:
        (t1, m1), (t2, m2) = results[ours], results[theirs]
        print(f"{fmt:8s} ours {t1:6.2f} s ({n / t1 / 1e6:.2f} M rows/s, {size[fmt] / t1:.0f} MB/s, peak +{m1:.0f} MB)"
              f"  {theirs} {t2:6.2f} s (peak +{m2:.0f} MB)  time ratio {t1 / t2:.2f}")


if __name__ == "__main__":
    main()
