"""B-plane quantities and impact probabilities against independent references.

- The b-plane of a hyperbola built with numpy from chosen S, B.T, B.R and
  v_inf, read at several true anomalies: B.T, B.R, |B| and v_inf come back to
  1e-11 relative (numpy's own construction is good to about 2e-13), and at
  periapsis |B| and the periapsis distance obey the focusing relation.
- The projected covariance and its 3-sigma ellipse against T^T P T and
  numpy.linalg.eigh.
- normal_cdf against scipy.stats.norm.cdf (Abramowitz and Stegun 26.2.17
  promise 7.5e-8).
- Gravitational focusing is not counted twice: on synthetic Earth encounters
  on DE421 the surface-impact detector fires exactly for the samples whose
  closest-approach distance is below the body's radius R, not below the
  focused radius, and the linear impact probability follows that count.
"""

from __future__ import annotations

import math

import numpy as np
import pytest
from scipy.stats import norm

import impact_scene as scene
from references import run_probe

AU_KM = 149597870.7
DAY_S = 86400.0
MU_EARTH = 398600.4415  # km^3/s^2


def fx(x: float) -> str:
    return float(x).hex()


def words(values) -> str:
    return " ".join(fx(v) for v in np.ravel(values))


def plane(r_au, v_au_day, gm, extra: str = "") -> list[float]:
    line = run_probe("b_plane_probe", [f"plane {words(r_au)} {words(v_au_day)} {fx(gm)} {extra}"])[0]
    return [float.fromhex(x) for x in line.split()]


