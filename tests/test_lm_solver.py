"""The Levenberg-Marquardt loop against scipy, through `fit_probe`.

One function is written twice: a heliocentric Kepler orbit seen without light
time from an observer on a circular path, giving RA cos(dec) and Dec residuals
whitened by sigma; in the probe on the engine's `propagate_two_body_jet1`
(whose jets give the partials), here in numpy (f and g from the eccentric
anomaly). Nine parameters add three terms linear in the added parameters.
scipy's `least_squares` (MINPACK's 'lm', a numerical Jacobian) is the
reference for the minimum; the covariance is checked against the inverse of
J^T J with J by central differences of the numpy model.
"""

from __future__ import annotations

import numpy as np
import pytest
import scipy.linalg
from scipy.optimize import least_squares

import fit_astrometry as fa
import references as ref

MU = fa.GM_AU
T0 = 60000.0
SIGMA = 0.5 * fa.ARCSEC
TRUE_A = np.array([0.3, -0.2, 0.5])


def kepler(state: np.ndarray, dt: np.ndarray) -> np.ndarray:
    """Positions (len(dt), 3) of an elliptic orbit, by f and g of the eccentric anomaly change."""
    r0, v0 = state[:3], state[3:]
    rn = np.linalg.norm(r0)
    a = 1.0 / (2.0 / rn - v0 @ v0 / MU)
    sigma0 = r0 @ v0 / np.sqrt(MU)
    n = np.sqrt(MU / a**3)
    m = n * dt
    e = m.copy()
    for _ in range(60):
        fe = e - (1.0 - rn / a) * np.sin(e) + sigma0 / np.sqrt(a) * (1.0 - np.cos(e)) - m
        de = fe / (1.0 - (1.0 - rn / a) * np.cos(e) + sigma0 / np.sqrt(a) * np.sin(e))
        e = e - de
        if np.max(np.abs(de)) < 1e-16:
            break
    f = 1.0 - a / rn * (1.0 - np.cos(e))
    g = dt + (np.sin(e) - e) / n
    return f[:, None] * r0 + g[:, None] * v0


def wrap(x: np.ndarray) -> np.ndarray:
    """Into (-pi, pi]."""
    y = np.fmod(x, 2 * np.pi)
    y = np.where(y > np.pi, y - 2 * np.pi, y)
    return np.where(y <= -np.pi, y + 2 * np.pi, y)


