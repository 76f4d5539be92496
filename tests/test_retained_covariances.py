"""The retained-covariance exports through the real library: what a caller
can reach before any propagation (NULL arguments, a zeroed or freed record,
the free export), and the covariances of first- and second-order
`vornalis_propagate` runs on DE421 with every failure a caller can meet there.
Hand-built retained results (Monte Carlo epochs, quality flags) are tested in
C++ (c_interface/tests/retained_covariances_test.cpp).
"""

from __future__ import annotations

import ctypes
import math

import numpy as np
import pytest

import vornalis_ctypes as vc
from test_propagate_export import apollo_orbits, c_orbit, c_propagate, context, settings, tpc  # noqa: F401 (fixtures)
from test_propagation import T0

NO_INITIAL = ("sensitivity chain has no initial covariance (propagation was f64-only or the input orbit had no "
              "covariance)")


@pytest.fixture(scope="module")
def lib():
    return vc.load()


def test_refusals_before_any_evaluation(lib):
    zeroed = vc.VornalisPropagationResult()
    out = vc.VornalisTaggedCovariance()
    ctypes.memset(ctypes.byref(out), 0x5A, ctypes.sizeof(out))
    before = bytes(out)
    series = ctypes.pointer(vc.VornalisTaggedCovarianceSeries())
    cases = [
        (lambda: lib.vornalis_propagation_covariance_at_cartesian(None, 0, 0, ctypes.byref(out)),
         "null pointer argument"),
        (lambda: lib.vornalis_propagation_covariance_at_cartesian(ctypes.byref(zeroed), 0, 0, None),
         "null pointer argument"),
        (lambda: lib.vornalis_propagation_covariance_at_cartesian(ctypes.byref(zeroed), 0, 0, ctypes.byref(out)),
         "propagation result carries no retained handle"),
        (lambda: lib.vornalis_propagation_covariance_series_cartesian(None, 0, ctypes.byref(series)),
         "null pointer argument"),
        (lambda: lib.vornalis_propagation_covariance_series_cartesian(ctypes.byref(zeroed), 0, None),
         "null pointer argument"),
        (lambda: lib.vornalis_propagation_covariance_series_cartesian(ctypes.byref(zeroed), 0, ctypes.byref(series)),
         "propagation result carries no retained handle"),
    ]
    for call, message in cases:
        assert call() == vc.BAD_ARGUMENT
        assert vc.last_error() == message
    assert bytes(out) == before
    assert not series  # cleared by the failing calls
    lib.vornalis_tagged_covariance_series_free(None)


def covariance_at(lib, r, orbit: int, epoch: int) -> tuple[int, vc.VornalisTaggedCovariance]:
    out = vc.VornalisTaggedCovariance()
    code = lib.vornalis_propagation_covariance_at_cartesian(ctypes.byref(r), orbit, epoch, ctypes.byref(out))
    return code, out


def series_of(lib, r, orbit: int):
    series = ctypes.POINTER(vc.VornalisTaggedCovarianceSeries)()
    code = lib.vornalis_propagation_covariance_series_cartesian(ctypes.byref(r), orbit, ctypes.byref(series))
    return code, series


def with_message(lib, code: int, message: str) -> None:
    """Sets the last error to `message` by a call known to fail with it."""
    assert code == vc.BAD_ARGUMENT and message == "null pointer argument"
    assert lib.vornalis_propagation_covariance_at_cartesian(None, 0, 0, None) == code


