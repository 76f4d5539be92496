"""B-plane quantities and impact probabilities against independent references.

- The b-plane of a hyperbola built with numpy from chosen S, B.T, B.R and
  v_inf, read at several true anomalies: B.T, B.R, |B| and v_inf come back to
  1e-11 relative (numpy's own construction is good to about 2e-13), and at
  periapsis |B| and the periapsis distance obey the focusing relation.
- The projected covariance and its 3-sigma ellipse against T^T P T and
  numpy.linalg.eigh.
- normal_cdf against mpmath's, relative, in both tails.
- Gravitational focusing is not counted twice: on synthetic Earth encounters
  on DE421 the surface-impact detector fires exactly for the samples whose
  closest-approach distance is below the body's radius R, not below the
  focused radius, and the linear impact probability follows that count.
"""

from __future__ import annotations

import math

import numpy as np
import pytest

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


def test_normal_cdf_against_mpmath():
    """Relative to mpmath's value at 40 digits, from z = -37 (1e-300) to 9:
    within a few rounding errors of the argument z / sqrt(2), whose relative
    rounding moves erfc by about z^2 of them in the tail (2e-16 (2 + z^2))."""
    import mpmath

    mpmath.mp.dps = 40
    z = np.concatenate([np.linspace(-37.0, 9.0, 2301), [-1e-300, 0.0, 40.0, -40.0, math.nan]])
    line = run_probe("b_plane_probe", ["cdf " + words(z)])[0]
    got = np.array([float.fromhex(x) for x in line.split()])
    want = np.array([float(mpmath.ncdf(mpmath.mpf(float(x)))) for x in z[:-1]])
    rel = np.abs(got[:-1] - want) / np.maximum(want, 1e-320)
    assert np.all(rel <= 2e-16 * (2.0 + z[:-1] ** 2)), (z[np.argmax(rel / (2.0 + z[:-1] ** 2))], rel.max())
    assert got[-3] == 1.0 and got[-2] == 0.0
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


@pytest.fixture(scope="module")
def encounter(kernels):
    """An Earth encounter at 1.5 R, 15 days after the initial epoch, with its
    second-order jets at the close approach's nearer step boundary."""
    enc = scene.build_encounter(kernels, q_au=1.5 * scene.EARTH_RADIUS_AU, v_inf_kms=10.0, back_days=15.0)
    j = scene.parse(run_probe("impacts_probe", [enc.request("jet2", enc.x0)])[0])
    return {
        "enc": enc,
        "d": j[0], "t_ca": j[1], "t_b": j[2],
        "g": np.array(j[3:9]), "h": np.array(j[9:45]).reshape(6, 6),
        "dr": np.array(j[45:63]).reshape(3, 6), "d2r": np.array(j[63:126]).reshape(3, 21),
    }


