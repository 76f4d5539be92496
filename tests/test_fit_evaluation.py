"""Evaluating trial orbits end to end on DE421 (through `fit_probe`): the
residual rows of a given orbit against CSPICE's astrometry of the engine's own
trajectory, the partials of the fit against central differences of fresh
predictions, and the linearised predictions about the state-transition cache.
"""

from __future__ import annotations

import json

import numpy as np
import pytest
import scipy.linalg
from scipy import stats

import spiceypy as sp

import fit_astrometry as fa
import references as ref
from body_states_probe import AU_KM, DAY_S, et_of

ARCSEC = np.radians(1.0 / 3600.0)
TIER = 1  # the basic force model: the benchmark's tier and the fastest real one


@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    f = fa.files(tmp_path_factory.mktemp("fit"))
    t = fa.epochs(100)
    obs = fa.observers(f, t)
    truths = {name: fa.astrometry(fa.truth_spk(f, name, obs, TIER), name, obs) for name in fa.ORBITS}
    return f, obs, truths


@pytest.mark.parametrize("name", list(fa.ORBITS))
def test_the_truth_scores_below_a_milliarcsecond(scene, name):
    f, obs, truths = scene
    angles = truths[name]
    # +1" on one RA cos(dec), by hand.
    shifted = angles.copy()
    shifted[37, 0] += ARCSEC / np.cos(shifted[37, 1])
    requests = [dict(op="evaluate", orbits=[fa.orbit(name, frame)], observers=obs,
                     obs=[[float(a), float(d), 0.5] for a, d in a_], config=dict(tier=TIER))
                for frame in (0, 1) for a_ in (angles, shifted)]
    answers = fa.fit_ask(f, requests)
    for frame, (plain, moved) in zip((0, 1), (answers[0:2], answers[2:4])):
        rows = np.array(plain["rows"], float)
        largest = np.max(np.abs(rows[:, :2]))
        print(f"{name} frame {frame}: largest residual {largest * 1e3:.3e} mas")
        assert largest < 1e-3, (frame, largest)
        # chi2 of sigma 0.5": (ra^2 + dec^2) / 0.25; the probability is the chi2(2) tail.
        chi2 = rows[:, 2]
        np.testing.assert_allclose(chi2, (rows[:, 0] ** 2 + rows[:, 1] ** 2) / 0.25, rtol=1e-12, atol=1e-300)
        np.testing.assert_allclose(rows[:, 3], stats.chi2.sf(chi2, 2), rtol=1e-13)
        m = np.array(moved["rows"], float)
        assert abs(m[37, 0] - 1.0) < 1e-3, m[37, 0]
        np.testing.assert_allclose(m[37, 3], stats.chi2.sf(m[37, 2], 2), rtol=1e-13)
        # The track block rotates the residual pair: its length is kept.
        np.testing.assert_allclose(np.hypot(m[37, 4], m[37, 5]), np.hypot(m[37, 0], m[37, 1]), rtol=1e-12)
        assert np.all(m[:, 6] == 1)


def test_two_orbits_or_a_keplerian_orbit_are_refused(scene):
    f, obs, truths = scene
    angles = truths["main_belt"][:3]
    two = fa.orbit("main_belt", 1)
    kepler = dict(fa.orbit("main_belt", 1), repr=1, elements=[2.6, 0.15, 0.1, 0.2, 0.3, 0.4])
    answers = fa.fit_ask(f, [dict(op="evaluate", orbits=o, observers=obs[:3],
                                  obs=[[float(a), float(d), 0.5] for a, d in angles], config=dict(tier=TIER))
                             for o in ([two, two], [kepler])])
    assert answers[0]["error"] == "orbits collection must contain exactly one orbit"
    assert answers[1]["error"] == "initial orbit must be Cartesian"


def covariance(position_sigma: float) -> list[float]:
    c = np.zeros((6, 6))
    c[np.arange(3), np.arange(3)] = position_sigma**2
    c[np.arange(3, 6), np.arange(3, 6)] = (position_sigma * 1e-2) ** 2
    return [float(v) for v in c.ravel()]