class Scene:
    """40 epochs over 300 days, an observer on a 1 AU circle, a main-belt orbit."""

    def __init__(self, n: int, seed: int = 5):
        rng = np.random.default_rng(seed)
        self.n = n
        self.epochs = T0 - 150.0 + np.sort(rng.uniform(0.0, 300.0, 40))
        phase = 2 * np.pi * (self.epochs - T0) / 365.25 + 0.4
        self.sites = np.stack([np.cos(phase), np.sin(phase), np.zeros_like(phase)], axis=1)
        import spiceypy as sp
        self.truth = np.array(sp.conics([2.6 * 0.85, 0.15, np.radians(9.0), np.radians(110.0), np.radians(60.0),
                                         np.radians(30.0), 0.0, MU], 0.0))
        self.terms = rng.normal(0.0, 1e-6, size=(len(self.epochs), 2, 3)) if n == 9 else None
        exact = self.angles(np.concatenate([self.truth, TRUE_A]) if n == 9 else self.truth)
        self.obs = fa.perturbed(exact, 0.5, seed)

    def angles(self, params: np.ndarray) -> np.ndarray:
        """(ra, dec) of the orbit, the linear terms already added to RA cos(dec) and Dec."""
        d = kepler(params[:6], self.epochs - T0) - self.sites
        ra = np.mod(np.arctan2(d[:, 1], d[:, 0]), 2 * np.pi)
        dec = np.arctan2(d[:, 2], np.hypot(d[:, 0], d[:, 1]))
        if self.n == 9:
            extra = self.terms @ params[6:]
            dec = dec + extra[:, 1]
            ra = ra + extra[:, 0] / np.cos(dec)
        return np.stack([ra, dec], axis=1)

    def residuals(self, reference: np.ndarray, x: np.ndarray) -> np.ndarray:
        """Whitened computed minus observed at reference + x, as the probe orders them."""
        d = kepler(reference[:6] + x[:6], self.epochs - T0) - self.sites
        ra = np.arctan2(d[:, 1], d[:, 0])
        dec = np.arctan2(d[:, 2], np.hypot(d[:, 0], d[:, 1]))
        r = np.stack([wrap(ra - self.obs[:, 0]) * np.cos(self.obs[:, 1]), dec - self.obs[:, 1]], axis=1)
        if self.n == 9:
            r = r + self.terms @ x[6:]
        return r.ravel() / SIGMA

    def request(self, reference: np.ndarray, **extra) -> dict:
        out = dict(op="two_body", n=self.n, mu=MU, t0=T0, reference=[float(v) for v in reference],
                   epochs=[float(t) for t in self.epochs], observers=self.sites.tolist(), obs=self.obs.tolist(),
                   sigma=SIGMA, **extra)
        if self.n == 9:
            out["terms"] = self.terms.tolist()
        return out

    def start(self, k: int) -> np.ndarray:
        """Start k of ten: 1e-4 to 1e-2 AU off in position, 1e-2 of that per 100 days in velocity."""
        rng = np.random.default_rng(100 + k)
        size = 10.0 ** (-4.0 + 2.0 * k / 9.0)
        u, w = rng.normal(size=3), rng.normal(size=3)
        off = np.concatenate([u / np.linalg.norm(u) * size, w / np.linalg.norm(w) * size * 1e-4])
        return self.truth + off

    def jacobian(self, reference: np.ndarray, x: np.ndarray) -> np.ndarray:
        steps = np.array([1e-6] * 3 + [1e-8] * 3 + [1.0] * (self.n - 6))
        cols = []
        for j in range(self.n):
            e = np.zeros(self.n)
            e[j] = steps[j]
            cols.append((self.residuals(reference, x + e) - self.residuals(reference, x - e)) / (2 * steps[j]))
        return np.stack(cols, axis=1)


def ask(requests: list[dict]) -> list[dict]:
    import json
    return [json.loads(a) for a in ref.run_probe("fit_probe", [json.dumps(r) for r in requests], timeout=600)]


@pytest.fixture(scope="module", params=[6, 9], ids=["six", "nine"])
def scene(request):
    return Scene(request.param)


def test_the_model_written_twice_agrees(scene):
    rng = np.random.default_rng(11)
    reference = scene.start(9)
    points = [np.concatenate([rng.normal(0, 1e-3, 3), rng.normal(0, 1e-5, 3), rng.normal(0, 1.0, scene.n - 6)])
              for _ in range(5)]
    [answer] = ask([scene.request(reference, at=[p.tolist() for p in points])])
    for p, f in zip(points, answer["f"]):
        want = scene.residuals(reference, p)
        assert np.max(np.abs(np.array(f) - want)) <= 1e-12 * np.max(np.abs(want))


def scipy_fit(scene: Scene, reference: np.ndarray):
    # MINPACK's own forward differences (steps of sqrt(eps) |x|) leave the
    # Jacobian 1e-5 off here and move its minimum by 1e-4 sigma; central
    # differences of the numpy model are good to 1e-10.
    return least_squares(lambda x: scene.residuals(reference, x), np.zeros(scene.n), method="lm",
                         jac=lambda x: scene.jacobian(reference, x), xtol=1e-15, ftol=1e-15, gtol=1e-15)


