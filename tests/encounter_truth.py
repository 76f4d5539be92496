"""Whether orbits hit the Earth, decided apart from the engine: many orbits
integrated together by scipy's DOP853 (relative tolerance 1e-10) in the
ecliptic of J2000 about the barycentre, under

- the Sun, the planets' barycentres (Mercury and Venus as planets), the
  Earth and the Moon as point masses, their states from DE421 through
  jplephem and their GMs from the test GM kernel (the module's data
  directory has the same);
- the Sun's first post-Newtonian term;
- at the standard tier, the Earth's zonal terms J2 to J4 about the ICRF pole
  (the module's Earth orientation covers ten days in 2024 only; outside them
  the engine's field sits on that pole as well).

Inside the Earth the pull is the uniform sphere's (and the zonal pull fades
to the centre), so that an orbit's path stays regular through the body; an
orbit hits when its least distance from the Earth's centre is below
6378.137 km.

`line_hits` maps the part of a thin two-dimensional Gaussian spread that
hits: along lines across its minor axis (on which the map to the pass is
linear to a kilometre), the crossings of the surface by interpolation on the
least distance, and the Gaussian measure of the hit intervals in closed form;
across lines by the trapezoid rule, with lines added where the hit fraction
jumps. The lines cover the offsets along the major axis whose two-body
target-plane points come within 1.3 focused radii of the centre; a hit on
the outermost lines fails the call.
"""

from __future__ import annotations

import math

import numpy as np
from scipy.integrate import solve_ivp
from scipy.special import ndtr

from force_model_reference import EARTH_ZONALS, ICRF_TO_ECLIPTIC
from references import TEXT_PCK_GM, de421_path

AU_KM = 149597870.7
DAY_S = 86400.0
C_AU_DAY = 299792.458 * DAY_S / AU_KM
EARTH_RADIUS_KM = 6378.137
# Kernel chains (centre, target) to the barycentre, by the GM kernel's body id.
CHAINS = {10: [(0, 10)], 1: [(0, 1)], 2: [(0, 2)], 399: [(0, 3), (3, 399)], 301: [(0, 3), (3, 301)],
          4: [(0, 4)], 5: [(0, 5)], 6: [(0, 6)], 7: [(0, 7)], 8: [(0, 8)], 9: [(0, 9)]}
POLE = ICRF_TO_ECLIPTIC[:, 2]
SUN, EARTH = list(CHAINS).index(10), list(CHAINS).index(399)
# Relative to the barycentric state (about 1 AU): 1.5 cm a step.
RTOL = 1e-10


def gm_au() -> dict[int, float]:
    """The test GM kernel's values, AU^3/day^2."""
    out = {}
    for line in TEXT_PCK_GM.split("\\begintext")[0].splitlines():
        if line.strip().startswith("BODY"):
            body = int(line.split("BODY")[1].split("_")[0])
            out[body] = float(line.split("(")[1].split(")")[0].replace("D", "e")) * DAY_S**2 / AU_KM**3
    return out


