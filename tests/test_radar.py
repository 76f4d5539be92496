"""Radar delay and Doppler prediction (through `generation_probe`).

- The measurement model against numpy: the delay by its formula, the Doppler
  shift as -f dtau/dt_r by complex-step differentiation of the light-time
  solution of the echo (every body moving on at its velocity), the gradients
  against central differences.
- Stations: geodetic sites against pyerfa `gd2gc` (WGS84), their errors, the
  station-code text.
- Whole predictions against an independent solution on CSPICE: the engine's
  own propagated trajectory written as an SPK of type 13, stations placed by
  the test from their body-fixed positions through the spiceypy-written
  Earth-orientation kernel (`sxform` ITRF93 to J2000) plus DE421's Earth, both
  legs iterated to convergence with `spkezr`, both Shapiro terms with DE421's
  Sun at the bounce epoch; the Doppler shift as -f times the derivative of
  that round trip with respect to the receive epoch (a five-point central
  difference). The engine's Doppler shift against the same derivative of its
  own delays.
- Partials of whole predictions against central differences of predictions
  from perturbed initial states.
"""

from __future__ import annotations

import json
import math

import erfa
import numpy as np
import pytest
import spiceypy as sp

import references as ref
from ephemeris_scene import AU_KM, DAY_S, T0, et_of, scene_files
from test_ephemeris_generation import NEO_EPOCH, earth_icrf

C = 173.1446326742403
GM_SUN = 0.00029591220828411956
K_SHAPIRO = 2.0 * GM_SUN / C**3
F = 8560e6
TARGET = 2199993


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("radar")
    out = scene_files(tmp)
    out["gm"] = ref.write_text_pck(tmp / "gm.tpc", sun_gm=ref.DE421_GM_SUN)
    out["obscodes"] = ref.obscodes_path()
    out["tmp"] = tmp
    return out


def ask(lines: list[dict], files: dict | None, bpc: bool = True, obscodes: bool = True) -> list[dict]:
    context = {"op": "context", "spk": [str(ref.de421_path())]}
    if files is not None:
        context["gm"] = str(files["gm"])
        if bpc:
            context["bpc"] = [str(files["bpc"])]
        if obscodes:
            context["obscodes"] = str(files["obscodes"])
    answers = [json.loads(a) for a in ref.run_probe("generation_probe", [json.dumps(context)] +
                                                    [json.dumps(x) for x in lines], timeout=600)]
    assert answers[0] == {"ok": True}, answers[0]
    return answers[1:]


# ---------------------------------------------------------------- the measurement model

def reference_observables(bounce, tx, rx, sun, f):
    """Delay (s) and Doppler shift (Hz) of an echo whose bounce, transmit and
    receive states are the given ones. The Doppler shift is -f dtau/dt_r,
    tau(h) the round trip received h days later with every body moving on at
    its velocity: both light-time equations solved by fixed-point iteration,
    differentiated by a complex step (exact to rounding, no cancellation)."""
    def norm(v):  # without conjugation: analytic in a complex step
        return np.sqrt(v @ v)

    def shapiro(a, b):
        rho = norm(a - b)
        r1, r2 = norm(a - sun), norm(b - sun)
        return K_SHAPIRO * np.log((r1 + r2 + rho) / (r1 + r2 - rho))

    t_b0 = -norm(bounce[:3] - rx[:3]) / C
    t_tx0 = t_b0 - norm(bounce[:3] - tx[:3]) / C

    def round_trip(h):
        r_rx = rx[:3] + rx[3:] * h
        t_b = t_b0 + 0j * h
        for _ in range(40):
            t_b = h - norm(bounce[:3] + bounce[3:] * (t_b - t_b0) - r_rx) / C
        r_b = bounce[:3] + bounce[3:] * (t_b - t_b0)
        t_tx = t_tx0 + 0j * h
        for _ in range(40):
            t_tx = t_b - norm(r_b - tx[:3] - tx[3:] * (t_tx - t_tx0)) / C
        r_tx = tx[:3] + tx[3:] * (t_tx - t_tx0)
        # h - t_tx, as the legs' light times: their imaginary parts are the
        # rates themselves, where h - t_tx would lose them to cancellation.
        return (norm(r_b - r_rx) + norm(r_b - r_tx)) / C + shapiro(r_tx, r_b) + shapiro(r_b, r_rx)

    step = 1e-30
    delay = round_trip(0.0).real * DAY_S
    return delay, -f * round_trip(1j * step).imag / step