def axes_of(s: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    t = np.cross(s, [0.0, 0.0, 1.0])
    t /= np.linalg.norm(t)
    return t, np.cross(s, t)


def hyperbola_states(s, bt, br, v_inf, mu, fractions):
    """States (km, km/s) along the hyperbola of incoming asymptote s, aiming
    point bt T + br R and excess speed v_inf, at true anomalies that are the
    given fractions of the asymptote's."""
    t_hat, r_hat = axes_of(s)
    b_vec = bt * t_hat + br * r_hat
    b = np.linalg.norm(b_vec)
    h_hat = np.cross(b_vec / b, s)
    e = math.sqrt(1.0 + (b * v_inf**2 / mu) ** 2)
    e_hat = s / e - math.sqrt(e * e - 1.0) / e * np.cross(h_hat, s)
    q_hat = np.cross(h_hat, e_hat)
    a = mu / v_inf**2
    p = a * (e * e - 1.0)
    nu_inf = math.acos(-1.0 / e)
    out = []
    for f in fractions:
        nu = f * nu_inf
        rad = p / (1.0 + e * math.cos(nu))
        r = rad * (math.cos(nu) * e_hat + math.sin(nu) * q_hat)
        v = math.sqrt(mu / p) * (-math.sin(nu) * e_hat + (e + math.cos(nu)) * q_hat)
        out.append((r, v))
    return out, a * (e - 1.0)


def test_b_plane_of_hyperbolas_against_numpy():
    rng = np.random.default_rng(7)
    radius = 6378.137
    worst = 0.0
    for _ in range(40):
        s = rng.normal(size=3)
        s /= np.linalg.norm(s)
        b = radius * rng.uniform(0.5, 30.0)
        angle = rng.uniform(0.0, 2.0 * math.pi)
        bt, br = b * math.cos(angle), b * math.sin(angle)
        v_inf = rng.uniform(0.5, 40.0)
        fractions = [-0.9, -0.6, -0.3, 0.0, 0.3, 0.6, 0.9]
        states, q = hyperbola_states(s, bt, br, v_inf, MU_EARTH, fractions)
        for f, (r, v) in zip(fractions, states):
            got = plane(r / AU_KM, v * DAY_S / AU_KM, MU_EARTH)
            err = max(abs(got[0] - bt) / b, abs(got[1] - br) / b, abs(got[2] - b) / b, abs(got[3] - v_inf) / v_inf)
            worst = max(worst, err)
            assert err < 1e-11, (f, err)
            if f == 0.0:
                focused = q * math.sqrt(1.0 + 2.0 * MU_EARTH / (q * v_inf**2))
                assert abs(got[2] - focused) / focused < 1e-11
    print(f"largest relative difference {worst:.2e}")


def test_b_plane_covariance_and_ellipse_against_numpy():
    rng = np.random.default_rng(11)
    for case in range(12):
        r = rng.normal(size=3) * 1e-4
        v = rng.normal(size=3) * 1e-2
        a = rng.normal(size=(6, 6))
        p = a @ a.T * 1e-12
        if case % 3 == 0:
            extra = "cov " + words(p)
            p_enc = p
        else:
            phi = np.eye(6) + 0.3 * rng.normal(size=(6, 6))
            extra = "stm " + words(phi) + " p0 " + words(p)
            p_enc = phi @ p @ phi.T
        gm = 0.0 if case % 2 else MU_EARTH
        got = plane(r, v, gm, extra)
        # S from the rectilinear or the asymptote plane: recovered from the
        # probe's own B (the frame check is the hyperbola test's).
        if gm == 0.0:
            s = v / np.linalg.norm(v)
        else:
            rk, vk = r * AU_KM, v * AU_KM / DAY_S
            h = np.cross(rk, vk)
            e_vec = np.cross(vk, h) / gm - rk / np.linalg.norm(rk)
            e = np.linalg.norm(e_vec)
            if 0.5 * vk @ vk - gm / np.linalg.norm(rk) <= 0:
                s = v / np.linalg.norm(v)
            else:
                e_hat, h_hat = e_vec / e, h / np.linalg.norm(h)
                s = e_hat / e + math.sqrt(max(e * e - 1, 0)) / e * np.cross(h_hat, e_hat)
                s /= np.linalg.norm(s)
        t_hat, r_hat = axes_of(s)
        pk = p_enc[:3, :3] * AU_KM**2
        tt, tr, rr = t_hat @ pk @ t_hat, t_hat @ pk @ r_hat, r_hat @ pk @ r_hat
        scale = max(abs(tt), abs(rr))
        for got_x, want in zip(got[6:9], (tt, tr, rr)):
            assert abs(got_x - want) <= 1e-12 * scale
        w, vecs = np.linalg.eigh(np.array([[tt, tr], [tr, rr]]))
        assert abs(got[9] - 3 * math.sqrt(w[1])) <= 1e-12 * got[9]
        assert abs(got[10] - 3 * math.sqrt(max(w[0], 0))) <= 1e-12 * got[9]
        major = math.atan2(vecs[1, 1], vecs[0, 1])
        diff = (got[11] - major) % math.pi
        assert min(diff, math.pi - diff) < 1e-12


def test_normal_cdf_against_scipy():
    z = np.concatenate([np.linspace(-8.0, 8.0, 3201), [-8.0000001, 8.0000001, -30.0, 30.0, math.nan]])
    line = run_probe("b_plane_probe", ["cdf " + words(z)])[0]
    got = np.array([float.fromhex(x) for x in line.split()])
    inside = np.abs(z) <= 8.0
    assert np.max(np.abs(got[inside] - norm.cdf(z[inside]))) < 7.5e-8
    assert list(got[-5:-1]) == [0.0, 1.0, 0.0, 1.0]
    assert math.isnan(got[-1])


@pytest.fixture(scope="module")
def kernels(tmp_path_factory) -> str:
    return scene.files_for(tmp_path_factory.mktemp("impact"))


@pytest.mark.parametrize("v_inf", [10.0, 20.0])
def test_surface_impacts_count_closest_distances_below_the_radius(kernels, v_inf):
    """400 plain runs whose closest distance spreads about R (0.3 R along the
    miss-distance gradient): the focused radius would take 83% (10 km/s) or
    66% (20 km/s) of them, the surface detector hits half; the measurement at
    5,000 samples is in docs/impact_probabilities.md."""
    r_body = scene.EARTH_RADIUS_AU
    enc = scene.build_encounter(kernels, q_au=r_body, v_inf_kms=v_inf)
    first = scene.parse(run_probe("impacts_probe", [enc.request("jet1", enc.x0)])[0])
    d, radius, gm, v = first[:4]
    g = np.array(first[5:11])
    u = g / (g @ g)
    s = 0.3 * r_body
    n = 400
    xi = np.random.default_rng(3).standard_normal(n)
    answers = run_probe("impacts_probe", [enc.request("plain", enc.x0 + s * x * u) for x in xi], timeout=600)
    hits = np.array([a.split()[0] == "1" for a in answers])
    dist = np.array([float.fromhex(a.split()[1]) for a in answers])
    speed = np.array([float.fromhex(a.split()[2]) for a in answers])
    focused = radius * np.sqrt(1.0 + 2.0 * gm / (radius * speed**2))
    # The Earth's surface is an ellipsoid (polar radius 21 km short): only a
    # closest approach between the two radii may disagree.
    disagree = hits != (dist < radius)
    assert np.all((dist[disagree] > 6356.0 / AU_KM) & (dist[disagree] < radius))
    assert disagree.sum() <= 5
    assert (dist < focused).mean() - hits.mean() > 4 * math.sqrt(0.25 / n)
    cov = np.outer(u, u) * s * s
    ip = scene.parse(run_probe("impacts_probe", [enc.request("jet1", enc.x0, "cov=" + scene.vec(cov.ravel()))])[0])
    assert abs(ip[11] - hits.mean()) < 4 * math.sqrt(0.25 / n)
    assert abs(ip[12] - s) < 1e-6 * s
