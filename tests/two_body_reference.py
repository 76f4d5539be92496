"""Shared helpers of the two-body and element-conversion cross-checks.

`exact_propagation` is an independent 45-digit reference: the universal-variable
Kepler equation solved with mpmath from the same binary start state, so that it
differs from any double-precision propagator only by that propagator's own
rounding. It arbitrates where CSPICE's `prop2b` and the engine disagree.
"""

from __future__ import annotations

import mpmath as mp
import numpy as np

from references import run_probe

MU_SUN = 0.00029591220828411956  # AU^3/day^2

_DPS = 45


def _stumpff_c2_c3(psi):
    if abs(psi) < mp.mpf("1e-3"):
        c2 = mp.fsum((-psi) ** j / mp.factorial(2 + 2 * j) for j in range(25))
        c3 = mp.fsum((-psi) ** j / mp.factorial(3 + 2 * j) for j in range(25))
        return c2, c3
    if psi > 0:
        s = mp.sqrt(psi)
        return (1 - mp.cos(s)) / psi, (s - mp.sin(s)) / s**3
    s = mp.sqrt(-psi)
    return (mp.cosh(s) - 1) / (-psi), (mp.sinh(s) - s) / s**3


def exact_stumpff(psi: float) -> list[float]:
    """c0..c5 at the binary value psi, from their series or closed forms at 45 digits."""
    with mp.workdps(_DPS):
        x = mp.mpf(psi)
        if abs(x) < 1:
            return [float(mp.fsum((-x) ** j / mp.factorial(k + 2 * j) for j in range(40))) for k in range(6)]
        if x > 0:
            s = mp.sqrt(x)
            c = [mp.cos(s), mp.sin(s) / s]
        else:
            s = mp.sqrt(-x)
            c = [mp.cosh(s), mp.sinh(s) / s]
        for k in range(4):
            c.append((1 / mp.factorial(k) - c[k]) / x)
        return [float(v) for v in c]


def exact_propagation(state, dt: float, mu: float) -> np.ndarray:
    """Position and velocity after dt days, solved at 45 significant digits."""
    with mp.workdps(_DPS):
        r = [mp.mpf(float(x)) for x in state[:3]]
        v = [mp.mpf(float(x)) for x in state[3:]]
        dt = mp.mpf(dt)
        mu = mp.mpf(mu)
        sqrt_mu = mp.sqrt(mu)
        r0 = mp.sqrt(mp.fsum(x * x for x in r))
        sigma = mp.fsum(a * b for a, b in zip(r, v)) / sqrt_mu
        alpha = 2 / r0 - mp.fsum(x * x for x in v) / mu
        # A bracketing-free start that converges for every conic: Newton with
        # steps limited to a factor of two in chi, from the mean anomaly (an
        # ellipse) or from asinh of it, close to the hyperbolic anomaly far out
        # (a hyperbola; the linear estimate there would leave Newton a walk of
        # one unit of anomaly per step).
        if alpha > 0:
            chi = sqrt_mu * dt * alpha
        else:
            chi = mp.asinh(sqrt_mu * dt * (-alpha) ** mp.mpf(1.5)) / mp.sqrt(-alpha)
        for _ in range(5000):
            psi = alpha * chi * chi
            c2, c3 = _stumpff_c2_c3(psi)
            f = r0 * chi + sigma * chi**2 * c2 + (1 - alpha * r0) * chi**3 * c3 - sqrt_mu * dt
            fp = (1 - alpha * r0) * chi**2 * c2 + sigma * chi * (1 - psi * c3) + r0
            step = f / fp
            if abs(step) > abs(chi) and chi != 0:
                step = mp.sign(step) * abs(chi) / 2
            chi -= step
            if abs(step) < mp.mpf(10) ** (-_DPS + 6) * (1 + abs(chi)):
                break
        else:
            raise RuntimeError("reference Kepler solve did not converge")
        psi = alpha * chi * chi
        c2, c3 = _stumpff_c2_c3(psi)
        f = 1 - chi**2 * c2 / r0
        g = dt - chi**3 * c3 / sqrt_mu
        rn = [f * a + g * b for a, b in zip(r, v)]
        rr = mp.sqrt(mp.fsum(x * x for x in rn))
        fdot = sqrt_mu / (rr * r0) * (alpha * chi**3 * c3 - chi)
        gdot = 1 - chi**2 * c2 / rr
        vn = [fdot * a + gdot * b for a, b in zip(r, v)]
        return np.array([float(x) for x in rn + vn])


def fmt(values) -> str:
    return " ".join(repr(float(x)) for x in values)


def parse(line: str) -> tuple[str, np.ndarray]:
    tokens = line.split()
    return tokens[0], np.array([float(x) for x in tokens[1:]])