def stage_request(scene, name, frame, steps, n=6, ng=None, **extra) -> dict:
    f, obs, truths = scene
    o = dict(fa.orbit(name, frame), covariance=covariance(1e-6), ng=ng)
    config = dict(tier=TIER, epsilon=extra.pop("epsilon", 1e-9), use_stm_cache=extra.pop("use_stm_cache", True))
    return dict(op="stage", orbit=o, observers=obs, obs=[[float(a), float(d), 0.5] for a, d in truths[name]],
                config=config, n=n, steps=steps, **extra)


@pytest.mark.parametrize("name,frame,n", [("near_earth", 0, 6), ("main_belt", 1, 6), ("main_belt", 1, 9)])
def test_partials_against_central_differences_of_fresh_predictions(scene, name, frame, n):
    f = scene[0]
    steps = [1e-7] * 3 + [1e-9] * 3 + [1e-11] * 3
    deltas = [np.zeros(n)]
    for j in range(n):
        for sign in (1.0, -1.0):
            d = np.zeros(n)
            d[j] = sign * steps[j]
            deltas.append(d)
    ng = dict(a=[0.0, 0.0, 0.0], covariance=[1e-18, 0, 0, 0, 1e-18, 0, 0, 0, 1e-18]) if n == 9 else None
    [answer] = fa.fit_ask(f, [stage_request(scene, name, frame, [dict(delta=[float(x) for x in d]) for d in deltas],
                                            n=n, ng=ng, epsilon=1e-12, use_stm_cache=False)])
    assert "steps" in answer, answer
    s = answer["steps"]
    assert all(step["fresh"] for step in s)
    jac = np.array(s[0]["jacobian"])
    assert jac.shape == (200, n)
    for j in range(n):
        numeric = (np.array(s[1 + 2 * j]["f"]) - np.array(s[2 + 2 * j]["f"])) / (2 * steps[j])
        scale = np.max(np.abs(jac[:, j]))
        worst = np.max(np.abs(jac[:, j] - numeric)) / scale
        print(f"{name} frame {frame} n {n} column {j}: {worst:.2e} of its largest")
        # Partials that held the light time fixed would be off by a relative |v| / c
        # (1.2e-4 for this near-Earth object, 0.6e-4 for the main-belt one), up
        # to 2.4e-4 in one column. With it the floor is the propagation's noise
        # over the steps: up to 1.8e-6 in the state columns, 3.9e-6 in the A
        # columns.
        assert worst < 1e-5, (j, worst)


def near_earth_pass_state() -> list[float]:
    """Barycentric ICRF state at T0 of an object 0.1 AU from the Earth, beyond
    it as seen from the Sun and above the ecliptic, 5 km/s from the Earth's
    velocity: a near-Earth object at 0.1 AU."""
    sp.furnsh(str(ref.de421_path()))
    try:
        earth, _ = sp.spkgeo(399, float(et_of(fa.T0)), "J2000", 0)
        sun, _ = sp.spkgeo(10, float(et_of(fa.T0)), "J2000", 0)
    finally:
        sp.unload(str(ref.de421_path()))
    e = np.concatenate([np.array(earth[:3]) / AU_KM, np.array(earth[3:]) / AU_KM * DAY_S])
    outward = (np.array(earth[:3]) - np.array(sun[:3])) / np.linalg.norm(np.array(earth[:3]) - np.array(sun[:3]))
    north = np.array([0.0, -0.3977771559319137, 0.9174820620691818])  # the ecliptic pole in ICRF
    offset = 0.1 * (outward + 0.4 * north) / np.linalg.norm(outward + 0.4 * north)
    along = np.cross(north, outward)
    dv = 0.8 * along - 0.5 * outward + 0.33 * north
    dv *= 0.0029 / np.linalg.norm(dv)
    return [float(v) for v in np.concatenate([e[:3] + offset, e[3:] + dv])]


