"""Determinations of one object (through `determine_probe`) on synthetic
astrometry whose truth is made without the engine (determination_astrometry.py:
scipy DOP853 on the numpy force model at the fit's tier, DE421, real MPC and
radar sites, CSPICE light time, ERFA UTC), read from ADES text by the engine's
reader, with weighting and debiasing off (every optical observation weighs
1"), as the default configuration otherwise has it. Fits of the state alone;
non-gravitational parameters, station offsets and radar are in
test_determine_forces_and_radar.py.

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
"""

from __future__ import annotations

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
# The reason codes of a row set aside by a rule and by the trials of a night.
CMC2003, ADAPTIVE, LONE_ROW_TRIAL, NIGHT_TRIAL = 3, 5, 11, 12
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
# of 13 rows (d^2 9.5e3). Draws 954 and 162 set aside a night whole, an
# outlier among honest rows, and the orbit of the other nights refuted the
# honest ones (954: a Trojan on two nights, 95.8 in d^2 from the truth,
# graded fit-acceptable). In draw 414 the night taken back makes another
# answer: its lone outlier at the arc's start, tried against that answer,
# gives way to the honest row of its night.
LONE_OUTLIER_DRAWS = ((54, "noise", "adaptive"), (290, "default", "adaptive"), (93, "default", "adaptive"),
                      (20, "noise", "adaptive"), (157, "default", "adaptive"), (290, "default", "cmc2003"),
                      (512, "default", "cmc2003"), (521, "noise", "cmc2003"), (965, "noise", "cmc2003"),
                      (661, "noise", "adaptive"), (250, "default", "adaptive"), (954, "default", "adaptive"),
                      (954, "default", "cmc2003"), (162, "default", "adaptive"), (414, "default", "adaptive"))


def test_a_row_left_alone_on_its_night_is_tried_the_other_way_round(files):
    """Short arcs of five families (10 to 16 rows on 3 to 5 nights within 3
    to 24 days, 0.3" noise, 1 to 3 rows displaced by 5" to 60"), under the
    default configuration or weighed by the noise, under either rule: an
    answer that keeps a row alone against the rows of its night is tried
    with that row set aside and the night's rows back, and one that sets a
    night aside whole with its rows back. In these draws
    exactly the displaced rows are left out and the truth lies within the
    99.9 % region, and each row left out names the rule or the night's trial
    that set it aside."""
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
    named_by_trials = 0
    for (draw, config, truth, displaced), out in zip(cases, ask(files, requests)):
        assert "error" not in out, (draw, config, out["error"])
        d2 = distance2(out, truth)
        left_out = [i for i, r in enumerate(out["rows"]) if not r["selected"]]
        verdict = out["acceptability"]
        reasons = [out["rows"][i]["reason"] for i in left_out]
        print(f"draw {draw}, {config}: displaced {displaced}, left out {left_out}, d^2 {d2:.3g}, "
              f"fit acceptable {verdict['fit_acceptable']}, reasons {reasons}")
        assert left_out == displaced and d2 < CHI2_6_999, (draw, config, left_out, d2)
        # Each row out names what set it aside: the rule, or the night's trial.
        rule_code = CMC2003 if config.endswith("cmc2003") else ADAPTIVE
        assert set(reasons) <= {rule_code, LONE_ROW_TRIAL, NIGHT_TRIAL}, (draw, config, reasons)
        named_by_trials += any(r in (LONE_ROW_TRIAL, NIGHT_TRIAL) for r in reasons)
    assert named_by_trials > 0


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


