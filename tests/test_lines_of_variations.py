"""The automatic method on a fitted line of variations whose states pass the
Earth over days: a 4-day arc of nine rows on three nights, fitted on
noise-free astrometry five months before a 3.5 km/s pass, its covariance
scaled by 20 and by 30 (nonlinearity 13.8 and 20.6). Along such a line the
states that hit strike the Earth from about three days before the nominal
encounter to two after it, and the line bends through the target plane as
their epoch moves: second order reads 0.04 to 0.06 of the truth there and
the mixture's levels little more, so the answer is the engine's own draws'.

The orbits and their truths come from tests/cases/lines_of_variations_truths.json
(its "about" says how each was made): the share of 420,000 and 520,000
draws flown by the engine's own plain propagation at the basic tier that
strike the Earth within six days of the encounter.
"""

from __future__ import annotations

import json
import math
from pathlib import Path

import numpy as np
import pytest

from test_module_impacts import propagate

pytestmark = pytest.mark.xdist_group("lines_of_variations")
CASES = json.loads((Path(__file__).parent / "cases" / "lines_of_variations_truths.json").read_text())["cases"]


def earth_record(rs, name: str) -> dict:
    """`_propagate`'s automatic Earth record of the case at the basic tier,
    run to six days past the encounter."""
    c = CASES[name]
    orbit = {"state": np.array(c["state"]), "mjd": c["epoch_mjd_tdb"], "cov": np.array(c["covariance"]), "frame": 0}
    ev = propagate(rs, [orbit], c["encounter_mjd_tdb"] + 6.0, 4, 1, frame="icrf")["events"]
    (k,) = [k for k, kind in enumerate(ev["event_types"]) if kind == "possible_impact" and ev["bodies"][k] == "Earth"]
    return {key: float(ev[key][k]) for key in ("ip_second_order", "ip_agm", "ip_agm_error", "agm_status")}


@pytest.mark.parametrize("name", sorted(CASES))
def test_the_automatic_answer_is_that_of_the_engines_own_runs(rs, name):
    """The answer lies within 3 of the truth's standard errors plus 5 % of
    it, or its `ip_agm_error` reaches the truth and stays below half the
    answer: where second order and the mixture read a tenth of the plain
    runs, the engine's draws about the hits decide, watched over the days
    in which the line's states strike the Earth. An error within half the
    answer is a bound, and the record says it was refined (1), not stopped
    by its budget (2)."""
    truth = CASES[name]["engine_plain_runs"]
    r = earth_record(rs, name)
    gap = abs(r["ip_agm"] - truth["p"])
    line = (f"{name}: {r['ip_agm']:.4g} +- {r['ip_agm_error']:.2g} against {truth['p']:.4g} +- {truth['se']:.2g} "
            f"(second order {r['ip_second_order']:.3g})")
    print(line)
    within = gap <= 3.0 * truth["se"] + 0.05 * truth["p"]
    covered = gap <= r["ip_agm_error"] and r["ip_agm_error"] < 0.5 * r["ip_agm"]
    assert within or covered, line
    assert not math.isnan(r["ip_agm_error"]) and r["ip_agm_error"] < 0.5 * r["ip_agm"], line
    assert r["agm_status"] == 1, (line, r["agm_status"])
