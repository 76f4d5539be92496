"""Determinations of one object (through `determine_probe`) on synthetic
astrometry whose truth is made without the engine (determination_astrometry.py:
scipy DOP853 on the numpy force model at the fit's tier, DE421, real MPC and
radar sites, CSPICE light time, ERFA UTC), read from ADES text by the engine's
reader, with weighting and debiasing off (every optical observation weighs
1"), as the default configuration otherwise has it.

- Recovery of a near-Earth and a main-belt object: the truth within the fitted
  covariance, over noise seeds d^2 distributed as chi-square(6), the reduced
  chi-square near 1, every outlier rejected.
- A main-belt object about 25 degrees from the Sun, whose weakly determined
  fits wander far from the point their linearised predictions were built at:
  every seed converges, the truth within the covariance.
- A main-belt asteroid at three oppositions from its own initial orbit of two
  tracklets (a case kept in tests/cases, observed from real sites on an Earth
  turned by ERFA): every stage joins the fit, the truth within its 99.9 %
  region.
- Inner objects 32 to 45 degrees from the Sun on three or four nights, where
  the Gauss range equation has more than one admissible root, and a sparse
  comet-like arc of two years whose first window is too short for an initial
  orbit: the truth within the covariance of every determination.
- Non-gravitational escalation on two oppositions with A1, A2 (g = r^-2):
  `Auto` keeps the nine-parameter fit, as `StateAndNonGrav` does; without
  them `Auto` keeps six. The same under the default rejection on a comet-like
  two-year arc with a transverse A2, where rejection hides the signal from the
  six-parameter statistics.
- A nine-parameter fit of a weak comet arc of a few nights, alone and with an
  offset per site: the covariance with the state-transition cache on within
  1 % of the covariance at the minimum. With the offsets on four nights, a
  minimum whose chi-square the orbit alone bounds; with no site holding
  enough rows for an offset, the orbit alone's minimum and covariance.
- With an offset at each of two sites on a comet's five windows: the
  covariance, cache on and off, against the inverse of the whole normal
  matrix at the returned state, from central differences of the engine's own
  fresh residuals.
- Radar delays and Dopplers: the truth within the covariance, the
  line-of-sight variance below the optical-only fit's, a row per echo;
  without noise, the truth and every echo.
- Keplerian output with radar and with `StateAndNonGrav` against the Cartesian
  run transformed by CSPICE `oscltx` and a Jacobian from central differences.
"""

from __future__ import annotations

import dataclasses
import json
import math
import time

import numpy as np
import pytest
import spiceypy as sp

import case_rows
import determination_astrometry as da
import references as ref
from body_states_probe import AU_KM, DAY_S, et_of
from force_model_reference import text_pck_gms

CHI2_6_999, CHI2_9_999 = 22.46, 27.88
ADAPTIVE = 5   # the adaptive rule's reason code in the engine's rows
NO_WEIGHTS = {"weighting": "off", "debiasing": "off"}


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return da.files(tmp_path_factory.mktemp("determine_one"))


def ask(f: da.Files, requests: list[dict]) -> list[dict]:
    answers = ref.run_probe("determine_probe", [json.dumps(f.context())] + [json.dumps(r) for r in requests],
                            timeout=1800)
    assert json.loads(answers[0]) == {"ok": True}, answers[0]
    return [json.loads(a) for a in answers[1:]]


def request(noisy: da.Noisy, radar: bool = True, **config) -> dict:
    return {"op": "determine", "ades": noisy.ades, "radar": radar, "config": {**NO_WEIGHTS, **config}}


def fitted(out: dict) -> tuple[np.ndarray, np.ndarray]:
    assert "error" not in out, out
    return np.array(out["elements"]), np.array(out["covariance"]).reshape(6, 6)


def distance2(out: dict, truth: da.Truth, a_true=None) -> float:
    """d^2 of the fitted state (and A1..A3 with `a_true`) from the truth at the fitted epoch."""
    x, p = fitted(out)
    delta = x - truth.state(out["mjd"], out["frame"], out["origin"])
    if a_true is not None:
        delta = np.concatenate([delta, np.array(out["non_grav"]) - a_true])
        p = np.array(out["covariance_9x9"]).reshape(9, 9)
    return float(delta @ np.linalg.solve(p, delta))


def parameters(out: dict) -> int:
    """The parameter count behind the summary: the selected optical residual
    components less its degrees of freedom (a radar row carries no optical
    degree of freedom, and the summary counts none for it)."""
    used = sum(2 for r in out["rows"] if r["selected"] and r["radar"] is None)
    return used - out["summary"]["dof"]


# ---------------------------------------------------------------- recovery

SEEDS = 32
FRAME_SEEDS = 32


@pytest.mark.parametrize("name", ["near_earth", "main_belt"])
def test_recovery_follows_the_covariance(files, name):
    spec = da.SPECS[name]
    truth, sighting = da.scene(files, spec)
    runs = [da.noisy(sighting, seed) for seed in range(SEEDS)]
    started = time.perf_counter()
    answers = ask(files, [request(n) for n in runs])
    seconds = time.perf_counter() - started
    d2, reduced, false_rejections = [], [], 0
    for n, out in zip(runs, answers):
        d2.append(distance2(out, truth))
        reduced.append(out["summary"]["reduced_chi2"])
        rows = {r["obs_id"]: r for r in out["rows"]}
        assert len(out["rows"]) == len(n.obs_ids) and set(rows) == set(n.obs_ids)
        assert all(not rows[n.obs_ids[i]]["selected"] for i in n.outliers), (n.outliers, out["rows"])
        # Every observation still out carries the record of the adaptive
        # rule's pass that rejected it, whichever pass that was.
        for r in out["rows"]:
            if not r["selected"]:
                j = r["rejection"]
                assert r["reason"] == ADAPTIVE and j["criterion"] > j["effective_threshold"] >= j["threshold"], r
                assert j["information_loss"] is not None, r
        false_rejections += sum(not rows[i]["selected"] for k, i in enumerate(n.obs_ids) if k not in n.outliers)
        assert out["seed"] == "Iod" and out["covariance_9x9"] is None and out["repr"] == 0
        # Mid-arc of the engine's TDB dates, which differ from ERFA's by less than 1e-9 day.
        assert abs(out["mjd"] - (sighting.mjd[0] + sighting.mjd[-1]) / 2) < 1e-8
        assert parameters(out) == 6
    d2, reduced = np.array(d2), np.array(reduced)
    standard_error = math.sqrt(2 * 6 / SEEDS)
    good = SEEDS * (len(sighting.mjd) - 3)
    print(f"{name}: {SEEDS} determinations in {seconds:.1f} s; d^2 seed 0 {d2[0]:.2f}, mean {d2.mean():.2f} "
          f"(6 +- {3 * standard_error:.2f}), largest {d2.max():.2f}; reduced chi-square {reduced.min():.3f} to "
          f"{reduced.max():.3f}; false rejections {false_rejections} of {good} ({100 * false_rejections / good:.2f} %)")
    assert np.all(d2 < CHI2_6_999)
    assert abs(d2.mean() - 6.0) < 3 * standard_error
    assert np.all((reduced > 0.7) & (reduced < 1.3))
    # The rule's base threshold, chi-square(2) at 0.99, sets aside 1 % of good observations.
    assert false_rejections < 0.03 * good


def test_low_elongation_arc_converges(files):
    """3.17 AU, e 0.1, seen from 10 to 40 degrees from the Sun over 45 days
    (50 observations, no outliers): its fits take steps that the cached
    predictions' linearisation error makes look worse than standing still;
    measured against the linearised cost alone, two seeds in four would end
    "did not converge" with update norms of 5e-21 and 1e-15."""
    spec = da.ArcSpec("low_elongation", 2399003, da.T_MID, 3.17, 3.17, 0.1, 2.57, 0.01,
                      ((da.T_MID - 22.5, da.T_MID + 22.5, 50),))
    truth, sighting = da.scene(files, spec)
    runs = [da.noisy(sighting, seed, n_outliers=0) for seed in range(4)]
    for seed, out in enumerate(ask(files, [request(n) for n in runs])):
        assert "error" not in out, (seed, out)
        assert distance2(out, truth) < CHI2_6_999, seed


def low_elongation(elongation_deg: float, distance: float, nights: tuple, target: int, a: float = 0.95,
                   e: float = 0.32) -> da.ArcSpec:
    """An object (by default an inner one, a 0.95 AU, e 0.32; orbit tilted 13
    degrees) in the evening sky `elongation_deg` from the Sun and `distance` AU
    from the Earth at mid-arc (the Earth taken 1 AU from the Sun), in
    tracklets of three observations within an hour on the `nights` (days
    from the first)."""
    el = math.radians(elongation_deg)
    r = math.sqrt(1 + distance**2 - 2 * distance * math.cos(el))
    off = math.acos((r * r + 1 - distance**2) / (2 * r))
    first = da.T_MID - 4.5
    orbit = "" if (a, e) == (0.95, 0.32) else f"_{a}_{e}"
    return da.ArcSpec(f"low_{elongation_deg}_{distance}_{len(nights)}{orbit}", target, da.T_MID, r, a, e, -off, 0.227,
                      tuple((first + d, first + d + 0.04, 3) for d in nights))


# (elongation in degrees, distance from the Earth in AU, nights, noise seeds;
# None noise-free). The range equation of their triplets has two or three
# admissible roots; from the first root alone these give orbits 1e5 to 6e5 in
# d^2 from the truth (some flagged acceptable with a tracklet rejected) or
# failed fits. In the last, two roots' orbits fit the first orbit's
# observations about equally well (both fits end at reduced chi-square 0.476):
# the one kept first is 475 in d^2 from the truth, flagged acceptable, and
# only the fit from both finds the truth.
LOW_ELONGATION = [(32, 0.55, (0, 2, 5), (None, 0, 1)), (34, 0.45, (0, 2, 5), (None, 0, 1)),
                  (38, 0.45, (0, 2, 5), (None, 0, 1)), (42, 0.45, (0, 2, 5, 9), (None, 0, 1)),
                  (45, 0.55, (0, 2, 5, 9), (None, 0, 1)), (38, 0.55, (0, 2, 5), (15,))]


