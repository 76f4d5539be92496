"""Observing geometry and magnitudes of ephemeris rows against independent
references: the IAU H, G formula and the H, G1, G2 / H, G12 functions of sbpy
(Muinonen et al. 2010), analytic partials of those formulas, CSPICE for the
Sun, Earth and Moon, ERFA's `hd2ae` and astropy's AltAz for the horizon
angles, and finite differences of rows for the apparent motion.

The rows come from the stand-in of the ephemeris probe (Kepler orbits about
the Sun, DE421); the scene is the one of test_ephemeris_rows.py.
"""

from __future__ import annotations

import warnings

import erfa
import numpy as np
import pytest
import spiceypy as sp

import references as ref
from ephemeris_scene import AU_KM, DAY_S, T0, ask_ephemeris, et_of, observers, orbit_record, rows, scene_files

LN10 = np.log(10.0)
HG, HG1G2, HG12 = 0, 1, 2
EPOCHS = T0 + np.linspace(0.0, 365.0, 13) + 0.31


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return scene_files(tmp_path_factory.mktemp("observing_geometry"))


@pytest.fixture
def cspice():
    sp.kclear()
    sp.furnsh(str(ref.de421_path()))
    yield sp
    sp.kclear()


def sbpy_classes():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from sbpy.photometry import HG1G2 as SbpyHG1G2, HG12 as SbpyHG12
    return SbpyHG1G2, SbpyHG12


def iau_hg_phi(alpha, g):
    """The two-term IAU H, G phase function (Bowell et al. 1989)."""
    t = np.tan(alpha / 2)
    phi1 = np.exp(-3.332 * t**0.631)
    phi2 = np.exp(-1.862 * t**1.218)
    return (1 - g) * phi1 + g * phi2, phi1, phi2


def published_basis(alpha):
    """Phi1, Phi2, Phi3 of Muinonen et al. (2010): the linear forms below 7.5
    degrees, sbpy's splines of the published nodes above."""
    b1, _ = sbpy_classes()
    alpha = np.atleast_1d(np.asarray(alpha, float))
    low = alpha < np.radians(7.5)
    phi1 = np.where(low, 1 - 6 * alpha / np.pi, b1._phi1(alpha))
    phi2 = np.where(low, 1 - 9 * alpha / (5 * np.pi), b1._phi2(alpha))
    phi3 = np.where(alpha < np.radians(30.0), b1._phi3(alpha), 0.0)
    return phi1, phi2, phi3


def g12_map(g12):
    if g12 < 0.2:
        return 0.7527 * g12 + 0.06164, 0.627 - 0.9612 * g12, 0.7527, -0.9612
    return 0.9529 * g12 + 0.02162, 0.5572 - 0.6125 * g12, 0.9529, -0.6125


def magnitude_requests(model, r, delta, alphas):
    return [dict(op="magnitude", model=model, r=r, delta=delta, alpha=float(a)) for a in alphas]


