"""The references of impact probabilities on Earth passes where the Earth's
J2 to J4 decide a few percent: the figures that
tests/test_field_pass_impacts.py holds the engine's answers to, computed
apart from the engine.

Run from the repository root with the build's module (a few minutes a row
and tier on one core; a tier or rows may be named on the command line, and
the file keeps what other runs wrote):
    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python bench/field_pass_truths.py [basic|standard] [row ...]
It builds each row's start (ROWS below: a geocentric hyperbola set on its
approach line at the test scene's epoch and, for a lead, run back to its
start by the module's plain propagation, with a thin position spread across
the approach, as tests/test_target_plane_probabilities.py builds its
encounters) and writes the start, its covariance and the reference at both
tiers into tests/cases/field_pass_impacts.json.

The reference is encounter_truth.line_hits: the Gaussian measure of the
start deviations whose paths come within 6378.137 km of the Earth's centre,
mapped by scipy's DOP853 on DE421 along lines across the spread, under
point masses and the Sun's first post-Newtonian term, and at the standard
tier the Earth's J2 to J4 besides. Each crossing of the surface is refined
along its line by four steps of the Illinois rule, on 32 lines and 96 more
over the offsets whose lines hit (in a tail the hits lie on a few lines,
and interpolation between points 0.9 sigmas apart errs by percents there);
the same with 48 more is stored beside it (`<tier>_coarse`), their
difference the quadrature's error.
"""

from __future__ import annotations

import fcntl
import json
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import vornalis_module  # noqa: E402
from encounter_truth import NBody, line_hits  # noqa: E402
from test_target_plane_probabilities import T_AIM, body_state, encounter  # noqa: E402

OUT = Path(__file__).resolve().parent.parent / "tests" / "cases" / "field_pass_impacts.json"
# name: b / R_eff, v_inf (km/s), sigma / R along the major axis, major : minor,
# angle from the offset (deg; 90 is tangent to the limb), lead (days).
ROWS = {
    "2 km/s, 9 R x 0.03 R at 60 deg, 5 days": (1.186, 2.0, 9.0, 300.0, 60.0, 5.0),
    "7 km/s, 30 R x 0.01 R at 75 deg, 1 day": (1.057, 7.0, 30.0, 3000.0, 75.0, 1.0),
    "2 km/s, 30 R x 0.03 R tangent, 2 days": (1.0, 2.0, 30.0, 1000.0, 90.0, 2.0),
    "3 km/s, 10 R x 0.03 R at 80 deg, 3 days": (1.05, 3.0, 10.0, 300.0, 80.0, 3.0),
}


def approach_direction(rs) -> np.ndarray:
    """Sideways of the Earth-Moon line and 0.3 of that up, as the thin
    spreads' scene has it."""
    earth, moon = body_state(rs, 399, T_AIM), body_state(rs, 301, T_AIM)
    sideways = np.cross((moon - earth)[:3], [0.0, 0.0, 1.0])
    return sideways + np.array([0.0, 0.0, 0.3 * np.linalg.norm(sideways)])


def main() -> None:
    args = sys.argv[1:]
    tiers = [a for a in args if a in ("basic", "standard")] or ["basic", "standard"]
    names = [a for a in args if a in ROWS] or list(ROWS)
    rs = vornalis_module.load_initialised()
    approach = approach_direction(rs)
    for name in names:
        b, v_inf, sigma, ratio, angle, lead = ROWS[name]
        orbit, *_ = encounter(rs, 399, b, v_inf, sigma, ratio, angle, approach, lead=lead)
        row = {"name": name, "mjd": orbit["mjd"], "state": list(orbit["state"]),
               "cov": np.asarray(orbit["cov"]).ravel().tolist()}
        x0, cov = np.array(row["state"]), np.array(row["cov"]).reshape(6, 6)
        for tier in tiers:
            model = NBody(standard=tier == "standard")
            row[tier] = line_hits(model, x0, cov, row["mjd"], T_AIM, crossing_steps=4, focus=96)
            row[tier + "_coarse"] = line_hits(model, x0, cov, row["mjd"], T_AIM, crossing_steps=4, focus=48)
            model.close()
            print(name, tier, row[tier], row[tier + "_coarse"], flush=True)
        with open(OUT.with_suffix(".lock"), "w") as lock:  # runs of the two tiers side by side
            fcntl.flock(lock, fcntl.LOCK_EX)
            results = json.loads(OUT.read_text()) if OUT.exists() else {"aim_mjd": T_AIM, "rows": []}
            old = {r["name"]: r for r in results["rows"]}
            old[name] = {**old.get(name, {}), **row}
            results["rows"] = [old[n] for n in ROWS if n in old]
            OUT.write_text(json.dumps(results, indent=1) + "\n")


if __name__ == "__main__":
    main()
