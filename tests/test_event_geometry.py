"""Body-fixed event geometry and the output states after an impact, against
ERFA and CSPICE (through `propagation_probe`).

- Geodetic latitude, longitude and altitude (and their rates) of body-fixed
  points against `erfa.gc2gd` on WGS84, and the Moon's sphere.
- The rotation into the body frame against CSPICE's `sxform` with a binary PCK
  written at test time, for runs in ICRF and in the ecliptic of J2000.
- Impactors on DE421 placed on the Earth and the Moon through CSPICE, run back
  30 days and forward through `propagate`: the geometry of the impact, the rows
  after it, and the geometry that a near miss lends its impact record.
"""

from __future__ import annotations

import math

import erfa
import numpy as np
import pytest
import spiceypy as sp

from references import de421_path, run_probe, write_pck_type2, write_text_pck

AU_KM = 149597870.7
DAY = 86400.0
DEG = 57.29577951308232
A_EARTH, B_EARTH = 6378.137, 6356.752314245179
R_MOON = 1737.4
OBLIQUITY = math.atan2(0.39777715593191365, 0.9174820620691818)
PERIAPSIS, IMPACT, POSSIBLE_IMPACT = 2, 5, 6

MOON_PA_FRAME = [
    "FRAME_MOON_PA_TEST = 31008",
    "FRAME_31008_NAME = 'MOON_PA_TEST'",
    "FRAME_31008_CLASS = 2",
    "FRAME_31008_CLASS_ID = 31008",
    "FRAME_31008_CENTER = 301",
]
BODY_FRAME = {399: "ITRF93", 301: "MOON_PA_TEST"}
RUN_FRAME = {0: "J2000", 1: "ECLIPJ2000"}


def fx(x: float) -> str:
    return float(x).hex()


def vec(values) -> str:
    return ",".join(fx(v) for v in values)


def numbers(text: str) -> np.ndarray:
    return np.array([float.fromhex(x) for x in text.split()])


def et_of(mjd: float) -> float:
    return (mjd - 51544.5) * DAY


def gd2gc_km(lat_deg: float, lon_deg: float, h_km: float) -> np.ndarray:
    return np.asarray(erfa.gd2gc(1, math.radians(lon_deg), math.radians(lat_deg), h_km * 1e3)) / 1e3


def gc2gd(p_km) -> tuple[float, float, float]:
    """(latitude rad, longitude rad, altitude km) on WGS84."""
    lon, lat, h = erfa.gc2gd(1, np.asarray(p_km, float) * 1e3)
    return float(lat), float(lon), float(h) / 1e3


# ---------------------------------------------------------------- geodetic conversion

def geodetic(points, model: int = 0) -> list[np.ndarray]:
    lines = [f"geodetic model={model} p={vec(p)} v={vec(v)}" for p, v in points]
    answers = run_probe("propagation_probe", lines)
    for a in answers:
        assert not a.startswith("error"), a
    return [numbers(a) for a in answers]


def earth_points():
    """(geodetic latitude deg, longitude deg, altitude km) and the body-fixed point
    `gd2gc` makes of it: from the equator to the axis, 50 km below to 1e5 km above."""
    out = []
    for lat in (0.0, 1e-9, -12.5, 30.0, -45.0, 60.0, 80.0, -89.0, 89.9, 89.999, -89.99999, 90.0 - 1e-9):
        for lon, h in ((0.0, 0.0), (37.0, -50.0), (-120.0, 400.0), (179.5, 36000.0), (-90.0, 1e5)):
            out.append(((lat, lon, h), gd2gc_km(lat, lon, h)))
    return out


