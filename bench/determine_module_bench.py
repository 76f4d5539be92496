"""`_determine` of the extension module against `vornalis_determine` driven
from ctypes on the same records.

Run from the repository root after a Release build (with the probes):
    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python bench/determine_module_bench.py
100 synthetic asteroids of 50 observations each (the main-belt truth of the
tests' synthetic astrometry, each object with its own noise) in one call,
with num_threads 1, 2, 4 and 8: wall time and time per object, the module's
share of the call (aim: under 5 %), and the module's microseconds per
residual row of `_evaluate_single` on all 5000 rows beyond the export.
"""

from __future__ import annotations

import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from od_module_child import write_scene  # noqa: E402
from vornalis_module import run_child  # noqa: E402

N_OBJECTS = 100
N_OBS = 50

CHILD = """
import statistics, time
from ctypes import byref
import numpy as np
import vornalis_ctypes as vc
from od_module_child import default_config, orbit_dict, c_orbit, open_scene

scene, rs, lib, context, obs = open_scene({spec!r})
REPEAT = 3


def median(f):
    times = []
    for _ in range(REPEAT):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def exported(threads):
    config = default_config()
    config.num_threads = threads
    result = vc.VornalisOdResult()
    assert lib.vornalis_determine(context, obs.array, obs.n, None, 0, None, 0, byref(config), byref(result)) == 0
    lib.vornalis_od_result_free(byref(result))


for threads in (1, 2, 4, 8):
    module = median(lambda: rs._determine(obs.dict, {{"num_threads": threads}}))
    c = median(lambda: exported(threads))
    print(f"num_threads {{threads}}: _determine {{module:.3f}} s ({{1e3 * module / {n}:.2f}} ms per object), "
          f"export {{c:.3f}} s, module share {{100 * (module - c) / module:+.2f}} %")

orbit = orbit_dict(scene["truth"], np.diag([1e-8] * 3 + [1e-12] * 3), 1, 0, scene["t0"])


def evaluated():
    result = vc.VornalisEvaluateResult()
    assert lib.vornalis_evaluate(context, byref(c_orbit(orbit)), obs.array, obs.n, byref(default_config()),
                                 byref(result)) == 0
    lib.vornalis_evaluate_result_free(byref(result))


module = median(lambda: rs._evaluate_single(orbit, obs.dict, {{}}))
c = median(evaluated)
print(f"_evaluate_single on {{obs.n}} rows: {{module * 1e3:.2f}} ms, export {{c * 1e3:.2f}} ms: "
      f"{{1e6 * (module - c) / obs.n:.2f}} us per row beyond the export (the obs_dict read included)")
"""


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        spec = write_scene(Path(tmp), N_OBS, {str(2300000 + k): 100 + k for k in range(N_OBJECTS)})
        print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        print(run_child(CHILD.format(spec=str(spec), n=N_OBJECTS), timeout=3600), end="")


if __name__ == "__main__":
    main()
