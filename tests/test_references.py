"""The shared reference fixtures produce what CSPICE and jplephem read back."""

import numpy as np
import pytest
import spiceypy as sp
from jplephem.spk import SPK

import references as ref


def test_de421_is_a_real_planetary_kernel():
    kernel = SPK.open(str(ref.de421_path()))
    try:
        pairs = {(s.center, s.target) for s in kernel.segments}
        assert {(0, 3), (3, 399), (3, 301), (0, 10)} <= pairs
        position = kernel[0, 3].compute(2451545.0)  # the Earth-Moon barycentre at J2000, km
        assert 1.4e8 < np.linalg.norm(position) < 1.6e8
    finally:
        kernel.close()


def test_written_kernels_read_back_through_cspice(tmp_path):
    # Type 2: x(t) = 1000 + 10 T1(s) km over one record, s the normalised time.
    coef = np.zeros((2, 3, 3))
    coef[:, 0, 0] = 1000.0
    coef[:, 0, 1] = 10.0
    spk2 = ref.write_spk_type2(tmp_path / "t2.bsp", 2000001, 10, "J2000", 0.0, 86400.0, coef)
    # Type 13: uniform motion sampled at unequal steps; Hermite interpolation is exact.
    epochs = np.array([0.0, 3600.0, 9000.0, 20000.0, 40000.0, 86400.0])
    states = np.array([[100.0 + 2.0 * t, -50.0, 7.0, 2.0, 0.0, 0.0] for t in epochs])
    spk13 = ref.write_spk_type13(tmp_path / "t13.bsp", 2000002, 10, "J2000", epochs, states, 3)
    for path in (spk2, spk13):
        sp.furnsh(str(path))
    try:
        state, _ = sp.spkgeo(2000001, 43200.0, "J2000", 10)
        assert abs(state[0] - 1000.0) < 1e-9 and abs(state[3] - 10.0 / 43200.0) < 1e-12
        state, _ = sp.spkgeo(2000002, 12345.0, "J2000", 10)
        assert abs(state[0] - (100.0 + 2.0 * 12345.0)) < 1e-8
    finally:
        sp.kclear()


def test_text_pck_is_parsed_by_cspice(tmp_path):
    path = ref.write_text_pck(tmp_path / "gm.tpc")
    sp.furnsh(str(path))
    try:
        # CSPICE's own decimal parsing is good to an ulp or two, not correctly rounded.
        assert sp.bodvcd(399, "GM", 1)[1][0] == pytest.approx(3.9860043550702266e5, rel=1e-15)
        assert sp.bodvcd(10, "GM", 1)[1][0] == pytest.approx(1.3271244004127942e11, rel=1e-15)
    finally:
        sp.kclear()


def test_binary_pck_segments_are_written(tmp_path):
    coef = np.zeros((3, 3, 4))
    coef[:, 2, 0] = 0.5
    path = ref.write_pck_type2(tmp_path / "earth.bpc", [
        dict(body=3000, frame="J2000", first_et=0.0, interval_s=3600.0, coefficients=coef),
        dict(body=3000, frame="J2000", first_et=5400.0, interval_s=1800.0, coefficients=coef),
    ])
    cover = sp.pckcov(str(path), 3000, sp.cell_double(10))
    assert list(cover) == [0.0, 10800.0]