def trajectory_spks(f: dict, states: list, obs: list[dict], stem: str) -> list:
    """The engine's trajectories of ICRF states at T0 over these observers, each
    written as an SPK of type 13 of the near-Earth target, every 0.125 day over
    the span of the first one's run (the light-time pad included)."""
    context = json.dumps({"op": "context", "spk": [str(ref.de421_path())], "gm": str(f["gm"])})
    settings = dict(iterations=3, tolerance=1e-10, diagnostics=False, frame=1, tier=TIER)

    def asked(s: np.ndarray, at: list) -> str:
        return json.dumps(dict(op="trajectory", orbit=fa.orbit("near_earth", 0, elements=[float(v) for v in s]),
                               observers=obs, settings=settings, at=at))

    lo, hi = json.loads(ref.run_probe("generation_probe", [context, asked(states[0], [])])[1])["span"]
    lo += 1e-3  # within the moved states' runs too: their pads differ in the last digits
    grid = np.linspace(lo, hi, int(np.ceil((hi - lo) / 0.125)) + 1)
    answers = [json.loads(a) for a in ref.run_probe("generation_probe", [context] + [
        asked(s, [float(t) for t in grid]) for s in states], timeout=600)][1:]
    paths = []
    for k, a in enumerate(answers):
        assert "states" in a and all(s is not None for s in a["states"]), a.get("error", "uncovered sample")
        samples = np.array(a["states"], float)
        km = np.concatenate([samples[:, :3] * AU_KM, samples[:, 3:] * AU_KM / DAY_S], axis=1)
        paths.append(ref.write_spk_type13(f["tmp"] / f"{stem}_{k}.bsp", fa.TARGET_ID["near_earth"], 0, "ECLIPJ2000",
                                          et_of(grid), km, 9))
    return paths


# Partials that held the light time fixed would give generalised eigenvalues
# of 0.66 to 1.52 on the ten days and 1 +- 7e-4 over the year. What is left
# is the differences' floor: the propagation's noise over the steps, which the
# short arc's weak direction amplifies (6e-5 measured there, 1e-5 over the
# year).
@pytest.mark.parametrize("arc,bound", [("ten days at 0.1 AU", 5e-4), ("a year", 1e-4)], ids=["ten_days", "a_year"])
def test_covariance_against_differences_of_an_independent_light_time_model(scene, arc, bound):
    """The fit's covariance, cache on and off, against inv(J^T W J) with J by
    central differences of CSPICE's light-time solution ('CN') on the engine's
    trajectories of the truth moved along each axis. Noise-free observations,
    so the fit lands on the truth (d^2 below 1e-6) and J there is the fit's."""
    f, year_observers, _ = scene
    if arc == "a year":
        obs, truth = year_observers, fa.orbit("near_earth", 0)["elements"]
    else:
        t = fa.T0 - 5.0 + np.round(np.linspace(0.0, 10.0, 21) * 1e6) / 1e6 + 0.013
        obs, truth = fa.observers(f, t), near_earth_pass_state()
    steps = np.array([1e-6] * 3 + [1e-8] * 3)
    states = [np.array(truth)] + [np.array(truth) + sign * steps[j] * np.eye(6)[j] for j in range(6)
                                  for sign in (1.0, -1.0)]
    angles = [fa.astrometry(p, "near_earth", obs) for p in trajectory_spks(f, states, obs, f"moved_{len(obs)}")]
    sigma = 0.5 * ARCSEC
    cos_dec = np.cos(angles[0][:, 1])
    columns = []
    for j in range(6):
        plus, minus = angles[1 + 2 * j], angles[2 + 2 * j]
        d_ra = (np.mod(plus[:, 0] - minus[:, 0] + np.pi, 2 * np.pi) - np.pi) * cos_dec
        columns.append(np.concatenate([d_ra, plus[:, 1] - minus[:, 1]]) / (2 * steps[j]) / sigma)
    jac = np.stack(columns, axis=1)
    reference = np.linalg.inv(jac.T @ jac)
    start = np.array(truth) + np.concatenate([1e-6 * np.array([0.6, -0.48, 0.64]), np.zeros(3)])
    requests = [dict(op="fit", orbit=fa.orbit("near_earth", 0, elements=[float(v) for v in start],
                                               covariance=covariance(1e-6)),
                     observers=obs, obs=[[float(a), float(d), 0.5] for a, d in angles[0]], n=6,
                     config=dict(tier=TIER, use_stm_cache=cache)) for cache in (True, False)]
    for cache, a in zip((True, False), fa.fit_ask(f, requests)):
        assert "elements" in a and a["converged"], a
        c = np.array(a["covariance"]).reshape(6, 6)
        off = np.array(a["elements"]) - np.array(truth)
        eig = scipy.linalg.eigvalsh(reference, c)
        d2 = float(off @ np.linalg.solve(c, off))
        print(f"{arc}, cache {'on' if cache else 'off'}: generalised eigenvalues {eig.min():.5f} to "
              f"{eig.max():.5f}; fit - truth {d2:.2e} in d^2")
        assert d2 < 1e-4
        assert np.max(np.abs(eig - 1.0)) < bound


