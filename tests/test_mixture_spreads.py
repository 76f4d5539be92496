"""The automatic method's mixture on thin spreads whose map to an Earth pass
bends: started inside the Earth's well two hours before the pass (8.2 Earth
radii out), or a day before it, lines 3 to 30 Earth radii long and 100 to
1000 times thinner, tangent to the limb or across it.

The orbits and their references are those of bench/mixture_spread_truths.py,
which wrote tests/cases/mixture_spreads.json: the Gaussian measure of the
start deviations that hit, by the independent integrator of
encounter_truth.py, at the basic and at the standard tier (to its own
quadrature within 1 %). The automatic answer of `_propagate` at both tiers
and of the export, and the mixture forced through the export (the automatic
method with its mixture threshold lowered to 1 and 0.3, three and five
levels of three components), must lie within 5 % of it. Each component
answers for what its own Gaussian carries near the Earth; read about its own
mean, a side component of the tangent line, whose hits lie one of its widths
off, read 0.79 of its own reference and the mixture stopped at 0.932.
"""

from __future__ import annotations

import json
import math
from pathlib import Path

import numpy as np
import pytest

from test_module_impacts import propagate
from test_short_arc_impacts import forced_mixture

# The tests share one costly fixture: one worker runs them all.
pytestmark = pytest.mark.xdist_group("mixture_spreads")
CASES = json.loads((Path(__file__).parent / "cases" / "mixture_spreads.json").read_text())
NAMES = sorted(CASES)
TOLERANCE = 0.05


def orbit(name: str) -> dict:
    c = CASES[name]
    return {"state": np.array([float.fromhex(x) for x in c["state"]]), "mjd": c["mjd"],
            "cov": np.array([float.fromhex(x) for x in c["covariance"]]).reshape(6, 6)}


def end(name: str) -> float:
    return CASES[name]["t_aim"] + 1.0  # past the pass


def check(name: str, label: str, value: float, tier: int) -> str | None:
    truth = CASES[name]["basic" if tier == 1 else "standard"]
    line = f"{name}, {label}: {value:.5g} against {truth:.5g} ({value / truth - 1.0:+.1%})"
    print(line)
    return line if not abs(value - truth) <= TOLERANCE * truth else None


def test_the_automatic_answer_on_bent_thin_spreads(rs, lib_context):
    """The automatic method (its own thresholds: it mixes the 10 R line,
    nonlinearity 45, and keeps second order on the others) through
    `_propagate` at both tiers and through the export."""
    lib, context = lib_context
    failures = []
    for name in NAMES:
        for tier in (1, 2):
            ev = propagate(rs, [orbit(name)], end(name), 4, tier)["events"]
            (k,) = [k for k, kind in enumerate(ev["event_types"])
                    if kind == "possible_impact" and ev["bodies"][k] == "Earth"]
            value = next(x for x in (ev["ip_agm"][k], ev["ip_second_order"][k], ev["ip_linear"][k])
                         if not math.isnan(x))
            failures.append(check(name, f"tier {tier} automatic", value, tier))
        earth = forced_mixture(lib, context, orbit(name), end(name), 10.0, 3)
        value = next(x for x in (earth["ip_agm"], earth["ip_second_order"]) if not math.isnan(x))
        failures.append(check(name, "export automatic", value, 2))
    failures = [line for line in failures if line]
    assert not failures, failures


@pytest.mark.parametrize("threshold, depth", [(1.0, 3), (1.0, 5), (0.3, 5)])
def test_the_forced_mixture_on_bent_thin_spreads(lib_context, threshold, depth):
    """The mixture forced through the export, every row mixed: it does not
    drift from the reference as the depth grows."""
    lib, context = lib_context
    failures = []
    for name in NAMES:
        earth = forced_mixture(lib, context, orbit(name), end(name), threshold, depth)
        assert not math.isnan(earth["ip_agm"]), (name, earth)
        failures.append(check(name, f"export, mixture at threshold {threshold}, depth {depth}", earth["ip_agm"], 2))
    failures = [line for line in failures if line]
    assert not failures, failures
