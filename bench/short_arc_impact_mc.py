"""The Monte Carlo references of impact probabilities on fitted short arcs,
computed apart from the engine: the figures that
tests/test_short_arc_impacts.py holds the engine's answers to.

Run from the repository root with the build's module (a few minutes a case
on one core):
    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python bench/short_arc_impact_mc.py [samples [name ...]]
For each object (CASES below, or those named) it makes the
astrometry, fits it with the module's `_determine` (default configuration),
and writes the fitted orbit, its covariance and the reference probability of
an Earth impact at both tiers into tests/cases/short_arc_impacts.json (other
objects' entries stay).

The reference is a Monte Carlo of the fitted Gaussian, screened by a linear
map: x = m + L z with z standard normal in six dimensions. The target-plane
point of the two-body conic about the Earth a third of a day before the
pass (where the Sun's and the Moon's tides move it by tens of km) is
linearised where the line of variations comes nearest the Earth (z*, by a
search along the weakest direction); with that affine map the draws split
by whether it puts them within the screen, a disc of 1.5 focused radii
(wider for a line that bends across itself within it).
Draws inside it are drawn exactly (two of the six whitened coordinates from
the screen's part of their Gaussian, by quadrature and inverse sampling,
the other four free), integrated by encounter_truth.NBody (DOP853,
relative tolerance 1e-10) through the pass, and hit when their least
distance is below 6378.137 km. P(impact) = P(screen) x hit fraction, its
standard error P(screen) sqrt(f (1 - f) / n). Draws between one and two
screen radii of the affine map check the screen: none of them may hit.
The standard tier's reference adds the Earth's J2 to J4.
"""

from __future__ import annotations

import json
import math
import sys
import tempfile
from pathlib import Path

import numpy as np
from scipy.special import ndtr, ndtri

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from encounter_truth import AU_KM, DAY_S, EARTH_RADIUS_KM, NBody, conic_points  # noqa: E402
import short_arc_scene as scene  # noqa: E402

OUT = ROOT / "tests" / "cases" / "short_arc_impacts.json"


def conic_b(model, states, t0, t_stop, axes=None):
    """Target-plane points (km, in fixed T and R axes) and times of
    periapsis (MJD TDB) of the two-body conics at t_stop."""
    mu = model.gm[399] * AU_KM**3 / DAY_S**2
    x = model.states_at(states, t0, t_stop)
    rel = (x - model.earth(t_stop)) * np.array([AU_KM] * 3 + [AU_KM / DAY_S] * 3)
    b, s, to_p = conic_points(rel, mu)
    if axes is None:
        t_axis = np.cross(s[0], [0.0, 0.0, 1.0])
        t_axis /= np.linalg.norm(t_axis)
        axes = np.array([t_axis, np.cross(s[0], t_axis)])
    v_inf2 = np.sum(rel[:, 3:] ** 2, axis=1) - 2.0 * mu / np.linalg.norm(rel[:, :3], axis=1)
    return b @ axes.T, t_stop + to_p / DAY_S, axes, v_inf2


def jacobian(model, m, chol, z, t0, t_stop, axes, h=1e-4):
    zs = [z] + [z + h * e for e in np.eye(6)] + [z - h * e for e in np.eye(6)]
    b, *_ = conic_b(model, np.array([m + chol @ q for q in zs]), t0, t_stop, axes)
    return b[0], (b[1:7] - b[7:13]).T / (2.0 * h)


