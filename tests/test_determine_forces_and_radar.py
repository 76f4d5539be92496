"""Determinations of one object (through `determine_probe`) that fit more than
the optical state, on synthetic astrometry whose truth is made without the
engine (determination_astrometry.py), weighting and debiasing off, as in
test_determine_one.py:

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

import determination_astrometry as da
import references as ref
from body_states_probe import AU_KM, DAY_S, et_of
from force_model_reference import text_pck_gms
from test_determine_one import (  # noqa: F401 (files: the module's fixture)
    CHI2_6_999, CHI2_9_999, NO_WEIGHTS, ask, distance2, files, fitted, parameters, request)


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
# six-parameter fit rejects it and the escalation's nine parameters can fit
# it back; in the others the six-parameter fit can reject the honest night
# beside it (2, 10), where nine parameters fit every night, or nine
# parameters can bring back the tracklet and a row or two of noise on
# another night (17, 21).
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


# ---------------------------------------------------------------- curved regions beside other parameters

# Draws of short arcs of the families without outliers, weighed by the noise
# or under the default configuration, each with a
# parameter set beside the state: (layout, noise seed, the configuration,
# whether the fit's region is straight enough to grade). A Jupiter Trojan on
# three nights within three weeks (the layout of families draw 774) seen by
# two sites, each with its offset, or by the default sites and fitted with
# A1..A3, whose truth lies 53 to 6.5e5 in d^2 from the orbit; a Trojan with
# A1..A3 on four nights over 19 days (draw 129) whose region's edge lies
# where the light of the rows leaves the span the propagation covers (no
# orbit to grade there, yet the fit stands); and arcs whose regions hold the
# truth as promised, a main-belt layout with offsets and a near-Earth one
# with A1..A3 (with the offsets or A1..A3 held at the fit's values at the
# edge, their rows would rise there as along a curved valley).
TWO_SITES = ("F51", "G96")
CURVED_BESIDE_DRAWS = (
    (774, 20_007, "offsets, noise", False), (774, 20_007, "offsets", False),
    (774, 20_005, "nine", False), (774, 20_125, "nine and offsets, noise", False), (129, 129, "nine", False),
    (291, 291, "offsets", True), (15, 15, "nine", True))
BESIDE_CONFIGS = {
    "offsets, noise": (TWO_SITES, {"default_sigma_only": 0.3, "solve_for": 0, "station_biases": True}),
    "offsets": (TWO_SITES, {"station_biases": True}),
    "nine": ((), {"solve_for": 1}),
    "nine and offsets, noise": (TWO_SITES, {"default_sigma_only": 0.3, "solve_for": 1, "station_biases": True}),
}


def test_a_region_the_rows_bend_holds_no_promise_beside_other_parameters(files):
    """Where a fit's state comes with A1..A3 or station offsets, its region
    of the state is that of the orbits with those parameters fitted afresh:
    where the valley of the rows' chi-square bends away from it, the fit is
    not graded extrapolation-acceptable; where it does not, the grade stands
    with the truth inside the region (the state's d^2 against the 0.999 point
    of chi-square(6), the region the grade reads)."""
    specs = da.family_specs()
    requests, truths = [], []
    for layout, seed, config, _ in CURVED_BESIDE_DRAWS:
        sites, fit = BESIDE_CONFIGS[config]
        spec = specs[layout % 5]
        if sites:
            spec = dataclasses.replace(spec, name=f"{spec.name}_two_sites", sites=sites)
        truth, sighting = da.scene(files, spec)
        rows, _ = da.family_layout(layout)
        noisy = da.noisy(da.subset(sighting, rows), seed, sigma=0.3, n_outliers=0, radar=False)
        weighing = NO_WEIGHTS if "noise" in config else {}
        requests.append({"op": "determine", "ades": noisy.ades, "radar": False, "config": {**weighing, **fit}})
        truths.append(truth)
    for (layout, seed, config, straight), truth, out in zip(CURVED_BESIDE_DRAWS, truths, ask(files, requests)):
        assert "error" not in out, (layout, seed, config, out["error"])
        assert (out["non_grav"] is not None) == ("nine" in config), (layout, seed, config)
        assert bool(out["station_biases"]) == ("offsets" in config), (layout, seed, config)
        d2 = distance2(out, truth)
        verdict = out["acceptability"]
        print(f"layout {layout}, seed {seed}, {config}: d^2 {d2:.3g}, fit acceptable {verdict['fit_acceptable']}, "
              f"extrapolation acceptable {verdict['extrapolation_acceptable']}")
        assert verdict["extrapolation_acceptable"] == straight, (layout, seed, config, d2, verdict)
        if straight:
            assert verdict["fit_acceptable"] and d2 < CHI2_6_999, (layout, seed, config, d2, verdict)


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


# Two sites' short arcs of the families, with their outliers, whose offset
# fit stepped by Gauss-Newton alone diverged (1e4 AU out, where the normal
# matrix has no inverse) though the orbit alone fits them: a Hilda, a
# main-belt asteroid and a Trojan.
TWO_SITE_DRAWS = (32, 42, 189)


def test_station_offsets_fit_two_sites_short_arcs_the_orbit_alone_fits(files):
    """On each arc, fitted with an RA/Dec offset per site and without, weighed
    by the 0.3" noise, adaptive rejection: wherever the orbit alone fits, the
    fit with offsets fits too, and the truth
    lies inside its covariance's 99.9 % region. A site holding five rows
    gets an offset."""
    families = da.family_specs()
    config = {"default_sigma_only": 0.3, "rejection": "adaptive", "solve_for": 0}
    requests, truths = [], []
    for draw in TWO_SITE_DRAWS:
        rows, n_outliers = da.family_layout(draw)
        spec = dataclasses.replace(families[draw % 5], name=f"{families[draw % 5].name}_two_sites",
                                   sites=("F51", "G96"))
        truth, sighting = da.scene(files, spec)
        noisy = da.noisy(da.subset(sighting, rows), draw, sigma=0.3, n_outliers=n_outliers, radar=False,
                         outlier_arcsec=(5.0, 60.0))
        requests += [request(noisy, radar=False, station_biases=True, **config), request(noisy, radar=False, **config)]
        truths.append(truth)
    answers = ask(files, requests)
    for draw, truth, offsets, alone in zip(TWO_SITE_DRAWS, truths, answers[::2], answers[1::2]):
        assert "error" not in alone, (draw, alone)
        assert "error" not in offsets, (draw, offsets)
        d2 = distance2(offsets, truth)
        print(f"two sites, draw {draw}: d^2 {d2:.2f} with offsets, {distance2(alone, truth):.2f} without; "
              f"{sum(r['selected'] for r in offsets['rows'])} of {len(offsets['rows'])} rows kept")
        counts = {site: sum(r["stn"] == site for r in offsets["rows"]) for site in ("F51", "G96")}
        assert {b["code"] for b in offsets["station_biases"]} == {c for c, n in counts.items() if n >= 5}, draw
        assert d2 < CHI2_6_999, draw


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
    return ref.central_jacobian(lambda y: keplerian(y, mu), x)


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
