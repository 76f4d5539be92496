"""Dense solves and inverses, 3x3 eigenvalues and the 6x6 power iteration
against numpy.linalg.

The solves and inverses are also compared with a line-by-line transcription of
the elimination in Python. Python floats round every operation as the C++ code
does, so the two must agree bit for bit, and in particular on which matrices
the thresholds 1e-150 (row scale) and 1e-14 (pivot ratio) refuse.
"""

from __future__ import annotations

import math

import numpy as np
import pytest

from numeric_probes import ask, fmt

EPS = np.finfo(float).eps
SIZES = [2, 3, 4, 6, 9]


def gauss_jordan(a: np.ndarray, extra: np.ndarray):
    """The elimination, step by step, on [a | extra], or None when it finds no pivot."""
    n = a.shape[0]
    scale = []
    for i in range(n):
        s = 0.0
        for v in a[i]:
            if abs(v) > s:  # a NaN entry does not raise the scale
                s = abs(float(v))
        scale.append(s)
    if all(s < 1e-150 for s in scale):
        return None
    aug = [[float(v) for v in a[i]] + [float(v) for v in extra[i]] for i in range(n)]
    width = len(aug[0])
    for k in range(n):
        best, pivot = 0.0, k
        for i in range(k, n):
            if scale[i] < 1e-150:
                continue
            ratio = abs(aug[i][k]) / scale[i]
            if ratio > best:
                best, pivot = ratio, i
        if best < 1e-14:
            return None
        if pivot != k:
            aug[k], aug[pivot] = aug[pivot], aug[k]
            scale[k], scale[pivot] = scale[pivot], scale[k]
        p = aug[k][k]
        aug[k] = [v / p for v in aug[k]]
        for i in range(n):
            if i == k:
                continue
            f = aug[i][k]
            aug[i] = [aug[i][c] - f * aug[k][c] for c in range(width)]
    return np.array([row[n:] for row in aug])


def random_matrix(rng, n, cond):
    """A matrix with singular values spread log-uniformly over [1/cond, 1], rows rescaled."""
    u, _ = np.linalg.qr(rng.normal(size=(n, n)))
    v, _ = np.linalg.qr(rng.normal(size=(n, n)))
    s = np.logspace(0, -math.log10(cond), n)
    return np.diag(10.0 ** rng.uniform(-3, 3, n)) @ u @ np.diag(s) @ v.T


def systems():
    """(label, a, b): well conditioned, near singular around the ratio threshold, and threshold cases."""
    rng = np.random.default_rng(20240611)
    out = []
    for n in SIZES:
        for t in range(12):
            out.append((f"well-{n}-{t}", random_matrix(rng, n, 10.0 ** rng.uniform(0, 6)), rng.normal(size=n)))
        for t in range(30):
            out.append((f"near-{n}-{t}", random_matrix(rng, n, 10.0 ** rng.uniform(12, 17)), rng.normal(size=n)))
        a = random_matrix(rng, n, 10.0)
        out.append((f"tiny-all-{n}", a / np.abs(a).max() * 1e-151, rng.normal(size=n)))
        tiny_row = a.copy()
        tiny_row[n - 1] *= 1e-151 / np.abs(tiny_row[n - 1]).max()
        out.append((f"tiny-row-{n}", tiny_row, rng.normal(size=n)))
        # Rows scaled far apart: only the row scales keep the pivot search honest.
        out.append((f"wild-scales-{n}", np.diag(10.0 ** rng.uniform(-140, 140, n)) @ a, rng.normal(size=n)))
    for d in [3e-15, 9e-15, 9.9e-15, 1.01e-14, 1.1e-14, 3e-14]:
        out.append((f"pivot-{d}", np.array([[1.0, 1.0], [1.0, 1.0 + d]]), np.array([1.0, 2.0])))
    out.append(("tie", np.array([[2.0, 1.0], [2.0, 1.5]]), np.array([1.0, 1.0])))
    out.append(("scaled-pivot", np.array([[2.0, 1e9], [1.0, 1.0]]), np.array([1.0, -1.0])))
    return out


@pytest.fixture(scope="module")
def answers():
    cases = systems()
    requests = []
    for _, a, b in cases:
        n = a.shape[0]
        requests.append(f"solve {n} {fmt(a, b)}")
        requests.append(f"invert {n} {fmt(a)}")
    got = ask("numerics_probe", requests)
    return [(label, a, b, got[2 * i], got[2 * i + 1]) for i, (label, a, b) in enumerate(cases)]


def test_elimination_bit_for_bit(answers):
    refused = {"solve": 0, "invert": 0}
    near_results = 0
    for label, a, b, x, inv in answers:
        n = a.shape[0]
        want_x = gauss_jordan(a, b.reshape(n, 1))
        want_inv = gauss_jordan(a, np.eye(n))
        assert (x is None) == (want_x is None), label
        assert (inv is None) == (want_inv is None), label
        if x is not None:
            assert np.array_equal(x, want_x[:, 0]), label
        if inv is not None:
            assert np.array_equal(inv.reshape(n, n), want_inv), label
        refused["solve"] += x is None
        refused["invert"] += inv is None
        near_results += label.startswith(("near", "pivot")) and x is not None
    # The near-singular set straddles the pivot-ratio threshold.
    assert refused["solve"] > 20 and near_results > 20
    by_label = {label: (x, inv) for label, _, _, x, inv in answers}
    for label in ("tiny-all", "tiny-row"):
        for n in SIZES:
            assert by_label[f"{label}-{n}"] == (None, None)
    for n in SIZES:
        assert by_label[f"wild-scales-{n}"][0] is not None
    assert by_label["pivot-9.9e-15"][0] is None and by_label["pivot-1.1e-14"][0] is not None