def test_geodetic_conversion_against_erfa():
    table = earth_points()
    answers = geodetic([(p, np.zeros(3)) for _, p in table])
    worst = {"angle": 0.0, "altitude": 0.0, "gc2gd high": 0.0}
    for ((lat0, lon0, h0), p), g in zip(table, answers):
        assert np.array_equal(g[:3], p)
        r = float(np.linalg.norm(p))
        got_lat, got_lon, got_h = g[6] / DEG, g[7] / DEG, g[8]
        lat, lon, h = gc2gd(p)

        def angle_error(lat_ref, lon_ref):
            return max(abs(got_lat - lat_ref), abs(math.remainder(got_lon - lon_ref, 2 * math.pi)) * math.cos(lat_ref))

        # The point gd2gc made from known geodetic coordinates.
        d = angle_error(math.radians(lat0), math.radians(lon0))
        worst["angle"] = max(worst["angle"], d)
        assert d <= 1e-12, ((lat0, lon0, h0), got_lat, got_lon)
        # gc2gd's closed form (Fukushima 2006) misses those coordinates by up to
        # 2.1e-11 rad at 36000 and 1e5 km (measured; 4.4e-14 rad up to 400 km).
        d = angle_error(lat, lon)
        if h0 <= 400.0:
            assert d <= 1e-12, ((lat0, lon0, h0), got_lat, lat, got_lon, lon)
        else:
            worst["gc2gd high"] = max(worst["gc2gd high"], d)
            assert d <= 3e-11, ((lat0, lon0, h0), got_lat, lat, got_lon, lon)
        if abs(math.cos(lat)) > 1e-2:
            worst["altitude"] = max(worst["altitude"], abs(got_h - h) / r)
            assert abs(got_h - h) <= 1e-13 * r, (p, got_h, h)
        else:
            # p / cos(phi) loses the digits that cos(phi) lacks.
            assert abs(got_h - h) <= 1e-13 * r / abs(math.cos(lat)), (p, got_h, h)
    # On the axis the pole branch: +-90 degrees and |z| - b.
    axis = [np.array([0.0, 0.0, B_EARTH]), np.array([0.0, 0.0, -7000.0]), np.array([0.0, 0.0, 1e5])]
    for p, g in zip(axis, geodetic([(p, np.zeros(3)) for p in axis])):
        assert g[6] == math.copysign(90.0, p[2]) and g[8] == abs(p[2]) - B_EARTH
        lat, _, h = gc2gd(p)
        assert abs(g[6] / DEG - lat) <= 1e-12 and abs(g[8] - h) <= 1e-13 * abs(p[2])
    print("geodetic conversion: " + ", ".join(f"{k} {v:.1e}" for k, v in worst.items()))


def test_geodetic_rates_against_central_differences():
    rng = np.random.default_rng(7)
    cases = []
    for lat, lon, h in ((0.0, 10.0, 0.0), (35.0, 140.0, 120.0), (-60.0, -75.0, 2000.0), (88.0, 0.5, 50.0)):
        cases.append((gd2gc_km(lat, lon, h), rng.normal(size=3) * 5.0))
    answers = geodetic(cases)
    dt = 1e-2  # s: the point moves some 10 cm
    for (p, v), g in zip(cases, answers):
        before, after = gc2gd(p - v * dt), gc2gd(p + v * dt)
        want = [(after[0] - before[0]) / (2 * dt), math.remainder(after[1] - before[1], 2 * math.pi) / (2 * dt),
                (after[2] - before[2]) / (2 * dt)]
        got = [g[9] / DEG, g[10] / DEG, g[11]]
        for w, x in zip(want, got):
            assert abs(x - w) <= 1e-6 * abs(w), (p, v, got, want)


def test_moon_geodetic_is_spherical():
    rng = np.random.default_rng(3)
    points = [rng.normal(size=3) * s for s in (1000.0, 1737.4, 1800.0, 5000.0)] + [np.array([0.0, 1737.4, 0.0])]
    for p, g in zip(points, geodetic([(p, np.zeros(3)) for p in points], model=1)):
        r = float(np.linalg.norm(p))
        assert abs(g[6] / DEG - math.atan2(p[2], math.hypot(p[0], p[1]))) <= 1e-12
        assert abs(g[7] / DEG - math.atan2(p[1], p[0])) <= 1e-12
        assert abs(g[8] - (r - R_MOON)) <= 1e-13 * r


