"""Cross-checks of the event detectors (through `detectors_probe`).

- The hidden fraction of the solar disc against an independent computation of
  the overlap of two flat discs: the area integrated chord by chord with
  scipy's adaptive quadrature.
- The L1 and L2 distances against the real roots of the collinear quintics
  found by numpy, and the Jacobi constants of those points.
- An Earth impactor on DE421 with the full force model: a body placed on the
  Earth's surface at epoch T, moving inward at 15 km/s, integrated back 30
  days and then forward again from there. The impact must come back at T and
  at the point it was placed on, after the close-approach zone entry and the
  atmosphere entry.
"""

from __future__ import annotations

import math

import erfa
import numpy as np
import pytest
from scipy import integrate

from references import de421_path, run_probe, write_text_pck

AU_KM = 149597870.7
SUN_RADIUS_AU = 695700.0 / AU_KM
COS_OBLIQUITY = 0.9174820620691818
SIN_OBLIQUITY = 0.39777715593191365


def fx(x: float) -> str:
    return float(x).hex()


def vec(values) -> str:
    return ",".join(fx(v) for v in values)


# ---------------------------------------------------------------- shadow

def disc_overlap_fraction(a_s: float, a_b: float, sep: float) -> float:
    """Area of the solar disc (radius a_s at the origin) covered by the body's
    disc (radius a_b at distance sep), over the solar disc's area: the length
    of the common part of every vertical chord, integrated over x."""
    lo = max(-a_s, sep - a_b)
    hi = min(a_s, sep + a_b)
    if hi <= lo:
        return 0.0

    def chord(x: float) -> float:
        h_sun = math.sqrt(max(a_s * a_s - x * x, 0.0))
        h_body = math.sqrt(max(a_b * a_b - (x - sep) ** 2, 0.0))
        return 2.0 * min(h_sun, h_body)

    # The chords' kinks: where the two circles cross, and the circles' ends.
    points = [p for p in ((sep * sep + a_s * a_s - a_b * a_b) / (2.0 * sep) if sep > 0 else lo,) if lo < p < hi]
    area, _ = integrate.quad(chord, lo, hi, points=points or None, epsabs=0.0, epsrel=1e-13, limit=200)
    return min(area / (math.pi * a_s * a_s), 1.0)


def shadow_geometry(rng: np.random.Generator):
    """An object 1 AU from the Sun and 1.01 to 100 Earth radii from a body of
    Earth size whose direction is near the Sun's."""
    s = np.array([-1.0, 0.0, 0.0]) + rng.normal(scale=1e-3, size=3)
    radius = 6378.137 / AU_KM
    a_s = math.asin(SUN_RADIUS_AU / np.linalg.norm(s))
    a_b = a_s * 10.0 ** rng.uniform(-1.0, 1.0)
    distance = radius / math.sin(a_b)
    sep = (a_s + a_b) * rng.uniform(0.0, 1.2)
    # A direction at angle sep from s.
    u = s / np.linalg.norm(s)
    w = np.cross(u, rng.normal(size=3))
    w /= np.linalg.norm(w)
    b = distance * (math.cos(sep) * u + math.sin(sep) * w)
    return s, b, radius


def angular_radii_and_separation(s, b, radius):
    a_s = math.asin(min(SUN_RADIUS_AU / np.linalg.norm(s), 1.0))
    a_b = math.asin(min(radius / np.linalg.norm(b), 1.0))
    sep = math.atan2(np.linalg.norm(np.cross(s, b)), float(np.dot(s, b)))
    return a_s, a_b, sep


def test_shadow_fraction_against_disc_overlap():
    rng = np.random.default_rng(20240611)
    cases = [shadow_geometry(rng) for _ in range(300)]
    answers = run_probe("detectors_probe", [f"shadow s={vec(s)} b={vec(b)} radius={fx(r)}" for s, b, r in cases])
    worst = 0.0
    partial = 0
    for (s, b, r), line in zip(cases, answers):
        got = float.fromhex(line)
        expected = disc_overlap_fraction(*angular_radii_and_separation(s, b, r))
        worst = max(worst, abs(got - expected))
        partial += 0.0 < expected < 1.0
        assert abs(got - expected) <= 1e-9, (s, b, got, expected)
    assert partial > 100  # most cases overlap partially
    print(f"shadow fraction: largest difference {worst:.1e}")


# ---------------------------------------------------------------- Lagrange points

def quintic_roots(mu: float) -> tuple[float, float]:
    """The L1 and L2 distances from the secondary: the real positive root of
    each collinear quintic, by numpy."""
    l1 = np.roots([1.0, -(3.0 - mu), 3.0 - 2.0 * mu, -mu, 2.0 * mu, -mu])
    l2 = np.roots([1.0, 3.0 - mu, 3.0 - 2.0 * mu, -mu, -2.0 * mu, -mu])

    def real_positive(roots):
        real = [z.real for z in roots if abs(z.imag) < 1e-12 * max(1.0, abs(z)) and 0.0 < z.real < 1.0]
        assert len(real) == 1, roots
        return real[0]

    return real_positive(l1), real_positive(l2)


