"""Observations for orbit determination and their observers, against
independent references: identifiers from the IEEE bits through `struct`, TDB
epochs through astropy, geodetic sites through ERFA's `gd2gc` and CSPICE's
`sxform` on a binary PCK that CSPICE writes, the Earth from DE421 through
CSPICE, and registry sites from the real MPC observatory-code file.

CSPICE is evaluated at the TDB epoch the engine reports, so the engine's own
UTC-to-TDB series stays out of the observer comparisons.
"""

from __future__ import annotations

import json
import struct
import warnings

import erfa
import numpy as np
import pytest
import spiceypy as sp
from astropy.time import Time

import references as ref
from body_states_probe import AU_KM, DAY_S, earth_orientation_kernel, et_of, km_to_au
from test_observers import night_of

EPS = np.finfo(float).eps
FIRST_DAY = 8000  # days after J2000: MJD 59544.5 (2021-12-02)
N_DAYS = 10


def ask(context: dict | None, requests: list[dict]) -> list[dict]:
    lines = []
    if context is not None:
        lines.append(json.dumps({"op": "context", **context}, default=str))
    lines += [json.dumps(r) for r in requests]
    answers = [json.loads(a) for a in ref.run_probe("observation_probe", lines)]
    if context is not None:
        assert answers[0] == {"ok": True}, answers[0]
        answers = answers[1:]
    return answers


def mix_hex(ra: float, dec: float) -> str:
    ra_low = struct.unpack("<Q", struct.pack("<d", ra))[0] & 0xFFFFFFFF
    dec_high = struct.unpack("<Q", struct.pack("<d", dec))[0] >> 32
    return f"{(ra_low ^ dec_high) & 0xFFFF:04x}"


def test_fallback_identifiers_mix_the_angle_bits():
    rng = np.random.default_rng(52)
    angles = [(float(a), float(d)) for a, d in zip(rng.uniform(0, 360, 200), rng.uniform(-90, 90, 200))]
    # Exactly representable angles with empty low words and empty high words.
    exact = [(10.0, 0.0), (0.0, 0.0), (180.5, -0.0), (1.0, 1e-320), (359.75, 2.0**-1060)]
    rows = [dict(stn="F51", obs_time="2024-03-01T05:06:07.25Z", ra=a, dec=d) for a, d in angles + exact]
    answer = ask(None, [dict(op="convert", rows=rows)])[0]
    assert answer["ids"] == [f"F51_2024-03-01T05:06:07.25Z_{mix_hex(a, d)}" for a, d in angles + exact]
    assert answer["ids"][-len(exact):] == ["F51_2024-03-01T05:06:07.25Z_0000"] * len(exact)
    # Given identifiers win, even empty ones.
    given = ask(None, [dict(op="convert", rows=[dict(rows[0], obs_id=""), dict(rows[0], obs_sub_id="s"),
                                                  dict(rows[0], obs_id="i", obs_sub_id="s")])])[0]
    assert given["ids"] == ["", "s", "i"]


def test_epochs_are_the_tdb_of_the_utc_text():
    texts = ["1972-01-01T00:00:00Z", "1999-12-31T23:59:59.999Z", "2016-12-31T23:59:60.5Z", "2017-01-01T00:00:00.5Z",
             "2024-07-04T18:30:00.123456", "2035-01-01T00:00:00Z"]
    answer = ask(None, [dict(op="convert", rows=[dict(stn="500", obs_time=t, ra=1.0, dec=2.0) for t in texts])])[0]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", erfa.ErfaWarning)  # "dubious year" past the leap-second table
        want = Time([t.rstrip("Z") for t in texts], format="isot", scale="utc").tdb.mjd
    # astropy's TDB series against the engine's four terms: 0.1 ms holds both.
    assert np.max(np.abs(np.array(answer["obs_epochs"]) - want)) * DAY_S < 1e-4
    assert answer["scales"] == ["TDB"] * len(texts)
    assert answer["obs_epochs"] == answer["epochs"]
    bad = ask(None, [dict(op="convert", rows=[dict(stn="500", obs_time=t, ra=1.0, dec=2.0)
                                                for t in ["2024-01-01T00:00:00Z", "2024-01-0xT00:00:00Z",
                                                          "2024-01-02T00:00:00Z"]])])[0]
    assert bad == {"error": "time conversion failed for '2024-01-0xT00:00:00Z': cannot parse time: invalid day in "
                            "'2024-01-0xT00:00:00Z'"}