def test_observables_and_their_gradients():
    rng = np.random.default_rng(44)
    earth = np.array([0.3, 0.9, 0.4, -0.017, 0.005, 0.002])
    cases = []
    for distance in (0.01, 0.05, 0.3):
        direction = rng.normal(size=3)
        direction /= np.linalg.norm(direction)
        bounce = earth + np.concatenate([direction * distance, rng.normal(size=3) * 0.005])
        tx = earth + np.concatenate([rng.normal(size=3) * 4e-5, rng.normal(size=3) * 2e-4])
        rx = earth + np.concatenate([rng.normal(size=3) * 4e-5, rng.normal(size=3) * 2e-4])
        cases.append((bounce, tx, rx))
    # Monostatic: the same station and state for both legs; and a target receding at 0.01 AU/day.
    station = earth.copy()
    receding = station + np.array([0.05, 0.0, 0.0, 0.01, 0.0, 0.0])
    cases.append((receding, station, station))
    sun = np.array([-0.005, 0.003, 0.0001])
    answers = ask([dict(op="observables", bounce=list(b), tx=list(t), rx=list(r), sun=list(sun), f=F)
                   for b, t, r in cases], None)
    worst = 0.0
    for (bounce, tx, rx), a in zip(cases, answers):
        delay, doppler = reference_observables(bounce, tx, rx, sun, F)
        assert a["delay_s"] == pytest.approx(delay, rel=1e-14)
        # 1e-12 of a shift of 1e5 to 1e6 Hz; the range rates alone,
        # -(f / c) (rate_up + rate_down), would be 1e-4 of it off.
        assert a["doppler_hz"] == pytest.approx(doppler, rel=1e-12)
        fd = np.zeros((2, 6))
        for j in range(6):
            h = 1e-7 if j < 3 else 1e-7
            plus, minus = bounce.copy(), bounce.copy()
            plus[j] += h
            minus[j] -= h
            fd[:, j] = (np.array(reference_observables(plus, tx, rx, sun, F)) -
                        np.array(reference_observables(minus, tx, rx, sun, F))) / (2 * h)
        got = np.array([a["delay_gradient"], a["doppler_gradient"]])
        assert got[0, 3:].tolist() == [0.0, 0.0, 0.0]
        for k in range(2):
            worst = max(worst, np.linalg.norm(got[k] - fd[k]) / np.linalg.norm(fd[k]))
    print(f"observable gradients against central differences: {worst:.2e}")
    assert worst < 1e-7
    # The receding target: about -988.7 kHz, the first-order -2 f v / c
    # (-988.78 kHz) less the light-time factors' 57 Hz (the station moves at
    # 0.018 AU/day towards the target); twice the one-way light time and
    # Shapiro term.
    last = answers[-1]
    assert last["doppler_hz"] - (-2 * F * 0.01 / C) == pytest.approx(57.0, abs=1.0)
    one_way = 0.05 / C + K_SHAPIRO * np.log((np.linalg.norm(station[:3] - sun) + np.linalg.norm(receding[:3] - sun) +
                                             0.05) / (np.linalg.norm(station[:3] - sun) +
                                                      np.linalg.norm(receding[:3] - sun) - 0.05))
    assert last["delay_s"] == pytest.approx(2 * one_way * DAY_S, rel=1e-14)


# ---------------------------------------------------------------- stations

SITES = {  # latitude, longitude (deg east), altitude (m)
    "goldstone": (35.425901, 243.110463, 1001.4),
    "arecibo": (18.344167, -66.752778, 497.0),
    "canberra": (-35.401389, 148.981667, 688.9),
}