def angular_distance(a: list, b: list) -> float:
    """Largest difference (arcseconds) between two lists of (ra cos dec, dec) residual pairs."""
    return float(np.max(np.abs(np.array(a) - np.array(b)))) / ARCSEC


def test_cache_path_against_fresh_predictions_and_the_handed_in_cache(scene):
    f = scene[0]
    name, frame = "near_earth", 0
    u = np.array([0.6, -0.48, 0.64])  # a unit direction
    small = [float(x) for x in np.concatenate([1e-4 * u, np.zeros(3)])]
    large = [float(x) for x in np.concatenate([9.99e-4 * u, np.zeros(3)])]
    build = [float(x) for x in np.concatenate([5e-4 * u, [2e-7, -1e-7, 1e-7]])]
    zero = [0.0] * 6
    answers = fa.fit_ask(f, [
        # Fresh at 0 (accepted: the cache is built there), then the cache path at 0, 1e-4 AU and 1e-3 AU.
        stage_request(scene, name, frame, [dict(delta=zero, accept=True), dict(delta=zero), dict(delta=small),
                                           dict(delta=large)]),
        # The same corrections fresh.
        stage_request(scene, name, frame, [dict(delta=small), dict(delta=large), dict(delta=build), dict(delta=zero)],
                      use_stm_cache=False),
        # A problem handed the cache of an earlier fit built 5e-4 AU from the reference.
        stage_request(scene, name, frame, [dict(delta=zero)], hand_over=build),
    ])
    cached, fresh, handed = (a["steps"] for a in answers)
    assert cached[0]["fresh"] and not any(s["fresh"] for s in cached[1:])
    # At the build state the cached states come back exactly.
    assert cached[1]["residuals"] == cached[0]["residuals"]
    near = angular_distance(cached[2]["residuals"], fresh[0]["residuals"])
    far = angular_distance(cached[3]["residuals"], fresh[1]["residuals"])
    print(f"cache path against fresh: {near:.3e}\" at 1e-4 AU, {far:.3e}\" at 1e-3 AU")
    # Second order in the correction: ten times farther, about a hundred times worse.
    assert near < far / 20
    # The handed-in cache is kept and linearised about where it was built.
    assert answers[2]["kept"] and not handed[0]["fresh"]
    linearised = angular_distance(handed[0]["residuals"], fresh[3]["residuals"])
    zero_start = angular_distance(fresh[2]["residuals"], fresh[3]["residuals"])  # what a zero start predicts
    print(f"handed-in cache at 0: {linearised:.3e}\" from fresh; the build state itself {zero_start:.3e}\" away")
    assert linearised <= far
    assert zero_start > 10.0


