"""Gaussian impact probabilities where the spread is comparable to the body.

A table of synthetic encounters, 2 days of lead, Earth and Moon: each orbit
is set on a straight approach line 100,000 km (Moon: 20,000 km) from the body
whose two-body conic has a chosen target-plane point B and excess speed, and
run back 2 days by a plain propagation. Its initial covariance spreads the
position across the approach direction (round, or 10:1 at an angle). Over 2
days the map from the initial state to B is linear over these spreads (the
two-body bending across 20,000 km at 1.4 million km is a few parts in 1e5),
so the reference is the disc integral of the mapped Gaussian: B and its
Jacobian with respect to the initial state from a numpy two-body model (for
the Moon, the Moon-relative flight under the Earth's and the Sun's tides
before it), the disc |B| < R sqrt(1 + 2 mu / (R v_inf^2)) integrated by
drawing 1,000,000 b-plane points. Where the map is linear the Gaussian
answers are exact but for the engine's rounding, so the linear and the
automatic answers must lie within 3 standard errors of the draws (at most
0.0015, 3e-4 at p = 0.01, 3e-6 where no draw hits).

Also the README's Apophis encounter with its covariance scaled by 2000^2 and
3000^2, against an independent N-body Monte Carlo of the same encounter (the
figures below, same kernel and constants, from bench/apophis_reference_mc.py).
"""

from __future__ import annotations

import math

import numpy as np
import pytest

from test_module_impacts import call, propagate

AU_KM = 149597870.7
DAY_S = 86400.0
MU = {399: 398600.435420, 301: 4902.800066}  # km^3/s^2, DE421's text kernel
RADIUS = {399: 6378.137, 301: 1737.4}  # the event bodies' radii, km
NAME = {399: "Earth", 301: "Moon"}
T_AIM = 60460.0  # the orbit is on its approach line then
LEAD = 2.0  # days from the initial epoch to T_AIM
APPROACH_KM = {399: 100000.0, 301: 20000.0}


def b_plane_point(rho, v, mu):
    """(B.T, B.R) (km) and v_inf (km/s) of the two-body hyperbola through a
    relative state (km, km/s): B = S x h / v_inf, S the incoming asymptote,
    with T = S x z / |S x z| and R = S x T."""
    r = np.linalg.norm(rho)
    v2 = v @ v
    h = np.cross(rho, v)
    e = ((v2 - mu / r) * rho - (rho @ v) * v) / mu
    v_inf = math.sqrt(v2 - 2.0 * mu / r)
    s = e + v_inf / mu * np.cross(h, e)
    s /= np.linalg.norm(s)
    b = np.cross(s, h) / v_inf
    t = np.cross(s, [0.0, 0.0, 1.0])
    t /= np.linalg.norm(t)
    return np.array([b @ t, b @ np.cross(s, t)]), v_inf, s


def body_state(rs, naif, mjd):
    d = rs._get_states(naif, 0, np.array([mjd]), 1)  # barycentric, ecliptic
    return np.array([d[k][0] for k in ("x", "y", "z", "vx", "vy", "vz")])