class NBody:
    """The force model above for a stack of orbits (ecliptic, AU, AU/day)."""

    def __init__(self, standard: bool):
        from jplephem.spk import SPK

        self.kernel = SPK.open(str(de421_path()))
        self.gm = gm_au()
        self.gms = np.array([self.gm[naif] for naif in CHAINS])
        self.standard = standard
        js, radius, gm = EARTH_ZONALS
        self.zonals = js
        self.zonal_mu = gm * DAY_S**2 / AU_KM**3
        self.radius = EARTH_RADIUS_KM / AU_KM
        self.field_radius = radius / AU_KM

    def close(self):
        self.kernel.close()

    def body(self, naif: int, mjd):
        """The body's barycentric ecliptic position and velocity at `mjd` (a
        number or an array), straight from the kernel."""
        p, v = 0.0, 0.0
        for centre, target in CHAINS[naif]:
            dp, dv = self.kernel[centre, target].compute_and_differentiate(2400000.5, mjd)
            p, v = p + dp, v + dv
        return ICRF_TO_ECLIPTIC @ p / AU_KM, ICRF_TO_ECLIPTIC @ v / AU_KM

    def tabulate(self, first: float, last: float):
        """The bodies' positions between two epochs as one cubic Hermite
        spline on 0.01-day knots (its error below a metre for the Moon), for
        the derivative's many calls."""
        from scipy.interpolate import CubicHermiteSpline

        knots = np.arange(first - 0.02, last + 0.03, 0.01)
        states = [self.body(naif, knots) for naif in CHAINS]
        self.table = CubicHermiteSpline(knots, np.concatenate([p for p, _ in states]).T,
                                        np.concatenate([v for _, v in states]).T)
        self.table_rate = self.table.derivative()

    def earth(self, mjd: float) -> np.ndarray:
        return np.concatenate([np.asarray(x).ravel() for x in self.body(399, mjd)])

    def derivative(self, mjd: float, y: np.ndarray) -> np.ndarray:
        x = y.reshape(-1, 6)
        r, v = x[:, :3], x[:, 3:]
        d = r[:, None, :] - self.table(mjd).reshape(1, -1, 3)
        n = np.sqrt(np.einsum("ijk,ijk->ij", d, d))
        n_true = np.maximum(n[:, EARTH], 1e-3 * self.radius)
        inside = n_true < self.radius
        n[:, EARTH] = np.maximum(n[:, EARTH], self.radius)  # the uniform sphere inside
        a = -np.einsum("ij,ijk->ik", self.gms / n**3, d)
        # The Sun's first post-Newtonian term.
        mu, ds, ns = self.gms[SUN], d[:, SUN], n[:, SUN, None]
        u = v - self.table_rate(mjd)[:3]
        a += mu / (C_AU_DAY**2 * ns**3) * ((4.0 * mu / ns - np.sum(u * u, axis=1)[:, None]) * ds +
                                           4.0 * np.sum(ds * u, axis=1)[:, None] * u)
        if self.standard:
            # Inside, the surface's zonal pull below the point, fading to the
            # centre: continuous across the surface.
            scale = np.where(inside, n_true / self.radius, 1.0)[:, None]
            a += scale * self.zonal(d[:, EARTH] / scale, n[:, EARTH, None])
        return np.hstack([v, a]).ravel()

    def zonal(self, d: np.ndarray, n: np.ndarray) -> np.ndarray:
        """Gradient of -mu/r sum_k J_k (R/r)^k P_k(sin latitude), k = 2..4."""
        s = (d @ POLE)[:, None] / n
        grad_s = POLE / n - s * d / n**2
        # Legendre P_k(s) and their derivatives.
        p = {2: (1.5 * s * s - 0.5, 3.0 * s), 3: (2.5 * s**3 - 1.5 * s, 7.5 * s * s - 1.5),
             4: ((35.0 * s**4 - 30.0 * s * s + 3.0) / 8.0, (140.0 * s**3 - 60.0 * s) / 8.0)}
        acc = np.zeros_like(d)
        for k, j in self.zonals.items():
            pk, dpk = p[k]
            acc -= self.zonal_mu * j * self.field_radius**k * (dpk * grad_s / n ** (k + 1) -
                                                                (k + 1) * pk * d / n ** (k + 3))
        return acc

    def states_at(self, states: np.ndarray, t0: float, mjd: float, chunk: int = 3000) -> np.ndarray:
        """The orbits (rows, given at t0) at the epoch mjd >= t0."""
        if mjd == t0:
            return np.array(states, float)
        out = []
        for k in range(0, len(states), chunk):
            run = solve_ivp(lambda t, z: self.derivative(t0 + t, z), (0.0, mjd - t0),
                            np.asarray(states[k:k + chunk], float).ravel(), method="DOP853", rtol=RTOL, atol=1e-16)
            assert run.success, run.message
            out.append(run.y[:, -1].reshape(-1, 6))
        return np.concatenate(out)

    def least_distances(self, states: np.ndarray, t0: float, first: float, last: float,
                        chunk: int = 2000) -> np.ndarray:
        """The least distance (km) of each orbit from the Earth's centre
        between the epochs `first` and `last` (MJD TDB), the orbits given at
        t0 <= first. Sampled every 20 s, refined by a parabola in r^2."""
        out = []
        grid = np.arange(first, last, 20.0 / DAY_S)
        for k in range(0, len(states), chunk):
            y = np.asarray(states[k:k + chunk], float)
            fun = lambda t, z: self.derivative(t0 + t, z)  # noqa: E731
            if first > t0:
                run = solve_ivp(fun, (0.0, first - t0), y.ravel(), method="DOP853", rtol=RTOL, atol=1e-16)
                assert run.success, run.message
                y = run.y[:, -1].reshape(-1, 6)
            run = solve_ivp(fun, (first - t0, grid[-1] - t0), y.ravel(), method="DOP853", rtol=RTOL,
                            atol=1e-16, t_eval=grid - t0)
            assert run.success, run.message
            path = run.y.reshape(-1, 6, len(grid))[:, :3, :]
            earth = self.body(399, grid)[0]
            r2 = np.sum((path - earth[None]) ** 2, axis=1) * AU_KM**2
            i = np.clip(np.argmin(r2, axis=1), 1, len(grid) - 2)
            rows = np.arange(len(r2))
            lo, mid, hi = r2[rows, i - 1], r2[rows, i], r2[rows, i + 1]
            curve = lo - 2.0 * mid + hi
            least = np.where(curve > 0.0, mid - (hi - lo) ** 2 / (8.0 * np.where(curve > 0.0, curve, 1.0)), mid)
            out.append(np.sqrt(np.maximum(least, 0.0)))
        return np.concatenate(out)


