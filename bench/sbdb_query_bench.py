"""Time per object of the Small-Body Database query for 100 designations read
from a seeded cache (no request): through the export `vornalis_query_sbdb`
(ctypes, batch freed) and through `_query_sbdb` (goal under 1 ms per object).
Each answer is shaped like the service's with a 9x9 covariance, A1..A3 and
photometry.

Run from the repository root after a Release build:
    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python bench/sbdb_query_bench.py

Prints medians of repeated calls and the split of the module's call:
- cache read and JSON decoding: one export call per designation on answers of
  the same size without "object" (each fails right after decoding), which
  also carries the call's fixed cost;
- orbit building and the C batch (made inside the export, not separable from
  outside): the export of the 100 designations, less the line above;
- the module's columns and dict: `_query_sbdb`, less the export.
The machine's load moves the absolute times; the ratios come from one run.
"""

from __future__ import annotations

import ctypes
import statistics
import sys
import tempfile
import time
from ctypes import c_char_p
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import vornalis_ctypes as vc  # noqa: E402
import vornalis_module  # noqa: E402
from local_archive import probe_env, run_query_probe  # noqa: E402
from test_sbdb_query import a_pars, answer, key, random_spd  # noqa: E402

N = 100
REPEATS = 25


def medians_s(*calls) -> list[float]:
    """Medians of the calls, taken in turn in every round so that a change of
    the machine's load falls on all of them alike."""
    times: list[list[float]] = [[] for _ in calls]
    for _ in range(REPEATS):
        for f, out in zip(calls, times):
            t = time.perf_counter()
            f()
            out.append(time.perf_counter() - t)
    return [statistics.median(t) for t in times]


def main() -> None:
    lib = vc.load()
    rs = vornalis_module.load()
    names = [f"2024 A{i:03d}" for i in range(N)]
    undecoded = [f"x {n}" for n in names]
    with tempfile.TemporaryDirectory() as folder:
        entries = []
        for i, n in enumerate(names):
            body = answer(fullname=f"({n})", cov=random_spd(9, i), model_pars=a_pars(),
                          phys_par={"H": "21.5", "G_1": "0.3", "G_2": "0.4"})
            entries.append({"op": "store", "dir": folder, "key": key(n), "response": body})
            entries.append({"op": "store", "dir": folder, "key": key(f"x {n}"),
                            "response": {k: v for k, v in body.items() if k != "object"} | {"obj": body["object"]}})
        run_query_probe(entries, probe_env())
        c_dir = folder.encode()

        def export(ids: list[str]) -> int:
            arr = (c_char_p * len(ids))(*(i.encode() for i in ids))
            out = vc.VornalisOrbitBatch()
            rc = lib.vornalis_query_sbdb(arr, len(ids), c_dir, ctypes.byref(out))
            n = out.count
            if rc == 0:
                lib.vornalis_orbits_batch_free(ctypes.byref(out))
            return rc if rc != 0 else n

        assert export(names) == N and export(undecoded[:1]) == -2
        assert len(rs._query_sbdb(names, cache_dir=folder)["orbit_ids"]) == N
        decode, whole, module = (t / N for t in medians_s(lambda: [export([u]) for u in undecoded],
                                                          lambda: export(names),
                                                          lambda: rs._query_sbdb(names, cache_dir=folder)))
    print(f"{N} designations from the cache, medians of {REPEATS}, per object:")
    print(f"  export          {whole * 1e6:8.1f} us")
    print(f"  _query_sbdb     {module * 1e6:8.1f} us (goal 1000)")
    print(f"  split of the module call: cache read and JSON decoding {decode / module:.2f}, "
          f"orbit building and C batch {(whole - decode) / module:.2f}, columns and dict {(module - whole) / module:.2f}")


if __name__ == "__main__":
    main()