def encounter(rs, naif, b_over_reff, v_inf, sigma_r, ratio, angle_deg, approach, lead=LEAD, approach_km=None,
              offset_direction=None):
    """The initial orbit (barycentric ecliptic, AU and AU/day, at T_AIM - lead)
    and its covariance, with the reference B (km), b-plane covariance (km^2)
    and focused radius (km). The orbit is on its approach line `approach_km`
    from the body at T_AIM (APPROACH_KM by default), offset towards
    `offset_direction` (across the approach and the ecliptic pole by default)."""
    mu, radius = MU[naif], RADIUS[naif]
    r_eff = radius * math.sqrt(1.0 + 2.0 * mu / (radius * v_inf**2))
    d = APPROACH_KM[naif] if approach_km is None else approach_km
    u = np.asarray(approach, float) / np.linalg.norm(approach)
    w = np.cross(u, [0.0, 0.0, 1.0]) if offset_direction is None else np.asarray(offset_direction, float)
    w -= (w @ u) * u
    w /= np.linalg.norm(w)
    # h = b v_inf = offset * speed, the speed on the line from the energy.
    offset = b_over_reff * r_eff * v_inf / math.sqrt(v_inf**2 + 2.0 * mu / d)
    for _ in range(100):
        speed = math.sqrt(v_inf**2 + 2.0 * mu / math.hypot(d, offset))
        offset, last = b_over_reff * r_eff * v_inf / speed, offset
        if abs(offset - last) <= 1e-13 * offset:
            break
    rho, vel = -d * u + offset * w, speed * u
    b_ref, v_inf_check, _ = b_plane_point(rho, vel, mu)
    assert abs(v_inf_check - v_inf) < 1e-9 * v_inf
    at_aim = body_state(rs, naif, T_AIM) + np.concatenate([rho / AU_KM, vel * DAY_S / AU_KM])
    x0 = at_aim
    if lead > 0.0:
        back = propagate(rs, [{"state": at_aim, "mjd": T_AIM}], T_AIM - lead)
        assert back["frames"].tolist() == [1]
        x0 = np.array([back[k][0] for k in ("x", "y", "z", "vx", "vy", "vz")])
    rel0 = (x0 - body_state(rs, naif, T_AIM - lead)) * np.array([AU_KM] * 3 + [AU_KM / DAY_S] * 3)
    # Position spread across the approach direction at the start: sigma_r R
    # along an axis at angle_deg from the offset (from T for a central pass),
    # sigma_r R / ratio across it.
    _, _, s = b_plane_point(rel0[:3], rel0[3:], mu)
    t_hat = np.cross(s, [0.0, 0.0, 1.0])
    t_hat /= np.linalg.norm(t_hat)
    r_hat = np.cross(s, t_hat)
    a = math.radians(angle_deg) + (math.atan2(b_ref[1], b_ref[0]) if b_over_reff > 0.0 else 0.0)
    major, minor = math.cos(a) * t_hat + math.sin(a) * r_hat, -math.sin(a) * t_hat + math.cos(a) * r_hat
    sig = sigma_r * radius
    p_pos = sig**2 * np.outer(major, major) + (sig / ratio) ** 2 * np.outer(minor, minor)  # km^2
    p0_km = np.zeros((6, 6))
    p0_km[:3, :3] = p_pos
    p0_km[3:, 3:] = (1e-9) ** 2 * np.eye(3)  # km/s: nothing to speak of
    # The reference Jacobian of B at the start, by central differences: of the
    # two-body point at the start for the Earth; for the Moon, of the point at
    # T_AIM after the Moon-relative motion under the Earth's and the Sun's
    # tides (the Earth's pull across a spread of a lunar radius, 1.4 million km
    # out, moves the disc integral here by up to 0.002, four of its standard
    # errors).
    to_b = (lambda x: b_plane_point(x[:3], x[3:], mu)[0]) if naif == 399 else \
        (lambda x: b_plane_point(*np.split(moon_relative_flight(x, T_AIM - lead, lead), 2), mu)[0])
    jac = np.zeros((2, 6))
    for k, step in enumerate([1.0] * 3 + [1e-6] * 3):
        dx = np.zeros(6)
        dx[k] = step
        jac[:, k] = (to_b(rel0 + dx) - to_b(rel0 - dx)) / (2.0 * step)
    scale = np.array([AU_KM] * 3 + [AU_KM / DAY_S] * 3)
    orbit = {"state": x0, "mjd": T_AIM - lead, "cov": p0_km / np.outer(scale, scale)}
    return orbit, b_ref, jac @ p0_km @ jac.T, r_eff