# ---------------------------------------------------------------- rotation

def chebyshev_orientation(first_day: float, n_days: int, angles, spin: float) -> np.ndarray:
    """Daily records of constant first and second angles and a third turning at
    `spin` rad/s (degree 1: the middle value and the half-record slope)."""
    coef = np.zeros((n_days, 3, 2))
    for k in range(n_days):
        mid = (first_day + k + 0.5) * DAY
        coef[k, 0, 0] = angles[0]
        coef[k, 1, 0] = angles[1]
        coef[k, 2, 0] = math.remainder(angles[2] + spin * mid, 2 * math.pi)
        coef[k, 2, 1] = spin * DAY / 2
    return coef


@pytest.fixture(scope="module")
def kernels(tmp_path_factory):
    """DE421, a GM file and a PCK over days 6900 to 6960 past J2000 (MJD 58444.5
    to 58504.5): an Earth whose pole is the J2000 pole (the surface detector's
    ellipsoid axis), spinning at the sidereal rate, and a slowly turning Moon."""
    tmp = tmp_path_factory.mktemp("geometry")
    pck = write_pck_type2(tmp / "orientation.bpc", [
        dict(body=3000, frame="ECLIPJ2000", first_et=6900 * DAY, interval_s=DAY,
             coefficients=chebyshev_orientation(6900, 60, (0.0, -OBLIQUITY, 1.2), 7.292115e-5)),
        dict(body=31008, frame="J2000", first_et=6900 * DAY, interval_s=DAY,
             coefficients=chebyshev_orientation(6900, 60, (0.4, 0.3, -2.0), 2.66e-6)),
    ])
    tpc = write_text_pck(tmp / "gm.tpc")
    return {"pck": pck, "files": f"spk={de421_path()} tpc={tpc}"}


@pytest.fixture
def cspice(kernels):
    sp.kclear()
    sp.lmpool(MOON_PA_FRAME)
    sp.furnsh(str(kernels["pck"]))
    sp.furnsh(str(de421_path()))
    yield sp
    sp.kclear()


@pytest.mark.parametrize("frame", [0, 1], ids=["icrf", "ecliptic"])
def test_body_fixed_state_against_sxform(kernels, cspice, frame):
    rng = np.random.default_rng(11 + frame)
    lines, wants = [], []
    for body in (399, 301):
        for mjd in 51544.5 + np.array([6900.3, 6921.77, 6959.9]):
            r = rng.normal(size=3) * 4e-5
            v = rng.normal(size=3) * 5e-3
            lines.append(f"bodyfixed bpc={kernels['pck']} body={body} frame={frame} t={fx(mjd)} r={vec(r)} v={vec(v)}")
            xform = np.array(cspice.sxform(RUN_FRAME[frame], BODY_FRAME[body], et_of(mjd)))
            wants.append(xform @ np.concatenate([r * AU_KM, v * AU_KM / DAY]))
    for line, want in zip(run_probe("propagation_probe", lines), wants):
        got = numbers(line)
        assert np.linalg.norm(got[:3] - want[:3]) <= 1e-12 * np.linalg.norm(want[:3]), (got[:3], want[:3])
        assert np.linalg.norm(got[3:6] - want[3:]) <= 1e-9 * np.linalg.norm(want[3:]), (got[3:6], want[3:])


# ---------------------------------------------------------------- impactors on DE421

T_HIT = 51544.5 + 6950.3


