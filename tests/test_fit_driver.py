"""The fit driver and the refinement of a given orbit end to end on DE421
(through `fit_probe`), on the shared synthetic astrometry: input checks, the
statistics of the fitted orbit and its covariance against the truth, the
output epoch, nine parameters, schedules, the prior of a refinement and the
output element set.
"""

from __future__ import annotations

import numpy as np
import pytest
import spiceypy as sp
from scipy import stats

import fit_astrometry as fa
import references as ref
from body_states_probe import AU_KM, DAY_S, et_of

TIER = 1
SIGMA = 0.5  # arcsec, the observations' own
MID_ARC, START_EPOCH, LAST_OBSERVATION, EXPLICIT = 0, 1, 2, 3


@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    f = fa.files(tmp_path_factory.mktemp("driver"))
    t = fa.epochs(100)
    obs = fa.observers(f, t)
    truth_files = {name: fa.truth_spk(f, name, obs, TIER) for name in fa.ORBITS}
    angles = {name: fa.astrometry(truth_files[name], name, obs) for name in fa.ORBITS}
    return f, obs, angles, truth_files


def loose_covariance(position: float = 1e-3, velocity: float = 1e-5) -> list[float]:
    return [float(v) for v in np.diag([position**2] * 3 + [velocity**2] * 3).ravel()]


def start(name: str, seed: int, position: float = 1e-4, velocity: float = 1e-6, **extra) -> dict:
    """The orbit at T0 (ecliptic, barycentric) moved off the truth by a random
    direction of these sizes, with a loose diagonal covariance."""
    rng = np.random.default_rng(10_000 + seed)
    x = np.array(fa.orbit(name, 1)["elements"])
    dp, dv = rng.normal(size=3), rng.normal(size=3)
    x[:3] += position * dp / np.linalg.norm(dp)
    x[3:] += velocity * dv / np.linalg.norm(dv)
    return dict(fa.orbit(name, 1), elements=[float(v) for v in x], covariance=loose_covariance(), **extra)


def drive(f, obs, angles, orbit, op="drive", sigma=SIGMA, **config) -> dict:
    """The driver (or the refinement) on these angles; rejection off unless asked."""
    config.setdefault("tier", TIER)
    config.setdefault("rejection", "none")
    return fa.fit_ask(f, [dict(op=op, orbit=orbit, observers=obs, obs=[[float(a), float(d), sigma] for a, d in angles],
                               config=config)])[0]


def truth_at(truth_file, name: str, mjd: float) -> np.ndarray:
    """The truth about the barycentre in ECLIPJ2000 (AU, AU/day) from CSPICE."""
    sp.furnsh(str(ref.de421_path()))
    sp.furnsh(str(truth_file))
    try:
        s, _ = sp.spkezr(str(fa.TARGET_ID[name]), float(et_of(mjd)), "ECLIPJ2000", "NONE", "0")
    finally:
        sp.unload(str(truth_file))
        sp.unload(str(ref.de421_path()))
    return np.concatenate([np.array(s[:3]) / AU_KM, np.array(s[3:]) / AU_KM * DAY_S])


def mahalanobis(answer: dict, truth: np.ndarray) -> float:
    d = np.array(answer["elements"]) - truth
    return float(d @ np.linalg.solve(np.array(answer["covariance"]).reshape(6, 6), d))


def test_input_checks_in_order(scene):
    f, obs, angles, _ = scene
    good = start("main_belt", 0)
    cases = [
        (dict(good, repr=1, covariance=None), dict(two_orbits=True), 2),  # two orbits first
        (dict(good, repr=1, covariance=None), {}, 0),                     # Keplerian before the covariance
        (dict(good, covariance=None), {}, 1),
    ]
    for op in ("drive", "refine"):
        requests = [dict(op=op, orbit=o, observers=obs, obs=[[float(a), float(d), SIGMA] for a, d in angles["main_belt"]],
                         config=dict(tier=TIER), **extra) for o, extra, _ in cases]
        for answer, (_, _, case) in zip(fa.fit_ask(f, requests), cases):
            assert answer.get("case") == case, (op, answer)
            assert answer["forces"] == 0, answer  # before any work