def moon_relative_flight(x, mjd, days):
    """The Moon-relative state (km, km/s, ecliptic) `days` after `mjd`: the
    Moon's pull and the tides of the Earth and the Sun, their states from DE421
    through jplephem (the Moon's own GM as the engine's data kernel has it)."""
    from jplephem.spk import SPK
    from scipy.integrate import solve_ivp

    from references import de421_path

    gm = {"moon": 4902.800066, "earth": 398600.435420, "sun": 1.3271244004127942e11}
    eps = math.radians(84381.448 / 3600.0)
    to_ecliptic = np.array([[1, 0, 0], [0, math.cos(eps), math.sin(eps)], [0, -math.sin(eps), math.cos(eps)]])
    with SPK.open(str(de421_path())) as kernel:
        def about_moon(t):
            jd = 2400000.5 + mjd + t / DAY_S
            emb = kernel[0, 3].compute(jd)
            moon = emb + kernel[3, 301].compute(jd)
            return {"earth": to_ecliptic @ (emb + kernel[3, 399].compute(jd) - moon),
                    "sun": to_ecliptic @ (kernel[0, 10].compute(jd) - moon)}

        def f(t, y):
            r = y[:3]
            a = -gm["moon"] * r / np.linalg.norm(r) ** 3
            for body, d in about_moon(t).items():
                a += gm[body] * ((d - r) / np.linalg.norm(d - r) ** 3 - d / np.linalg.norm(d) ** 3)
            return np.concatenate([y[3:], a])

        flight = solve_ivp(f, (0.0, days * DAY_S), np.asarray(x, float), method="DOP853", rtol=1e-12, atol=1e-9)
    return flight.y[:, -1]


def disc_reference(b, cov, r_eff, n=1_000_000, seed=11):
    rng = np.random.default_rng(seed)
    points = rng.multivariate_normal(b, cov, size=n, method="eigh")
    p = float(np.mean(np.hypot(points[:, 0], points[:, 1]) < r_eff))
    return p, math.sqrt(max(p * (1.0 - p), 1.0 / n) / n)


# naif, b / R_eff, v_inf (km/s), sigma / R (major axis), major : minor, angle from the offset (deg)
CASES = [
    (399, 0.0, 25.0, 3.0, 1.0, 0.0),    # central, wide: the periapsis strip read 1
    (399, 0.0, 15.0, 0.1, 1.0, 0.0),    # central, narrow: certain
    (399, 0.0, 15.0, 3.0, 10.0, 30.0),  # central, elongated
    (399, 0.5, 8.0, 1.0, 1.0, 0.0),
    (399, 1.0, 15.0, 0.3, 1.0, 0.0),    # at the limb
    (399, 1.1, 8.0, 1.0, 10.0, 60.0),   # just outside, across the limb
    (399, 1.3, 8.0, 1.0, 10.0, 60.0),   # p 0.002
    (399, 1.5, 15.0, 0.3, 1.0, 0.0),    # p 0.015
    (399, 1.5, 25.0, 1.0, 10.0, 90.0),
    (399, 2.0, 25.0, 3.0, 10.0, 0.0),   # outside, elongated along the offset
    (399, 2.0, 25.0, 3.0, 10.0, 90.0),  # outside, elongated across it
    (301, 1.0, 8.0, 1.0, 10.0, 45.0),   # the Moon's limb
    (301, 1.5, 8.0, 0.3, 1.0, 0.0),     # p 0.03
    (301, 0.0, 15.0, 1.0, 1.0, 0.0),    # the Moon, central
]


@pytest.fixture(scope="module")
def table(rs):
    orbits, refs = [], []
    earth, moon = body_state(rs, 399, T_AIM), body_state(rs, 301, T_AIM)
    sideways = np.cross((moon - earth)[:3], [0.0, 0.0, 1.0])
    for naif, b, v_inf, sigma_r, ratio, angle in CASES:
        # Earth: approach across the Earth-Moon line; Moon: from beyond it.
        approach = sideways + np.array([0.0, 0.0, 0.3 * np.linalg.norm(sideways)]) if naif == 399 else \
            (earth - moon)[:3]
        orbit, b_ref, cov, r_eff = encounter(rs, naif, b, v_inf, sigma_r, ratio, angle, approach)
        orbits.append(orbit)
        refs.append((b_ref, cov, r_eff))
    ip = call(rs._compute_impact_probabilities, orbits, T_AIM + 0.3, [0, 4])
    return ip, refs