def test_residual_records_and_their_track_block_against_numpy():
    """Kinds 1 (moving, W invertible), 0 (W singular) and 2 (no motion) at
    random geometry, with RA differences across the wrap; the row's block in
    arcseconds and degrees."""
    rng = np.random.default_rng(64)
    cases, kinds = [], []
    for k in range(24):
        kind = (1, 0, 2)[k % 3]
        ra_c, dec_c = rng.uniform(0, 2 * np.pi), rng.uniform(-1.4, 1.4)
        ra_o = np.mod(ra_c + rng.normal(0, 3e-6) + (2 * np.pi if k % 4 == 0 else 0.0), 2 * np.pi)
        dec_o = dec_c + rng.normal(0, 3e-6)
        rates = rng.normal(0, 0.02, 2) if kind != 2 else np.zeros(2)
        a = rng.normal(size=(2, 2))
        w = (a @ a.T + 0.1 * np.eye(2)) * 4e10 if kind != 0 else np.outer([1.0, 2.0], [1.0, 2.0]) * 1e10
        cases.append([ra_o, dec_o, ra_c, dec_c, *rates, *w.ravel()])
        kinds.append(kind)
    [line] = ref.run_probe("fit_probe", [json.dumps(dict(op="records", cases=[[float(v) for v in c] for c in cases]))])
    answer = json.loads(line)
    arcsec = 1.0 / ARCSEC
    for c, kind, got in zip(cases, kinds, answer["records"]):
        ra_o, dec_o, ra_c, dec_c, ra_rate, dec_rate = c[:6]
        w = np.array(c[6:]).reshape(2, 2)
        d = np.mod(ra_o - ra_c + np.pi, 2 * np.pi) - np.pi
        r = np.array([d * np.cos(dec_o), dec_o - dec_c])
        assert got["kind"] == kind
        # The wrap of a difference of angles up to 2 pi rounds at its ulp, 9e-16.
        np.testing.assert_allclose([got["ra"], got["dec"]], r, rtol=0, atol=2e-15)
        if kind == 2:
            assert got["row"] is None
            continue
        e, n = ra_rate * np.cos(dec_c), dec_rate
        t = np.array([e, n]) / np.hypot(e, n)
        m = np.array([-t[1], t[0]])
        # From the record's own residuals: the rotation alone.
        r = np.array([got["ra"], got["dec"]])
        along, cross = r @ t, r @ m
        np.testing.assert_allclose([got["along"], got["cross"]], [along, cross], rtol=1e-12, atol=1e-22)
        assert got["angle"] == pytest.approx(np.arctan2(e, n), rel=1e-15)
        row = got["row"]
        np.testing.assert_allclose([row["along"], row["cross"]], [along * arcsec, cross * arcsec], rtol=1e-12,
                                   atol=1e-16)
        assert row["angle"] == pytest.approx(np.degrees(np.arctan2(e, n)), rel=1e-15)
        if kind == 0:
            # NaN sigmas (JSON null) and no covariance.
            assert got["sigma_along"] is None and got["sigma_cross"] is None and row["cov"] is None
            continue
        cov = np.linalg.inv(w)
        block = np.array([[t @ cov @ t, t @ cov @ m], [t @ cov @ m, m @ cov @ m]])
        np.testing.assert_allclose(np.array(got["cov"]).reshape(2, 2), block, rtol=1e-12)
        np.testing.assert_allclose([got["sigma_along"], got["sigma_cross"]], np.sqrt(np.diag(block)), rtol=1e-12)
        np.testing.assert_allclose(np.array(row["cov"]).reshape(2, 2), block * arcsec**2, rtol=1e-12)
        np.testing.assert_allclose([row["sigma_along"], row["sigma_cross"]], np.sqrt(np.diag(block)) * arcsec,
                                   rtol=1e-12)


def test_nine_parameter_cache_path_applies_the_wide_matrices(scene):
    """A fresh nine-parameter evaluation at 0 builds the cache; a correction
    in position and in A1, A2, A3 is then linearised through the 6x9
    matrices, against fresh predictions at the same correction."""
    name, frame = "main_belt", 1
    ng = dict(a=[0.0, 0.0, 0.0], covariance=[1e-18, 0, 0, 0, 1e-18, 0, 0, 0, 1e-18])
    u = np.array([0.6, -0.48, 0.64])
    moved = [float(x) for x in np.concatenate([1e-5 * u, [0.0, 0.0, 0.0], [1e-8, -2e-8, 1.5e-8]])]
    state_only = moved[:6] + [0.0, 0.0, 0.0]
    zero = [0.0] * 9
    cached, fresh = (a["steps"] for a in fa.fit_ask(scene[0], [
        stage_request(scene, name, frame, [dict(delta=zero, accept=True), dict(delta=zero), dict(delta=moved)],
                      n=9, ng=ng),
        stage_request(scene, name, frame, [dict(delta=moved), dict(delta=state_only)], n=9, ng=ng,
                      use_stm_cache=False),
    ]))
    assert cached[0]["fresh"] and not cached[1]["fresh"] and not cached[2]["fresh"]
    assert cached[0]["left_out"] == cached[2]["left_out"] == 0
    assert cached[1]["residuals"] == cached[0]["residuals"]
    error = angular_distance(cached[2]["residuals"], fresh[0]["residuals"])
    a_effect = angular_distance(fresh[1]["residuals"], fresh[0]["residuals"])
    print(f"nine-parameter cache path: {error:.3e}\" from fresh; the A part alone moves {a_effect:.3e}\"")
    # Narrow matrices alone would leave out the whole A effect.
    assert a_effect > 1.0 and error < 1e-3 * a_effect
    jac_cached, jac_fresh = np.array(cached[2]["jacobian"]), np.array(fresh[0]["jacobian"])
    for j in range(9):
        scale = np.max(np.abs(jac_fresh[:, j]))
        assert np.max(np.abs(jac_cached[:, j] - jac_fresh[:, j])) < 1e-3 * scale, j