def test_magnitudes_against_the_published_formulas():
    sb_hg1g2, sb_hg12 = sbpy_classes()
    alphas = np.radians(np.concatenate([[0.0, 1e-6, 0.3, 2.0, 7.4999999, 7.5, 7.5000001, 29.99, 30.0, 30.01],
                                        np.linspace(0.0, 150.0, 61)]))
    requests, expected, tolerance = [], [], []
    # H, G: a worked example, then a grid against the IAU formula.
    requests.append(dict(op="magnitude", model=dict(system=HG, h=0.0, slope1=0.15), r=2.0, delta=1.0,
                         alpha=float(np.radians(20.0))))
    expected.append(1.505150 + 0.998605)
    tolerance.append(1e-6)
    for g in (-0.2, 0.0, 0.15, 0.5, 1.2):
        grid = np.radians(np.linspace(0.0, 120.0, 25))
        requests += magnitude_requests(dict(system=HG, h=15.0, slope1=g), 1.7, 0.9, grid)
        expected += list(15.0 + 5 * np.log10(1.7 * 0.9) - 2.5 * np.log10(iau_hg_phi(grid, g)[0]))
        tolerance += [1e-12] * len(grid)
    # H, G1, G2 and H, G12: sbpy's published splines from 7.5 degrees, the linear forms below.
    for g1, g2 in ((0.3, 0.4), (0.62, 0.14), (0.05, 0.9)):
        requests += magnitude_requests(dict(system=HG1G2, h=7.0, slope1=g1, slope2=g2), 1.0, 1.0, alphas)
        p1, p2, p3 = published_basis(alphas)
        want = 7.0 - 2.5 * np.log10(g1 * p1 + g2 * p2 + (1 - g1 - g2) * p3)
        high = alphas >= np.radians(7.5)
        want[high] = sb_hg1g2.evaluate(alphas[high], 7.0, g1, g2)
        expected += list(want)
        tolerance += [1e-9] * len(alphas)
    for g12 in (0.0, 0.19999, 0.2, 0.5, 0.9):
        requests += magnitude_requests(dict(system=HG12, h=7.0, slope1=g12, slope2=123.0), 1.0, 1.0, alphas)
        g1, g2, _, _ = g12_map(g12)
        p1, p2, p3 = published_basis(alphas)
        want = 7.0 - 2.5 * np.log10(g1 * p1 + g2 * p2 + (1 - g1 - g2) * p3)
        high = alphas >= np.radians(7.5)
        want[high] = sb_hg12.evaluate(alphas[high], 7.0, g12)
        expected += list(want)
        tolerance += [1e-9] * len(alphas)
    answers = ask_ephemeris(requests)
    worst = 0.0
    for req, a, want, tol in zip(requests, answers, expected, tolerance):
        assert abs(a["mag"] - want) <= tol, (req, a["mag"], want)
        if tol < 1e-6:
            worst = max(worst, abs(a["mag"] - want))
    print("largest magnitude difference:", worst)

    # Every system gives Phi = 1 at zero phase: V = H + 5 log10(r delta).
    zero = ask_ephemeris([dict(op="magnitude", model=dict(system=s, h=5.0, slope1=0.3, slope2=0.2), r=2.0, delta=3.0,
                               alpha=0.0) for s in (HG, HG1G2, HG12)])
    for a in zero:
        assert a["mag"] == 5.0 + 5 * np.log10(6.0)
    # The G12 branch: 0.2 takes the upper line, 0.19999 the lower.
    assert g12_map(0.2)[0] == pytest.approx(0.21220) and g12_map(0.19999)[0] == pytest.approx(0.21217, abs=1e-5)


def test_photometric_sigma_against_analytic_partials():
    rng = np.random.default_rng(42)
    a = rng.normal(size=(3, 3)) * 0.1
    cov = a @ a.T
    requests, expected = [], []
    for alpha in np.radians([0.0, 3.0, 7.5, 25.0, 60.0, 120.0]):
        p1, p2, p3 = (x[0] for x in published_basis(alpha))
        for system, s1, s2 in ((HG, 0.15, 0.0), (HG1G2, 0.3, 0.4), (HG12, 0.1, 0.0), (HG12, 0.6, 0.0)):
            if system == HG:
                phi, f1, f2 = iau_hg_phi(alpha, s1)
                grad = np.array([1.0, -2.5 / LN10 * (f2 - f1) / phi, 0.0])
            else:
                if system == HG1G2:
                    g1, g2, d1, d2 = s1, s2, None, None
                else:
                    g1, g2, d1, d2 = g12_map(s1)
                phi = g1 * p1 + g2 * p2 + (1 - g1 - g2) * p3
                dg1 = -2.5 / LN10 * (p1 - p3) / phi
                dg2 = -2.5 / LN10 * (p2 - p3) / phi
                grad = np.array([1.0, dg1, dg2]) if system == HG1G2 else np.array([1.0, dg1 * d1 + dg2 * d2, 0.0])
            model = dict(system=system, h=12.0, slope1=s1, slope2=s2, covariance=[float(x) for x in cov.ravel()])
            requests.append(dict(op="sigma", model=model, target=[2, 0, 0], observer=[1, 0, 0], sun=[0, 0, 0],
                                 map=None, covariance=None, r=2.0, delta=1.0, alpha=float(alpha)))
            expected.append(np.sqrt(grad @ cov @ grad))
    for req, a, want in zip(requests, ask_ephemeris(requests), expected):
        assert a["sigma"] is not None, req
        assert abs(a["sigma"] - want) <= 1e-9 * want, (req["model"]["system"], req["alpha"], a["sigma"], want)
    # Neither part: no sigma.
    [none] = ask_ephemeris([dict(op="sigma", model=dict(system=HG, h=12.0, slope1=0.15), target=[2, 0, 0],
                                 observer=[1, 0, 0], sun=[0, 0, 0], map=None, covariance=None, r=2.0, delta=1.0,
                                 alpha=0.1)])
    assert none["sigma"] is None


