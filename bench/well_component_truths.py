"""Truths of the mixture's components for a start inside the Earth's well:
the 10 R x 0.01 R line at 45 deg started 2.2 Earth radii from the Earth's
centre (tests/cases/well_pass_impacts.json), split three ways along its
major axis as the mixture splits it, its centre split again twice. Each
component's own Gaussian is mapped through the real dynamics apart from the
engine: encounter_truth.line_hits at the standard tier (scipy's DOP853 on
DE421, the Earth's J2 to J4), each line's least distance over the quarter
day after the start, the lines spread over the offsets whose two-body
points come near their own focused discs (a component's mean lies up to
10 radii out, where its v_inf is three times the hits'). The parent with
the same options stands beside them (against its stored reference).

Run from the repository root (two to eight minutes a component on one core,
two at a time):
    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python bench/well_component_truths.py
It writes bench/well_component_truths.json: per component its level, its
offset along the split (-1, 0, 1 component spacings), its weight, its mean
and covariance (hexadecimal floats; barycentric ecliptic, AU and AU/day, at
the row's epoch), its truth and the same with half the focused lines (their
difference measures the quadrature's error).
"""

from __future__ import annotations

import json
import math
import sys
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

ROW = "10 R at 45 deg from 2.2 R"
OUT = Path(__file__).with_suffix(".json")
LEVELS = 3
N = 3  # components a split


def split(mean: np.ndarray, cov: np.ndarray) -> list[tuple[float, float, np.ndarray, np.ndarray]]:
    """The mixture's split of N(mean, cov) into N along its major axis:
    weights Gaussian in the offset (slope 3 / sqrt(N)), means one component
    width apart, the components' shared covariance narrowed along the axis
    so that the mixture keeps the parent's variance there."""
    w, v = np.linalg.eigh(cov)
    axis, lam = v[:, -1], w[-1]
    offsets = np.arange(N) - (N - 1) / 2.0
    z = 3.0 / math.sqrt(N)
    e = np.exp(-0.5 * (offsets * z) ** 2)
    within = 1.0 / (1.0 + np.sum(e * offsets**2) / np.sum(e))
    narrowed = cov - (1.0 - within) * lam * np.outer(axis, axis)
    return [(float(e[i] / e.sum()), float(offsets[i]), mean + offsets[i] * math.sqrt(within * lam) * axis, narrowed)
            for i in range(N)]


def truth(job: tuple[np.ndarray, np.ndarray, float]) -> tuple[float, float]:
    from encounter_truth import NBody, line_hits
    from test_target_plane_probabilities import T_AIM

    mean, cov, mjd = job
    model = NBody(standard=True)
    options = dict(crossing_steps=4, window=(mjd, mjd + 0.25), own_discs=True)
    out = (line_hits(model, mean, cov, mjd, T_AIM, focus=96, **options),
           line_hits(model, mean, cov, mjd, T_AIM, focus=48, **options))
    model.close()
    return out


def main() -> None:
    row = json.loads((ROOT / "tests" / "cases" / "well_pass_impacts.json").read_text())[ROW]
    x0 = np.array([float.fromhex(x) for x in row["state"]])
    cov = np.array([float.fromhex(x) for x in row["covariance"]]).reshape(6, 6)
    mjd = row["mjd"]
    components = []
    mean = x0
    for level in range(LEVELS):
        parts = split(mean, cov)
        components += [dict(level=level, offset=o, weight=w, mean=m, cov=c) for w, o, m, c in parts]
        _, _, mean, cov = parts[N // 2]
    jobs = [(x0, np.array([float.fromhex(x) for x in row["covariance"]]).reshape(6, 6), mjd)]
    jobs += [(c["mean"], c["cov"], mjd) for c in components]
    with ProcessPoolExecutor(max_workers=2) as pool:
        results = list(pool.map(truth, jobs))
    out = {"row": ROW, "mjd": mjd, "parent": {"standard": row["standard"], "truth": results[0][0],
                                             "coarse": results[0][1]}, "components": []}
    for c, (fine, coarse) in zip(components, results[1:]):
        out["components"].append({"level": c["level"], "offset": c["offset"], "weight": c["weight"],
                                  "mean": [float(x).hex() for x in c["mean"]],
                                  "covariance": [float(x).hex() for x in np.ravel(c["cov"])],
                                  "truth": fine, "coarse": coarse})
        print(c["level"], c["offset"], f"{fine:.6g} ({coarse:.6g})", flush=True)
    OUT.write_text(json.dumps(out, indent=1) + "\n")


if __name__ == "__main__":
    main()