def parse_run(line: str) -> dict:
    assert not line.startswith("error"), line
    w = line.split()
    n = int(w[1])
    rows = [(float.fromhex(w[2 + 10 * k + 1]), np.array([float.fromhex(x) for x in w[2 + 10 * k + 2:2 + 10 * k + 8]]))
            for k in range(n)]
    i = w.index("events")
    events = [(int(w[i + 2 + 3 * k]), float.fromhex(w[i + 3 + 3 * k]), int(w[i + 4 + 3 * k]))
              for k in range(int(w[i + 1]))]
    i = w.index("geometry")
    geometry, j = [], i + 2
    for _ in range(int(w[i + 1])):
        kind, body, flag = int(w[j]), int(w[j + 1]), int(w[j + 2])
        values = np.array([float.fromhex(x) for x in w[j + 3:j + 15]]) if flag else None
        geometry.append((kind, body, values))
        j += 15 if flag else 3
    assert w[j] == "notes"
    notes = [(int(w[j + 2 + 2 * k]), int(w[j + 3 + 2 * k])) for k in range(int(w[j + 1]))]
    return {"rows": rows, "events": events, "geometry": geometry, "notes": notes}


def run(kernels, frame: int, state, mjd: float, epochs, extra: str = "", bpc: bool = True) -> dict:
    words = [f"propagate {kernels['files']}", f"bpc={kernels['pck']}" if bpc else "",
             f"tier=2 frame={frame} epochs={vec(epochs)} orbits=1 o0=X,0,0,1,{fx(mjd)},{vec(state)} geometry=1", extra]
    return parse_run(run_probe("propagation_probe", [" ".join(w for w in words if w)], timeout=300)[0])


def placed(cspice, body: int, frame: int, fixed_km, fixed_velocity_km_s, mjd: float) -> np.ndarray:
    """The barycentric state (AU, AU/day, in the run's axes) of a body-fixed state."""
    et = et_of(mjd)
    xform = np.array(cspice.sxform(BODY_FRAME[body], RUN_FRAME[frame], et))
    relative = xform @ np.concatenate([fixed_km, fixed_velocity_km_s])
    centre, _ = cspice.spkezr(str(body), et, RUN_FRAME[frame], "NONE", "0")
    km = np.asarray(centre) + relative
    return np.concatenate([km[:3], km[3:] * DAY]) / AU_KM


def impactor_run(kernels, cspice, body: int, frame: int, fixed_km, epochs, extra: str = ""):
    """Falls at 15 km/s, 30 degrees from the vertical, onto `fixed_km` at T_HIT;
    started from its state 30 days before, found by running back."""
    up = fixed_km / np.linalg.norm(fixed_km)
    east = np.cross([0.0, 0.0, 1.0], up)
    east /= np.linalg.norm(east)
    v = 15.0 * (-math.cos(math.radians(30.0)) * up + math.sin(math.radians(30.0)) * east)
    at_hit = placed(cspice, body, frame, fixed_km, v, T_HIT)
    start = run(kernels, frame, at_hit, T_HIT, [T_HIT - 30.0])["rows"][0][1]
    return run(kernels, frame, start, T_HIT - 30.0, epochs, extra)


def impact_of(out: dict, body: int):
    hits = [g for g in out["geometry"] if g[0] == IMPACT and g[1] == body]
    assert len(hits) == 1 and hits[0][2] is not None, out["geometry"]
    t_hit = [e[1] for e in out["events"] if e[0] == IMPACT]
    return t_hit[0], hits[0][2]


