"""The retained-uncertainty handle against numpy.

1. The eigenvalue check against numpy.linalg.eigvalsh of the symmetrised
   matrix, for definite, indefinite and near-singular symmetric matrices at
   scales from 1e-20 to 1e4, some with an antisymmetric part the check must
   ignore. Jacobi rotations are accurate to a few eps times the norm, so the
   smallest eigenvalue must agree within 1e-13 of the largest magnitude.
2. The mixture covariance against numpy's weighted moments: the weighted mean
   of the component covariances plus the weighted (biased) covariance of the
   component means. Both are sums of a few dozen terms, so 1e-14 of the
   largest element.
"""

from __future__ import annotations

import numpy as np
import pytest

from numeric_probes import fmt
from references import run_probe


def quality(matrices):
    answers = run_probe("uncertainty_probe", [f"quality {fmt(m)}" for m in matrices])
    out = []
    for line in answers:
        assert not line.startswith("error"), line
        flag, value = line.split()
        out.append((int(flag), float(value)))
    return out


def orthogonal(rng):
    q, _ = np.linalg.qr(rng.normal(size=(6, 6)))
    return q


def symmetric_cases():
    rng = np.random.default_rng(114)
    cases = []
    for scale in (1e-20, 1e-12, 1e-6, 1.0, 1e4):
        a = rng.normal(size=(6, 6))
        cases.append(("definite", scale * (a @ a.T + 0.1 * np.eye(6))))
        lam = rng.normal(size=6)
        q = orthogonal(rng)
        cases.append(("indefinite", scale * (q @ np.diag(lam) @ q.T)))
        lam = np.array([1.0, 0.3, 2.0, rng.choice([1e-17, -1e-17]), 0.7, 5.0])
        q = orthogonal(rng)
        cases.append(("near-singular", scale * (q @ np.diag(lam) @ q.T)))
        s = scale * (a @ a.T)
        skew = rng.normal(size=(6, 6)) * scale
        cases.append(("with an antisymmetric part", s + (skew - skew.T)))
    return cases


def test_quality_against_eigvalsh():
    cases = symmetric_cases()
    got = quality([m for _, m in cases])
    for (what, m), (failed, min_eig) in zip(cases, got):
        lam = np.linalg.eigvalsh((m + m.T) / 2)
        largest = np.max(np.abs(lam))
        assert abs(min_eig - lam[0]) <= 1e-13 * largest, (what, min_eig, lam[0], largest)
        threshold = -1e-12 * max(1.0, largest)
        if abs(lam[0] - threshold) > 1e-13 * largest:  # clear of the boundary
            assert failed == int(lam[0] <= threshold), (what, lam[0], threshold)


@pytest.mark.parametrize("smallest, failed", [(-1e-13, 0), (-2e-12, 1), (float("nan"), 1)])
def test_quality_verdicts(smallest, failed):
    q = orthogonal(np.random.default_rng(7))
    lam = np.array([1.0, 0.5, 0.25, 0.75, 0.125, 0.0])
    m = q @ np.diag(lam) @ q.T
    m += smallest * np.outer(q[:, 5], q[:, 5])
    [(flag, value)] = quality([m])
    assert flag == failed
    if np.isnan(smallest):
        assert np.isnan(value)
    else:
        assert abs(value - smallest) <= 1e-13  # the bound above, largest magnitude 1


def mixture(weights, means, covs):
    n = len(weights)
    [line] = run_probe("uncertainty_probe", [f"mixture {n} {fmt(weights, means, covs)}"])
    assert not line.startswith("error"), line
    return np.array([float(t) for t in line.split()]).reshape(6, 6)


@pytest.mark.parametrize("n", [3, 27])
def test_mixture_moments_against_numpy(n):
    rng = np.random.default_rng(n)
    weights = rng.random(n) + 0.05
    means = rng.normal(size=(n, 6)) * np.array([1e-3] * 3 + [1e-5] * 3)
    covs = []
    for _ in range(n):
        a = rng.normal(size=(6, 6)) * np.array([1e-4] * 3 + [1e-6] * 3)
        covs.append(a @ a.T)
    covs = np.array(covs)
    got = mixture(weights, means, covs)
    want = np.average(covs, axis=0, weights=weights) + np.cov(means.T, aweights=weights, bias=True)
    assert np.max(np.abs(got - want)) <= 1e-14 * np.max(np.abs(want))


def test_two_opposite_means_add_their_outer_product():
    rng = np.random.default_rng(2)
    a = rng.normal(size=(6, 6))
    c = a @ a.T
    m = rng.normal(size=6)
    got = mixture([1.0, 1.0], [m, -m], [c, c])
    assert np.max(np.abs(got - (c + np.outer(m, m)))) <= 4 * np.finfo(float).eps * np.max(np.abs(c + np.outer(m, m)))