def test_low_elongation_finds_the_true_orbit(files):
    """Each geometry noise-free and with draws of 0.3" noise, the default
    weighting: every determination succeeds with the truth within its
    covariance. Noise-free, the true orbit fits every observation, so a wrong
    orbit or a failure is the method's fault, not the data's."""
    requests, cases = [], []
    for k, (elongation, distance, nights, seeds) in enumerate(LOW_ELONGATION):
        truth, sighting = da.scene(files, low_elongation(elongation, distance, nights, 2399011 + k))
        for seed in seeds:
            noisy = da.noisy(sighting, seed or 0, sigma=0.3, n_outliers=0, radar=False, noise=seed is not None)
            requests.append(request(noisy, radar=False, weighting="default"))
            cases.append((elongation, distance, len(nights), seed, truth))
    report, worst = [], 0.0
    for (elongation, distance, nights, seed, truth), out in zip(cases, ask(files, requests)):
        assert "error" not in out, (elongation, distance, nights, seed, out["error"])
        d2 = distance2(out, truth)
        rejected = sum(not r["selected"] for r in out["rows"])
        report.append(f"{elongation} deg, {distance} AU, {nights} nights, seed {seed}: d^2 {d2:.2g}, {rejected} rejected")
        worst = max(worst, d2)
        assert d2 < CHI2_6_999, report[-1]
    print(f"low elongation: largest d^2 {worst:.2f}; " + "; ".join(report))


def test_output_frame_follows_the_configuration_not_the_seed_path(files):
    """Three nights over five days, 40 degrees from the Sun and 0.55 AU from
    the Earth (a 2.0 AU, e 0.67), 0.3" noise: in some draws (seed 24 here)
    the Sun-centred first orbit is refused as poorly constrained and the
    Earth-centred retry seeds at mid-arc, which is the output epoch itself,
    so the fit has no propagation to make. Every draw still delivers its
    orbit where the others do, about the barycentre in the ecliptic."""
    _, sighting = da.scene(files, low_elongation(40, 0.55, (0, 2, 5), 2399031, a=2.0, e=0.67))
    runs = [da.noisy(sighting, seed, sigma=0.3, n_outliers=0, radar=False) for seed in range(FRAME_SEEDS)]
    answers = ask(files, [request(n, radar=False) for n in runs])
    delivered = [(seed, out["frame"], out["origin"]) for seed, out in enumerate(answers) if "error" not in out]
    assert len(delivered) == FRAME_SEEDS, [out for out in answers if "error" in out]
    assert {(frame, origin) for _, frame, origin in delivered} == {(1, "SolarSystemBarycenter")}, delivered


def test_sparse_long_arc_from_its_own_initial_orbit(tmp_path_factory):
    """The comet-like orbit in 30 tracklets of four over 738 days: the 30-day
    window of its best apparition holds two tracklets, whose first orbit has
    an unbounded axis (sigma_a / a of 80 and 9.8) or is no orbit at all (e
    3.9e5) in these seeds. The window widens until it gives one; each
    determination starts from the engine's own initial orbit and ends within
    its covariance."""
    f = da.files(tmp_path_factory.mktemp("sparse"), da.COMET_DAYS)
    truth, sighting = da.scene(f, da.sparse_comet(2399021))
    seeds = (1, 3, 6)
    runs = [da.noisy(sighting, seed, sigma=0.3, n_outliers=0, radar=False) for seed in seeds]
    for seed, out in zip(seeds, ask(f, [request(n, radar=False, weighting="default") for n in runs])):
        assert "error" not in out, (seed, out["error"])
        assert out["seed"] == "Iod"
        d2 = distance2(out, truth)
        print(f"sparse arc, seed {seed}: d^2 {d2:.2f}, {sum(not r['selected'] for r in out['rows'])} rejected")
        assert d2 < CHI2_6_999


CASES = ref.REPO / "tests" / "cases"
THREE_OPPOSITIONS = CASES / "sparse_three_oppositions"
OUTSIDE_ARC = 9   # the reason code of a row left out with its stage
CMC2003 = 3       # the CMC2003 rule's reason code


def case_truth(path, mjd: float, frame: int, origin: str) -> np.ndarray:
    """A case's truth (heliocentric ICRF at its epoch) about `origin` in `frame`
    at the same epoch, the bodies' states from DE421 through CSPICE."""
    case = json.loads(path.read_text())
    assert case["epoch_mjd_tdb"] == mjd and (case["origin"], case["frame"]) == ("Sun", "ICRF")
    et = float(et_of(mjd))
    with da.loaded(ref.de421_path()):
        sun, _ = sp.spkgeo(10, et, "J2000", da.NAIF_OF_ORIGIN[origin])
        r = np.array(sp.pxform("J2000", "ECLIPJ2000", 0.0)) if frame == 1 else np.eye(3)
    x = np.array(case["state_au_au_per_day"]) + np.concatenate([np.array(sun[:3]) / AU_KM,
                                                                 np.array(sun[3:]) / AU_KM * DAY_S])
    return np.concatenate([r @ x[:3], r @ x[3:]])


def case_answers(tmp, case, rules, days: int = 1020, **config) -> tuple:
    """A case of tests/cases determined from its own initial orbit under each
    rule, weighed by its noise alone (0.3"), the orbit delivered at the truth's
    epoch, rows observed on an Earth turned by ERFA: (truth path, answers)."""
    f = da.Files(tmp, da.erfa_earth_orientation(tmp / "earth.bpc", 61100.0, days),
                 ref.write_text_pck(tmp / "gm.tpc", sun_gm=da.SUN_GM_KM3_S2))
    truth_path = case.with_name(case.name + "_truth.json")
    epoch = json.loads(truth_path.read_text())["epoch_mjd_tdb"]
    base = {"debiasing": "off", "default_sigma_only": 0.3, "output_mjd_tdb": epoch, **config}
    answers = ask(f, [{"op": "determine", "ades": case.with_suffix(".psv").read_text(), "radar": False,
                       "config": {**base, "rejection": rule}} for rule in rules])
    return truth_path, answers


def erfa_files(tmp) -> da.Files:
    """The kernels of the cases' three-opposition arcs: the Earth turned by
    ERFA over their span, the test GM kernel."""
    return da.Files(tmp, da.erfa_earth_orientation(tmp / "earth.bpc", 61100.0, 1140),
                    ref.write_text_pck(tmp / "gm.tpc", sun_gm=da.SUN_GM_KM3_S2))


def case_distance2(out: dict, truth_path) -> float:
    x, p = fitted(out)
    delta = x - case_truth(truth_path, out["mjd"], out["frame"], out["origin"])
    return float(delta @ np.linalg.solve(p, delta))


def test_three_oppositions_join_the_fit_from_their_own_initial_orbit(tmp_path_factory):
    """A main-belt asteroid (a 2.70 AU, e 0.093) in 24 tracklets of three over
    three oppositions (72 rows over 1,005 days, 0.3" noise; rows and truth from
    an independent integrator, real sites on an Earth turned by ERFA), weighed
    by its noise alone, from its own initial orbit: two tracklets 24 days
    apart, whose six rows an orbit of a 3 AU and e 0.9 fits as well as the
    true one, start the outward expansion. Rejection off and adaptive: every
    stage joins the fit, every row is kept that the rule does not reject, and
    the truth lies within the 99.9 % region of the fit; a row left outside the
    arc would take the verdict with it."""
    rules = ("none", "adaptive")
    truth_path, answers = case_answers(tmp_path_factory.mktemp("three_oppositions"), THREE_OPPOSITIONS, rules)
    for rule, out in zip(rules, answers):
        d2 = case_distance2(out, truth_path)
        left_out = [r["reason"] for r in out["rows"] if not r["selected"]]
        verdict = out["acceptability"]
        print(f"three oppositions, rejection {rule}: {out['summary']['num_selected']} of {len(out['rows'])} rows, "
              f"reasons left out {left_out}, chi-square {out['summary']['chi2']:.1f}, d^2 {d2:.2f}, "
              f"fit acceptable {verdict['fit_acceptable']}")
        assert len(out["rows"]) == 72
        assert set(left_out) <= ({ADAPTIVE} if rule == "adaptive" else set()), (left_out, verdict)
        assert d2 < CHI2_6_999
        assert verdict["whole_arc"] and verdict["fit_acceptable"], verdict


def test_displaced_rows_are_rejected_from_a_start_of_two_tracklets(tmp_path_factory):
    """The asteroid of the case above at the same 72 times, another noise
    draw, four rows displaced by 5.2" to 11.5" (one of them in the two
    tracklets the initial orbit comes from), weighed by the noise, adaptive and
    CMC2003 rejection. The fit of all rows from the initial orbit runs off;
    along the expansion, the two starting tracklets lose their displaced row
    and their five others leave the range free, so their fit runs off too and
    the rejection ends on the pass before it. Either rule: an orbit, the four
    displaced rows rejected and the truth within the 99.9 % region."""
    case = CASES / "three_oppositions_four_outliers"
    rules = ("adaptive", "cmc2003")
    truth_path, answers = case_answers(tmp_path_factory.mktemp("four_outliers"), case, rules, solve_for=0)
    displaced = {o["row"] for o in json.loads(truth_path.read_text())["outliers"]}
    for rule, out in zip(rules, answers):
        assert "error" not in out, (rule, out["error"])
        d2 = case_distance2(out, truth_path)
        left_out = {i for i, r in enumerate(out["rows"]) if not r["selected"]}
        print(f"four displaced rows, {rule}: rows left out {sorted(left_out)}, d^2 {d2:.2f}")
        assert displaced <= left_out, (rule, sorted(left_out))
        assert {out["rows"][i]["reason"] for i in left_out} == {ADAPTIVE if rule == "adaptive" else CMC2003}
        assert d2 < CHI2_6_999


def test_two_oppositions_fit_under_the_default_configuration(tmp_path_factory):
    """A main-belt asteroid (the case above, its displaced rows put back: 0.3"
    noise alone) on 24 rows over two oppositions, four tracklets of three each,
    under the default configuration. Its initial orbit comes from three rows
    of one window, far from the truth; the fit of every row from it stalls
    far from any minimum, and the retry along the initial orbit's schedule
    must start from rows that fix an orbit (three rows fit any orbit exactly):
    the orbit, every row kept, the truth within the 99.9 % region."""
    name = "three_oppositions_four_outliers"
    header, rows = case_rows.read_rows(name)
    angles = case_rows.without_outliers(name)
    chosen = [i for stage in case_rows.oppositions(rows)[1:]
              for first in range(0, len(stage), 6)[:4] for i in stage[first:first + 3]]
    ades = case_rows.write_rows(header, [rows[i] for i in chosen], angles[chosen])
    truth_path = CASES / f"{name}_truth.json"
    epoch = json.loads(truth_path.read_text())["epoch_mjd_tdb"]
    tmp = tmp_path_factory.mktemp("two_oppositions_default")
    out, = ask(erfa_files(tmp), [{"op": "determine", "ades": ades, "radar": False,
                                  "config": {"output_mjd_tdb": epoch}}])
    assert "error" not in out, out["error"]
    d2 = case_distance2(out, truth_path)
    print(f"two oppositions, default configuration: {sum(r['selected'] for r in out['rows'])} of 24 rows kept, "
          f"d^2 {d2:.2f}")
    assert all(r["selected"] for r in out["rows"])
    assert out["acceptability"]["fit_acceptable"]
    assert d2 < CHI2_6_999


