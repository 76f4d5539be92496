"""Two-body propagation and the two-position problem against independent references.

CSPICE's two-body propagator (`prop2b`) and a 45-digit mpmath solution of the
same Kepler problem; the state-transition matrix from first-order jets against
central differences of the plain propagation and against det = 1.
"""

from __future__ import annotations

import math

import numpy as np
import pytest
import spiceypy as sp

from references import run_probe
from two_body_reference import (MU_SUN, exact_propagation, exact_stumpff, fmt, parse, propagate,
                                relative_state_error)

EPS = np.finfo(float).eps


def test_stumpff_functions_against_mpmath():
    """Each c_k within a forward bound of its own formula's rounding.

    Series (|psi| < 0.1): a few ulps. Closed forms: cos/sin (or cosh/sinh) are
    good to an ulp of their value, and each c_{k+2} = (1/k! - c_k) / psi divides
    the absolute error of c_k and of the subtraction by |psi|. Up to |psi| = 4
    c2 to c5 come from series of c4 and c5 and hold a few ulps too, where the
    closed forms would lose thousands to the differences (12,000 for c5 at 0.1).
    """
    inside = math.nextafter(0.1, 0.0)
    below4 = math.nextafter(4.0, 0.0)
    psis = [0.0, 1e-9, -1e-9, 0.05, -0.05, inside, -inside, 0.1, -0.1, 0.3, -0.3, 0.5, -0.5, 1.0, -1.0, 2.0, -2.0,
            below4, -below4, 4.0, -4.0, 30.0, -30.0, 39.47, 400.0, -400.0, 1e4, -200.0 ** 2]
    answers = run_probe("two_body_probe", [f"stumpff {p!r}" for p in psis])
    for psi, line in zip(psis, answers):
        _, got = parse(line)
        exact = exact_stumpff(psi)
        if abs(psi) < 0.1:
            bound = [4 * EPS * abs(c) for c in exact]
        else:
            bound = [2 * EPS * max(1.0, abs(exact[0])), 2 * EPS * max(1.0, abs(exact[1]))]
            for k in range(4):
                if abs(psi) < 4.0:
                    bound.append(4 * EPS * abs(exact[k + 2]))
                else:
                    bound.append((bound[k] + EPS / math.factorial(k)) / abs(psi) + 2 * EPS * abs(exact[k + 2]))
        for k in range(6):
            assert abs(got[k] - exact[k]) <= bound[k], (psi, k, got[k], exact[k])


def _orbit_cases():
    """(name, state, span, revolutions): elliptic, near-parabolic and hyperbolic,
    forward and backward, from a fraction of a revolution to a hundred."""
    cases = []
    for e in (0.0, 0.3, 0.7, 0.95, 0.999, 0.9999, 1.0001, 1.001, 1.5, 3.0, 10.0):
        q = 0.9
        state = sp.conics([q, e, 0.4, 1.0, 2.0, 0.5 if e < 1 else 0.2, 0.0, MU_SUN], 0.0)
        a = q / abs(1.0 - e) if e != 1.0 else math.inf
        unit = 2 * math.pi * math.sqrt(a**3 / MU_SUN)  # a period, or 2 pi / n for a hyperbola
        # A thousand units of hyperbolic mean anomaly: an interstellar object
        # centuries from perihelion, where Newton alone overflows cosh.
        spans = (0.3, 1.7, 10.5, 100.3) if e < 1 else (0.03, 0.3, 3.0, 30.0, 1000.0)
        for revolutions in spans:
            for sign in (1, -1):
                cases.append((f"e={e} {'+' if sign > 0 else '-'}{revolutions}", state, sign * revolutions * unit,
                              revolutions))
    return cases


