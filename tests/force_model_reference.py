"""An independent numpy implementation of the force model, for cross-checks.

Body states come from jplephem on a real planetary kernel, GM values from a
text PCK as a dict {NAIF id: km^3/s^2}. The pieces are written from their
physics rather than from the library's code: zonal gravity as the gradient of
the Legendre series of the potential (numpy.polynomial.legendre), the delayed
distance from an own
universal-variable Kepler solver, the relativistic term from its formula.

Bodies are NAIF ids: 10 Sun, 199 Mercury, 299 Venus, 399 Earth, 301 Moon,
4..9 the Mars to Pluto barycentres.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np
from numpy.polynomial import legendre

AU_KM = 149597870.7
GM_SCALE = 86400.0**2 / AU_KM**3  # km^3/s^2 -> AU^3/day^2
C_AU_DAY = 299792.458 * 86400.0 / AU_KM
INV_C2 = 1.0 / C_AU_DAY**2
COS_EPS, SIN_EPS = 0.9174820620691818, 0.39777715593191365
TINY = 1e-30

TOP_LEVEL = [10, 199, 299, 399, 4, 5, 6, 7, 8, 9]
SATELLITES = {399: [301]}
SEMI_MAJOR_AXIS = {199: 0.3871, 299: 0.7233, 399: 1.0, 4: 1.5237, 5: 5.2034, 6: 9.5371, 7: 19.1913, 8: 30.069,
                   9: 39.482}
MOON_DISTANCE = 0.00257
CHAINS = {10: [(10, 0)], 199: [(199, 1), (1, 0)], 299: [(299, 2), (2, 0)], 399: [(399, 3), (3, 0)],
          301: [(301, 3), (3, 0)], 4: [(4, 0)], 5: [(5, 0)], 6: [(6, 0)], 7: [(7, 0)], 8: [(8, 0)], 9: [(9, 0)]}

# Built-in zonal fields: J_n by degree, radius (km); pole unit vectors in ICRF
# and in the ecliptic of J2000.
ZONALS = {
    10: ({2: 2.246e-7, 4: 4e-9}, 695700.0),
    4: ({2: 0.0019566, 4: -1.54e-5, 6: -4.9e-6, 8: -6e-7}, 3396.0),
    5: ({2: 0.0146965, 4: -0.0005866, 6: 3.42e-5, 8: -2.4e-6}, 71492.0),
    6: ({2: 0.0162906, 4: -0.0009351, 6: 8.68e-5, 8: -1.39e-5}, 60330.0),
    7: ({2: 0.0035107, 4: -3.42e-5}, 25559.0),
    8: ({2: 0.0035363, 4: -3.6e-5, 6: 5e-7}, 24764.0),
}
POLES = {
    10: (0.12235349347232782, (-0.42307208364764326, 0.8977971010607901), (-0.031037870245067156, 0.9920011457885356)),
    4: (0.36943044260524005, (-0.3564915313602837, 0.8581578736717949), (0.014281013027111489, 0.9291486429756091)),
    5: (-0.014601350703092304, (-0.4303368795059548, 0.9025502593732511), (-0.03581249233443762, 0.9992518531133385)),
    6: (0.08550620925799779, (0.07327441118504893, 0.9936395467390636), (0.46247507079430433, 0.8824995734118689)),
    7: (0.21202015989228315, (0.9415664271715352, 0.2617252663054924), (0.9679786392429737, -0.13440537849569764)),
    8: (0.35710429603592175, (-0.6334241142024355, 0.6864768119168693), (-0.308090468605296, 0.8817918036063035)),
}
EARTH_ZONALS = ({2: 0.0010826358, 3: -2.532e-06, 4: -1.6199e-06}, 6378.137, 398600.4415)
# The made-up fields the probe adds with `fields=1` (bodies oriented by their
# IAU models; the checks keep the small body beyond three Hill radii of them).
TEST_FIELDS = {199: ({2: 5.0e-5}, 2439.4, 22031.868551400003), 299: ({2: 4.4e-6}, 6051.8, 324858.592)}
TIER_DEGREES = {
    0: {},
    1: {10: 2},
    2: {10: 2, 399: 4, 5: 2},
    3: {10: 4, 199: 10, 299: 10, 399: 10, 4: 10, 5: 8, 6: 8, 7: 4, 8: 6},
}


ICRF_TO_ECLIPTIC = np.array([[1, 0, 0], [0, COS_EPS, SIN_EPS], [0, -SIN_EPS, COS_EPS]])


def zonal_acceleration(d: np.ndarray, pole: np.ndarray, mu: float, radius: float, js: dict[int, float],
                       max_degree: int) -> np.ndarray:
    """Gradient of -mu/r sum_n J_n (R/r)^n P_n(u), u = d.pole/r, degrees 2..max_degree."""
    r = np.linalg.norm(d)
    u = d @ pole / r
    grad_u = pole / r - u * d / r**2
    acc = np.zeros(3)
    for n, j in js.items():
        if n < 2 or n > max_degree:
            continue
        c = np.zeros(n + 1)
        c[n] = 1.0
        pn = legendre.legval(u, c)
        dpn = legendre.legval(u, legendre.legder(c))
        grad = dpn * grad_u / r ** (n + 1) - (n + 1) * pn * d / r ** (n + 3)
        acc -= mu * j * radius**n * grad
    return acc


def point_mass(gm: float, d: np.ndarray) -> np.ndarray:
    n = np.linalg.norm(d)
    if n < TINY:
        return np.zeros(3)
    return -gm * d / n**3


def eih(x, xd, entries):
    """One-body EIH correction about entries[0] (gm, q, s) for a massless body at (x, xd)."""
    if not entries:
        return np.zeros(3)
    m0, q0, s0 = entries[0]
    h = x - q0
    if h @ h < TINY:
        return np.zeros(3)
    r = np.linalg.norm(h)
    a0 = np.zeros(3)
    u0 = 0.0
    u = m0 / r
    for m, q, _ in entries[1:]:
        dq = q - q0
        if dq @ dq >= TINY:
            a0 += m * dq / np.linalg.norm(dq) ** 3
            u0 += m / np.linalg.norm(dq)
        if (x - q) @ (x - q) >= TINY:
            u += m / np.linalg.norm(x - q)
    f = m0 / r**3 * INV_C2
    a = f * (xd @ xd + 2 * s0 @ s0 - 4 * xd @ s0 - 4 * u - u0 - 1.5 * (h @ s0 / r) ** 2 - 0.5 * h @ a0)
    b = f * h @ (4 * xd - 3 * s0)
    return 3.5 * INV_C2 * m0 / r * a0 + b * (xd - s0) - a * h


def stumpff(psi):
    """c2 and c3 of the universal-variable formulation: series below |psi| = 1, closed forms above."""
    if abs(psi) < 1.0:
        c2 = sum((-psi) ** j / math.factorial(2 * j + 2) for j in range(20))
        c3 = sum((-psi) ** j / math.factorial(2 * j + 3) for j in range(20))
        return c2, c3
    if psi > 0:
        s = math.sqrt(psi)
        return (1 - math.cos(s)) / psi, (s - math.sin(s)) / s**3
    s = math.sqrt(-psi)
    return (math.cosh(s) - 1) / -psi, (math.sinh(s) - s) / s**3


def delayed_distance(rh, vh, dt, mu):
    """|r| after dt days on the two-body orbit about mu through (rh, vh), or None."""
    r0 = np.linalg.norm(rh)
    alpha = 2 / r0 - vh @ vh / mu
    sigma = rh @ vh / math.sqrt(mu)
    chi = math.sqrt(mu) * abs(alpha) * dt

    def f_and_slope(chi):
        c2, c3 = stumpff(alpha * chi * chi)
        f = r0 * chi + sigma * chi**2 * c2 + (1 - alpha * r0) * chi**3 * c3 - math.sqrt(mu) * dt
        fp = r0 + sigma * chi * (1 - alpha * chi**2 * c3) + (1 - alpha * r0) * chi**2 * c2
        return f, fp

    for _ in range(1000):
        f, fp = f_and_slope(chi)
        step = f / fp
        chi -= step
        if abs(step) < 1e-14:
            break
    else:
        return None
    f, fp = f_and_slope(chi)
    chi -= f / fp
    c2, c3 = stumpff(alpha * chi * chi)
    ff = 1 - chi**2 * c2 / r0
    gg = dt - chi**3 * c3 / math.sqrt(mu)
    return np.linalg.norm(ff * rh + gg * vh)


@dataclass
class NonGrav:
    kind: int
    alpha: float
    r0: float
    m: float
    n: float
    k: float
    dt: float | None
    a1: float
    a2: float
    a3: float

    def words(self, hexf) -> str:
        dt = "nan" if self.dt is None else hexf(self.dt)
        return "ng=" + ",".join([str(self.kind), *(hexf(v) for v in (self.alpha, self.r0, self.m, self.n, self.k)),
                                 dt, *(hexf(v) for v in (self.a1, self.a2, self.a3))])


@dataclass
class Arc:
    mass_flow: bool
    isp: float
    direction: int  # 0 RTN angles, 1 along the velocity, 2 fixed vector
    angles: tuple[float, float]
    vector: tuple[float, float, float]
    reference: int  # NAIF id
    start: float
    end: float
    thrust: float
    mass: float
    sharpness: float

    def words(self, hexf) -> str:
        values = [int(self.mass_flow), self.isp, self.direction, *self.angles, *self.vector, self.reference,
                  self.start, self.end, self.thrust, self.mass, self.sharpness]
        return "arc=" + ",".join(str(v) if isinstance(v, int) else hexf(v) for v in values)


@dataclass
class Settings:
    origin: int | None = None
    excluded: list[int] = field(default_factory=list)
    non_grav: NonGrav | None = None
    arcs: list[Arc] = field(default_factory=list)
    corrections: list[tuple[float, float, float]] = field(default_factory=list)


def text_pck_gms(text: str) -> dict[int, float]:
    """The BODYn_GM values (km^3/s^2) of a text PCK's data blocks."""
    import re

    return {int(m.group(1)): float(m.group(2).replace("D", "E"))
            for m in re.finditer(r"BODY(\d+)_GM\s*=\s*\(\s*([-+0-9.DE]+)\s*\)", text)}


