"""The coordinate-transform export through ctypes on DE421, against CSPICE
(spiceypy): element conversions (oscltx, conics), spherical coordinates
(xfmsta), frame rotation (pxform) and changes of origin (spkezr); covariances
against J P J^T with J from central differences of the same CSPICE chain."""

from __future__ import annotations

import ctypes
import math

import numpy as np
import pytest

import vornalis_ctypes as vc
from references import de421_path, write_text_pck

KM_PER_AU = 149597870.7
SECONDS_PER_DAY = 86400.0
MU_SUN = 1.3271244004127942e11 * 2.2297247205467538e-15  # the test kernel's Sun, AU^3/day^2, as the engine reads it
EPOCH = 60310.0  # MJD TDB
CARTESIAN, KEPLERIAN, COMETARY, SPHERICAL = range(4)
ICRF, ECLIPTIC, ITRF93 = range(3)
D = math.degrees(1.0)


@pytest.fixture(scope="module")
def lib():
    return vc.load()


@pytest.fixture(scope="module")
def context(lib, tmp_path_factory):
    gm = write_text_pck(tmp_path_factory.mktemp("transform") / "gm.tpc")
    ctx = lib.vornalis_context_new_minimal(str(de421_path()).encode(), str(gm).encode())
    assert ctx, vc.last_error()
    yield ctx
    lib.vornalis_context_free(ctx)


@pytest.fixture(scope="module")
def sp():
    import spiceypy

    spiceypy.furnsh(str(de421_path()))
    yield spiceypy
    spiceypy.kclear()


def record(elements, representation=CARTESIAN, frame=ECLIPTIC, origin=10, covariance=None, epoch=EPOCH):
    r = vc.VornalisCoordinateState()
    r.epoch_mjd_tdb = epoch
    r.elements[:] = list(elements)
    if covariance is not None:
        r.covariance[:] = list(np.asarray(covariance, dtype=float).ravel())
        r.has_covariance = 1
    r.representation, r.frame, r.origin = representation, frame, origin
    return r


def transform(lib, context, state, rep, frame, origin):
    out = vc.VornalisCoordinateState()
    rc = lib.vornalis_transform_coordinates(context, ctypes.byref(state), rep, frame, origin, ctypes.byref(out))
    assert rc == vc.OK, vc.last_error()
    return out


def elements_of(out):
    return np.array(out.elements[:])


def covariance_of(out):
    return np.array(out.covariance[:]).reshape(6, 6)


# (rp, e, inclination, node, perihelion argument, mean anomaly), angles in degrees
ORBITS = [
    (0.95, 0.05, 5.0, 80.0, 30.0, 10.0),
    (1.1, 0.2, 12.0, 200.0, 310.0, 200.0),
    (0.6, 0.5, 33.0, 15.0, 95.0, 350.0),
    (0.3, 0.8, 75.0, 120.0, 250.0, 60.0),
    (0.4, 0.95, 140.0, 300.0, 20.0, 3.0),
    (1.2, 1.5, 25.0, 45.0, 120.0, 0.8),
    (2.0, 5.0, 60.0, 250.0, 10.0, -2.0),
]


def spice_elements(orbit):
    rp, e, i, node, argp, m0 = orbit
    return [rp, e, math.radians(i), math.radians(node), math.radians(argp), math.radians(m0), EPOCH, MU_SUN]


def angle_difference(a, b):
    return abs((a - b + 180.0) % 360.0 - 180.0)