def family_verdicts(files, draws, **over):
    """Each draw of the `families` sweep (draw, configuration, what is
    expected) under the default configuration or weighed by the noise, with
    `over` added to either, with the d^2 of the truth from its answer and the
    answer's verdict."""
    specs = da.family_specs()
    configs = {"default": {**over},
               "noise": {"weighting": "off", "debiasing": "off", "default_sigma_only": 0.3, **over}}
    requests, truths = [], []
    for draw, config, _ in draws:
        truth, sighting = da.scene(files, specs[draw % 5])
        rows, n_out = da.family_layout(draw)
        noisy = da.noisy(da.subset(sighting, rows), draw, sigma=0.3, n_outliers=n_out, radar=False,
                         outlier_arcsec=(5.0, 60.0))
        requests.append({"op": "determine", "ades": noisy.ades, "radar": False, "config": configs[config]})
        truths.append(truth)
    for (draw, config, expected), truth, out in zip(draws, truths, ask(files, requests)):
        assert "error" not in out, (draw, config, out["error"])
        d2 = distance2(out, truth)
        verdict = out["acceptability"]
        print(f"draw {draw}, {config}: d^2 {d2:.3g}, covariance {verdict['covariance']}, fit acceptable "
              f"{verdict['fit_acceptable']}, extrapolation acceptable {verdict['extrapolation_acceptable']}")
        yield draw, config, expected, d2, verdict


def test_a_region_the_rows_bend_holds_no_promise(files):
    """Short arcs of the families with their outliers, under the default
    configuration or weighed by the noise: where the valley of the rows'
    chi-square bends away from the covariance's straight region, the fit is
    not graded extrapolation-acceptable; where it does not, the grade stands
    with the truth inside the region."""
    for draw, config, straight, d2, verdict in family_verdicts(files, CURVED_REGION_DRAWS):
        assert verdict["extrapolation_acceptable"] == straight, (draw, config, d2, verdict)
        if straight:
            assert verdict["fit_acceptable"] and d2 < CHI2_6_999, (draw, config, d2, verdict)


# Draws of the `families` sweep fitted with A1..A3 (draw, configuration): an
# outlier of 5" to 60" kept alone on its night of two rows, its honest
# neighbour set aside, A1..A3 of 10 to 50 of their sigmas taking up what it
# carries, and the truth 1.6e3 to 5.2e3 in d^2 from the orbit: comet-like
# orbits on 4 to 5 nights within 11 to 24 days (378, 528, 923, 938) and a
# near-Earth object on five nights within 20 days (880).
NINE_PARAMETER_LONE_OUTLIER_DRAWS = ((378, "noise", None), (528, "default", None), (923, "default", None),
                                     (938, "noise", None), (880, "noise", None))


def test_a_row_alone_on_its_night_is_checked_over_every_fitted_column(files):
    """Short arcs of the families with their outliers, fitted with A1..A3
    under the default configuration or weighed by the noise: whether the
    other rows check a row kept alone on its night counts the columns of
    A1..A3, which can bend the orbit through it, so an answer that keeps an
    outlier there is tried the other way round and is not graded fit- and
    extrapolation-acceptable with the truth outside its region."""
    for draw, config, _, d2, verdict in family_verdicts(files, NINE_PARAMETER_LONE_OUTLIER_DRAWS, solve_for=1):
        graded = verdict["fit_acceptable"] and verdict["extrapolation_acceptable"]
        assert not graded or d2 < CHI2_6_999, (draw, config, d2, verdict)


# Draws of the `families` sweep (draw, configuration, whether the fit's
# region is straight): answers whose one rival within noise of their rows
# keeps fewer of their rows (a lone honest row at an end set aside, or a
# night's rows), its orbit outside their covariance by what those rows carry,
# with the truth 1.3 to 12.4 in d^2 from the orbit: a near-Earth object (95),
# a main-belt asteroid (86), a Hilda (97), a comet-like orbit (148) and two
# Jupiter Trojans (114, 609); and a Trojan on three nights within three days
# (844) whose honest rows alone leave the truth 189 in d^2 from their orbit,
# too short an arc to test its region, where that rival stands.
LESSER_RIVAL_DRAWS = ((95, "default", True), (86, "noise", True), (97, "default", True), (148, "default", True),
                      (114, "default", True), (609, "noise", True), (844, "default", False))


