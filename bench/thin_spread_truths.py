"""The independent references of Gaussian impact probabilities on thin
spreads whose map to the pass bends: the figures that
tests/test_thin_spread_impacts.py holds the engine's answers to.

Run from the repository root with the build's module (about ten minutes of
processor time a tier; a tier may be named on the command line, and runs of
the two tiers side by side fill one file):
    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python bench/thin_spread_truths.py [basic|standard]
It builds each case's orbit (CASES below) with the engine, as the target-plane
tests build theirs, and writes into tests/cases/thin_spread_impacts.json the
case, the orbit and its covariance (hexadecimal floats) and the reference
probability of an Earth impact at the basic and at the standard tier, with
a coarser quadrature of it beside (`<tier>_coarse`, their difference the
quadrature's error).

Passes by the Earth at 3 and 5 km/s whose start spreads along a line 3 to
30 Earth radii long and 100 to 1000 times thinner, tangent to the limb or
across it: the target-plane point bends across the spread by far more than
its width, while the part of the line that meets the disc is short and
straight. The reference is the Gaussian measure of the start deviations
that hit, mapped by the independent integrator of encounter_truth.py
(scipy's DOP853; lines across the spread, their crossings of the surface
refined along each line by four steps of the Illinois rule, the measure of
the hit intervals in closed form; 32 lines and 96 more over the offsets
whose lines hit, the coarser quadrature 48 more), at the basic tier and at
the standard tier (the Earth's J2 to J4) apart. Crossings interpolated
between points 0.9 sigmas apart put these references 0.4 to 2.2 % off.
"""

from __future__ import annotations

import fcntl
import json
import math
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import vornalis_module  # noqa: E402
from encounter_truth import NBody, line_hits  # noqa: E402
from test_target_plane_probabilities import AU_KM, RADIUS, T_AIM, body_state, encounter  # noqa: E402

OUT = ROOT / "tests" / "cases" / "thin_spread_impacts.json"
EARTH_POLE = np.array([0.0, 0.3977771559319137, 0.9174820620691818])  # ICRF's z in the ecliptic frame

# b / R_eff, v_inf (km/s), sigma / R (major axis), major : minor, angle from
# the offset (deg; 90 is tangent to the limb), lead (days from the start to
# the approach line), the approach line's distance (km), a pass over the pole,
# and the start's mean moved along the major axis away from the Earth (R).
CASES = [
    (1.0, 3.0, 30.0, 1000.0, 90.0, 2.0, 100000.0, False, 0.0),
    (1.0, 3.0, 30.0, 1000.0, 90.0, 10.0, 100000.0, False, 0.0),
    (1.0, 3.0, 30.0, 1000.0, 90.0, 10.0, 100000.0, True, 0.0),
    (1.2, 3.0, 30.0, 1000.0, 60.0, 2.0, 100000.0, False, 0.0),  # the tail: p ~ 1e-8
    (1.0, 5.0, 3.0, 100.0, 90.0, 0.0, 8.0 * RADIUS[399], False, 0.0),  # from 8.2 R, 2 hours before the pass
    (1.0, 5.0, 10.0, 1000.0, 45.0, 0.0, 8.0 * RADIUS[399], False, 0.0),
    # The same spread's side away from the Earth: a start 13 R out, beyond the
    # reach of the Earth's field, whose spread runs across the well to 2 R of
    # the centre; the hits' v_inf (5.0 km/s) lies far from the mean's (5.5).
    (1.0, 5.0, 8.74, 874.0, 45.0, 0.0, 8.0 * RADIUS[399], False, 8.74),
]


def orbits(rs) -> list[dict]:
    """Each case's orbit (barycentric ecliptic, AU and AU/day) and covariance."""
    earth, moon = body_state(rs, 399, T_AIM), body_state(rs, 301, T_AIM)
    sideways = np.cross((moon - earth)[:3], [0.0, 0.0, 1.0])
    approach = sideways + np.array([0.0, 0.0, 0.3 * np.linalg.norm(sideways)])
    out = []
    for b, v_inf, sigma_r, ratio, angle, lead, distance, polar, shift in CASES:
        orbit, *_ = encounter(rs, 399, b, v_inf, sigma_r, ratio, angle, approach, lead=lead,
                              approach_km=distance, offset_direction=EARTH_POLE if polar else None)
        if shift:
            major = np.linalg.eigh(orbit["cov"][:3, :3])[1][:, -1]
            away = orbit["state"][:3] - body_state(rs, 399, orbit["mjd"])[:3]
            orbit["state"][:3] += math.copysign(shift * RADIUS[399] / AU_KM, major @ away) * major
        out.append(orbit)
    return out


def layout(aim: float, rows: list[dict]) -> str:
    """The file's text: one case a line."""
    lines = ",\n".join("  " + json.dumps(row) for row in rows)
    return f'{{"aim_mjd_tdb": {json.dumps(aim)}, "cases": [\n{lines}\n]}}\n'


def main() -> None:
    tiers = [a for a in sys.argv[1:] if a in ("basic", "standard")] or ["basic", "standard"]
    built = orbits(vornalis_module.load_initialised())
    rows = [{"case": list(case), "mjd": float(o["mjd"]).hex(), "state": [float(x).hex() for x in o["state"]],
             "covariance": [float(x).hex() for x in np.ravel(o["cov"])]} for case, o in zip(CASES, built)]
    for tier in tiers:
        model = NBody(standard=tier == "standard")
        for row, o in zip(rows, built):
            row[tier] = line_hits(model, o["state"], o["cov"], o["mjd"], T_AIM, crossing_steps=4, focus=96)
            row[tier + "_coarse"] = line_hits(model, o["state"], o["cov"], o["mjd"], T_AIM, crossing_steps=4, focus=48)
            print(row["case"][:6], tier, row[tier], row[tier + "_coarse"], flush=True)
        model.close()
    with open(OUT.with_suffix(".lock"), "w") as lock:  # runs of the two tiers side by side
        fcntl.flock(lock, fcntl.LOCK_EX)
        old = json.loads(OUT.read_text())["cases"] if OUT.exists() else []
        for row, before in zip(rows, old):
            if all(before[k] == row[k] for k in ("case", "mjd", "state", "covariance")):
                row.update({k: v for k, v in before.items() if k not in row})
        OUT.write_text(layout(T_AIM, rows))


if __name__ == "__main__":
    main()
