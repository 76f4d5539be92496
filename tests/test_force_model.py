"""Cross-checks of the force model's rotation models, harmonic gravity and
perturber states.

- The Earth rotation angle and the IAU 2006 precession angles against ERFA
  (era00, p06e), and the built-in Earth orientation composed from them.
- The IAU pole and prime-meridian models against an independent construction
  (pole vector, node and prime meridian) from the published constants.
- A tesseral field's acceleration against central differences of its
  potential, summed with scipy's associated Legendre functions.
- Perturber states of the cache on the real DE421 kernel: equal bit for bit to
  direct link lookups, and close to jplephem.
"""

from __future__ import annotations

import math

import erfa
import numpy as np
import pytest
from scipy.special import lpmv

from references import de421_path, run_probe, write_text_pck

EPS = np.finfo(float).eps
ARCSEC = 4.84813681109536e-6
COS_EPS, SIN_EPS = 0.9174820620691818, 0.39777715593191365
MJD_GRID = [33282.0, 44239.25, 51544.5, 51544.5 + 1e-3, 55197.0, 58849.123456, 60676.75, 69807.5, 88069.5]


def fx(x: float) -> str:
    return float(x).hex()


def parse(line: str) -> np.ndarray:
    return np.array([float.fromhex(t) for t in line.split()])


# ---- Earth rotation and precession -------------------------------------------------------------


def test_earth_rotation_angle_matches_erfa():
    answers = run_probe("force_model_probe", [f"era {fx(m)}" for m in MJD_GRID])
    for mjd, line in zip(MJD_GRID, answers):
        got = parse(line)[0]
        want = erfa.era00(2400000.5, mjd)
        assert 0.0 <= got < 2 * math.pi
        # The day count enters as one double: its product with the rate is
        # rounded to a few units of the turn count's last place.
        turns = abs(0.779057273264 + 1.0027378119113546 * (mjd - 51544.5))
        tol = 2 * math.pi * 4 * EPS * max(turns, 1.0)
        diff = (got - want + math.pi) % (2 * math.pi) - math.pi
        assert abs(diff) <= tol, (mjd, got, want, diff, tol)


# Coefficients (arcsec) of the fifth-order terms that the built-in model omits.
FIFTH_ORDER = {"zeta": -3.173e-7, "z": -2.904e-7, "theta": -1.274e-7}


def test_precession_angles_match_erfa_to_the_omitted_terms():
    answers = run_probe("force_model_probe", [f"prec {fx(m)}" for m in MJD_GRID])
    for mjd, line in zip(MJD_GRID, answers):
        zeta, z, theta = parse(line)
        p = erfa.p06e(2400000.5, mjd)
        want = {"zeta": p[10], "z": p[9], "theta": p[11]}
        t = (mjd - 51544.5) / 36525.0
        for name, got in (("zeta", zeta), ("z", z), ("theta", theta)):
            tol = abs(FIFTH_ORDER[name]) * abs(t) ** 5 * ARCSEC * 1.01 + 8 * EPS * abs(want[name]) + 1e-18
            assert abs(got - want[name]) <= tol, (name, mjd, got - want[name], tol)


def rx(a):
    c, s = math.cos(a), math.sin(a)
    return np.array([[1, 0, 0], [0, c, s], [0, -s, c]])


def ry(a):
    c, s = math.cos(a), math.sin(a)
    return np.array([[c, 0, -s], [0, 1, 0], [s, 0, c]])


def rz(a):
    c, s = math.cos(a), math.sin(a)
    return np.array([[c, s, 0], [-s, c, 0], [0, 0, 1]])


R1_MINUS_EPS = np.array([[1, 0, 0], [0, COS_EPS, -SIN_EPS], [0, SIN_EPS, COS_EPS]])
R1_EPS = R1_MINUS_EPS.T


def test_builtin_earth_rotation_composed_from_erfa_angles():
    answers = run_probe("force_model_probe", [f"earth {fx(m)}" for m in MJD_GRID])
    for mjd, line in zip(MJD_GRID, answers):
        got = parse(line).reshape(3, 3)
        p = erfa.p06e(2400000.5, mjd)
        era = erfa.era00(2400000.5, mjd)
        want = rz(era) @ rz(-p[9]) @ ry(p[11]) @ rz(-p[10]) @ R1_MINUS_EPS
        t = (mjd - 51544.5) / 36525.0
        turns = abs(0.779057273264 + 1.0027378119113546 * (mjd - 51544.5))
        tol = (sum(abs(c) for c in FIFTH_ORDER.values()) * abs(t) ** 5 * ARCSEC * 1.01
               + 2 * math.pi * 4 * EPS * max(turns, 1.0) + 32 * EPS)
        assert np.max(np.abs(got - want)) <= tol, (mjd, np.max(np.abs(got - want)), tol)
        assert np.max(np.abs(got @ got.T - np.eye(3))) <= 16 * EPS


# ---- IAU rotation models -----------------------------------------------------------------------

