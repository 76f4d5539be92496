"""The automatic method on a pass whose map bends two ways: a slow Earth pass
(v_inf 2 km/s) started inside the Earth's well 9 Earth radii out, spread
along a line 10 radii long and 1000 times thinner at 45 degrees from the
offset, and across it by an Earth radius along the position direction that
leaves the two-body target-plane point unmoved to first order and bends it
across the line's thin axis most. Second order conditions on one direction
and takes the other bend by its moments: its record leaves a conditioning
residual of about 12 linear standard deviations, at or above the automatic
method's mixture threshold (10), and reads 5 % low. The automatic method
mixes there: `_propagate` at both tiers, `_compute_impact_probabilities`
and the export's tag 4 lie within 2 % plus three of the reference's
quadrature errors of the reference of the field they integrate (the
reference's own rule across the bend is within 0.3 %), and no further from
it than the record's second order beyond what those errors can tell
(impact_scene.further_than_second_order).

The orbit and its references are those of bench/two_bend_truths.py, kept in
tests/cases/two_bend_impacts.json: the Gaussian measure of the start
deviations whose paths hit, by scipy's DOP853 on DE421 at the basic tier
and with the Earth's J2 to J4 at the standard tier.
"""

from __future__ import annotations

import json
import math
from pathlib import Path

import numpy as np

from impact_scene import automatic_answer, further_than_second_order
from test_module_impacts import call, propagate
from test_short_arc_impacts import forced_mixture

CASE = json.loads((Path(__file__).resolve().parent / "cases" / "two_bend_impacts.json").read_text())
ORBIT = {"state": np.array([float.fromhex(x) for x in CASE["state"]]), "mjd": CASE["mjd"],
         "cov": np.array([float.fromhex(x) for x in CASE["covariance"]]).reshape(6, 6)}
END = CASE["t_aim"] + 1.0  # past the pass
TOLERANCE = 0.02
AUTOMATIC_MIXTURE_THRESHOLD = 10.0


def reference(tier: int) -> tuple[float, float]:
    """The reference at the tier and its quadrature's error."""
    key = "basic" if tier == 1 else "standard"
    return CASE[key], abs(CASE[key] - CASE[key + "_coarse"])


def misses(label: str, record: dict, tier: int) -> list[str | None]:
    """The lines of an automatic answer further than TOLERANCE plus three
    quadrature errors from the reference, or further from it than the
    record's second order."""
    truth, error = reference(tier)
    value = automatic_answer(record["ip_linear"], record["ip_second_order"], record["ip_agm"])
    line = (f"{label}: automatic {value:.5g} against {truth:.5g} ({value / truth - 1.0:+.2%}), second order "
            f"{record['ip_second_order'] / truth - 1.0:+.2%}")
    print(line)
    out = [None if abs(value - truth) <= TOLERANCE * truth + 3.0 * error else line]
    if math.isnan(record["ip_agm"]):
        return out + [f"{label}: the automatic method did not mix"]
    return out + [further_than_second_order(label, record["ip_agm"], record["ip_second_order"], truth, error)]


def test_the_automatic_method_takes_the_bend_second_order_leaves(rs, lib_context):
    """The record says how much bend its conditioning leaves, the automatic
    method mixes on it, and its answer follows the reference where second
    order reads 5 % low."""
    ip = call(rs._compute_impact_probabilities, [ORBIT], END, [1, 4])
    records = {int(tag): {key: ip[key][k] for key in ("ip_linear", "ip_second_order", "ip_agm",
                                                       "conditioning_residual")}
               for k, tag in enumerate(ip["method_tag"]) if ip["body"][k] == "Earth"}
    residual = records[1]["conditioning_residual"]
    print(f"conditioning residual {residual:.4g}")
    assert residual >= AUTOMATIC_MIXTURE_THRESHOLD, residual
    failures = misses("_compute_impact_probabilities, method 4", records[4], 2)
    for tier in (1, 2):
        ev = propagate(rs, [ORBIT], END, 4, tier)["events"]
        (k,) = [k for k, kind in enumerate(ev["event_types"]) if kind == "possible_impact" and ev["bodies"][k] == "Earth"]
        failures += misses(f"_propagate, tier {tier}", {key: ev[key][k] for key in
                                                        ("ip_linear", "ip_second_order", "ip_agm")}, tier)
    lib, context = lib_context
    failures += misses("export, tag 4", forced_mixture(lib, context, ORBIT, END, AUTOMATIC_MIXTURE_THRESHOLD, 3), 2)
    failures = [line for line in failures if line]
    assert not failures, failures
