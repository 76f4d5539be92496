"""Gaussian impact probabilities of thin spreads whose map to the pass bends.

Passes by the Earth at 3 and 5 km/s whose start spreads along a line 3 to
30 Earth radii long and 100 to 1000 times thinner, tangent to the limb or
across it: the target-plane point bends across the spread by far more than
its width, while the part of the line that meets the disc is short and
straight. The reference is the Gaussian measure of the start deviations
that hit, mapped by the independent integrator of encounter_truth.py (lines
across the spread, their crossings of the surface, the measure of the hit
intervals in closed form), at the basic tier and at the standard tier (the
Earth's J2 to J4) apart: to its own quadrature within 1 %, tails
included, where a few percent of the nominal miss decides. The linear,
second-order, automatic and export answers must lie within 5 % of it.
"""

from __future__ import annotations

import math

import numpy as np
import pytest

from encounter_truth import NBody, line_hits
from test_module_impacts import propagate
from test_target_plane_probabilities import AU_KM, RADIUS, T_AIM, body_state, encounter

# The tests share one costly fixture: one worker runs them all.
pytestmark = pytest.mark.xdist_group("thin_spreads")
TOLERANCE = 0.05
EARTH_POLE = np.array([0.0, 0.3977771559319137, 0.9174820620691818])  # ICRF's z in the ecliptic frame

# b / R_eff, v_inf (km/s), sigma / R (major axis), major : minor, angle from
# the offset (deg; 90 is tangent to the limb), lead (days from the start to
# the approach line), the approach line's distance (km), a pass over the pole,
# and the start's mean moved along the major axis away from the Earth (R).
CASES = [
    (1.0, 3.0, 30.0, 1000.0, 90.0, 2.0, 100000.0, False, 0.0),
    (1.0, 3.0, 30.0, 1000.0, 90.0, 10.0, 100000.0, False, 0.0),
    (1.0, 3.0, 30.0, 1000.0, 90.0, 10.0, 100000.0, True, 0.0),
    (1.2, 3.0, 30.0, 1000.0, 60.0, 2.0, 100000.0, False, 0.0),  # the tail: p ~ 1e-8
    (1.0, 5.0, 3.0, 100.0, 90.0, 0.0, 8.0 * RADIUS[399], False, 0.0),  # from 8.2 R, 2 hours before the pass
    (1.0, 5.0, 10.0, 1000.0, 45.0, 0.0, 8.0 * RADIUS[399], False, 0.0),
    # The same spread's side away from the Earth: a start 13 R out, beyond the
    # reach of the Earth's field, whose spread runs across the well to 2 R of
    # the centre; the hits' v_inf (5.0 km/s) lies far from the mean's (5.5).
    (1.0, 5.0, 8.74, 874.0, 45.0, 0.0, 8.0 * RADIUS[399], False, 8.74),
]
END = T_AIM + 1.0  # past every pass


def answer(record: dict) -> float:
    """The automatic method's answer: the mixture's where it ran, else the
    second order's, else the linear one."""
    return next(x for x in (record["ip_agm"], record["ip_second_order"], record["ip_linear"]) if not math.isnan(x))


@pytest.fixture(scope="module")
def scene(rs):
    earth, moon = body_state(rs, 399, T_AIM), body_state(rs, 301, T_AIM)
    sideways = np.cross((moon - earth)[:3], [0.0, 0.0, 1.0])
    approach = sideways + np.array([0.0, 0.0, 0.3 * np.linalg.norm(sideways)])
    orbits = []
    for b, v_inf, sigma_r, ratio, angle, lead, distance, polar, shift in CASES:
        orbit, *_ = encounter(rs, 399, b, v_inf, sigma_r, ratio, angle, approach, lead=lead,
                              approach_km=distance, offset_direction=EARTH_POLE if polar else None)
        if shift:
            major = np.linalg.eigh(orbit["cov"][:3, :3])[1][:, -1]
            away = orbit["state"][:3] - body_state(rs, 399, orbit["mjd"])[:3]
            orbit["state"][:3] += math.copysign(shift * RADIUS[399] / AU_KM, major @ away) * major
        orbits.append(orbit)
    truths = {}
    for tier in (1, 2):
        model = NBody(standard=tier == 2)
        truths[tier] = [line_hits(model, o["state"], o["cov"], o["mjd"], T_AIM) for o in orbits]
        model.close()
    return orbits, truths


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


def misses(answers: dict, truths: list[float]) -> list[str]:
    out = []
    for name, values in answers.items():
        for case, value, truth in zip(CASES, values, truths):
            if value is None:
                continue
            line = f"{name} {case[:6]}: {value:.4g} against {truth:.4g} ({value / truth - 1.0:+.1%})"
            print(line)
            if abs(value - truth) > TOLERANCE * truth:
                out.append(line)
    return out


def test_the_linear_answer_on_thin_spreads(rs, scene):
    """Where the disc meets the line the map is straight: the disc integral
    of the linearly mapped Gaussian holds at both tiers and in the export.
    The moved start's line still bends where it crosses the disc (its linear
    answer is 7.6 % high): the second order holds it."""
    orbits, truths = scene
    straight = [not case[8] for case in CASES]

    def linear(rows):
        return [r["ip_linear"] if keep else None for r, keep in zip(rows, straight)]

    failures = misses({"basic linear": linear(records(rs, orbits, 0, 1))}, truths[1])
    failures += misses({"standard linear": linear(records(rs, orbits, 0, 2)),
                        "export linear": linear(export(rs, orbits)[0])}, truths[2])
    assert not failures, failures


@pytest.mark.parametrize("method", [
    pytest.param(1, id="second order"),
    pytest.param(4, id="automatic"),
])
def test_second_order_and_automatic_answers_on_thin_spreads(rs, scene, method):
    """The second-order and automatic answers, through `_propagate` at both
    tiers and through the export, are as close as the linear one."""
    orbits, truths = scene
    pick = (lambda r: r["ip_second_order"]) if method == 1 else answer
    failures = []
    for tier in (1, 2):
        failures += misses({f"tier {tier} method {method}": [pick(r) for r in records(rs, orbits, method, tier)]},
                           truths[tier])
    failures += misses({f"export method {method}": [pick(r) for r in export(rs, orbits)[method]]}, truths[2])
    assert not failures, failures


def test_a_start_near_the_earth_answers_the_same_whatever_the_end(rs, scene):
    """A run that starts 8.2 Earth radii out, inside the reach of the
    Earth's field, gives the same record for ends 0.5 to 5 days past its
    pass at the standard tier: the pass, not the end, decides it (the
    integrator's steps towards different ends leave it within 1e-4)."""
    orbits, _ = scene
    near = [o for o, case in zip(orbits, CASES) if case[5] == 0.0]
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