def test_against_numpy(answers):
    """Forward error of both backward-stable solvers: at most a few n * cond * eps."""
    worst = 0.0
    for label, a, b, x, inv in answers:
        if x is None:
            continue
        n = a.shape[0]
        cond = np.linalg.cond(a)
        x_ref = np.linalg.solve(a, b)
        inv_ref = np.linalg.inv(a)
        err_x = np.linalg.norm(x - x_ref) / np.linalg.norm(x_ref)
        err_inv = np.linalg.norm(inv.reshape(n, n) - inv_ref) / np.linalg.norm(inv_ref)
        bound = 4 * n * cond * EPS
        worst = max(worst, err_x / (n * cond * EPS), err_inv / (n * cond * EPS))
        assert err_x <= bound, (label, err_x, bound)
        assert err_inv <= bound, (label, err_inv, bound)
    print(f"largest forward error: {worst:.3g} n cond eps")


def symmetric_3x3_cases():
    rng = np.random.default_rng(7)
    out = []
    for t in range(300):
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        kind = t % 5
        if kind == 0:
            lam = rng.normal(size=3)
        elif kind == 1:  # two equal up to a tiny split
            l0 = rng.normal()
            lam = np.array([l0, l0 * (1 + 10.0 ** rng.uniform(-16, -6)), rng.normal()])
        elif kind == 2:  # spread magnitudes
            lam = rng.normal(size=3) * 10.0 ** rng.uniform(-8, 8, 3)
        elif kind == 3:  # large mean, small spread
            lam = 1e6 + rng.normal(size=3)
        else:  # extreme overall scale
            lam = rng.normal(size=3) * 10.0 ** rng.choice([-150, 150])
        a = q @ np.diag(lam) @ q.T
        out.append((a + a.T) / 2)
    out.append(np.diag([1.0, -3.0, 2.0]))
    out.append(np.array([[2.0, 1.0, 0.0], [1.0, 2.0, 0.0], [0.0, 0.0, 0.0]]))
    return out


def test_symmetric_eigenvalues_3x3():
    """Against eigvalsh, within the rounding bound of the trigonometric method.

    Rounding moves r = det(B)/2 by a few eps. Away from a double eigenvalue that
    moves the eigenvalues by a few eps times p (the spread); near one, acos
    amplifies it by p / gap, up to p sqrt(eps) at a double eigenvalue itself.
    """
    cases = symmetric_3x3_cases()
    got = ask("numerics_probe", [f"eig3 {fmt(a)}" for a in cases])
    worst_plain = worst_close = 0.0
    for a, lam in zip(cases, got):
        ref = np.linalg.eigvalsh(a)
        mags = np.abs(lam)
        assert np.all(mags[:-1] >= mags[1:]), (a, lam)
        norm = np.abs(ref).max()
        p = math.sqrt(np.sum((ref - ref.mean()) ** 2) / 6)
        gap = np.diff(ref).min()
        amplification = min(p / gap, 1 / math.sqrt(EPS)) if gap > 0 else 1 / math.sqrt(EPS)
        err = np.abs(np.sort(lam) - ref).max()
        assert err <= 16 * EPS * (norm + p * amplification), (a, lam, ref)
        if amplification < 10:
            worst_plain = max(worst_plain, err / (EPS * norm))
        else:
            worst_close = max(worst_close, err / norm)
    print(f"largest eigenvalue error: {worst_plain:.3g} eps |A| (separated), {worst_close:.3g} |A| (nearly equal)")


def test_power_iteration_against_eigh():
    rng = np.random.default_rng(11)
    cases = []
    for t in range(200):
        q, _ = np.linalg.qr(rng.normal(size=(6, 6)))
        lam = rng.uniform(-1, 1, 6)
        lam[0] = rng.choice([-1.0, 1.0]) * rng.uniform(1.15, 3)
        lam *= 10.0 ** rng.uniform(-12, 12)  # covariances in AU^2 are tiny
        m = q @ np.diag(lam) @ q.T
        cases.append((m + m.T) / 2)
    got = ask("numerics_probe", [f"power 200 1e-12 {fmt(m)}" for m in cases])
    worst = 0.0
    for m, r in zip(cases, got):
        v, value = r[:6], r[6]
        w, vecs = np.linalg.eigh(m)
        order = np.argsort(-np.abs(w))
        gap = abs(w[order[1]]) / abs(w[order[0]])
        assert gap ** 200 < 1e-6  # the gap allows convergence within the step limit
        v_ref = vecs[:, order[0]]
        align = abs(v @ v_ref)
        worst = max(worst, 1 - align)
        assert align > 1 - 1e-10
        assert abs(np.linalg.norm(v) - 1) <= 4 * EPS
        # Rayleigh quotient: rounding of a 6x6 product, plus the spread times sin^2 of the angle.
        norm = np.abs(w).max()
        sin2 = max(0.0, 1 - align**2)
        assert abs(value - w[order[0]]) <= 16 * EPS * norm + 2 * norm * sin2
    print(f"largest 1 - |v . v_ref|: {worst:.3g}")
