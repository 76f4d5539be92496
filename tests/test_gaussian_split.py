"""The eigenvector and Gaussian-split exports through ctypes, against numpy:
the dominant eigenpair, the split's moments, its documented values and its
refusals (outputs untouched on every failure)."""

from __future__ import annotations

import ctypes
import math

import numpy as np
import pytest

import vornalis_ctypes as vc

SENTINEL = -12345.0


@pytest.fixture(scope="module")
def lib():
    return vc.load()


def as_c(a):
    a = np.ascontiguousarray(a, dtype=np.float64)
    return a, a.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


def eigenpair(lib, m):
    _, pm = as_c(m)
    value = ctypes.c_double(SENTINEL)
    vector, pv = as_c(np.full(6, SENTINEL))
    assert lib.vornalis_eigenvector_max_6x6(pm, ctypes.byref(value), pv) == vc.OK
    return value.value, vector


def split(lib, mean, cov, k):
    _, pmean = as_c(mean)
    _, pcov = as_c(cov)
    w, pw = as_c(np.full(max(k, 1), SENTINEL))
    m, pm = as_c(np.full((max(k, 1), 6), SENTINEL))
    c, pc = as_c(np.full((max(k, 1), 6, 6), SENTINEL))
    rc = lib.vornalis_split_gaussian(pmean, pcov, k, pw, pm, pc)
    return rc, w, m, c


def random_covariance(rng, ratio):
    """A symmetric positive-definite matrix whose second eigenvalue is at most
    `ratio` of the first."""
    q, _ = np.linalg.qr(rng.normal(size=(6, 6)))
    top = 10.0 ** rng.uniform(-6, 6)
    rest = np.sort(rng.uniform(0.01, ratio, 5))[::-1] * top
    return (q * np.concatenate([[top], rest])) @ q.T


def test_eigenpair_against_numpy(lib):
    rng = np.random.default_rng(7)
    worst_value = worst_vector = 0.0
    for _ in range(200):
        m = random_covariance(rng, 0.8)
        m = (m + m.T) / 2
        value, vector = eigenpair(lib, m)
        w, v = np.linalg.eigh(m)
        ref_value, ref_vector = w[-1], v[:, -1]
        worst_value = max(worst_value, abs(value - ref_value) / abs(ref_value))
        worst_vector = max(worst_vector, min(np.abs(vector - ref_vector).max(), np.abs(vector + ref_vector).max()))
    print(f"eigenvalue worst {worst_value:.2e} relative, vector worst {worst_vector:.2e}")
    assert worst_value < 1e-13 and worst_vector < 1e-10

    value, vector = eigenpair(lib, np.zeros((6, 6)))
    assert value == 0.0 and np.all(vector == 1 / math.sqrt(6)) and vector[0] == 0.4082482904638631
    value, vector = eigenpair(lib, np.diag([1.0, 2, 3, 4, 5, 6]))
    assert abs(value - 6.0) < 1e-11 and np.abs(vector - np.eye(6)[5]).max() < 1e-5

    # Row-major and not transposed: the dominant right eigenvector of a non-symmetric matrix.
    a = np.diag([5.0, 1, 1, 1, 1, 1])
    a[0, 1] = 3.0
    value, vector = eigenpair(lib, a)
    w, v = np.linalg.eig(a)
    ref = v[:, np.argmax(np.abs(w))]
    assert abs(value - 5.0) < 1e-12 and min(np.abs(vector - ref).max(), np.abs(vector + ref).max()) < 1e-10


def test_eigenvector_null_pointers_set_no_message(lib):
    _, pm = as_c(np.eye(6))
    _, pv = as_c(np.zeros(6))
    lib.vornalis_iso_to_mjd(None, 0, None)
    assert vc.last_error() == "null pointer argument"
    value = ctypes.c_double()
    for args in [(None, ctypes.byref(value), pv), (pm, None, pv), (pm, ctypes.byref(value), None)]:
        assert lib.vornalis_eigenvector_max_6x6(*args) == vc.BAD_ARGUMENT
    assert vc.last_error() == "null pointer argument"


def test_split_keeps_the_mean_and_covariance(lib):
    rng = np.random.default_rng(11)
    mean = rng.normal(size=6)
    cov = random_covariance(rng, 0.5)
    cov = (cov + cov.T) / 2
    for k in range(1, 8):
        rc, w, m, c = split(lib, mean, cov, k)
        assert rc == vc.OK
        assert np.all(w == 1.0 / k)
        mix_mean = w @ m
        spread = sum(wi * np.outer(mi - mix_mean, mi - mix_mean) for wi, mi in zip(w, m))
        mix_cov = sum(wi * ci for wi, ci in zip(w, c)) + spread
        scale = np.abs(cov).max()
        assert np.abs(mix_mean - mean).max() <= 1e-14 * max(1.0, np.abs(mean).max()), k
        assert np.abs(mix_cov - cov).max() <= 1e-14 * scale, (k, np.abs(mix_cov - cov).max() / scale)
    rc, w, m, c = split(lib, mean, cov, 1)
    assert np.array_equal(m[0], mean) and np.array_equal(c[0], cov)


@pytest.mark.parametrize("k, positions, kept", [(2, [-1 / math.sqrt(2), 1 / math.sqrt(2)], 0.5),
                                                (3, [-1.0, 0.0, 1.0], 1 / 3)])
def test_split_values_along_a_unit_variance(lib, k, positions, kept):
    cov = np.diag([1.0, 0.25, 0.2, 0.1, 0.05, 0.01])
    v = np.eye(6)[0]
    rc, w, m, c = split(lib, np.zeros(6), cov, k)
    assert rc == vc.OK and np.allclose(w, 1 / k, rtol=0, atol=1e-16)
    np.testing.assert_allclose(m @ v, positions, rtol=0, atol=1e-12)
    expected = cov - (1 - kept) * np.outer(v, v)
    for ck in c:
        np.testing.assert_allclose(ck, expected, rtol=0, atol=1e-12)


def test_split_refusals_leave_the_outputs_untouched(lib):
    good = np.eye(6)
    nan_cov = good.copy()
    nan_cov[2, 3] = math.nan
    overflowing = np.full((6, 6), 1e308)
    negative = -np.eye(6) * 4
    lib.vornalis_iso_to_mjd(None, 0, None)
    cases = [
        (np.zeros(6), good, 0, ""),
        (np.array([0, 0, math.inf, 0, 0, 0]), good, 2, "split_gaussian failed: NonFiniteInput"),
        (np.zeros(6), nan_cov, 2, "split_gaussian failed: NonFiniteInput"),
        (np.zeros(6), overflowing, 3, "split_gaussian failed: InvalidDirection"),
        (np.zeros(6), negative, 1, "split_gaussian failed: NegativeVarianceAlongDirection"),
    ]
    for mean, cov, k, text in cases:
        if not text:
            lib.vornalis_iso_to_mjd(None, 0, None)
        rc, w, m, c = split(lib, mean, cov, k)
        assert rc == vc.BAD_ARGUMENT
        assert vc.last_error() == (text or "null pointer argument")
        assert np.all(w == SENTINEL) and np.all(m == SENTINEL) and np.all(c == SENTINEL)
    _, p = as_c(np.zeros(36))
    assert lib.vornalis_split_gaussian(None, p, 2, p, p, p) == vc.BAD_ARGUMENT
    assert lib.vornalis_split_gaussian(p, p, 2, p, None, p) == vc.BAD_ARGUMENT
