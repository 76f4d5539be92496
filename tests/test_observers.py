"""Observer positions against CSPICE, ERFA and the real MPC observatory file.

The Earth orientation is a binary PCK written by CSPICE at test time (ITRF93
about ECLIPJ2000, Earth-like angles); CSPICE's `sxform` on the same file gives
the rotation of body-fixed states into J2000, against which the engine's
rotation, spin vector and station states are checked. Sites are given by
geodetic coordinates turned into parallax constants through ERFA's `gd2gc`
(WGS84), and by the real MPC file. The Earth comes from DE421; a spacecraft
from an SPK that CSPICE writes.
"""

from __future__ import annotations

import datetime as dt
import json
import warnings

import erfa
import numpy as np
import pytest
import spiceypy as sp
from astropy.time import Time

import references as ref
from body_states_probe import DAY_S, ask, earth_orientation_kernel, et_of, km_to_au, write_obscodes

EPS = np.finfo(float).eps
R_EARTH_KM = 6378.137
FIRST_DAY = 8000  # days after J2000: MJD 59544.5 (2021-12-02)
N_DAYS = 10
MJD = 51544.5 + FIRST_DAY + np.array([0.0, 0.37, 1.5, 4.123456, 7.9, 9.99])

# Geodetic sites: latitude, east longitude (degrees), height (m).
GEODETIC = {
    "T01": (32.4434, 249.2113, 2791.0),   # west of Greenwich, stored 0..360
    "T02": (-30.1690, -70.8063, 2207.0),  # south, west given negative
    "T03": (19.8207, 204.5278, 4205.0),
    "T04": (51.4778, 0.0, 0.0),
    "T05": (89.9, 123.0, 10.0),           # near the pole
    "T06": (0.0, 180.0, -50.0),
}


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("observers")
    bpc = earth_orientation_kernel(tmp / "earth.bpc", FIRST_DAY, N_DAYS)
    sites = {}
    for code, (lat, lon, h) in GEODETIC.items():
        xyz = erfa.gd2gc(1, np.radians(lon), np.radians(lat), h) / 1000.0
        sites[code] = (lon, float(np.hypot(xyz[0], xyz[1]) / R_EARTH_KM), float(xyz[2] / R_EARTH_KM))
    sites["500"] = (0.0, 0.0, 0.0)
    obscodes = write_obscodes(tmp / "obscodes.json", sites)
    # WISE on a straight line near the Earth for the ten days, as CSPICE writes it.
    et = et_of(51544.5 + FIRST_DAY + np.linspace(0.0, N_DAYS, 41))
    states = np.array([[-1.1e8 + 20.0 * (t - et[0]), 9.0e7, 3.9e7, 20.0, 0.5, -0.25] for t in et])
    wise = ref.write_spk_type13(tmp / "wise.bsp", -163, 0, "J2000", et, states, 7)
    return dict(bpc=bpc, obscodes=obscodes, wise=wise, geodetic=sites)


@pytest.fixture
def cspice(files):
    sp.kclear()
    sp.furnsh(str(ref.de421_path()))
    sp.furnsh(str(files["bpc"]))
    sp.furnsh(str(files["wise"]))
    yield sp
    sp.kclear()


def body_fixed_km(lon_deg, rho_cos, rho_sin):
    lam = lon_deg * 0.017453292519943295
    return np.array([R_EARTH_KM * rho_cos * np.cos(lam), R_EARTH_KM * rho_cos * np.sin(lam), R_EARTH_KM * rho_sin])


def test_earth_rotation_and_station_states_match_sxform(files, cspice):
    requests = []
    for mjd in MJD:
        requests.append(dict(op="orientation", mjd=mjd))
        requests.append(dict(op="station", position=[1200.0, -4500.0, 4300.0], velocity=[0.01, -0.02, 0.003], mjd=mjd))
    answers = ask(dict(bpc=[files["bpc"]]), requests)
    worst_r = worst_w = worst_s = 0.0
    for k, mjd in enumerate(MJD):
        x = np.array(cspice.sxform("ITRF93", "J2000", float(et_of(mjd))))
        rot, drot = x[:3, :3], x[3:, :3]
        omega_matrix = drot @ rot.T
        omega = np.array([omega_matrix[2, 1], omega_matrix[0, 2], omega_matrix[1, 0]])
        got = answers[2 * k]
        worst_r = max(worst_r, np.max(np.abs(np.reshape(got["rotation"], (3, 3)) - rot)))
        worst_w = max(worst_w, np.max(np.abs(np.array(got["omega"]) - omega)) / np.linalg.norm(omega))
        want = x @ np.array([1200.0, -4500.0, 4300.0, 0.01, -0.02, 0.003])
        station = np.array(answers[2 * k + 1]["state"])
        worst_s = max(worst_s, np.max(np.abs(station[:3] - want[:3]) / np.linalg.norm(want[:3])),
                      np.max(np.abs(station[3:] - want[3:]) / np.linalg.norm(want[3:])))
    print(f"rotation {worst_r:.1e}, spin vector {worst_w:.1e}, station state {worst_s:.1e} (relative)")
    # Rotations composed from the same angles in another order: a few ulps.
    assert worst_r < 8 * EPS
    assert worst_w < 1e-13
    assert worst_s < 1e-13


