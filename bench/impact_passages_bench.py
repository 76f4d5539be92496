"""`_compute_impact_probabilities` on passes that stay outside a body and on
certain impactors, and what a certain impactor costs beside the same orbit
propagated to its surface crossing.

Run from the repository root after a Release build, once per build to
compare (alternate the builds and take the medians of several runs):
    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python bench/impact_passages_bench.py
Cases, each the median of REPEAT calls at the standard tier (the export's
fixed settings), 15 km position sigma:
- outside: the two Earth passes of tests/test_module_impacts.py (10 and 1.5
  Earth radii), methods linear, second order, Monte Carlo (1,000 samples)
  and automatic, one call each;
- impactors: Earth impactors 50,000 km out at 20 km/s, offsets 0, 0.3 and
  0.95 of the radius, the same methods one call each;
- the impactor at offset 0.3 R on second-order jets alone, and the same call
  ending 1e-6 day before the orbit's surface crossing (the same run to the
  surface, no record): the ratio is the impact record's cost, conic included,
  over the run to the surface.
"""

from __future__ import annotations

import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import test_module_impacts as scene  # noqa: E402
import vornalis_module  # noqa: E402

REPEAT = 5
METHODS = [0, 1, 3, 4]


def median(f) -> float:
    times = []
    for _ in range(REPEAT):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main() -> None:
    rs = vornalis_module.load_initialised()
    wide, close = scene.encounter_starts(rs, [10 * scene.EARTH_RADIUS_KM, 1.5 * scene.EARTH_RADIUS_KM])
    s = scene.IMPACTOR_SIGMA_KM / scene.AU_KM
    cov = np.zeros((6, 6))
    cov[:3, :3] = s * s * np.eye(3)
    cov[3:, 3:] = 1e-24 * np.eye(3)
    outside = [{"state": x, "mjd": scene.T - 20.0, "cov": cov} for x in (wide, close)]
    impactors = scene.impactors(rs, 399, [0.0, 0.3 * scene.EARTH_RADIUS_KM, 0.95 * scene.EARTH_RADIUS_KM])
    end_hit = scene.T_HIT + 0.2

    def records(orbits, end, tags):
        return scene.call(rs._compute_impact_probabilities, orbits, end, tags)

    one = impactors[1:2]
    ip = records(one, end_hit, [1])
    events = rs._propagate(["o"], ["o"], times_mjd_tdb=np.array([end_hit]), force_model=2, uncertainty_method=0,
                           phot_h=np.array([np.nan]), phot_slope1=np.zeros(1), phot_system=np.array([-1], np.int32),
                           propagation_config_dict={"frame": "ecliptic"}, **scene.arrays(one))["events"]
    (t_hit,) = [t for t, kind in zip(events["epochs"], events["event_types"]) if kind == "impact"]

    def to_surface():
        records(one, t_hit - 1e-6, [1])

    rows = [
        ("outside, 4 methods", median(lambda: records(outside, scene.END, METHODS))),
        ("impactors, 4 methods", median(lambda: records(impactors, end_hit, METHODS))),
        ("impactor 0.3 R, second order record", median(lambda: records(one, end_hit, [1]))),
        ("impactor 0.3 R, second order run to the surface", median(to_surface)),
    ]
    for name, seconds in rows:
        print(f"{name:50s} {seconds * 1e3:9.2f} ms")
    print(f"record / run to the surface: {rows[2][1] / rows[3][1]:.3f} (ip_second_order {ip['ip_second_order'][0]:.6f})")


if __name__ == "__main__":
    main()
