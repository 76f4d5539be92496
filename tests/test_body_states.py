"""Body states from the real DE421 kernel against CSPICE (spiceypy spkezr).

The probe returns the batch of `collect_body_states` in AU and AU/day; the
reference is `spkezr` with frames J2000 (the kernel's ICRF axes) and
ECLIPJ2000 at the same ET, converted by the same two operations. Both read the
same Chebyshev records, so the states agree to the rounding of the sums. A
pair without a segment of its own is formed by the engine as the difference of
two barycentric states, while CSPICE stops at the nearest common node (the
Earth-Moon barycentre for the Moon about the Earth): the rounding is then that
of the barycentric states, so the tolerance scales with the largest of the
three magnitudes (relative, target's and centre's barycentric).
"""

from __future__ import annotations

import numpy as np
import pytest
import spiceypy as sp
from astropy.time import Time

import references as ref
from body_states_probe import AU_KM, ask, et_of, km_to_au

# (target, center) NAIF ids of origins: barycentric, direct and indirect pairs.
PAIRS = [(10, 0), (399, 0), (301, 399), (399, 10), (5, 10), (4, 399), (199, 299), (301, 0), (9, 5), (0, 399)]
FRAMES = {0: "J2000", 1: "ECLIPJ2000"}
# Within DE421's span (MJD 14864 to 71184 TDB).
MJD = np.concatenate([np.linspace(15000.25, 69800.75, 150), [51544.5, 60000.5, 60000.5 + 1e-9]])
# A few roundings of hop sums and one rotation, on each side.
REL_TOL = 2e-15


@pytest.fixture(scope="module")
def cspice():
    sp.kclear()
    sp.furnsh(str(ref.de421_path()))
    yield sp
    sp.kclear()


def test_de421_body_states_match_spkezr_in_icrf_and_ecliptic(cspice):
    requests = [dict(op="body_states", target=str(t), center=str(c), frame=f, scale="TDB", mjd=MJD.tolist())
                for t, c in PAIRS for f in FRAMES]
    answers = ask(dict(spk=[ref.de421_path()]), requests)
    worst = 0.0
    for (target, center, frame), answer in zip([(t, c, f) for t, c in PAIRS for f in FRAMES], answers):
        got = np.array(answer["states"])
        assert got.shape == (len(MJD), 6)
        assert answer["frame"] == frame
        want = km_to_au([cspice.spkezr(str(target), et, FRAMES[frame], "NONE", str(center))[0]
                         for et in et_of(MJD)])
        bary = [km_to_au([cspice.spkezr(str(body), et, "J2000", "NONE", "0")[0] for et in et_of(MJD)])
                for body in (target, center)]
        scale = np.maximum.reduce([np.abs(want), np.abs(bary[0]), np.abs(bary[1])])
        scale_p = np.linalg.norm(scale[:, :3], axis=1, keepdims=True)
        scale_v = np.linalg.norm(scale[:, 3:], axis=1, keepdims=True)
        rel = np.max(np.hstack([np.abs(got[:, :3] - want[:, :3]) / scale_p,
                                np.abs(got[:, 3:] - want[:, 3:]) / scale_v]))
        own = np.max(np.abs(got - want) / np.hstack([np.linalg.norm(want[:, :3], axis=1, keepdims=True)] * 3
                                                    + [np.linalg.norm(want[:, 3:], axis=1, keepdims=True)] * 3))
        worst = max(worst, rel)
        assert rel < REL_TOL, (target, center, frame, rel)
        print(f"{target:>3} about {center:>3} in {FRAMES[frame]:10}: {rel:.1e} of the largest magnitude, "
              f"{own:.1e} of its own")
    print(f"largest relative difference to spkezr: {worst:.2e}")


def test_utc_epochs_use_their_tdb_and_failures_name_the_lookup(cspice):
    utc = [60000.0, 60200.5]
    answers = ask(dict(spk=[ref.de421_path()]), [
        dict(op="body_states", target="399", center="10", frame=0, scale="UTC", mjd=utc),
        dict(op="body_states", target="399", center="10", frame=0, scale="TDB", mjd=[71184.5]),
        dict(op="body_states", target="399", center="10", frame=0, scale="TDB", mjd=[]),
        dict(op="body_states", target="2000433", center="10", frame=0, scale="TDB", mjd=[60000.5]),
    ])
    # The TDB of the UTC dates from astropy (ERFA's full TDB - TT series).
    tdb = Time(utc, format="mjd", scale="utc").tdb.mjd
    for got, mjd in zip(answers[0]["states"], tdb):
        want = km_to_au(cspice.spkezr("399", float(et_of(mjd)), "J2000", "NONE", "10")[0])
        # The engine's four-term TDB - TT series is within 60 us of ERFA's full
        # model (test_time.py); the Earth covers |v| * 60 us meanwhile.
        assert np.linalg.norm(np.array(got[:3]) - want[:3]) < np.linalg.norm(want[3:]) * 60e-6 / 86400
    assert answers[1] == {"error": "Invalid argument: No SPK segment covers epoch MJD TDB 71184.5 for target=399, center=3"}
    assert answers[2] == {"states": [], "frame": -1}
    assert answers[3] == {"error": "Invalid argument: No SPK segment path found for target=2000433, center=0"}
