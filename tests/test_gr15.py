"""The GR15 integrator against independent references.

- The Gauss-Radau nodes, the reciprocal node differences and the c matrix:
  every bit against mpmath at 60 digits, each value rounded once.
- The first and minimum step drawn from a state: every bit against the same
  formula evaluated in IEEE double arithmetic by numpy.
- Kepler orbits (e from 0 to 0.95, 100 revolutions) on a two-body mock of the
  Sun against CSPICE's prop2b: the error at the default tolerance and its fall
  as the tolerance tightens.
"""

from __future__ import annotations

import math

import mpmath as mp
import numpy as np
import pytest
import spiceypy as sp

from references import run_probe

GM_SUN = 0.00029591220828411956  # AU^3/day^2
AU_KM = 149597870.7


def _floats(line: str) -> list[float]:
    return [float.fromhex(tok) for tok in line.split()]


def _bits(x: float) -> int:
    return int(np.float64(x).view(np.uint64))


def _reference_tables():
    """Nodes h of P7(2h - 1) + P8(2h - 1), 1/(h_n - h_k) and c(i, j) at 60 digits."""
    with mp.workdps(60):
        f = lambda h: mp.legendre(7, 2 * h - 1) + mp.legendre(8, 2 * h - 1)  # noqa: E731
        guesses = (np.polynomial.legendre.Legendre([0] * 7 + [1, 1]).roots() + 1) / 2
        nodes = sorted(mp.findroot(f, mp.mpf(float(g))) for g in guesses)
        nodes[0] = mp.mpf(0)  # the exact root at h = 0
        recip = [1 / (nodes[n] - nodes[k]) for n in range(1, 8) for k in range(n - 1, -1, -1)]
        c = []
        for i in range(1, 8):
            poly = [mp.mpf(0), mp.mpf(1)]  # tau, then times (tau - h_m)
            for m in range(1, i):
                nxt = [mp.mpf(0)] * (len(poly) + 1)
                for d, co in enumerate(poly):
                    nxt[d + 1] += co
                    nxt[d] -= nodes[m] * co
                poly = nxt
            c.extend(poly[j] for j in range(1, i + 1))
        # mpmath rounds to the nearest double on conversion.
        return [float(x) for x in nodes], [float(x) for x in recip], [float(x) for x in c]


def test_gauss_radau_constants_bit_for_bit():
    got = _floats(run_probe("gr15_probe", ["constants"])[0])
    nodes, recip, c = _reference_tables()
    assert len(got) == 8 + 28 + 28
    for name, mine, ref in (("node", got[:8], nodes), ("r", got[8:36], recip), ("c", got[36:], c)):
        for i, (a, b) in enumerate(zip(mine, ref)):
            assert _bits(a) == _bits(b), f"{name}[{i}]: {a!r} != {b!r}"
    # The values the method is known by.
    assert repr(got[1]) == "0.05626256053692215" and repr(got[7]) == "0.9775206135612875"
    assert repr(got[8]).startswith("17.773808914078")
    assert got[36 + 27 - 1] == -2.7558127197720457  # c(7, 6)


def _steps_numpy(r, v):
    """The first and minimum step, in the same IEEE double operations."""
    f = np.float64
    x, y, z = (f(t) for t in r)
    vx, vy, vz = (f(t) for t in v)
    rn = np.sqrt(x * x + y * y + z * z)
    vn = np.sqrt(vx * vx + vy * vy + vz * vz)
    with np.errstate(all="ignore"):
        energy = vn * vn / f(2.0) - f(GM_SUN) / rn
        if energy < 0:
            a = -f(GM_SUN) / (f(2.0) * energy)
            period = f(6.283185307179586) * np.sqrt(a * a * a / f(GM_SUN))
        else:
            period = rn / vn

    def clamp(t, lo, hi):
        t = lo if t < lo else t
        return hi if t > hi else t

    return [float(period), float(clamp(period / f(20.0), 0.001, 100.0)), float(clamp(period / f(1e8), 1e-12, 1e-6))]


STEP_CASES = [
    # (position, velocity, expected period, dt_init, dt_floor) where the values are quoted
    ((1.0, 0.0, 0.0), (0.0, math.sqrt(GM_SUN), 0.0), 365.25689832723634, 18.2628, 1e-6),
    ((1.0, 0.0, 0.0), (0.0, 0.03, 0.0), 33.333, 1.6667, 3.333e-7),  # unbound: r/v
    ((1e-5, 0.0, 0.0), (0.0, 0.001, 0.0), 4.1e-6, 0.001, 1e-12),
    ((100.0, 0.0, 0.0), (0.0, 0.001, 0.0), 1.7e5, 100.0, 1e-6),
    ((2.0, 0.0, 0.0), (0.0, 0.0, 0.0), 365.2569, 18.2628, 1e-6),  # at rest: a = 1 AU
    ((0.3, -1.1, 0.2), (0.012, 0.004, -0.001), None, None, None),
    ((-2.7, 0.4, -0.9), (0.002, -0.009, 0.0031), None, None, None),
]