@pytest.mark.parametrize("method", [0, 1], ids=["first-order", "second-order"])
def test_covariances_of_a_real_propagation(lib, context, method):  # noqa: F811
    with_cov, plain = apollo_orbits(0)
    p0 = np.asarray(with_cov["cov"], dtype=float)  # barycentric ecliptic Cartesian: the run's own basis
    epochs = [T0 + 30.0, T0 - 20.0, T0 + 200.0]
    n = len(epochs)
    with c_propagate(lib, context, [plain, with_cov], epochs, settings(uncertainty_method=method)) as r:
        # The plain orbit has no chain.
        for e in range(n):
            code, _ = covariance_at(lib, r, 0, e)
            assert (code, vc.last_error()) == (-7, NO_INITIAL)
        code, series = series_of(lib, r, 0)
        assert (code, vc.last_error(), bool(series)) == (vc.NO_RESULT, NO_INITIAL, False)

        code, series = series_of(lib, r, 1)
        assert code == vc.OK, vc.last_error()
        try:
            assert series.contents.count == n
            for e in range(n):
                code, out = covariance_at(lib, r, 1, e)
                assert code == vc.OK, vc.last_error()
                assert bytes(out) == bytes(series.contents.items[e])
                s = r.states[n + e]
                # The grid is the states' own order (forward targets, then backward), not the call's.
                assert out.epoch_mjd_tdb == s.epoch_mjd_tdb == [T0 + 30.0, T0 + 200.0, T0 - 20.0][e]
                assert list(out.state) == [s.x, s.y, s.z, s.vx, s.vy, s.vz]
                assert (out.kind, out.frame, out.origin, out.basis_representation) == (method, 1, s.origin, 0)
                assert (out.has_mean_shift_input, out.has_mean_shift_prop, out.has_mc_seed) == (method, 0, 0)
                assert out.solved_width == 6 and out.quality == 0 and math.isnan(out.quality_min_eig)
                got = np.array(out.matrix).reshape(6, 6)
                own = np.array(s.covariance).reshape(6, 6)
                if method == 0:
                    # The linear covariance is the one propagated with the state.
                    assert np.max(np.abs(got - own)) <= 1e-12 * np.max(np.abs(own)), e
                    assert not any(out.mean_shift_input)
                else:
                    # The second-order mean shift: half the tensor contracted with P0.
                    stt = np.array(s.stt).reshape(6, 6, 6)
                    shift = 0.5 * np.einsum("ijk,jk->i", stt, p0)
                    assert np.max(np.abs(np.array(out.mean_shift_input) - shift)) <= 1e-12 * np.max(np.abs(shift)), e
                    assert np.any(shift != 0.0)
                assert not any(out.mean_shift_prop)
        finally:
            lib.vornalis_tagged_covariance_series_free(series)

        # Indices past the call's orbits or epochs.
        for orbit, epoch in [(2, 0), (1, n), (2**64 - 1, 0)]:
            code, _ = covariance_at(lib, r, orbit, epoch)
            assert (code, vc.last_error()) == (-8, "orbit or epoch index out of range")
        code, series = series_of(lib, r, 2)
        assert (code, vc.last_error(), bool(series)) == (vc.FAILED, "orbit_index 2 out of range (have 2 orbits)",
                                                        False)
    # The record freed by the context manager: its handle is gone.
    assert not r.retained
    code, _ = covariance_at(lib, r, 1, 0)
    assert (code, vc.last_error()) == (vc.BAD_ARGUMENT, "propagation result carries no retained handle")
    code, series = series_of(lib, r, 1)
    assert (code, vc.last_error(), bool(series)) == (vc.BAD_ARGUMENT, "propagation result carries no retained handle",
                                                    False)


def test_a_nan_target_epoch_is_refused(lib, context):  # noqa: F811
    """A NaN target would drop its row and shift every later orbit's states
    off its grid (state k is no longer orbit k / n_epochs): it is refused
    before any work, and nothing is handed out."""
    first, _ = apollo_orbits(0)
    second = first | {"id": "again"}
    epochs = [T0 + 30.0, math.nan, T0 + 200.0]
    records = (vc.VornalisOrbit * 2)()
    records[0], records[1] = c_orbit(first), c_orbit(second)
    times = (ctypes.c_double * len(epochs))(*epochs)
    result = vc.VornalisPropagationResult()
    code = lib.vornalis_propagate(context, records, 2, times, len(epochs), ctypes.byref(settings()),
                                  ctypes.byref(result))
    assert (code, vc.last_error()) == (vc.BAD_ARGUMENT, "epoch 1 is not finite: nan")
    assert result.n_states == 0 and not result.states