# Draws of the short arc below whose determinations the rejection led astray:
# whole nights rejected against an orbit one outlier dragged, and an orbit
# of the nights left graded acceptable 26 to 2.4e5 in d^2 from the truth;
# in draw 76 both displaced rows share the last night's tracklet, and one of
# them was kept with the honest third rejected (d^2 1.4e3, acceptable).
SHORT_ARC_DRAWS = (0, 1, 4, 6, 10, 17, 18, 25, 27, 34, 35, 39, 76)


def test_a_short_arc_with_outliers_is_never_graded_acceptable_far_from_the_truth(files, tmp_path_factory):
    """An inner object (a 0.95 AU, e 0.32) 40 degrees from the Sun and 0.5 AU
    from the Earth on four nights of three rows over nine days, two rows
    displaced by 5" to 20" (log-uniform, random direction), 0.3" noise,
    weighed by the noise, adaptive rejection with six parameters and CMC2003
    with `solve_for` auto, from the engine's own initial orbit. One outlier
    drags a fit of twelve rows far enough that whole nights look as bad as
    it does; no answer is graded acceptable with the truth outside its 99.9 %
    region, and in these draws exactly the displaced rows are rejected. The case of tests/cases (the outliers 19.6" and 15.6" on the
    first two nights): the ten honest rows kept, the two displaced ones
    rejected, the truth within the region under either rule and
    `solve_for`."""
    truth, sighting = da.scene(files, low_elongation(40, 0.5, (0, 2, 5, 9), 2399041))
    configs = ({"rejection": "adaptive", "solve_for": 0}, {"rejection": "cmc2003", "solve_for": 2})
    requests, cases = [], []
    for seed in SHORT_ARC_DRAWS:
        noisy = da.noisy(sighting, seed, sigma=0.3, n_outliers=2, radar=False, outlier_arcsec=(5.0, 20.0))
        for config in configs:
            requests.append(request(noisy, radar=False, default_sigma_only=0.3, **config))
            cases.append((seed, config["rejection"], noisy.outliers))
    for (seed, rule, displaced), out in zip(cases, ask(files, requests)):
        assert "error" not in out, (seed, rule, out["error"])
        d2 = distance2(out, truth)
        left_out = [i for i, r in enumerate(out["rows"]) if not r["selected"]]
        print(f"short arc, seed {seed}, {rule}: rows left out {left_out}, d^2 {d2:.3g}, "
              f"fit acceptable {out['acceptability']['fit_acceptable']}")
        assert not (out["acceptability"]["fit_acceptable"] and d2 > CHI2_6_999), (seed, rule, left_out, d2)
        # In these draws the displaced rows alone are rejected.
        assert left_out == displaced and d2 < CHI2_6_999, (seed, rule, left_out, d2)

    case = CASES / "short_arc_two_outliers"
    rules = ("adaptive", "cmc2003")
    for solve_for in (0, 2):
        truth_path, answers = case_answers(tmp_path_factory.mktemp("short_arc"), case, rules, days=640,
                                           solve_for=solve_for)
        displaced = {o["row"] for o in json.loads(truth_path.read_text())["outliers"]}
        for rule, out in zip(rules, answers):
            assert "error" not in out, (rule, out["error"])
            d2 = case_distance2(out, truth_path)
            left_out = {i for i, r in enumerate(out["rows"]) if not r["selected"]}
            print(f"short arc case, {rule}, solve_for {solve_for}: rows left out {sorted(left_out)}, d^2 {d2:.2f}")
            assert left_out == displaced, (rule, solve_for, sorted(left_out))
            assert d2 < CHI2_6_999


# Draws of bench/rejection_sweeps.py's `families` sweep (draw, configuration,
# rule) whose rejection set aside the honest rows of a short night and kept
# an outlier alone on it, the orbit bent through it: graded fit- and
# extrapolation-acceptable 285 to 3.75e4 in d^2 from the truth under the
# adaptive rule, 285 to 2.1e4 under CMC2003. Draw 93 kept 5 of its 11 rows
# so. Draw 661's fourth night holds two rows, both displaced: keeping either
# one sets aside the honest lone row of the first night (d^2 264), and only
# the night set aside whole takes that row back. In draw 250 (default) a
# night set aside whole takes back more rows than it costs but fits them
# worse: weighed by the rows it sets aside it won and led to an answer of 6
# of 13 rows (d^2 9.5e3).
LONE_OUTLIER_DRAWS = ((54, "noise", "adaptive"), (290, "default", "adaptive"), (93, "default", "adaptive"),
                      (20, "noise", "adaptive"), (157, "default", "adaptive"), (290, "default", "cmc2003"),
                      (512, "default", "cmc2003"), (521, "noise", "cmc2003"), (965, "noise", "cmc2003"),
                      (661, "noise", "adaptive"), (250, "default", "adaptive"))


def test_a_row_left_alone_on_its_night_is_tried_the_other_way_round(files):
    """Short arcs of five families (10 to 16 rows on 3 to 5 nights within 3
    to 24 days, 0.3" noise, 1 to 3 rows displaced by 5" to 60"), under the
    default configuration or weighed by the noise, under either rule: an
    answer that keeps a row alone against the rows of its night is tried
    with that row set aside and the night's rows back. In these draws
    exactly the displaced rows are left out and the truth lies within the
    99.9 % region."""
    specs = da.family_specs()
    configs = {"default": {}, "noise": {"weighting": "off", "debiasing": "off", "default_sigma_only": 0.3}}
    requests, cases = [], []
    for draw, config, rule in LONE_OUTLIER_DRAWS:
        truth, sighting = da.scene(files, specs[draw % 5])
        rows, n_out = da.family_layout(draw)
        noisy = da.noisy(da.subset(sighting, rows), draw, sigma=0.3, n_outliers=n_out, radar=False,
                         outlier_arcsec=(5.0, 60.0))
        requests.append({"op": "determine", "ades": noisy.ades, "radar": False,
                         "config": {**configs[config], "rejection": rule}})
        cases.append((draw, f"{config}, {rule}", truth, noisy.outliers))
    for (draw, config, truth, displaced), out in zip(cases, ask(files, requests)):
        assert "error" not in out, (draw, config, out["error"])
        d2 = distance2(out, truth)
        left_out = [i for i, r in enumerate(out["rows"]) if not r["selected"]]
        verdict = out["acceptability"]
        print(f"draw {draw}, {config}: displaced {displaced}, left out {left_out}, d^2 {d2:.3g}, "
              f"fit acceptable {verdict['fit_acceptable']}")
        assert left_out == displaced and d2 < CHI2_6_999, (draw, config, left_out, d2)


# Draws of the `families` sweep (draw, configuration, whether the fit's
# region is straight enough to grade): Jupiter Trojans (774, 899) and a Hilda
# (177) on three to four nights within three weeks, whose honest rows alone
# fit with the truth 27 to 91 in d^2 from the orbit (graded fit- and
# extrapolation-acceptable), the rows' chi-square
# along the covariance's weakest axis rising at the edge of its 99.9 %
# region tens to thousands of times what the covariance promises; and
# arcs whose regions hold the truth as promised, a main-belt one (771) whose
# chi-square rises there 1.7 to 4.8 times, a Hilda (772) and a comet-like
# orbit (781).
CURVED_REGION_DRAWS = ((774, "noise", False), (899, "noise", False), (177, "default", False),
                       (771, "noise", True), (772, "noise", True), (781, "default", True))


def test_a_region_the_rows_bend_holds_no_promise(files):
    """Short arcs of the families with their outliers, under the default
    configuration or weighed by the noise: where the valley of the rows'
    chi-square bends away from the covariance's straight region, the fit is
    not graded extrapolation-acceptable; where it does not, the grade stands
    with the truth inside the region."""
    specs = da.family_specs()
    configs = {"default": {}, "noise": {"weighting": "off", "debiasing": "off", "default_sigma_only": 0.3}}
    requests = []
    for draw, config, _ in CURVED_REGION_DRAWS:
        truth, sighting = da.scene(files, specs[draw % 5])
        rows, n_out = da.family_layout(draw)
        noisy = da.noisy(da.subset(sighting, rows), draw, sigma=0.3, n_outliers=n_out, radar=False,
                         outlier_arcsec=(5.0, 60.0))
        requests.append({"op": "determine", "ades": noisy.ades, "radar": False, "config": configs[config]})
    for (draw, config, straight), out in zip(CURVED_REGION_DRAWS, ask(files, requests)):
        assert "error" not in out, (draw, config, out["error"])
        d2 = distance2(out, da.scene(files, specs[draw % 5])[0])
        verdict = out["acceptability"]
        print(f"draw {draw}, {config}: d^2 {d2:.3g}, fit acceptable {verdict['fit_acceptable']}, "
              f"extrapolation acceptable {verdict['extrapolation_acceptable']}")
        assert verdict["extrapolation_acceptable"] == straight, (draw, config, d2, verdict)
        if straight:
            assert verdict["fit_acceptable"] and d2 < CHI2_6_999, (draw, config, d2, verdict)


# Draws of the `families` sweep that gave no orbit, weighed by the noise:
# the fit of every row, an outlier of many arcseconds among them, ended
# where no step lowered its chi-square of thousands while the Gauss-Newton
# step still promised more than the step test's 1e-5, "did not converge
# (last update norm: inf)" for 11 and 64, and the rejection never began.
STALLED_AT_AN_OUTLIER_DRAWS = (1, 11, 16, 64)


