"""`_transform_coordinates`, `_eigenvector_max_6x6` and `_split_gaussian` of
the extension module: the same doubles as the C exports through ctypes (any
strides), covariances against J P J^T from central differences of the
module's own plain calls, the eigenpair against numpy, the split's moments
and documented values, and the refusals in check order."""

from __future__ import annotations

import ctypes
import math

import mpmath
import numpy as np
import pytest

import vornalis_ctypes as vc
import vornalis_module
from references import de421_path, write_text_pck

CARTESIAN, KEPLERIAN, COMETARY, SPHERICAL = range(4)
RESULT_KEYS = ["epochs", "elements", "covariances", "has_covariance", "representations", "frames", "origins"]


@pytest.fixture(scope="module")
def rs():
    return vornalis_module.load_initialised()


@pytest.fixture(scope="module")
def lib_context(tmp_path_factory):
    lib = vc.load()
    gm = write_text_pck(tmp_path_factory.mktemp("gm") / "gm.tpc")
    context = lib.vornalis_context_new_minimal(str(de421_path()).encode(), str(gm).encode())
    assert context, vc.last_error()
    yield lib, context
    lib.vornalis_context_free(context)


def batch(rows):
    """Parallel arrays from (epoch, elements, covariance or None, rep, frame, origin) rows."""
    n = len(rows)
    covs = np.zeros((n, 6, 6))
    has = np.zeros(n, bool)
    for i, r in enumerate(rows):
        if r[2] is not None:
            covs[i], has[i] = r[2], True
    return (np.array([r[0] for r in rows], float), np.array([r[1] for r in rows], float), covs, has,
            np.array([r[3] for r in rows], np.int32), np.array([r[4] for r in rows], np.int32),
            np.array([r[5] for r in rows], np.int32))


def c_transform(lib, context, row, rep, frame, origin):
    s = vc.VornalisCoordinateState()
    s.epoch_mjd_tdb = row[0]
    s.elements[:] = list(row[1])
    if row[2] is not None:
        s.covariance[:] = list(np.asarray(row[2]).ravel())
        s.has_covariance = 1
    s.representation, s.frame, s.origin = row[3], row[4], row[5]
    out = vc.VornalisCoordinateState()
    assert lib.vornalis_transform_coordinates(context, ctypes.byref(s), rep, frame, origin, ctypes.byref(out)) == 0
    return out


P = np.diag([1e-8, 1e-9, 1e-6, 2e-6, 3e-6, 4e-6]) + 1e-10
ROWS = [
    (60000.0, [1.3, 0.2, 10.0, 40.0, 50.0, 60.0], P, KEPLERIAN, 1, 10),
    (60100.5, [0.9, 0.6, 23.0, 140.0, 250.0, 59800.0], None, COMETARY, 1, 10),
    (60200.0, [0.5, -0.8, 0.1, 0.01, 0.015, -0.002], P, CARTESIAN, 0, 0),
    (60300.0, [1.2, 30.0, -5.0, 0.001, 0.2, 0.01], None, SPHERICAL, 0, 399),
    (59000.0, [-2.0, 1.5, 20.0, 30.0, 40.0, 0.5], P, KEPLERIAN, 1, 10),
]


def test_transform_equals_the_export_for_any_stride(rs, lib_context):
    lib, context = lib_context
    for rep, frame, origin in [(CARTESIAN, 0, 0), (KEPLERIAN, 1, 10), (COMETARY, 1, 10), (SPHERICAL, 1, 399)]:
        d = rs._transform_coordinates(*batch(ROWS), rep, frame, origin)
        assert list(d) == RESULT_KEYS
        n = len(ROWS)
        assert [d[k].shape for k in RESULT_KEYS] == [(n,), (n, 6), (n, 6, 6), (n,), (n,), (n,), (n,)]
        assert [d[k].dtype for k in RESULT_KEYS] == [np.float64] * 3 + [np.bool_] + [np.int32] * 3
        for k in RESULT_KEYS:
            assert d[k].flags.c_contiguous and d[k].flags.writeable and not d[k].flags.owndata
        for i, row in enumerate(ROWS):
            out = c_transform(lib, context, row, rep, frame, origin)
            assert d["elements"][i].tolist() == list(out.elements)
            assert d["covariances"][i].ravel().tolist() == list(out.covariance)
            assert (d["epochs"][i], d["has_covariance"][i], d["representations"][i], d["frames"][i],
                    d["origins"][i]) == (out.epoch_mjd_tdb, bool(out.has_covariance), rep, frame, origin)

    # Strided and reversed views read the same rows.
    arrays = batch(ROWS * 2)
    whole = rs._transform_coordinates(*arrays, CARTESIAN, 0, 0)
    for index in (slice(None, None, 2), slice(None, None, -1)):
        part = rs._transform_coordinates(*(a[index] for a in arrays), CARTESIAN, 0, 0)
        for k in RESULT_KEYS:
            assert part[k].tolist() == whole[k][index].tolist()
    # Longer arrays than the epochs, and a seventh column, are ignored.
    e, el, cov, has, reps, frames, origins = batch(ROWS)
    wide = np.hstack([el, np.full((len(ROWS), 1), 99.0)])
    d = rs._transform_coordinates(e[:2], wide, cov, has, reps, frames, np.append(origins, 3).astype(np.int32), CARTESIAN, 0, 0)
    assert d["elements"].tolist() == whole["elements"][:2].tolist()


