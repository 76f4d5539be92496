"""State transforms with covariances: the Jacobian that maps the covariance
against central finite differences of the transform itself, round trips, and
origin changes against CSPICE.

Every finite difference runs the transform on plain numbers (no covariance) at
x +- h e_j, with h 1e-5 of the element's scale (near the optimum eps^(1/3) of
central differences): truncation and rounding each leave ~1e-10 to 1e-9 of the
entries, well inside the 1e-7 asked of the match. Origins come from DE421 and, for observatories, from a CSPICE-written
Earth orientation and an observatory-code file.
"""

from __future__ import annotations

import numpy as np
import pytest
import spiceypy as sp

import references as ref
from body_states_probe import ask, earth_orientation_kernel, et_of, km_to_au, write_obscodes

EPS = np.finfo(float).eps
CART, KEP, COM, SPH = 0, 1, 2, 3
ICRF, ECL = 0, 1
FIRST_DAY = 8000
T0 = 51544.5 + FIRST_DAY + 3.3

# The scales of the elements (AU, AU/day, radians, days): steps and covariances follow them.
SCALES = {
    CART: [1.0, 1.0, 1.0, 0.01, 0.01, 0.01],
    KEP: [1.0, 0.1, 0.1, 0.1, 0.1, 0.1],
    COM: [1.0, 0.1, 0.1, 0.1, 0.1, 10.0],
    SPH: [1.0, 0.1, 0.1, 0.01, 0.01, 0.01],
}


