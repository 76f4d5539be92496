"""Initial orbits, part 1: two-body propagation on nine-variable jets and the
Gauss method, against independent references.

Propagation: a 45-digit mpmath solution of the same Kepler problem and its
central differences. Gauss: synthetic observations of a known orbit (CSPICE
`prop2b`, real MPC sites on the DE421 Earth; see iod_reference.py), recovered
without noise; near the Sun, where the range equation has more than one
admissible root, its roots against numpy's of the same polynomial.
"""

from __future__ import annotations

import math

import numpy as np
import pytest
import spiceypy as sp

from iod_reference import MU_SUN, T_MID, World, fmt, observe, parse, propagate
from references import run_probe
from two_body_reference import exact_propagation

EPS = np.finfo(float).eps


def _jet_cases():
    """(name, state, span, revolutions): elliptic, near-parabolic and hyperbolic,
    forward and back, up to two revolutions."""
    cases = []
    for e in (0.2, 0.7, 0.999, 1.001, 3.0):
        q = 0.9
        state = sp.conics([q, e, 0.4, 1.0, 2.0, 0.5 if e < 1 else 0.2, 0.0, MU_SUN], 0.0)
        a = q / abs(1.0 - e)
        unit = 2 * math.pi * math.sqrt(a**3 / MU_SUN)
        for revolutions in ((0.07, 1.7) if e < 1 else (0.05, 0.5)):
            for sign in (1, -1):
                cases.append((f"e={e} {sign * revolutions:+}", np.array(state), sign * revolutions * unit,
                              revolutions))
    return cases


def _prop9(state, dt, mjd=60000.0, scale="TDB"):
    status, v = parse(run_probe("iod_probe", [f"prop9 {fmt([mjd])} {scale} {fmt(state)} {fmt([dt])}"])[0])
    return status, v


def test_two_body_jet_values_and_partials_against_the_exact_solution():
    """Values within 1e-12 relative per revolution of the 45-digit solution;
    partials with respect to the state against central differences of that
    solution (steps of 1e-6 of each scale: truncation ~1e-12 times the third
    derivative), within 1e-7 of the largest scaled entry; the partials with
    respect to the interval are the propagated velocity and acceleration; the
    6x6 block has determinant 1 (the flow preserves phase-space volume)."""
    STEP = 1e-6
    worst_value = worst_fd = worst_dt = worst_det = 0.0
    for name, state, dt, revolutions in _jet_cases():
        status, v = _prop9(state, dt)
        assert status == "ok", name
        assert v[0] == 60000.0 + dt
        got, partials = v[1:7], v[7:].reshape(6, 7)
        exact = exact_propagation(state, dt, MU_SUN)
        err = max(np.linalg.norm(got[:3] - exact[:3]) / np.linalg.norm(exact[:3]),
                  np.linalg.norm(got[3:] - exact[3:]) / np.linalg.norm(exact[3:]))
        assert err <= 1e-12 * max(1.0, revolutions), (name, err)
        worst_value = max(worst_value, err)

        scale_in = np.array([np.linalg.norm(state[:3])] * 3 + [np.linalg.norm(state[3:])] * 3)
        scale_out = np.array([np.linalg.norm(exact[:3])] * 3 + [np.linalg.norm(exact[3:])] * 3)
        fd = np.empty((6, 6))
        for j in range(6):
            plus, minus = np.array(state), np.array(state)
            plus[j] += STEP * scale_in[j]
            minus[j] -= STEP * scale_in[j]
            fd[:, j] = (exact_propagation(plus, dt, MU_SUN) - exact_propagation(minus, dt, MU_SUN)) / (
                2 * STEP * scale_in[j])
        phi = partials[:, :6]
        scaled = phi * scale_in[None, :] / scale_out[:, None]
        err_fd = np.max(np.abs(scaled - fd * scale_in[None, :] / scale_out[:, None])) / np.max(np.abs(scaled))
        assert err_fd <= 1e-7, (name, err_fd)
        worst_fd = max(worst_fd, err_fd)

        r = exact[:3]
        rate = np.concatenate([exact[3:], -MU_SUN * r / np.linalg.norm(r) ** 3])
        err_dt = max(np.linalg.norm(partials[:3, 6] - rate[:3]) / np.linalg.norm(rate[:3]),
                     np.linalg.norm(partials[3:, 6] - rate[3:]) / np.linalg.norm(rate[3:]))
        assert err_dt <= 1e-12 * max(1.0, revolutions), (name, err_dt)
        worst_dt = max(worst_dt, err_dt)
        det_err = abs(np.linalg.det(phi) - 1.0)
        assert det_err <= 1e3 * EPS * np.max(np.abs(phi)) ** 2, (name, det_err)
        worst_det = max(worst_det, det_err)
    print(f"values {worst_value:.1e} relative, partials {worst_fd:.1e} from central differences, "
          f"interval partials {worst_dt:.1e}, |det - 1| {worst_det:.1e}")


