"""`_compute_impact_probabilities` and `_compute_b_planes` with the
sigma-point tag (2) beside the linear tag (0) on the README's loose Apophis
case (its 2029 encounter, a 1-sigma of 4,500 km and 0.5 m/s): the sigma
points enter neither an impact record nor a b-plane, so tag 2 answers with
tag 0's records and should cost about what tag 0 costs (the nominal run and
the checks of its samples, none of them run).

Run from the repository root after a Release build:
    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python bench/sigma_point_impacts_bench.py [tag [export]]
With a tag (0 or 2) it makes that one call of the export named ("impacts",
the default, or "b_planes") and nothing else, for callgrind:
    valgrind --tool=callgrind --toggle-collect='vornalis_compute_impact_probabilities' \\
        .venv/bin/python bench/sigma_point_impacts_bench.py 2
    valgrind --tool=callgrind --toggle-collect='vornalis_compute_b_planes' \\
        .venv/bin/python bench/sigma_point_impacts_bench.py 2 b_planes
Without one it prints, for each export, the median wall time of each tag over
REPEAT calls, their ratio, and whether the records are equal field for field.
"""

from __future__ import annotations

import math
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import vornalis_module  # noqa: E402

REPEAT = 5
END = 62240.0  # MJD TDB, past the 2029 encounter
ONE = np.ones(1)
APOPHIS = dict(
    epochs=np.array([62138.0359989386]),
    elements=np.array([[-5.5946538550488512e-1, 8.5647564757574512e-1, 3.0415066217102493e-1,
                        -1.3818324735921638e-2, -6.0088275597939191e-3, -2.5805044631309632e-3]]),
    covariances=np.diag([1e-16] * 3 + [1e-20] * 3)[None] * 3000.0**2, has_covariance=np.array([True]),
    representations=np.zeros(1, np.int32), frames=np.zeros(1, np.int32), origins=np.full(1, 10, np.int32),
    a1s=4.999999873689e-13 * ONE, a2s=-2.901085508711e-14 * ONE, a3s=0 * ONE)


EXPORTS = ("impacts", "b_planes")


def records(rs, tag: int, export: str = "impacts") -> list[dict]:
    call = rs._compute_impact_probabilities if export == "impacts" else rs._compute_b_planes
    return call(end_mjd_tdb=END, method_tags=[tag], **APOPHIS)


def rows_of(result) -> list[dict]:
    if isinstance(result, dict):
        n = len(next(iter(result.values())))
        return [{k: v[i] for k, v in result.items()} for i in range(n)]
    return list(result)


def same(a: dict, b: dict) -> bool:
    def equal(x, y):
        if isinstance(x, float) and math.isnan(x):
            return isinstance(y, float) and math.isnan(y)
        return x == y

    return a.keys() == b.keys() and all(k == "method_tag" or equal(a[k], b[k]) for k in a)


def main() -> None:
    rs = vornalis_module.load_initialised()
    if len(sys.argv) > 1:
        records(rs, int(sys.argv[1]), sys.argv[2] if len(sys.argv) > 2 else "impacts")
        return
    for export in EXPORTS:
        answers, times = {}, {}
        for tag in (0, 2):
            answers[tag] = rows_of(records(rs, tag, export))
            runs = []
            for _ in range(REPEAT):
                t = time.perf_counter()
                records(rs, tag, export)
                runs.append(time.perf_counter() - t)
            times[tag] = statistics.median(runs)
        equal = len(answers[0]) == len(answers[2]) and all(same(a, b) for a, b in zip(answers[0], answers[2]))
        print(f"{export}: tag 0 {times[0]:.4f} s, tag 2 {times[2]:.4f} s, ratio {times[2] / times[0]:.3f}; "
              f"{len(answers[0])} records, equal field for field: {equal}")


if __name__ == "__main__":
    main()