def test_geodetic_body_fixed_positions():
    edge = [dict(op="geodetic", lat=0.0, lon=0.0, alt=0.0), dict(op="geodetic", lat=90.0, lon=0.0, alt=0.0)]
    real = [dict(op="geodetic", lat=lat, lon=lon, alt=alt) for lat, lon, alt in SITES.values()]
    answers = ask(edge + real, None)
    assert answers[0]["km"] == [6378.137, 0.0, 0.0]
    assert answers[1]["km"][2] == pytest.approx(6356.752, abs=1e-3)
    assert answers[1]["km"][2] == pytest.approx(6378.137 * 0.9933056200098587 / np.sqrt(1 - 0.0066943799901413165),
                                                rel=1e-15)
    for (lat, lon, alt), a in zip(SITES.values(), answers[2:]):
        want = erfa.gd2gc(1, np.radians(lon), np.radians(lat), alt) / 1000.0
        np.testing.assert_allclose(a["km"], want, rtol=0, atol=1e-9)


def geodetic(code: bytes, site: str) -> dict:
    lat, lon, alt = SITES[site]
    return {"bytes": list(code), "lon": lon, "lat": lat, "alt": alt}


def test_stations_and_their_errors(files):
    t = T0 + 100.25
    spec = geodetic(b"G01", "goldstone")
    answers = ask([
        dict(op="station", spec=spec, scale="TDB", mjd=t),
        dict(op="station", spec=spec, scale="TDB", mjd=60000.5),
        dict(op="station", spec=geodetic(b"\xffA ", "arecibo"), scale="TDB", mjd=t),
        dict(op="station", spec=geodetic(b" G ", "arecibo"), scale="TDB", mjd=t),
        dict(op="station", spec="253", scale="UTC", mjd=t),
        dict(op="station", spec="ZZ\"", scale="TDB", mjd=t),
    ], files)
    good, uncovered, invalid, padded, registry, unknown = answers
    assert uncovered == {"error": "BPC does not cover epoch MJD TDB = 60000.500000 TDB", "text": "G01"}
    assert invalid["text"] == "\ufffdA" and padded["text"] == "G"
    assert good["code"] == "G01" and registry["code"] == "253"
    assert unknown == {"error": 'unknown observatory code: ZZ"', "text": 'ZZ"'}
    [no_bpc] = ask([dict(op="station", spec=spec, scale="TDB", mjd=t)], files, bpc=False)
    assert no_bpc["error"] == "BPC (Earth orientation) data not loaded in EphemerisData"
    # The geodetic site against CSPICE: the same orientation kernel and DE421's Earth.
    sp.kclear()
    sp.furnsh(str(ref.de421_path()))
    sp.furnsh(str(files["bpc"]))
    try:
        lat, lon, alt = SITES["goldstone"]
        body_fixed = erfa.gd2gc(1, np.radians(lon), np.radians(lat), alt) / 1000.0
        want = station_icrf(body_fixed, t)
    finally:
        sp.kclear()
    np.testing.assert_allclose(good["state"][:3], want[:3], rtol=0, atol=1e-15)
    np.testing.assert_allclose(good["state"][3:], want[3:], rtol=0, atol=1e-14)


def station_icrf(body_fixed_km: np.ndarray, mjd: float) -> np.ndarray:
    """A body-fixed site in barycentric ICRF (AU, AU/day) by CSPICE (kernels loaded)."""
    return station_icrf_et(body_fixed_km, float(et_of(mjd)))


def station_icrf_et(body_fixed_km: np.ndarray, et: float) -> np.ndarray:
    rot = np.array(sp.sxform("ITRF93", "J2000", et))
    local = rot @ np.concatenate([body_fixed_km, np.zeros(3)])
    earth, _ = sp.spkgeo(399, et, "J2000", 0)
    s = np.array(earth) + local
    return np.concatenate([s[:3] / AU_KM, s[3:] / AU_KM * DAY_S])


# ---------------------------------------------------------------- whole predictions