def test_propagation_against_prop2b_and_exact_solution():
    """Within 1e-12 relative per revolution (phase errors grow linearly with the
    number of revolutions), against the exact solution; against prop2b within the
    same plus prop2b's own distance from the exact solution, which for
    near-parabolic orbits is the larger."""
    cases = _orbit_cases()
    answers = propagate([c[1] for c in cases], [c[2] for c in cases])
    worst_exact = worst_spice = 0.0
    for (name, state, dt, revolutions), (status, got) in zip(cases, answers):
        assert status == "ok", name
        exact = exact_propagation(state, dt, MU_SUN)
        spice = sp.prop2b(MU_SUN, state, dt)
        tol = 1e-12 * max(1.0, revolutions)
        err_exact = relative_state_error(got, exact)
        err_spice = relative_state_error(got, spice)
        assert err_exact <= tol, (name, err_exact)
        assert err_spice <= tol + relative_state_error(spice, exact), (name, err_spice)
        if revolutions <= 2:
            worst_exact = max(worst_exact, err_exact)
            worst_spice = max(worst_spice, err_spice)
    print(f"within two revolutions: worst {worst_exact:.1e} from the exact solution, {worst_spice:.1e} from prop2b")


def test_random_states_against_prop2b():
    """Random moderate orbits and spans, where prop2b is itself accurate."""
    rng = np.random.default_rng(20240601)
    states, spans = [], []
    for _ in range(300):
        e = rng.choice([rng.uniform(0.0, 0.9), rng.uniform(1.1, 4.0)])
        q = rng.uniform(0.2, 40.0)
        states.append(sp.conics([q, e, rng.uniform(0, math.pi), rng.uniform(0, 2 * math.pi),
                                 rng.uniform(0, 2 * math.pi), rng.uniform(-3, 3), 0.0, MU_SUN], 0.0))
        spans.append(rng.uniform(-1.0, 1.0) * 10 ** rng.uniform(0, 4))
    worst = 0.0
    for state, dt, (status, got) in zip(states, spans, propagate(states, spans)):
        assert status == "ok"
        worst = max(worst, relative_state_error(got, sp.prop2b(MU_SUN, state, dt)))
    assert worst <= 1e-12
    print(f"300 random states: worst {worst:.1e} relative to prop2b")


def test_state_transition_matrix_against_central_differences():
    """Phi from jets against central differences of the plain propagation, in
    units where position and velocity are of order 1. Steps of 1e-6 of each
    scale: truncation ~1e-12 times the third derivative, which grows as the cube
    of the revolutions (1e-8 at ten), and rounding ~1e-10. det(Phi) = 1: the
    two-body flow preserves phase-space volume."""
    STEP = 1e-6
    cases = [c for c in _orbit_cases() if c[3] <= 10.5]
    answers = propagate([c[1] for c in cases], [c[2] for c in cases], jets=True)
    plain = propagate([c[1] for c in cases], [c[2] for c in cases])
    requests_states, requests_spans = [], []
    for _, state, dt, _ in cases:
        scale = np.array([np.linalg.norm(state[:3])] * 3 + [np.linalg.norm(state[3:])] * 3)
        for j in range(6):
            for sign in (1, -1):
                s = np.array(state, float)
                s[j] += sign * STEP * scale[j]
                requests_states.append(s)
                requests_spans.append(dt)
    shifted = propagate(requests_states, requests_spans)
    worst_fd = worst_det = 0.0
    for n, ((name, state, dt, _), (status, got), (_, values)) in enumerate(zip(cases, answers, plain)):
        assert status == "ok", name
        assert np.array_equal(got[:6], values), name  # jet values are the plain values, bit for bit
        phi = got[6:].reshape(6, 6)
        scale_in = np.array([np.linalg.norm(state[:3])] * 3 + [np.linalg.norm(state[3:])] * 3)
        scale_out = np.array([np.linalg.norm(values[:3])] * 3 + [np.linalg.norm(values[3:])] * 3)
        fd = np.empty((6, 6))
        for j in range(6):
            plus = shifted[n * 12 + 2 * j][1]
            minus = shifted[n * 12 + 2 * j + 1][1]
            fd[:, j] = (plus - minus) / (2 * STEP * scale_in[j])
        scaled_phi = phi * scale_in[None, :] / scale_out[:, None]
        scaled_fd = fd * scale_in[None, :] / scale_out[:, None]
        err = np.max(np.abs(scaled_phi - scaled_fd)) / np.max(np.abs(scaled_phi))
        det_err = abs(np.linalg.det(phi) - 1.0)
        assert err <= 1e-7, (name, err)
        # The determinant of a 6x6 with entries up to |Phi|: rounding of order eps |Phi|^2 per product.
        assert det_err <= 1e3 * EPS * np.max(np.abs(phi)) ** 2, (name, det_err)
        worst_fd = max(worst_fd, err)
        worst_det = max(worst_det, det_err)
    print(f"STM: worst {worst_fd:.1e} from central differences; worst |det - 1| {worst_det:.1e}")