def test_keplerian_and_cometary_map_straight_into_each_other(lib_context):
    """Keplerian <-> Cometary in one frame about one origin, with a covariance: e, i, raan and ap come back as
    the record's own doubles, and their block of the covariance as given (to the rounding of the scaling to
    radians and back), at i = 180 degrees exactly, i = 1e-16 degrees and e = 1e-14, where no Cartesian state
    between the two sets has a raan or an ap to give back; at e = 1e-10 tp is epoch - ma / n to its
    roundings (the 50-digit value of the same doubles, n from the Sun's GM of the kernel)."""
    lib, context = lib_context
    rows = [(60000.0, [0.9, 0.6, 180.0, 140.0, 250.0, 59800.0], P, COMETARY),
            (60000.0, [0.9, 0.6, 1e-16, 140.0, 250.0, 59800.0], P, COMETARY),
            (60000.0, [0.9, 1e-14, 23.0, 140.0, 250.0, 59800.0], P, COMETARY),
            (60000.0, [1.3, 0.2, 180.0, 40.0, 50.0, 60.0], P, KEPLERIAN),
            (60000.0, [1.3, 1e-10, 10.0, 40.0, 50.0, 60.0], P, KEPLERIAN)]
    for epoch, elements, cov, rep in rows:
        target = KEPLERIAN if rep == COMETARY else COMETARY
        out = c_transform(lib, context, (epoch, elements, cov, rep, 1, 10), target, 1, 10)
        assert list(out.elements)[1:5] == elements[1:5], (elements, list(out.elements))
        got = np.array(out.covariance).reshape(6, 6)[1:5, 1:5]
        bound = 4 * np.finfo(float).eps * np.sqrt(np.outer(np.diag(cov), np.diag(cov)))[1:5, 1:5]
        assert np.all(np.abs(got - cov[1:5, 1:5]) <= bound), (elements, got - cov[1:5, 1:5])
    gm_au = mpmath.mpf(1.3271244004127942e11) * 86400**2 / mpmath.mpf(149597870.7) ** 3
    with mpmath.workdps(50):
        tp = 60000 - mpmath.radians(60.0) * mpmath.sqrt(mpmath.mpf(1.3) ** 3 / gm_au)
    assert abs(out.elements[5] - float(tp)) <= 4 * np.spacing(60000.0), (out.elements[5], float(tp))


def test_covariance_by_central_differences_of_plain_calls(rs):
    worst = 0.0
    for row in ROWS:
        if row[2] is None:
            continue
        for rep, frame, origin in [(CARTESIAN, 0, 0), (COMETARY, 1, 10)]:
            d = rs._transform_coordinates(*batch([row]), rep, frame, origin)
            x = np.array(row[1], float)
            steps = np.sqrt(np.diag(row[2])) * 1e-3

            def plain(elements):
                r = (row[0], elements, None, row[3], row[4], row[5])
                return rs._transform_coordinates(*batch([r]), rep, frame, origin)["elements"][0]

            j = np.zeros((6, 6))
            for k in range(6):
                dx = np.zeros(6)
                dx[k] = steps[k]
                j[:, k] = (-plain(x + 2 * dx) + 8 * plain(x + dx) - 8 * plain(x - dx) + plain(x - 2 * dx)) / (
                    12 * steps[k])
            ref = j @ row[2] @ j.T
            bound = np.sqrt(np.outer(np.diag(ref), np.diag(ref)))
            worst = max(worst, np.max(np.abs(d["covariances"][0] - ref) / bound))
    print(f"covariance vs J P J^T: worst {worst:.2e} of sqrt(Cii Cjj)")
    assert worst < 1e-6