def magnitude_at(p, sun, obs, model):
    r = np.linalg.norm(p - sun)
    d = np.linalg.norm(p - obs)
    alpha = np.arccos(np.dot(p - sun, p - obs) / (r * d))
    phi = iau_hg_phi(alpha, model["slope1"])[0]
    return model["h"] + 5 * np.log10(r * d) - 2.5 * np.log10(phi)


def test_state_part_of_the_sigma_is_the_retarded_position_covariance(files, cspice):
    """sqrt(g Sigma g^T) with g the magnitude's gradient with respect to the
    target's position (central differences) and Sigma the position block of the
    row's retarded covariance, for an ICRF and an ecliptic orbit."""
    rng = np.random.default_rng(3)
    a = rng.normal(size=(6, 6)) * np.array([1e-5] * 3 + [1e-7] * 3)
    cov = a @ a.T
    model = dict(system=HG, h=17.0, slope1=0.15, slope2=0.0, covariance=None)
    obs = observers(files, "T01", EPOCHS[::3])
    worst = 0.0
    for frame in (0, 1):
        answer = rows(orbit_record("near_earth", frame=frame, covariance=cov, photometry=model), obs,
                      diagnostics=True)
        for o, row in zip(obs, answer["rows"]):
            sun = np.array(cspice.spkezr("10", et_of(o["mjd"]), "J2000", "NONE", "0")[0][:3]) / AU_KM
            p = np.array(row["retarded"][:3])
            o_pos = np.array(o["state"][:3])
            g = np.zeros(3)
            for k in range(3):
                h = np.zeros(3)
                h[k] = 1e-6
                g[k] = (magnitude_at(p + h, sun, o_pos, model) - magnitude_at(p - h, sun, o_pos, model)) / 2e-6
            sigma_pos = np.array(row["retarded_covariance"]).reshape(6, 6)[:3, :3]
            want = np.sqrt(g @ sigma_pos @ g)
            worst = max(worst, abs(row["mag_sigma"] - want) / want)
            assert row["mag"] == pytest.approx(magnitude_at(p, sun, o_pos, model), abs=1e-11)
    print("state part of the magnitude sigma, largest relative difference:", worst)
    assert worst < 1e-6


def test_geometry_against_cspice_and_erfa(files, cspice):
    model = dict(system=HG1G2, h=15.0, slope1=0.3, slope2=0.4, covariance=None)
    worst = dict(angles=0.0, distance=0.0, horizon=0.0)
    for name in ("main_belt", "near_earth"):
        for code in ("T01", "BAR"):
            obs = observers(files, code, EPOCHS)
            answer = rows(orbit_record(name, photometry=model), obs, diagnostics=True)
            for o, row in zip(obs, answer["rows"]):
                et = et_of(o["mjd"])
                sun = np.array(cspice.spkezr("10", et, "J2000", "NONE", "0")[0][:3]) / AU_KM
                earth = np.array(cspice.spkezr("399", et, "J2000", "NONE", "0")[0][:3]) / AU_KM
                moon = np.array(cspice.spkezr("301", et, "J2000", "NONE", "0")[0][:3]) / AU_KM
                p = np.array(row["retarded"][:3])
                op = np.array(o["state"][:3])

                def angle(u, v):
                    return np.arccos(np.clip(np.dot(u, v) / np.linalg.norm(u) / np.linalg.norm(v), -1, 1))

                ra, dec = row["state"][1], row["state"][2]
                line = np.array([np.cos(dec) * np.cos(ra), np.cos(dec) * np.sin(ra), np.sin(dec)])
                for key, want in (("phase_angle", angle(sun - p, op - p)), ("elongation", angle(sun - op, p - op)),
                                  ("lunar_elongation", angle(line, moon - op))):
                    worst["angles"] = max(worst["angles"], abs(row[key] - want))
                worst["distance"] = max(worst["distance"], abs(row["heliocentric_distance"] - np.linalg.norm(sun - p)))
                if code == "BAR":
                    continue
                g = op - earth
                ha = np.angle(np.exp(1j * (np.arctan2(g[1], g[0]) - ra)))
                lat = np.arcsin(g[2] / np.linalg.norm(g))
                az, el = erfa.hd2ae(ha, dec, lat)
                worst["horizon"] = max(worst["horizon"], abs(row["hour_angle"] - ha),
                                       abs(row["zenith_angle"] - (np.pi / 2 - el)),
                                       abs(np.angle(np.exp(1j * (row["azimuth"] - (2 * np.pi - az))))))
    print("geometry, largest differences:", worst)
    assert worst["angles"] < 1e-9
    assert worst["distance"] < 1e-12
    # The vertical g = O - E cancels: one ulp of 1 AU over an Earth radius is
    # 5e-12 rad, and the two sides sum the Earth's chain in different orders.
    assert worst["horizon"] < 3e-11


