"""The automatic method's mixture on thin spreads whose map to an Earth pass
bends: started inside the Earth's well two hours before the pass (8.2 Earth
radii out), or a day before it, lines 3 to 100 Earth radii long and 100 to
3000 times thinner, tangent to the limb or across it, and a tail: a line 100
radii long whose bend brings it across the limb 4.8 sigmas out (p 8.6e-7,
nonlinearity 24).

The orbits and their references are those of bench/mixture_spread_truths.py,
which wrote tests/cases/mixture_spreads.json: the Gaussian measure of the
start deviations that hit, by the independent integrator of
encounter_truth.py, at the basic and at the standard tier, with refined
crossings and a coarser quadrature stored beside it (their difference, 1e-5
to 7e-4 of it, the reference's error). The automatic answer of `_propagate`
at both tiers and of the export, and the mixture forced through the export
(the automatic method with its mixture threshold lowered to 1 and 0.3,
three and five levels of three components), must lie within 5 % of it (plus
three of its errors), and wherever the record mixes, no further from it
than the same record's second order beyond what the reference's errors can
tell (impact_scene.further_than_second_order). Each component answers for
what its own Gaussian carries near the Earth; read about its own mean, a
side component of the tangent line, whose hits lie one of its widths off,
read 0.79 of its own reference and the mixture stopped at 0.932. Summed by
weight alone, components exact for their own Gaussians would carry the
split's own error, a percent beside second order's tenths here
(measurements.md).
"""

from __future__ import annotations

import json
import math
from pathlib import Path

import numpy as np
import pytest

from impact_scene import further_than_second_order
from test_module_impacts import call, propagate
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


def reference(name: str, tier: int) -> tuple[float, float]:
    """The row's reference at the tier and its quadrature's error (its
    difference from the coarser quadrature stored beside it)."""
    key = "basic" if tier == 1 else "standard"
    truth = CASES[name][key]
    return truth, abs(truth - CASES[name][key + "_coarse"])


def check(name: str, label: str, value: float, tier: int) -> str | None:
    """The line of an answer further than TOLERANCE from the reference, plus
    three of the reference's quadrature errors."""
    truth, error = reference(name, tier)
    line = f"{name}, {label}: {value:.5g} against {truth:.5g} ({value / truth - 1.0:+.1%})"
    print(line)
    return line if not abs(value - truth) <= TOLERANCE * truth + 3.0 * error else None


def closer(name: str, label: str, record: dict, tier: int) -> str | None:
    """The line of a record whose mixture lies further from the reference
    than its second order (see impact_scene.further_than_second_order)."""
    return further_than_second_order(f"{name}, {label}", record["ip_agm"], record["ip_second_order"],
                                     *reference(name, tier))


def test_the_automatic_answer_on_bent_thin_spreads(rs, lib_context):
    """The automatic method (its own thresholds: it mixes the 10 R line,
    nonlinearity 45, and the tail, 24, and keeps second order on the others) through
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
            if not math.isnan(ev["ip_agm"][k]):
                failures.append(closer(name, f"tier {tier} automatic",
                                       {key: ev[key][k] for key in ("ip_agm", "ip_second_order")}, tier))
        earth = forced_mixture(lib, context, orbit(name), end(name), 10.0, 3)
        value = next(x for x in (earth["ip_agm"], earth["ip_second_order"]) if not math.isnan(x))
        failures.append(check(name, "export automatic", value, 2))
        if not math.isnan(earth["ip_agm"]):
            failures.append(closer(name, "export automatic", earth, 2))
    failures = [line for line in failures if line]
    assert not failures, failures


@pytest.mark.parametrize("threshold, depth", [(1.0, 3), (1.0, 5), (0.3, 5)])
def test_the_forced_mixture_on_bent_thin_spreads(lib_context, threshold, depth):
    """The mixture forced through the export, every row mixed: it does not
    drift from the reference as the depth grows, nor from second order's
    closeness to it."""
    lib, context = lib_context
    failures = []
    for name in NAMES:
        earth = forced_mixture(lib, context, orbit(name), end(name), threshold, depth)
        assert not math.isnan(earth["ip_agm"]), (name, earth)
        label = f"export, mixture at threshold {threshold}, depth {depth}"
        failures += [check(name, label, earth["ip_agm"], 2), closer(name, label, earth, 2)]
    failures = [line for line in failures if line]
    assert not failures, failures


def test_the_bend_second_order_leaves(rs):
    """`_compute_impact_probabilities` reads, with each second-order
    probability, the nonlinearity index of the bend its conditioning on one
    direction leaves. Each thin line bends along itself: no more than twice
    the 0.01 that the share of the line kept out of the conditioning is
    chosen to bend, whatever the whole map's nonlinearity (2.2 to 45). A round
    spread of 3 R (1-sigma) from the tangent line's start bends alike across
    both axes of the plane, and conditioning on one of two equal bends leaves
    1/sqrt(2) of the whole (measured 0.719). Linear records carry none."""
    tangent = "tangent 3 R from 8 R"
    radius_au = 6378.137 / 149597870.7
    round_spread = np.diag([(3.0 * radius_au) ** 2] * 3 + [1e-12] * 3)
    scenes = [(name, orbit(name), end(name)) for name in NAMES]
    scenes.append(("round 3 R from 8 R", orbit(tangent) | {"cov": round_spread}, end(tangent)))
    for name, o, t in scenes:
        ip = call(rs._compute_impact_probabilities, [o], t, [0, 1])
        (linear,) = [k for k, tag in enumerate(ip["method_tag"]) if tag == 0 and ip["body"][k] == "Earth"]
        (second,) = [k for k, tag in enumerate(ip["method_tag"]) if tag == 1 and ip["body"][k] == "Earth"]
        residual, whole = ip["conditioning_residual"][second], ip["nonlinearity"][second]
        print(f"{name}: residual {residual:.4g}, nonlinearity {whole:.4g}")
        assert math.isnan(ip["conditioning_residual"][linear]), name
        if name.startswith("round"):
            assert abs(residual / whole - 1.0 / math.sqrt(2.0)) <= 0.05, (name, residual, whole)
        else:
            assert 0.0 < residual <= 0.02 and whole >= 2.0, (name, residual, whole)
