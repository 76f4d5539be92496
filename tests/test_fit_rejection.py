"""Influence diagnostics against numpy, and the fit with outlier rejection and
the outward expansion on synthetic astrometry over DE421 (through
`fit_probe`): the outliers it must find, the good observations it must keep,
and a systematically shifted arc that the expansion must leave out.
"""

from __future__ import annotations

import json

import numpy as np
import pytest
from scipy import stats

import fit_astrometry as fa
import references as ref

TIER = 1
SIGMA = 0.5  # arcseconds
NAME = "main_belt"


def number(v):
    return {"inf": np.inf, "-inf": -np.inf, "nan": np.nan}[v] if isinstance(v, str) else v


def ask_plain(requests: list[dict]) -> list[dict]:
    """Requests that need no ephemeris context."""
    return [json.loads(a) for a in ref.run_probe("fit_probe", [json.dumps(r) for r in requests])]


def random_problem(rng, n: int):
    jac = rng.normal(size=(n, 2, 6)) * rng.uniform(0.1, 10.0, size=6)  # columns of different scales
    weights = []
    for _ in range(n):
        a = rng.normal(size=(2, 2))
        weights.append(a @ a.T + 0.5 * np.eye(2))
    weights = np.array(weights)
    normal = sum(j.T @ w @ j for j, w in zip(jac, weights))
    # Residuals of the weighted least-squares fit to random data, so that the
    # leave-one-out identities hold.
    y = rng.normal(size=(n, 2))
    x = np.linalg.solve(normal, sum(j.T @ w @ yi for j, w, yi in zip(jac, weights, y)))
    residuals = y - np.einsum("nij,j->ni", jac, x)
    return jac, weights, residuals, normal, y, x


@pytest.mark.parametrize("n,seed", [(10, 1), (23, 2), (50, 3)])
def test_influence_against_numpy(n, seed):
    rng = np.random.default_rng(seed)
    jac, weights, residuals, normal, y, x = random_problem(rng, n)
    [answer] = ask_plain([dict(op="influence", jacobians=[j.ravel().tolist() for j in jac],
                               weights=[w.ravel().tolist() for w in weights], residuals=residuals.tolist(),
                               normal=normal.ravel().tolist())])
    records = answer["records"]
    assert len(records) == n
    c = np.linalg.inv(normal)
    _, logdet = np.linalg.slogdet(normal)
    leverage_sum = 0.0
    for i, (j, w, r, rec) in enumerate(zip(jac, weights, residuals, records)):
        info = j.T @ w @ j
        a = j @ c @ j.T
        h = a @ w
        np.testing.assert_allclose(np.array(rec["information"]).reshape(6, 6), info, rtol=1e-10,
                                   atol=1e-10 * np.abs(info).max())
        np.testing.assert_allclose(np.array(rec["hat"]).reshape(2, 2), h, rtol=1e-10, atol=1e-10 * np.abs(h).max())
        np.testing.assert_allclose(rec["leverage"], np.trace(h), rtol=1e-10)
        np.testing.assert_allclose(rec["fraction"], np.trace(c @ info), rtol=1e-10)
        _, logdet_without = np.linalg.slogdet(normal - info)
        assert abs(rec["loss"] - (logdet - logdet_without)) < 1e-9, i
        # Cook's distance: the fit's move when the observation is left out,
        # refitted by numpy without it, measured by N over 6 parameters.
        keep = np.arange(n) != i
        n_without = normal - info
        x_without = np.linalg.solve(n_without, sum(jk.T @ wk @ yk for jk, wk, yk in
                                                    zip(jac[keep], weights[keep], y[keep])))
        dx = x - x_without
        np.testing.assert_allclose(rec["cook"], dx @ normal @ dx / 6.0, rtol=1e-8)
        wu = w @ np.linalg.solve(np.eye(2) - h, r)
        np.testing.assert_allclose(rec["cook"], wu @ a @ wu / 6.0, rtol=1e-10)
        leverage_sum += rec["leverage"]
    # With N the sum of the contributions the leverages add up to the parameters.
    assert abs(leverage_sum - 6.0) < 1e-10


def elimination_logdet(m: np.ndarray, upper: bool) -> float:
    """The log-determinant by elimination with the largest pivot; on a tie the
    upper row (as the engine) or the lower one."""
    a = np.array(m, float)
    total = 0.0
    for col in range(6):
        p = col
        for r in range(col + 1, 6):
            if abs(a[r, col]) > abs(a[p, col]) or (not upper and abs(a[r, col]) == abs(a[p, col])):
                p = r
        if abs(a[p, col]) < 1e-300:
            return -np.inf
        a[[col, p]] = a[[p, col]]
        total += np.log(abs(a[col, col]))
        for r in range(col + 1, 6):
            f = a[r, col] / a[col, col]
            a[r, col + 1:] -= f * a[col, col + 1:]
    return total