def test_covariance_of_the_sigmas_against_numpy():
    rng = np.random.default_rng(7)
    sigmas = rng.uniform(0.01, 3.0, (12, 2)).tolist() + [[1e-3, 250.0]]
    rows = [dict(rms_ra=a, rms_dec=d, rms_corr=corr) for a, d in sigmas for corr in (None, 0.0, 0.3)]
    rows += [dict(rms_ra=0.5, rms_dec=None, rms_corr=0.3), dict(rms_ra=None, rms_dec=0.5)]
    got = ask(None, [dict(op="covariance", rows=rows)])[0]["covariances"]
    assert got[-2:] == [None, None]
    arcsec = 4.84813681109536e-6
    for row, c in zip(rows, got):
        if row["rms_dec"] is None or row["rms_ra"] is None:
            continue
        s = np.diag([row["rms_ra"] * arcsec, row["rms_dec"] * arcsec])
        r = row["rms_corr"] or 0.0
        want = s @ np.array([[1.0, r], [r, 1.0]]) @ s
        # The product of three factors in another order: one rounding apart.
        np.testing.assert_allclose(np.reshape(c, (2, 2)), want, rtol=2 * EPS, atol=0.0)
        assert c[1] == c[2]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("observations")
    return dict(bpc=earth_orientation_kernel(tmp / "earth.bpc", FIRST_DAY, N_DAYS))


@pytest.fixture
def cspice(files):
    sp.kclear()
    sp.furnsh(str(ref.de421_path()))
    sp.furnsh(str(files["bpc"]))
    yield sp
    sp.kclear()


MJD_TDB = 51544.5 + FIRST_DAY + np.array([0.0, 0.37, 1.5, 4.123456, 7.9, 9.99])
# Latitude, east longitude (degrees), height (m).
GEODETIC = [(32.4434, 249.2113, 2791.0), (-30.1690, -70.8063, 2207.0), (19.8207, 204.5278, 4205.0),
            (51.4778, 0.0, 0.0), (89.9, 123.0, 10.0), (0.0, 180.0, -50.0)]


def test_roving_sites_against_erfa_and_cspice(files, cspice):
    observations = []
    for k, mjd in enumerate(MJD_TDB):
        lat, lon, h = GEODETIC[k]
        observations.append(dict(id=f"g{k}", stn="X", mjd=mjd, scale="TDB", site=dict(sys="WGS84", pos=[lon, lat, h])))
        observations.append(dict(id=f"i{k}", stn="C57xy", mjd=mjd, scale="TDB",
                                 site=dict(sys="ICRF_KM", pos=[6000.0 + k, -7000.5, 1234.25 * k])))
    answer = ask(dict(spk=[ref.de421_path()], bpc=[files["bpc"]]), [dict(op="observers", observations=observations)])[0]
    assert answer["dropped"] == [] and answer["failed_codes"] == []
    kept = {o["id"]: o for o in answer["kept"]}
    worst_g = worst_i = 0.0
    for k, mjd in enumerate(MJD_TDB):
        lat, lon, h = GEODETIC[k]
        et = float(et_of(mjd))
        earth = np.array(cspice.spkezr("399", et, "J2000", "NONE", "0")[0])
        site_bf = erfa.gd2gc(1, np.radians(lon), np.radians(lat), h) / 1000.0
        site = np.array(cspice.sxform("ITRF93", "J2000", et)) @ np.concatenate([site_bf, [0.0, 0.0, 0.0]])
        g = kept[f"g{k}"]
        want = km_to_au(earth + site)
        worst_g = max(worst_g, np.max(np.abs(np.array(g["state"][:3]) - want[:3])) * AU_KM)
        assert g["code"] == "X  " and (g["mjd"], g["scale"]) == (mjd, "TDB")
        assert g["night"] == night_of(Time(mjd, format="mjd", scale="tdb").utc, lon)

        i = kept[f"i{k}"]
        vector = np.array([6000.0 + k, -7000.5, 1234.25 * k])
        want_p = earth[:3] / AU_KM + vector / AU_KM
        size = np.linalg.norm(want_p)
        worst_i = max(worst_i, np.max(np.abs(np.array(i["state"][:3]) - want_p)) / size)
        # The velocity is the Earth's alone.
        want_v = earth[3:] / AU_KM * DAY_S
        assert np.max(np.abs(np.array(i["state"][3:]) - want_v)) <= 8 * EPS * np.linalg.norm(want_v)
        assert i["code"] == "C57" and i["night"] is None
    print(f"geodetic sites {worst_g * 1e6:.3f} mm; ICRF_KM sites {worst_i / EPS:.1f} eps of the position")
    assert worst_g < 1e-6  # 1 mm in km
    assert worst_i <= 8 * EPS