def test_linear_and_automatic_against_the_disc_integral(table):
    ip, refs = table
    failures = []
    for i, ((naif, *case), (b_ref, cov, r_eff)) in enumerate(zip(CASES, refs)):
        rows = {tag: k for k, (tag, orbit, body) in enumerate(zip(ip["method_tag"].tolist(), ip["orbit_id"], ip["body"]))
                if orbit == f"orbit_{i}" and body == NAME[naif]}
        assert sorted(rows) == [0, 4], (i, rows)
        p_ref, se = disc_reference(b_ref, cov, r_eff)
        tolerance = 3.0 * se
        k = rows[4]
        auto = next(x for x in (ip["ip_agm"][k], ip["ip_second_order"][k], ip["ip_linear"][k]) if not math.isnan(x))
        linear = ip["ip_linear"][rows[0]]
        line = f"{NAME[naif]} {case}: reference {p_ref:.5f} +- {se:.5f}, linear {linear:.5f}, automatic {auto:.5f}"
        print(line)
        if abs(linear - p_ref) > tolerance or abs(auto - p_ref) > tolerance:
            failures.append(line)
        # The record reads |B| against the focused radius. The engine takes
        # the conic near the pass, for a pass into the body just above the
        # surface, where the Earth's zonal terms (J2 mu R^2 / r^3, 1e-3 of
        # mu / r) move the point-mass energy: v_inf by parts in 1e4.
        if abs(ip["effective_radius_km"][rows[0]] - r_eff) > 1e-3 * r_eff or \
                abs(ip["miss_distance_km"][rows[0]] - np.hypot(*b_ref)) > 1e-3 * r_eff:
            failures.append(f"{line}: |B| {ip['miss_distance_km'][rows[0]]:.1f} km against {np.hypot(*b_ref):.1f}, "
                            f"radius {ip['effective_radius_km'][rows[0]]:.1f} km against {r_eff:.1f}")
    assert not failures, failures


# Near-limb passes whose spread is a long, thin line across the limb, at the
# standard tier (the Earth's J2 to J4): b / R_eff, v_inf (km/s), sigma / R
# (major axis), major : minor, angle from the offset (deg).
LIMB_CASES = [
    (0.9, 5.0, 3.0, 10.0, 90.0),
    (1.0, 5.0, 10.0, 33.0, 45.0),
    (0.9, 5.0, 10.0, 33.0, 90.0),
    (0.9, 5.0, 30.0, 60.0, 90.0),
    (0.9, 8.0, 10.0, 100.0, 90.0),
    (0.9, 8.0, 30.0, 100.0, 90.0),
    (0.9, 15.0, 30.0, 100.0, 90.0),
    (0.9, 25.0, 30.0, 100.0, 90.0),
    (1.0, 15.0, 30.0, 1000.0, 90.0),  # p 0.003
]


