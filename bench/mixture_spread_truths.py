"""The references of tests/test_mixture_spreads.py: thin spreads whose map to
an Earth pass bends, started inside the Earth's well or days before the
pass, and the Gaussian measure of their start deviations that hit, computed
apart from the engine.

Run from the repository root with the build's module (some minutes):
    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python bench/mixture_spread_truths.py
It writes tests/cases/mixture_spreads.json: per row its initial orbit
(barycentric ecliptic, AU and AU/day, at `mjd`, MJD TDB), its covariance and
the reference at the basic tier and at the standard tier (the Earth's J2 to
J4), by encounter_truth.line_hits: lines across the spread mapped by the
independent integrator, their crossings of the surface, each refined along
its line by four steps of the Illinois rule, the measure of the hit
intervals in closed form, and 96 lines more over the offsets whose lines
hit, with the same on 48 more stored beside it (`<tier>_coarse`, their
difference the quadrature's error). The orbits are made as
tests/test_thin_spread_impacts.py makes its own (the module runs a start
with a lead back from its approach line), and stored, so that the test
reads them without the module's own run.
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from encounter_truth import NBody, line_hits  # noqa: E402

OUT = ROOT / "tests" / "cases" / "mixture_spreads.json"
EARTH_RADIUS_KM = 6378.137

# name: b / R_eff, v_inf (km/s), sigma / R (major axis), major : minor,
# angle from the offset (deg; 90 is tangent to the limb), lead (days from
# the start to the approach line), the approach line's distance (km).
ROWS = {
    # Inside the well, 2 hours before periapsis: the line's side components
    # meet the disc a width or more off their means.
    "tangent 3 R from 8 R": (1.0, 5.0, 3.0, 100.0, 90.0, 0.0, 8.0 * EARTH_RADIUS_KM),
    "10 R at 45 deg from 8 R": (1.0, 5.0, 10.0, 1000.0, 45.0, 0.0, 8.0 * EARTH_RADIUS_KM),
    # A line 30 R long passing 1.15 focused radii out a day before
    # its pass, its bend bringing a short piece of it across the limb.
    "a day before, 1.15 radii out": (1.15, 3.0, 30.0, 1000.0, 60.0, 1.0, 100000.0),
    # A line 100 R long a day before its pass whose bend brings its tail,
    # 4.8 sigmas out, across the limb (p near 1e-6): the automatic method
    # mixes it (nonlinearity 24).
    "a 1e-6 tail a day before": (1.3, 3.0, 100.0, 3000.0, 52.5, 1.0, 100000.0),
}


def main() -> None:
    import vornalis_module
    from test_target_plane_probabilities import T_AIM, encounter, body_state

    rs = vornalis_module.load_initialised()
    earth, moon = body_state(rs, 399, T_AIM), body_state(rs, 301, T_AIM)
    sideways = np.cross((moon - earth)[:3], [0.0, 0.0, 1.0])
    approach = sideways + np.array([0.0, 0.0, 0.3 * np.linalg.norm(sideways)])
    names = sys.argv[1:] or list(ROWS)
    results = json.loads(OUT.read_text()) if OUT.exists() else {}
    for name in names:
        b, v_inf, sigma_r, ratio, angle, lead, distance = ROWS[name]
        orbit, *_ = encounter(rs, 399, b, v_inf, sigma_r, ratio, angle, approach, lead=lead, approach_km=distance)
        record = {"mjd": orbit["mjd"], "state": [float(x).hex() for x in orbit["state"]],
                  "covariance": [float(x).hex() for x in np.ravel(orbit["cov"])], "t_aim": T_AIM}
        for tier, standard in (("basic", False), ("standard", True)):
            model = NBody(standard=standard)
            record[tier] = line_hits(model, orbit["state"], orbit["cov"], orbit["mjd"], T_AIM,
                                     crossing_steps=4, focus=96)
            record[tier + "_coarse"] = line_hits(model, orbit["state"], orbit["cov"], orbit["mjd"], T_AIM,
                                                 crossing_steps=4, focus=48)
            model.close()
        print(name, json.dumps({k: v for k, v in record.items() if k.startswith(("basic", "standard"))}), flush=True)
        results = json.loads(OUT.read_text()) if OUT.exists() else {}
        results[name] = record
        OUT.write_text(json.dumps(results, indent=1) + "\n")


if __name__ == "__main__":
    main()
