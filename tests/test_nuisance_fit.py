"""The orbit fit with station nuisance parameters (through `fit_probe`).

The elimination against numpy's joint solve of the whole system on random
linear problems; the unscaled inverse against numpy; and fits to synthetic
astrometry on real DE421 (tests/fit_astrometry.py) with station offsets, a
station clock error and a comet-like orbit with non-gravitational terms.
"""

from __future__ import annotations

import json

import numpy as np
import pytest
from scipy import stats

import fit_astrometry as fa
import references as ref

ARCSEC = np.radians(1.0 / 3600.0)
RAD_PER_ARCSEC = 4.84813681109536e-6
TIER = 1


def probe(requests: list[dict]) -> list[dict]:
    return [json.loads(a) for a in ref.run_probe("fit_probe", [json.dumps(r) for r in requests])]


# --- the elimination against a joint solve ------------------------------------


def joint_system(rng, p: int, kinds: list[str]):
    """Random H, W, r over three stations (16, 9 and 2 observations: the third
    gets no group), one spec per kind ("radec": 2 parameters per station,
    "timing": 1) with random sigmas and an override, sometimes a state prior;
    and the same system written out whole, (p + n) square."""
    codes = ["K01"] * 16 + ["K02"] * 9 + ["K03"] * 2
    rng.shuffle(codes)
    m = len(codes)
    h = rng.normal(size=(m, 2, p))
    w = []
    for _ in range(m):
        s = rng.uniform(0.2, 0.8, 2) * ARCSEC
        c = rng.uniform(-0.5, 0.5) * s[0] * s[1]
        w.append(np.linalg.inv(np.array([[s[0] ** 2, c], [c, s[1] ** 2]])))
    w = np.array(w)
    r = rng.normal(scale=0.5 * ARCSEC, size=(m, 2))
    rates = rng.normal(scale=0.01, size=(m, 2))  # rad/day
    prior = None
    if rng.uniform() < 0.5:
        a = rng.normal(size=(p, p))
        prior = a @ a.T * 1e10
    specs = []
    for kind in kinds:
        sigma = rng.uniform(0.2, 1.0) if kind == "radec" else rng.uniform(20.0, 90.0)
        specs.append(dict(kind=kind, sigma=sigma, overrides={"K02": 2.0 * sigma}, min_obs=5))
    request = dict(op="nuisance_linear", n=p, H=h.reshape(m, 2 * p).tolist(), W=w.reshape(m, 4).tolist(),
                   r=r.tolist(), codes=codes, rates=rates.tolist(), specs=specs,
                   prior=None if prior is None else prior.ravel().tolist())

    # Stations with a group in census order, each station's parameters
    # consecutive in spec order.
    stations = [c for c in dict.fromkeys(codes) if codes.count(c) >= 5]
    layout = [(s, spec, k) for s in stations for spec in specs for k in range(2 if spec["kind"] == "radec" else 1)]
    n = len(layout)
    big = np.zeros((p + n, p + n))
    rhs = np.zeros(p + n)
    for i in range(m):
        b = np.zeros((2, n))
        for j, (s, spec, k) in enumerate(layout):
            if s == codes[i]:
                if spec["kind"] == "radec":
                    b[k, j] = 1.0
                else:
                    b[:, j] = rates[i] / 86400.0
        a = np.concatenate([h[i], b], axis=1)
        big += a.T @ w[i] @ a
        rhs += a.T @ w[i] @ r[i]
    if prior is not None:
        big[:p, :p] += prior
    for j, (s, spec, k) in enumerate(layout):
        sigma = spec["overrides"].get(s, spec["sigma"])
        big[p + j, p + j] += 1.0 / (sigma * RAD_PER_ARCSEC) ** 2 if spec["kind"] == "radec" else 1.0 / sigma**2
    return request, big, rhs, stations, layout


KIND_SETS = [["timing"], ["radec"], ["radec", "timing"]]  # 1, 2 and 3 parameters per station


