"""Gaussian impact probabilities of thin spreads whose map to the pass bends.

Passes by the Earth at 3 and 5 km/s whose start spreads along a line 3 to
30 Earth radii long and 100 to 1000 times thinner, tangent to the limb or
across it: the target-plane point bends across the spread by far more than
its width, while the part of the line that meets the disc is short and
straight. The orbits and the references are those of
bench/thin_spread_truths.py, which wrote tests/cases/thin_spread_impacts.json:
the Gaussian measure of the start deviations that hit, mapped by the
independent integrator of encounter_truth.py (scipy's DOP853), at the basic
tier and at the standard tier (the Earth's J2 to J4) apart, each crossing of
the surface refined along its line, tails included, where a few percent of
the nominal miss decides; a coarser quadrature beside it gives its error.
The linear, second-order, automatic and export answers must lie within 2 %
plus three of those errors of it.
"""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import pytest

from impact_scene import automatic_answer, misses
from test_module_impacts import propagate
from test_target_plane_probabilities import T_AIM

TOLERANCE = 0.02
REFERENCES = json.loads((Path(__file__).parent / "cases" / "thin_spread_impacts.json").read_text())
CASES = [tuple(row["case"]) for row in REFERENCES["cases"]]
ORBITS = [{"state": np.array([float.fromhex(x) for x in row["state"]]), "mjd": float.fromhex(row["mjd"]),
           "cov": np.array([float.fromhex(x) for x in row["covariance"]]).reshape(6, 6)}
          for row in REFERENCES["cases"]]
TRUTHS = {1: [row["basic"] for row in REFERENCES["cases"]], 2: [row["standard"] for row in REFERENCES["cases"]]}
ERRORS = {tier: [abs(row[key] - row[key + "_coarse"]) for row in REFERENCES["cases"]]
          for tier, key in ((1, "basic"), (2, "standard"))}
END = T_AIM + 1.0  # past every pass
assert REFERENCES["aim_mjd_tdb"] == T_AIM


def answer(record: dict) -> float:
    return automatic_answer(record["ip_linear"], record["ip_second_order"], record["ip_agm"])


def records(rs, orbits, method, tier, end=END) -> list[dict]:
    """The Earth's possible-impact record of each orbit from `_propagate`."""
    ev = propagate(rs, orbits, end, method, tier)["events"]
    out = {}
    for k, kind in enumerate(ev["event_types"]):
        if kind == "possible_impact" and ev["bodies"][k] == "Earth":
            out[ev["orbit_ids"][k]] = {key: ev[key][k] for key in ("ip_linear", "ip_second_order", "ip_agm")}
    assert sorted(out) == [f"o{i}" for i in range(len(orbits))], sorted(out)
    return [out[f"o{i}"] for i in range(len(orbits))]


def export(rs, orbits, end=END) -> dict[int, list[dict]]:
    """The export's records of each orbit by method tag (linear 0, second
    order 1, automatic 4)."""
    n = len(orbits)
    ip = rs._compute_impact_probabilities(
        end_mjd_tdb=end, method_tags=[0, 1, 4], body_filter_naif=[399], epochs=np.array([o["mjd"] for o in orbits]),
        elements=np.array([o["state"] for o in orbits]), covariances=np.array([o["cov"] for o in orbits]),
        has_covariance=np.ones(n, bool), representations=np.zeros(n, np.int32), frames=np.ones(n, np.int32),
        origins=np.zeros(n, np.int32), a1s=np.zeros(n), a2s=np.zeros(n), a3s=np.zeros(n))
    out = {tag: [None] * n for tag in (0, 1, 4)}
    for k, (tag, orbit) in enumerate(zip(ip["method_tag"].tolist(), ip["orbit_id"])):
        out[tag][int(orbit.split("_")[1])] = {key: ip[key][k] for key in ("ip_linear", "ip_second_order", "ip_agm")}
    assert all(r is not None for rows in out.values() for r in rows), out
    return out


def case_misses(answers: dict, tier: int) -> list[str]:
    """The answers (by name, one per case, None for a case left out) further
    than TOLERANCE plus three quadrature errors from the reference of the
    tier."""
    return misses((f"{name} {case[:6]}", value, truth, TOLERANCE * truth + 3.0 * error)
                  for name, values in answers.items()
                  for case, value, truth, error in zip(CASES, values, TRUTHS[tier], ERRORS[tier])
                  if value is not None)


def test_the_linear_answer_on_thin_spreads(rs):
    """Where the disc meets the line the map is straight: the disc integral
    of the linearly mapped Gaussian holds at both tiers and in the export.
    The moved start's line still bends where it crosses the disc (its linear
    answer is 7.6 % high): the second order holds it."""
    straight = [not case[8] for case in CASES]

    def linear(rows):
        return [r["ip_linear"] if keep else None for r, keep in zip(rows, straight)]

    failures = case_misses({"basic linear": linear(records(rs, ORBITS, 0, 1))}, 1)
    failures += case_misses({"standard linear": linear(records(rs, ORBITS, 0, 2)),
                             "export linear": linear(export(rs, ORBITS)[0])}, 2)
    assert not failures, failures


@pytest.mark.parametrize("method", [
    pytest.param(1, id="second order"),
    pytest.param(4, id="automatic"),
])
def test_second_order_and_automatic_answers_on_thin_spreads(rs, method):
    """The second-order and automatic answers, through `_propagate` at both
    tiers and through the export, are as close as the linear one."""
    pick = (lambda r: r["ip_second_order"]) if method == 1 else answer
    failures = []
    for tier in (1, 2):
        failures += case_misses({f"tier {tier} method {method}": [pick(r) for r in records(rs, ORBITS, method, tier)]},
                                tier)
    failures += case_misses({f"export method {method}": [pick(r) for r in export(rs, ORBITS)[method]]}, 2)
    assert not failures, failures


def test_a_start_near_the_earth_answers_the_same_whatever_the_end(rs):
    """A run that starts 8.2 Earth radii out, inside the reach of the
    Earth's field, gives the same record for ends 0.5 to 5 days past its
    pass at the standard tier: the pass, not the end, decides it (the
    integrator's steps towards different ends leave it within 1e-4)."""
    near = [o for o, case in zip(ORBITS, CASES) if case[5] == 0.0]
    pass_epoch = T_AIM + 2.0 / 24.0
    answers = {}
    for days in (0.5, 1.0, 2.0, 5.0):
        rows = export(rs, near, pass_epoch + days)
        answers[days] = [(rows[0][i]["ip_linear"], rows[1][i]["ip_second_order"], answer(rows[4][i]))
                         for i in range(len(near))]
    first = answers[0.5]
    for days, values in answers.items():
        for a, b in zip(values, first):
            assert a == pytest.approx(b, rel=1e-4), (days, values, first)