@pytest.mark.parametrize("name", list(fa.ORBITS))
def test_fitted_orbits_follow_chi_square_of_six_about_the_truth(scene, name):
    """200 noise draws at 0.5", started 1e-4 AU and 1e-6 AU/day off, output
    mid-arc: the squared distance of the fit from the truth under its own
    covariance follows chi-square(6), the reduced chi-square averages 1."""
    f, obs, angles, truth_files = scene
    n = 200
    requests = [dict(op="drive", orbit=start(name, seed), observers=obs,
                     obs=[[float(a), float(d), SIGMA] for a, d in fa.perturbed(angles[name], SIGMA, seed)],
                     config=dict(tier=TIER, rejection="none")) for seed in range(n)]
    answers = fa.fit_ask(f, requests)
    mid = 0.5 * (min(o["mjd"] for o in obs) + max(o["mjd"] for o in obs))
    assert all("elements" in a for a in answers), [a for a in answers if "elements" not in a][:1]
    assert {a["mjd"] for a in answers} == {mid}
    truth = truth_at(truth_files[name], name, mid)
    d = np.array([mahalanobis(a, truth) for a in answers])
    reduced = np.array([a["summary"][0] for a in answers])
    ks = stats.kstest(d, stats.chi2(6).cdf)
    print(f"{name}: mean d {d.mean():.3f}, KS p {ks.pvalue:.3g}, mean reduced chi2 {reduced.mean():.4f}, "
          f"iterations {np.mean([a['iterations'] for a in answers]):.2f}")
    assert ks.pvalue > 1e-3
    assert abs(d.mean() - 6.0) < 1.0
    assert abs(reduced.mean() - 1.0) < 0.03
    assert all(a["summary"][2] == 2 * len(obs) - 6 for a in answers)


def test_output_epoch(scene):
    f, obs, angles, truth_files = scene
    seen = fa.perturbed(angles["main_belt"], SIGMA, 7)
    orbit = start("main_belt", 7)
    t0 = orbit["mjd"]
    last = max(o["mjd"] for o in obs)
    asks = [dict(op="fit", orbit=orbit, observers=obs, obs=[[float(a), float(d), SIGMA] for a, d in seen],
                 config=dict(tier=TIER), n=6)]
    modes = [(START_EPOCH, 0.0), (EXPLICIT, t0 + 5e-11), (EXPLICIT, t0 + 5.0), (LAST_OBSERVATION, 0.0),
             (EXPLICIT, 90000.0)]
    asks += [dict(op="drive", orbit=orbit, observers=obs, obs=asks[0]["obs"],
                  config=dict(tier=TIER, output_epoch=m, rejection="none")) for m in modes]
    seeded, kept, within, moved, at_last, outside = fa.fit_ask(f, asks)
    evaluation = fa.fit_ask(f, [dict(op="evaluate", orbits=[dict(orbit, elements=kept["elements"])], observers=obs,
                                     obs=asks[0]["obs"], config=dict(tier=TIER))])[0]
    assert "rows" in evaluation
    # The starting orbit's epoch: the seeded solve alone and the rows' one
    # evaluation (the same call forces that many evaluations of the force model).
    assert kept["mjd"] == t0 and kept["iterations"] == seeded["iterations"]
    assert kept["elements"] == seeded["elements"]
    # Within 1e-10 day of the state's epoch: kept as well, with the same cost.
    assert within["mjd"] == t0 and within["elements"] == kept["elements"]
    assert within["forces"] == kept["forces"]
    # Moved: propagated and fitted again, the iterations of both solves summed.
    assert moved["mjd"] == t0 + 5.0 and at_last["mjd"] == last
    assert moved["iterations"] > seeded["iterations"] and moved["forces"] > kept["forces"]
    for answer, mjd in ((moved, t0 + 5.0), (at_last, last)):
        assert mahalanobis(answer, truth_at(truth_files["main_belt"], "main_belt", mjd)) < 27.0
    # Outside DE421: the propagation's error, behind the driver's prefix.
    assert outside["case"] == 16, outside
    assert "(original error: output epoch propagation: " in outside["error"], outside["error"]
    # The epoch named is where the kernels end (DE421: 2053 October, MJD 71184), on the way to 90000.
    named = float(outside["error"].split("epoch MJD TDB ")[1].split()[0])
    assert 71180.0 < named < 71190.0, named



def test_output_frame_and_origin_whatever_the_start(scene):
    """The fitted orbit comes out about the barycentre in the ecliptic of
    J2000, where the output-epoch propagation puts it, whether the start is
    given in ICRF or in the ecliptic and whether the output epoch is the
    start's own (no propagation) or another: the frame follows the
    configuration, never the seed. An ICRF start reaches the ecliptic start's
    minimum."""
    f, obs, angles, _ = scene
    seen = fa.perturbed(angles["main_belt"], SIGMA, 7)
    ecliptic = start("main_belt", 7)
    t0 = ecliptic["mjd"]
    r = np.array(sp.pxform("ECLIPJ2000", "J2000", 0.0))  # CSPICE's rotation, not the engine's
    rotation = np.block([[r, np.zeros((3, 3))], [np.zeros((3, 3)), r]])
    x = rotation @ np.array(ecliptic["elements"])
    c = rotation @ np.array(ecliptic["covariance"]).reshape(6, 6) @ rotation.T
    icrf = dict(ecliptic, frame=0, elements=[float(v) for v in x], covariance=[float(v) for v in c.ravel()])
    modes = [(START_EPOCH, 0.0), (EXPLICIT, t0 + 5e-11), (EXPLICIT, t0 + 5.0), (MID_ARC, 0.0)]
    asks = [dict(op="drive", orbit=o, observers=obs, obs=[[float(a), float(d), SIGMA] for a, d in seen],
                 config=dict(tier=TIER, output_epoch=m, rejection="none")) for m in modes for o in (ecliptic, icrf)]
    answers = fa.fit_ask(f, asks)
    for m, (from_ecliptic, from_icrf) in zip(modes, zip(answers[::2], answers[1::2])):
        got = [(a.get("frame"), a.get("origin"), a.get("mjd")) for a in (from_ecliptic, from_icrf)]
        assert got[0] == got[1] == (1, 0, from_ecliptic["mjd"]), (m, got, from_icrf.get("error"))
        # Both solves stop within hT N h <= 1e-5 (the convergence bound) of
        # one minimum, so they lie within 2 sqrt(1e-5) of each other under
        # its covariance.
        assert mahalanobis(from_icrf, np.array(from_ecliptic["elements"])) < 4e-5, m