def test_log_determinant_ties_keep_the_upper_row():
    rng = np.random.default_rng(7)
    cases = []
    while len(cases) < 3:
        m = rng.normal(size=(6, 6))
        m[1, 0] = -m[0, 0]  # a tie in the first pivot column
        m[0, 0] = np.max(np.abs(m[:, 0])) + 0.5
        m[1, 0] = -m[0, 0]
        if elimination_logdet(m, True) != elimination_logdet(m, False):
            cases.append(m)
    answers = ask_plain([dict(op="logdet", m=m.ravel().tolist()) for m in cases])
    for m, a in zip(cases, answers):
        assert a["value"] == elimination_logdet(m, True)
        assert abs(a["value"] - np.linalg.slogdet(m)[1]) < 1e-12


@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    f = fa.files(tmp_path_factory.mktemp("rejection"))
    obs = fa.observers(f, fa.epochs(100))
    truth = fa.astrometry(fa.truth_spk(f, NAME, obs, TIER), NAME, obs)
    return f, obs, truth


def truth_state() -> np.ndarray:
    return np.array(fa.orbit(NAME, 0)["elements"])


def start_orbit() -> dict:
    """The truth moved by 2e-6 AU and 1e-8 AU/day, with a loose covariance."""
    x = truth_state() + np.array([2e-6] * 3 + [1e-8] * 3)
    c = np.diag([1e-10] * 3 + [1e-14] * 3)
    return dict(fa.orbit(NAME, 0), elements=x.tolist(), covariance=c.ravel().tolist())


def request(obs, angles, op="reject", **config) -> dict:
    extra = {k: config.pop(k) for k in ("order", "mask", "schedule", "n") if k in config}
    orbit = start_orbit()
    if extra.get("n") == 9:
        orbit["ng"] = dict(a=[0.0, 0.0, 0.0], covariance=[1e-18, 0, 0, 0, 1e-18, 0, 0, 0, 1e-18])
    return dict(op=op, orbit=orbit, observers=obs, obs=[[float(a), float(d), SIGMA] for a, d in angles],
                config=dict(tier=TIER, **config), **extra)


# Two pairs of nearby observations: 20" and 15" on one, 12" and 3" on the
# other. The large ones pull the fit towards the small one and hide it until
# they are gone, so the loop refits twice.
OUTLIERS = [14, 15, 17, 18]
OFFSETS = np.array([[20.0, 0.0], [15.0, 0.0], [12.0, 0.0], [3.0, 0.0]])


def test_outliers_are_found_by_both_rules(scene):
    f, obs, truth = scene
    angles = fa.perturbed(truth, SIGMA, 1, outliers=dict(zip(OUTLIERS, OFFSETS)), clip=2.5)
    order = list(range(99, -1, -1))  # the CMC2003 records follow it
    adaptive, cmc, no_cache, nine, first = fa.fit_ask(f, [
        request(obs, angles), request(obs, angles, rejection="cmc2003", order=order),
        request(obs, angles, use_stm_cache=False),
        # Fitting A1, A2, A3 as well, with no cache handed between the solves.
        request(obs, angles, n=9),
        request(obs, angles, max_passes=0)])
    # The first pass: the large ones hide the 3" one.
    assert first["mask"][14] == 0 and first["mask"][18] == 1
    for a in (adaptive, cmc, no_cache, nine):
        assert "mask" in a, a
        assert [i for i, m in enumerate(a["mask"]) if m == 0] == OUTLIERS
    print(f"adaptive: {adaptive['passes']} passes, {adaptive['seconds'] * 1e3:.1f} ms; "
          f"cmc2003: {cmc['passes']} passes")
    # A fit on all, a refit without the large ones, a refit without the small one.
    assert adaptive["passes"] >= 3
    assert not adaptive["per_position"] and adaptive["indices"] == [i for i in range(100) if i not in OUTLIERS]
    assert len(adaptive["records"]) == 96 and all(r[0] and r[1] == 0 for r in adaptive["records"])
    assert cmc["per_position"] and cmc["indices"] == order and cmc["influence"] == []
    assert len(nine["influence"]) == 96 and len(nine["state"]) == 6
    for i, r in zip(order, cmc["records"]):
        assert (r[0], r[1]) == ((False, 3) if i in OUTLIERS else (True, 0)), i
        assert r[4] is None
    # The fitted orbit against the truth, under its own covariance.
    bound = stats.chi2.ppf(0.999, 6)
    for a in (adaptive, cmc):
        d = np.array(a["state"]) - truth_state()
        m2 = d @ np.linalg.solve(np.array(a["covariance"]).reshape(6, 6), d)
        print(f"squared Mahalanobis distance from the truth {m2:.2f} (bound {bound:.2f})")
        assert m2 < bound
    # Fresh predictions throughout give the same orbit.
    sigma = np.sqrt(np.diag(np.array(adaptive["covariance"]).reshape(6, 6)))
    moved = np.max(np.abs(np.array(no_cache["state"]) - np.array(adaptive["state"])) / sigma)
    print(f"without the cache: {moved:.2e} sigma away")
    assert moved < 0.01