@pytest.mark.parametrize("p", [6, 9])
def test_elimination_equals_the_joint_solve(p):
    rng = np.random.default_rng(66 + p)
    requests, systems = [], []
    for trial in range(6):
        request, big, rhs, stations, layout = joint_system(rng, p, KIND_SETS[trial % 3])
        # Six parameters: one step is the whole solve. Nine: the damped steps
        # reach the same minimum, and convergence_tol 0 runs all iterations.
        request.update(max_iterations=1, tol=1e-5) if p == 6 else request.update(max_iterations=40, tol=0.0)
        requests.append(request)
        systems.append((big, rhs, stations, layout))
    for answer, (big, rhs, stations, layout) in zip(probe(requests), systems):
        assert "error" not in answer, answer
        if p == 9:
            assert answer["iterations"] == 40 and answer["converged"] is False
        x = np.linalg.solve(big, rhs)
        cov = np.linalg.inv(big)
        n = len(layout)
        assert [g[0] for g in answer["groups"]] == stations
        assert answer["groups"][-1][1] + answer["groups"][-1][2] == n
        np.testing.assert_allclose(answer["delta"], x[:p], rtol=0, atol=1e-10 * np.max(np.abs(x[:p])))
        np.testing.assert_allclose(answer["nuisance"], x[p:], rtol=0, atol=1e-10 * np.max(np.abs(x[p:])))
        c = np.array(answer["covariance"]).reshape(p, p)
        scale = np.sqrt(np.outer(np.diag(cov[:p, :p]), np.diag(cov[:p, :p])))
        assert np.max(np.abs(c - cov[:p, :p]) / scale) < 1e-10
        # Each station's block inv_G + K C K^T is the joint inverse's block.
        for (key, count, offset), g in zip(answer["groups"], answer["group_covariances"]):
            want = cov[p + offset:p + offset + count, p + offset:p + offset + count]
            g = np.array(g).reshape(count, count)
            s = np.sqrt(np.outer(np.diag(want), np.diag(want)))
            assert np.max(np.abs(g - want) / s) < 1e-10, key
        # The estimates: one record per station with a group.
        assert [e["code"] for e in answer["estimates"]] == stations


def test_gauss_jordan_inverse_against_numpy():
    rng = np.random.default_rng(5)
    mats = [rng.normal(size=(k, k)) * 10.0 ** rng.uniform(-5, 5, size=(k, 1)) for k in (1, 2, 3, 4, 7)]
    mats.append(np.array([[0.0, 1.0, 2.0], [3.0, 0.0, 1.0], [4.0, 5.0, 0.0]]))  # zero diagonal: swaps
    answers = probe([dict(op="inverse", m=a.ravel().tolist(), rows=len(a), cols=len(a)) for a in mats] +
                    [dict(op="inverse", m=[1e-301], rows=1, cols=1),
                     dict(op="inverse", m=[1.0, 2.0, 2.0, 4.0 + 1e-299], rows=2, cols=2),
                     dict(op="inverse", m=[1.0, 2.0], rows=1, cols=2)])
    for a, answer in zip(mats, answers):
        inv = np.array(answer["inverse"]).reshape(a.shape)
        want = np.linalg.inv(a)
        # Partial pivoting: the error scales with the condition number.
        bound = 1e-13 * np.linalg.cond(a) * np.max(np.abs(want))
        assert np.max(np.abs(inv - want)) < bound
    assert answers[-3] == {"inverse": None}
    assert answers[-2] == {"inverse": None}
    assert answers[-1] == {"stop": "inv requires square matrix"}


# --- fits to synthetic astrometry -------------------------------------------------

SITES3 = ["F51", "703", "568"]
NOISE = 0.1  # arcseconds
CLOCK_S = 30.0


def covariance(position_sigma: float) -> list[float]:
    c = np.zeros((6, 6))
    c[np.arange(3), np.arange(3)] = position_sigma**2
    c[np.arange(3, 6), np.arange(3, 6)] = (position_sigma * 1e-2) ** 2
    return [float(v) for v in c.ravel()]