@pytest.fixture(scope="module")
def context(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("transforms")
    return dict(spk=[ref.de421_path()], gm=ref.write_text_pck(tmp / "gm.tpc"),
                bpc=[earth_orientation_kernel(tmp / "earth.bpc", FIRST_DAY, 10)],
                obscodes=write_obscodes(tmp / "obs.json", {"G96": (249.21128, 0.845107, 0.533611),
                                                           "F51": (203.74409, 0.936241, 0.351543)}))


def state(rep, frame, origin, elements, covariance=None, scale="TDB", mjd=T0):
    return dict(representation=rep, frame=frame, origin=origin, scale=scale, mjd=mjd, elements=list(elements),
                covariance=None if covariance is None else list(np.ravel(covariance)))


def covariance_for(rep, rng):
    """A positive-definite covariance with the scales of the elements."""
    s = np.array(SCALES[rep]) * 1e-4
    a = rng.normal(size=(6, 6))
    c = a @ a.T + 6 * np.eye(6)
    d = np.sqrt(np.diag(c))
    return (c / np.outer(d, d)) * np.outer(s, s)


CASES = [
    # (input state, op, target: representation or None, frame, origin)
    (state(KEP, ECL, "10", [2.7, 0.15, 0.2, 1.1, 0.6, 2.2]), "transform_state", None, ICRF, "0"),
    (state(COM, ICRF, "10", [1.3, 1.4, 2.1, 4.0, 5.5, T0 - 20.0]), "transform_state", None, ECL, "399"),
    (state(SPH, ECL, "0", [1.6, 4.0, -0.3, 0.004, 0.01, -0.002]), "transform_state", None, ICRF, "10"),
    (state(CART, ICRF, "399", [0.01, -0.02, 0.005, 1e-4, 2e-4, -5e-5]), "transform_state", None, ECL, "obs:G96"),
    (state(CART, ECL, "obs:G96", [0.01, -0.02, 0.005, 1e-4, 2e-4, -5e-5]), "transform_state", None, ICRF, "obs:F51"),
    (state(CART, ECL, "10", [1.2, -2.2, 0.3, 0.008, 0.005, -0.001]), "without_spk", KEP, ICRF, "10"),
    (state(CART, ICRF, "10", [1.2, -2.2, 0.3, 0.008, 0.005, -0.001]), "without_spk", COM, ECL, "10"),
    (state(CART, ICRF, "10", [1.2, -2.2, 0.3, 0.008, 0.005, -0.001]), "without_spk", SPH, ICRF, "10"),
    (state(KEP, ECL, "10", [-3.0, 1.8, 0.7, 2.0, 1.0, 0.4]), "without_spk", COM, ICRF, "10"),
    # Between the two element sets in one frame: the direct maps.
    (state(KEP, ECL, "10", [-3.0, 1.8, 0.7, 2.0, 1.0, 0.4]), "without_spk", COM, ECL, "10"),
    (state(COM, ICRF, "10", [1.3, 0.4, 3.141592653589793, 4.0, 5.5, T0 - 20.0]), "without_spk", KEP, ICRF, "10"),
]


def request(op, s, target_rep, frame, origin):
    r = dict(op=op, state=s, frame=frame, origin=origin)
    if op == "without_spk":
        r["representation"] = target_rep
    return r


def test_covariance_maps_by_the_finite_difference_jacobian(context):
    rng = np.random.default_rng(126)
    requests, layout = [], []
    for s, op, rep, frame, origin in CASES:
        x = np.array(s["elements"])
        p = covariance_for(s["representation"], rng)
        # The steps as they land on the elements (tp, an MJD, rounds them).
        h = ((x + 1e-5 * np.array(SCALES[s["representation"]])) - (x - 1e-5 * np.array(SCALES[s["representation"]]))) / 2
        requests.append(request(op, {**s, "covariance": list(p.ravel())}, rep, frame, origin))
        for j in range(6):
            for sign in (1.0, -1.0):
                e = x.copy()
                e[j] += sign * 1e-5 * SCALES[s["representation"]][j]
                requests.append(request(op, {**s, "elements": list(e)}, rep, frame, origin))
        layout.append((p, h))
    answers = ask(context, requests)
    worst_j = worst_c = 0.0
    for k, ((s, op, rep, frame, origin), (p, h)) in enumerate(zip(CASES, layout)):
        block = answers[13 * k: 13 * k + 13]
        assert "state" in block[0], (op, origin, block[0])
        got = block[0]
        jac = np.reshape(got["jacobian"], (6, 6))
        cov = np.reshape(got["state"]["covariance"], (6, 6))
        plus = np.array([block[1 + 2 * j]["state"]["elements"] for j in range(6)])
        minus = np.array([block[2 + 2 * j]["state"]["elements"] for j in range(6)])
        fd = ((plus - minus) / (2 * h[:, None])).T  # row = output, column = input
        row_scale = np.max(np.abs(fd), axis=1, keepdims=True)
        worst_j = max(worst_j, np.max(np.abs(jac - fd) / row_scale))
        want = fd @ p @ fd.T
        # Entries relative to the size of the terms they sum: a covariance with
        # strongly correlated outputs has diagonal entries far below them.
        d = np.sqrt(np.diag(np.abs(fd) @ np.abs(p) @ np.abs(fd).T))
        err_j = np.max(np.abs(jac - fd) / row_scale)
        err_c = np.max(np.abs(cov - want) / np.outer(d, d))
        worst_j, worst_c = max(worst_j, err_j), max(worst_c, err_c)
        assert got["state"]["origin"] == origin and got["state"]["frame"] == frame
        if {s["representation"], rep} == {KEP, COM} and s["frame"] == frame:
            # e, i, raan and ap as given, with unit rows (at i = pi too, where raan and ap have no node).
            assert got["state"]["elements"][1:5] == s["elements"][1:5]
            assert np.array_equal(jac[1:5], np.eye(6)[1:5])
        assert err_j < 1e-7, (op, origin, err_j)
        assert err_c < 1e-7, (op, origin, err_c)
    print(f"Jacobian vs central differences {worst_j:.1e}; covariance vs J P J^T {worst_c:.1e} (relative)")


def test_round_trips_return_the_input(context):
    rng = np.random.default_rng(7)
    p = covariance_for(KEP, rng)
    kep = state(KEP, ECL, "10", [2.7, 0.15, 0.2, 1.1, 0.6, 2.2], p)
    first = ask(context, [dict(op="transform_state", state=kep, frame=ICRF, origin="0")])[0]["state"]
    second = ask(context, [dict(op="transform_state", state=first, frame=ECL, origin="10")])[0]["state"]
    third = ask(context, [dict(op="without_spk", state=second, representation=KEP, frame=ECL, origin="10")])[0]
    back = third["state"]
    assert np.max(np.abs(np.array(back["elements"]) - kep["elements"])) < 1e-13
    c = np.reshape(back["covariance"], (6, 6))
    d = np.sqrt(np.diag(p))
    assert np.max(np.abs(c - p) / np.outer(d, d)) < 1e-10

    # A barycentric state onto a site and back, and between two sites.
    x = state(CART, ICRF, "0", [1.1, -0.4, 0.2, 0.003, 0.015, -0.001], scale="UTC")
    at_site = ask(context, [dict(op="transform_state", state=x, frame=ECL, origin="obs:G96")])[0]["state"]
    other = ask(context, [dict(op="transform_state", state=at_site, frame=ICRF, origin="obs:F51")])[0]["state"]
    home = ask(context, [dict(op="transform_state", state=other, frame=ICRF, origin="0")])[0]["state"]
    assert home["scale"] == "UTC" and home["mjd"] == T0
    assert np.max(np.abs(np.array(home["elements"]) - x["elements"])) < 8 * EPS


def test_origin_changes_match_cspice(context):
    sp.kclear()
    sp.furnsh(str(ref.de421_path()))
    sp.furnsh(str(context["bpc"][0]))
    try:
        x = np.array([1.1, -0.4, 0.2, 0.003, 0.015, -0.001])
        answers = ask(context, [
            dict(op="transform_state", state=state(CART, ICRF, "10", x), frame=ICRF, origin="0"),
            dict(op="transform_state", state=state(CART, ICRF, "0", x), frame=ECL, origin="obs:G96"),
            dict(op="transform_state", state=state(CART, ICRF, "0", x), frame=ICRF, origin="obs:G96",
                 kernels_only=True),
        ])
        et = float(et_of(T0))
        sun = km_to_au(sp.spkezr("10", et, "J2000", "NONE", "0")[0])
        assert np.max(np.abs(np.array(answers[0]["state"]["elements"]) - (x + sun))) < 4 * EPS

        lam = np.radians(249.21128)
        site_bf = 6378.137 * np.array([0.845107 * np.cos(lam), 0.845107 * np.sin(lam), 0.533611, 0, 0, 0])
        site = np.array(sp.sxform("ITRF93", "J2000", et)) @ site_bf
        earth = np.array(sp.spkezr("399", et, "J2000", "NONE", "0")[0])
        topo = x - km_to_au(earth + site)
        m = np.array(sp.pxform("J2000", "ECLIPJ2000", et))
        topo_ecl = np.concatenate([m @ topo[:3], m @ topo[3:]])
        got = np.array(answers[1]["state"]["elements"])
        # AU-sized sums: a few roundings of 1 AU; the site is 4.3e-5 AU, so a
        # geocentric answer would miss by ten orders of magnitude more.
        assert np.max(np.abs(got - topo_ecl)) < 8 * EPS
        assert answers[2] == {"error": "Observer error: observatory code registry not loaded in EphemerisData"}
    finally:
        sp.kclear()