def test_transform_edges_and_refusals(rs):
    empty = rs._transform_coordinates(np.array([]), np.zeros((0, 6)), np.zeros((0, 6, 6)), np.zeros(0, bool),
                                      np.zeros(0, np.int32), np.zeros(0, np.int32), np.zeros(0, np.int32), 0, 0, 0)
    assert [empty[k].shape for k in RESULT_KEYS] == [(0,), (0, 6), (0, 6, 6), (0,), (0,), (0,), (0,)]
    no_cov = rs._transform_coordinates(*batch([ROWS[1]]), CARTESIAN, 0, 0)
    assert not no_cov["has_covariance"][0] and not no_cov["covariances"].any()
    # A row without covariance never reads its covariance row: the array may be shorter.
    e, el, cov, has, reps, frames, origins = batch([ROWS[1], ROWS[3]])
    rs._transform_coordinates(e, el, np.zeros((0, 6, 6)), has, reps, frames, origins, 0, 0, 0)

    def empty_call(rep, frame, origin):
        return lambda: rs._transform_coordinates(np.array([]), np.zeros((0, 6)), np.zeros((0, 6, 6)),
                                                 np.zeros(0, bool), np.zeros(0, np.int32), np.zeros(0, np.int32),
                                                 np.zeros(0, np.int32), rep, frame, origin)

    bad_rep = batch([ROWS[0], (60000.0, [1, 0, 0, 0, 0.017, 0], None, 7, 0, 10)])
    bad_origin = batch([(60000.0, [1, 0, 0, 0, 0.017, 0], None, 0, 0, 2000000)])
    parabola = batch([(60000.0, [1.0, 1.0, 10.0, 20.0, 30.0, 5.0], None, KEPLERIAN, 1, 10)])
    e, el, cov, has, reps, frames, origins = batch(ROWS)

    def one(elements, rep, covariance=None, epoch=60000.0):
        return batch([(epoch, elements, covariance, rep, 1, 10)])

    kepler_e1 = ("Transform error: Keplerian elements with e = 1 describe a parabola, which has "
                 "no semi-major axis: give the orbit as Cometary elements (q, e, i, raan, ap, tp) (code -2)")
    no_partials = "Invalid argument: the covariance of {} elements does not exist at this state: {} (code -1)"
    planar = ("i has no partial derivatives where the orbit lies in the reference plane (i = 0 or 180 degrees, the "
              "node vector within 1e-30 of zero): raan and ap are then undefined")
    circular = ("e has no partial derivatives where the orbit is circular (e within 1e-15 of 0): ap and the "
                "anomaly are then undefined")
    speed = math.sqrt(0.00029591220828411956)  # a circle of 1 AU about the Sun
    # Inputs that are no orbit: refused by name before any conversion, in the check order of the record.
    not_an_orbit = [
        (one([1.3, 0.2, 10.0, 40.0, 50.0, 60.0], KEPLERIAN, epoch=math.nan), "epoch is not finite: nan"),
        *[(one(bad, rep), f"element {k} is not finite: {bad[k]}")
          for rep, good in [(CARTESIAN, [1.0, 0.0, 0.0, 0.0, 0.017, 0.0]), (KEPLERIAN, [1.3, 0.2, 10.0, 40.0, 50.0, 60.0]),
                            (COMETARY, [0.9, 0.6, 23.0, 140.0, 250.0, 59800.0]),
                            (SPHERICAL, [1.2, 30.0, -5.0, 0.001, 0.2, 0.01])]
          for k in range(6) for value in (math.nan, -math.inf)
          for bad in [good[:k] + [value] + good[k + 1:]]],
        (one([1.3, -0.2, 10.0, 40.0, 50.0, 60.0], KEPLERIAN), "Keplerian e must be at least 0: -0.2"),
        (one([0.9, -1e-300, 23.0, 140.0, 250.0, 59800.0], COMETARY), "Cometary e must be at least 0: -1e-300"),
        (one([-1.3, 0.2, 10.0, 40.0, 50.0, 60.0], KEPLERIAN), "Keplerian a must be positive for e < 1: -1.3"),
        (one([0.0, 0.2, 10.0, 40.0, 50.0, 60.0], KEPLERIAN), "Keplerian a must be positive for e < 1: 0"),
        (one([2.0, 1.5, 10.0, 40.0, 50.0, 60.0], KEPLERIAN), "Keplerian a must be negative for e > 1: 2"),
        (one([-2.0, 1.5, 10.0, 40.0, 50.0, 1e17], KEPLERIAN),
         "Keplerian ma must lie within 1e+12 days of perihelion (ma / n): 1e+17 (2.8697292186928237e+17 days away)"),
        (one([0.0, 0.6, 23.0, 140.0, 250.0, 59800.0], COMETARY), "Cometary q must be positive: 0"),
        (one([-0.9, 1.6, 23.0, 140.0, 250.0, 59800.0], COMETARY), "Cometary q must be positive: -0.9"),
        (one([0.9, 0.6, 23.0, 140.0, 250.0, 1e300], COMETARY),
         "Cometary tp must lie within 1e+12 days of the epoch: 1e+300 (-1e+300 days away)"),
    ]
    cases = [
        (empty_call(4, 0, 0), RuntimeError, "unknown representation code: 4 (code -1)"),
        (empty_call(-1, 0, 0), RuntimeError, "unknown representation code: -1 (code -1)"),
        (empty_call(0, 3, 0), RuntimeError, "unknown frame code: 3 (code -1)"),
        (empty_call(0, 0, 3), ValueError, "unknown NAIF id for origin: 3"),
        (lambda: rs._transform_coordinates(*bad_rep, 0, 0, 0), RuntimeError,
         "unknown representation code: 7 (code -1)"),
        (lambda: rs._transform_coordinates(*bad_origin, 0, 0, 0), ValueError, "unknown NAIF id for origin: 2000000"),
        (lambda: rs._transform_coordinates(*batch([ROWS[0]]), 0, 2, 0), RuntimeError,
         "Transform error: Unsupported frame rotation: ICRF \u2192 ITRF93 (code -2)"),
        (lambda: rs._transform_coordinates(*parabola, 0, 0, 10), RuntimeError,
         "Transform error: Keplerian elements with e = 1 describe a parabola, which has no "
         "semi-major axis: give the orbit as Cometary elements (q, e, i, raan, ap, tp) (code -2)"),
        *[(lambda arrays=arrays: rs._transform_coordinates(*arrays, KEPLERIAN, 1, 10), RuntimeError,
           f"Invalid argument: {text} (code -1)") for arrays, text in not_an_orbit],
        # A Cometary parabola, and a state within rounding of one, have no Keplerian elements.
        *[(lambda arrays=arrays: rs._transform_coordinates(*arrays, KEPLERIAN, 1, 10), RuntimeError, kepler_e1)
          for arrays in (one([1.0, 1.0, 10.0, 20.0, 30.0, 60010.0], COMETARY),
                         one([1.0, 1.0, 10.0, 20.0, 30.0, 60010.0], COMETARY, P),
                         one([1.0, 0.0, 0.0, 0.0, speed * math.sqrt(2.0) * math.cos(0.3),
                              speed * math.sqrt(2.0) * math.sin(0.3)], CARTESIAN, P))],
        # Where a Keplerian or Cometary covariance has no partials: exactly in the plane, exactly circular.
        *[(lambda arrays=arrays, rep=rep: rs._transform_coordinates(*arrays, rep, 1, 10), RuntimeError,
           no_partials.format(name, why))
          for rep, name in ((KEPLERIAN, "Keplerian"), (COMETARY, "Cometary"))
          for arrays, why in ((one([1.0, 0.0, 0.0, 0.0, 0.02, 0.0], CARTESIAN, P), planar),
                              (one([1.0, 0.0, 0.0, 0.0, -0.02, 0.0], CARTESIAN, P), planar),
                              (one([1.0, 0.0, 0.0, 0.0, speed * math.cos(0.3), speed * math.sin(0.3)], CARTESIAN, P),
                               circular))],
        (lambda: rs._transform_coordinates(e, el[:, :5], cov, has, reps, frames, origins, 0, 0, 0), ValueError,
         "elements has shape (5, 5); it needs at least 5 rows of 6 elements"),
        (lambda: rs._transform_coordinates(e, el, cov, has, reps, frames[:3], origins, 0, 0, 0), ValueError,
         "frames has shape (3,); it needs at least 5 entries"),
        (lambda: rs._transform_coordinates(e, el, cov[:, :5, :5], has, reps, frames, origins, 0, 0, 0), ValueError,
         "covariances has shape (5, 5, 5); it needs a 6 x 6 block for row 0, which has a covariance"),
        (lambda: rs._transform_coordinates(list(e), el, cov, has, reps, frames, origins, 0, 0, 0), TypeError,
         "argument 'epochs': "),
        (lambda: rs._transform_coordinates(e, el, cov, has.astype(np.uint8), reps, frames, origins, 0, 0, 0),
         TypeError, "argument 'has_covariance': "),
        (lambda: rs._transform_coordinates(e, el, cov, has, reps.astype(np.int64), frames, origins, 0, 0, 0),
         TypeError, "argument 'representations': "),
        (lambda: rs._transform_coordinates(e, el, cov, has, reps, frames, origins, 0, 0, 2**40), OverflowError,
         "out of range integral type conversion attempted"),
    ]
    for call, kind, text in cases:
        with pytest.raises(kind) as info:
            call()
        assert type(info.value) is kind
        assert str(info.value) == text or (text.endswith(": ") and str(info.value).startswith(text)), str(info.value)


