"""Binary PCK orientation against CSPICE (spiceypy).

Type 2 files are written by CSPICE at test time: an Earth-like body frame 3000
(ITRF93) relative to ECLIPJ2000 (17) and a Moon-like 31008 relative to J2000 (1),
each with several segments of overlapping coverage, spread over two files.
CSPICE loads the same files in the same order and gives the rotation from the
reference frame to the body frame; its 3-1-3 Euler angles and rates must equal
the probe's. Where segments overlap, both take the last covering one (the
later segment of a file, the later file).
"""

from __future__ import annotations

import json

import numpy as np
import pytest
import spiceypy as sp

import references as ref
from spk_kernels import daf_to_big_endian

DAY = 86400.0
# Rounding is all that separates the two evaluations of one expansion.
ANGLE_TOL = 1e-12  # rad

# CSPICE knows ITRF93 (class id 3000); the lunar principal-axes frame needs a
# definition, as in NAIF's lunar frame kernels.
MOON_PA_FRAME = [
    "FRAME_MOON_PA_TEST = 31008",
    "FRAME_31008_NAME = 'MOON_PA_TEST'",
    "FRAME_31008_CLASS = 2",
    "FRAME_31008_CLASS_ID = 31008",
    "FRAME_31008_CENTER = 301",
]

EARTH = dict(body=3000, ref_id=17, ref="ECLIPJ2000", name="ITRF93")
MOON = dict(body=31008, ref_id=1, ref="J2000", name="MOON_PA_TEST")


def et_of(mjd):
    # The same operations as the lookup, so that both sides see the same ET.
    return (np.asarray(mjd, float) - 51544.5) * DAY


def expansions(rng, n_records, n_coef, radius, spin):
    """Chebyshev coefficients (n_records, 3, n_coef) of plausible Euler angles.

    Angle 2 stays inside (0.3, 2.8) rad, away from the 0 and pi where 3-1-3
    angles are not unique; angle 3 turns at `spin` rad/s like a rotating body.
    """
    coef = rng.normal(size=(n_records, 3, n_coef)) * 0.3 ** np.arange(n_coef) * 1e-3
    coef[:, 0, 0] = rng.uniform(-3.0, 3.0, n_records)
    coef[:, 1, 0] = rng.uniform(0.6, 2.5, n_records)
    coef[:, 2, 0] = rng.uniform(-3.0, 3.0, n_records)
    if n_coef > 1:
        coef[:, 2, 1] = spin * radius
    return coef


def segments(rng, body, ref_frame, spin, plan):
    """One segment per (first day, record days, n_records, n_coef) of the plan."""
    out = []
    for first_day, record_days, n_records, n_coef in plan:
        out.append(dict(body=body, frame=ref_frame, first_et=first_day * DAY, interval_s=record_days * DAY,
                        coefficients=expansions(rng, n_records, n_coef, record_days * DAY / 2, spin)))
    return out


@pytest.fixture(scope="module")
def kernels(tmp_path_factory):
    """Two files; later segments overlap earlier ones, and the second file overlaps the first."""
    rng = np.random.default_rng(20240517)
    tmp = tmp_path_factory.mktemp("bpc")
    first = ref.write_pck_type2(tmp / "first.bpc", [
        # Earth: predicted-like long records, then finer ones over part of the span.
        *segments(rng, 3000, "ECLIPJ2000", 7.292115e-5, [(-10, 2, 8, 11), (0, 1, 4, 14), (3, 0.5, 6, 9)]),
        # Moon.
        *segments(rng, 31008, "J2000", 2.66e-6, [(-5, 2, 5, 14), (-1, 1, 3, 6)]),
    ])
    second = ref.write_pck_type2(tmp / "second.bpc", [
        *segments(rng, 3000, "ECLIPJ2000", 7.292115e-5, [(-2, 1, 3, 12)]),
        *segments(rng, 31008, "J2000", 2.66e-6, [(4, 0.25, 8, 1)]),  # constants only: zero rates
    ])
    return [first, second]


@pytest.fixture
def cspice():
    sp.kclear()
    sp.lmpool(MOON_PA_FRAME)
    yield sp
    sp.kclear()