# Published secular terms (Archinal et al. 2018 and 2011 reports): RA and Dec in
# degrees and degrees per century, W in degrees and degrees per day (and day^2).
IAU = {
    1: ([286.13], [63.87], [84.176, 14.1844]),
    2: ([281.0103, -0.0328], [61.4155, -0.0049], [329.5988, 6.1385108]),
    3: ([272.76], [67.16], [160.20, -1.4813688]),
    4: ([0.00, -0.641], [90.00, -0.557], [190.147, 360.9856235]),
    5: ([269.9949, 0.0031], [66.5392, 0.0130], [38.3213, 13.17635815, -1.4e-12]),
    6: ([317.269202, -0.10927547], [54.432516, -0.05827105], [176.049863, 350.891982443297]),
    7: ([268.056595, -0.006499], [64.495303, 0.002413], [284.95, 870.5360000]),
    8: ([40.589, -0.036], [83.537, -0.004], [38.90, 810.7939024]),
    9: ([257.311], [-15.175], [203.81, -501.1600928]),
    10: ([299.36], [43.46], [253.18, 536.3128492]),
    11: ([132.993], [-6.163], [302.695, 56.3625225]),
}


def body_to_ecliptic(code: int, mjd: float) -> tuple[np.ndarray, float]:
    """The body-to-ecliptic matrix from the pole vector, the node of the body's
    equator on the ICRF equator and the prime meridian's angle from it."""
    ra, dec, w = IAU[code]
    d = mjd - 51544.5
    t = d / 36525.0
    alpha = math.radians(sum(c * t**k for k, c in enumerate(ra)))
    delta = math.radians(sum(c * t**k for k, c in enumerate(dec)))
    wr = math.radians(sum(c * d**k for k, c in enumerate(w)))
    pole = np.array([math.cos(delta) * math.cos(alpha), math.cos(delta) * math.sin(alpha), math.sin(delta)])
    node = np.array([-math.sin(alpha), math.cos(alpha), 0.0])
    x = math.cos(wr) * node + math.sin(wr) * np.cross(pole, node)
    y = np.cross(pole, x)
    body_to_icrf = np.column_stack([x, y, pole])
    return R1_EPS @ body_to_icrf, abs(wr)


def test_iau_models_match_an_independent_construction():
    requests, keys = [], []
    for code in IAU:
        for mjd in MJD_GRID:
            requests.append(f"iau {code} {fx(mjd)}")
            keys.append((code, mjd))
    for (code, mjd), line in zip(keys, run_probe("force_model_probe", requests)):
        got = parse(line).reshape(3, 3)
        want, w = body_to_ecliptic(code, mjd)
        # The prime-meridian angle reaches 1e5 rad: its sine and cosine carry
        # the rounding of an argument that large.
        tol = 16 * EPS + 4 * EPS * w
        assert np.max(np.abs(got - want)) <= tol, (code, mjd, np.max(np.abs(got - want)), tol)
    for code in (0, 12, 13):
        assert run_probe("force_model_probe", [f"iau {code} {fx(51544.5)}"]) == ["error: NoRotationModel"]


# ---- Tesseral harmonic gravity ---------------------------------------------------------------


def tri(n: int, m: int) -> int:
    return n * (n + 1) // 2 + m


def potential(c, s, radius, mu, u, mm, p):
    """Degrees 2..u, orders 0..min(n, mm), of mu/r sum (R/r)^n P_nm(sin phi)
    (C cos m lambda + S sin m lambda), with P_nm the unnormalized associated
    Legendre functions without the Condon-Shortley phase; also the sum of the
    terms' magnitudes, a bound on the value's rounding."""
    x, y, z = p
    r = math.sqrt(x * x + y * y + z * z)
    sphi = z / r
    lam = math.atan2(y, x)
    total, size = 0.0, 0.0
    for n in range(2, u + 1):
        for m in range(0, min(n, mm) + 1):
            pnm = (-1) ** m * lpmv(m, n, sphi)
            term = mu / r * (radius / r) ** n * pnm * (c[tri(n, m)] * math.cos(m * lam) + s[tri(n, m)] * math.sin(m * lam))
            total += term
            size += abs(term)
    return total, size


def gradient(c, s, radius, mu, u, mm, p, h):
    """Five-point central differences of the potential along each axis."""
    g, size = np.zeros(3), 0.0
    for k in range(3):
        vals = []
        for step in (-2, -1, 1, 2):
            q = np.array(p, dtype=float)
            q[k] += step * h
            v, sz = potential(c, s, radius, mu, u, mm, q)
            vals.append(v)
            size = max(size, sz)
        g[k] = (vals[0] - 8 * vals[1] + 8 * vals[2] - vals[3]) / (12 * h)
    return g, size