def test_a_fit_holding_an_outlier_reaches_its_minimum_and_rejects_it(files):
    """Short arcs of the families, weighed by the noise, adaptive rejection:
    the fit of every row converges where the cost's evaluation no longer
    resolves what the step promises, and the rejection sets aside exactly
    the displaced rows, the truth within the 99.9 % region."""
    specs = da.family_specs()
    requests, cases = [], []
    for draw in STALLED_AT_AN_OUTLIER_DRAWS:
        truth, sighting = da.scene(files, specs[draw % 5])
        rows, n_out = da.family_layout(draw)
        noisy = da.noisy(da.subset(sighting, rows), draw, sigma=0.3, n_outliers=n_out, radar=False,
                         outlier_arcsec=(5.0, 60.0))
        requests.append(request(noisy, radar=False, default_sigma_only=0.3, solve_for=2))
        cases.append((draw, truth, noisy.outliers))
    for (draw, truth, displaced), out in zip(cases, ask(files, requests)):
        assert "error" not in out, (draw, out["error"])
        d2 = distance2(out, truth)
        left_out = [i for i, r in enumerate(out["rows"]) if not r["selected"]]
        print(f"draw {draw}: displaced {displaced}, left out {left_out}, d^2 {d2:.3g}")
        assert left_out == displaced and d2 < CHI2_6_999, (draw, left_out, d2)


# Draws of the `families` sweep (draw, configuration) whose initial orbit of
# every row an outlier spoiled: refused as unphysical (e 134 to 275) or as too
# loosely fixed (sigma_a / a above 1), or so far off that the fit of every
# row stopped short of a minimum.
NIGHT_LEFT_OUT_DRAWS = ((122, "default"), (67, "noise"), (46, "default"), (46, "noise"), (64, "default"))


def test_an_initial_orbit_spoiled_by_an_outlier_is_made_again_without_its_night(files):
    """Short arcs of the families with outliers, under the default
    configuration or weighed by the noise with adaptive rejection: where
    the initial orbit of every row is refused, or the fit from it fails,
    the initial orbits of the rows without one night each start the fit
    again. Exactly the displaced rows are left out, and the truth lies
    within the 99.9 % region."""
    specs = da.family_specs()
    configs = {"default": {}, "noise": {"weighting": "off", "debiasing": "off", "default_sigma_only": 0.3}}
    requests, cases = [], []
    for draw, config in NIGHT_LEFT_OUT_DRAWS:
        truth, sighting = da.scene(files, specs[draw % 5])
        rows, n_out = da.family_layout(draw)
        noisy = da.noisy(da.subset(sighting, rows), draw, sigma=0.3, n_outliers=n_out, radar=False,
                         outlier_arcsec=(5.0, 60.0))
        requests.append({"op": "determine", "ades": noisy.ades, "radar": False, "config": configs[config]})
        cases.append((draw, config, truth, noisy.outliers))
    for (draw, config, truth, displaced), out in zip(cases, ask(files, requests)):
        assert "error" not in out, (draw, config, out["error"])
        d2 = distance2(out, truth)
        left_out = [i for i, r in enumerate(out["rows"]) if not r["selected"]]
        print(f"draw {draw}, {config}: displaced {displaced}, left out {left_out}, d^2 {d2:.3g}")
        assert left_out == displaced and d2 < CHI2_6_999, (draw, config, left_out, d2)


def test_an_answer_from_one_night_of_two_does_not_answer_for_the_arc(files):
    """Two tracklets of four rows a day apart (the near-Earth family), the
    second moved 1 degree: no orbit holds both. An answer that keeps the rows
    of one night is not graded as answering for the arc (`whole_arc_ok`), nor
    for an extrapolation, under the default configuration and weighed by the
    noise."""
    truth, sighting = da.scene(files, da.family_specs()[0])
    rows = [0, 1, 2, 3, 6, 7, 8, 9]
    arc = da.subset(sighting, rows)
    angles = arc.angles.copy()
    for i in range(4, 8):
        angles[i] = case_rows.moved_along(*angles[i], math.radians(1.0), 0.7)
    noisy = da.noisy(da.Sighting(arc.texts, arc.mjd, arc.codes, angles, []), 1, sigma=0.3, n_outliers=0,
                     radar=False)
    configs = ({}, {"weighting": "off", "debiasing": "off", "default_sigma_only": 0.3})
    answers = ask(files, [{"op": "determine", "ades": noisy.ades, "radar": False, "config": c} for c in configs])
    for config, out in zip(configs, answers):
        if "error" in out:
            print(f"{config}: {out['error']}")
            continue
        kept = [i for i, r in enumerate(out["rows"]) if r["selected"]]
        verdict = out["acceptability"]
        print(f"{config}: kept {kept}, whole arc {verdict['whole_arc']}")
        if all(i < 4 for i in kept) or all(i >= 4 for i in kept):
            assert not verdict["whole_arc"] and not verdict["fit_acceptable"], (config, kept, verdict)
            assert not verdict["extrapolation_acceptable"], (config, kept, verdict)


# Draw 77 of bench/rejection_sweeps.py's `outliers` sweep: the case's rows put
# back to its noise alone, then rows displaced by these offsets (arcseconds in
# RA cos(Dec) and Dec; 15.1" and 10.7" on rows 49 and 50, in the tracklets the
# initial orbit comes from). The fit of every row and its retry along the
# initial orbit's stages both fail to converge there.
SWEEP_DRAW_77 = {11: (-7.036501063092142, -4.6085855026713745), 34: (-12.256006567007372, 2.7463695210458434),
                 49: (11.294980767463203, -9.969348008690728), 50: (1.2561568023624579, 10.58698051642588)}


def test_an_outlier_at_the_start_of_an_opposition_costs_no_good_rows_under_the_automatic_choice(tmp_path_factory):
    """The inner-belt asteroid at three oppositions, no opposition moved, four
    rows displaced by 8.7" to 18.0", one of them (17.1") in the two
    tracklets of the last opposition that the initial orbit comes from, under
    `solve_for` auto: the default configuration, and weights from the noise
    with adaptive and with CMC2003 rejection. The initial orbit of those two
    tracklets (a 1.03 AU against the truth's 2.30) starts no expansion that
    reaches the other oppositions; the largest set of stages that fit
    together does. And a draw with two displaced rows in those tracklets,
    under the default configuration and `solve_for` state, where neither the
    fit of every row nor its retry converges: the search from an initial
    orbit of the rows outside those tracklets answers. Each keeps at least 64
    of the 68 good rows (CMC2003 sets aside about one honest row of 68 by
    noise alone) and none of the displaced ones, the truth within the 99.9 %
    region of the fit."""
    f = erfa_files(tmp_path_factory.mktemp("outlier_in_third"))
    name = "three_oppositions_outlier_in_third"
    truth_path = CASES / f"{name}_truth.json"
    truth = json.loads(truth_path.read_text())
    header, rows = case_rows.read_rows(name)
    angles = case_rows.without_outliers(name)
    for i, (d_ra, d_dec) in SWEEP_DRAW_77.items():
        angles[i] = case_rows.displaced(*angles[i], d_ra * case_rows.ARCSEC, d_dec * case_rows.ARCSEC)
    arcs = {"the case": ((CASES / f"{name}.psv").read_text(), {o["row"] for o in truth["outliers"]}),
            "draw 77": (case_rows.write_rows(header, rows, angles), set(SWEEP_DRAW_77))}
    noise = {"debiasing": "off", "default_sigma_only": 0.3, "solve_for": 2}
    runs = [("the case", config) for config in ({}, {**noise, "rejection": "adaptive"},
                                                {**noise, "rejection": "cmc2003"})]
    runs += [("draw 77", config) for config in ({}, {"solve_for": 0})]
    requests = [{"op": "determine", "ades": arcs[arc][0], "radar": False,
                 "config": {**config, "output_mjd_tdb": truth["epoch_mjd_tdb"]}} for arc, config in runs]
    for (arc, config), out in zip(runs, ask(f, requests)):
        assert "error" not in out, (arc, config, out["error"])
        displaced = arcs[arc][1]
        kept = {i for i, r in enumerate(out["rows"]) if r["selected"]}
        d2 = case_distance2(out, truth_path)
        print(f"outlier in the third opposition, {arc}, {config or 'default configuration'}: {len(kept - displaced)} "
              f"of 68 good rows kept, displaced kept {sorted(kept & displaced)}, d^2 {d2:.2f}")
        assert not kept & displaced, (arc, config, sorted(kept & displaced))
        assert len(kept) >= 64, (arc, config, sorted(set(range(72)) - kept))
        assert d2 < CHI2_6_999, (arc, config)


# ---------------------------------------------------------------- non-gravitational escalation

A1, A2 = 7e-8, 2e-8   # AU/day^2 at 1 AU


@pytest.fixture(scope="module")
def two_oppositions(files):
    """The determinations of the two-opposition arc with and without A1, A2:
    rejection off (the six-parameter fit keeps every observation, so that its
    reduced chi-square shows the missing forces), no outliers."""
    with_a = da.two_oppositions(A1, A2, 2399101)
    without = da.two_oppositions(0.0, 0.0, 2399102)
    truth, sighting = da.scene(files, with_a)
    plain_truth, plain_sighting = da.scene(files, without)
    noisy = da.noisy(sighting, 7, n_outliers=0)
    plain = da.noisy(plain_sighting, 7, n_outliers=0)
    base = {"rejection": "none"}
    runs = {"state_only": request(noisy, solve_for=0, **base), "auto": request(noisy, solve_for=2, **base),
            "explicit": request(noisy, solve_for=1, **base),
            "explicit_keplerian": request(noisy, solve_for=1, output_representation=1, **base),
            "plain_auto": request(plain, solve_for=2, **base),
            # The default adaptive rejection: it sets most observations aside
            # instead of showing the forces in the six-parameter statistics.
            "auto_rejecting": request(noisy, solve_for=2), "plain_auto_rejecting": request(plain, solve_for=2)}
    started = time.perf_counter()
    answers = dict(zip(runs, ask(files, list(runs.values()))))
    print(f"two oppositions: {len(runs)} determinations in {time.perf_counter() - started:.1f} s")
    return truth, plain_truth, answers


