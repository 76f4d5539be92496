"""The Monte Carlo reference of the README's Apophis encounter with a loose
covariance, computed apart from the engine: the figures that
tests/test_target_plane_probabilities.py (`test_the_readme_encounter_with_a_loose_covariance`)
holds the engine's answers to.

Run from the repository root (no build needed; about 15 minutes on one idle
core, 30 on a loaded machine):
    .venv/bin/python bench/apophis_reference_mc.py [samples] [seed]
It draws `samples` (default 2,000,000) initial states from the README's
covariance of (99942) Apophis scaled by 3000^2 and 2000^2. The flight is
barycentric in ICRF axes, with scipy's DOP853 (relative tolerance 1e-11) to
2.6 hours before the 2029 pass, some 70,000 km out:
- the Sun, the planets' barycentres, the Earth and the Moon as point masses,
  their states from DE421 through jplephem and their GMs from the test GM
  kernel (tests/references.py), the engine's data directory's constants;
- the Sun's first post-Newtonian term;
- the orbit's non-gravitational A1 (radial) and A2 (transverse) over r^2.
The Sun's J2 of the engine's basic tier (2e-7) moves an orbit at 1 AU by
metres over the run and is left out. A sample hits the Earth when the
periapsis of its geocentric two-body conic lies below 6378.137 km (the last
2.6 hours bend it by far less than a kilometre).
Only the draws that can hit are flown: the linear map of the nominal's
flight (central differences) gives each draw's periapsis, and every draw
below 4 Earth radii (3000^2) or 3 (2000^2) is flown; the map errs by up to
1.6 and 1 radii there. The screen is checked where it is weakest: the 3,000
draws nearest outside it are flown too and must not hit. It prints, for
each scale, the hit fraction with its binomial standard error, and the
nominal's |B| (the engine's README prints 48,300.8 km); with the defaults
(seed 1):
    nominal |B| 48,300.5 km
    scale 3000: P(impact) 0.020251 +- 0.000100 (40,503 hits among 447,690
      draws flown; none among the 3,000 outside, at 3.92 R and more)
    scale 2000: P(impact) 0.001163 +- 0.000024 (2,326 hits among 88,396;
      none outside, at 3.03 R and more)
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
# Earth radii, per scale: the draws whose periapsis through the linear map
# lies below it are run by N-body (the map's error grows with the spread).
SCREEN = {3000.0: 4.0, 2000.0: 3.0}
CHECKED_OUTSIDE = 3000  # draws just outside the screen also run by N-body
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
    samples = int(sys.argv[1]) if len(sys.argv) > 1 else 2000000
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

    earth_p, earth_v = state_of(399, END)
    mu_earth = gm[399]

    def fly(start: np.ndarray) -> tuple[np.ndarray, int]:
        """Geocentric states at END of barycentric starts (rows)."""
        flight = solve_ivp(derivative, (0.0, END - EPOCH), start.ravel(), method="DOP853", rtol=1e-11,
                           atol=1e-15, t_eval=[END - EPOCH])
        x = flight.y[:, -1].reshape(-1, 6)
        return x - np.concatenate([earth_p, earth_v]), flight.nfev

    def conic(x: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Periapsis distance (km) of geocentric two-body conics, with h^2
        and the energy (AU and days)."""
        rho, u = x[:, :3], x[:, 3:]
        h2 = np.sum(np.cross(rho, u) ** 2, axis=1)
        energy = 0.5 * np.sum(u * u, axis=1) - mu_earth / np.linalg.norm(rho, axis=1)
        e = np.sqrt(np.maximum(1.0 + 2.0 * energy * h2 / mu_earth**2, 0.0))
        return h2 / (mu_earth * (1.0 + e)) * AU_KM, h2, energy

    sun_p, sun_v = state_of(10, EPOCH)
    mean = STATE + np.concatenate([sun_p, sun_v])
    # The linear map from the start to END, by central differences over the
    # README's own 1-sigma (the spreads below are thousands of times wider).
    step = np.sqrt(np.diag(COVARIANCE))
    probes = np.vstack([mean] + [mean + sign * step[k] * np.eye(6)[k] for k in range(6) for sign in (1.0, -1.0)])
    mapped, _ = fly(probes)
    nominal = mapped[0]
    jacobian = np.column_stack([(mapped[1 + 2 * k] - mapped[2 + 2 * k]) / (2.0 * step[k]) for k in range(6)])
    _, h2, energy = conic(nominal[None, :])
    print(f"nominal |B| {math.sqrt(h2[0] / (2.0 * energy[0])) * AU_KM:,.1f} km", flush=True)
    rng = np.random.default_rng(seed)
    for scale in (3000.0, 2000.0):
        draws = rng.multivariate_normal(mean, COVARIANCE * scale**2, size=samples, method="cholesky")
        q_linear, *_ = conic(nominal + (draws - mean) @ jacobian.T)
        near = q_linear < SCREEN[scale] * EARTH_RADIUS_KM
        flown, evaluations = fly(draws[near])
        q_near, *_ = conic(flown)
        hits = int(np.sum(q_near < EARTH_RADIUS_KM))
        # The screen checked where it is weakest: the draws just outside it.
        outside = np.flatnonzero(~near)
        edge = outside[np.argsort(q_linear[outside])[:CHECKED_OUTSIDE]]
        q_edge, *_ = conic(fly(draws[edge])[0])
        p = hits / samples
        print(f"scale {scale:g}: {samples} samples, P(impact) {p:.6f} +- {math.sqrt(p * (1 - p) / samples):.6f}"
              f" ({hits} hits among the {int(near.sum())} draws the linear map puts within {SCREEN[scale]:g} R,"
              f" periapsis from the linear map within {np.max(np.abs(q_near - q_linear[near])):.1f} km of the"
              f" N-body one there; {int(np.sum(q_edge < EARTH_RADIUS_KM))} hits among the {edge.size} draws"
              f" nearest outside, whose periapses are {q_edge.min() / EARTH_RADIUS_KM:.2f} R and more;"
              f" {evaluations} evaluations)", flush=True)


if __name__ == "__main__":
    main()