def test_an_answer_of_fewer_rows_is_a_rival_only_where_the_region_may_bend(files):
    """Short arcs of the families with their outliers, under the default
    configuration or weighed by the noise: an answer that keeps fewer of the
    kept rows lies off their orbit by what the rows it sets aside carry, and
    in a straight region the grade stands, the truth inside the region;
    where the region is not known to be straight the covariance test fails."""
    for draw, config, straight, d2, verdict in family_verdicts(files, LESSER_RIVAL_DRAWS):
        if straight:
            assert verdict["fit_acceptable"] and verdict["extrapolation_acceptable"], (draw, config, d2, verdict)
            assert d2 < CHI2_6_999, (draw, config, d2)
        else:
            assert not verdict["covariance"] and not verdict["fit_acceptable"], (draw, config, d2, verdict)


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


def answers_leaving_out_the_displaced_rows(files, draws) -> list[tuple[int, dict]]:
    """The answers to draws of the `families` sweep, each (draw, "default" or
    "noise"), each checked to leave out exactly the displaced rows with the
    truth within the 99.9 % region."""
    specs = da.family_specs()
    configs = {"default": {}, "noise": {"weighting": "off", "debiasing": "off", "default_sigma_only": 0.3}}
    requests, cases = [], []
    for draw, config in draws:
        truth, sighting = da.scene(files, specs[draw % 5])
        rows, n_out = da.family_layout(draw)
        noisy = da.noisy(da.subset(sighting, rows), draw, sigma=0.3, n_outliers=n_out, radar=False,
                         outlier_arcsec=(5.0, 60.0))
        requests.append({"op": "determine", "ades": noisy.ades, "radar": False, "config": configs[config]})
        cases.append((draw, config, truth, noisy.outliers))
    answers = ask(files, requests)
    for (draw, config, truth, displaced), out in zip(cases, answers):
        assert "error" not in out, (draw, config, out["error"])
        d2 = distance2(out, truth)
        left_out = [i for i, r in enumerate(out["rows"]) if not r["selected"]]
        print(f"draw {draw}, {config}: displaced {displaced}, left out {left_out}, d^2 {d2:.3g}")
        assert left_out == displaced and d2 < CHI2_6_999, (draw, config, left_out, d2)
    return [(draw, out) for (draw, *_), out in zip(cases, answers)]


def test_an_initial_orbit_spoiled_by_an_outlier_is_made_again_without_its_night(files):
    """Short arcs of the families with outliers, under the default
    configuration or weighed by the noise with adaptive rejection: where
    the initial orbit of every row is refused, or the fit from it fails,
    the initial orbits of the rows without one night each start the fit
    again. Exactly the displaced rows are left out, and the truth lies
    within the 99.9 % region."""
    answers_leaving_out_the_displaced_rows(files, NIGHT_LEFT_OUT_DRAWS)


# Draws of the `families` sweep (draw, configuration) whose fit of every row
# has no minimum: two or three outliers of 15" to 60" among 10 to 15 rows of
# a Hilda (32, 42), a main-belt asteroid (546) or a Jupiter Trojan (624) on
# three to five nights, the chi-square still falling as the orbit recedes
# past 40 to 100 AU.
RECEDING_FIT_DRAWS = ((32, "noise"), (42, "default"), (546, "default"), (624, "default"))


def test_a_fit_that_recedes_without_a_minimum_sets_aside_its_worst_row(files):
    """Short arcs of the families with outliers, under the default
    configuration or weighed by the noise with adaptive rejection: where the
    fit of every row recedes without reaching a minimum, the row its last
    point fits worst is set aside and the rest fitted again, and the rule
    judges every row out against the first fit that converges. Exactly the
    displaced rows are left out, each with the adaptive rule's record beyond
    its threshold (its reason the rule's, or that of the trial which set it
    aside before any pass fitted it), and the truth lies within the 99.9 %
    region."""
    for draw, out in answers_leaving_out_the_displaced_rows(files, RECEDING_FIT_DRAWS):
        for i, row in enumerate(out["rows"]):
            if not row["selected"]:
                assert row["reason"] in (ADAPTIVE, LONE_ROW_TRIAL, NIGHT_TRIAL), (draw, i, row)
                assert row["rejection"]["criterion"] >= row["rejection"]["effective_threshold"], (draw, i, row)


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