def epochs():
    """A grid over all segments and past them, with every segment and record edge."""
    days = set(np.arange(-12.0, 8.0, 0.37).tolist())
    days |= set(np.arange(-10.0, 6.01, 0.25).tolist())  # every edge is a multiple of a quarter day
    days |= {-10.0 + 1e-7, 6.0 - 1e-7, 6.0 + 1e-6}
    return 51544.5 + np.array(sorted(days))


def probe_orientation(frame, paths, mjd):
    request = f"orientation {frame['body']} {frame['ref_id']} {','.join(map(str, paths))} " + " ".join(
        repr(float(m)) for m in mjd)
    return json.loads(ref.run_probe("ephdata_probe", [request])[0])


def cspice_orientation(frame, et):
    """(phi, theta, psi, rates) from CSPICE's state transformation, or None where not covered."""
    try:
        xform = sp.sxform(frame["ref"], frame["name"], float(et))
    except sp.stypes.SpiceyError:
        return None
    eul, unique = sp.xf2eul(xform, 3, 1, 3)
    assert unique
    # xf2eul gives (angle 3, angle 2, angle 1, their rates) for R3(a3) R1(a2) R3(a1).
    return np.array([eul[2], eul[1], eul[0], eul[5], eul[4], eul[3]])


def wrapped(d):
    return (d + np.pi) % (2 * np.pi) - np.pi


@pytest.mark.parametrize("frame", [EARTH, MOON], ids=["earth", "moon"])
def test_angles_and_rates_match_cspice(kernels, cspice, frame):
    for path in kernels:
        cspice.furnsh(str(path))
    mjd = epochs()
    answer = probe_orientation(frame, kernels, mjd)
    assert "rows" in answer, answer
    n_covered = 0
    for m, row, covered in zip(mjd, answer["rows"], answer["covered"]):
        want = cspice_orientation(frame, et_of(m))
        if want is None:
            assert row == "NotCovered" and not covered, m
            continue
        n_covered += 1
        assert covered, m
        got = np.array(row)
        assert np.all(np.abs(wrapped(got[:3] - want[:3])) <= ANGLE_TOL), (m, got, want)
        # A rate error of ANGLE_TOL over the shortest record's half-length (0.125 day).
        assert np.all(np.abs(got[3:] - want[3:]) <= ANGLE_TOL / (0.125 * DAY)), (m, got, want)
    assert n_covered > 50


def test_the_last_covering_segment_wins(kernels):
    """Inside an overlap the answer is the later segment's, whichever file holds it."""
    first, second = kernels
    # In the second file's segment; in the first file's second segment; twice in its third.
    mjd = 51544.5 + np.array([-1.5, 1.5, 3.5, 5.5])
    both = probe_orientation(EARTH, kernels, mjd)["rows"]
    alone = probe_orientation(EARTH, [second], mjd[:1])["rows"]
    assert both[0] == alone[0]
    own = probe_orientation(EARTH, [first], mjd)["rows"]
    assert both[1:] == own[1:]
    # Swapping the files swaps the precedence inside the overlap.
    swapped = probe_orientation(EARTH, [second, first], mjd[:1])["rows"]
    assert swapped[0] == own[0] != both[0]


def test_big_endian_twin_reads_identically(kernels, tmp_path):
    big = daf_to_big_endian(kernels[0], tmp_path / "big.bpc")
    mjd = epochs()
    for frame in (EARTH, MOON):
        assert probe_orientation(frame, [big], mjd) == probe_orientation(frame, [kernels[0]], mjd)


def test_load_errors_are_reported(tmp_path, kernels):
    spk = ref.write_spk_type2(tmp_path / "t.bsp", 2000001, 10, "J2000", 0.0, DAY, np.zeros((1, 3, 2)))
    cases = {
        spk: 'failed to load BPC: Invalid Format: Expected DAF/PCK, got "DAF/SPK "',
        tmp_path / "absent.bpc": "failed to load BPC: IO Error: No such file or directory",
    }
    for path, message in cases.items():
        assert probe_orientation(EARTH, [kernels[0], path], [51544.5]) == {"error": message}