def in_icrf(orbit: dict) -> dict:
    """The same start in ICRF axes, rotated by CSPICE rather than the engine."""
    r = np.array(sp.pxform("ECLIPJ2000", "J2000", 0.0))
    rotation = np.block([[r, np.zeros((3, 3))], [np.zeros((3, 3)), r]])
    x = rotation @ np.array(orbit["elements"])
    c = rotation @ np.array(orbit["covariance"]).reshape(6, 6) @ rotation.T
    return dict(orbit, frame=0, elements=[float(v) for v in x], covariance=[float(v) for v in c.ravel()])


def test_a_start_in_another_frame_is_solved_once(scene):
    """An ICRF start kept at its epoch is put in the output frame before its
    one solve: it takes the ecliptic start's iterations and about its force
    evaluations (the integrator's steps differ between the frames by a few
    per cent), where solving again in the output frame would add an
    iteration and a fresh evaluation with partials of every observation,
    about half as much again."""
    f, obs, angles, _ = scene
    seen = [[float(a), float(d), SIGMA] for a, d in fa.perturbed(angles["main_belt"], SIGMA, 7)]
    ecliptic = start("main_belt", 7)
    asks = [dict(op="drive", orbit=o, observers=obs, obs=seen,
                 config=dict(tier=TIER, output_epoch=[START_EPOCH, 0.0], rejection="none"))
            for o in (ecliptic, in_icrf(ecliptic))]
    from_ecliptic, from_icrf = fa.fit_ask(f, asks)
    assert from_icrf["iterations"] == from_ecliptic["iterations"], (from_icrf, from_ecliptic)
    assert from_icrf["forces"] < 1.1 * from_ecliptic["forces"], (from_icrf["forces"], from_ecliptic["forces"])