def _lambert(r1, r2, dt, max_iterations=100, tol=1e-12):
    return run_probe("two_body_probe", [f"lambert {fmt(r1)} {fmt(r2)} {max_iterations} {dt!r} {MU_SUN!r} {tol!r}"])[0]


def test_lambert_solutions_join_both_positions():
    """Points of random prograde orbits: short-way arcs up to 0.4 of a revolution
    (as Gauss meets them) and long-way arcs through perihelion of eccentric orbits
    (transfer angle beyond pi in a third of a revolution). Every solution carries
    R1 to R2 over the transfer time and back, within 1e-10 AU, and agrees with the
    velocity of the orbit that made the points."""
    rng = np.random.default_rng(7)
    rows = []
    for k in range(400):
        long_way = k % 4 == 3
        a = rng.uniform(0.7, 4.0)
        e = rng.uniform(0.5, 0.8) if long_way else rng.uniform(0.0, 0.8)
        n = math.sqrt(MU_SUN / a**3)
        if long_way:
            # Symmetric about perihelion, from a mean anomaly whose true anomaly is beyond pi/2.
            half = rng.uniform(0.8, 1.4)
            m0, dt = -half, 2 * half / n
        else:
            m0, dt = rng.uniform(0, 2 * math.pi), rng.uniform(1.0, 0.4 * 2 * math.pi / n)
        s1 = sp.conics([a * (1 - e), e, rng.uniform(0.0, 1.2), rng.uniform(0, 2 * math.pi),
                        rng.uniform(0, 2 * math.pi), m0, 0.0, MU_SUN], 0.0)
        s2 = sp.prop2b(MU_SUN, s1, dt)
        rows.append((s1, s2, dt))
    answers = run_probe("two_body_probe", [f"lambert {fmt(s1[:3])} {fmt(s2[:3])} 100 {dt!r} {MU_SUN!r} 1e-12"
                                           for s1, s2, dt in rows])
    forward_states, backward_states, spans = [], [], []
    n_long = 0
    worst_v = 0.0
    for (s1, s2, dt), line in zip(rows, answers):
        status, v = parse(line)
        assert status == "ok", (s1, s2, dt, line)
        z, dfdz, a_param, sin_dnu, r1, r2, iterations = v[:7]
        n_long += sin_dnu < 0
        v1, v2 = v[7:10], v[10:13]
        forward_states.append(np.concatenate([s1[:3], v1]))
        backward_states.append(np.concatenate([s2[:3], v2]))
        spans.append(dt)
        worst_v = max(worst_v, np.linalg.norm(v1 - s1[3:]) / np.linalg.norm(s1[3:]))
    forward = propagate(forward_states, spans)
    backward = propagate(backward_states, [-dt for dt in spans])
    worst = 0.0
    for (s1, s2, dt), (_, f), (_, b) in zip(rows, forward, backward):
        worst = max(worst, np.linalg.norm(f[:3] - s2[:3]), np.linalg.norm(b[:3] - s1[:3]))
    assert n_long >= 80
    assert worst <= 1e-10
    assert worst_v <= 1e-8
    print(f"two-position problem: {len(rows)} arcs ({n_long} long way), worst miss {worst:.1e} AU, "
          f"worst velocity {worst_v:.1e} relative")


@pytest.mark.parametrize("r1, r2, max_iterations, expected", [
    ([3.0, 4.0, 0.0], [6.0, 8.0, 0.0], 100, "degenerate"),     # parallel, same way
    ([3.0, 4.0, 0.0], [-6.0, -8.0, 0.0], 100, "degenerate"),   # antiparallel: A = 0
    ([0.0, 0.0, 0.0], [1.0, 0.0, 0.0], 100, "degenerate"),     # zero position
    ([1.0, 0.2, 0.0], [0.1, 1.0, 0.0], 0, "notconverged 0 0"),
])
def test_lambert_failure_cases(r1, r2, max_iterations, expected):
    assert _lambert(r1, r2, 60.0, max_iterations) == expected