def test_elements_against_cspice(lib, context, sp):
    worst = {"relative": 0.0, "angle": 0.0, "cartesian": 0.0}
    for orbit in ORBITS:
        rp, e = orbit[0], orbit[1]
        state = np.array(sp.conics(spice_elements(orbit), EPOCH))
        kep = elements_of(transform(lib, context, record(state), KEPLERIAN, ECLIPTIC, 10))
        osc = sp.oscltx(state, EPOCH, MU_SUN)
        a = rp / (1.0 - e)
        for ours, ref in [(kep[0], a), (kep[1], osc[1])]:
            worst["relative"] = max(worst["relative"], abs(ours - ref) / abs(ref))
        for k, ref in zip(range(2, 6), osc[2:6]):
            worst["angle"] = max(worst["angle"], angle_difference(kep[k], math.degrees(ref)))

        com = elements_of(transform(lib, context, record(state), COMETARY, ECLIPTIC, 10))
        n = math.sqrt(MU_SUN / abs(a) ** 3)
        tp = EPOCH - osc[5] / n
        worst["relative"] = max(worst["relative"], abs(com[0] - osc[0]) / osc[0], abs(com[5] - tp) / abs(tp))

        given = [a, e, orbit[2], orbit[3], orbit[4], orbit[5]]
        cart = elements_of(transform(lib, context, record(given, KEPLERIAN), CARTESIAN, ECLIPTIC, 10))
        scale = max(np.abs(state[:3]).max(), np.abs(state[3:]).max())
        worst["cartesian"] = max(worst["cartesian"], np.abs(cart[:3] - state[:3]).max() / np.linalg.norm(state[:3]),
                                 np.abs(cart[3:] - state[3:]).max() / np.linalg.norm(state[3:]))
        del scale
    print(f"elements vs oscltx/conics: {worst}")
    assert worst["relative"] < 1e-11 and worst["angle"] < 1e-9 and worst["cartesian"] < 1e-12


def test_spherical_frames_and_origins_against_cspice(lib, context, sp):
    et = (EPOCH - 51544.5) * SECONDS_PER_DAY
    state = np.array(sp.conics(spice_elements(ORBITS[2]), EPOCH))
    sph = elements_of(transform(lib, context, record(state, frame=ICRF), SPHERICAL, ICRF, 10))
    ref = np.array(sp.xfmsta(state, "RECTANGULAR", "LATITUDINAL", " "))
    np.testing.assert_allclose(sph[[0, 3]], ref[[0, 3]], rtol=1e-14)
    np.testing.assert_allclose(sph[[1, 2, 4, 5]], np.degrees(ref[[1, 2, 4, 5]]), rtol=1e-13, atol=1e-12)
    back = elements_of(transform(lib, context, record(sph, SPHERICAL, ICRF), CARTESIAN, ICRF, 10))
    np.testing.assert_allclose(back, state, rtol=0, atol=1e-15 * np.abs(state).max() * 8)

    rotation = np.array(sp.pxform("J2000", "ECLIPJ2000", et))
    ecl = elements_of(transform(lib, context, record(state, frame=ICRF), CARTESIAN, ECLIPTIC, 10))
    expected = np.concatenate([rotation @ state[:3], rotation @ state[3:]])
    np.testing.assert_allclose(ecl, expected, rtol=0, atol=4 * np.finfo(float).eps * np.abs(state).max())

    for center, name in [(0, "SOLAR SYSTEM BARYCENTER"), (399, "EARTH"), (5, "JUPITER BARYCENTER")]:
        moved = elements_of(transform(lib, context, record(state, frame=ICRF), CARTESIAN, ICRF, center))
        sun, _ = sp.spkezr("SUN", et, "J2000", "NONE", name)
        sun = np.array(sun)
        expected = state + np.concatenate([sun[:3] / KM_PER_AU, sun[3:] / KM_PER_AU * SECONDS_PER_DAY])
        assert np.abs(moved[:3] - expected[:3]).max() < 1e-12, center
        assert np.abs(moved[3:] - expected[3:]).max() < 1e-12, center


def jacobian(f, x, steps):
    """Fourth-order central differences."""
    cols = []
    for k in range(6):
        dx = np.zeros(6)
        dx[k] = steps[k]
        g = [np.asarray(f(x + m * dx)) for m in (-2, -1, 1, 2)]
        cols.append((g[0] - 8 * g[1] + 8 * g[2] - g[3]) / (12 * steps[k]))
    return np.array(cols).T