@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    """A main-belt object seen 90 times over the year from three sites; the
    astrometry of the truth, and that of the same epochs 30 s later from the
    third site (a clock 30 s slow there)."""
    f = fa.files(tmp_path_factory.mktemp("nuisance"))
    t = fa.epochs(90, seed=3)
    obs = fa.observers(f, t, SITES3)
    late = fa.observers(f, t + CLOCK_S / 86400.0, SITES3)
    truth = fa.truth_spk(f, "main_belt", obs + late, TIER)
    angles = fa.astrometry(truth, "main_belt", obs)
    late_angles = fa.astrometry(truth, "main_belt", late)
    codes = np.array([o["code"] for o in obs])
    return f, obs, angles, late_angles, codes


def noisy(angles: np.ndarray, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    out = angles.copy()
    noise = rng.normal(scale=NOISE * ARCSEC, size=angles.shape)
    out[:, 0] += noise[:, 0] / np.cos(angles[:, 1])
    out[:, 1] += noise[:, 1]
    return out


def start(shift_au: float = 2e-5) -> dict:
    o = fa.orbit("main_belt", 1)
    x = np.array(o["elements"])
    x[:3] += shift_au * np.array([1.0, -0.6, 0.3])
    x[3:] += shift_au * 1e-2 * np.array([-0.4, 1.0, 0.2])
    return dict(o, elements=x.tolist(), covariance=covariance(1e-5))


def fit_request(obs, angles, specs, sigma=NOISE, orbit=None, n=6, **config) -> dict:
    return dict(op="nuisance_fit", orbit=orbit or start(), observers=obs, n=n,
                obs=[[float(a), float(d), sigma] for a, d in angles], specs=specs,
                config=dict(tier=TIER, **config))


def mahalanobis(fit: dict, truth: list[float]) -> float:
    d = np.array(fit["elements"]) - np.array(truth)
    c = np.array(fit["covariance"]).reshape(6, 6)
    return float(d @ np.linalg.solve(c, d))


RADEC = dict(kind="radec", sigma=0.3, min_obs=5)


def test_station_offsets_are_recovered(scene):
    f, obs, angles, _, codes = scene
    biased = noisy(angles, 11)
    at = codes == "703"
    biased[at, 0] += 0.4 * ARCSEC / np.cos(angles[at, 1])
    biased[at, 1] -= 0.3 * ARCSEC
    [fit] = fa.fit_ask(f, [fit_request(obs, biased, [RADEC])])
    assert "error" not in fit, fit
    assert fit["converged"]
    estimates = {e["code"]: e for e in fit["estimates"]}
    assert list(estimates) == SITES3
    for code, e in estimates.items():
        want = (0.4, -0.3) if code == "703" else (0.0, 0.0)
        print(code, e["ra"], e["sigma_ra"], e["dec"], e["sigma_dec"], e["significance"])
        assert abs(e["ra"] - want[0]) < 3 * e["sigma_ra"], (code, e)
        assert abs(e["dec"] - want[1]) < 3 * e["sigma_dec"], (code, e)
        assert (e["significance"] > 3) == (code == "703"), (code, e)
        assert e["n_obs"] == 30
    d2 = mahalanobis(fit, fa.orbit("main_belt", 1)["elements"])
    print("orbit against the truth: chi2_6 =", d2)
    assert d2 < stats.chi2.ppf(0.999, 6)


def test_station_clock_error_is_recovered(scene):
    f, obs, angles, late_angles, codes = scene
    seen = noisy(np.where((codes == "568")[:, None], late_angles, angles), 12)
    timing = dict(kind="timing", sigma=60.0, min_obs=5)
    [fit] = fa.fit_ask(f, [fit_request(obs, seen, [timing])])
    assert "error" not in fit, fit
    assert fit["converged"]
    estimates = {e["code"]: e for e in fit["estimates"]}
    for code, e in estimates.items():
        want = CLOCK_S if code == "568" else 0.0
        print(code, e["timing"], e["sigma_timing"])
        assert abs(e["timing"] - want) < 3 * e["sigma_timing"], (code, e)
        assert e["sigma_ra"] is None and e["ra"] == 0.0  # NaN in JSON is null
    assert mahalanobis(fit, fa.orbit("main_belt", 1)["elements"]) < stats.chi2.ppf(0.999, 6)


def test_residuals_are_those_of_the_returned_orbit(scene):
    """One iteration moves the orbit by a whole step (about 1"): the residuals
    returned are the evaluation at the returned orbit less the fitted station
    offsets."""
    f, obs, angles, _, codes = scene
    biased = noisy(angles, 13)
    at = codes == "703"
    biased[at, 1] += 0.5 * ARCSEC
    [fit] = fa.fit_ask(f, [fit_request(obs, biased, [dict(RADEC, only=["703"])], max_iterations=1)])
    assert fit["iterations"] == 1 and not fit["converged"]
    returned = dict(fa.orbit("main_belt", 1), elements=fit["elements"])
    start_rows = fa.evaluate(f, [start()], obs, biased, tier=TIER)["rows"]
    rows = np.array(fa.evaluate(f, [returned], obs, biased, tier=TIER)["rows"])[:, :2]
    [e] = fit["estimates"]
    rows[at] -= [e["ra"], e["dec"]]
    got = np.array(fit["residuals"]) / ARCSEC
    step = np.max(np.abs(rows - np.array(start_rows)[:, :2]))
    miss = np.max(np.abs(got - rows))
    print(f"the step moves residuals by {step:.3f}\", the returned ones miss by {miss * 1e3:.2e} mas")
    assert step > 0.3
    assert miss < 1e-3
    # chi2 of the corrected residuals, sigma 0.1" on both.
    np.testing.assert_allclose(fit["chi2"], np.sum((got / NOISE) ** 2, axis=1), rtol=1e-9)


def test_blocks_without_stations_reach_the_plain_fit(scene):
    f, obs, angles, _, _ = scene
    seen = noisy(angles, 14)
    plain, empty, clockless = fa.fit_ask(f, [fit_request(obs, seen, []),
                                             fit_request(obs, seen, [dict(RADEC, only=[])]),
                                             fit_request(obs, seen, [dict(kind="timing", sigma=None, only=[])])])
    assert plain["converged"] and empty["converged"]
    assert empty["estimates"] is None
    d = np.array(empty["elements"]) - np.array(plain["elements"])
    c = np.array(plain["covariance"]).reshape(6, 6)
    sigmas = float(np.sqrt(d @ np.linalg.solve(c, d)))
    print("eliminated fit without stations against the solver's:", sigmas, "sigma")
    assert sigmas < 0.01
    assert clockless == {"error": "normal matrix is singular", "case": 4}


# --- nine parameters: a fit started away from the offset-corrected minimum ------

COMET_A = [2.0e-8, 4.0e-9, 0.0]  # AU/day^2
A_COVARIANCE = [float(v) for v in np.diag([1e-16, 1e-16, 1e-16]).ravel()]
H_STEPS = [1e-7] * 3 + [1e-9] * 3 + [1e-11] * 3  # central differences: AU, AU/day, AU/day^2


@pytest.fixture(scope="module")
def comet(scene):
    f, _, _, _, _ = scene
    t = fa.epochs(60, seed=4)
    obs = fa.observers(f, t, SITES3)
    ng = dict(a=COMET_A, covariance=A_COVARIANCE)
    angles = fa.astrometry(fa.truth_spk(f, "comet", obs, TIER, ng=ng), "comet", obs)
    return f, obs, angles, np.array([o["code"] for o in obs])


def comet_orbit(elements, a) -> dict:
    return dict(fa.orbit("comet", 1), elements=list(elements), covariance=covariance(1e-5),
                ng=dict(a=list(a), covariance=A_COVARIANCE))


def nine(fit: dict, a_start) -> np.ndarray:
    return np.concatenate([fit["elements"], np.array(a_start) + np.array(fit["non_grav"])])


def decrement_by_differences(f, obs, angles, x: np.ndarray, sigma: float) -> float:
    """dx^T S dx of the undamped Gauss-Newton step at x, with the RA/Dec offsets
    of every station eliminated, from central differences of fresh
    predictions."""
    steps = [dict(delta=[0.0] * 9)]
    for k, h in enumerate(H_STEPS):
        for s in (1.0, -1.0):
            d = [0.0] * 9
            d[k] = s * h
            steps.append(dict(delta=d))
    [answer] = fa.fit_ask(f, [dict(op="stage", orbit=comet_orbit(x[:6], x[6:]), observers=obs, n=9,
                                   obs=[[float(a), float(d), sigma] for a, d in angles], steps=steps,
                                   config=dict(tier=TIER, use_stm_cache=False))])
    r = [np.array(s["residuals"]).ravel() for s in answer["steps"]]  # observed - predicted
    jac = np.stack([-(r[1 + 2 * k] - r[2 + 2 * k]) / (2 * h) for k, h in enumerate(H_STEPS)], axis=1)
    m = len(obs)
    codes = [o["code"] for o in obs]
    stations = list(dict.fromkeys(codes))
    b = np.zeros((2 * m, 2 * len(stations)))
    for i, c in enumerate(codes):
        j = stations.index(c)
        b[2 * i, 2 * j] = b[2 * i + 1, 2 * j + 1] = 1.0
    w = 1.0 / (sigma * ARCSEC) ** 2
    prior = 1.0 / (0.3 * RAD_PER_ARCSEC) ** 2
    n_ss, n_sn = w * jac.T @ jac, w * jac.T @ b
    m_nn = w * b.T @ b + prior * np.eye(b.shape[1])
    s = n_ss - n_sn @ np.linalg.solve(m_nn, n_sn.T)
    c = w * jac.T @ r[0] - n_sn @ np.linalg.solve(m_nn, w * b.T @ r[0])
    dx = np.linalg.solve(s, c)
    return float(dx @ s @ dx)


def test_nine_parameters_reach_the_offset_corrected_minimum(comet):
    """Started from the nine-parameter fit that ignores a 1" offset at the
    site holding a third of the observations, the fit with station offsets
    reaches the solution it reaches from the truth."""
    f, obs, angles, codes = comet
    seen = noisy(angles, 21)
    seen[codes == "F51", 0] += 1.0 * ARCSEC / np.cos(angles[codes == "F51", 1])
    truth = comet_orbit(fa.orbit("comet", 1)["elements"], COMET_A)
    cfg = dict(use_stm_cache=False)
    [ignoring] = fa.fit_ask(f, [fit_request(obs, seen, [], orbit=truth, n=9, **cfg)])
    assert "error" not in ignoring, ignoring
    a_ignoring = np.array(COMET_A) + np.array(ignoring["non_grav"])
    from_ignoring, from_truth = fa.fit_ask(f, [
        fit_request(obs, seen, [RADEC], orbit=comet_orbit(ignoring["elements"], a_ignoring), n=9, **cfg),
        fit_request(obs, seen, [RADEC], orbit=truth, n=9, **cfg)])
    for fit in (from_ignoring, from_truth):
        assert "error" not in fit, fit
        print("iterations", fit["iterations"], "converged", fit["converged"], "q", fit["q"])
    x_far = nine(from_ignoring, a_ignoring)
    x_near = nine(from_truth, COMET_A)
    c = np.array(from_truth["covariance"]).reshape(9, 9)
    sigma = np.sqrt(np.diag(c))
    start_off = np.max(np.abs(nine(ignoring, COMET_A) - x_near) / sigma)
    off = np.max(np.abs(x_far - x_near) / sigma)
    print(f"start {start_off:.2f} sigma from the minimum, fit {off:.2e} sigma")
    assert start_off > 1.0
    assert off < 0.05
    for fit, a_start in ((from_ignoring, a_ignoring), (from_truth, COMET_A)):
        if fit["converged"]:
            q = decrement_by_differences(f, obs, seen, nine(fit, a_start), NOISE)
            print("decrement at the returned orbit from differences:", q)
            assert q < 1e-5