class ForceModel:
    def __init__(self, kernel, gm_km3_s2: dict[int, float], tier: int, frame: int, relativity: bool = True):
        self.kernel = kernel
        self.tier = tier
        self.frame = frame
        self.relativity = relativity
        self.gm = {b: gm_km3_s2[b] * GM_SCALE for b in [*TOP_LEVEL, 301]}
        self.gm_km3_s2 = gm_km3_s2
        sun = self.gm[10]
        self.hill = {10: math.inf, 301: MOON_DISTANCE * (self.gm[301] / (3 * self.gm[399])) ** (1 / 3)}
        for b in TOP_LEVEL[1:]:
            self.hill[b] = SEMI_MAJOR_AXIS[b] * (self.gm[b] / (3 * sun)) ** (1 / 3)

    def total_gm(self, body: int) -> float:
        return self.gm[body] + sum(self.gm[s] for s in SATELLITES.get(body, []))

    def states(self, mjd: float) -> dict[int, tuple[np.ndarray, np.ndarray]]:
        out = {}
        for body, chain in CHAINS.items():
            p, v = np.zeros(3), np.zeros(3)
            for target, center in chain:
                pk, vk = self.kernel[center, target].compute_and_differentiate(2400000.5, mjd)
                p += pk / AU_KM
                v += vk / AU_KM
            if self.frame == 1:
                p, v = ICRF_TO_ECLIPTIC @ p, ICRF_TO_ECLIPTIC @ v
            out[body] = (p, v)
        return out

    def attachment(self, body: int):
        """(pole, mu, radius AU, J_n, degree) of the body's attachment in this tier, or None."""
        degree = TIER_DEGREES[self.tier].get(body)
        if degree is None:
            return None
        if body == 399:
            # Without orientation data the Earth's field sits on the ICRF pole.
            js, radius, gm = EARTH_ZONALS
            pole = ICRF_TO_ECLIPTIC[:, 2] if self.frame == 1 else np.array([0.0, 0.0, 1.0])
            return pole, gm * GM_SCALE, radius / AU_KM, js, min(degree, max(js))
        if body in TEST_FIELDS:
            js, radius, gm = TEST_FIELDS[body]
            return None, gm * GM_SCALE, radius / AU_KM, js, min(degree, max(js))
        js, radius = ZONALS[body]
        x, icrf, ecl = POLES[body]
        pole = np.array([x, *(ecl if self.frame == 1 else icrf)])
        # The built-in fields carry the terms up to the tier's degree only.
        return pole, self.gm_km3_s2[body] * GM_SCALE, radius / AU_KM, js, degree

    def group_harmonic(self, body, states, r, o):
        """The group's own point mass, its field and its satellites' point masses."""
        d = r - (states[body][0] - o)
        acc = point_mass(self.gm[body], d)
        f = self.attachment(body)
        if f is not None:
            pole, mu, radius, js, degree = f
            if pole is None:
                raise NotImplementedError(f"body-model orientation of {body}")
            acc = acc + zonal_acceleration(d, pole, mu, radius, js, degree)
        for s in SATELLITES.get(body, []):
            acc = acc + point_mass(self.gm[s], r - (states[s][0] - o))
        return acc

    def perturber_gravity(self, body, states, r, o):
        """The pull of one top-level body on the small body at r from the origin at o.

        Positions relative to the origin are formed as r - (p - o): near the
        origin the small body's offset keeps its digits.
        """
        d = r - (states[body][0] - o)
        n = np.linalg.norm(d)
        hill = self.hill[body]
        pm = point_mass(self.total_gm(body), d)
        if body in SATELLITES:
            # The Moon is heavier than a hundredth of the Earth: never blended.
            return self.group_harmonic(body, states, r, o)
        if self.attachment(body) is None:
            return pm
        if math.isinf(hill) or n < hill:
            return self.group_harmonic(body, states, r, o)
        if n > 3 * hill:
            return pm
        s = (n - hill) / (2 * hill)
        w = (3 - 2 * s) * s * s
        return (1 - w) * self.group_harmonic(body, states, r, o) + w * pm

    def relativistic_sources(self, states):
        return [(self.total_gm(b), *states[b]) for b in TOP_LEVEL]

    def origin_acceleration(self, states, origin, excluded=()):
        """The origin body's acceleration: every other body once, its own GM at its own place."""
        o = states[origin][0]
        acc = np.zeros(3)
        for body in TOP_LEVEL:
            if body in excluded:
                continue
            for b in [body, *SATELLITES.get(body, [])]:
                if b != origin:
                    acc = acc + point_mass(self.gm[b], o - states[b][0])
        return acc

    def origin_relativity(self, states, origin):
        o, w = states[origin]
        others = [e for e in self.relativistic_sources(states) if np.sum((e[1] - o) ** 2) > TINY]
        return eih(o, w, others)

    def acceleration(self, settings: Settings, mjd: float, r, v) -> np.ndarray:
        states = self.states(mjd)
        r, v = np.asarray(r, float), np.asarray(v, float)
        origin = settings.origin if settings.origin in TOP_LEVEL else None
        o, w = states[origin] if origin is not None else (np.zeros(3), np.zeros(3))
        x, xd = r + o, v + w
        acc = np.zeros(3)
        if self.relativity:
            acc += eih(x, xd, self.relativistic_sources(states))
            if origin is not None:
                acc -= self.origin_relativity(states, origin)
        acc += self.non_grav(settings, states, x, xd)
        acc += self.thrust(settings, states, r, v, o, w, mjd)
        for body in TOP_LEVEL:
            if body not in settings.excluded:
                acc += self.perturber_gravity(body, states, r, o)
        if origin is not None:
            acc -= self.origin_acceleration(states, origin, settings.excluded)
        return acc

    def non_grav(self, settings, states, x, xd):
        ng = settings.non_grav
        if ng is None:
            return np.zeros(3)
        rh, vh = x - states[10][0], xd - states[10][1]
        d = np.linalg.norm(rh)
        if ng.kind == 1:
            return ng.a1 * ng.alpha * 2.2754480020817572e-7 * rh / d**3 if d >= TINY else np.zeros(3)
        h = np.cross(rh, vh)
        if d < TINY or np.linalg.norm(h) < TINY:
            return np.zeros(3)
        radial = rh / d
        normal = h / np.linalg.norm(h)
        transverse = np.cross(normal, radial)
        dist = d
        if ng.dt is not None and ng.dt != 0.0:
            delayed = delayed_distance(rh, vh, -ng.dt, self.gm[10])
            if delayed is not None:
                dist = delayed
        g = (dist / ng.r0) ** -ng.m
        if ng.k != 0.0:
            g *= (1 + (dist / ng.r0) ** ng.n) ** -ng.k
        return ng.alpha * g * (ng.a1 * radial + ng.a2 * transverse + ng.a3 * normal)

    def thrust(self, settings, states, r, v, o, w, mjd):
        total = np.zeros(3)
        for arc in settings.arcs:
            s = 0.5 * (math.tanh(arc.sharpness * (mjd - arc.start)) - math.tanh(arc.sharpness * (mjd - arc.end)))
            if s < 1e-15:
                continue
            mass = arc.mass
            if arc.mass_flow:
                burnt = min(max(mjd - arc.start, 0.0), arc.end - arc.start)
                mass = arc.mass - arc.thrust / (arc.isp * 9.80665) * 86400.0 * burnt
            if not mass > 0:
                continue
            if arc.reference in TOP_LEVEL:
                rb, vb = r - (states[arc.reference][0] - o), v - (states[arc.reference][1] - w)
            else:
                rb, vb = r, v
            e = np.zeros(3)
            if arc.direction == 0:
                h = np.cross(rb, vb)
                if np.linalg.norm(rb) >= TINY and np.linalg.norm(h) >= TINY:
                    radial, normal = rb / np.linalg.norm(rb), h / np.linalg.norm(h)
                    az, el = arc.angles
                    e = (math.cos(el) * math.cos(az) * radial + math.cos(el) * math.sin(az) * np.cross(normal, radial)
                         + math.sin(el) * normal)
            elif arc.direction == 1:
                if np.linalg.norm(vb) >= TINY:
                    e = vb / np.linalg.norm(vb)
            elif np.linalg.norm(arc.vector) >= TINY:
                e = np.asarray(arc.vector) / np.linalg.norm(arc.vector)
            # 1 m/s^2 in AU/day^2.
            total += s * arc.thrust / mass * (86400.0**2 / (AU_KM * 1000.0)) * e
        for arc, dv in zip(settings.arcs, settings.corrections):
            s = 0.5 * (math.tanh(arc.sharpness * (mjd - arc.start)) - math.tanh(arc.sharpness * (mjd - arc.end)))
            if s > 1e-15 and arc.end - arc.start > 1e-30:
                total += s / (arc.end - arc.start) * np.asarray(dv)
        return total