def passing_orbit(frame: int = 0) -> dict:
    """Barycentric, 0.01 AU from the Earth at NEO_EPOCH, moving past at about 7 km/s."""
    e = earth_icrf(NEO_EPOCH)
    offset = np.array([0.006, -0.007, 0.0045, 0.0025, 0.0031, -0.0012])
    x = e + offset
    if frame == 1:
        r = np.array(sp.pxform("J2000", "ECLIPJ2000", 0.0))
        x = np.concatenate([r @ x[:3], r @ x[3:]])
    return dict(id="R", object_id="2026 RD", repr=0, frame=frame, origin=0, scale="TDB", mjd=NEO_EPOCH,
                elements=[float(v) for v in x], covariance=[float(v) for v in np.diag([1e-12] * 3 + [1e-14] * 3).ravel()])


def radar_settings(**extra) -> dict:
    return {**dict(iterations=10, tolerance=1e-14, frame=1, tier=1, stm=True), **extra}


def requests() -> list[dict]:
    """Receive epochs a quarter of a day or more from a whole MJD, where the
    test orientation kernel's records meet without joining: the Doppler
    stencils around them stay on one record."""
    out = []
    for dt in (-59.75, -11.75, -2.5, -0.4, 0.3, 1.7, 9.25, 45.25):
        out.append(dict(tx="253", rx="253", mjd=NEO_EPOCH + dt, scale="TDB", f=F))
    out.append(dict(tx="253", rx="251", mjd=NEO_EPOCH + 0.8, scale="TDB", f=F))
    out.append(dict(tx=geodetic(b"G01", "canberra"), rx="253", mjd=NEO_EPOCH - 1.1, scale="UTC", f=F))
    return out


def station_body_fixed(spec) -> np.ndarray:
    if isinstance(spec, str):
        site = json.loads(ref.obscodes_path().read_text())[spec]
        lon = np.radians(site["Longitude"])
        return 6378.137 * np.array([site["cos"] * np.cos(lon), site["cos"] * np.sin(lon), site["sin"]])
    return erfa.gd2gc(1, np.radians(spec["lon"]), np.radians(spec["lat"]), spec["alt"]) / 1000.0


def target_spk(files, orbit: dict, reqs: list[dict]) -> object:
    """The engine's trajectory of the radar run as SPK type 13 (barycentric
    ECLIPJ2000), over the receive epochs of the Doppler stencils too."""
    obs = [dict(mjd=q["mjd"] + k * STENCIL_S / DAY_S, scale=q["scale"], state=[0.0] * 6, code="BAR")
           for q in reqs for k in (-2, 0, 2)]
    base = dict(op="trajectory", orbit=orbit, observers=obs, settings=radar_settings(), span_only=True)
    [spanned] = ask([dict(base, at=[])], files)
    assert "span" in spanned, spanned
    t_lo, t_hi = spanned["span"]
    grid = np.linspace(t_lo, t_hi, int(np.ceil((t_hi - t_lo) / 0.05)) + 1)
    mid = (grid[:-1] + grid[1:]) / 2
    [answer] = ask([dict(base, at=[float(t) for t in np.concatenate([grid, mid])])], files)
    states = np.array(answer["states"])
    km = np.concatenate([states[:len(grid), :3] * AU_KM, states[:len(grid), 3:] * AU_KM / DAY_S], axis=1)
    path = files["tmp"] / "radar_target.bsp"
    if path.exists():
        path.unlink()
    ref.write_spk_type13(path, TARGET, 0, "ECLIPJ2000", et_of(grid), km, 9)
    sp.furnsh(str(path))
    worst = max(np.linalg.norm(np.array(sp.spkgeo(TARGET, et_of(t), "ECLIPJ2000", 0)[0][:3]) / AU_KM - s[:3])
                for t, s in zip(mid, states[len(grid):]))
    sp.unload(str(path))
    assert worst < 1e-12, worst
    return path