def test_auto_escalates_on_a_poor_six_parameter_fit(two_oppositions):
    truth, plain_truth, runs = two_oppositions
    a_true = np.array([A1, A2, 0.0])
    six = runs["state_only"]
    fitted(six)
    assert parameters(six) == 6 and six["non_grav"] is None
    report = [f"six parameters: reduced chi-square {six['summary']['reduced_chi2']:.2f}"]
    assert six["summary"]["reduced_chi2"] > 10.0
    for name in ("auto", "explicit", "auto_rejecting"):
        out = runs[name]
        d2 = distance2(out, truth, a_true)
        report.append(f"{name}: {parameters(out)} parameters, reduced chi-square {out['summary']['reduced_chi2']:.3f}, "
                      f"A {out['non_grav']}, d^2(9) {d2:.2f}")
        assert parameters(out) == 9 and out["covariance_9x9"] is not None
        assert d2 < CHI2_9_999
    assert all(runs["auto"][k] == runs["explicit"][k] for k in ("elements", "covariance_9x9", "non_grav", "rows"))
    plain = runs["plain_auto"]
    report.append(f"A = 0, auto: {parameters(plain)} parameters, reduced chi-square "
                  f"{plain['summary']['reduced_chi2']:.3f}, d^2(6) {distance2(plain, plain_truth):.2f}")
    print("; ".join(report))
    assert parameters(plain) == 6 and plain["covariance_9x9"] is None and plain["non_grav"] is None
    assert distance2(plain, plain_truth) < CHI2_6_999
    assert parameters(runs["plain_auto_rejecting"]) == 6


COMET_A2, COMET_SIGMA = (1e-8, 3e-8), 0.3
COMET_OUTLIERS = {0: 0, 1: 12}   # noise seed: outliers of 15 to 25 sigma among the 120


@pytest.fixture(scope="module")
def comets(tmp_path_factory):
    """The comet-like arc without A2 and with each of COMET_A2 (g = r^-2),
    0.3" noise weighed as such, without and with outliers, determined under
    the default configuration (automatic escalation, adaptive rejection);
    and the arc without A2 and with outliers fitted with six parameters only."""
    f = da.files(tmp_path_factory.mktemp("comet"), da.COMET_DAYS)
    runs, requests = [], []
    for k, a2 in enumerate((0.0,) + COMET_A2):
        truth, sighting = da.scene(f, da.comet(a2, 2399201 + k))
        for seed, n_outliers in COMET_OUTLIERS.items():
            noisy = da.noisy(sighting, seed, sigma=COMET_SIGMA, n_outliers=n_outliers)
            runs.append((a2, truth, noisy))
            requests.append(request(noisy))
    requests.append(request(runs[1][2], solve_for=0))
    answers = ask(f, requests)
    return [(a2, truth, noisy, out) for (a2, truth, noisy), out in zip(runs, answers)], answers[-1]


def test_auto_escalates_when_rejection_takes_the_signal(comets):
    """A transverse A2 that a six-parameter fit cannot follow: its adaptive
    rejection set aside a third to nine tenths of the observations and left a
    good fit of the rest. The nine-parameter fit is kept, A2 within 3 sigma,
    every outlier rejected and no more than 1 % of the honest observations;
    without A2 the fit keeps six parameters, and outliers that their own
    tracklet contradicts cost it no escalation fit (the force evaluations of
    the six-parameter fit alone)."""
    runs, six_only = comets
    report = []
    for a2, truth, noisy, out in runs:
        assert "error" not in out, out
        out_ids = {r["obs_id"] for r in out["rows"] if not r["selected"]}
        outliers = {noisy.obs_ids[i] for i in noisy.outliers}
        honest_out = len(out_ids - outliers)
        report.append(f"A2 {a2:g}, {len(outliers)} outliers: {parameters(out)} parameters, "
                      f"{honest_out} honest rejected")
        assert outliers <= out_ids, (a2, sorted(out_ids), sorted(outliers))
        if a2 == 0.0:  # the six-parameter rule's own 1 % of honest rejections
            assert parameters(out) == 6 and out["non_grav"] is None, out["summary"]
            assert distance2(out, truth) < CHI2_6_999
            continue
        assert parameters(out) == 9, (a2, out["summary"])
        sigma = math.sqrt(out["covariance_9x9"][7 * 9 + 7])
        report[-1] += f", A2 {out['non_grav'][1]:.4g} ({(out['non_grav'][1] - a2) / sigma:+.2f} sigma)"
        assert abs(out["non_grav"][1] - a2) < 3 * sigma
        assert distance2(out, truth, np.array([0.0, a2, 0.0])) < CHI2_9_999
        assert honest_out <= 0.01 * len(out["rows"])
    print("; ".join(report))
    with_outliers = runs[1][3]
    assert with_outliers["elements"] == six_only["elements"] and with_outliers["forces"] == six_only["forces"]


# Noise seeds of the displaced tracklet below: in the first three the
# six-parameter fit rejects it and the escalation's nine parameters fitted it
# back; in the others the six-parameter fit rejected the honest night beside
# it (2, 10) and nine parameters then fitted every night, or the tracklet
# and a row or two of noise on another night were what nine parameters
# brought back (17, 21).
DISPLACED_TRACKLET_SEEDS = (5, 14, 19, 2, 10, 17, 21)


def test_a_displaced_tracklet_is_rejected_not_fitted_by_nine_parameters(files):
    """A near-Earth asteroid on ten nights four days apart (36 days, just
    above the automatic choice's 30 days and 50 rows), a tracklet of six
    observations a night, 0.5" noise, the first tracklet moved 6": under the
    default configuration, and with `solve_for` auto named, the six-parameter
    fit rejects the tracklet, not the honest night beside it that a first
    fit bent towards the tracklet makes look worse, and the nine parameters
    that bend the start of the arc onto it are not kept for what one night
    shows. Six parameters, the tracklet rejected, the truth within its
    99.9 % region."""
    g = da.SPECS["near_earth"]
    nights = tuple((da.T_MID - 15 + d, da.T_MID - 15 + d + 0.03, 6) for d in range(0, 40, 4))
    truth, sighting = da.scene(files, da.ArcSpec("displaced_tracklet", 2399505, da.T_MID, g.r_h, g.a, g.e, g.off,
                                                 g.tilt, nights))
    tracklet = list(range(6))
    requests, cases = [], []
    for seed in DISPLACED_TRACKLET_SEEDS:
        noisy = da.noisy(sighting, seed, sigma=0.5, n_outliers=0, radar=False, moved=(tracklet, 6.0))
        for config in ({}, {"solve_for": 2}):
            requests.append({"op": "determine", "ades": noisy.ades, "radar": False, "config": config})
            cases.append((seed, config))
    for (seed, config), out in zip(cases, ask(files, requests)):
        assert "error" not in out, (seed, config, out["error"])
        left_out = [i for i, r in enumerate(out["rows"]) if not r["selected"]]
        d2 = distance2(out, truth)
        print(f"displaced tracklet, seed {seed}, {config}: {parameters(out)} parameters, rows left out {left_out}, "
              f"d^2 {d2:.3g}, fit acceptable {out['acceptability']['fit_acceptable']}")
        assert parameters(out) == 6 and out["non_grav"] is None, (seed, config, left_out, d2)
        assert set(tracklet) <= set(left_out), (seed, config, left_out)
        assert d2 < CHI2_6_999, (seed, config, d2)


# (tracklet moved, noise seed) of the two nights below: the moved tracklet
# kept and the honest one of its night rejected (0, 12), (0, 15), (1, 0),
# (1, 6), and rows of both tracklets of the first night rejected (0, 0),
# each graded acceptable 127 to 794 in d^2 from the truth before; the last
# tracklet moved (3, 1), where the answer that rejects the honest tracklet
# before it fits the rows better than the one that rejects the moved
# tracklet, by less than noise on the rows whose verdicts differ. In (0, 3)
# and (3, 12) no tracklet's own kept rows shape the fit, but the rows set
# aside weigh as much as the rest: taken back, they carry a trial to the
# answer that rejects the moved tracklet, the rival the covariance test
# needs (fit-acceptable at d^2 24.7 and 24.4 without it).
TWO_NIGHTS_DRAWS = ((0, 0), (0, 3), (0, 12), (0, 15), (1, 0), (1, 6), (3, 1), (3, 12))


def test_a_displaced_tracklet_on_two_nights_is_never_graded_acceptable_far_from_the_truth(files):
    """The near-Earth asteroid on two nights a day apart, two tracklets of six
    a night (each 43 minutes long, the second starting 1.9 hours after the
    first), 0.5" noise, one tracklet moved 6", the default configuration.
    A six-parameter orbit fits three tracklets of two nights whichever
    tracklet of a night it leaves out, so the rows often cannot tell the
    moved tracklet from the honest one: the answer that leaves the moved one
    out is found, and where the other fits the rows as well its orbit lies
    outside the answer's covariance, which fails. No answer is graded
    acceptable with the truth outside its 99.9 % region; one that is graded
    acceptable has rejected the moved tracklet."""
    g = da.SPECS["near_earth"]
    first = da.T_MID - 0.4
    nights = tuple((first + day + later, first + day + later + 0.03, 6) for day in (0.0, 1.0) for later in (0.0, 0.08))
    truth, sighting = da.scene(files, da.ArcSpec("two_nights_displaced_tracklet", 2399506, da.T_MID, g.r_h, g.a, g.e,
                                                 g.off, g.tilt, nights))
    requests = []
    for moved, seed in TWO_NIGHTS_DRAWS:
        tracklet = list(range(6 * moved, 6 * moved + 6))
        noisy = da.noisy(sighting, seed, sigma=0.5, n_outliers=0, radar=False, moved=(tracklet, 6.0))
        requests.append({"op": "determine", "ades": noisy.ades, "radar": False, "config": {}})
    for (moved, seed), out in zip(TWO_NIGHTS_DRAWS, ask(files, requests)):
        assert "error" not in out, (moved, seed, out["error"])
        left_out = [i for i, r in enumerate(out["rows"]) if not r["selected"]]
        d2 = distance2(out, truth)
        acceptable = out["acceptability"]["fit_acceptable"]
        print(f"two nights, tracklet {moved} moved, seed {seed}: rows left out {left_out}, d^2 {d2:.3g}, "
              f"fit acceptable {acceptable}, covariance test {out['acceptability']['covariance']}")
        assert parameters(out) == 6
        assert not (acceptable and d2 > CHI2_6_999), (moved, seed, left_out, d2)
        if acceptable:
            assert set(range(6 * moved, 6 * moved + 6)) <= set(left_out), (moved, seed, left_out)


STRONG_A = (1e-8, 5e-9, 2e-9)   # AU/day^2 at 1 AU