@pytest.mark.parametrize("frame", [0, 1], ids=["icrf", "ecliptic"])
def test_earth_impactor_geometry_and_the_rows_after_it(kernels, cspice, frame):
    lat, lon = 35.0, 140.0
    fixed = gd2gc_km(lat, lon, 0.0)
    epochs = [T_HIT - 1.0, T_HIT + 0.5, T_HIT + 1.0 + 1.0 / 86400.0]
    out = impactor_run(kernels, cspice, 399, frame, fixed, epochs)
    t_hit, g = impact_of(out, 399)
    d_lat, d_lon, d_alt = g[6] - lat, g[7] - lon, g[8] * 1e3
    print(f"Earth impactor ({RUN_FRAME[frame]}): dt = {(t_hit - T_HIT) * DAY:.1e} s, latitude {d_lat:.1e} deg, "
          f"longitude {d_lon:.1e} deg, altitude {d_alt:.2e} m")
    assert abs(d_lat) <= 1e-5 and abs(d_lon) <= 1e-5 and abs(d_alt) <= 1.0
    # The impactor's closest approach lies inside the Earth: no periapsis event.
    assert not any(e[0] == PERIAPSIS and e[2] == 399 for e in out["events"])

    # Rows after the impact: the point at rest in the Earth-fixed frame.
    rows = [r for r in out["rows"] if r[0] > t_hit]
    assert [r[0] for r in rows] == epochs[1:]
    worst_p = worst_v = 0.0
    for t, state in rows:
        want = placed(cspice, 399, frame, g[:3], np.zeros(3), t)
        worst_p = max(worst_p, float(np.max(np.abs(state[:3] - want[:3]))))
        worst_v = max(worst_v, float(np.max(np.abs(state[3:] - want[3:]))))
    print(f"rows after the impact against CSPICE: {worst_p:.1e} AU, {worst_v:.1e} AU/day")
    assert worst_p <= 1e-12 and worst_v <= 1e-12


def test_moon_impactor_geometry_and_resting_rows(kernels, cspice):
    lat, lon = -20.0, 75.0
    fixed = R_MOON * np.array([math.cos(math.radians(lat)) * math.cos(math.radians(lon)),
                               math.cos(math.radians(lat)) * math.sin(math.radians(lon)), math.sin(math.radians(lat))])
    late = T_HIT + 20.0  # past the orientation data (to MJD 58504.5)
    out = impactor_run(kernels, cspice, 301, 0, fixed, [T_HIT + 0.5, T_HIT + 1.0, late])
    t_hit, g = impact_of(out, 301)
    print(f"Moon impactor: dt = {(t_hit - T_HIT) * DAY:.1e} s, latitude {g[6] - lat:.1e} deg, "
          f"longitude {g[7] - lon:.1e} deg, altitude {g[8] * 1e3:.2e} m")
    assert abs(g[6] - lat) <= 1e-5 and abs(g[7] - lon) <= 1e-5 and abs(g[8]) <= 1e-3
    after = [r for r in out["rows"] if r[0] > t_hit]
    assert [r[0] for r in after] == [T_HIT + 0.5, T_HIT + 1.0, late]
    # Where the orientation data reach: the Moon-fixed impact point turned
    # with the Moon's principal axes, moving at the Moon's velocity plus
    # omega x r (some 4 m/s here; kept in inertial axes the point would drift
    # by some 400 km in a day).
    worst_p = worst_v = 0.0
    for t, state in after[:2]:
        want = placed(cspice, 301, 0, g[:3], np.zeros(3), t)
        worst_p = max(worst_p, float(np.max(np.abs(state[:3] - want[:3]))))
        worst_v = max(worst_v, float(np.max(np.abs(state[3:] - want[3:]))))
    print(f"rows after the impact against CSPICE: {worst_p * AU_KM:.1e} km, {worst_v * AU_KM / DAY:.1e} km/s")
    assert worst_p <= 1e-12 and worst_v <= 1e-12
    # Past them the point keeps its offset from the Moon's centre at the
    # impact, in inertial axes, carried with the Moon and moving with it
    # (frozen at the state at impact it would lie some 50 million km off).
    t, state = after[2]
    moon, _ = cspice.spkezr("301", et_of(t), "J2000", "NONE", "0")
    offset_km = state[:3] * AU_KM - np.asarray(moon)[:3]
    at_impact_km = np.array(cspice.pxform("MOON_PA_TEST", "J2000", et_of(t_hit))) @ g[:3]
    assert np.max(np.abs(offset_km - at_impact_km)) < 1e-3
    assert np.linalg.norm(state[3:] * AU_KM / DAY - np.asarray(moon)[3:]) < 1e-9