def test_two_body_jet_epochs_and_failures():
    state = [2.1, -1.4, 0.3, 0.006, 0.0085, -0.0011]
    status, v = _prop9(state, 0.0)
    assert status == "ok" and np.array_equal(v[1:7], state)
    assert np.array_equal(v[7:].reshape(6, 7)[:3, 6], state[3:])  # d r / d dt = v at dt = 0
    status, v = _prop9(state, 10.0, mjd=60000.0, scale="UTC")
    assert status == "ok" and v[0] == pytest.approx(60010.0 + 69.184 / 86400.0, abs=2e-8)  # TDB = UTC + 69.184 s
    assert run_probe("iod_probe", [f"prop9 60000 TDB {fmt(state)} nan"])[0].startswith("fail 1000 ")


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    w = World(tmp_path_factory.mktemp("iod"))
    yield w
    w.close()


def _gauss(ra, dec, t, observers, max_iterations=50, tolerance=1e-12, gm=MU_SUN, verb="gauss"):
    line = (f"{verb} {fmt(ra)} {fmt(dec)} {fmt(t)} {fmt(np.asarray(observers)[:, :3])} "
            f"{max_iterations} {fmt([tolerance])} {fmt([gm])}")
    return run_probe("iod_probe", [line])[0]


# (orbit, days between observations, position bound (AU), relative velocity
# bound, must converge). Near-Earth triplets converge slowly (the refinement
# contracts by about 0.9 per iteration), so 50 iterations may end short of
# convergence yet close to the truth. The TNO's ranges are limited by the
# rounding of the triple product (about 1e-8 here) times 1/D0.
RECOVERY = [
    ("main-belt", 5, 1e-8, 1e-6, True),
    ("main-belt", 10, 1e-8, 1e-6, True),
    ("comet", 5, 1e-8, 1e-6, True),
    ("comet", 10, 1e-8, 1e-6, True),
    ("near-earth", 2, 1e-7, 1e-6, False),
    ("near-earth", 3, 1e-7, 1e-6, False),
    ("near-earth", 5, 1e-7, 1e-6, False),
    ("tno", 10, 1e-7, 1e-4, False),
]


@pytest.mark.parametrize("name, gap, pos_tol, vel_tol, must_converge", RECOVERY)
def test_gauss_recovers_the_orbit_without_noise(world, name, gap, pos_tol, vel_tol, must_converge):
    truth = world.truth(name)
    t = [T_MID - gap, T_MID, T_MID + gap]
    ra, dec, observers = observe(world, truth, T_MID, t, ["F51", "G96", "I41"])
    status, v = parse(_gauss(ra, dec, t, observers))
    assert status == "ok"
    iterations, converged = int(v[6]), bool(v[7])
    dp = np.linalg.norm(v[:3] - truth[:3])
    dv = np.linalg.norm(v[3:6] - truth[3:]) / np.linalg.norm(truth[3:])
    print(f"{name} {gap} days: {iterations} iterations, converged {converged}, {dp:.1e} AU, {dv:.1e} in velocity")
    assert dp <= pos_tol and dv <= vel_tol
    if must_converge:
        assert converged and iterations < 50