@pytest.fixture(scope="module")
def strong_comet(tmp_path_factory):
    """The comet with strong forces over two perihelia (q 0.75 AU), 0.3"
    noise, no outliers: nine parameters asked for and chosen automatically,
    with rejection off and with the default rejection, from the engine's own
    initial orbit and from the true state with A1..A3 at 0 (tens of
    arcseconds off, like every gravity-only orbit of this arc)."""
    f = da.files(tmp_path_factory.mktemp("strong_comet"), da.STRONG_COMET_DAYS)
    spec = da.strong_comet(*STRONG_A, 2399301)
    truth, sighting = da.scene(f, spec)
    noisy = da.noisy(sighting, 0, sigma=COMET_SIGMA, n_outliers=0, radar=False)
    x = truth.state(spec.t_mid, 0, "SolarSystemBarycenter")
    true_orbit = {"frame": 0, "mjd": spec.t_mid, "elements": [float(v) for v in x],
                  "covariance": [float(v) for v in np.diag([1e-6] * 3 + [1e-10] * 3).ravel()]}
    runs = {}
    for rule in ("none", "adaptive"):
        for solve_for, name in ((1, "explicit"), (2, "auto")):
            for start in ("iod", "truth"):
                r = request(noisy, radar=False, solve_for=solve_for, rejection=rule)
                if start == "truth":
                    r["orbit"] = true_orbit
                runs[(rule, name, start)] = r
    return truth, dict(zip(runs, ask(f, list(runs.values()))))


def test_nine_parameters_from_any_start_under_any_rejection(strong_comet):
    """Each fit reaches the nine-parameter minimum of its rejection rule (the
    chi-square of the same observations within 0.1), the truth inside its
    9x9 covariance."""
    truth, runs = strong_comet
    report = []
    for rule in ("none", "adaptive"):
        chi2 = []
        for (r, name, start), out in runs.items():
            if r != rule:
                continue
            assert "error" not in out, ((rule, name, start), out["error"])
            d2 = distance2(out, truth, np.array(STRONG_A))
            chi2.append(out["summary"]["chi2"])
            report.append(f"{rule} {name} from {start}: {parameters(out)} parameters, chi-square {chi2[-1]:.3f}, "
                          f"{out['summary']['num_rejected']} rejected, d^2(9) {d2:.2f}, {out['forces']} forces")
            assert parameters(out) == 9 and out["covariance_9x9"] is not None
            assert d2 < CHI2_9_999
        assert max(chi2) - min(chi2) < 0.1, (rule, chi2)
    print("; ".join(report))


