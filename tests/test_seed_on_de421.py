"""The seed of a determination on the real DE421 kernel, against CSPICE
(spiceypy `spkgeo`): the initial orbit moved to the barycentre, and the
automatic force-model tier with the Sun's barycentric state removed."""

from __future__ import annotations

import json

import numpy as np
import pytest
import spiceypy as sp

import references as ref

AU_KM = 149597870.7
DAY_S = 86400.0
MU_SUN = 0.00029591220828411956
MJD = 60000.5


def ask(requests: list[dict]) -> list[dict]:
    lines = [json.dumps({"op": "context", "spk": [str(ref.de421_path())]})] + [json.dumps(r) for r in requests]
    answers = [json.loads(a) for a in ref.run_probe("observation_probe", lines)]
    assert answers[0] == {"ok": True}, answers[0]
    return answers[1:]


@pytest.fixture(scope="module")
def cspice():
    sp.kclear()
    sp.furnsh(str(ref.de421_path()))
    yield sp
    sp.kclear()


def barycentric_au(naif: int, mjd: float) -> np.ndarray:
    state, _ = sp.spkgeo(naif, (mjd - 51544.5) * DAY_S, "J2000", 0)
    return np.concatenate([np.array(state[:3]) / AU_KM, np.array(state[3:]) * DAY_S / AU_KM])


def tier(state: np.ndarray) -> int:
    r, v = np.linalg.norm(state[:3]), np.linalg.norm(state[3:])
    inv_a = 2.0 / r - v * v / MU_SUN
    if inv_a <= 0.0:
        return 2
    a = 1.0 / inv_a
    h = np.cross(state[:3], state[3:])
    e = np.sqrt(max(0.0, 1.0 - float(h @ h) / (MU_SUN * a)))
    return 2 if a * (1.0 - e) <= 1.5 or a <= 25.0 else 1


def test_orbit_from_iod_state_matches_spkgeo(cspice):
    helio = np.array([1.1, -0.4, 0.2, 0.003, 0.015, -0.001])
    geo = np.array([0.01, 0.002, -0.003, 1e-4, 2e-4, 5e-5])
    answers = ask([{"op": "iod_orbit", "origin": "sun", "mjd": MJD, "state": helio.tolist()},
                   {"op": "iod_orbit", "origin": "earth", "mjd": MJD, "state": geo.tolist()},
                   {"op": "iod_orbit", "origin": "sun", "mjd": 80000.5, "state": helio.tolist()}])
    for answer, state, naif in [(answers[0], helio, 10), (answers[1], geo, 399)]:
        want = state + barycentric_au(naif, MJD)
        got = np.array(answer["state"])
        # The kernel's Chebyshev sums in two implementations: a few units in
        # the last place of an AU-sized position.
        assert np.max(np.abs(got[:3] - want[:3])) <= 4e-15 * np.linalg.norm(want[:3])
        assert np.max(np.abs(got[3:] - want[3:])) <= 4e-15 * np.linalg.norm(want[3:])
        assert (answer["id"], answer["origin_code"], answer["frame"], answer["representation"]) == ("iod", 0, 0, 0)
        assert answer["covariance"] == np.diag([1e-6] * 3 + [1e-10] * 3).reshape(-1).tolist()
    assert answers[2]["coverage"] == 80000.5, answers[2]
    assert answers[2]["error"].startswith("differential correction failed: ")


def test_automatic_tier_removes_the_suns_barycentric_state(cspice):
    sun = barycentric_au(10, MJD)
    # About the Sun near a = 25 AU, moving against the Sun's barycentric
    # velocity: read as heliocentric, the barycentric state is slower and
    # falls below 25 AU.
    q = 20.0
    a = 25.02
    e = 1.0 - q / a
    along = -sun[3:] / np.linalg.norm(sun[3:])
    radial = np.cross(along, [0.0, 0.0, 1.0])
    radial /= np.linalg.norm(radial)
    speed = np.sqrt(MU_SUN * (1.0 + e) / q)
    near_25 = np.concatenate([q * radial, speed * along])
    bary = near_25 + sun
    assert tier(near_25) == 1 and tier(bary) == 2, "the case must flip when the Sun is not removed"

    def at_perihelion(q, e):
        return [q, 0.0, 0.0, 0.0, float(np.sqrt(MU_SUN * (1.0 + e) / q)), 0.0]

    cases = [
        ("sun", at_perihelion(1.2, 0.5), 2),
        ("sun", at_perihelion(30.0, 0.25), 1),
        ("ssb", bary.tolist(), 1),
        ("earth", at_perihelion(1.2, 0.5), 3),  # the configured tier stays
    ]
    answers = ask([{"op": "tier", "origin": o, "mjd": MJD, "state": s} for o, s, _ in cases]
                  + [{"op": "tier", "origin": "ssb", "mjd": 80000.5, "state": bary.tolist()}])
    assert [a.get("tier") for a in answers[:-1]] == [t for _, _, t in cases], answers
    assert answers[-1]["coverage"] == 80000.5, answers[-1]