@pytest.mark.parametrize("u,mm", [(8, 8), (6, 3), (4, 0)])
def test_tesseral_field_is_the_gradient_of_its_potential(u, mm):
    rng = np.random.default_rng(20240611 + 10 * u + mm)
    size = tri(u + 1, 0)
    c = np.zeros(size)
    s = np.zeros(size)
    for n in range(2, u + 1):
        for m in range(0, n + 1):
            # Unnormalized coefficients fall off with the order like 1/(n+m)!/(n-m)!.
            scale = 1e-3 * math.sqrt(math.factorial(n - m) / math.factorial(n + m))
            c[tri(n, m)] = scale * rng.normal()
            s[tri(n, m)] = scale * rng.normal() if m > 0 else 0.0
    radius, mu = 4.26e-5, 8.9e-10  # the Earth's, in AU and AU^3/day^2
    points = [radius * f * np.array(v) / np.linalg.norm(v)
              for f, v in ((1.2, (1.0, 0.3, 0.4)), (1.7, (-0.2, 0.9, -0.6)), (3.0, (0.1, -0.1, -1.0)),
                           (1.05, (0.5, -0.8, 0.05)))]
    request = []
    for p in points:
        request.append(" ".join(["field", fx(radius), fx(mu), str(u), str(mm), *(fx(v) for v in p), str(size),
                                 *(fx(v) for v in c), *(fx(v) for v in s)]))
    for p, line in zip(points, run_probe("force_model_probe", request)):
        got = parse(line)
        r = np.linalg.norm(p)
        h = 1e-3 * r
        g1, usize = gradient(c, s, radius, mu, u, mm, p, h)
        g2, _ = gradient(c, s, radius, mu, u, mm, p, 2 * h)
        # Truncation of the 4th-order stencil by Richardson's estimate, plus
        # the rounding of the potential divided by the step.
        tol = np.abs(g1 - g2) / 15 * 4 + 64 * EPS * usize / h
        assert np.all(np.abs(got - g1) <= tol), (p, got, g1, got - g1, tol)
        # A meaningful check: the harmonic pull is far above the tolerance.
        assert np.linalg.norm(got) > 1e3 * np.max(tol)


# ---- Perturber states from DE421 -------------------------------------------------------------

AU_KM = 149597870.7
CHAINS = {10: [(10, 0)], 199: [(199, 1), (1, 0)], 299: [(299, 2), (2, 0)], 399: [(399, 3), (3, 0)],
          301: [(301, 3), (3, 0)], 4: [(4, 0)], 5: [(5, 0)], 6: [(6, 0)], 7: [(7, 0)], 8: [(8, 0)], 9: [(9, 0)]}


@pytest.fixture(scope="module")
def de421(tmp_path_factory):
    from jplephem.spk import SPK

    tpc = write_text_pck(tmp_path_factory.mktemp("gm") / "gm.tpc")
    kernel = SPK.open(str(de421_path()))
    yield de421_path(), tpc, kernel
    kernel.close()


@pytest.mark.parametrize("tier,frame", [(0, 0), (2, 1)])
def test_cache_states_on_de421(de421, tier, frame):
    spk, tpc, kernel = de421
    epochs = [51544.5, 55000.123456789, 58849.75, 44000.0625]
    answers = run_probe("force_model_probe", [f"cache {spk} {tpc} {tier} {frame} {fx(m)}" for m in epochs])
    for mjd, line in zip(epochs, answers):
        assert not line.startswith("error"), line
        bodies = [b.split() for b in line.split(" ; ")]
        # DE421 has no asteroids: both tiers hold the eleven planetary bodies.
        assert [int(b[0]) for b in bodies] == [10, 199, 299, 399, 301, 4, 5, 6, 7, 8, 9]
        for b in bodies:
            naif, state, same = int(b[0]), np.array([float.fromhex(t) for t in b[1:7]]), b[7]
            assert same == "1", naif
            def barycentric(t):
                pos, vel = np.zeros(3), np.zeros(3)
                for target, center in CHAINS[naif]:
                    p, v = kernel[center, target].compute_and_differentiate(2400000.5, t)
                    pos += p / AU_KM
                    vel += v / AU_KM  # km/day
                return pos, vel

            pos, vel = barycentric(mjd)
            acc = np.linalg.norm(barycentric(mjd + 0.01)[1] - barycentric(mjd - 0.01)[1]) / 0.02
            if frame == 1:
                pos, vel = R1_EPS @ pos, R1_EPS @ vel
            # Both sides round the epoch to a few units of ET's last place; the
            # states move by their rates over that time.
            dt_days = 4 * EPS * abs(mjd - 51544.5)
            tol_p = 8 * EPS * np.linalg.norm(pos) + dt_days * np.linalg.norm(vel)
            tol_v = 8 * EPS * np.linalg.norm(vel) + dt_days * acc
            assert np.max(np.abs(state[:3] - pos)) <= tol_p, (naif, mjd, state[:3] - pos, tol_p)
            assert np.max(np.abs(state[3:] - vel)) <= tol_v, (naif, mjd, state[3:] - vel, tol_v)
