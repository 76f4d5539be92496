"""Covariance and tensor maps against numpy.

1. The literal formulas, evaluated term by term with numpy einsum in extended
   precision, on general (non-symmetric) inputs so that every index placement
   counts. The C++ code may sum in another order, so it must agree within the
   rounding bound of its longest chain of operations: n eps times the same sum
   taken over absolute values.
2. The second- and third-order maps against Monte Carlo: 10^6 samples of a
   Gaussian pushed through random quadratic and cubic maps; the mapped mean and
   covariance must agree with the sample estimates within 5 standard errors.
"""

from __future__ import annotations

import numpy as np
import pytest

from numeric_probes import ask, fmt

EPS = np.finfo(float).eps
LD = np.longdouble


def literal(phi, psi, theta, p0, f=lambda a: a):
    """The maps term by term in long double; f = np.abs gives the sums of |terms|."""
    phi, psi, theta, p0 = (f(np.asarray(a, dtype=LD)) for a in (phi, psi, theta, p0))
    lin = np.einsum("ij,jk,lk->il", phi, p0, phi)
    s = np.einsum("tjw,iab,jb,wa->ti", psi, psi, p0, p0) + np.einsum("tjw,iab,ja,wb->ti", psi, psi, p0, p0)
    second = lin + s / 4  # 1/4: the covariance of the quadratic terms psi(x, x) / 2
    mean = np.einsum("tab,ab->t", psi, p0) / 2
    m = (np.einsum("jk,ab->jkab", p0, p0) + np.einsum("ja,kb->jkab", p0, p0) + np.einsum("jb,ka->jkab", p0, p0))
    s3 = np.einsum("ij,gkab,jkab->gi", phi, theta, m) + np.einsum("gj,ikab,jkab->gi", phi, theta, m)
    return lin, second, second + s3 / 6, mean


def split(answer):
    return answer[:36].reshape(6, 6), answer[36:]


def random_inputs(rng, sparse):
    phi = rng.normal(size=(6, 6))
    psi = rng.normal(size=(6, 6, 6))
    theta = rng.normal(size=(6, 6, 6, 6))
    # Deliberately not symmetric: a transposed index shows.
    p0 = rng.normal(size=(6, 6)) + 3 * np.eye(6)
    if sparse:
        psi *= rng.random(psi.shape) < 0.15
        theta *= rng.random(theta.shape) < 0.05
        p0 = np.diag(np.diag(p0)) + np.diag(rng.normal(size=5), 1)
    return phi, psi, theta, p0


@pytest.mark.parametrize("sparse", [False, True])
def test_tensor_maps_against_einsum(sparse):
    rng = np.random.default_rng(31 + sparse)
    cases = [random_inputs(rng, sparse) for _ in range(4)]
    requests = []
    for phi, psi, theta, p0 in cases:
        requests += [f"second {fmt(phi, psi, p0)}", f"third {fmt(phi, psi, theta, p0)}"]
    got = ask("covariance_map_probe", requests)
    for n, (phi, psi, theta, p0) in enumerate(cases):
        _, second, third, mean = literal(phi, psi, theta, p0)
        _, second_abs, third_abs, mean_abs = literal(phi, psi, theta, p0, np.abs)
        cov2, mu2 = split(got[2 * n])
        cov3, mu3 = split(got[2 * n + 1])
        # Longest chains: 58 roundings in the second-order sum, 237 in the third
        # (216 terms of the moment contraction), 37 in the mean.
        assert np.all(np.abs(cov2 - second) <= 64 * EPS * second_abs)
        assert np.all(np.abs(cov3 - third) <= 256 * EPS * third_abs)
        assert np.all(np.abs(mu2 - mean) <= 40 * EPS * mean_abs)
        assert np.array_equal(mu3, mu2)


def test_matrix_maps_against_einsum():
    rng = np.random.default_rng(3)
    j, p, q = rng.normal(size=(6, 6)), rng.normal(size=(6, 6)), rng.normal(size=(6, 6))
    p9 = rng.normal(size=(9, 9))
    x, a26 = rng.normal(size=6), rng.normal(size=(2, 6))
    got = ask("covariance_map_probe", [f"mat_mul6 {fmt(j, q)}", f"congruence6 {fmt(j, p)}",
                                       f"congruence9 {fmt(j, p9)}", f"quad {fmt(x, p)}", f"mul2x6 {fmt(a26, p)}"])
    mat_mul, cong6, cong9, quad, mul26 = got

    def check(value, formula, operands, depth):
        exact = np.einsum(formula, *(np.asarray(o, dtype=LD) for o in operands))
        bound = np.einsum(formula, *(np.abs(np.asarray(o, dtype=LD)) for o in operands))
        assert np.all(np.abs(value - exact) <= depth * EPS * bound)

    check(mat_mul.reshape(6, 6), "ik,kj->ij", (j, q), 7)
    check(cong6.reshape(6, 6), "ij,jk,lk->il", (j, p, j), 14)
    # 9x9: diag(J, I3) P diag(J, I3)^T, with the lower-left block the transpose of the upper-right.
    cong9 = cong9.reshape(9, 9)
    check(cong9[:6, :6], "ij,jk,lk->il", (j, p9[:6, :6], j), 14)
    check(cong9[:6, 6:], "ik,kc->ic", (j, p9[:6, 6:]), 7)
    assert np.array_equal(cong9[6:, :6], cong9[:6, 6:].T)
    assert np.array_equal(cong9[6:, 6:], p9[6:, 6:])
    check(quad, "i,ij,j->", (x, p, x), 38)
    check(mul26.reshape(2, 6), "rk,kc->rc", (a26, p), 7)

    # The products promise their summation order: bit for bit against it.
    want = np.zeros((6, 6))
    for r in range(6):
        for c in range(6):
            s = 0.0
            for k in range(6):
                s += j[r, k] * q[k, c]
            want[r, c] = s
    assert np.array_equal(mat_mul.reshape(6, 6), want)
    s = 0.0
    for r in range(6):
        for c in range(6):
            s += p[r, c] * x[r] * x[c]
    assert quad[0] == s


