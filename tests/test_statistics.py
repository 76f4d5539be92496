"""Chi-square tail probability against scipy.stats.chi2.sf, with mpmath at 50
digits deciding where scipy itself is accurate."""

from __future__ import annotations

import math

import mpmath
import numpy as np
from scipy import stats

from numeric_probes import ask

EPS = np.finfo(float).eps
mpmath.mp.dps = 50


def exact_tail(k: int, x: float) -> float:
    return float(mpmath.gammainc(mpmath.mpf(k) / 2, mpmath.mpf(x) / 2, mpmath.inf, regularized=True))


def grid(dofs):
    """Arguments from far below the mean to the deepest tail above the smallest normal double."""
    points = []
    for k in dofs:
        xs = [1e-12, 1e-6, 1e-3] + [k * f for f in (0.01, 0.1, 0.3, 0.6, 0.9, 0.99, 1.0, 1.01, 1.2, 1.5, 2, 3, 5, 10)]
        # The two branches meet at x = k + 2.
        xs += [k + 2 - 1e-9, k + 2, k + 2 + 1e-9]
        xs += list(np.geomspace(max(k * 10.0, 40.0), 1400.0, 8))
        points += [(k, float(x)) for x in xs]
    return points


def test_against_scipy():
    dofs = list(range(1, 13)) + [15, 20, 25, 30, 40, 50, 64, 80, 100, 128, 150, 200]
    points = grid(dofs)
    got = ask("numerics_probe", [f"chi2 {k} {x!r}" for k, x in points])
    worst, compared = 0.0, 0
    for (k, x), q in zip(points, got):
        q = float(q[0])
        ref = float(stats.chi2.sf(x, k))
        exact = exact_tail(k, x)
        # Skip the subnormal tail and points where scipy's own error would use
        # up more than a tenth of the tolerance.
        if exact < 1e-300 or abs(ref - exact) > 1e-13 * exact:
            continue
        compared += 1
        rel = abs(q - ref) / ref
        worst = max(worst, rel)
        assert rel <= 1e-12, (k, x, q, ref)
    assert compared > 0.9 * len(points)
    print(f"{compared} of {len(points)} points, largest relative difference {worst:.3g}")


def test_many_degrees_within_the_rounding_of_the_method():
    """For many degrees of freedom the exponent a ln y - y - ln Gamma(a) is large and
    its rounding (a few eps of each term) becomes the relative error of the tail;
    the series branch also loses P / Q in 1 - P.

    NOTE: up to about k = 1500 only: beyond it, near x = k, the 200 terms of the
    series no longer converge (the system asks for k = 1 and 2).
    """
    points = [(k, k * f) for k in (300, 500, 1000) for f in (0.5, 0.9, 0.97, 1.0, 1.03, 1.1, 1.3, 1.6)]
    got = ask("numerics_probe", [f"chi2 {k} {float(x)!r}" for k, x in points])
    worst = 0.0
    for (k, x), q in zip(points, got):
        q = float(q[0])
        exact = exact_tail(k, x)
        a, y = k / 2, x / 2
        cond = 1 + abs(a * math.log(y)) + y + abs(math.lgamma(a))
        if y < a + 1:
            cond *= max(1.0, (1 - exact) / exact)
        rel = abs(q - exact) / exact
        worst = max(worst, rel)
        assert rel <= 4 * EPS * cond, (k, x, q, exact)
    print(f"largest relative error for k in 300..1000: {worst:.3g}")