def conic_points(rel: np.ndarray, mu: float) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """For Earth-relative states (km, km/s, rows): the two-body target-plane
    vectors B = S x h / v_inf (km), the incoming asymptotes S and the times
    to periapsis (s, negative once past it)."""
    r, v = rel[:, :3], rel[:, 3:]
    rn = np.linalg.norm(r, axis=1)[:, None]
    v2 = np.sum(v * v, axis=1)[:, None]
    h = np.cross(r, v)
    e_vec = ((v2 - mu / rn) * r - np.sum(r * v, axis=1)[:, None] * v) / mu
    e = np.linalg.norm(e_vec, axis=1)[:, None]
    v_inf = np.sqrt(v2 - 2.0 * mu / rn)
    s = e_vec + v_inf / mu * np.cross(h, e_vec)
    s /= np.linalg.norm(s, axis=1)[:, None]
    b = np.cross(s, h) / v_inf
    a = -mu / v_inf[:, 0] ** 2
    big_f = np.arccosh(np.maximum((1.0 - rn[:, 0] / a) / e[:, 0], 1.0)) * np.sign(np.sum(r * v, axis=1))
    to_periapsis = -(e[:, 0] * np.sinh(big_f) - big_f) / np.sqrt(mu / (-a) ** 3)
    return b, s, to_periapsis


def illinois_crossings(w: np.ndarray, f: np.ndarray, distance_at, steps: int) -> dict:
    """The crossing between points k and k + 1 of each line (row, k) whose
    least distances less the hit radius `f` (lines by points) change sign
    there, the points at offsets `w`: the secant through the bracket after
    `steps` steps of the Illinois rule, `distance_at(rows, offsets)` giving
    the least distances less the hit radius of those lines at those offsets."""
    brackets = [(row, k) for row, values in enumerate(f)
                for k in np.nonzero(np.sign(values[:-1]) != np.sign(values[1:]))[0]]
    if not brackets:
        return {}
    rows = np.array([b[0] for b in brackets])
    ks = np.array([b[1] for b in brackets])
    wa, wb = w[ks].astype(float), w[ks + 1].astype(float)
    fa, fb = f[rows, ks].astype(float), f[rows, ks + 1].astype(float)
    side = np.zeros(len(rows))
    for _ in range(steps):
        wc = wa + (wb - wa) * fa / (fa - fb)
        fc = distance_at(rows, wc)
        left = np.sign(fc) == np.sign(fa)
        # Illinois: halve the value kept at the end that stays twice.
        fb = np.where(left & (side == 1), fb / 2.0, fb)
        fa = np.where(~left & (side == -1), fa / 2.0, fa)
        wa, fa = np.where(left, wc, wa), np.where(left, fc, fa)
        wb, fb = np.where(left, wb, wc), np.where(left, fb, fc)
        side = np.where(left, 1, -1)
    wc = wa + (wb - wa) * fa / (fa - fb)
    return {(int(r), int(k)): float(x) for r, k, x in zip(rows, ks, wc)}