def test_registry_sites_and_drops_with_the_real_code_file(files, cspice):
    real = json.loads(ref.obscodes_path().read_text())
    codes = ["G96", "F51", "I41", "309"]
    observations = [dict(id=f"{c}{k}", stn=c, mjd=mjd, scale="TDB") for c in codes for k, mjd in enumerate(MJD_TDB[:3])]
    # Ten from a code the file lacks; one outside the orientation data; a
    # space telescope without its kernel; a radar pair by its receiver; a
    # lower-case system and an ICRF site about the Sun.
    observations += [dict(id=f"u{k}", stn="ZZ~", mjd=MJD_TDB[1], scale="TDB") for k in range(10)]
    observations += [dict(id="late", stn="G96", mjd=MJD_TDB[0] + N_DAYS + 5.0, scale="TDB"),
                     dict(id="wise", stn="C51", mjd=MJD_TDB[0], scale="TDB"),
                     dict(id="radar", stn="ZZ~", rcv="I41", mjd=MJD_TDB[2], scale="UTC"),
                     dict(id="radar-bad", stn="I41", rcv="ZZ!", mjd=MJD_TDB[2], scale="TDB"),
                     dict(id="lower", stn="L01", mjd=MJD_TDB[2], scale="TDB", site=dict(sys="wgs84", pos=[1, 2, 3])),
                     dict(id="sun", stn="L02", mjd=MJD_TDB[2], scale="TDB",
                          site=dict(sys="ICRF_KM", ctr=10, pos=[1, 2, 3]))]
    answer = ask(dict(spk=[ref.de421_path()], bpc=[files["bpc"]], obscodes=ref.obscodes_path()),
                 [dict(op="observers", observations=observations)])[0]
    assert answer["dropped"] == [f"u{k}" for k in range(10)] + ["late", "wise", "radar-bad", "lower", "sun"]
    assert answer["failed_codes"] == ["ZZ~", "G96", "C51", "ZZ!", "L01", "L02"]
    kept = {o["id"]: o for o in answer["kept"]}
    assert [o["id"] for o in answer["kept"]] == [f"{c}{k}" for c in codes for k in range(3)] + ["radar"]
    worst = 0.0
    for o in observations:
        if o["id"] not in kept:
            continue
        code = o.get("rcv", o["stn"])
        entry = real[code]
        lam = np.radians(entry["Longitude"])
        site_bf = 6378.137 * np.array([entry["cos"] * np.cos(lam), entry["cos"] * np.sin(lam), entry["sin"]])
        got = kept[o["id"]]
        # The radar observation's epoch is UTC: CSPICE at the TDB the engine reads from it.
        mjd_tdb = o["mjd"] if o["scale"] == "TDB" else Time(o["mjd"], format="mjd", scale="utc").tdb.mjd
        et = float(et_of(mjd_tdb))
        earth = np.array(cspice.spkezr("399", et, "J2000", "NONE", "0")[0])
        site = np.array(cspice.sxform("ITRF93", "J2000", et)) @ np.concatenate([site_bf, [0.0, 0.0, 0.0]])
        if o["scale"] == "TDB":
            want = km_to_au(earth + site)
            worst = max(worst, np.max(np.abs(np.array(got["state"][:3]) - want[:3])) * AU_KM)
        assert got["code"] == code and (got["mjd"], got["scale"]) == (o["mjd"], o["scale"])
        assert got["night"] == night_of(Time(mjd_tdb, format="mjd", scale="tdb").utc, entry["Longitude"])
    print(f"registry sites {worst * 1e6:.3f} mm")
    assert worst < 1e-6