def test_horizon_angles_near_the_zenith_and_on_the_pole_against_erfa(cspice):
    """Observers one Earth radius out along the line to the target, tilted by
    1e-9 to 1e-5 rad, against ERFA's `hd2ae` at the same vertical: an arc cosine
    of the dot product is off there by up to 5e-9 rad. Observers on the ICRF
    pole axis (the Earth's state by CSPICE plus the radius along z) have a
    zenith angle and neither azimuth nor hour angle on every row: the
    vertical's part off the axis is rounding and points anywhere."""
    radius = 6378.137 / AU_KM
    mjd = EPOCHS[:10]
    earth = [np.array(cspice.spkezr("399", et_of(t), "J2000", "NONE", "0")[0]) / AU_KM * [1, 1, 1, DAY_S, DAY_S,
                                                                                           DAY_S] for t in mjd]
    tilts = np.geomspace(1e-9, 1e-5, len(mjd))
    orbit = orbit_record("near_earth")

    def observer(t, e, geo):
        return dict(mjd=float(t), scale="TDB", state=[float(x) for x in np.concatenate([e[:3] + geo, e[3:]])],
                    code="ZEN")

    geos = [radius * np.array([0.0, 0.0, 1.0])] * len(mjd)
    for _ in range(4):  # the line moves with the observer by parallax; four passes settle it to rounding
        got = rows(orbit, [observer(t, e, g) for t, e, g in zip(mjd, earth, geos)], diagnostics=True)["rows"]
        geos = []
        for row, tilt in zip(got, tilts):
            ra, dec = row["state"][1], row["state"][2]
            line = np.array([np.cos(dec) * np.cos(ra), np.cos(dec) * np.sin(ra), np.sin(dec)])
            across = np.cross(line, [0.0, 0.0, 1.0])
            geos.append(radius * (np.cos(tilt) * line + np.sin(tilt) * across / np.linalg.norm(across)))
    obs = [observer(t, e, g) for t, e, g in zip(mjd, earth, geos)]
    worst = 0.0
    for o, e, row in zip(obs, earth, rows(orbit, obs, diagnostics=True)["rows"]):
        g = np.array(o["state"][:3]) - e[:3]
        ra, dec = row["state"][1], row["state"][2]
        ha = np.angle(np.exp(1j * (np.arctan2(g[1], g[0]) - ra)))
        az, el = erfa.hd2ae(ha, dec, np.arctan2(g[2], np.hypot(g[0], g[1])))
        assert row["zenith_angle"] < 2e-5
        worst = max(worst, abs(row["zenith_angle"] - (np.pi / 2 - el)))
    print("zenith angle near the zenith, largest difference from ERFA:", worst)
    # The vertical g = O - E: one ulp of 1 AU over an Earth radius is 5e-12 rad.
    assert worst < 3e-11

    on_pole = [observer(t, e, radius * np.array([0.0, 0.0, 1.0])) for t, e in zip(mjd, earth)]
    for o, e, row in zip(on_pole, earth, rows(orbit, on_pole, diagnostics=True)["rows"]):
        assert row["azimuth"] is None and row["hour_angle"] is None, row
        _, el = erfa.hd2ae(0.0, row["state"][2], np.pi / 2)
        assert abs(row["zenith_angle"] - (np.pi / 2 - el)) < 3e-11