def test_transform_needs_the_context():
    out = vornalis_module.run_child("""
        import numpy as np, _vornalis_rs as rs
        try:
            rs._transform_coordinates(np.array([]), np.zeros((0, 6)), np.zeros((0, 6, 6)), np.zeros(0, bool),
                                      np.zeros(0, np.int32), np.zeros(0, np.int32), np.zeros(0, np.int32), 9, 0, 0)
        except RuntimeError as e:
            print(e)
        print(rs._eigenvector_max_6x6(np.eye(6))[0] > 0, len(rs._split_gaussian(np.zeros(6), np.eye(6), 2)))
    """)
    assert out.splitlines() == ["vornalis not initialized. Call vornalis.initialize() first.", "True 3"]


def c_eigenpair(lib, m):
    a = np.ascontiguousarray(m, float)
    value = ctypes.c_double()
    vector = (ctypes.c_double * 6)()
    assert lib.vornalis_eigenvector_max_6x6(a.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), ctypes.byref(value),
                                            vector) == 0
    return value.value, list(vector)


def test_eigenvector_against_numpy_and_the_export(rs, lib_context):
    lib, _ = lib_context
    rng = np.random.default_rng(3)
    worst_value = worst_vector = 0.0
    for _ in range(100):
        q, _ = np.linalg.qr(rng.normal(size=(6, 6)))
        top = 10.0 ** rng.uniform(-4, 4)
        w = np.concatenate([[top], np.sort(rng.uniform(0.01, 0.5, 5))[::-1] * top])
        m = (q * w) @ q.T
        m = (m + m.T) / 2
        value, vector = rs._eigenvector_max_6x6(m)
        assert type(value) is float and vector.dtype == np.float64 and vector.shape == (6,)
        assert (value, vector.tolist()) == c_eigenpair(lib, m)
        big = np.zeros((12, 12))
        big[::2, ::2] = m
        assert rs._eigenvector_max_6x6(big[::2, ::2])[1].tolist() == vector.tolist()  # strided view
        ref_w, ref_v = np.linalg.eigh(m)
        worst_value = max(worst_value, abs(value - ref_w[-1]) / ref_w[-1])
        worst_vector = max(worst_vector, min(np.abs(vector - ref_v[:, -1]).max(), np.abs(vector + ref_v[:, -1]).max()))
    assert worst_value < 1e-12 and worst_vector < 1e-10

    value, vector = rs._eigenvector_max_6x6(np.eye(6))
    assert abs(value - 1.0) < 1e-15 and np.allclose(vector, 1 / math.sqrt(6), rtol=0, atol=1e-16)
    value, vector = rs._eigenvector_max_6x6(np.zeros((6, 6)))
    assert value == 0.0 and np.all(vector == 1 / math.sqrt(6))
    a = np.diag([5.0, 1, 1, 1, 1, 1])
    a[0, 1] = 3.0  # not symmetric: the dominant right eigenvector, not that of the transpose
    w, v = np.linalg.eig(a)
    ref = v[:, np.argmax(np.abs(w))]
    _, vector = rs._eigenvector_max_6x6(a)
    assert min(np.abs(vector - ref).max(), np.abs(vector + ref).max()) < 1e-10