def _first_estimate(ra, dec, t, big_r, mu):
    """Steps 1 to 4 of the method in numpy: (A, B, E, |R2|^2, D0, D)."""
    u = np.array([[math.cos(d) * math.cos(a), math.cos(d) * math.sin(a), math.sin(d)] for a, d in zip(ra, dec)])
    p = [np.cross(u[1], u[2]), np.cross(u[0], u[2]), np.cross(u[0], u[1])]
    d0 = u[0] @ p[0]
    d = np.array([[big_r[m] @ p[n] for n in range(3)] for m in range(3)])
    tau1, tau3 = t[0] - t[1], t[2] - t[1]
    tau = tau3 - tau1
    a1, a3 = tau3 / tau, -tau1 / tau
    big_a = (d[1, 1] - a1 * d[0, 1] - a3 * d[2, 1]) / d0
    big_b = mu * (d[0, 1] * (tau3**2 - tau**2) * tau3 / tau + d[2, 1] * (tau**2 - tau1**2) * tau1 / tau) / (6 * d0)
    rho1 = (d[1, 0] - a1 * d[0, 0] - a3 * d[2, 0]) / (a1 * d0)
    rho3 = (d[1, 2] - a1 * d[0, 2] - a3 * d[2, 2]) / (a3 * d0)
    return big_a, big_b, big_r[1] @ u[1], big_r[1] @ big_r[1], rho1, rho3, u


def test_middle_range_is_a_when_the_correction_exceeds_it():
    """With A > 0 and |B / r^3| > A at every distance the fixed point meets, the
    first middle range is A itself; with no refinement the middle position is
    then R2 + A u2. Geometries drawn at random (seeded) until one qualifies."""
    rng = np.random.default_rng(11)
    for _ in range(100000):
        big_r = rng.normal(size=(3, 3))
        t = [0.0, rng.uniform(1, 30), 0.0]
        t[2] = t[1] + rng.uniform(1, 30)
        ra, dec = rng.uniform(0, 0.5, 3), rng.uniform(-0.3, 0.3, 3)
        a, b, e, q, rho1, rho3, u = _first_estimate(ra, dec, t, big_r, MU_SUN)
        r0 = max(np.linalg.norm(big_r[1]), 1.0)
        r1 = math.sqrt(max(a * a + 2 * a * e + q, 0.0))
        if a > 0 and abs(b) / r0**3 > 2 * a and abs(b) / r1**3 > 2 * a and rho1 > 0 and rho3 > 0:
            break
    else:
        pytest.fail("no geometry found")
    status, v = parse(_gauss(ra, dec, t, big_r, max_iterations=0))
    assert status == "ok" and int(v[6]) == 0 and v[7] == 0
    want = big_r[1] + a * u[1]
    assert np.max(np.abs(v[:3] - want)) <= 8 * EPS * (np.linalg.norm(big_r[1]) + a)


def _admissible_roots(ra, dec, t, big_r, mu):
    """numpy's positive real roots of r^8 - (A^2 + 2 A E + |R2|^2) r^6 -
    2 B (A + E) r^3 - B^2 whose three slant ranges (the outer ones with the
    f and g series to the order of B / r^3) are positive."""
    big_a, big_b, e, q, _, _, u = _first_estimate(ra, dec, t, big_r, mu)
    p = [np.cross(u[1], u[2]), np.cross(u[0], u[2]), np.cross(u[0], u[1])]
    d0 = u[0] @ p[0]
    d = np.array([[big_r[m] @ p[n] for n in range(3)] for m in range(3)])
    tau1, tau3 = t[0] - t[1], t[2] - t[1]
    tau = tau3 - tau1
    out = []
    for r in np.roots([1, 0, -(big_a**2 + 2 * big_a * e + q), 0, 0, -2 * big_b * (big_a + e), 0, 0, -big_b**2]):
        if abs(r.imag) > 1e-9 * abs(r) or r.real <= 0:
            continue
        r = r.real
        c1 = tau3 / tau * (1 + mu * (tau**2 - tau3**2) / (6 * r**3))
        c3 = -tau1 / tau * (1 + mu * (tau**2 - tau1**2) / (6 * r**3))
        ranges = [(d[1, 0] - c1 * d[0, 0] - c3 * d[2, 0]) / (c1 * d0), big_a + big_b / r**3,
                  (d[1, 2] - c1 * d[0, 2] - c3 * d[2, 2]) / (c3 * d0)]
        if min(ranges) > 0:
            out.append(r)
    return sorted(out)