def pairings(items):
    """All ways to split the items into pairs (Isserlis' theorem)."""
    if not items:
        yield []
        return
    for i in range(1, len(items)):
        rest = items[1:i] + items[i + 1:]
        for more in pairings(rest):
            yield [(items[0], items[i])] + more


def cubic_variance(theta, p0):
    """E[theta_g(x,x,x) theta_i(x,x,x)] for x ~ N(0, p0): the order-p0^3 term that
    the third-order map leaves out."""
    out = np.zeros((6, 6))
    for pairs in pairings(list("cdefhj")):
        subscripts = "gcde,ifhj," + ",".join(a + b for a, b in pairs) + "->gi"
        out += np.einsum(subscripts, theta, theta, p0, p0, p0, optimize=True)
    return out


def sample_moments(rng, chol, phi, psi, theta, n=10**6, chunk=50_000):
    """The linear, quadratic and cubic parts of the map at n samples of N(0, chol chol^T)."""
    parts = [[], [], []]
    for _ in range(n // chunk):
        x = rng.standard_normal((chunk, 6)) @ chol.T
        xx = (x[:, :, None] * x[:, None, :]).reshape(chunk, 36)
        xxx = (xx[:, :, None] * x[:, None, :]).reshape(chunk, 216)
        parts[0].append(x @ phi.T)
        parts[1].append(xx @ psi.reshape(6, 36).T / 2)
        parts[2].append(xxx @ theta.reshape(6, 216).T / 6)
    return [np.concatenate(p) for p in parts]


def z_scores(pairs, predicted):
    """(estimate - predicted) / standard error, entry by entry, for the sum over
    the sample pairs (a, b) of E[(a - mean a)(b - mean b)^T]."""
    centred = [(a - a.mean(0), b - b.mean(0)) for a, b in pairs]
    n = len(centred[0][0])
    # Per sample the estimate's term is q[r, c] = sum_k a_k[r] b_k[c]; its first
    # and second moments are sums of matrix products over the samples.
    mean = sum(a.T @ b for a, b in centred) / n
    square = sum((a * a2).T @ (b * b2) for a, b in centred for a2, b2 in centred) / n
    return (mean - predicted) / np.sqrt((square - mean**2) / n)


def test_second_and_third_order_against_monte_carlo():
    rng = np.random.default_rng(5)
    low = np.tril(rng.normal(size=(6, 6))) * 0.5
    np.fill_diagonal(low, rng.uniform(0.5, 1.5, 6))
    p0 = low @ low.T
    phi = rng.normal(size=(6, 6))
    # Scaled so that the quadratic and cubic contributions are each a good part
    # of the linear one.
    psi = rng.normal(size=(6, 6, 6)) * 0.4
    theta = rng.normal(size=(6, 6, 6, 6)) * 0.15
    second, third = ask("covariance_map_probe", [f"second {fmt(phi, psi, p0)}", f"third {fmt(phi, psi, theta, p0)}"])
    cov2, mu = split(second)
    cov3, mu3 = split(third)
    lin, quad, cub = sample_moments(rng, low, phi, psi, theta)
    n = len(lin)

    y2 = lin + quad
    assert np.all(np.abs(y2.mean(0) - mu) <= 5 * y2.std(0) / np.sqrt(n))
    z2 = z_scores([(y2, y2)], cov2)
    assert np.abs(z2).max() <= 5
    # The factor 1/2 of the quadratic term would be far outside the sampling error.
    linear = phi @ p0 @ phi.T
    assert np.abs(z_scores([(y2, y2)], linear + 2 * (cov2 - linear))).max() > 50

    y3 = y2 + cub
    assert np.array_equal(mu3, mu)
    assert np.all(np.abs(y3.mean(0) - mu) <= 5 * y3.std(0) / np.sqrt(n))
    # The third-order term alone: the correlations of the linear and cubic parts.
    za = z_scores([(lin, cub), (cub, lin)], cov3 - cov2)
    assert np.abs(za).max() <= 5
    # The whole cubic map: the third-order covariance plus the variance of the
    # cubic term (sixth moments), which the map leaves out as of higher order.
    omitted = cubic_variance(theta, p0) / 36
    z3 = z_scores([(y3, y3)], cov3 + omitted)
    assert np.abs(z3).max() <= 5
    print(f"largest |z|: second {np.abs(z2).max():.2f}, cross {np.abs(za).max():.2f}, third {np.abs(z3).max():.2f}; "
          f"omitted variance up to {np.max(np.diag(omitted) / np.diag(cov3)):.2f} of the third-order variance")