def cspice_round_trip(q: dict, et_rx: float, body: int) -> float:
    """The round trip (s) received at `et_rx`: both legs iterated to convergence
    with spkezr, Shapiro with DE421's Sun at the bounce (the kernels of `body`,
    DE421 and the orientation kernel loaded)."""
    def target(et):
        s, _ = sp.spkezr(str(body), et, "J2000", "NONE", "SOLAR SYSTEM BARYCENTER")
        return np.concatenate([np.array(s[:3]) / AU_KM, np.array(s[3:]) / AU_KM * DAY_S])

    def station(spec, et):
        return station_icrf_et(station_body_fixed(spec), et)

    rx = station(q["rx"], et_rx)
    et_b = et_rx
    for _ in range(50):
        et_new = et_rx - np.linalg.norm(target(et_b)[:3] - rx[:3]) / C * DAY_S
        if et_new == et_b:
            break
        et_b = et_new
    bounce = target(et_b)
    et_tx = et_b
    for _ in range(50):
        et_new = et_b - np.linalg.norm(bounce[:3] - station(q["tx"], et_tx)[:3]) / C * DAY_S
        if et_new == et_tx:
            break
        et_tx = et_new
    tx = station(q["tx"], et_tx)
    sun = np.array(sp.spkgeo(10, et_b, "J2000", 0)[0][:3]) / AU_KM

    def shapiro(a, b):
        rho = np.linalg.norm(a - b)
        r1, r2 = np.linalg.norm(a - sun), np.linalg.norm(b - sun)
        return K_SHAPIRO * np.log((r1 + r2 + rho) / (r1 + r2 - rho))

    rho = np.linalg.norm(bounce[:3] - tx[:3]) + np.linalg.norm(bounce[:3] - rx[:3])
    return (rho / C + shapiro(tx[:3], bounce[:3]) + shapiro(bounce[:3], rx[:3])) * DAY_S


# The receive epochs of a five-point central difference of the round trip,
# seconds apart. A receive epoch is dated to a rounding of 1e-7 s (ET) or 6e-7 s
# (MJD), which moves the bounce point along the target's barycentric motion
# and the round trip by up to 2e-11 s (ET) or 6e-11 s (MJD); over 300 s the
# stencil makes that 2e-13 of the rate, 2 mHz at 8,560 MHz, while its
# truncation, h^4 tau^(5) / 30 with the station turning at 7.3e-5 rad/s, stays
# below 1e-16.
STENCIL_S = 300.0
STENCIL = ((-2, 1.0), (-1, -8.0), (1, 8.0), (2, -1.0))


def cspice_prediction(q: dict, t_rx: float, body: int = TARGET) -> tuple[float, float]:
    """Delay (s) and Doppler shift (Hz, -f dtau/dt_r) of the request received
    at MJD TDB `t_rx` (the kernels of `body`, DE421 and the orientation kernel
    loaded)."""
    reach = 2 * STENCIL_S / DAY_S
    assert math.floor(t_rx - reach) == math.floor(t_rx + reach), f"{t_rx}: the stencil meets a record boundary"
    et = float(et_of(t_rx))
    delay = cspice_round_trip(q, et, body)
    rate = sum(w * cspice_round_trip(q, et + k * STENCIL_S, body) for k, w in STENCIL) / (12 * STENCIL_S)
    return delay, -q["f"] * rate


