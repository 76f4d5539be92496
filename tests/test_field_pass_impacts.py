"""Impact probabilities where the Earth's J2 to J4 decide a few percent:
thin spreads that reach the limb at 2, 3 and 7 km/s, a tangent line and
tails of 6e-9 to 1e-6, where the zonal terms move the least distance of the
paths that graze the surface by kilometres and the hit region with it.
Against references computed apart from the engine (bench/field_pass_truths.py,
kept in tests/cases/field_pass_impacts.json): the Gaussian measure of the
start deviations that hit, by scipy's DOP853 on DE421, with the zonal terms
at the standard tier and without them at the basic tier, 2.8 to 10 % apart
on these rows, each with a coarser quadrature of it beside (their
difference its error, below 1e-3). Each tier's answers lie within 2 % plus
three of those errors of the reference for the field it integrates: at the
standard tier the point is read where the way in crosses the field's
radius, and the field and the Sun's and the Moon's tides over the hours
from there to the periapsis of these slow passes move the edge of the disc
by kilometres.
"""

from __future__ import annotations

import json
import math
from pathlib import Path

import numpy as np
import pytest

from test_module_impacts import propagate

CASES = json.loads((Path(__file__).resolve().parent / "cases" / "field_pass_impacts.json").read_text())


def allowed(row: dict, truth: str) -> float:
    return 0.02 + 3.0 * abs(row[truth] - row[truth + "_coarse"]) / row[truth]


@pytest.mark.parametrize("tier, truth", [pytest.param(1, "basic", id="basic"),
                                         pytest.param(2, "standard", id="standard")])
def test_each_tier_follows_the_field_it_integrates(rs, tier, truth):
    orbits = [{"state": np.array(r["state"]), "mjd": r["mjd"], "cov": np.array(r["cov"]).reshape(6, 6)}
              for r in CASES["rows"]]
    ev = propagate(rs, orbits, CASES["aim_mjd"] + 1.0, 1, tier)["events"]
    records = {ev["orbit_ids"][k]: (ev["ip_linear"][k], ev["ip_second_order"][k])
               for k, kind in enumerate(ev["event_types"]) if kind == "possible_impact" and ev["bodies"][k] == "Earth"}
    failures = []
    for i, row in enumerate(CASES["rows"]):
        want = row[truth]
        assert abs(math.log(row["standard"] / row["basic"])) > 0.025, "the field decides a few percent here"
        for method, value in zip(("linear", "second order"), records[f"o{i}"]):
            line = f"{row['name']}, {method}: {value:.5g} against {want:.5g} ({value / want - 1.0:+.2%})"
            print(line)
            if not abs(value / want - 1.0) <= allowed(row, truth):
                failures.append(line)
    assert not failures, failures
