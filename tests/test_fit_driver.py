"""The fit driver and the refinement of a given orbit end to end on DE421
(through `fit_probe`), on the shared synthetic astrometry: input checks, the
statistics of the fitted orbit and its covariance against the truth, the
output epoch, nine parameters, schedules, the prior of a refinement and the
output element set.

The widening with outlier rejection is not yet part of the driver here: the
probe accepts the seeded fit as it is, which is what the widening gives with
rejection off and no schedule.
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
    config.setdefault("tier", TIER)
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
                     config=dict(tier=TIER)) for seed in range(n)]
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