def test_predictions_against_cspice(files):
    """Delays and Doppler shifts against CSPICE; the Doppler shift is also the
    rate of the engine's own delay."""
    reqs = requests()
    orbit = passing_orbit()
    around = [dict(q, mjd=q["mjd"] + k * STENCIL_S / DAY_S) for q in reqs for k, _ in STENCIL]
    [answer] = ask([dict(op="radar", orbit=orbit, requests=reqs + around, settings=radar_settings())], files)
    assert "predictions" in answer, answer
    predictions = answer["predictions"][:len(reqs)]
    own = 0.0
    for i, (q, p) in enumerate(zip(reqs, predictions)):
        delays = [a["delay_s"] for a in answer["predictions"][len(reqs) + 4 * i:len(reqs) + 4 * i + 4]]
        rate = sum(w * d for (_, w), d in zip(STENCIL, delays)) / (12 * STENCIL_S)
        own = max(own, abs(p["doppler_hz"] + q["f"] * rate))
    path = target_spk(files, orbit, reqs)
    sp.kclear()
    for kernel in (ref.de421_path(), files["bpc"], path):
        sp.furnsh(str(kernel))
    worst_delay = worst_doppler = 0.0
    distances = []
    try:
        for q, p in zip(reqs, predictions):
            delay, doppler = cspice_prediction(q, p["receive_epoch"])
            distances.append(delay / 2 * C / DAY_S)
            worst_delay = max(worst_delay, abs(p["delay_s"] - delay))
            worst_doppler = max(worst_doppler, abs(p["doppler_hz"] - doppler))
    finally:
        sp.kclear()
    print(f"largest differences: delay {worst_delay:.3g} s, Doppler {worst_doppler:.3g} Hz (against the rate of the "
          f"engine's own delay {own:.3g} Hz); distances {min(distances):.3g} to {max(distances):.3g} AU")
    assert 0.009 < min(distances) < 0.012 and 0.25 < max(distances) < 0.35
    assert worst_delay < 10e-9
    # The stencil's rounding, 2 mHz at most (see STENCIL_S). The range rates
    # alone would be up to 37 Hz off (at 0.31 AU).
    assert own < 0.01
    assert worst_doppler < 0.01


@pytest.mark.parametrize("frame", [0, 1])
def test_partials_against_perturbed_predictions(files, frame):
    """The partials follow both light times; against central differences of
    whole predictions."""
    reqs = [q for q in requests() if abs(q["mjd"] - NEO_EPOCH) > 2.0]
    base = passing_orbit(frame)
    x0 = np.array(base["elements"])
    lines = [dict(op="radar", orbit=base, requests=reqs, settings=radar_settings())]
    # Steps large enough that the propagation's noise stays below 1e-6 of the
    # rows, small enough that the second order does too.
    steps = [1e-6] * 3 + [1e-7] * 3
    for j in range(6):
        for sign in (1, -1):
            x = x0.copy()
            x[j] += sign * steps[j]
            lines.append(dict(op="radar", orbit=dict(base, elements=[float(v) for v in x]), requests=reqs,
                              settings=radar_settings()))
    answers = ask(lines, files)
    for a in answers:
        assert "predictions" in a, a
    worst = 0.0
    for i, p in enumerate(answers[0]["predictions"]):
        for key, value in (("delay_partials", "delay_s"), ("doppler_partials", "doppler_hz")):
            fd = np.array([(answers[1 + 2 * j]["predictions"][i][value] - answers[2 + 2 * j]["predictions"][i][value]) /
                           (2 * steps[j]) for j in range(6)])
            got = np.array(p[key])
            worst = max(worst, np.linalg.norm(got - fd) / np.linalg.norm(fd))
        assert p["has_wide"] is False
    print(f"frame {frame}: partials against central differences of predictions: {worst:.2e}")
    # Partials that held the bounce and transmit epochs fixed would be off by
    # up to a relative range rate / c (1.7e-4 out to 0.31 AU); measured 6.8e-7.
    assert worst < 3e-6