def _first_estimate_distance(big_a, big_b, e, q, r2_norm):
    """The middle distance that the first estimate's fixed-point iteration
    settles on (the method's step 4, in numpy)."""
    r = max(r2_norm, 1.0)
    for _ in range(100):
        c = big_b / r**3
        rho2 = big_a if big_a > 0 and abs(c) > big_a else big_a + c
        s = rho2 * rho2 + 2 * rho2 * e + q
        if s <= 0 or abs(math.sqrt(s) - r) < 1e-14:
            break
        r = math.sqrt(s)
    return r


@pytest.mark.parametrize("days", [(0, 2, 5), (0, 1, 5), (0, 2, 9)])
def test_other_roots_of_the_range_equation(world, days):
    """An inner object 40 degrees from the Sun (iod_reference's "twilight")
    seen on three nights: the range equation has two admissible roots besides
    a spurious one (negative middle range). Without refinement each other
    root's solution sits at R2 + (A + B / r^3) u2 for numpy's root r. Here
    the first estimate settles on the spurious root, so gauss_iod itself
    fails (negative slant range) and only the other roots give solutions."""
    truth = world.truth("twilight")
    t = [T_MID + d - days[1] for d in days]
    ra, dec, observers = observe(world, truth, T_MID, t, ["F51", "G96", "I41"])
    big_r = observers[:, :3]
    roots = _admissible_roots(ra, dec, t, big_r, MU_SUN)
    big_a, big_b, e, q, _, _, u = _first_estimate(ra, dec, t, big_r, MU_SUN)
    first = _first_estimate_distance(big_a, big_b, e, q, np.linalg.norm(big_r[1]))
    others = [r for r in roots if abs(r - first) > 1e-9 * r]
    status, v = parse(_gauss(ra, dec, t, observers, max_iterations=0, verb="gauss_roots"))
    assert status == "ok" and int(v[0]) == len(others), (roots, first, v)
    got = np.array([v[1 + 8 * k:4 + 8 * k] for k in range(len(others))])
    want = np.array([big_r[1] + (big_a + big_b / r**3) * u[1] for r in others])
    error = np.max(np.abs(got - want)) if len(others) else 0.0
    near = min(np.linalg.norm(big_r[1] + (big_a + big_b / r**3) * u[1] - truth[:3]) for r in roots)
    assert _gauss(ra, dec, t, observers).startswith("err 2 ")
    print(f"days {days}: admissible roots {np.round(roots, 4)} AU, the first estimate's {first:.4f} AU; "
          f"positions within {error:.1e} AU of numpy's; nearest root {near:.1e} AU from the truth")
    assert len(roots) == 2
    # NOTE: numpy's roots are eigenvalues of the companion matrix, good to
    # about 1e-13 relative here; B / r^3 carries that into the range.
    assert error <= 1e-11


def test_lagrange_coefficients_against_least_squares():
    rng = np.random.default_rng(5)
    rows, want = [], []
    for _ in range(200):
        r, v, p = rng.normal(size=3) * 10 ** rng.uniform(-2, 2), rng.normal(size=3), rng.normal(size=3)
        rows.append(f"lagrange {fmt(r)} {fmt(v)} {fmt(p)}")
        want.append(np.linalg.lstsq(np.column_stack([r, v]), p, rcond=None)[0])
    worst = 0.0
    for line, w in zip(run_probe("iod_probe", rows), want):
        status, got = parse(line)
        worst = max(worst, np.max(np.abs(got - w) / np.abs(w)))
    print(f"lagrange_coefficients: worst {worst:.1e} relative to lstsq")
    assert worst <= 1e-12