def test_covariance_is_mapped_by_the_jacobian(lib, context, sp):
    rng = np.random.default_rng(5)
    et = (EPOCH - 51544.5) * SECONDS_PER_DAY
    sun, _ = sp.spkezr("SUN", et, "J2000", "NONE", "SOLAR SYSTEM BARYCENTER")
    shift = np.concatenate([np.array(sun[:3]) / KM_PER_AU, np.array(sun[3:]) / KM_PER_AU * SECONDS_PER_DAY])
    rotation = np.array(sp.pxform("ECLIPJ2000", "J2000", et))

    def kep_to_barycentric_icrf(kep):  # Keplerian (degrees) about the Sun, ecliptic -> ICRF Cartesian about the SSB
        a, e, i, node, argp, m = kep
        s = np.array(sp.conics([a * (1 - e), e, math.radians(i), math.radians(node), math.radians(argp),
                                math.radians(m), EPOCH, MU_SUN], EPOCH))
        return np.concatenate([rotation @ s[:3], rotation @ s[3:]]) + shift

    def cart_to_kep(s):  # ecliptic Cartesian about the Sun -> Keplerian (degrees)
        osc = sp.oscltx(s, EPOCH, MU_SUN)
        return [osc[0] / (1 - osc[1]), osc[1], *np.degrees(osc[2:6])]

    worst = 0.0
    for orbit in ORBITS[:5]:
        a = orbit[0] / (1 - orbit[1])
        kep = np.array([a, orbit[1], *orbit[2:]])
        sigmas = np.array([1e-6 * a, 1e-6, 1e-4, 1e-4, 1e-4, 1e-4])
        corr = np.corrcoef(rng.normal(size=(6, 60)))  # moderate correlations: no cancellation to amplify
        p = corr * np.outer(sigmas, sigmas)
        out = transform(lib, context, record(kep, KEPLERIAN, covariance=p), CARTESIAN, ICRF, 0)
        assert out.has_covariance == 1
        j = jacobian(kep_to_barycentric_icrf, kep, sigmas * 1e-2)
        ours, ref = covariance_of(out), j @ p @ j.T
        bound = 1e-6 * np.sqrt(np.outer(np.diag(ref), np.diag(ref)))
        worst = max(worst, np.max(np.abs(ours - ref) / bound) * 1e-6)
        assert np.all(np.abs(ours - ref) <= bound), orbit

        state = np.array(sp.conics(spice_elements(orbit), EPOCH))
        ps = np.diag((1e-7 * np.abs(state).max()) ** 2 * np.ones(6)) + 1e-16 * np.outer(state, state)
        out = transform(lib, context, record(state, covariance=ps), KEPLERIAN, ECLIPTIC, 10)
        j = jacobian(cart_to_kep, state, 1e-5 * np.repeat([np.linalg.norm(state[:3]), np.linalg.norm(state[3:])], 3))
        ours, ref = covariance_of(out), j @ ps @ j.T
        bound = 1e-6 * np.sqrt(np.outer(np.diag(ref), np.diag(ref)))
        worst = max(worst, np.max(np.abs(ours - ref) / bound) * 1e-6)
        assert np.all(np.abs(ours - ref) <= bound), orbit
    print(f"covariance vs J P J^T: worst {worst:.2e} of sqrt(Cii Cjj)")


