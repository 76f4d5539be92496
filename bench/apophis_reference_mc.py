"""The Monte Carlo reference of the README's Apophis encounter with a loose
covariance, computed apart from the engine: the figures that
tests/test_target_plane_probabilities.py (`test_the_readme_encounter_with_a_loose_covariance`)
holds the engine's answers to.

Run from the repository root (no build needed; about 15 minutes on one core):
    .venv/bin/python bench/apophis_reference_mc.py [samples] [seed]
It draws `samples` (default 100,000) initial states from the README's
covariance of (99942) Apophis scaled by 3000^2 and 2000^2 and integrates all
of them at once, barycentric in ICRF axes, with scipy's DOP853 (relative
tolerance 1e-11) to 2.6 hours before the 2029 pass, some 70,000 km out:
- the Sun, the planets' barycentres, the Earth and the Moon as point masses,
  their states from DE421 through jplephem and their GMs from the test GM
  kernel (tests/references.py), the engine's data directory's constants;
- the Sun's first post-Newtonian term;
- the orbit's non-gravitational A1 (radial) and A2 (transverse) over r^2.
The Sun's J2 of the engine's basic tier (2e-7) moves an orbit at 1 AU by
metres over the run and is left out. Each sample then hits the Earth when
the periapsis of its geocentric two-body conic lies below 6378.137 km (the
last 2.6 hours bend it by far less than a kilometre). It prints the hit
fraction and its binomial standard error for each scale, and the nominal's
|B| (the engine's README prints 48,300.8 km); with the defaults (seed 1):
    scale 3000: P(impact) 0.02047 +- 0.00045, nominal |B| 48,300.5 km
    scale 2000: P(impact) 0.00087 +- 0.00009
"""

from __future__ import annotations

import math
import sys
from pathlib import Path

import numpy as np
from jplephem.spk import SPK
from scipy.integrate import solve_ivp

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from references import TEXT_PCK_GM, de421_path  # noqa: E402

AU_KM = 149597870.7
DAY_S = 86400.0
C_AU_DAY = 299792.458 * DAY_S / AU_KM
EPOCH = 62138.0359989386  # MJD TDB, the README's
STATE = np.array([-5.5946538550488512e-1, 8.5647564757574512e-1, 3.0415066217102493e-1,
                  -1.3818324735921638e-2, -6.0088275597939191e-3, -2.5805044631309632e-3])  # heliocentric ICRF
COVARIANCE = np.diag([1e-16] * 3 + [1e-20] * 3)  # the README's 1-sigma squared (AU, AU/day)
A1, A2 = 4.999999873689e-13, -2.901085508711e-14  # AU/day^2 at 1 AU
END = 62239.8  # MJD TDB, 2.6 hours before the closest approach
EARTH_RADIUS_KM = 6378.137
# (kernel centre, target) chains to the barycentre, and the GM kernel's id.
BODIES = {10: [(0, 10)], 1: [(0, 1)], 2: [(0, 2)], 399: [(0, 3), (3, 399)], 301: [(0, 3), (3, 301)],
          4: [(0, 4)], 5: [(0, 5)], 6: [(0, 6)], 7: [(0, 7)], 8: [(0, 8)], 9: [(0, 9)]}


def gm_au() -> dict[int, float]:
    """The test GM kernel's values, AU^3/day^2."""
    out = {}
    for line in TEXT_PCK_GM.splitlines():
        if line.strip().startswith("BODY") and line.split("=")[0].strip().endswith("_GM"):
            body = int(line.split("BODY")[1].split("_")[0])
            value = float(line.split("(")[1].split(")")[0].replace("D", "e"))
            out[body] = value * DAY_S**2 / AU_KM**3
    return out


def main() -> None:
    samples = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    gm = gm_au()
    kernel = SPK.open(str(de421_path()))

    def state_of(body: int, mjd: float) -> tuple[np.ndarray, np.ndarray]:
        p, v = np.zeros(3), np.zeros(3)
        for centre, target in BODIES[body]:
            dp, dv = kernel[centre, target].compute_and_differentiate(2400000.5, mjd)
            p, v = p + dp, v + dv  # km, km/day
        return p / AU_KM, v / AU_KM

    def derivative(t: float, y: np.ndarray) -> np.ndarray:
        x = y.reshape(-1, 6)
        r, v = x[:, :3], x[:, 3:]
        a = np.zeros_like(r)
        for body in BODIES:
            p, pv = state_of(body, EPOCH + t)
            d = r - p
            n = np.linalg.norm(d, axis=1)[:, None]
            a -= gm[body] * d / n**3
            if body == 10:
                # Heliocentric: the Sun's post-Newtonian term and the orbit's
                # non-gravitational push.
                u = v - pv
                mu = gm[10]
                a += mu / (C_AU_DAY**2 * n**3) * ((4.0 * mu / n - np.sum(u * u, axis=1)[:, None]) * d +
                                                  4.0 * np.sum(d * u, axis=1)[:, None] * u)
                radial = d / n
                h = np.cross(d, u)
                transverse = np.cross(h / np.linalg.norm(h, axis=1)[:, None], radial)
                a += (A1 * radial + A2 * transverse) / n**2
        return np.hstack([v, a]).ravel()

    sun_p, sun_v = state_of(10, EPOCH)
    mean = STATE + np.concatenate([sun_p, sun_v])
    rng = np.random.default_rng(seed)
    mu_earth = gm[399]
    for scale in (3000.0, 2000.0):
        draws = rng.multivariate_normal(mean, COVARIANCE * scale**2, size=samples, method="cholesky")
        start = np.vstack([mean, draws])  # the nominal first
        flight = solve_ivp(derivative, (0.0, END - EPOCH), start.ravel(), method="DOP853", rtol=1e-11,
                           atol=1e-15, t_eval=[END - EPOCH])
        x = flight.y[:, -1].reshape(-1, 6)
        earth_p, earth_v = state_of(399, END)
        rho, u = x[:, :3] - earth_p, x[:, 3:] - earth_v
        h2 = np.sum(np.cross(rho, u) ** 2, axis=1)
        r = np.linalg.norm(rho, axis=1)
        energy = 0.5 * np.sum(u * u, axis=1) - mu_earth / r
        e = np.sqrt(1.0 + 2.0 * energy * h2 / mu_earth**2)
        q_km = h2 / (mu_earth * (1.0 + e)) * AU_KM
        approaching = np.sum(rho * u, axis=1) < 0.0
        v_inf = np.sqrt(2.0 * energy)
        b_km = np.sqrt(h2) / v_inf * AU_KM
        p = float(np.mean(q_km[1:] < EARTH_RADIUS_KM))
        print(f"scale {scale:g}: {samples} samples, P(impact) {p:.5f} +- {math.sqrt(p * (1 - p) / samples):.5f}"
              f" (nominal |B| {b_km[0]:,.1f} km, all approaching: {bool(approaching.all())},"
              f" nearest {r.min() * AU_KM:,.0f} km, {flight.nfev} evaluations)")


if __name__ == "__main__":
    main()
