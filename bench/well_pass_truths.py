"""The references of tests/test_well_pass_impacts.py: slow Earth passes
(v_inf 2 km/s) started inside the Earth's well a few hours before periapsis,
9, 3.3 and 2.2 Earth radii from its centre, with thin position spreads that
span the well's potential: near-limb tails, a line tangent to the limb and
lines across it. Computed apart from the engine.

Run from the repository root with the build's module (about two minutes a
row and tier on one core; a tier or rows may be named on the command line,
and the file keeps what other runs wrote):
    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python bench/well_pass_truths.py [slow] [basic|standard] [row ...]
It writes tests/cases/well_pass_impacts.json: per row its initial orbit
(barycentric ecliptic, AU and AU/day, at `mjd`, MJD TDB, hexadecimal
floats), its covariance and at each tier

- the reference, encounter_truth.line_hits: the Gaussian measure of the
  start deviations whose paths come within 6378.137 km of the Earth's
  centre, mapped by scipy's DOP853 on DE421 along lines across the spread
  (point masses, the Sun's first post-Newtonian term, and at the standard
  tier the Earth's J2 to J4), each crossing of the surface refined along
  its line by four steps of the Illinois rule, on 32 lines and 96 more over
  the offsets whose lines hit; the same with 48 more beside it (their
  difference measures the quadrature's error);
- a check by direct runs where the probability is above 1e-2: 4,000 draws
  of the Gaussian flown by the same integrator, the fraction that hits and
  its binomial standard error.

The orbits are made as the thin spreads' (tests/test_target_plane_probabilities.py's
`encounter`, no lead): a geocentric hyperbola set on its approach line
`approach` Earth radii from the centre, the start that far along it.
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

from encounter_truth import EARTH_RADIUS_KM, NBody, line_hits  # noqa: E402

OUT = ROOT / "tests" / "cases" / "well_pass_impacts.json"
DRAWS = 4000

# name: b / R_eff, v_inf (km/s), sigma / R (major axis), major : minor,
# angle from the offset (deg; 90 is tangent to the limb), the approach
# line's distance (Earth radii): 8.6 puts the start 9.0 radii out, 2.8 at
# 3.3 and 1.65 at 2.2.
ROWS = {
    "tail 1 R at 75 deg from 9 R, b 1.035": (1.035, 2.0, 1.0, 100.0, 75.0, 8.6),
    "tail 1 R at 75 deg from 9 R, b 1.045": (1.045, 2.0, 1.0, 100.0, 75.0, 8.6),
    "tail 1 R at 75 deg from 9 R, b 1.055": (1.055, 2.0, 1.0, 100.0, 75.0, 8.6),
    "tangent 3 R from 9 R": (1.0, 2.0, 3.0, 100.0, 90.0, 8.6),
    "10 R at 45 deg from 9 R": (1.0, 2.0, 10.0, 1000.0, 45.0, 8.6),
    "10 R at 45 deg from 3.3 R": (1.0, 2.0, 10.0, 1000.0, 45.0, 2.8),
    "10 R at 45 deg from 2.2 R": (1.0, 2.0, 10.0, 1000.0, 45.0, 1.65),
}

# Slower passes from deeper in the well (1.2 to 3 km/s, 2.3 to 3 radii out),
# where the conics of the states across the spread part two ways: their
# second order leaves a conditioning residual of 0.05 to 0.8, which the
# automatic method must take (tests/test_slow_well_impacts.py). Written to
# tests/cases/slow_well_impacts.json ("slow" on the command line). Their
# lines cover the offsets whose points come near their own focused discs
# (line_hits' `own_discs`): at 1.2 km/s the mean's disc is 9.4 Earth radii
# across and the states 9 sigmas out, at 7 km/s, have discs of 1.9, so the
# mean's disc calls the whole scan near. The six rows above 1.2 km/s were
# written by the scan on the mean's disc.
SLOW_OUT = ROOT / "tests" / "cases" / "slow_well_impacts.json"
SLOW_ROWS = {
    "tangent 3 R at 1.5 km/s from 2.3 R": (1.0, 1.5, 3.0, 100.0, 90.0, 1.7),
    "tangent 3 R at 3 km/s from 3.0 R": (1.0, 3.0, 3.0, 100.0, 90.0, 2.5),
    "tangent 3 R at 1.5 km/s from 2.3 R, b 1.02": (1.02, 1.5, 3.0, 100.0, 90.0, 1.7),
    "tangent 3 R at 3 km/s from 3.0 R, b 1.02": (1.02, 3.0, 3.0, 100.0, 90.0, 2.5),
    "tail 1 R at 2.5 km/s from 2.6 R, b 1.046": (1.046, 2.5, 1.0, 100.0, 75.0, 2.0),
    "tail 1 R at 2.5 km/s from 2.6 R, b 1.05": (1.05, 2.5, 1.0, 100.0, 75.0, 2.0),
    "tail 1 R at 1.2 km/s from 2.6 R, b 1.04": (1.04, 1.2, 1.0, 100.0, 75.0, 2.0),
    "tail 1 R at 1.2 km/s from 2.6 R, b 1.045": (1.045, 1.2, 1.0, 100.0, 75.0, 2.0),
}


def direct_runs(model: NBody, x0: np.ndarray, cov: np.ndarray, t0: float, seed: int = 1) -> tuple[float, float]:
    """The fraction of DRAWS Gaussian draws whose paths hit within a day,
    and its standard error."""
    rng = np.random.default_rng(seed)
    draws = x0 + rng.multivariate_normal(np.zeros(6), cov, size=DRAWS, method="eigh")
    model.tabulate(t0, t0 + 1.0)
    least = model.least_distances(draws, t0, t0, t0 + 0.5)
    p = float(np.mean(least < EARTH_RADIUS_KM))
    return p, math.sqrt(max(p * (1.0 - p), 1.0 / DRAWS) / DRAWS)


def main() -> None:
    import vornalis_module
    from test_target_plane_probabilities import T_AIM, body_state, encounter

    args = sys.argv[1:]
    rows, out = (SLOW_ROWS, SLOW_OUT) if "slow" in args else (ROWS, OUT)
    tiers = [a for a in args if a in ("basic", "standard")] or ["basic", "standard"]
    names = [a for a in args if a in rows] or list(rows)
    rs = vornalis_module.load_initialised()
    earth, moon = body_state(rs, 399, T_AIM), body_state(rs, 301, T_AIM)
    sideways = np.cross((moon - earth)[:3], [0.0, 0.0, 1.0])
    approach = sideways + np.array([0.0, 0.0, 0.3 * np.linalg.norm(sideways)])
    for name in names:
        b, v_inf, sigma_r, ratio, angle, distance = rows[name]
        orbit, *_ = encounter(rs, 399, b, v_inf, sigma_r, ratio, angle, approach, lead=0.0,
                              approach_km=distance * EARTH_RADIUS_KM)
        start = np.linalg.norm((orbit["state"] - earth)[:3]) * 149597870.7 / EARTH_RADIUS_KM
        record = {"case": [b, v_inf, sigma_r, ratio, angle, distance], "start_radii": start, "mjd": orbit["mjd"],
                  "state": [float(x).hex() for x in orbit["state"]],
                  "covariance": [float(x).hex() for x in np.ravel(orbit["cov"])]}
        for tier in tiers:
            model = NBody(standard=tier == "standard")
            x0, cov = orbit["state"], orbit["cov"]
            scan = {"own_discs": True} if rows is SLOW_ROWS else {}
            record[tier] = line_hits(model, x0, cov, orbit["mjd"], T_AIM, crossing_steps=4, focus=96, **scan)
            record[tier + "_coarse"] = line_hits(model, x0, cov, orbit["mjd"], T_AIM, crossing_steps=4, focus=48,
                                                 **scan)
            if record[tier] > 1e-2:
                record[tier + "_direct"] = direct_runs(model, x0, cov, orbit["mjd"])
            model.close()
            print(name, f"{start:.2f} R", tier, {k: v for k, v in record.items() if k.startswith(tier)}, flush=True)
        with open(out.with_suffix(".lock"), "w") as lock:  # runs of the two tiers side by side
            fcntl.flock(lock, fcntl.LOCK_EX)
            results = json.loads(out.read_text()) if out.exists() else {}
            results[name] = {**results.get(name, {}), **record}
            out.write_text(json.dumps(results, indent=1) + "\n")


if __name__ == "__main__":
    main()
