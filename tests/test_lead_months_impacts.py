"""The automatic method on orbits fitted to short arcs months to years
before an Earth pass, their covariances scaled until the line of variations
bends across itself by tens to hundreds of its widths (nonlinearity index 14
to 420): the regime where a mixture of three components a level barely
narrows the line and each level can agree with the one above it without
either holding, and where a refinement can move second order away from an
answer that holds.

The orbits and their references are those of bench/lead_months_truths.py,
which wrote tests/cases/lead_months_impacts.json: the fitted Gaussians of a
5-day arc of nine rows 7.5 months before a 3 km/s pass, of 3-day arcs a
year before 20 km/s passes and of a 20-day arc 1.6 years before an 8 km/s
pass, scaled, and the probability of an Earth impact of each by a screened
N-body Monte Carlo at the standard tier, its screen checked by draws outside
it. The automatic answer of `_propagate` and of the export must lie within 3
standard errors of the reference plus 5 % of it, or, where the method's
budget ends before its refinements agree, its record's `ip_agm_error` must
cover how far it lies.
"""

from __future__ import annotations

import json
import math
from pathlib import Path

import numpy as np
import pytest

from impact_scene import automatic_answer
from test_module_impacts import arrays, propagate
from test_short_arc_impacts import forced_mixture

pytestmark = pytest.mark.xdist_group("lead_months")
CASES = json.loads((Path(__file__).parent / "cases" / "lead_months_impacts.json").read_text())
ROWS = sorted(CASES["rows"])


def orbit(name: str) -> dict:
    row = CASES["rows"][name]
    arc = CASES["arcs"][row["arc"]]
    cov = row["covariance_scale"] * np.array([float.fromhex(x) for x in arc["covariance"]]).reshape(6, 6)
    return {"state": np.array([float.fromhex(x) for x in arc["mean"]]), "mjd": arc["epoch"], "cov": cov}


def end(name: str) -> float:
    return CASES["arcs"][CASES["rows"][name]["arc"]]["t_pass"] + 30.0


def outside(label: str, answer: float, error: float, ref: dict) -> str | None:
    """The line of an answer further from the reference than 3 of its
    standard errors plus 5 % and than its own stated error allows."""
    gap = abs(answer - ref["p"])
    line = (f"{label}: {answer:.4g} against {ref['p']:.4g} +- {ref['se']:.2g} ({answer / ref['p'] - 1.0:+.1%}), "
            f"its error {error:.2g}")
    print(line)
    allowed = 3.0 * ref["se"] + 0.05 * ref["p"]
    covered = not math.isnan(error) and gap <= 3.0 * ref["se"] + error
    return None if gap <= allowed or covered else line


def further(label: str, answer: float, second: float, ref: dict) -> str | None:
    """The line of a refinement measurably further from the reference than
    the second order it refines: by more than twice the reference's standard
    error, the resolution of that comparison (moving the reference by one
    standard error moves the difference of the two distances by up to
    two)."""
    if abs(answer - ref["p"]) <= abs(second - ref["p"]) + 2.0 * ref["se"]:
        return None
    return (f"{label}: {answer:.4g} further from {ref['p']:.4g} +- {ref['se']:.2g} than second order's "
            f"{second:.4g}")


# (row, the paths its automatic answer is read through): the export on
# every row, `_propagate` where the answer is dearest to get right. On the
# fit's own Gaussian (slow_months_x1, nonlinearity 93) second order lies
# 21 % above its reference while the first split moves it by 0.9 %. A year
# before a 20 km/s pass, linear reads 0.47 to 0.89 of the reference on the
# fits of fast_year_bent and fast_year_head_on (nonlinearity 18 to 71) and
# second order 0.91 to 1.00; on fast_year_offset x 3 (nonlinearity 38)
# linear reads 1.22 and second order 1.11. fast_year x 10 and x 30
# (nonlinearity 14 and 24) and deep_lead, a 20-day arc 1.6 years before an
# 8 km/s pass (nonlinearity 17, and 122 scaled by 50), read within 5 % at
# every order: there a refinement must move nothing that holds.
PATHS = [("slow_months_x1", ("_propagate", "export")), ("slow_months_x10", ("_propagate", "export")),
         ("slow_months_x20", ("export",)), ("fast_year_x10", ("export",)), ("fast_year_x30", ("_propagate", "export")),
         ("fast_year_bent_x1", ("_propagate", "export")), ("fast_year_bent_x10", ("export",)),
         ("fast_year_head_on_x1", ("_propagate", "export")), ("fast_year_head_on_x3", ("export",)),
         ("fast_year_offset_x3", ("_propagate", "export")), ("deep_lead_x1", ("export",)),
         ("deep_lead_x50", ("export",))]


def earth_row(rs, name: str, path: str) -> tuple[float, float, float]:
    """The automatic answer of the row's Earth record, its `ip_agm_error`
    and the record's second-order answer."""
    o = orbit(name)
    if path == "_propagate":
        ev = propagate(rs, [o], end(name), 4, 2)["events"]
        (k,) = [k for k, kind in enumerate(ev["event_types"])
                if kind == "possible_impact" and ev["bodies"][k] == "Earth"]
    else:
        ev = rs._compute_impact_probabilities(end_mjd_tdb=end(name), method_tags=[4], body_filter_naif=[399],
                                              **arrays([o]))
        k = 0
    answer = automatic_answer(ev["ip_linear"][k], ev["ip_second_order"][k], ev["ip_agm"][k])
    return answer, ev["ip_agm_error"][k], ev["ip_second_order"][k]


@pytest.mark.parametrize("name, paths", [pytest.param(n, p, id=n) for n, p in PATHS])
def test_the_automatic_answer_reaches_the_reference_or_says_how_far(rs, name, paths):
    """Where the mixture's levels agree with each other or with second order
    without either holding, the engine's own runs decide: the answer lies
    within 3 standard errors plus 5 % of the reference, or its error reaches
    it, and it lies no further from the reference than the second order it
    refines."""
    ref = CASES["rows"][name]["standard"]
    failures = []
    for path in paths:
        answer, error, second = earth_row(rs, name, path)
        failures += [outside(f"{name} {path}", answer, error, ref), further(f"{name} {path}", answer, second, ref)]
    failures = [line for line in failures if line]
    assert not failures, failures


def test_a_mixture_stopped_by_its_depth_says_how_far_it_may_be(lib_context):
    """The mixture forced one level deep (threshold 10, three components)
    moves second order by 5 % and can go no deeper: the record's answer and
    its `ip_agm_error` must still reach the reference (the level's own change
    alone would put 4.76e-6 +- 0.14e-6 against 3.14e-6 +- 0.20e-6), and the
    error must show that the answer is not converged (above 2 % of it)."""
    lib, context = lib_context
    name = "slow_months_x10"
    earth = forced_mixture(lib, context, orbit(name), end(name), 10.0, 1)
    ref = CASES["rows"][name]["standard"]
    assert earth["ip_agm_error"] > 0.02 * earth["ip_agm"], earth
    line = outside(f"{name} export, depth 1", earth["ip_agm"], earth["ip_agm_error"], ref)
    assert line is None, line