MASS_RATIOS = [3.0034896149157645e-06,  # Sun-Earth
               1.2150584269940356e-02,  # Earth-Moon
               9.5388118036e-04,        # Sun-Jupiter
               1.6e-10,                 # Sun-Ceres
               0.2]


def test_collinear_distances_against_numpy_roots():
    answers = run_probe("detectors_probe", [f"collinear mu={fx(mu)}" for mu in MASS_RATIOS])
    for mu, line in zip(MASS_RATIOS, answers):
        got = [float.fromhex(x) for x in line.split()]
        expected = quintic_roots(mu)
        for g, e in zip(got, expected):
            # numpy's companion-matrix roots carry a few ulps of their own.
            assert abs(g - e) <= 1e-13 * e, (mu, got, expected)


def test_l1_l2_jacobi_constants():
    # The Sun and the Earth on a slightly eccentric osculating orbit, off the
    # origin; the constants are n^2 a^2 (x^2 + 2 (1 - mu)/|x + mu| + 2 mu/|x - 1 + mu|).
    gm_sun, gm_earth = 2.9591220828559115e-04, 8.887692445125634e-10
    sun = np.array([0.003, -0.002, 0.0001, 1e-6, 4e-6, 0.0])
    rel = np.array([0.98, 0.17, 0.0, -0.003, 0.0171, 0.0])
    earth = sun + rel
    mu_total = gm_sun + gm_earth
    a = 1.0 / (2.0 / np.linalg.norm(rel[:3]) - np.dot(rel[3:], rel[3:]) / mu_total)
    n = math.sqrt(mu_total / abs(a) ** 3)
    mu = gm_earth / mu_total
    g1, g2 = quintic_roots(mu)
    expected = []
    for x in (1.0 - mu - g1, 1.0 - mu + g2):
        expected.append(n * n * a * a * (x * x + 2.0 * (1.0 - mu) / abs(x + mu) + 2.0 * mu / abs(x - 1.0 + mu)))
    line = run_probe("detectors_probe", [f"jacobi_l p={vec(list(sun) + [gm_sun])} s={vec(list(earth) + [gm_earth])}"])[0]
    got = [float.fromhex(x) for x in line.split()]
    for g, e in zip(got, expected):
        assert abs(g - e) <= 1e-13 * abs(e), (got, expected)


# ---------------------------------------------------------------- impactor on DE421

def rotation(axis: int, angle: float) -> np.ndarray:
    """Frame rotation by `angle` about axis 0, 1 or 2 (passive)."""
    c, s = math.cos(angle), math.sin(angle)
    if axis == 0:
        return np.array([[1, 0, 0], [0, c, s], [0, -s, c]])
    if axis == 1:
        return np.array([[c, 0, -s], [0, 1, 0], [s, 0, c]])
    return np.array([[c, s, 0], [-s, c, 0], [0, 0, 1]])


def earth_fixed_from_ecliptic(mjd_tdb: float) -> np.ndarray:
    """The engine's Earth-fixed frame, built independently with ERFA: IAU 2006
    precession and the Earth rotation angle, the TDB date standing in for TT
    and UT1, no nutation or polar motion."""
    angles = erfa.p06e(2400000.5, mjd_tdb)
    z_a, zeta_a, theta_a = angles[9], angles[10], angles[11]
    era = erfa.era00(2400000.5, mjd_tdb)
    obliquity = math.atan2(SIN_OBLIQUITY, COS_OBLIQUITY)
    return rotation(2, era) @ rotation(2, -z_a) @ rotation(1, theta_a) @ rotation(2, -zeta_a) @ rotation(0, -obliquity)


def ellipsoid_radius(direction_ecliptic: np.ndarray) -> float:
    """The surface's distance from the centre along a direction: the oblate
    ellipsoid of 6378.137 and 6356.752314245179 km about the J2000 pole."""
    a = 6378.137 / AU_KM
    b = 6356.752314245179 / AU_KM
    u = rotation(0, -math.atan2(SIN_OBLIQUITY, COS_OBLIQUITY)) @ direction_ecliptic
    u = u / np.linalg.norm(u)
    return 1.0 / math.sqrt((u[0] ** 2 + u[1] ** 2) / a**2 + u[2] ** 2 / b**2)


def latitude_longitude(v: np.ndarray) -> tuple[float, float]:
    return math.atan2(v[2], math.hypot(v[0], v[1])), math.atan2(v[1], v[0])


@pytest.fixture(scope="module")
def files(tmp_path_factory) -> str:
    tpc = write_text_pck(tmp_path_factory.mktemp("gm") / "gm.tpc")
    return f"spk={de421_path()} tpc={tpc}"


T_IMPACT = 60512.3717  # MJD TDB