def test_the_minimum_and_covariance_against_scipy(scene):
    starts = [scene.start(k) for k in range(10)]
    tight = dict(gtol=1e-15, qtol=1e-20, ftol=1e-15)
    answers = ask([scene.request(s, options=o) for s in starts for o in (tight, {})])
    worst_tight = worst_default = worst_cost = worst_eig = 0.0
    iterations = []
    for k, s in enumerate(starts):
        ours, default = answers[2 * k], answers[2 * k + 1]
        assert "x" in ours and "x" in default, (ours, default)
        # Tolerances at the rounding of the cost may stop no test: the loop then
        # ends out of damping range at the minimum, which is what is compared.
        assert default["converged"], (k, default["iterations"])
        iterations.append((ours["iterations"], ours["converged"], default["iterations"]))
        theirs = scipy_fit(scene, s)
        assert theirs.success, theirs.message
        c = np.array(ours["covariance"]).reshape(scene.n, scene.n)
        sd = np.sqrt(np.diag(c))
        # Both solve for a correction to the same start: compare the fitted states.
        worst_tight = max(worst_tight, np.max(np.abs(np.array(ours["x"]) - theirs.x) / sd))
        worst_default = max(worst_default, np.max(np.abs(np.array(default["x"]) - theirs.x) / sd))
        # The costs of both minima by one model: the two models differ by their
        # rounding, more than the minima do.
        scipy_cost = 2.0 * theirs.cost  # scipy's cost is half the sum of squares
        assert abs(ours["cost"] - scipy_cost) < 1e-10 * scipy_cost
        our_cost = np.sum(scene.residuals(s, np.array(ours["x"])) ** 2)
        worst_cost = max(worst_cost, abs(our_cost - scipy_cost) / scipy_cost)
        jac = scene.jacobian(s, theirs.x)
        eig = scipy.linalg.eigvalsh(np.linalg.inv(jac.T @ jac), c)  # of the pair: C v = lambda inv(J^T J) v
        worst_eig = max(worst_eig, np.max(np.abs(eig - 1.0)))
    # Angles round at 1e-16 rad, 4e-11 of sigma: over 80 residuals near 1 the
    # cost rounds at about 1e-9 (the two models' costs at one point differ by
    # that), 2e-11 of it. No decrease test can tell apart points whose costs
    # differ by less, sqrt(1e-9) = 3e-5 sigma apart: both minima stop there
    # (here scipy's up to 7e-6 sigma from the true one, ours up to 2.6e-5).
    print(f"n {scene.n}: tight {worst_tight:.2e} sigma, default {worst_default:.2e} sigma, "
          f"cost {worst_cost:.2e} relative, covariance eigenvalues 1 +- {worst_eig:.2e}; "
          f"(iterations, converged) tight and default iterations {iterations}")
    assert worst_tight < 1e-4
    assert worst_default < 1e-2
    assert worst_cost < 1e-10
    assert worst_eig < 1e-5


@pytest.mark.parametrize("n,signal,iterations", [(6, 0.0, 2), (9, 0.0, 2), (9, 1.0, 3)])
def test_a_linear_problem_against_lstsq(n, signal, iterations):
    """Columns 1e-3 to 1e3 apart. The first step, damped by tau = 1e-3 of the
    scaled system, leaves part of the way to the minimum: when that remainder's
    hT N h is within qtol (1e-5) the step test stops at iteration 2, otherwise
    one more step is taken."""
    rng = np.random.default_rng(3 + n)
    scales = 10.0 ** rng.uniform(-3, 3, n)
    a = rng.normal(size=(200, n)) * scales
    b = a @ (signal * rng.normal(size=n) / scales) + rng.normal(0.0, 0.5, size=200)
    [answer] = ask([dict(op="linear", a=a.tolist(), b=b.tolist(), options={})])
    x, *_ = np.linalg.lstsq(a, b, rcond=None)
    normal = a.T @ a
    d = np.sqrt(np.diag(normal))
    first = np.linalg.solve(normal + 1e-3 * np.diag(d**2), a.T @ b)
    remainder = (x - first) @ normal @ (x - first)
    assert (remainder <= 1e-5) == (iterations == 2), remainder
    assert answer["converged"] and answer["iterations"] == iterations, answer
    c = np.linalg.inv(normal)
    sd = np.sqrt(np.diag(c))
    # The step test stops within qtol (1e-5) of the minimum in hT N h: sqrt(1e-5) sigma.
    assert np.max(np.abs(np.array(answer["x"]) - x) / sd) < np.sqrt(1e-5)
    np.testing.assert_allclose(np.array(answer["covariance"]).reshape(n, n), c, rtol=1e-9,
                               atol=1e-9 * np.max(np.abs(c)))