def reference(model, m, chol, t0, t_pass, samples, rng, screen_radii=1.5, half=None, hit_test=None):
    """P(impact) of the Gaussian m + chol z, its standard error, and the
    screen's figures. `half` (days) is the half-width of the window about
    the pass in which the draws' least distances are sought (by default
    0.1 day per screen radius). `hit_test(states, t0, window)`, when given,
    tells which draws hit in place of the model's least distances (the same
    screen and draws read by another integrator)."""
    model.tabulate(t0, t_pass + 3.0)
    t_stop = t_pass - 2.0
    _, _, axes, _ = conic_b(model, m[None], t0, t_stop)
    # The line of variations nearest the Earth: Newton's steps along the
    # weakest direction of the linear map on the conic point's component
    # along the line, then again with the conic read a third of a day
    # before that point's pass.
    z_star = np.zeros(6)
    for _ in range(2):
        b, jac = jacobian(model, m, chol, z_star, t0, t_stop, axes)
        u, sig, vt = np.linalg.svd(jac)
        lov, e_line = vt[0], u[:, 0]
        for _ in range(12):
            h = 100.0 / sig[0]  # 100 km along the line
            zs = np.array([z_star, z_star + h * lov, z_star - h * lov])
            b, t_p, _, _ = conic_b(model, m + zs @ chol.T, t0, t_stop, axes)
            slope = (b[1] - b[2]) @ e_line / (2.0 * h)
            step = -(b[0] @ e_line) / slope
            z_star = z_star + step * lov
            if abs(step * slope) < 1.0:  # km
                break
        t_stop = t_p[0] - 1.0 / 3.0
    b_star, jac = jacobian(model, m, chol, z_star, t0, t_stop, axes)
    _, _, _, v_inf2 = conic_b(model, (m + chol @ z_star)[None], t0, t_stop, axes)
    r_eff = EARTH_RADIUS_KM * math.sqrt(1.0 + 2.0 * model.gm[399] * AU_KM**3 / DAY_S**2 /
                                        (EARTH_RADIUS_KM * v_inf2[0]))
    u, sig, vt = np.linalg.svd(jac, full_matrices=False)
    c = u.T @ (b_star - jac @ z_star)  # affine point of z = 0 in the rotated plane

    def disc(radius, n_theta=20001):
        """theta grid, the density of y1 over it and the y2 limits: b'1 =
        radius sin(theta), |b'2| < radius cos(theta)."""
        theta = np.linspace(-math.pi / 2, math.pi / 2, n_theta)
        y1 = (radius * np.sin(theta) - c[0]) / sig[0]
        lo, hi = (-radius * np.cos(theta) - c[1]) / sig[1], (radius * np.cos(theta) - c[1]) / sig[1]
        mass = np.where(lo + hi < 0.0, ndtr(hi) - ndtr(lo), ndtr(-lo) - ndtr(-hi))
        dens = np.exp(-0.5 * y1**2) / math.sqrt(2 * math.pi) * mass * radius * np.cos(theta) / sig[0]
        return theta, dens, y1, lo, hi

    def measure(radius):
        theta, dens, *_ = disc(radius)
        return float(np.trapezoid(dens, theta))

    def draw(radius, n, inner=0.0):
        theta, dens, y1, lo, hi = disc(radius)
        cdf = np.concatenate([[0.0], np.cumsum((dens[1:] + dens[:-1]) / 2 * np.diff(theta))])
        out = []
        while sum(len(o) for o in out) < n:
            k = np.searchsorted(cdf, rng.uniform(0, cdf[-1], n)) - 1
            k = np.clip(k, 0, len(theta) - 2)
            f = rng.uniform(size=n)
            th = theta[k] + f * (theta[k + 1] - theta[k])
            a1 = np.interp(th, theta, y1)
            l2, h2 = np.interp(th, theta, lo), np.interp(th, theta, hi)
            # Truncated normal between l2 and h2, from the nearer tail.
            g = rng.uniform(size=n)
            upper = l2 + h2 > 0.0
            a2 = np.where(upper, -ndtri(ndtr(-l2) - g * (ndtr(-l2) - ndtr(-h2))),
                          ndtri(ndtr(l2) + g * (ndtr(h2) - ndtr(l2))))
            y = np.stack([a1, a2], axis=1)
            bp = c + y * sig
            keep = np.linalg.norm(bp, axis=1) >= inner
            free = rng.normal(size=(n, 6))
            z = y @ vt + free - (free @ vt.T) @ vt
            out.append(z[keep])
        return np.concatenate(out)[:n]

    screen = screen_radii * r_eff
    p_screen = measure(screen)
    z_in = draw(screen, samples)
    z_band = draw(2.0 * screen, samples // 4, inner=screen)
    p_band = measure(2.0 * screen) - p_screen
    if half is None:
        half = 0.15 * screen_radii / 1.5  # days: the draws' periapses lie within two thirds of it
    window = (t_stop + 1.0 / 3.0 - half, t_stop + 1.0 / 3.0 + half)
    states = m + np.concatenate([z_in, z_band]) @ chol.T
    _, t_periapsis, _, _ = conic_b(model, states, t0, t_stop, axes)
    assert np.all((t_periapsis > window[0] + half / 3.0) & (t_periapsis < window[1] - half / 3.0)), \
        (t_periapsis.min() - t_stop, t_periapsis.max() - t_stop)
    if hit_test is None:
        hit = model.least_distances(states, t0, *window, chunk=1000) < EARTH_RADIUS_KM
    else:
        hit = hit_test(states, t0, window)
    hits = int(np.sum(hit[:samples]))
    band_hits = int(np.sum(hit[samples:]))
    f = hits / samples
    p = p_screen * f
    return dict(p=p, se=p_screen * math.sqrt(max(f * (1 - f), 1.0 / samples) / samples), samples=samples, hits=hits,
                p_screen=p_screen, screen_km=screen, band_samples=len(z_band), band_hits=band_hits, p_band=p_band,
                r_eff_km=r_eff, lov_sigmas=float(z_star @ lov), line_km=float(sig[0]), width_km=float(sig[1]))


# name, pass (MJD TDB), v_inf (km/s), direction, offset (km), its angle (deg), nights
CASES = [
    scene.ShortArc("slow_far", 60660.0, 6.0, (0.0, 0.5, -0.5), 3000.0, 120.0, (60110.2, 60116.2, 60123.2, 60130.2)),
    scene.ShortArc("fast", 60600.0, 12.0, (-0.25, -0.75, 1.0), 3000.0, 200.0, (60235.2, 60240.2, 60245.2)),
    # slow_far moved 3.3 and 3.6 of its sigmas along its line of variations
    # (113,500 km a sigma, 92.9 degrees from the pole's projection): the
    # Earth lies 4.4 and 4.7 sigmas from the fitted mean, p near 1e-5 and
    # 1e-6. The nominal still passes 4e5 km out, within the Earth's
    # close-approach zone (three Hill radii, 4.5e6 km): the engine's records
    # are those of the nominal's close approaches.
    scene.ShortArc("slow_far_1e5", 60660.0, 6.0, (0.0, 0.5, -0.5), 378054.8, 92.9456,
                   (60110.2, 60116.2, 60123.2, 60130.2)),
    scene.ShortArc("slow_far_1e6", 60660.0, 6.0, (0.0, 0.5, -0.5), 409734.2, 92.9295,
                   (60110.2, 60116.2, 60123.2, 60130.2)),
]

# The fitted Gaussian of a case above with its covariance scaled (the same
# line of variations, longer and wider): the nonlinearity index of the fast
# arc's pass goes from 13 to 39 (x 9), 131 (x 100), where the line bends
# across itself by hundreds of its widths over a sigma of its length (at
# x 100 by a focused radius within the usual screen: its screen is 4 radii),
# and 262 (x 400, its screen 8 radii, where 7 % of the screened draws hit:
# its reference takes 20,000 draws a tier for a standard error of 2.6 %).
# The test fits the base case's observations and scales the fit's covariance.
SCALED = {"fast_x9": ("fast", 9.0, 1.5), "fast_x100": ("fast", 100.0, 4.0), "fast_x400": ("fast", 400.0, 8.0)}


def scaled_case(name: str, samples: int) -> None:
    base, scale, screen_radii = SCALED[name]
    results = json.loads(OUT.read_text())
    record = {k: results[base][k] for k in ("rows", "epoch", "mean", "covariance", "t_pass")}
    record["covariance_scale"] = scale
    m = np.array([float.fromhex(x) for x in record["mean"]])
    cov = scale * np.array([float.fromhex(x) for x in record["covariance"]]).reshape(6, 6)
    chol = np.linalg.cholesky(cov)
    for tier, model in (("basic", NBody(False)), ("standard", NBody(True))):
        rng = np.random.default_rng(7)
        ref = reference(model, m, chol, record["epoch"], record["t_pass"], samples, rng, screen_radii)
        print(f"{name} {tier}: {json.dumps(ref)}", flush=True)
        record[tier] = ref
    results = json.loads(OUT.read_text())
    results[name] = record
    OUT.write_text(json.dumps(results, indent=1) + "\n")


def main() -> None:
    samples = int(sys.argv[1]) if len(sys.argv) > 1 else 4000
    names = sys.argv[2:] or [case.name for case in CASES] + list(SCALED)
    for name in (n for n in names if n in SCALED):
        scaled_case(name, samples)
    names = [n for n in names if n not in SCALED]
    if not names:
        return
    import vornalis_module
    from od_module_child import Observations

    tmp = Path(tempfile.mkdtemp(prefix="short_arc_"))
    data = scene.data_directory(tmp)
    import os

    os.environ["XDG_CACHE_HOME"] = str(tmp / "cache")
    rs = vornalis_module.load()
    rs._initialize(data_dir=str(data))
    basic, standard = NBody(False), NBody(True)
    for case in (c for c in CASES if c.name in names):
        start = scene.approach_state(basic, case)
        first, last = case.nights[0], case.nights[-1] + 1.0
        path = scene.integrate(basic, start, case.t_pass - 1.0, first, last)
        rows = scene.observe(basic, path, case, tmp)
        fit = rs._determine(Observations(rows).dict, {})
        m, cov, epoch = scene.fitted_gaussian(fit)
        chol = np.linalg.cholesky(cov)
        earth = basic.earth(epoch)
        print(f"{case.name}: fit at {epoch:.4f}, {np.linalg.norm(m[:3] - earth[:3]):.3f} AU from the Earth, "
              f"sigmas {np.sqrt(np.linalg.eigvalsh(cov[:3, :3])) * AU_KM} km", flush=True)
        record = dict(rows=rows, epoch=epoch, mean=[float(x).hex() for x in m],
                      covariance=[float(x).hex() for x in cov.ravel()], t_pass=case.t_pass)
        for tier, model in (("basic", basic), ("standard", standard)):
            rng = np.random.default_rng(7)
            ref = reference(model, m, chol, epoch, case.t_pass, samples, rng)
            print(f"  {tier}: {json.dumps(ref)}", flush=True)
            record[tier] = ref
        results = json.loads(OUT.read_text()) if OUT.exists() else {}
        results[case.name] = record
        OUT.write_text(json.dumps(results, indent=1) + "\n")


if __name__ == "__main__":
    main()