def propagate(states, spans, mu: float = MU_SUN, jets: bool = False) -> list[tuple[str, np.ndarray]]:
    """The engine's propagation of each state by its span: ("ok", 6 values [+ 36 STM]) or ("fail", [chi])."""
    cmd = "stm" if jets else "prop"
    lines = [f"{cmd} {fmt(s)} {float(dt)!r} {mu!r}" for s, dt in zip(states, spans)]
    return [parse(a) for a in run_probe("two_body_probe", lines)]


def relative_state_error(x, ref) -> float:
    """The larger of the relative position and velocity differences."""
    x = np.asarray(x, float)
    ref = np.asarray(ref, float)
    return max(np.linalg.norm(x[:3] - ref[:3]) / np.linalg.norm(ref[:3]),
               np.linalg.norm(x[3:] - ref[3:]) / np.linalg.norm(ref[3:]))


def _exact_cometary(r, v, mu):
    """q, e, i, raan, ap and the days since the nearest perihelion, at the working precision."""
    h = [r[1] * v[2] - r[2] * v[1], r[2] * v[0] - r[0] * v[2], r[0] * v[1] - r[1] * v[0]]
    rn = mp.sqrt(mp.fsum(x * x for x in r))
    v2 = mp.fsum(x * x for x in v)
    rv = mp.fsum(a * b for a, b in zip(r, v))
    ev = [((v2 - mu / rn) * a - rv * b) / mu for a, b in zip(r, v)]
    e = mp.sqrt(mp.fsum(x * x for x in ev))
    hn = mp.sqrt(mp.fsum(x * x for x in h))
    node = [-h[1], h[0], mp.mpf(0)]
    q = hn * hn / (mu * (1 + e))
    i = mp.acos(h[2] / hn)
    raan = mp.atan2(node[1], node[0]) % (2 * mp.pi)
    # ap from n to e_vec about h, and nu from e_vec to r about h.
    ap = mp.atan2(mp.fsum(a * b for a, b in zip(h, _cross(node, ev))) / hn, mp.fsum(a * b for a, b in zip(node, ev)))
    nu = mp.atan2(mp.fsum(a * b for a, b in zip(h, _cross(ev, r))) / hn, mp.fsum(a * b for a, b in zip(ev, r)))
    d = mp.tan(nu / 2)
    if e < 1:
        ea = 2 * mp.atan(mp.sqrt((1 - e) / (1 + e)) * d)
        t = (ea - e * mp.sin(ea)) * mp.sqrt((q / (1 - e)) ** 3 / mu)
    elif e > 1:
        ha = 2 * mp.atanh(mp.sqrt((e - 1) / (e + 1)) * d)
        t = (e * mp.sinh(ha) - ha) * mp.sqrt((q / (e - 1)) ** 3 / mu)
    else:  # Barker's equation
        t = mp.sqrt(2 * q**3 / mu) * (d + d**3 / 3)
    return [q, e, i, raan, ap % (2 * mp.pi), t]


def _exact_keplerian(r, v, mu):
    """a, e, i, raan, ap and the mean anomaly from the nearest perihelion, at the working precision."""
    q, e, i, raan, ap, t = _exact_cometary(r, v, mu)
    a = q / (1 - e)
    return [a, e, i, raan, ap, t * mp.sqrt(mu / abs(a) ** 3)]


def _cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def exact_cometary(state, mu: float, dps: int = 60, keplerian: bool = False):
    """Cometary elements of the binary state, tp as days since the nearest
    perihelion (tp = epoch - t), at `dps` digits, with their partials by central
    differences of the same (steps of 1e-20 of |r| or |v|) and each element's
    norm-wise conditioning: sum_j |d element / d x_j| s_j, s_j = |r| for a
    position, |v| for a velocity. Returns (values, partials 6x6, conditioning),
    as floats. `keplerian`: the Keplerian elements instead, ma from the
    nearest perihelion."""
    elements = _exact_keplerian if keplerian else _exact_cometary
    with mp.workdps(dps):
        x = [mp.mpf(float(c)) for c in state]
        mu = mp.mpf(mu)
        scales = [mp.sqrt(mp.fsum(c * c for c in x[:3]))] * 3 + [mp.sqrt(mp.fsum(c * c for c in x[3:]))] * 3
        base = elements(x[:3], x[3:], mu)
        partials = np.zeros((6, 6))
        cond = np.zeros(6)
        for j in range(6):
            step = scales[j] * mp.mpf("1e-20")
            plus, minus = list(x), list(x)
            plus[j] += step
            minus[j] -= step
            up, down = elements(plus[:3], plus[3:], mu), elements(minus[:3], minus[3:], mu)
            for k in range(6):
                diff = up[k] - down[k]
                if k in (3, 4):  # angles across 0 / 2 pi
                    diff = (diff + mp.pi) % (2 * mp.pi) - mp.pi
                dk = diff / (2 * step)
                partials[k, j] = float(dk)
                cond[k] += float(abs(dk) * scales[j])
        return np.array([float(c) for c in base]), partials, cond