def test_impact_records_notes_and_coverage(kernels, cspice):
    """With a covariance (first order) every close approach has its impact
    record: a near miss at three Earth radii lends the record its geometry; the
    impactor's closest approach lies inside the Earth and is no event, so its
    record gets a kind-4 note. A target past the orientation data gives the
    coverage note, and the row there keeps the impact point's offset from the
    Earth's centre, carried with the Earth."""
    covariance = "cov0=" + vec((np.eye(6) * 1e-16).reshape(-1))
    fixed = 3.0 * A_EARTH * np.array([0.6, 0.0, 0.8])
    north = np.array([-0.8, 0.0, 0.6])
    at_pass = placed(cspice, 399, 0, fixed, 12.0 * north, T_HIT)
    start = run(kernels, 0, at_pass, T_HIT, [T_HIT - 30.0])["rows"][0][1]
    out = run(kernels, 0, start, T_HIT - 30.0, [T_HIT + 1.0], extra=f"method=0 {covariance}")
    approaches = [g for g in out["geometry"] if g[0] == PERIAPSIS and g[1] == 399]
    records = [g for g in out["geometry"] if g[0] == POSSIBLE_IMPACT and g[1] == 399]
    assert len(approaches) == 1 and len(records) == 1, out["geometry"]
    assert approaches[0][2] is not None and np.array_equal(records[0][2], approaches[0][2])
    # The pass was placed 3 a from the centre at longitude 0.
    assert abs(np.linalg.norm(approaches[0][2][:3]) - 3.0 * A_EARTH) < 1e-3
    assert abs(approaches[0][2][7]) < 1e-5
    assert out["notes"] == []
    # Without orientation data: no geometry and no notes, whatever the targets.
    plain = run(kernels, 0, start, T_HIT - 30.0, [T_HIT + 1.0, T_HIT + 100.0], extra=f"method=0 {covariance}",
                bpc=False)
    assert plain["geometry"] and all(g[2] is None for g in plain["geometry"]) and plain["notes"] == []

    lat, lon = -10.0, 20.0
    late = T_HIT + 20.0  # past the orientation data (to MJD 58504.5)
    out = impactor_run(kernels, cspice, 399, 0, gd2gc_km(lat, lon, 0.0), [T_HIT + 1.0, late],
                       extra=f"method=0 {covariance}")
    assert any(g[0] == IMPACT and g[2] is not None for g in out["geometry"])
    records = [g for g in out["geometry"] if g[0] == POSSIBLE_IMPACT]
    assert len(records) == 1 and records[0][2] is None
    # Kind 4 (the unmatched record), then kind 0 with the one target outside.
    assert out["notes"] == [(4, -1), (0, 1)]
    t_hit = [e[1] for e in out["events"] if e[0] == IMPACT][0]
    (t1, carried), (t2, frozen) = out["rows"]
    assert t1 == T_HIT + 1.0 and t2 == late
    assert np.max(np.abs(carried - placed(cspice, 399, 0, gd2gc_km(lat, lon, 0.0), np.zeros(3), t1))) < 1e-9
    # Where the orientation fails the point stops turning but stays on the
    # Earth: its offset at the impact, carried with the Earth's centre and
    # moving with it (frozen at the state at impact it lay 52 million km off).
    earth, _ = cspice.spkezr("399", et_of(t2), "J2000", "NONE", "0")
    assert abs(np.linalg.norm(frozen[:3] * AU_KM - np.asarray(earth)[:3]) - A_EARTH) < 25.0
    assert np.linalg.norm(frozen[3:] * AU_KM / DAY - np.asarray(earth)[3:]) < 1e-9