def test_edge_cases(lib, context):
    kep = [1.3, 0.2, 10.0, 40.0, 50.0, 60.0]
    p = np.diag([1e-8, 1e-9, 1e-6, 1e-6, 1e-6, 1e-6])
    same = transform(lib, context, record(kep, KEPLERIAN, covariance=p), KEPLERIAN, ECLIPTIC, 10)
    np.testing.assert_allclose(elements_of(same), kep, rtol=2e-16)
    np.testing.assert_allclose(covariance_of(same), p, rtol=4e-16)
    assert (same.representation, same.frame, same.origin, same.epoch_mjd_tdb) == (KEPLERIAN, ECLIPTIC, 10, EPOCH)

    plain = transform(lib, context, record(kep, KEPLERIAN), CARTESIAN, ICRF, 0)
    assert plain.has_covariance == 0 and not any(plain.covariance)
    with_cov = transform(lib, context, record(kep, KEPLERIAN, covariance=p), CARTESIAN, ICRF, 0)
    assert elements_of(plain).tolist() == elements_of(with_cov).tolist()  # jets carry the same values

    hyperbolic = transform(lib, context, record([-2.0, 1.5, 20.0, 30.0, 40.0, 0.5], KEPLERIAN), COMETARY, ECLIPTIC, 10)
    assert elements_of(hyperbolic)[0] == pytest.approx(1.0, rel=1e-14)  # q = |a| (e - 1)

    itrf = record([0.1, 0.2, 0.3, 0.01, 0.02, 0.03], frame=ITRF93, origin=399)
    assert transform(lib, context, itrf, SPHERICAL, ITRF93, 399).representation == SPHERICAL


def failure(lib, context, state, rep=CARTESIAN, frame=ICRF, origin=10, null=None):
    out = vc.VornalisCoordinateState()
    out.epoch_mjd_tdb = -1.0
    args = [context, ctypes.byref(state), rep, frame, origin, ctypes.byref(out)]
    if null is not None:
        args[null] = None
    rc = lib.vornalis_transform_coordinates(*args)
    assert out.epoch_mjd_tdb == -1.0  # untouched
    return rc, vc.last_error()


def test_failure_table(lib, context):
    good = record([1.0, 0.1, 0.0, 0.0, 0.017, 0.0], frame=ICRF)
    bad_input = record([1.0, 0, 0, 0, 0.017, 0], frame=5)
    cases = [
        (dict(null=0), vc.BAD_ARGUMENT, "null pointer argument"),
        (dict(null=1), vc.BAD_ARGUMENT, "null pointer argument"),
        (dict(null=5), vc.BAD_ARGUMENT, "null pointer argument"),
        (dict(rep=4), vc.BAD_ARGUMENT, "Invalid argument: unknown representation code: 4"),
        (dict(frame=3), vc.BAD_ARGUMENT, "Invalid argument: unknown frame code: 3"),
        (dict(frame=-1), vc.BAD_ARGUMENT, "Invalid argument: unknown frame code: -1"),
        (dict(origin=3, state=bad_input), vc.BAD_ARGUMENT, "unknown NAIF id: 3"),
        (dict(state=bad_input), vc.BAD_ARGUMENT, "Invalid argument: unknown frame code: 5"),
        (dict(state=record([1.0, 0, 0, 0, 0.017, 0], origin=3)), vc.BAD_ARGUMENT, "Invalid argument: unknown NAIF ID: 3"),
        (dict(state=record([1.0, 0, 0, 0, 0.017, 0], representation=7)), vc.BAD_ARGUMENT,
         "Invalid argument: unknown representation code: 7"),
        (dict(frame=ITRF93), vc.FAILED, "Transform error: Unsupported frame rotation: ICRF \u2192 ITRF93"),
        (dict(state=record([1.0, 0, 0, 0, 0.017, 0], frame=ITRF93), origin=399), vc.FAILED,
         "Transform error: Unsupported frame rotation: ITRF93 \u2192 ICRF"),
        (dict(state=record([1.0, 0, 0, 0, 0.017, 0], frame=ICRF, epoch=10000.0), origin=0), vc.FAILED,
         "Transform error: "),
        (dict(rep=KEPLERIAN, origin=2000433), vc.FAILED, "Transform error: No gravitational parameter found for origin "),
    ]
    for kwargs, code, text in cases:
        state = kwargs.pop("state", good)
        rc, message = failure(lib, context, state, **kwargs)
        assert rc == code, (kwargs, message)
        assert message == text or (text.endswith(" ") and message.startswith(text)), message