def impactor_request(files: str, switching) -> str:
    """A steep fall on Greenland at 15 km/s, 25 degrees from the vertical
    towards the east, at T_IMPACT."""
    t_impact = T_IMPACT
    latitude, longitude = math.radians(71.5), math.radians(-38.0)
    tilt = math.radians(25.0)
    speed = 15.0 * 86400.0 / AU_KM
    to_fixed = earth_fixed_from_ecliptic(t_impact)
    up_fixed = np.array([math.cos(latitude) * math.cos(longitude), math.cos(latitude) * math.sin(longitude),
                         math.sin(latitude)])
    east_fixed = np.array([-math.sin(longitude), math.cos(longitude), 0.0])
    up = to_fixed.T @ up_fixed
    east = to_fixed.T @ east_fixed
    r = ellipsoid_radius(up) * up
    v = speed * (-math.cos(tilt) * up + math.sin(tilt) * east)
    return (f"impactor {files} tier=2 mjd={fx(t_impact)} r={vec(r)} v={vec(v)} back={fx(30.0)} "
            f"after={fx(0.002)}" + (f" switching={switching}" if switching is not None else ""))


@pytest.mark.parametrize("switching", [None, 0.2])
def test_impactor_events_do_not_depend_on_distance_bounds(files, switching):
    """The detectors that the distance bounds let skip their work answer as
    their full evaluations would: the same events, bit for bit, in both runs
    (and the same backward step count)."""
    request = impactor_request(files, switching) + " backward=1"
    with_bounds, without_bounds = run_probe("detectors_probe", [request, request + " bounds=off"], timeout=300)
    assert not with_bounds.startswith("error"), with_bounds
    assert with_bounds == without_bounds
    forward, backward = with_bounds.split("|")
    for kind in ("close_approach_start", "atmospheric_entry", "impact"):
        assert kind + " " in forward, forward
    assert "close_approach_end " in backward, backward


@pytest.mark.parametrize("switching", [None, 0.2])
def test_earth_impactor_on_de421(files, switching):
    t_impact = T_IMPACT
    latitude, longitude = math.radians(71.5), math.radians(-38.0)  # a steep fall on Greenland
    tilt = math.radians(25.0)  # from the vertical, towards the east
    up_fixed = np.array([math.cos(latitude) * math.cos(longitude), math.cos(latitude) * math.sin(longitude),
                         math.sin(latitude)])

    answer = run_probe("detectors_probe", [impactor_request(files, switching)], timeout=300)[0]
    assert not answer.startswith("error"), answer
    *listed, backward_steps = answer.split(";")
    events = []
    for item in listed:
        w = item.split()
        events.append((w[0], float.fromhex(w[1]), int(w[2]), np.array([float.fromhex(x) for x in w[3:9]])))
    earth = [e for e in events if e[2] == 399]
    kinds = [e[0] for e in earth]
    impacts = [e for e in earth if e[0] == "impact"]
    assert len(impacts) == 1, kinds
    _, t_hit, _, relative = impacts[0]
    assert abs(t_hit - t_impact) <= 1e-6, t_hit - t_impact

    # The point hit, in the Earth-fixed frame at the epoch of the hit, against
    # the point the body was placed on.
    hit_fixed = earth_fixed_from_ecliptic(t_hit) @ relative[:3]
    angle = math.atan2(np.linalg.norm(np.cross(hit_fixed, up_fixed)), float(np.dot(hit_fixed, up_fixed)))
    assert angle <= 1e-6, angle
    # On the surface, to the resolution of the refinement: its trial epochs are
    # MJD numbers, whose spacing near 60512 (7.3e-12 day) the Earth crosses at
    # up to 0.0175 AU/day, while the object's position is taken at the exact
    # step fraction, so that |rho| - R jumps by up to 1.3e-13 AU (19 mm) from
    # one representable epoch to the next; the differences of barycentric
    # positions near 1 AU add a few 1e-16 AU.
    off_surface = abs(np.linalg.norm(relative[:3]) - ellipsoid_radius(relative[:3]))
    assert off_surface <= 0.0175 * np.spacing(t_hit) + 1e-15, off_surface

    # The zone entry and the atmosphere entry come first, in that order.
    t_zone = [e[1] for e in earth if e[0] == "close_approach_start"]
    t_atmosphere = [e[1] for e in earth if e[0] == "atmospheric_entry"]
    assert len(t_zone) == 1 and len(t_atmosphere) == 1, kinds
    assert t_zone[0] < t_atmosphere[0] < t_hit
    # The atmosphere, 100 km above the surface, is crossed 100 / (15 cos 25)
    # seconds or so before the impact (gravity shortens it a little).
    assert 0.5 < (t_hit - t_atmosphere[0]) * 86400.0 / (100.0 / (15.0 * math.cos(tilt))) < 1.05
    print(f"impactor (switching {switching}): dt = {(t_hit - t_impact) * 86400.0:.2e} s, angle = {angle:.1e} rad, "
          f"off the surface {off_surface * AU_KM * 1e6:.2f} mm, "
          f"backward steps {backward_steps}, Earth events {kinds}")
