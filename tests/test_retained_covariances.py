"""The retained-covariance exports through the real library: what a caller
can reach before any propagation (NULL arguments, a zeroed or freed record,
the free export). The evaluations themselves are tested in C++
(c_interface/tests/retained_covariances_test.cpp) on core results.
"""

from __future__ import annotations

import ctypes

import pytest

import vornalis_ctypes as vc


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
