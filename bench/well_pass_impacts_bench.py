"""`_compute_impact_probabilities` on the slow passes started inside the
Earth's well of tests/cases/well_pass_impacts.json (bench/well_pass_truths.py):
one call per row and method tag, linear (0), second order (1) and automatic
(4, its own thresholds), at the standard tier.

Run from the repository root after a Release build:
    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python bench/well_pass_impacts_bench.py [row tag]
With a row's index and a tag it makes that one call and nothing else, for
callgrind:
    OPENBLAS_NUM_THREADS=1 valgrind --tool=callgrind \\
        --toggle-collect='vornalis_compute_impact_probabilities' \\
        .venv/bin/python bench/well_pass_impacts_bench.py 0 1
Without them it prints, per row and tag, the median wall time of REPEAT
calls and the answer.
"""

from __future__ import annotations

import json
import statistics
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import vornalis_module  # noqa: E402

REPEAT = 5
CASES = json.loads((ROOT / "tests" / "cases" / "well_pass_impacts.json").read_text())
NAMES = sorted(CASES)


def call(rs, name: str, tag: int) -> dict:
    row = CASES[name]
    one = np.ones(1)
    return rs._compute_impact_probabilities(
        end_mjd_tdb=row["mjd"] + 1.0, method_tags=[tag], body_filter_naif=[399], epochs=np.array([row["mjd"]]),
        elements=np.array([[float.fromhex(x) for x in row["state"]]]),
        covariances=np.array([float.fromhex(x) for x in row["covariance"]]).reshape(1, 6, 6),
        has_covariance=np.ones(1, bool), representations=np.zeros(1, np.int32), frames=np.ones(1, np.int32),
        origins=np.zeros(1, np.int32), a1s=0 * one, a2s=0 * one, a3s=0 * one)


def answer(out: dict) -> float:
    """The automatic method's answer: the mixture's where it ran, else the
    second order's, else the linear one."""
    return next(float(x) for x in (out["ip_agm"][0], out["ip_second_order"][0], out["ip_linear"][0]) if x == x)


def main() -> None:
    rs = vornalis_module.load_initialised()
    if len(sys.argv) == 3:
        call(rs, NAMES[int(sys.argv[1])], int(sys.argv[2]))
        return
    for i, name in enumerate(NAMES):
        for tag, key in ((0, "ip_linear"), (1, "ip_second_order"), (4, "automatic")):
            times = []
            for _ in range(REPEAT):
                start = time.perf_counter()
                out = call(rs, name, tag)
                times.append(time.perf_counter() - start)
            value = answer(out) if tag == 4 else out[key][0]
            print(f"{i} {name}, tag {tag}: {statistics.median(times) * 1e3:.1f} ms, {key} {value:.5g}"
                  f" (reference {CASES[name]['standard']:.5g})")


if __name__ == "__main__":
    main()