def test_rejection_disabled_fits_once_and_keeps_the_mask(scene):
    f, obs, truth = scene
    angles = fa.perturbed(truth, SIGMA, 1, outliers=dict(zip(OUTLIERS, OFFSETS)), clip=2.5)
    mask = [1] * 100
    mask[3] = 0
    [a] = fa.fit_ask(f, [request(obs, angles, rejection="none", mask=mask)])
    assert a["passes"] == 0 and a["records"] == [] and a["mask"] == mask
    assert len(a["influence"]) == 99 and a["indices"] == [i for i in range(100) if i != 3]


def test_false_rejections_follow_the_chi_square_tail(scene):
    """Unclipped noise, no outliers: the good observations left rejected by the
    adaptive rule, against the chi-square(2) tail beyond each record's
    effective threshold."""
    f, obs, truth = scene
    seeds = range(100, 300)
    answers = fa.fit_ask(f, [request(obs, fa.perturbed(truth, SIGMA, seed)) for seed in seeds])
    rejected = 0
    expected = 0.0
    for a in answers:
        assert "mask" in a, a
        rejected += a["mask"].count(0)
        # The records cover the final selection; the rejected ones were
        # judged against their own thresholds of the pass that rejected them,
        # near those of the final fit.
        thresholds = [number(r[3]) for r in a["records"]]
        expected += np.sum(stats.chi2.sf(thresholds, 2)) * 100 / len(thresholds)
    share = rejected / expected
    print(f"{rejected} of {100 * len(seeds)} good observations rejected; tail expects {expected:.1f}: "
          f"ratio {share:.2f}")
    assert 0.5 <= share <= 1.5


def test_expansion_leaves_out_a_shifted_arc(scene):
    """Three arcs as three stages, the third shifted by 5" in RA: it is
    excluded, the others are kept."""
    f, obs, truth = scene
    t = np.array([o["mjd"] for o in obs])
    edges = np.quantile(t, [1 / 3, 2 / 3])
    stages = [[int(i) for i in np.nonzero(sel)[0]] for sel in (t < edges[0], (t >= edges[0]) & (t < edges[1]),
                                                                t >= edges[1])]
    angles = fa.perturbed(truth, SIGMA, 2, clip=2.5)
    shifted = fa.perturbed(truth, SIGMA, 2, outliers={i: (5.0, 0.0) for i in stages[2]}, clip=2.5)
    plain, moved = fa.fit_ask(f, [request(obs, a, op="expand", schedule=stages) for a in (angles, shifted)])
    assert "excluded" in plain, plain
    assert plain["excluded"] == [] and plain["accepted_stages"] == 3
    assert plain["active"] == list(range(100)) and all(plain["mask"])
    assert "excluded" in moved, moved
    assert moved["excluded"] == stages[2] and moved["accepted_stages"] == 2
    assert moved["active"] == sorted(stages[0] + stages[1])
    assert all(moved["mask"][i] == 1 for i in stages[0] + stages[1])
    # The kept fit is that of the first two arcs: near the truth.
    d = np.array(moved["state"]) - truth_state()
    assert d @ np.linalg.solve(np.array(moved["covariance"]).reshape(6, 6), d) < stats.chi2.ppf(0.999, 6)


def test_outliers_are_found_with_station_offsets_fitted(scene):
    """The same outliers with site 703 offset by (0.4", -0.3"), its offsets
    fitted as nuisance parameters in every solve of the loop."""
    f, obs, truth = scene
    angles = fa.perturbed(truth, SIGMA, 1, outliers=dict(zip(OUTLIERS, OFFSETS)), clip=2.5,
                          offsets={"703": (0.4, -0.3)}, obs=obs)
    [a] = fa.fit_ask(f, [dict(request(obs, angles), specs=[dict(kind="radec", sigma=0.3, min_obs=5)])])
    assert "mask" in a, a
    assert [i for i, m in enumerate(a["mask"]) if m == 0] == OUTLIERS
    estimates = {e["code"]: e for e in a["estimates"]}
    assert sorted(estimates) == sorted(fa.SITES)
    for code, e in estimates.items():
        want = (0.4, -0.3) if code == "703" else (0.0, 0.0)
        assert abs(e["ra"] - want[0]) < 3 * e["sigma_ra"], (code, e)
        assert abs(e["dec"] - want[1]) < 3 * e["sigma_dec"], (code, e)
    d = np.array(a["state"]) - truth_state()
    assert d @ np.linalg.solve(np.array(a["covariance"]).reshape(6, 6), d) < stats.chi2.ppf(0.999, 6)