def test_failures_and_grouping(files):
    orbit = passing_orbit()
    one = [dict(tx="253", rx="253", mjd=NEO_EPOCH + 1.0, scale="TDB", f=F)]
    plain = dict(orbit, covariance=None)
    answers = ask([
        dict(op="radar", orbit=orbit, requests=[], settings=radar_settings()),
        dict(op="radar", orbit=orbit, requests=[dict(one[0], mjd="nan")], settings=radar_settings()),
        dict(op="radar", orbit=orbit, requests=one, settings=radar_settings(iterations=0)),
        dict(op="radar", orbit=orbit, requests=[dict(one[0], tx="ZZZ")], settings=radar_settings()),
        dict(op="radar", orbit=plain, requests=one, settings=radar_settings(stm=False)),
        dict(op="radar", orbit=dict(orbit, frame=2), requests=one, settings=radar_settings()),
        dict(op="radar", orbit=dict(orbit, frame=3), requests=one, settings=radar_settings()),
    ], files)
    empty, nan, zero, unknown, no_stm, itrf, galactic = answers
    assert empty == nan == {"error": "aberration error: propagation failed during light-time correction: "
                                     "generate_radar requires at least one radar request"}
    assert zero == {"error": "aberration error: light-time failed to converge after 0 iterations (residual = inf "
                             "days)"}
    assert unknown == {"error": "aberration error: propagation failed during light-time correction: unknown "
                                "observatory code: ZZZ"}
    assert no_stm == {"error": "aberration error: propagation failed during light-time correction: no "
                               "state-transition matrix at the bounce epoch (does the orbit carry covariance?)"}
    assert itrf["error"].startswith("propagation error: Transform error for 'R': Unsupported frame rotation: ITRF93")
    assert galactic["error"].startswith("propagation error: Transform error for 'R': Unsupported frame rotation: "
                                        "Galactic")


def test_grouping_and_identical_requests(files):
    orbit = passing_orbit()
    g = geodetic(b"G01", "canberra")
    reqs = [dict(tx="253", rx="251", mjd=NEO_EPOCH + 3.0, scale="TDB", f=F),
            dict(tx="253", rx="253", mjd=NEO_EPOCH + 2.0, scale="TDB", f=F),
            dict(tx=g, rx="253", mjd=NEO_EPOCH + 1.0, scale="TDB", f=F),
            dict(tx="253", rx="251", mjd=NEO_EPOCH + 1.5, scale="TDB", f=F),
            # A delay and a Doppler measurement of one echo: the same request twice.
            dict(tx="253", rx="253", mjd=NEO_EPOCH + 2.0, scale="TDB", f=F)]
    [answer] = ask([dict(op="radar", orbit=orbit, requests=reqs, settings=radar_settings())], files)
    assert "predictions" in answer, answer
    pairs = [(s["transmitter"], s["receiver"]) for s in answer["sensitivities"]]
    assert pairs == [("253", "251"), ("253", "253"), ("G01", "253")]
    assert answer["sensitivities"][0]["epochs"] == [NEO_EPOCH + 3.0, NEO_EPOCH + 1.5]
    assert answer["sensitivities"][1]["epochs"] == [NEO_EPOCH + 2.0, NEO_EPOCH + 2.0]
    assert answer["predictions"][1] == answer["predictions"][4]
    assert all(s["frame"] == 0 and s["orbit_id"] == "R" for s in answer["sensitivities"])
    assert answer["frame"] == 0 and answer["initial_covariance"] == orbit["covariance"]


def test_final_resolution_failure_carries_its_prefix(files, tmp_path):
    """With a loose tolerance each leg converges at its first pass, so the
    transmitter is resolved in the leg at the bounce epoch and finally at the
    transmit epoch, one light time earlier. An orientation kernel that starts
    between the two fails only the final resolution."""
    from body_states_probe import earth_orientation_kernel

    orbit = passing_orbit()
    q = dict(tx="253", rx="253", mjd=NEO_EPOCH + 9.0, scale="TDB", f=F)
    [first] = ask([dict(op="radar", orbit=orbit, requests=[q], settings=radar_settings())], files)
    tau = first["predictions"][0]["delay_s"] / 2.0  # seconds, one leg
    start_et = et_of(q["mjd"]) - 1.5 * tau
    late = earth_orientation_kernel(tmp_path / "late.bpc", start_et / DAY_S, 3)
    [answer] = ask([dict(op="radar", orbit=orbit, requests=[q], settings=radar_settings(tolerance=0.5))],
                   dict(files, bpc=late))
    prefix = ("aberration error: propagation failed during light-time correction: radar station resolution failed: "
              "BPC does not cover epoch MJD TDB = ")
    assert answer["error"].startswith(prefix), answer
    t_tx = float(answer["error"][len(prefix):].split()[0])
    assert q["mjd"] - 2.0 * tau / DAY_S - 1e-6 < t_tx < q["mjd"] - 1.5 * tau / DAY_S