WEAK_SEEDS = 12
# Solved this tightly with fresh predictions, a fit is at its minimum: a
# tolerance of 1e-10 moves its covariance by 1e-4 at most on the arc below.
AT_THE_MINIMUM = 1e-9
# The weak arcs: the comet-like orbit with A2 2e-9 AU/day^2 on its first
# nights, fitted alone or with an RA/Dec offset per site (which takes at least
# five rows a site: on four nights of three sites five or six, on four nights
# of the six default sites two or three, so that no site has an offset).
# "distant": the six parameters of an object 42 AU from the Sun on three
# nights over a month (five rows a night from three sites), from a start 1e-3
# AU from the truth, every row kept. Last, the draws (of WEAK_SEEDS) on which
# the determination must succeed: the distant object's fit, with offsets or
# without, fails on some, where a step leaves for beyond the speed of light.
WEAK_ARCS = {
    "orbit alone": (4, (), {}, WEAK_SEEDS),
    "station offsets": (5, ("F51", "G96", "703"), {"station_biases": True}, WEAK_SEEDS),
    "station offsets on four nights": (4, ("F51", "G96", "703"), {"station_biases": True}, WEAK_SEEDS),
    "station offsets, no site with enough rows": (4, (), {"station_biases": True}, WEAK_SEEDS),
    "six parameters and station offsets, a distant object": ("distant", ("F51", "568", "T05"),
                                                              {"station_biases": True, "rejection": "none"},
                                                              WEAK_SEEDS // 2),
}
DISTANT = da.ArcSpec("distant_3_nights", 2399402, da.T_MID, 42.0, 44.0, 0.05, 0.03, 0.05,
                     tuple((da.T_MID + d, da.T_MID + d + 0.09, 5) for d in (0.0, 2.0, 30.0)))


def weak_arc_answers(files, case: str, with_alone: bool) -> tuple[int, int, list]:
    """The case's parameter count, its observation count and, per noise draw,
    the answers of the fit as asked (cache on), of the same fit with the
    cache off solved to AT_THE_MINIMUM and, with `with_alone`, of the orbit
    alone (the station offsets left out) solved as tightly."""
    arc, sites, fit, _ = WEAK_ARCS[case]
    start = None
    if arc == "distant":
        spec, size, solve_for = dataclasses.replace(DISTANT, sites=sites), 6, 0
        truth, sighting = da.scene(files, spec)
        x = truth.state(spec.t_mid, 0, "SolarSystemBarycenter")
        x[:3] += 1e-3 * np.array([1.0, -1.0, 1.0]) / math.sqrt(3.0)
        start = {"frame": 0, "mjd": spec.t_mid, "elements": [float(v) for v in x],
                 "covariance": [float(v) for v in np.diag([1e-6] * 3 + [1e-10] * 3).ravel()]}
    else:
        comet = da.comet(2e-9, 2399401)
        spec = dataclasses.replace(comet, name=f"weak_comet_{arc}_nights", windows=comet.windows[:arc], sites=sites)
        _, sighting = da.scene(files, spec)
        size, solve_for = 9, 1
    runs = [da.noisy(sighting, seed, sigma=COMET_SIGMA, n_outliers=0, radar=False) for seed in range(WEAK_SEEDS)]
    tight = {"use_stm_cache": False, "convergence_tol": AT_THE_MINIMUM}
    configs = [{**fit}, {**fit, **tight}]
    if with_alone:
        configs.append({**{k: v for k, v in fit.items() if k != "station_biases"}, **tight})
    requests = [request(n, radar=False, solve_for=solve_for, **config) for n in runs for config in configs]
    for r in requests:
        if start:
            r["orbit"] = start
    answers = ask(files, requests)
    return size, len(sighting.mjd), [answers[k:k + len(configs)] for k in range(0, len(answers), len(configs))]


def covariance_of(out: dict, size: int) -> np.ndarray:
    return np.array(out["covariance" if size == 6 else "covariance_9x9"]).reshape(size, size)


def spread(a: np.ndarray, b: np.ndarray) -> float:
    """How far the generalised eigenvalues of a against b lie from 1."""
    from scipy.linalg import eigh

    ev = eigh(a, b, eigvals_only=True)
    return float(max(ev[-1] - 1.0, 1.0 - ev[0]))


@pytest.mark.parametrize("case", list(WEAK_ARCS))
def test_nine_parameters_on_a_weak_arc_end_with_the_minimum_covariance(files, case):
    """The comet-like orbit with A2 2e-9 AU/day^2 on its first nights (0.3"
    weighed as such), nine parameters asked for, from the engine's own
    initial orbit; and a distant object's six parameters with station offsets
    from 1e-3 AU off its truth. On four nights (16 observations over 40 days)
    A1..A3 are hardly determined (sigmas 5e-7 to 1.3e-6 AU/day^2), and the
    normal matrix magnifies a relative error of the partials about 9,600
    times (sqrt(trace R^-1)): the solves that answer end on predictions
    linearised about a cache built elsewhere, whose covariance, kept as it
    is, comes out 0.67 to 10.7 times the minimum's (generalised
    eigenvalues). With an offset per site, which the fit eliminates, five
    nights (20 observations over 67 days) from three sites are as weak: kept
    as it is, the covariance comes out up to 1.3 % off the minimum's. Each
    determination succeeds (on all draws but the distant
    object's), and the covariance with the cache on is within 1 % (the bound
    its settle keeps) of the covariance at the minimum, that of the same
    determination with the cache off solved to AT_THE_MINIMUM. (At the default tolerance the cache-off fit itself stops
    up to d^2 1.4e-6 short of the minimum, where this arc's covariance is
    still 5e-3 off: a reference that loose would blur the comparison.)"""
    succeeding = WEAK_ARCS[case][3]
    size, rows, draws = weak_arc_answers(files, case, with_alone=False)
    gaps = []
    for seed, (cached, minimum) in enumerate(draws):
        if "error" in cached or "error" in minimum:
            continue
        for out in (cached, minimum):
            assert parameters(out) == size, (seed, out["summary"])
        gaps.append(spread(covariance_of(cached, size), covariance_of(minimum, size)))
    print(f"weak arc, {case}: {rows} observations; the cache-on covariance against the minimum's on {len(gaps)} "
          f"draws: generalised eigenvalues within {min(gaps):.2e} to {max(gaps):.2e} of 1")
    assert len(gaps) >= succeeding, (len(gaps), [[o.get("error") for o in d] for d in draws])
    assert max(gaps) < 0.01


@pytest.mark.parametrize("case", [c for c, (arc, _, fit, _) in WEAK_ARCS.items() if fit and arc != 5])
def test_station_offsets_on_a_weak_arc_reach_a_minimum_the_orbit_alone_bounds(files, case):
    """Beside the orbit alone fitted to the same tolerance (every row kept by
    both, under the same rejection): wherever the orbit alone converges (on
    at least half of the draws: the distant object's own fit runs out of
    iterations on 4 of 12), the fit with station offsets converges, with an
    offset at each site of the table and nowhere else, to a chi-square the
    orbit alone bounds (extra parameters can only lower the chi-square of the
    same rows; two fits of the same rows at this tolerance agree to 1e-6 of
    it), and its chi-square and covariance are the orbit alone's exactly where
    it fits no offset (no site holding five rows).

    (Nine-parameter steps taken whatever their cost, under a damping kept at
    1e-6 or more, would shrink every step along the four nights' weakest
    direction, whose scaled curvature is about 1e-8, to a hundredth of the
    way: no fit on four nights would converge in 100 iterations. Undamped
    six-parameter steps as long as the Gauss-Newton solution makes them would
    throw the distant orbit beyond the speed of light on one draw, where the
    fit without offsets, which shortens and damps such a step, converges.)"""
    sites = WEAK_ARCS[case][1]
    size, rows, draws = weak_arc_answers(files, case, with_alone=True)
    chi2, covariance_gap, offsets = [], [], set()
    for seed, (_, minimum, alone) in enumerate(draws):
        if "error" in alone:
            continue
        assert "error" not in minimum, (seed, minimum)
        assert all(r["selected"] for r in minimum["rows"] + alone["rows"]), seed
        offsets.update(b["code"] for b in minimum.get("station_biases") or [])
        chi2.append((minimum["summary"]["chi2"], alone["summary"]["chi2"]))
        covariance_gap.append(spread(covariance_of(minimum, size), covariance_of(alone, size)))
    print(f"weak arc, {case}: {rows} observations; sites with offsets {sorted(offsets)}, chi-square over the orbit "
          f"alone's {min(a / b for a, b in chi2):.8f} to {max(a / b for a, b in chi2):.8f}, covariance within "
          f"{max(covariance_gap):.2e} over {len(chi2)} draws")
    assert len(chi2) >= WEAK_SEEDS // 2, len(chi2)
    assert offsets == set(sites)
    assert all(with_offsets <= alone * (1.0 + 1e-6) for with_offsets, alone in chi2), chi2
    same = max(abs(a / b - 1.0) for a, b in chi2) < 1e-6 and max(covariance_gap) < 0.01
    assert same == (not sites), (chi2, covariance_gap)


# ---------------------------------------------------------------- station offsets

STATION_PRIOR_ARCSEC = 0.3  # the prior sigma of a station offset under the option


OFFSET_SITES = ("Q62", "474")
OFFSET_PRIOR_ARCSEC = 2.0
# Central-difference steps of the orbit (AU, AU/day) and of A1..A3 (AU/day^2).
DIFFERENCE_STEPS = [1e-6] * 3 + [1e-8] * 3 + [1e-9] * 3


def normal_by_differences(files, noisy: da.Noisy, out: dict, config: dict) -> np.ndarray:
    """The whole normal matrix at the state a determination returned: orbit,
    A1..A3 and an RA/Dec offset per site, the orbit's columns from central
    differences of fresh residuals of the engine's own evaluation (light time
    and all), the offsets' columns 1 at their site's rows, with the offsets'
    prior; ordered as the state, A1..A3, then the sites of OFFSET_SITES."""
    p0 = np.concatenate([out["elements"], out["non_grav"]])
    requests = []
    for k in range(9):
        for sign in (1.0, -1.0):
            p = p0.copy()
            p[k] += sign * DIFFERENCE_STEPS[k]
            orbit = {"frame": out["frame"], "mjd": out["mjd"], "origin": out["origin"],
                     "elements": [float(v) for v in p[:6]], "non_grav": [float(v) for v in p[6:]]}
            requests.append({"op": "evaluate", "ades": noisy.ades, "orbit": orbit,
                             "config": {**config, "tier": out["force_model_used"]}})
    answers = ask(files, requests)
    stations = {r["obs_id"]: r["stn"] for r in out["rows"]}
    ids = answers[0]["obs_id"]
    vector = [np.concatenate([a["ra"], a["dec"]]) for a in answers]
    orbit_columns = [(vector[2 * k] - vector[2 * k + 1]) / (2 * DIFFERENCE_STEPS[k]) for k in range(9)]
    offset_columns = np.zeros((2 * len(ids), 2 * len(OFFSET_SITES)))
    for i, obs_id in enumerate(ids):
        j = OFFSET_SITES.index(stations[obs_id])
        offset_columns[i, 2 * j] = offset_columns[len(ids) + i, 2 * j + 1] = -1.0
    h = np.hstack([np.array(orbit_columns).T, offset_columns])
    normal = h.T @ h / COMET_SIGMA**2
    normal[9:, 9:] += np.eye(2 * len(OFFSET_SITES)) / OFFSET_PRIOR_ARCSEC**2
    return normal


# A comet-like orbit's first weeks from two sites, Q62 displaced: its five
# windows 18 days apart (20 observations over 72 days, 1.5 AU from the Sun
# near opposition), and an orbit (a 3.5 AU, e 0.6) 1.5 AU from the Sun 29
# degrees from opposition on two pairs of nights and a fifth (days 0, 1, 30,
# 31 and 60: 20 observations over 60 days).
OFFSET_ARCS = {
    "five windows over 72 days": dataclasses.replace(da.sparse_comet(2399403), name="sparse_comet_5_windows",
                                                     windows=da.sparse_comet(2399403).windows[:5],
                                                     sites=OFFSET_SITES),
    "five nights over 60 days": da.ArcSpec("two_months", 2399404, da.KERNEL_FIRST + 10.0, 1.5, 3.5, 0.6, 0.5, 0.2,
                                           tuple((da.KERNEL_FIRST + 10.0 + d, da.KERNEL_FIRST + 10.09 + d, 4)
                                                 for d in (0.0, 1.0, 30.0, 31.0, 60.0)), 5e-8, 2e-9, 0.0,
                                           OFFSET_SITES),
}


@pytest.mark.parametrize("arc", list(OFFSET_ARCS))
def test_station_offsets_covariance_is_the_inverse_at_the_returned_orbit(files, arc):
    """A comet's first weeks from two sites (OFFSET_ARCS), Q62 displaced by
    +0.7" in RA cos(Dec) and -1.2" in Dec, both given an offset with a 2"
    prior, nine parameters, 0.3" weighed as such, rejection off. So weak an
    arc moves its covariance by percents over a step too short to count for
    convergence (A1..A3 come out up to 5e-5 AU/day^2), and its fits take 40
    to 70 iterations, the cache rebuilt every few steps. Each fit, cache on
    and off, converges, and its covariance is the orbit's block of the
    inverse of the whole normal matrix at the state it returns
    (normal_by_differences, from the engine's fresh residuals alone), within
    1 %: the settle's bound on a cached fit's covariance. The differences'
    own error: up to 3e-3 (against steps a quarter as long)."""
    from scipy.linalg import eigh

    spec = OFFSET_ARCS[arc]
    _, sighting = da.scene(files, spec)
    at_site = np.array([c == OFFSET_SITES[0] for c in sighting.codes])
    angles = sighting.angles.copy()
    angles[at_site, 0] += math.radians(0.7 / 3600.0) / np.cos(angles[at_site, 1])
    angles[at_site, 1] += math.radians(-1.2 / 3600.0)
    displaced = da.Sighting(sighting.texts, sighting.mjd, sighting.codes, angles, sighting.radar)
    runs = [da.noisy(displaced, seed, sigma=COMET_SIGMA, n_outliers=0, radar=False) for seed in range(WEAK_SEEDS)]
    config = {**NO_WEIGHTS, "solve_for": 1, "rejection": "none", "station_biases": True,
              "station_prior_arcsec": OFFSET_PRIOR_ARCSEC}
    caches = (True, False)
    answers = ask(files, [request(n, radar=False, **config, use_stm_cache=c) for n in runs for c in caches])
    worst = {c: 0.0 for c in caches}
    for k, (n, out) in enumerate(zip([n for n in runs for _ in caches], answers)):
        assert "error" not in out, (k, out)
        assert out["acceptability"]["converged"], k
        assert {b["code"] for b in out["station_biases"]} == set(OFFSET_SITES)
        independent = np.linalg.inv(normal_by_differences(files, n, out, config))[:9, :9]
        ev = eigh(np.array(out["covariance_9x9"]).reshape(9, 9), independent, eigvals_only=True)
        worst[caches[k % 2]] = max(worst[caches[k % 2]], ev[-1] - 1.0, 1.0 - ev[0])
    print(f"station offsets, {arc}: the covariance against the inverse of the whole normal matrix at the "
          f"returned state, generalised eigenvalues within {worst[True]:.2e} of 1 (cache on), "
          f"{worst[False]:.2e} (cache off)")
    assert max(worst.values()) < 0.01


def test_station_offsets_are_taken_off_the_rows(files):
    """One site of the near-Earth arc displaced by +1.0" in RA cos(Dec) and
    -0.6" in Dec, fitted with an RA/Dec offset per site: the rows are the
    fit's, with the offsets taken off. The summary chi-square is that of the
    rows' own residuals over their sigmas, and the displaced site's mean
    residual is what the prior leaves of it: at the minimum the offset b of a
    site with n equal weights 1/s^2 is sum(r) / (n + (s/s_p)^2), so the mean
    residual after it is b (s/s_p)^2 / n."""
    truth, sighting = da.scene(files, da.SPECS["near_earth"])
    site, sigma = "F51", 0.3
    at_site = np.array([c == site for c in sighting.codes])
    angles = sighting.angles.copy()
    angles[at_site, 0] += math.radians(1.0 / 3600.0) / np.cos(angles[at_site, 1])
    angles[at_site, 1] += math.radians(-0.6 / 3600.0)
    displaced = da.Sighting(sighting.texts, sighting.mjd, sighting.codes, angles, sighting.radar)
    noisy = da.noisy(displaced, 3, sigma=sigma, n_outliers=0)
    out, every, plain = ask(files, [request(noisy, station_biases=True),
                                    request(noisy, station_biases=True, rejection="none"),
                                    request(noisy, rejection="none")])
    assert "error" not in out, out
    rows = [r for r in out["rows"] if r["selected"]]
    recomputed = sum((r["ra"] ** 2 + r["dec"] ** 2) / sigma**2 for r in rows)
    [offset] = [b for b in out["station_biases"] if b["code"] == site]
    mine = [r for r in rows if r["stn"] == site]
    n = len(mine)
    mean = np.array([np.mean([r["ra"] for r in mine]), np.mean([r["dec"] for r in mine])])
    left = np.array([offset["ra"], offset["dec"]]) * (sigma / STATION_PRIOR_ARCSEC) ** 2 / n
    print(f"station offsets: {len(rows)} rows, chi-square {out['summary']['chi2']:.1f} (from the rows "
          f"{recomputed:.1f}; every row kept {every['summary']['chi2']:.1f}, the orbit alone {plain['summary']['chi2']:.1f}); {site} ({n} rows) offset "
          f"{offset['ra']:+.3f}\" {offset['dec']:+.3f}\", mean residual {mean[0]:+.4f}\" {mean[1]:+.4f}\" (the prior "
          f"leaves {left[0]:+.4f}\" {left[1]:+.4f}\"), d^2 {distance2(out, truth):.2f}")
    assert out["summary"]["chi2"] == pytest.approx(recomputed, rel=1e-9)
    # The rows' residuals are not those of the orbit alone, whose site mean
    # would be its offset, +1.19" and -0.6".
    np.testing.assert_allclose(mean, left, rtol=0, atol=0.01)
    # More parameters can only lower the chi-square of the same rows: with
    # every row kept, the orbit fitted alone bounds it. The rows of the orbit
    # alone would lie above that bound.
    assert all(r["selected"] for r in every["rows"] + plain["rows"])
    assert every["summary"]["chi2"] < plain["summary"]["chi2"]
    assert distance2(out, truth) < CHI2_6_999


# ---------------------------------------------------------------- radar


def line_of_sight_variance(out: dict, truth: da.Truth, echo: dict, f: da.Files) -> float:
    """The fitted position's variance along the line of sight from the
    receiver at the echo, the covariance carried there by the two-body
    transition matrix about the Sun (central differences of CSPICE `prop2b`)."""
    x, p = fitted(out)
    mu = da.MU_SUN
    sun = truth.state(out["mjd"], out["frame"], out["origin"]) - truth.state(out["mjd"], out["frame"], "Sun")
    dt = echo["mjd"] - out["mjd"]
    steps = np.array([1e-7] * 3 + [1e-9] * 3)
    phi = np.zeros((3, 6))
    for k in range(6):
        e = np.zeros(6)
        e[k] = steps[k]
        phi[:, k] = (np.array(sp.prop2b(mu, list(x - sun + e), dt))[:3] -
                     np.array(sp.prop2b(mu, list(x - sun - e), dt))[:3]) / (2 * steps[k])
    with da.loaded(ref.de421_path(), f.bpc):
        earth_from_site, _ = sp.spkcpo("EARTH", float(et_of(echo["mjd"])), "J2000", "OBSERVER", "NONE",
                                       da.site_vector(f, echo["rx"]), "EARTH", "ITRF93")
    target = truth.state(echo["mjd"], 0, "Earth")[:3]
    u = target + np.array(earth_from_site[:3]) / AU_KM
    if out["frame"] == 1:
        u = np.array(sp.pxform("J2000", "ECLIPJ2000", 0.0)) @ u
    u /= np.linalg.norm(u)
    g = u @ phi
    return float(g @ p @ g)


@pytest.fixture(scope="module")
def radar_runs(files):
    truth, sighting = da.scene(files, da.SPECS["near_earth"], with_radar=True)
    noisy = da.noisy(sighting, 11)
    runs = {"radar": request(noisy), "optical": request(noisy, radar=False),
            "radar_keplerian": request(noisy, output_representation=1),
            "noise_free": request(da.noisy(sighting, 11, n_outliers=0, noise=False))}
    answers = dict(zip(runs, ask(files, list(runs.values()))))
    return truth, sighting, noisy, answers


def test_radar_tightens_the_line_of_sight(files, radar_runs):
    truth, sighting, noisy, runs = radar_runs
    with_radar, optical = runs["radar"], runs["optical"]
    d2 = distance2(with_radar, truth)
    ratios = [line_of_sight_variance(optical, truth, echo, files) /
              line_of_sight_variance(with_radar, truth, echo, files) for echo in sighting.radar]
    radar_rows = [r for r in with_radar["rows"] if r["radar"] is not None]
    radar_chi2 = [r["radar"]["chi2"] for r in radar_rows]
    print(f"radar: d^2 {d2:.2f} (optical only {distance2(optical, truth):.2f}); line-of-sight variance optical "
          f"over radar {', '.join(f'{r:.3g}' for r in ratios)}; radar chi-square "
          f"{', '.join(f'{chi2:.2f}' for chi2 in radar_chi2)}")
    assert d2 < CHI2_6_999 and parameters(with_radar) == 6
    assert min(ratios) > 1.0
    # A row per echo and kind, the optical rows as without radar.
    assert len(with_radar["rows"]) == len(noisy.obs_ids) + 2 * len(sighting.radar)
    assert sorted(r["radar"]["kind"] for r in radar_rows) == [0] * 4 + [1] * 4
    assert len({r["obs_id"] for r in radar_rows}) == 8
    assert all(r["selected"] and math.isfinite(r["radar"]["chi2"]) for r in radar_rows)
    assert not any(r["radar"] for r in optical["rows"]) and len(optical["rows"]) == len(noisy.obs_ids)
    # Without noise the fit lands on the truth and on every echo: the Doppler
    # shift is the rate of the round trip, as the truth's is (to the 2 mHz of
    # its stencil). The range rates alone would be 4 to 8 Hz off each echo,
    # and with sigmas of 0.5 Hz put the fit d^2 4.9 from the truth.
    exact = runs["noise_free"]
    doppler = [r["radar"]["residual"] for r in exact["rows"] if r["radar"] and r["radar"]["kind"] == 1]
    print(f"noise-free: d^2 {distance2(exact, truth):.2g}, Doppler residuals up to {max(map(abs, doppler)):.2g} Hz")
    assert distance2(exact, truth) < 0.1
    assert len(doppler) == 4 and max(map(abs, doppler)) < 0.01


# ---------------------------------------------------------------- Keplerian output


def keplerian(x: np.ndarray, mu: float) -> np.ndarray:
    """CSPICE's elements in the engine's order: a, e, i, node, argument of perihelion, mean anomaly."""
    rp, e, inc, node, argp, m0 = sp.oscltx(np.asarray(x, float), 0.0, mu)[:6]
    return np.array([rp / (1.0 - e), e, inc, node, argp, m0])


def keplerian_jacobian(x: np.ndarray, mu: float) -> np.ndarray:
    steps = np.array([1e-6] * 3 + [1e-8] * 3)
    cols = []
    for k in range(6):
        up, down = x.copy(), x.copy()
        up[k] += steps[k]
        down[k] -= steps[k]
        cols.append((keplerian(up, mu) - keplerian(down, mu)) / (2 * steps[k]))
    return np.array(cols).T


# The bodies whose GM the engine sums for elements about the barycentre.
MASSIVE = [10, 199, 299, 399, 301, 4, 5, 6, 7, 8, 9]


def origin_mu(f: da.Files, origin: str) -> float:
    """The GM (AU^3/day^2) of the elements' centre, from the GM kernel: the Sun's,
    or about the barycentre the Sun's, the planets' and the Moon's together."""
    gms = text_pck_gms(f.gm.read_text())
    bodies = MASSIVE if origin == "SolarSystemBarycenter" else [da.NAIF_OF_ORIGIN[origin]]
    return sum(gms[b] for b in bodies) * DAY_S**2 / AU_KM**3


def check_keplerian(f: da.Files, cartesian: dict, kepler: dict):
    """The Keplerian run against the Cartesian one transformed: the elements
    within 1e-12 (two implementations of the same formulas on the same state;
    the engine's transform alone is within 2e-15 of oscltx), the covariance
    within 1e-6 of sqrt(C_ii C_jj) (central differences leave 3e-10 to 5e-8),
    the A block of the 9x9 unchanged and its cross blocks J P63. The rows are
    the Cartesian run's."""
    x, p = fitted(cartesian)
    assert kepler["repr"] == 1 and cartesian["repr"] == 0
    assert kepler["mjd"] == cartesian["mjd"] and kepler["origin"] == cartesian["origin"]
    mu = origin_mu(f, cartesian["origin"])
    want = keplerian(x, mu)
    got = np.array(kepler["elements"])
    diff = got - want
    diff[2:] = (diff[2:] + math.pi) % (2 * math.pi) - math.pi
    assert np.all(np.abs(diff) <= 1e-12 * np.maximum(1.0, np.abs(want))), diff
    j = keplerian_jacobian(x, mu)
    want6 = j @ p @ j.T
    got6 = np.array(kepler["covariance"]).reshape(6, 6)
    scale = np.sqrt(np.outer(np.diag(want6), np.diag(want6)))
    worst = float(np.max(np.abs(got6 - want6) / scale))
    if cartesian["covariance_9x9"] is not None:
        p9 = np.array(cartesian["covariance_9x9"]).reshape(9, 9)
        got9 = np.array(kepler["covariance_9x9"]).reshape(9, 9)
        assert np.array_equal(got9[6:, 6:], p9[6:, 6:])
        cross = j @ p9[:6, 6:]
        bound = np.sqrt(np.outer(np.diag(want6), np.diag(p9)[6:]))
        worst = max(worst, float(np.max(np.abs(got9[:6, 6:] - cross) / bound)))
        assert kepler["non_grav"] == cartesian["non_grav"]
    assert worst < 1e-6, worst
    assert kepler["rows"] == cartesian["rows"] and kepler["summary"] == cartesian["summary"]
    return float(np.max(np.abs(diff))), worst


def test_keplerian_output_is_the_cartesian_run_transformed(files, radar_runs, two_oppositions):
    _, _, _, radar = radar_runs
    _, _, runs = two_oppositions
    radar_diff = check_keplerian(files, radar["radar"], radar["radar_keplerian"])
    explicit_diff = check_keplerian(files, runs["explicit"], runs["explicit_keplerian"])
    print(f"Keplerian against the Cartesian run transformed: radar {radar_diff[0]:.1e} in the elements, "
          f"{radar_diff[1]:.1e} in the covariance; StateAndNonGrav {explicit_diff[0]:.1e}, {explicit_diff[1]:.1e}")


# ---------------------------------------------------------------- many objects

def test_many_objects_give_identical_fits_on_any_number_of_threads(files):
    """16 objects (two orbits, eight noise draws each, each its own designation)
    through determine_all on 0 (the pool's default), 1, 2 and 8 workers: every
    fit identical to the last bit, whatever thread ran it and when."""
    texts, keys = [], []
    for name in ("near_earth", "main_belt"):
        _, sighting = da.scene(files, da.SPECS[name])
        for seed in range(8):
            key = f"{da.SPECS[name].target + 100 * (seed + 1)}"
            texts.append(da.noisy(sighting, 500 + seed, radar=False, perm_id=key).ades)
            keys.append(key)
    answers = ask(files, [{"op": "determine_all", "ades": texts, "threads": n, "config": NO_WEIGHTS}
                          for n in (0, 1, 2, 8)])
    first = answers[0]
    assert first["objects"] == sorted(keys, key=str.encode)
    assert all("error" not in r for r in first["results"]), [r.get("error") for r in first["results"]]
    for out in answers[1:]:
        assert json.dumps(out, sort_keys=True) == json.dumps(first, sort_keys=True)
    # Each object's own determination is the one determine_all made for it.
    alone = ask(files, [request(da.Noisy(texts[0], None, [], [], []), radar=False)])[0]
    del alone["seconds"], alone["cpu_seconds"], alone["forces"]
    assert alone == first["results"][first["objects"].index(keys[0])]