def test_first_and_minimum_step_bit_for_bit():
    lines = ["steps " + " ".join(repr(float(t)) for t in (*r, *v)) for r, v, *_ in STEP_CASES]
    lines.append("steps nan 0 0 0 0.01 0")
    answers = run_probe("gr15_probe", lines)
    for (r, v, period, dt_init, dt_floor), line in zip(STEP_CASES, answers):
        got = _floats(line)
        ref = _steps_numpy(r, v)
        assert [_bits(x) for x in got] == [_bits(x) for x in ref], (r, v, got, ref)
        if period is not None:
            assert got[0] == pytest.approx(period, rel=2e-2 if period < 1e-3 or period > 1e3 else 1e-4)
            assert got[1] == pytest.approx(dt_init, rel=1e-4)
            assert got[2] == pytest.approx(dt_floor, rel=1e-3)
    # At rest at 2 AU the energy is exactly -GM/2, so a = 1 exactly and the
    # period is 2 pi sqrt(1/GM) to the last bit. (The circular speed sqrt(GM)
    # squares back to GM only up to rounding: there a = 1 - 2.2e-16 and the
    # period is 365.25689832723623.)
    assert _floats(answers[4])[0] == 365.25689832723634
    assert _floats(answers[0])[0] == 365.25689832723623
    assert all(math.isnan(x) for x in _floats(answers[-1]))  # NaN stays NaN through the clamps


def _kepler(cases):
    """cases: (state6, t_end, eps) -> (final state6, accepted, rejected, evaluations)."""
    lines = ["kepler " + " ".join(repr(float(x)) for x in (*s, t, eps)) for s, t, eps in cases]
    out = []
    for line in run_probe("gr15_probe", lines):
        assert line != "error"
        toks = line.split()
        out.append(([float.fromhex(t) for t in toks[:6]], int(toks[6]), int(toks[7]), int(toks[8])))
    return out


def _perihelion(a, e):
    q = a * (1 - e)
    return [q, 0.0, 0.0, 0.0, math.sqrt(GM_SUN * (1 + e) / q), 0.0]


ECCENTRICITIES = [0.0, 0.1, 0.3, 0.5, 0.7, 0.9, 0.95]
TOLERANCES = [1e-9, 1e-5, 1e-6, 1e-7, 1e-8, 1e-10, 1e-11, 1e-12]  # the default first


def test_kepler_orbits_against_prop2b():
    a = 1.0
    period = 2 * math.pi * math.sqrt(a**3 / GM_SUN)
    # Slightly inclined, started off perihelion's axes so that all components move.
    rot = np.array(sp.eul2m(0.7, 0.3, 1.1, 3, 1, 3))
    cases, refs = [], []
    for e in ECCENTRICITIES:
        s = np.array(_perihelion(a, e))
        s = np.concatenate([rot @ s[:3], rot @ s[3:]])
        for sign in (1.0, -1.0):
            t = sign * 100 * period
            ref = sp.prop2b(GM_SUN, s, t)
            for eps in TOLERANCES if sign > 0 else TOLERANCES[:1]:
                cases.append((s.tolist(), t, eps))
                refs.append((e, sign, eps, np.array(ref)))
    results = _kepler(cases)

    table = {}
    for (e, sign, eps, ref), (got, accepted, rejected, evals) in zip(refs, results):
        dr = np.linalg.norm(np.array(got[:3]) - ref[:3]) * AU_KM
        table[(e, sign, eps)] = (dr, accepted, rejected, evals)
    print("\n e     eps            position error after 100 revolutions (km)  steps  rejected  evaluations")
    for (e, sign, eps), (dr, acc, rej, ev) in sorted(table.items()):
        print(f" {e:4.2f}  {eps:7.0e}  {'back' if sign < 0 else 'fwd '}  {dr:12.3e}  {acc:8d}  {rej:6d}  {ev:9d}")

    for e in ECCENTRICITIES:
        # Rounding bounds what is left: by Brouwer's law an uncompensated sum
        # drifts by about eps N^(3/2) a, 90 m for the 3e4 steps of e = 0.95;
        # the compensated sums must do at least as well, at the default
        # tolerance and at every tighter one, forward and backward.
        for eps in TOLERANCES:
            if eps <= 1e-7:
                assert table[(e, 1.0, eps)][0] < 0.1, (e, eps)
        assert table[(e, -1.0, 1e-9)][0] < 0.1, e
        # A tighter tolerance takes more steps.
        steps = [table[(e, 1.0, eps)][1] for eps in sorted(TOLERANCES, reverse=True)]
        assert steps == sorted(steps), (e, steps)
    # Where the truncation error shows (loose tolerances, high eccentricity) it
    # falls away as the tolerance tightens, down to the rounding floor.
    for e in (0.9, 0.95):
        loose = table[(e, 1.0, 1e-5)][0]
        tight = max(table[(e, 1.0, eps)][0] for eps in TOLERANCES if eps <= 1e-7)
        assert loose > 1e3 * tight, (e, loose, tight)