def test_motion_against_finite_differences_of_rows(files):
    """Position angle and sky rate from RA and Dec of rows 1e-3 day apart. The
    observer is a fixed barycentric point, and the differences are divided by
    d(emission epoch)/d(observer epoch) = 1 - d(tau)/dt (from the rows' light
    times), which the rows' rates leave out by design."""
    worst = 0.0
    for name in ("main_belt", "near_earth"):
        centre = EPOCHS[1:-1:2]
        mjd = np.sort(np.concatenate([centre - 1e-3, centre, centre + 1e-3]))
        obs = observers(files, "BAR", mjd)
        got = rows(orbit_record(name), obs, diagnostics=True, tolerance=1e-15)["rows"]
        for k in range(0, len(got), 3):
            minus, mid, plus = got[k], got[k + 1], got[k + 2]
            scale = 1.0 - (plus["light_time"] - minus["light_time"]) / 2e-3
            dra = np.angle(np.exp(1j * (plus["state"][1] - minus["state"][1]))) / 2e-3 / scale
            ddec = (plus["state"][2] - minus["state"][2]) / 2e-3 / scale
            dec = mid["state"][2]
            rate = np.hypot(dra * np.cos(dec), ddec)
            pa = np.arctan2(dra * np.cos(dec), ddec) % (2 * np.pi)
            worst = max(worst, abs(mid["sky_rate"] - rate) / rate, abs(mid["position_angle"] - pa))
    print("motion vs finite differences, largest relative difference:", worst)
    assert worst < 1e-6


def test_horizon_angles_as_a_new_user_checks_them(files, cspice):
    """Against astropy's AltAz (no refraction) at the site whose ITRS position
    is the library's observer: the geocentric vertical, the ICRF pole and the
    missing aberration leave ~0.2 deg; a slipped convention would be tens."""
    from astropy import units as u
    from astropy.coordinates import GCRS, ICRS, ITRS, AltAz, CartesianRepresentation, EarthLocation
    from astropy.time import Time
    from astropy.utils import iers

    iers.conf.auto_download = False
    obs = observers(files, "T01", EPOCHS)
    answer = rows(orbit_record("main_belt"), obs, diagnostics=True)
    checked = 0
    for o, row in zip(obs, answer["rows"]):
        if row["zenith_angle"] > np.radians(70.0):
            continue
        t = Time(o["mjd"], format="mjd", scale="tdb")
        earth = np.array(cspice.spkezr("399", et_of(o["mjd"]), "J2000", "NONE", "0")[0][:3]) / AU_KM
        g = (np.array(o["state"][:3]) - earth) * AU_KM
        site = GCRS(CartesianRepresentation(g * u.km), obstime=t).transform_to(ITRS(obstime=t))
        location = EarthLocation.from_geocentric(*site.cartesian.xyz)
        p = np.array(row["retarded"][:3]) * AU_KM
        target = ICRS(CartesianRepresentation(p * u.km))
        altaz = target.transform_to(AltAz(obstime=t, location=location, pressure=0 * u.hPa))
        assert abs(row["zenith_angle"] - (np.pi / 2 - altaz.alt.rad)) < np.radians(0.3)
        assert abs(np.angle(np.exp(1j * (row["azimuth"] - (2 * np.pi - altaz.az.rad))))) < np.radians(1.0)
        checked += 1
    assert checked >= 3


def test_diagnostics_off_needs_no_earth_or_moon(files, tmp_path):
    """A kernel with the Sun alone serves rows without diagnostics; with them,
    the first missing body is reported."""
    sun_only = tmp_path / "sun.bsp"
    mjd = np.arange(T0 - 60.0, T0 + 420.0, 4.0)
    states = []
    sp.kclear()
    sp.furnsh(str(ref.de421_path()))
    for t in mjd:
        states.append(sp.spkezr("10", et_of(t), "J2000", "NONE", "0")[0])
    sp.kclear()
    ref.write_spk_type13(sun_only, 10, 0, "J2000", et_of(mjd), np.array(states), 7)
    obs = observers(files, "BAR", EPOCHS[:3])
    off = rows(orbit_record("main_belt"), obs, spk=[sun_only])
    assert len(off["rows"]) == 3
    for row in off["rows"]:
        for key in ("phase_angle", "elongation", "heliocentric_distance", "mag", "mag_sigma", "zenith_angle",
                    "azimuth", "hour_angle", "lunar_elongation", "position_angle", "sky_rate"):
            assert row[key] is None
    on = rows(orbit_record("main_belt"), obs, spk=[sun_only], diagnostics=True)
    assert on == {"error": "SPK evaluation error: No SPK segment path found for target=399, center=0",
                  "rows_appended": 0}