def hit_measures(f: np.ndarray, found: dict) -> np.ndarray:
    """Each line's standard normal measure of the offsets where it hits (`f`
    below 0), between the crossings `found` of illinois_crossings; a hit
    interval that reaches a line's end runs on to infinity."""
    measure = np.zeros(len(f))
    for row, values in enumerate(f):
        edges = [-np.inf] if values[0] < 0.0 else []
        for k in np.nonzero(np.sign(values[:-1]) != np.sign(values[1:]))[0]:
            edges.append(found[(row, int(k))])
        if values[-1] < 0.0:
            edges.append(np.inf)
        for a, b in zip(edges[::2], edges[1::2]):
            # Phi(b) - Phi(a), from the nearer tail so that far tails keep their digits.
            measure[row] += ndtr(b) - ndtr(a) if a + b < 0.0 else ndtr(-a) - ndtr(-b)
    return measure


def line_hits(model: NBody, x0: np.ndarray, cov: np.ndarray, t0: float, aim: float,
              hit_km: float = EARTH_RADIUS_KM, reach: float = 9.0, lines: int = 32, points: int = 21,
              refinements: int = 3, scan: int = 201, crossing_steps: int = 0, focus: int = 0,
              window: tuple[float, float] | None = None, own_discs: bool = False) -> float:
    """The Gaussian measure of the start deviations that hit, for a spread
    whose covariance `cov` (6 x 6, AU and AU/day) has two position axes
    (its other variances, below 1e-6 of the minor one, are left out), the
    orbits given at t0 (MJD TDB) and on their way in at `aim` >= t0. Lines
    across the minor axis at major-axis offsets within `reach` sigmas,
    `points` points each within `reach` minor sigmas (a hit interval
    reaching a line's end is taken to run on: its measure beyond is below
    1e-18). With `crossing_steps`, each crossing of the surface is refined
    by that many steps of the Illinois rule on the least distance, from the
    bracket between points (in the far tail of a line, where the crossing's
    place decides the measure, interpolation between points 0.9 sigmas apart
    errs by percents). With `focus`, that many lines more are spread evenly
    over the offsets whose lines hit (from the last line without a hit below
    to the first above): a tail's hits lie on a few of the first lines, whose
    trapezoid rule alone errs by tens of percents there. With `window`
    (first, last MJD TDB), the least distances are taken over it rather than
    0.1 day about the nominal's two-body periapsis (a spread whose mean is
    past its own periapsis hits on the way in of states beside it). With
    `own_discs`, the lines cover the offsets whose points come within 1.3 of
    their own focused radii, bound states counted near (a spread across the
    well, whose mean's v_inf is several times its hits')."""
    w_eig, vectors = np.linalg.eigh(cov[:3, :3])
    major, minor = vectors[:, 2], vectors[:, 1]
    s_major, s_minor = math.sqrt(w_eig[2]), math.sqrt(w_eig[1])
    assert abs(w_eig[0]) < 1e-6 * w_eig[1] and np.all(np.abs(cov[3:, 3:]) < 1e-9 * w_eig[1]), "not a thin spread"
    mu = model.gm[399] * AU_KM**3 / DAY_S**2
    model.tabulate(t0, aim + 1.0)

    def starts(us, ws):
        return np.array([x0 + np.concatenate([(u * s_major * major + wk * s_minor * minor), np.zeros(3)])
                         for u in us for wk in ws])

    # Where along the major axis the spread comes near: the two-body points
    # at `aim` of three points per offset, and lines over the offsets whose
    # segment there comes within 1.3 focused radii of the centre.
    scan_u = np.linspace(-reach, reach, scan)
    at_aim = model.states_at(starts(scan_u, (-reach, 0.0, reach)), t0, aim)
    rel = (at_aim - model.earth(aim)) * np.array([AU_KM] * 3 + [AU_KM / DAY_S] * 3)
    b, s, to_periapsis = conic_points(rel, mu)
    nominal = scan // 2 * 3 + 1
    t_axis = np.cross(s[nominal], [0.0, 0.0, 1.0])
    t_axis /= np.linalg.norm(t_axis)
    r_axis = np.cross(s[nominal], t_axis)
    plane = (b @ np.array([t_axis, r_axis]).T).reshape(scan, 3, 2)
    v_inf2 = np.linalg.norm(rel[nominal, 3:]) ** 2 - 2.0 * mu / np.linalg.norm(rel[nominal, :3])
    r_eff = hit_km * math.sqrt(1.0 + 2.0 * mu / (hit_km * v_inf2))
    gap = np.minimum(segment_distance(plane[:, 0], plane[:, 1]), segment_distance(plane[:, 1], plane[:, 2]))
    if own_discs:
        # Each point against its own focused disc, and bound states as near.
        v2 = np.sum(rel[:, 3:] ** 2, axis=1) - 2.0 * mu / np.linalg.norm(rel[:, :3], axis=1)
        own = hit_km * np.sqrt(1.0 + 2.0 * mu / (hit_km * np.where(v2 > 0.0, v2, np.inf)))
        own = np.where(v2 > 0.0, own, np.inf).reshape(scan, 3).max(axis=1)
        near = np.nonzero((gap < 1.3 * own) | ~np.isfinite(gap))[0]
    else:
        near = np.nonzero(gap < 1.3 * r_eff)[0]
    assert len(near) > 0, "the spread passes nowhere near"
    assert near[0] > 0 and near[-1] < scan - 1, "the spread comes near at the scan's ends: widen `reach`"
    t_p = aim + to_periapsis[nominal] / DAY_S
    first, last = window if window is not None else (max(t0, t_p - 0.1), t_p + 0.1)
    w = np.linspace(-reach, reach, points)

    def crossings(us: np.ndarray, f: np.ndarray) -> dict:
        """The crossing between points k and k + 1 of each line (row, k)."""
        def distance_at(rows, offsets):
            states = np.array([x0 + np.concatenate([us[r] * s_major * major + wk * s_minor * minor, np.zeros(3)])
                               for r, wk in zip(rows, offsets)])
            return model.least_distances(states, t0, first, last) - hit_km
        return illinois_crossings(w, f, distance_at, crossing_steps)

    def line_measures(us: np.ndarray) -> np.ndarray:
        f = model.least_distances(starts(us, w), t0, first, last).reshape(len(us), points) - hit_km
        return hit_measures(f, crossings(us, f))

    us = np.linspace(scan_u[near[0] - 1], scan_u[near[-1] + 1], lines)
    g = line_measures(us)
    assert g[0] == 0.0 and g[-1] == 0.0, "the outermost lines hit"
    assert np.any(g > 0.0), "no line hits"
    for _ in range(refinements):
        jumps = np.nonzero(np.abs(np.diff(g)) > 0.25 * g.max())[0]
        if len(jumps) == 0:
            break
        mids = (us[jumps] + us[jumps + 1]) / 2.0
        us, g = np.concatenate([us, mids]), np.concatenate([g, line_measures(mids)])
        order = np.argsort(us)
        us, g = us[order], g[order]
    if focus:
        hit = np.nonzero(g > 0.0)[0]
        more = np.linspace(us[max(hit[0] - 1, 0)], us[min(hit[-1] + 1, len(us) - 1)], focus + 2)[1:-1]
        us, g = np.concatenate([us, more]), np.concatenate([g, line_measures(more)])
        order = np.argsort(us)
        us, g = us[order], g[order]
    density = np.exp(-0.5 * us**2) / math.sqrt(2.0 * math.pi)
    return float(np.trapezoid(density * g, us))


def segment_distance(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """The least distance from the origin of each segment a-b (rows)."""
    d = b - a
    t = np.clip(-np.sum(a * d, axis=1) / np.maximum(np.sum(d * d, axis=1), 1e-300), 0.0, 1.0)
    return np.linalg.norm(a + t[:, None] * d, axis=1)
