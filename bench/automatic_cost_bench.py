"""The automatic method's cost beside second order's, by stored row: the
export's call with method tag 4 (automatic) and with tag 1 (second order) on
one orbit, the medians of their processor times over a few calls, their
ratio, how far the automatic answer lies from second order's and the change
its record keeps (`ip_agm_error`). On rows where the automatic answer moves
by less than 2 %, its call should cost at most 12 times second order's.

Run from the repository root with the build's module (one thread):
    OPENBLAS_NUM_THREADS=1 VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python bench/automatic_cost_bench.py [calls]
With the end of a row's label and a tag it makes that one call and nothing
else, for callgrind:
    OPENBLAS_NUM_THREADS=1 valgrind --tool=callgrind \\
        --toggle-collect='vornalis_compute_impact_probabilities' \\
        .venv/bin/python bench/automatic_cost_bench.py slow_months_x20 4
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
CASES = ROOT / "tests" / "cases"


def rows() -> list[tuple[str, dict, float]]:
    """(label, orbit, end) of the stored fitted lines, spreads and passes."""
    def hexes(xs):
        return np.array([float.fromhex(x) for x in xs])

    out = []
    short = json.loads((CASES / "short_arc_impacts.json").read_text())
    for name in sorted(short):
        c = short[name]
        cov = c.get("covariance_scale", 1.0) * hexes(c["covariance"]).reshape(6, 6)
        out.append((f"short arc {name}", {"state": hexes(c["mean"]), "mjd": c["epoch"], "cov": cov}, c["t_pass"] + 30.0))
    for file, end_key in (("mixture_spreads.json", "t_aim"), ("well_pass_impacts.json", None),
                          ("slow_well_impacts.json", None)):
        cases = json.loads((CASES / file).read_text())
        for name in sorted(cases):
            c = cases[name]
            end = (c[end_key] if end_key else c["mjd"]) + 1.0
            out.append((f"{file.split('.')[0]} {name}", {"state": hexes(c["state"]), "mjd": c["mjd"],
                                                         "cov": hexes(c["covariance"]).reshape(6, 6)}, end))
    months = json.loads((CASES / "lead_months_impacts.json").read_text())
    for name in sorted(months["rows"]):
        arc = months["arcs"][months["rows"][name]["arc"]]
        cov = months["rows"][name]["covariance_scale"] * hexes(arc["covariance"]).reshape(6, 6)
        out.append((f"lead_months {name}", {"state": hexes(arc["mean"]), "mjd": arc["epoch"], "cov": cov},
                    arc["t_pass"] + 30.0))
    lines = json.loads((CASES / "lines_of_variations_truths.json").read_text())["cases"]
    for name in sorted(lines):
        c = lines[name]
        out.append((f"lines_of_variations {name}", {"state": np.array(c["state"]), "mjd": c["epoch_mjd_tdb"],
                                                   "cov": np.array(c["covariance"]), "frame": 0},
                    c["encounter_mjd_tdb"] + 6.0))
    return out


def call(rs, orbit: dict, end: float, tag: int) -> tuple[float, dict]:
    start = time.process_time()
    ip = rs._compute_impact_probabilities(
        end_mjd_tdb=end, method_tags=[tag], body_filter_naif=[399], epochs=np.array([orbit["mjd"]]),
        elements=np.array([orbit["state"]]), covariances=np.array([orbit["cov"]]), has_covariance=np.ones(1, bool),
        representations=np.zeros(1, np.int32), frames=np.array([orbit.get("frame", 1)], np.int32), origins=np.zeros(1, np.int32),
        a1s=np.zeros(1), a2s=np.zeros(1), a3s=np.zeros(1))
    return time.process_time() - start, {k: float(ip[k][0]) if k in ip else float("nan")
                                         for k in ("ip_second_order", "ip_agm", "ip_agm_error")}


def main() -> None:
    import vornalis_module

    rs = vornalis_module.load_initialised()
    if len(sys.argv) > 2:
        (label, orbit, end), = [row for row in rows() if row[0].endswith(sys.argv[1])]
        print(label, call(rs, orbit, end, int(sys.argv[2]))[1])
        return
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    print(f"{'row':62s} {'2nd (s)':>8s} {'auto (s)':>8s} {'ratio':>6s} {'moved':>8s} {'error':>8s}")
    for label, orbit, end in rows():
        second = statistics.median(call(rs, orbit, end, 1)[0] for _ in range(calls))
        timed = [call(rs, orbit, end, 4) for _ in range(calls)]
        automatic = statistics.median(t for t, _ in timed)
        r = timed[0][1]
        moved = float("nan") if np.isnan(r["ip_agm"]) else r["ip_agm"] / r["ip_second_order"] - 1.0
        error = r["ip_agm_error"] / r["ip_agm"] if r["ip_agm"] > 0 else float("nan")
        print(f"{label[:62]:62s} {second:8.3f} {automatic:8.3f} {automatic / second:6.1f} {moved:+8.2%} {error:8.2%}",
              flush=True)


if __name__ == "__main__":
    main()