def test_position_jets_against_finite_differences(encounter):
    """First partials at the nearer boundary against central differences of
    plain runs to that epoch, second partials against central differences of
    first-order runs.

    NOTE: plain runs from perturbed states take other step sequences, which
    leaves about 1e-13 AU of noise in each end state: with steps of 1e-8 AU
    and 1e-10 AU/day the first partials agree to 1.5e-4 (column norm), and
    smaller steps only raise the noise (5e-4 at a tenth); the 1e-6 that the
    truncation alone would allow is out of reach of the reference. The second
    partials agree to 1.4e-5 of the largest element."""
    enc, t_b = encounter["enc"], encounter["t_b"]
    assert abs(encounter["d"] / scene.EARTH_RADIUS_AU - 1.5) < 1e-6
    assert abs(encounter["t_ca"] - t_b) * DAY_S < 5.0  # within half a step of a few seconds
    hs = np.array([1e-8] * 3 + [1e-10] * 3)
    lines = [enc.request("state", enc.x0 + s * hs[k] * np.eye(6)[k], end=t_b) for k in range(6) for s in (1, -1)]
    ends = [np.array(scene.parse(a))[:3] for a in run_probe("impacts_probe", lines)]
    fd = np.array([(ends[2 * k] - ends[2 * k + 1]) / (2 * hs[k]) for k in range(6)]).T
    err = np.linalg.norm(fd - encounter["dr"], axis=0) / np.linalg.norm(encounter["dr"], axis=0)
    assert err.max() < 3e-4, err
    hs = np.array([1e-7] * 3 + [1e-9] * 3)
    lines = [enc.request("partials", enc.x0 + s * hs[k] * np.eye(6)[k], end=t_b) for k in range(6) for s in (1, -1)]
    firsts = [np.array(scene.parse(a)).reshape(3, 6) for a in run_probe("impacts_probe", lines)]
    second = np.zeros((3, 6, 6))
    for c in range(3):
        for a in range(6):
            for b in range(a + 1):
                second[c, a, b] = second[c, b, a] = encounter["d2r"][c, a * (a + 1) // 2 + b]
    fd2 = np.stack([(firsts[2 * k] - firsts[2 * k + 1]) / (2 * hs[k]) for k in range(6)], axis=2)
    assert np.abs(fd2 - second).max() < 1e-4 * np.abs(second).max()


def moments_check(g, h, p, d, n=1_000_000, seed=0):
    """The probe's second-order mean, variance and third central moment of
    d + g.delta + delta.H.delta / 2 against a numpy Monte Carlo (5 standard errors)."""
    line = run_probe("impacts_probe", [f"stats g={scene.vec(g)} h={scene.vec(h.ravel())} p={scene.vec(p.ravel())} "
                                       f"d={fx(d)}"])[0]
    mean, sigma, skew = scene.parse(line)
    delta = np.random.default_rng(seed).multivariate_normal(np.zeros(6), p, size=n, method="eigh")
    x = d + delta @ g + 0.5 * np.einsum("ni,ij,nj->n", delta, h, delta)
    c = x - x.mean()
    m2, m3 = np.mean(c**2), np.mean(c**3)
    assert abs(mean - x.mean()) < 5 * math.sqrt(m2 / n)
    assert abs(sigma**2 - m2) < 5 * np.std(c**2) / math.sqrt(n)
    assert abs(skew * sigma**3 - m3) < 5 * np.std(c**3) / math.sqrt(n)


def test_second_order_statistics_against_monte_carlo(encounter):
    rng = np.random.default_rng(21)
    for _ in range(3):
        a = rng.normal(size=(6, 6))
        p = a @ a.T * 1e-2
        h = rng.normal(size=(6, 6))
        moments_check(rng.normal(size=6), h + h.T, p, 0.5, n=200_000)
    g, h = encounter["g"], encounter["h"]
    # An initial spread mostly along the gradient, wide enough that the
    # Hessian term shows.
    u = g / (g @ g)
    p = np.outer(u, u) * (0.5 * scene.EARTH_RADIUS_AU) ** 2 + np.diag([1e-14] * 3 + [1e-18] * 3)
    moments_check(g, h, p, encounter["d"])


def asymptote_point(x, mu, s_axes=None):
    """(B.T, B.R) of the two-body hyperbola through a relative state (AU,
    AU/day): B = b (S x h_hat), S the incoming asymptote, in the axes of
    s_axes (its own S when none); also v_inf and S."""
    r, v = x[:3], x[3:]
    h = np.cross(r, v)
    h_hat = h / np.linalg.norm(h)
    e_vec = ((v @ v - mu / np.linalg.norm(r)) * r - (r @ v) * v) / mu
    e = np.linalg.norm(e_vec)
    e_hat = e_vec / e
    s = e_hat / e + math.sqrt(e * e - 1.0) / e * np.cross(h_hat, e_hat)
    v_inf = math.sqrt(v @ v - 2.0 * mu / np.linalg.norm(r))
    b = np.linalg.norm(h) / v_inf * np.cross(s, h_hat)
    t_axis, r_axis = axes_of(s if s_axes is None else s_axes)
    return np.array([b @ t_axis, b @ r_axis]), v_inf, s


def test_linear_probability_against_the_b_plane_disc_and_monte_carlo(kernels, encounter):
    """ip_linear on the encounter at 1.5 R, with a spread of 0.3 R along the
    miss-distance gradient and 1% of R across the plane:
    - against the disc |B| < R_eff (focused) of the Gaussian of the
      asymptote's B, mapped with the state-transition matrix at the close
      approach's nearer step boundary and B's Jacobian by numpy central
      differences at the close approach, integrated by dblquad: within 3e-3
      relative (B is conserved along the conic, but its Jacobian is taken at
      the close approach and the transition matrix at the boundary, 0.7 s
      apart; measured 3e-4);
    - against 2,000 plain runs from numpy samples counting closest distances
      below R: within 4 binomial standard errors."""
    from scipy import integrate

    enc = encounter["enc"]
    r_body = scene.EARTH_RADIUS_AU
    mu = scene.earth_gm_au()
    line = scene.parse(run_probe("impacts_probe", [enc.request("phi", enc.x0)])[0])
    r, vel, phi = np.array(line[1:4]), np.array(line[4:7]), np.array(line[7:43]).reshape(6, 6)
    g = encounter["g"]
    across = np.linalg.pinv(phi[:3]) @ (np.cross(r, vel) / np.linalg.norm(np.cross(r, vel)))
    p0 = (0.3 * r_body) ** 2 * np.outer(g, g) / (g @ g) ** 2 + (0.01 * r_body) ** 2 * np.outer(across, across)
    first = scene.parse(run_probe("impacts_probe", [enc.request("jet1", enc.x0, "cov=" + scene.vec(p0.ravel()))])[0])
    ip = first[11]
    x_ca = np.concatenate([r, vel])
    b0, v_inf, s0 = asymptote_point(x_ca, mu)
    jac = np.zeros((2, 6))
    for k, step in enumerate([1e-9] * 3 + [1e-11] * 3):
        dx = np.eye(6)[k] * step
        jac[:, k] = (asymptote_point(x_ca + dx, mu, s0)[0] - asymptote_point(x_ca - dx, mu, s0)[0]) / (2 * step)
    c = jac @ phi @ p0 @ phi.T @ jac.T
    mean = b0
    c_inv, det = np.linalg.inv(c), np.linalg.det(c)
    r_eff = r_body * math.sqrt(1.0 + 2.0 * mu / (r_body * v_inf**2))

    def density(y, x):
        z = np.array([x, y]) - mean
        return math.exp(-0.5 * z @ c_inv @ z) / (2 * math.pi * math.sqrt(det))

    def half(x):
        return math.sqrt(max(r_eff**2 - x * x, 0.0))

    disc, _ = integrate.dblquad(density, -r_eff, r_eff, lambda x: -half(x), half, epsabs=1e-13, epsrel=1e-10)
    print(f"\nlinear {ip:.5f}, disc of the asymptote's B {disc:.5f}")
    assert abs(ip - disc) < 3e-3 * disc, (ip, disc)

    n = 2000
    samples = np.random.default_rng(9).multivariate_normal(enc.x0, p0, size=n, method="eigh")
    lines = [enc.request("plain", x) for x in samples]
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(3) as pool:
        answers = list(pool.map(lambda chunk: run_probe("impacts_probe", chunk, timeout=1200),
                                [lines[i::3] for i in range(3)]))
    dist = np.array([float.fromhex(a.split()[1]) for chunk in answers for a in chunk])
    p = float(np.mean(dist < r_body))
    assert abs(ip - p) < 4 * math.sqrt(p * (1 - p) / n), (ip, p)


def test_non_gravitational_partials_against_finite_differences(encounter):
    """In nine variables the position partials in A1..A3 (of the g(r) = r^-2
    model) at the nearer boundary against central differences of plain runs in
    each coefficient: measured 2e-5 to 5e-5 relative (the plain runs' noise)."""
    enc = encounter["enc"]
    a = np.array([1e-9, 2e-10, -3e-10])
    j = scene.parse(run_probe("impacts_probe", [enc.request("jet9", enc.x0, "ng=" + scene.vec(a))])[0])
    t_b, partials = j[0], np.array(j[1:]).reshape(3, 9)
    h = 1e-10
    lines = [enc.request("state", enc.x0, "ng=" + scene.vec(a + s * h * np.eye(3)[k]), end=t_b)
             for k in range(3) for s in (1, -1)]
    ends = [np.array(scene.parse(x))[:3] for x in run_probe("impacts_probe", lines)]
    fd = np.array([(ends[2 * k] - ends[2 * k + 1]) / (2 * h) for k in range(3)]).T
    err = np.linalg.norm(fd - partials[:, 6:], axis=0) / np.linalg.norm(partials[:, 6:], axis=0)
    assert err.max() < 2e-4, err