def test_a_staged_fit_is_made_at_its_rows_and_delivered_at_a_far_epoch(scene):
    """Two stages delivered 1,500 days past the arc: the answer is the one made
    at mid-arc, moved there (the same rows, the same residuals to the solve's
    rounding), and its stage fits propagate over the stages' own span: fewer
    than three times the force evaluations of the mid-arc delivery (the move
    and the solve at the far epoch cost about as much again as the stages),
    where fitting every stage from the far epoch costs four times as many."""
    f, obs, angles, _ = scene
    n = len(obs)
    seen = fa.perturbed(angles["main_belt"], SIGMA, 17)
    orbit = start("main_belt", 17)
    far = max(o["mjd"] for o in obs) + 1500.0
    base = dict(orbit=orbit, observers=obs, obs=[[float(a), float(d), SIGMA] for a, d in seen],
                schedule=[list(range(n // 2)), list(range(n // 2, n))])
    mid, delivered = fa.fit_ask(f, [dict(op="drive", config=dict(tier=TIER, rejection="adaptive"), **base),
                                    dict(op="drive", config=dict(tier=TIER, rejection="adaptive",
                                                                 output_epoch=[EXPLICIT, far]), **base)])
    assert delivered["mjd"] == far, delivered["mjd"]
    a, b = np.array(mid["rows"]), np.array(delivered["rows"])
    assert (a[:, 3] == b[:, 3]).all() and a[:, 3].sum() >= n - 3
    assert np.max(np.abs(a[:, :2] - b[:, :2])) < 1e-6, np.max(np.abs(a[:, :2] - b[:, :2]))
    assert delivered["forces"] < 3 * mid["forces"], (delivered["forces"], mid["forces"])


def test_iterations_of_both_solves_are_summed_when_the_second_does_not_converge(scene):
    f, obs, angles, _ = scene
    seen = fa.perturbed(angles["main_belt"], SIGMA, 7)
    orbit = start("main_belt", 7)
    near = dict(orbit, elements=drive(f, obs, seen, orbit, output_epoch=[START_EPOCH, 0.0])["elements"])
    # Only the step test, with a bound of 1e-13: the solve at the starting epoch
    # meets it, while 27 years past the arc the refit's steps stall near 2e-12
    # (the normal matrix there is that much worse conditioned), so the second
    # solve runs out of iterations.
    tight = dict(convergence_tol=1e-13, gtol=0.0, ftol=0.0)
    seeded = drive(f, obs, seen, near, output_epoch=[START_EPOCH, 0.0], **tight)
    assert "elements" in seeded, seeded
    cap = seeded["iterations"]
    far = drive(f, obs, seen, near, output_epoch=[EXPLICIT, 70000.0], max_iterations=cap, **tight)
    assert far.get("case") == 7, far
    assert far["error"].startswith(f"did not converge after {2 * cap} iterations"), far["error"]

def test_rows_follow_the_input_order_under_any_schedule(scene):
    f, obs, angles, _ = scene
    seen = fa.perturbed(angles["main_belt"], SIGMA, 8)
    orbit = start("main_belt", 8)
    n = len(obs)
    shuffled = [int(i) for i in np.random.default_rng(3).permutation(n)]
    first_half = list(range(0, n, 2))
    base = dict(orbit=orbit, observers=obs, obs=[[float(a), float(d), SIGMA] for a, d in seen],
                config=dict(tier=TIER, output_epoch=[START_EPOCH, 0.0], rejection="none"))
    plain, reordered, partial = fa.fit_ask(f, [dict(op="drive", **base), dict(op="drive", schedule=[shuffled], **base),
                                               dict(op="drive", schedule=[first_half], **base)])
    a, b = np.array(plain["rows"]), np.array(reordered["rows"])
    # The same orbit up to the solve's own rounding: the same rows, in input order.
    assert np.max(np.abs(a[:, :2] - b[:, :2])) < 1e-6, np.max(np.abs(a[:, :2] - b[:, :2]))
    assert all(r[3] == 1 for r in reordered["rows"])
    # Observations in no stage are not selected and carry no record.
    rows = partial["rows"]
    assert [r[3] for r in rows] == [1 - (k % 2) for k in range(n)]
    assert all(r[4] == -1 for r in rows)
    assert partial["summary"][2] == 2 * len(first_half) - 6


def test_keplerian_output_and_spherical_refusal(scene):
    f, obs, angles, _ = scene
    seen = fa.perturbed(angles["main_belt"], SIGMA, 9)
    orbit = start("main_belt", 9)
    cartesian, keplerian, spherical = (drive(f, obs, seen, orbit, repr=r) for r in (0, 1, 3))
    assert keplerian["repr"] == 1 and keplerian["rows"] == cartesian["rows"]
    x = np.array(cartesian["elements"])
    # About the barycentre, with its GM: near the heliocentric a of 2.6 AU.
    assert abs(keplerian["elements"][0] - 2.6) < 0.05 and keplerian["covariance"] != cartesian["covariance"]
    assert spherical == {"error": "output representation Spherical is not supported for OD \u2014 use Cartesian, "
                                  "Keplerian, or Cometary", "case": 17, "forces": spherical["forces"]}
    assert spherical["forces"] > 0  # refused after the fit has run
    assert cartesian["acceptability"]["fit_acceptable"] and np.isfinite(x).all()


# --- the covariance against the normal matrix of central differences ---------

H_STEPS = [1e-7] * 3 + [1e-9] * 3  # AU, AU/day


def normal_by_differences(f, obs, seen, orbit, radar=None, ask=fa.fit_ask) -> np.ndarray:
    """sum H^T W H with H from central differences of the whitened residuals
    (radar rows included) of fresh predictions, a new problem for every point."""
    base = dict(op="stage", orbit=orbit, observers=obs, obs=[[float(a), float(d), SIGMA] for a, d in seen],
                config=dict(tier=TIER, epsilon=1e-12, use_stm_cache=False), n=6)
    if radar:
        base["radar"] = radar
    requests = []
    for k in range(6):
        for sign in (1, -1):
            delta = [0.0] * 6
            delta[k] = sign * H_STEPS[k]
            requests.append(dict(base, steps=[dict(delta=delta, accept=False)]))
    answers = ask(f, requests)
    cols = [(np.array(answers[2 * k]["steps"][0]["f"]) - np.array(answers[2 * k + 1]["steps"][0]["f"])) /
            (2 * H_STEPS[k]) for k in range(6)]
    h = np.array(cols).T
    return h.T @ h


def generalised_eigenvalues(c: np.ndarray, n: np.ndarray) -> np.ndarray:
    """Eigenvalues of C N: all 1 when C is the inverse of N."""
    return np.sort(np.real(np.linalg.eigvals(c @ n)))


def test_final_covariance_is_the_inverse_of_the_normal_matrix(scene):
    f, obs, angles, _ = scene
    seen = fa.perturbed(angles["main_belt"], SIGMA, 11)
    fit = drive(f, obs, seen, start("main_belt", 11), output_epoch=[START_EPOCH, 0.0])
    at_fit = dict(fa.orbit("main_belt", 1), elements=fit["elements"], covariance=fit["covariance"])
    n = normal_by_differences(f, obs, seen, at_fit)
    ev = generalised_eigenvalues(np.array(fit["covariance"]).reshape(6, 6), n)
    print("generalised eigenvalues - 1:", ev - 1)
    # Partials that held the light time fixed (a relative |v|/c, 6e-5 here)
    # would move the weakest directions by 1.2e-3 over the arc. What is left,
    # 1.7e-4 measured, is the solver's last partials: those of its
    # state-transition cache, built one step away.
    assert np.max(np.abs(ev - 1)) < 5e-4


# --- nine parameters -----------------------------------------------------------

COMET_A = [2.0e-8, 4.0e-9, 0.0]  # AU/day^2
A_COVARIANCE = [float(v) for v in np.diag([1e-16, 1e-16, 1e-16]).ravel()]


@pytest.fixture(scope="module")
def comet(scene):
    f, obs, _, _ = scene
    ng = dict(a=COMET_A, covariance=A_COVARIANCE)
    return fa.astrometry(fa.truth_spk(f, "comet", obs, TIER, ng=ng), "comet", obs)


def test_nine_parameters(scene, comet):
    f, obs, _, _ = scene
    seen = fa.perturbed(comet, SIGMA, 12)
    orbit = start("comet", 12, position=1e-5, velocity=1e-7, ng=dict(a=[0.0, 0.0, 0.0], covariance=A_COVARIANCE))
    fit = drive(f, obs, seen, orbit, solve_for=1, output_epoch=[START_EPOCH, 0.0])
    assert "elements" in fit, fit
    c9 = np.array(fit["covariance_9x9"]).reshape(9, 9)
    np.testing.assert_array_equal(c9, c9.T)
    np.testing.assert_array_equal(c9[:6, :6].ravel(), fit["covariance"])
    # The A block is attached to the orbit's model, whose A1..A3 carry the corrections.
    np.testing.assert_array_equal(c9[6:, 6:].ravel(), fit["ng"]["covariance"])
    np.testing.assert_array_equal(fit["ng"]["a"], fit["non_grav_delta"])
    x = np.concatenate([fit["elements"], fit["ng"]["a"]])
    d = x - np.concatenate([fa.orbit("comet", 1)["elements"], COMET_A])
    distance = float(d @ np.linalg.solve(c9, d))
    print("nine parameters: distance from the truth", distance)
    assert distance < 27.88  # chi-square(9), 99.9 %
    assert fit["summary"][2] == 2 * len(obs) - 9
    # Without a model there is nothing to fit A1..A3 with.
    no_model = drive(f, obs, seen, dict(orbit, ng=None), solve_for=1, output_epoch=[START_EPOCH, 0.0])
    assert no_model["case"] == 5, no_model


# --- the answer at the minimum with the state-transition cache on -------------

def exact_misfit(f, obs, seen, sigma, orbit, fit, n) -> tuple[float, np.ndarray]:
    """At the fitted orbit, with the partials of fresh predictions (the
    cache-off path): the chi-square a Gauss-Newton step would still remove,
    and the generalised eigenvalues of the returned covariance against
    inv(J^T W J)."""
    at = dict(orbit, elements=fit["elements"], covariance=fit["covariance"])
    if n == 9:
        at["ng"] = fit["ng"]
    [stage] = fa.fit_ask(f, [dict(op="stage", orbit=at, observers=obs, n=n,
                                  obs=[[float(a), float(d), sigma] for a, d in seen],
                                  config=dict(tier=TIER, use_stm_cache=False),
                                  steps=[dict(delta=[0.0] * n, accept=False)])])
    j, r = np.array(stage["steps"][0]["jacobian"]), np.array(stage["steps"][0]["f"])
    normal, g = j.T @ j, j.T @ r
    c = np.array(fit["covariance_9x9"] if n == 9 else fit["covariance"]).reshape(n, n)
    return float(g @ np.linalg.solve(normal, g)), generalised_eigenvalues(c, normal)


@pytest.fixture(scope="module")
def five_day_arc(scene):
    """The inner object on three nights (0, 2, 5) in tracklets of three, 0.3"."""
    f = scene[0]
    obs = fa.observers(f, np.array([fa.T0 + night + 0.02 * k for night in (0, 2, 5) for k in range(3)]))
    return obs, fa.astrometry(fa.truth_spk(f, "inner", obs, TIER), "inner", obs)


def test_the_cache_on_fit_ends_at_the_exact_minimum(scene, comet, five_day_arc):
    """Fits whose last steps were linearised about a state-transition cache
    built far from their solution: nine parameters on the comet-like arc from a
    start 3e-3 AU and 3e-5 AU/day off with a covariance of 0.3 AU (which lets
    the cache serve steps up to 5e-3 AU long), and six on the five-day arc from
    1e-3 AU and 1e-5 AU/day off. Each ends where a Gauss-Newton step of fresh
    predictions removes less than 1e-3 of chi-square, its covariance within 1 %
    of inv(J^T W J) there."""
    f, obs, _, _ = scene
    short_obs, short = five_day_arc
    far = dict(covariance=loose_covariance(0.3, 3e-3))
    no_a = dict(a=[0.0, 0.0, 0.0], covariance=A_COVARIANCE)
    cases = [(9, obs, fa.perturbed(comet, 0.3, seed), 0.3,
              dict(start("comet", seed, position=3e-3, velocity=3e-5, ng=no_a), **far)) for seed in (0, 1)]
    cases += [(6, short_obs, fa.perturbed(short, 0.3, seed), 0.3, start("inner", seed, position=1e-3, velocity=1e-5))
              for seed in (0, 3)]
    for n, o, seen, sigma, orbit in cases:
        fit = drive(f, o, seen, orbit, sigma=sigma, solve_for=0 if n == 6 else 1, output_epoch=[START_EPOCH, 0.0])
        assert "elements" in fit, fit
        left, ev = exact_misfit(f, o, seen, sigma, orbit, fit, n)
        print(f"{n} parameters: chi-square {fit['summary'][1]:.6f}, a Gauss-Newton step removes {left:.2e}, "
              f"covariance eigenvalues {ev.min():.5f} to {ev.max():.5f}, {fit['forces']} force evaluations")
        assert left < 1e-3
        assert np.all((ev > 0.99) & (ev < 1.01))


def test_a_fit_moved_to_mid_arc_ends_at_the_exact_minimum(scene, comet, five_day_arc):
    """The same starts with the output at mid-arc: the solve at the start's
    epoch only seeds the one at mid-arc, which begins with a fresh evaluation
    and answers alone, at the exact minimum with the covariance within 1 % of
    inv(J^T W J) there."""
    f, obs, _, _ = scene
    short_obs, short = five_day_arc
    far = dict(covariance=loose_covariance(0.3, 3e-3))
    no_a = dict(a=[0.0, 0.0, 0.0], covariance=A_COVARIANCE)
    cases = [(9, obs, fa.perturbed(comet, 0.3, 0), 0.3, dict(start("comet", 0, position=3e-3, velocity=3e-5, ng=no_a),
                                                            **far)),
             (6, short_obs, fa.perturbed(short, 0.3, 3), 0.3, start("inner", 3, position=1e-3, velocity=1e-5))]
    for n, o, seen, sigma, orbit in cases:
        fit = drive(f, o, seen, orbit, sigma=sigma, solve_for=0 if n == 6 else 1, output_epoch=[MID_ARC, 0.0])
        assert "elements" in fit, fit
        at_mid_arc = dict(orbit, mjd=fit["mjd"], frame=fit["frame"], origin=fit["origin"])
        left, ev = exact_misfit(f, o, seen, sigma, at_mid_arc, fit, n)
        print(f"{n} parameters at mid-arc: a Gauss-Newton step removes {left:.2e}, covariance eigenvalues "
              f"{ev.min():.5f} to {ev.max():.5f}, {fit['forces']} force evaluations")
        assert left < 1e-3
        assert np.all((ev > 0.99) & (ev < 1.01))


# --- refinement ------------------------------------------------------------------

# Solves to well below the default tolerance on fresh predictions only: the
# tolerance's own spread (2e-3 sigma) and the linearisation about the
# state-transition cache (about 0.01 sigma here, the cache built 1e-4 AU away)
# would hide the differences measured.
TIGHT = 1e-10

def test_refinement_prior(scene):
    f, obs, angles, _ = scene
    seen = fa.perturbed(angles["main_belt"], SIGMA, 13)
    listed = [[float(a), float(d), SIGMA] for a, d in seen]
    free = fa.fit_ask(f, [dict(op="fit", orbit=start("main_belt", 13), observers=obs, obs=listed,
                               config=dict(tier=TIER, convergence_tol=TIGHT, use_stm_cache=False), n=6)])[0]
    xu = np.array(free["elements"])
    cu = np.array(free["covariance"]).reshape(6, 6)
    # A prior centre 3 sigma off the unconstrained solution.
    rng = np.random.default_rng(5)
    v = rng.normal(size=6)
    x0 = xu + 3.0 * np.linalg.cholesky(cu) @ (v / np.linalg.norm(v))
    n = normal_by_differences(f, obs, seen, dict(fa.orbit("main_belt", 1), elements=[float(t) for t in xu],
                                                 covariance=loose_covariance()))

    def refine(c0, **config):
        orbit = dict(fa.orbit("main_belt", 1), elements=[float(t) for t in x0], covariance=[float(t) for t in c0.ravel()])
        return drive(f, obs, seen, orbit, op="refine", **config)

    def sigmas(x, c):
        d = np.array(x) - xu
        return float(np.sqrt(d @ np.linalg.solve(c, d)))

    weak, moderate, tight = (refine(c0, convergence_tol=TIGHT, use_stm_cache=False) for c0 in (cu * 1e6, cu, np.eye(6) * 1e-20))
    print("weak prior:", sigmas(weak["elements"], cu), "sigma from the unconstrained fit")
    assert sigmas(weak["elements"], cu) < 0.01
    p = np.linalg.inv(cu)
    expected = x0 + np.linalg.solve(n + p, n @ (xu - x0))
    cm = np.array(moderate["covariance"]).reshape(6, 6)
    d = np.array(moderate["elements"]) - expected
    print("moderate prior:", float(np.sqrt(d @ np.linalg.solve(cm, d))), "sigma from (N + P)^-1 N x_u")
    assert float(np.sqrt(d @ np.linalg.solve(cm, d))) < 0.05
    # A prior sigma of 1e-10 (AU, AU/day) holds the state within a tenth of it.
    print("tight prior: moved by", np.abs(np.array(tight["elements"]) - x0), "covariance diagonal / 1e-20 - 1:",
          np.diag(np.array(tight["covariance"]).reshape(6, 6)) / 1e-20 - 1)
    assert np.max(np.abs(np.array(tight["elements"]) - x0)) < 1e-11
    np.testing.assert_allclose(np.diag(np.array(tight["covariance"]).reshape(6, 6)), 1e-20, rtol=1e-3)
    for answer in (weak, moderate, tight):
        # Every row selected, with its influence and no rejection record.
        assert all(r[3] == 1 and r[4] == -1 and r[5] == 1 for r in answer["rows"])
        assert answer["acceptability"]["converged_ok"]
        # Asked to choose (the probe's default), a refinement fits the state
        # alone and says so.
        assert answer["solve_for"] == 0, answer["solve_for"]


def test_refinement_failures_and_an_unconverged_fit(scene, comet):
    f, obs, angles, _ = scene
    seen = fa.perturbed(angles["main_belt"], SIGMA, 14)
    orbit = start("main_belt", 14)
    zero_row = np.array(orbit["covariance"]).reshape(6, 6)
    zero_row[2, :] = zero_row[:, 2] = 0.0
    singular_state = drive(f, obs, seen, dict(orbit, covariance=[float(v) for v in zero_row.ravel()]), op="refine")
    assert singular_state == {"error": "prior construction failed: orbit state covariance is singular \u2014 cannot "
                                       "form the prior precision matrix", "case": 12, "forces": 0}
    tiny = [float(v) for v in np.diag([1e-160] * 3).ravel()]
    comet_orbit = start("comet", 14, ng=dict(a=COMET_A, covariance=tiny))
    singular_a = drive(f, obs, comet, comet_orbit, op="refine", solve_for=1)
    assert singular_a == {"error": "prior construction failed: non-grav covariance is singular \u2014 cannot form "
                                   "the prior precision matrix", "case": 12, "forces": 0}
    one = drive(f, obs, seen, orbit, op="refine", max_iterations=1)
    acceptability = one["acceptability"]
    assert one["iterations"] == 1
    assert not acceptability["converged_ok"] and not acceptability["fit_acceptable"]
    assert not acceptability["extrapolation_acceptable"]


# --- radar: the covariance of everything the fit used ---------------------------

def test_final_covariance_counts_the_radar_rows(files):  # noqa: F811 (test_radar's scene)
    """A near-Earth pass 0.01 AU from the Earth: 30 geocentric sightings
    over 18 days (CSPICE, 0.5" of noise) and the delays and Dopplers of the pass (the
    engine's own predictions at the truth, plus noise). The final covariance
    is the inverse of the whole normal matrix, radar rows included; the
    optical one alone is far larger."""
    from test_ephemeris_generation import NEO_EPOCH, earth_icrf
    from test_fit_radar import SIGMAS, fit_ask as radar_ask
    from test_radar import TARGET, passing_orbit, requests, target_spk

    orbit = passing_orbit(frame=1)
    reqs = [q for q in requests() if abs(q["mjd"] - NEO_EPOCH) < 20.0 and q["scale"] == "TDB"]
    path = target_spk(files, passing_orbit(), reqs)
    observers, angles = [], []
    # Inside the span of the trajectory written for the radar requests.
    epochs_ = np.linspace(NEO_EPOCH - 10.0, NEO_EPOCH + 8.0, 30)
    earth = [earth_icrf(t) for t in epochs_]
    sp.furnsh(str(ref.de421_path()))
    sp.furnsh(str(path))
    try:
        for t, e in zip(epochs_, earth):
            km = np.concatenate([e[:3] * AU_KM, e[3:] * AU_KM / DAY_S])
            s, _ = sp.spkcvo(str(TARGET), float(et_of(t)), "J2000", "OBSERVER", "CN", km, float(et_of(t)), "SSB", "J2000")
            _, ra, dec = sp.recrad(s[:3])
            observers.append(dict(mjd=float(t), state=[float(v) for v in e], code="500"))
            angles.append((ra, dec))
    finally:
        sp.unload(str(path))
        sp.unload(str(ref.de421_path()))
    seen = fa.perturbed(np.array(angles), SIGMA, 21)
    listed = [[float(a), float(d), SIGMA] for a, d in seen]
    truth = dict(orbit, covariance=loose_covariance(1e-4, 1e-6))
    [at_truth] = radar_ask(files, [dict(op="stage", orbit=truth, observers=observers, obs=listed,
                                        radar=[dict(q, kind=0, value=0.0, sigma=1.0) for q in reqs] +
                                              [dict(q, kind=1, value=0.0, sigma=1.0) for q in reqs],
                                        config=dict(tier=TIER, use_stm_cache=False), n=6,
                                        steps=[dict(delta=[0.0] * 6)])])
    predicted = at_truth["steps"][0]["radar_cache"]["values"]
    rng = np.random.default_rng(22)
    radar = [dict(q, kind=kind, value=float(v + rng.normal(0.0, SIGMAS[kind])), sigma=SIGMAS[kind])
             for (q, kind), v in zip([(q, 0) for q in reqs] + [(q, 1) for q in reqs], predicted)]

    start_orbit = dict(truth, elements=[float(v) for v in np.array(truth["elements"]) + np.r_[[2e-6] * 3, [2e-8] * 3]])
    [fit] = radar_ask(files, [dict(op="drive", orbit=start_orbit, observers=observers, obs=listed, radar=radar,
                                   config=dict(tier=TIER, output_epoch=[START_EPOCH, 0.0], rejection="none"))])
    assert "elements" in fit, fit
    c = np.array(fit["covariance"]).reshape(6, 6)

    at_fit = dict(truth, elements=fit["elements"])
    whole, optical = (normal_by_differences(files, observers, seen, at_fit, radar=r, ask=radar_ask)
                      for r in (radar, None))
    ev = generalised_eigenvalues(c, whole)
    print("radar: generalised eigenvalues - 1:", ev - 1)
    print("radar: the optical covariance over the whole one, largest ratio:",
          generalised_eigenvalues(np.linalg.inv(optical), whole)[-1])
    # Measured 2.1e-3, with or without the light time's motion in the rows:
    # the solver's last partials are those of its state-transition and radar
    # caches, built one step away.
    assert np.max(np.abs(ev - 1)) < 3e-3
    # The covariance of the optical rows alone is many times larger in some
    # direction (measured 1.5e7: the range along the line of sight).
    assert generalised_eigenvalues(np.linalg.inv(optical), whole)[-1] > 10.0


from test_radar import files  # noqa: E402,F401  (the radar scene's kernels, a module fixture)


def test_a_far_start_reaches_the_near_start_solution(scene):
    f, obs, angles, _ = scene
    seen = fa.perturbed(angles["main_belt"], SIGMA, 15)
    near, far = (drive(f, obs, seen, start("main_belt", 15, position=p, velocity=v))
                 for p, v in ((1e-4, 1e-6), (1e-2, 1e-4)))
    assert near["mjd"] == far["mjd"]
    d = np.array(far["elements"]) - np.array(near["elements"])
    sigmas = float(np.sqrt(d @ np.linalg.solve(np.array(near["covariance"]).reshape(6, 6), d)))
    print(f"far start: {sigmas:.3g} sigma from the near start's solution, iterations {far['iterations']} "
          f"against {near['iterations']}")
    assert sigmas < 0.02


def test_rejection_and_excluded_stages(scene):
    """With the adaptive rule, a 30" outlier is rejected and every selected row
    carries its influence; a later stage whose observations are 200" off is excluded
    and its rows end with reason 9 (outside_arc), which the verdict names: the fit
    is not acceptable, though it fits the rows it kept."""
    f, obs, angles, _ = scene
    n = len(obs)
    outlier = fa.perturbed(angles["main_belt"], SIGMA, 16, outliers={40: (30.0, 0.0)})
    late = list(range(80, n))
    shifted = fa.perturbed(angles["main_belt"], SIGMA, 16, outliers={i: (200.0, 0.0) for i in late})
    orbit = start("main_belt", 16)
    rejected = drive(f, obs, outlier, orbit, rejection="adaptive")
    staged = fa.fit_ask(f, [dict(op="drive", orbit=orbit, observers=obs,
                                 obs=[[float(a), float(d), SIGMA] for a, d in shifted],
                                 config=dict(tier=TIER, rejection="adaptive"), schedule=[list(range(80)), late])])[0]
    rows = rejected["rows"]
    # Its records follow the last solve's selection, which it left.
    assert rows[40][3] == 0, rows[40]
    assert sum(1 - r[3] for r in rows) <= 3
    assert all(r[5] == 1 for r in rows if r[3] == 1)
    assert all(r[4] == 9 and r[3] == 0 for r in staged["rows"][80:]), staged["rows"][80:82]
    assert all(r[4] != 9 for r in staged["rows"][:80])
    assert rejected["acceptability"]["whole_arc_ok"] and rejected["acceptability"]["fit_acceptable"]
    assert staged["acceptability"]["reduced_chi2"] < 3.0 and staged["acceptability"]["converged_ok"]
    assert not staged["acceptability"]["whole_arc_ok"] and not staged["acceptability"]["fit_acceptable"]