def fit_request(scene, name, frame, start, angles, n=6, **config) -> dict:
    f, obs, truths = scene
    return dict(op="fit", orbit=dict(fa.orbit(name, frame), elements=[float(v) for v in start],
                                     covariance=covariance(1e-6)),
                observers=obs, obs=[[float(a), float(d), 0.5] for a, d in angles], n=n,
                config=dict(tier=TIER, **config))


def test_a_real_orbit_fit_recovers_the_truth(scene):
    """Started 1e-4 AU and 1e-6 AU/day off, on weights of 0.5": without noise
    the fit lands on the truth, to the cache's linearisation error when the
    cache is on; with seeded noise within the chi-square the noise allows. The
    covariance against inv(J^T J), J by central differences of fresh
    predictions at the fitted state."""
    f, obs, truths = scene
    name, frame = "main_belt", 1
    truth = np.array(fa.orbit(name, frame)["elements"])
    u, w = np.array([0.6, -0.48, 0.64]), np.array([-0.28, 0.96, 0.0])
    start = truth + np.concatenate([1e-4 * u, 1e-6 * w])
    clean = truths[name]
    noisy = fa.perturbed(clean, 0.5, seed=65)
    answers = fa.fit_ask(f, [fit_request(scene, name, frame, start, clean, use_stm_cache=False),
                             fit_request(scene, name, frame, start, clean),
                             fit_request(scene, name, frame, start, noisy)])
    distances = []
    for a in answers:
        assert "elements" in a, a
        assert a["converged"] and a["left_out"] == 0 and a["cache"], a
        d = np.array(a["elements"]) - truth
        distances.append(float(d @ np.linalg.solve(np.array(a["covariance"]).reshape(6, 6), d)))
    print(f"(fit - truth)^T C^-1 (fit - truth): cache off {distances[0]:.2e}, cache on {distances[1]:.2e}, "
          f"noisy {distances[2]:.2f}; iterations {[a['iterations'] for a in answers]}; "
          f"chi-square {[round(a['cost'], 6) for a in answers]}")
    assert distances[0] < 1e-3
    assert distances[1] < 1e-2
    assert distances[2] < stats.chi2.ppf(0.999, 6)
    # 200 residuals of sigma 0.5" against 6 parameters.
    assert stats.chi2.ppf(0.001, 194) < answers[2]["cost"] < stats.chi2.ppf(0.999, 194)

    fitted = np.array(answers[0]["elements"])
    steps = [1e-7] * 3 + [1e-9] * 3
    deltas = []
    for j in range(6):
        for sign in (1.0, -1.0):
            d = np.zeros(6)
            d[j] = sign * steps[j]
            deltas.append(dict(delta=[float(x) for x in d]))
    request = stage_request(scene, name, frame, [dict(delta=[0.0] * 6)] + deltas, epsilon=1e-12,
                            use_stm_cache=False)
    request["orbit"]["elements"] = [float(v) for v in fitted]
    [staged] = fa.fit_ask(f, [request])
    own, s = np.array(staged["steps"][0]["jacobian"]), staged["steps"][1:]
    jac = np.stack([(np.array(s[2 * j]["f"]) - np.array(s[2 * j + 1]["f"])) / (2 * steps[j]) for j in range(6)],
                   axis=1)
    c = np.array(answers[0]["covariance"]).reshape(6, 6)
    worst_own = np.max(np.abs(scipy.linalg.eigvalsh(np.linalg.inv(own.T @ own), c) - 1.0))
    worst = np.max(np.abs(scipy.linalg.eigvalsh(np.linalg.inv(jac.T @ jac), c) - 1.0))
    print(f"covariance: generalised eigenvalues against the fit's own partials 1 +- {worst_own:.2e}, "
          f"against central differences 1 +- {worst:.2e}")
    # The inverse of the fit's own normal matrix at the fitted state.
    assert worst_own < 1e-8
    # Partials that held the light time fixed would move the eigenvalues by
    # 1.1e-3 over this year's arc; the light time's own give the differences'
    # noise, 4e-7 measured.
    assert worst < 1e-5