def test_ground_stations_are_the_earth_plus_the_rotated_site(files, cspice):
    obs_file = ref.obscodes_path()
    real = json.loads(obs_file.read_text())
    real_codes = ["G96", "F51", "I41", "309", "568", "W84", "500"]
    requests = [dict(op="observers", code=c, scale="TDB", mjd=MJD.tolist()) for c in GEODETIC]
    answers = ask(dict(spk=[ref.de421_path()], bpc=[files["bpc"]], obscodes=files["obscodes"]), requests)
    answers += ask(dict(spk=[ref.de421_path()], bpc=[files["bpc"]], obscodes=obs_file),
                   [dict(op="observers", code=c, scale="TDB", mjd=MJD.tolist()) for c in real_codes])
    sites = [(c, GEODETIC[c][1], None) for c in GEODETIC] + [(c, real[c]["Longitude"], real[c]) for c in real_codes]
    worst = worst_site = 0.0
    for (code, lon, entry), answer in zip(sites, answers):
        assert "observers" in answer, answer
        if entry is None:
            lat, lon_g, h = GEODETIC[code]
            site_bf = erfa.gd2gc(1, np.radians(lon_g), np.radians(lat), h) / 1000.0
        else:
            site_bf = body_fixed_km(entry["Longitude"], entry["cos"], entry["sin"])
        for mjd, got in zip(MJD, answer["observers"]):
            et = float(et_of(mjd))
            earth = np.array(cspice.spkezr("399", et, "J2000", "NONE", "0")[0])
            site = np.array(cspice.sxform("ITRF93", "J2000", et)) @ np.concatenate([site_bf, [0.0, 0.0, 0.0]])
            want = km_to_au(earth + site)
            state = np.array(got["state"])
            # One AU-sized sum, rounded on each side.
            err_p = np.max(np.abs(state[:3] - want[:3])) / np.linalg.norm(want[:3])
            err_v = np.max(np.abs(state[3:] - want[3:])) / np.linalg.norm(want[3:])
            worst = max(worst, err_p, err_v)
            # The site vector alone, as the engine adds it: rounding of the AU
            # sum is all that separates it from the reference.
            geo = km_to_au(earth)
            assert got["code"] == code
            if code == "500":
                assert got["night"] is None
            else:
                worst_site = max(worst_site, np.linalg.norm((state[:3] - geo[:3]) - km_to_au(site)[:3]) /
                                 np.linalg.norm(km_to_au(site)[:3]))
                assert got["night"] == night_of(Time(mjd, format="mjd", scale="tdb").utc, lon)
    print(f"observer states: {worst:.1e} relative; site vectors: {worst_site:.1e} relative")
    assert worst < 4 * EPS
    # The AU sum's rounding (1e-16 AU) against a site vector of 4e-5 AU.
    assert worst_site < 1e-11


def night_of(utc: Time, east_longitude: float) -> int:
    """The night's date by the local clock: the local date 12 hours earlier,
    with the longitude taken into (-180, 180]; the clock to the minute."""
    wrapped = east_longitude - 360.0 * np.ceil((east_longitude - 180.0) / 360.0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", erfa.ErfaWarning)  # "dubious year" past the leap-second table
        t = utc.to_datetime().replace(second=0, microsecond=0)
    local = t + dt.timedelta(hours=wrapped / 15.0) - dt.timedelta(hours=12)
    return local.year * 10000 + local.month * 100 + local.day


def test_observing_nights_by_the_local_clock():
    rng = np.random.default_rng(2024)
    minutes = rng.integers(0, 60 * 24 * 3650, 3000)
    mjd = 59000.0 + minutes / 1440.0
    lon = rng.uniform(0.0, 360.0, 3000)
    lon[:40] = np.array([0.0, 180.0, 359.999, 290.0, 70.0, 180.0001] * 7)[:40]
    answer = ask(None, [dict(op="night", scale="UTC", mjd=mjd.tolist(), longitude=lon.tolist())])[0]
    want = [night_of(Time(m, format="mjd", scale="utc"), l) for m, l in zip(mjd, lon)]
    assert answer["nights"] == want


def test_spacecraft_from_its_kernel_with_the_real_registry(files, cspice):
    # The MPC file lists C51 without coordinates: the kernel still places it.
    answers = ask(dict(spk=[ref.de421_path(), files["wise"]], bpc=[files["bpc"]], obscodes=ref.obscodes_path()),
                  [dict(op="observers", code="C51", scale="TDB", mjd=MJD.tolist()),
                   dict(op="observers", code="250", scale="TDB", mjd=MJD[:1].tolist())])
    step = 6 * 3600.0  # s between the kernel's states
    for mjd, got in zip(MJD, answers[0]["observers"]):
        want = km_to_au(cspice.spkezr("-163", float(et_of(mjd)), "J2000", "NONE", "0")[0])
        state = np.array(got["state"])
        r, v = np.linalg.norm(want[:3]), np.linalg.norm(want[3:])
        assert np.max(np.abs(state[:3] - want[:3])) <= 4 * EPS * r
        # Two Hermite derivatives by different algorithms: rounding of |r| over one step.
        assert np.max(np.abs(state[3:] - want[3:])) <= 4 * EPS * r / step * DAY_S
        assert got["night"] is None and got["code"] == "C51"
    assert answers[1] == {"error": "spacecraft SPK kernel not loaded for obs code 250 (NAIF id -48); register the "
                                   "kernel via DataManager before constructing observers at this epoch"}