def test_second_order_and_automatic_on_thin_spreads_across_the_limb(rs):
    """At the standard tier, near-limb passes (b 0.9 to 1 R_eff, 5 to 25
    km/s) with spreads 10:1 to 1000:1 along a line across the limb: the
    second-order and the automatic answers within 3 standard errors of the
    disc integral of the mapped Gaussian plus 2 % of it (room for what a
    second-order answer may add over a nearly linear map). Only the part of the
    line within a few focused radii of the nominal meets the disc, and over 2
    days the map is linear there; the harmonics move the hit region by a few
    kilometres of a focused radius of 10,000 km and more, which changes no
    probability here by 1e-4. The conic the record reads must not be the one
    the zonal terms turn at the periapsis: its B curves across the spread
    about 100 times more than the asymptote's, which puts every row here 6 %
    to 2.2 times off (the 1000:1 row's second order 0.0050 for 0.0030)."""
    earth, moon = body_state(rs, 399, T_AIM), body_state(rs, 301, T_AIM)
    sideways = np.cross((moon - earth)[:3], [0.0, 0.0, 1.0])
    approach = sideways + np.array([0.0, 0.0, 0.3 * np.linalg.norm(sideways)])
    orbits, refs = [], []
    for b, v_inf, sigma_r, ratio, angle in LIMB_CASES:
        orbit, b_ref, cov, r_eff = encounter(rs, 399, b, v_inf, sigma_r, ratio, angle, approach)
        orbits.append(orbit)
        refs.append(disc_reference(b_ref, cov, r_eff))
    ip = call(rs._compute_impact_probabilities, orbits, T_AIM + 0.3, [1, 4], body_filter_naif=[399])
    failures = []
    for i, (case, (p_ref, se)) in enumerate(zip(LIMB_CASES, refs)):
        rows = {tag: k for k, (tag, orbit) in enumerate(zip(ip["method_tag"].tolist(), ip["orbit_id"]))
                if orbit == f"orbit_{i}"}
        assert sorted(rows) == [1, 4], (i, rows)
        second = ip["ip_second_order"][rows[1]]
        k = rows[4]
        auto = next(x for x in (ip["ip_agm"][k], ip["ip_second_order"][k], ip["ip_linear"][k]) if not math.isnan(x))
        tolerance = 3.0 * se + 0.02 * p_ref
        line = f"{case}: reference {p_ref:.5f} +- {se:.5f}, second order {second:.5f}, automatic {auto:.5f}"
        print(line)
        if abs(second - p_ref) > tolerance or abs(auto - p_ref) > tolerance:
            failures.append(line)
    assert not failures, failures


def test_the_readme_encounter_with_a_loose_covariance(rs):
    """Apophis in 2029 as the README propagates it (basic tier), its 1-sigma
    scaled by 3000 and 2000, against an independent N-body Monte Carlo of
    2,000,000 draws each (bench/apophis_reference_mc.py, which regenerates
    the figures: 0.020251 +- 0.000100 and 0.001163 +- 0.000024, its nominal
    |B| within 0.3 km of the engine's). The linear and automatic answers lie
    within 3 of its standard errors plus 3 %, room for the curvature of the
    100-day map that a Gaussian answer leaves out (the map's periapsis errs
    by up to a radius across the 2000-fold spread). The Moon's answer stays
    below 1e-4."""
    one = np.ones(1)
    apophis = dict(
        epochs=np.array([62138.0359989386]),
        elements=np.array([[-5.5946538550488512e-1, 8.5647564757574512e-1, 3.0415066217102493e-1,
                            -1.3818324735921638e-2, -6.0088275597939191e-3, -2.5805044631309632e-3]]),
        has_covariance=np.array([True]), representations=np.zeros(1, np.int32), frames=np.zeros(1, np.int32),
        origins=np.full(1, 10, np.int32), a1s=4.999999873689e-13 * one, a2s=-2.901085508711e-14 * one,
        a3s=0 * one, ng_alphas=one, ng_r0s=one, ng_ms=2 * one, ng_ns=0 * one, ng_ks=0 * one,
        phot_h=19.09 * one, phot_slope1=0.24 * one, phot_system=np.zeros(1, np.int32))
    times = np.array([62239.0, 62241.0])
    for scale, p_mc, se in ((3000.0, 0.020251, 0.000100), (2000.0, 0.001163, 0.000024)):
        tolerance = 3.0 * se + 0.03 * p_mc
        cov = np.diag([1e-16] * 3 + [1e-20] * 3)[None] * scale**2
        for method in (0, 4):
            result = rs._propagate(["apophis"], ["99942"], times_mjd_tdb=times, force_model=1,
                                   uncertainty_method=method, covariances=cov, **apophis)
            ev = result["events"]
            rows = [i for i, kind in enumerate(ev["event_types"]) if kind == "possible_impact"]
            got = {}
            for i in rows:
                values = [ev["ip_agm"][i], ev["ip_second_order"][i], ev["ip_linear"][i]]
                got[ev["bodies"][i]] = next(x for x in values if not math.isnan(x))
            print(scale, method, got)
            assert abs(got["Earth"] - p_mc) <= tolerance, (scale, method, got)
            assert got["Moon"] < 1e-4, (scale, method, got)

