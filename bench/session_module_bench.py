"""`Session.refine` of the extension module against `vornalis_session_refine`
driven from ctypes on the same observations, and a refine after masking one
observation against `_determine` of the remaining ones from scratch.

Run from the repository root after a Release build (with the probes):
    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python bench/session_module_bench.py
One synthetic main-belt asteroid of 200 observations over a year (the tests'
synthetic astrometry). Each timed refine follows the same mask change on both
sides (one observation masked, a different one each round), so both fit the
same rows from the same latest fit. Prints medians: the binding's share of a
refine (aim: under 2 %) and the time of a refine after one mask as a fraction
of a determination from scratch.
"""

from __future__ import annotations

import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from od_module_child import write_scene  # noqa: E402
from vornalis_module import run_child  # noqa: E402

N_OBS = 200
ROUNDS = 9

CHILD = """
import statistics, time
from ctypes import byref
import vornalis_ctypes as vc
from od_module_child import default_config, open_scene

scene, rs, lib, context, obs = open_scene({spec!r})

session = rs.Session.from_observations_dict(obs.dict, {{"num_threads": 1}})
config = default_config()
config.num_threads = 1
c_session = lib.vornalis_session_new(obs.array, obs.n, byref(config))
assert c_session, vc.last_error()


def c_refine():
    result = vc.VornalisOdResult()
    assert lib.vornalis_session_refine(c_session, context, byref(result)) == 0, vc.last_error()
    lib.vornalis_od_result_free(byref(result))


def timed(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


session.refine()
c_refine()
module, c, scratch = [], [], []
for k in range({rounds}):
    masked = 7 * k % obs.n
    session.unmask_all()
    session.mask(masked)
    lib.vornalis_session_unmask_all(c_session)
    lib.vornalis_session_mask(c_session, masked)
    module.append(timed(session.refine))
    c.append(timed(c_refine))
    rest = {{key: ([v for i, v in enumerate(column) if i != masked] if isinstance(column, list)
                  else column[[i for i in range(obs.n) if i != masked]]) for key, column in obs.dict.items()}}
    scratch.append(timed(lambda: rs._determine(rest, {{"num_threads": 1}})))
lib.vornalis_session_free(c_session)
m, e, s = (statistics.median(v) for v in (module, c, scratch))
print(f"refine after one mask ({{obs.n}} observations, medians of {rounds}): Session.refine {{1e3 * m:.2f}} ms, "
      f"vornalis_session_refine {{1e3 * e:.2f}} ms, binding share {{100 * (m - e) / m:+.2f}} %")
print(f"_determine from scratch on the same rows {{1e3 * s:.2f}} ms: refine / determine {{m / s:.3f}}")
"""


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        spec = write_scene(Path(tmp), N_OBS, {"2299991": 13})
        print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        print(run_child(CHILD.format(spec=str(spec), rounds=ROUNDS), timeout=3600), end="")


if __name__ == "__main__":
    main()
