"""Processor time of ordinary determinations on two-opposition arcs: the
five families of short arcs (near-Earth, main belt, Hilda, comet-like,
Trojan) seen again one synodic period after the first opposition, 3 to 5
nights of 2 to 6 rows at each opposition, 0.3" noise, no outlier. Every row
belongs to the orbit, so every determination is to keep every row, answer
near the truth and cost about what its neighbours cost.

Run from the repository root after a Release build (with the probes):
    OPENBLAS_NUM_THREADS=1 VORNALIS_BUILD_DIR=$PWD/build/release \\
        .venv/bin/python bench/two_opposition_cost.py [draws] [processes] [first draw]

Draws `first` to `first` + `draws` - 1 (default 0 to 399), the family the
draw's number modulo five, each layout drawn from a generator seeded by the
draw's number alone; each under the default configuration, weighed by the
noise with `solve_for` auto and weighed by the noise with `solve_for` state.
Printed: per configuration the median and the largest processor times, the
determinations above ten times the median, failures, rows left out and
answers with the truth's d^2 above 22.46; a line per such determination.
"""

from __future__ import annotations

import dataclasses
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import determination_astrometry as da  # noqa: E402
from rejection_sweeps import CHI2_6_999, NOISE, ask_parallel  # noqa: E402
from test_determine_one import distance2  # noqa: E402

LABELS = ["near-Earth", "main belt", "Hilda", "comet-like", "Trojan"]
CONFIGS = {
    "default configuration": {},
    "noise weights, auto": {"weighting": "off", **NOISE, "solve_for": 2},
    "noise weights, state": {"weighting": "off", **NOISE, "solve_for": 0},
}
# The orientation kernel's span: the near-Earth object's second opposition
# comes 802 days after its first.
KERNEL_DAYS = 1100
SLOW_FACTOR = 10.0


def synodic_days(a: float) -> float:
    years = a ** 1.5
    return 365.25 / abs(1.0 - 1.0 / years)


def specs() -> list[da.ArcSpec]:
    """Each family's object with a night's window of six rows on each of 25 nights about both oppositions."""
    out = []
    for spec in da.family_specs():
        second = da.FAMILY_FIRST + round(synodic_days(spec.a))
        windows = spec.windows + tuple((second + d, second + d + 0.04, da.FAMILY_ROWS_A_NIGHT)
                                       for d in range(da.FAMILY_NIGHTS))
        out.append(dataclasses.replace(spec, name=f"{spec.name}_two_oppositions", windows=windows))
    return out


def layout(draw: int) -> list[int]:
    """The rows of draw `draw` among the 50 x 6 of its family's sighting: at each opposition 3 to 5 nights (the
    first at day 0, the last 3 to 24 days later), 2 to 6 rows a night, each night's rows its window's first."""
    rng = np.random.default_rng(7_300_000 + draw)
    rows = []
    for opposition in range(2):
        n_nights = int(rng.integers(3, 6))
        span = int(rng.integers(max(3, n_nights - 1), 25))
        inner = sorted(int(d) for d in rng.choice(np.arange(1, span), size=n_nights - 2, replace=False))
        for night in [0] + inner + [span]:
            first = da.FAMILY_ROWS_A_NIGHT * (da.FAMILY_NIGHTS * opposition + night)
            rows += range(first, first + int(rng.integers(2, da.FAMILY_ROWS_A_NIGHT + 1)))
    return rows


def main(draws: int, processes: int, first: int) -> None:
    f = da.files(Path(tempfile.mkdtemp(prefix="two_opposition_cost_")), KERNEL_DAYS)
    scenes = [da.scene(f, spec) for spec in specs()]
    requests, cases = [], []
    for draw in range(first, first + draws):
        family = draw % 5
        truth, sighting = scenes[family]
        rows = layout(draw)
        noisy = da.noisy(da.subset(sighting, rows), draw, sigma=0.3, n_outliers=0, radar=False)
        for name, config in CONFIGS.items():
            requests.append({"op": "determine", "ades": noisy.ades, "radar": False, "config": config})
            cases.append((draw, family, name, len(rows)))
    answers = ask_parallel(f.context(), requests, processes)
    seconds = {name: [] for name in CONFIGS}
    for (draw, family, name, n_rows), out in zip(cases, answers):
        seconds[name].append(out["cpu_seconds"])
    medians = {name: float(np.median(s)) for name, s in seconds.items()}
    counts = {name: {"slow": 0, "failed": 0, "left_out": 0, "wrong": 0} for name in CONFIGS}
    for (draw, family, name, n_rows), out in zip(cases, answers):
        c = counts[name]
        label = f"draw {draw} ({LABELS[family]}, {n_rows} rows), {name}: {out['cpu_seconds']:.2f} s"
        slow = out["cpu_seconds"] > SLOW_FACTOR * medians[name]
        c["slow"] += slow
        if "error" in out:
            c["failed"] += 1
            print(f"{label}, error {out['error']}")
            continue
        left_out = sum(not r["selected"] for r in out["rows"])
        d2 = distance2(out, scenes[family][0])
        c["left_out"] += left_out > 0
        c["wrong"] += d2 > CHI2_6_999
        if slow or left_out or d2 > CHI2_6_999:
            print(f"{label}, {left_out} rows left out, d^2 {d2:.3g}, parameters code {out['solve_for_used']}, "
                  f"{out['iterations']} iterations")
    for name, c in counts.items():
        s = seconds[name]
        print(f"{name}: {len(s)} arcs, processor time median {medians[name]:.3f} s, largest {max(s):.2f} s; "
              f"{c['slow']} above {SLOW_FACTOR:g}x the median, {c['failed']} failed, {c['left_out']} left rows out, "
              f"{c['wrong']} with d^2 > {CHI2_6_999}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 400, int(sys.argv[2]) if len(sys.argv) > 2 else 2,
         int(sys.argv[3]) if len(sys.argv) > 3 else 0)
