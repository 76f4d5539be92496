"""Where the time of the astrometry queries goes, read from a seeded cache (no
request): 10^4 ADES objects through `vornalis_query_observations` (goal under
100 ms) and 10^3 radar rows through `vornalis_query_radar` (goal under 10 ms),
each also through its module function.

Run from the repository root after a Release build:
    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python bench/astrometry_query_bench.py

Prints medians of repeated calls and the split of each export:
- cache read and JSON decoding: the export on an answer of the same size whose
  objects are never read (behind the first element of the observation
  answer; under a member other than "data" of the radar answer). A cached
  observation answer is read in one pass straight into rows, so there this
  is the file read and the pass over the text without the rows;
- C records: the copy export (`vornalis_observations_from_array`,
  `vornalis_radar_observations_from_array`) on the records the query gave,
  the same allocations and string copies;
- normalisation and mapping (observations) or row reading (radar): the rest.
The machine's load moves the absolute times; the ratios come from one run.
"""

from __future__ import annotations

import ctypes
import statistics
import sys
import tempfile
import time
from ctypes import POINTER, c_char_p, c_size_t
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import vornalis_ctypes as vc  # noqa: E402
import vornalis_module  # noqa: E402
from local_archive import probe_env, run_query_probe  # noqa: E402

N_OBJECTS = 10_000
N_ROWS = 1_000
REPEATS = 15
FIELDS = ["des", "epoch", "value", "sigma", "units", "freq", "rcvr", "xmit", "bp"]


def ades_objects() -> list[dict]:
    return [{"permid": "433", "provid": "A898 PA", "trksub": f"t{i % 97}", "obsid": f"o{i:08d}", "stn": "F51",
             "mode": "CCD", "prog": "01", "obstime": f"2024-01-{1 + i % 28:02d}T12:{i % 60:02d}:00.000Z",
             "ra": f"{i * 0.0123 % 360:.7f}", "dec": f"{-20 + i * 1e-3:.7f}", "rmsra": "0.105", "rmsdec": "0.098",
             "rmscorr": "-0.12", "astcat": "Gaia2", "mag": "18.52", "rmsmag": "0.08", "band": "G",
             "photcat": "Gaia2", "logsnr": 1.2, "seeing": "1.3", "exp": "30", "nstars": 25, "notes": "K",
             "remarks": "", "rmstime": "0.1", "precra": "0.001", "precdec": "0.001"} for i in range(N_OBJECTS)]


def radar_rows() -> list[list[str]]:
    return [["2004 VB", f"2012-01-{1 + i % 28:02d} {i % 24:02d}:00:00", f"{1234.5 + i:.3f}", "0.25",
             "us" if i % 2 else "Hz", "8560", "-14", "-14" if i % 3 else "-1", "C"] for i in range(N_ROWS)]


def median_s(f) -> float:
    times = []
    for _ in range(REPEATS):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main() -> None:
    lib = vc.load()
    rs = vornalis_module.load()
    objects, rows = ades_objects(), radar_rows()
    with tempfile.TemporaryDirectory() as folder:
        entries = {"mpc_obs|433": [{"ADES_DF": objects}], "mpc_obs|unread": [{"ADES_DF": []}, {"ADES_DF": objects}],
                   "sb_radar|2004 VB": {"count": str(N_ROWS), "fields": FIELDS, "data": rows},
                   "sb_radar|unread": {"count": str(N_ROWS), "fields": FIELDS, "datx": rows}}
        run_query_probe([{"op": "store", "dir": folder, "key": k, "response": v} for k, v in entries.items()],
                        probe_env())
        d = folder.encode()

        def query(export: str, record, free: str, name: bytes, copy: bool = False) -> int:
            out, n = POINTER(record)(), c_size_t(0)
            rc = getattr(lib, export)((c_char_p * 1)(name), 1, d, ctypes.byref(out), ctypes.byref(n))
            assert rc == 0, vc.last_error()
            if copy:
                copied, m = POINTER(record)(), c_size_t(0)
                from_array = "vornalis_radar_observations_from_array" if "radar" in export \
                    else "vornalis_observations_from_array"
                t = time.perf_counter()
                assert getattr(lib, from_array)(out, n, ctypes.byref(copied), ctypes.byref(m)) == 0
                copy_times.append(time.perf_counter() - t)
                getattr(lib, free)(copied, m)
            getattr(lib, free)(out, n)
            return n.value

        optical = ("vornalis_query_observations", vc.VornalisObservation, "vornalis_observations_free")
        radar = ("vornalis_query_radar", vc.VornalisRadarObservation, "vornalis_radar_observations_free")
        assert query(*optical, b"433") == N_OBJECTS and query(*optical, b"unread") == 0
        assert query(*radar, b"2004 VB") == N_ROWS and query(*radar, b"unread") == 0
        results = {}
        for label, spec, name, module in (
                ("observations", optical, b"433", lambda: rs._query_observations(["433"], folder)),
                ("radar", radar, b"2004 VB", lambda: rs._query_radar(["2004 VB"], folder))):
            copy_times: list[float] = []
            decode = median_s(lambda: query(*spec, b"unread"))
            whole = median_s(lambda: query(*spec, name))
            for _ in range(REPEATS):
                query(*spec, name, copy=True)
            records = statistics.median(copy_times)
            results[label] = (decode, whole, records, median_s(module))
    for label, n, goal, what in (("observations", N_OBJECTS, 100, "normalisation and mapping"),
                                 ("radar", N_ROWS, 10, "row reading")):
        decode, whole, records, module = results[label]
        print(f"{label}: {n} from the cache, medians of {REPEATS}:")
        print(f"  export           {whole * 1e3:8.2f} ms (goal {goal})")
        print(f"  module function  {module * 1e3:8.2f} ms")
        print(f"  split of the export: cache read and JSON decoding {decode / whole:.2f}, "
              f"{what} {(whole - decode - records) / whole:.2f}, C records {records / whole:.2f}")


if __name__ == "__main__":
    main()