def mixture_moments(d):
    w, m, c = d["weights"], d["means"], d["covariances"]
    mean = w @ m
    cov = np.einsum("i,ijk->jk", w, c) + np.einsum("i,ij,ik->jk", w, m - mean, m - mean)
    return mean, cov


def test_split_gaussian(rs):
    rng = np.random.default_rng(9)
    q, _ = np.linalg.qr(rng.normal(size=(6, 6)))
    cov = (q * np.array([4.0, 1.0, 0.5, 0.3, 0.2, 0.1])) @ q.T
    cov = (cov + cov.T) / 2
    mean = rng.normal(size=6)

    one = rs._split_gaussian(mean, cov, 1)
    assert list(one) == ["weights", "means", "covariances"]
    assert one["weights"].tolist() == [1.0] and one["means"][0].tolist() == mean.tolist()
    assert one["covariances"][0].tolist() == cov.tolist()
    for k in (2, 3):
        d = rs._split_gaussian(mean, cov, k)
        got_mean, got_cov = mixture_moments(d)
        np.testing.assert_allclose(got_mean, mean, rtol=1e-12, atol=1e-12 * np.abs(mean).max())
        np.testing.assert_allclose(got_cov, cov, rtol=0, atol=1e-12 * np.abs(cov).max())

    d = rs._split_gaussian(np.zeros(6), np.diag([9.0, 1, 1, 1, 1, 1]), 3)
    np.testing.assert_allclose(d["weights"], [1 / 3] * 3, rtol=1e-16)
    np.testing.assert_allclose(d["means"][:, 0], [-2 * math.sqrt(3), 0, 2 * math.sqrt(3)], rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(d["covariances"][:, 0, 0], [1.0] * 3, rtol=1e-10)

    # From k = 4 on the variance along v is floored at 1 % of it: wider than the input.
    lam, v = rs._eigenvector_max_6x6(cov)
    d = rs._split_gaussian(mean, cov, 5)
    for c in d["covariances"]:
        assert abs(v @ c @ v - 0.01 * lam) < 1e-12 * lam
        assert np.abs((c - cov) - (c - cov) @ np.outer(v, v)).max() < 1e-12  # nothing moved across v
    assert np.trace(mixture_moments(d)[1]) > np.trace(cov)

    zero = rs._split_gaussian(mean, cov, 0)
    assert [zero[k].shape for k in zero] == [(0,), (0, 6), (0, 6, 6)]
    big = np.zeros((12, 12))
    big[1::2, ::2] = cov
    assert rs._split_gaussian(mean[::-1][::-1], big[1::2, ::2], 3)["means"].tolist() == rs._split_gaussian(
        mean, cov, 3)["means"].tolist()


def test_split_and_eigenvector_refusals(rs):
    cases = [
        (lambda: rs._eigenvector_max_6x6(np.zeros((5, 5))), ValueError, "matrix must be 6x6"),
        (lambda: rs._eigenvector_max_6x6(np.zeros((6, 7))), ValueError, "matrix must be 6x6"),
        (lambda: rs._eigenvector_max_6x6(np.zeros((6, 6), np.float32)), TypeError, "argument 'matrix': "),
        (lambda: rs._split_gaussian(np.zeros(7), np.zeros((5, 5)), 2), ValueError, "mean must have 6 elements"),
        (lambda: rs._split_gaussian(np.zeros(6), np.zeros((5, 6)), 2), ValueError, "covariance must be 6x6"),
        (lambda: rs._split_gaussian(np.zeros(6), np.eye(6), -1), OverflowError, "can't convert negative int to unsigned"),
        (lambda: rs._split_gaussian(np.zeros(6), np.eye(6), 2.0), TypeError, "argument 'k': "),
        (lambda: rs._split_gaussian(np.zeros(6), np.eye(6), 2**62), MemoryError,
         "cannot allocate the arrays of 4611686018427387904 components"),
        (lambda: rs._split_gaussian(list(range(6)), np.eye(6), 2), TypeError, "argument 'mean': "),
    ]
    for call, kind, text in cases:
        with pytest.raises(kind) as info:
            call()
        assert type(info.value) is kind
        assert str(info.value) == text or (text.endswith(": ") and str(info.value).startswith(text)), str(info.value)
