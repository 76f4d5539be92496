"""Impact probabilities of orbits fitted to short arcs, a year or more
before an Earth pass: the regime of impact monitoring, a long thin line of
variations (at the pass 1e5 to 2e6 km long and 400 to 1,500 km wide) of
which a short piece meets the Earth.

The objects, their astrometry (0.3", three or four nights over one to three
weeks, real sites) and the references are those of
bench/short_arc_impact_mc.py, which wrote tests/cases/short_arc_impacts.json:
for each object its observations, the orbit and covariance `_determine`
fitted to them, and the probability of an Earth impact of that Gaussian by
an independent N-body Monte Carlo at the basic and at the standard tier,
with its standard error. Two of the objects are one arc moved along its
line of variations so that the Earth lies 4.4 and 4.7 sigmas from the
fitted mean (p 8e-6 and 1.6e-6), the regime of a search for impactors.
Three more are the "fast" arc's fitted Gaussian with its covariance scaled
by 9, 100 and 400 (the fit's covariance scaled as the reference's): the
same line of variations, longer and wider, bending across itself by
hundreds of its widths over a sigma of its length (nonlinearity index 39,
131 and 262 where the fast arc's is 13), where the automatic method mixes.
Here `_determine` fits the same observations again as a user does (the
fitted Gaussian must be the one the references hold, to a thousandth of its
sigmas), and the impact probabilities of that fit, through `_propagate` at
both tiers and through the export (standard tier), must lie within 3
standard errors of the reference plus a share of it: 1 % for the
second-order and automatic answers, which hold the line's bend (they reach
+2.1 % at p 1.6e-6, and its linear answer +9.6 %), and 5 % for the linear
answer, which misses the bend where the line meets the Earth 4.4 and 4.7
sigmas out (+6.8 % and +9.6 %). Where the automatic method mixes, and in
the mixture forced through the export, the mixture lies no further from the
reference than the same record's second order beyond what the reference's
standard error can tell (impact_scene.further_than_second_order).
"""

from __future__ import annotations

import ctypes
import json
import math
from pathlib import Path

import numpy as np
import pytest

import short_arc_scene as scene
from impact_scene import automatic_answer, further_than_second_order, misses
import vornalis_ctypes as vc
from test_module_impacts import arrays, c_orbits, propagate
from vornalis_module import run_child

# The tests share one costly fixture: one worker runs them all.
pytestmark = pytest.mark.xdist_group("short_arcs")
CASES = json.loads((Path(__file__).parent / "cases" / "short_arc_impacts.json").read_text())
NAMES = sorted(CASES)
ORBIT_KEYS = ("orbit_epoch", "orbit_x", "orbit_y", "orbit_z", "orbit_vx", "orbit_vy", "orbit_vz", "orbit_frame",
              "orbit_origin", "covariance")


@pytest.fixture(scope="module")
def fits(tmp_path_factory) -> dict:
    """`_determine` of each object's observations, in a child whose data
    directory turns the Earth by the scene's orientation kernel."""
    tmp = tmp_path_factory.mktemp("short_arcs")
    data = scene.data_directory(tmp)
    rows = tmp / "rows.json"
    rows.write_text(json.dumps({name: CASES[name]["rows"] for name in NAMES}))
    out = run_child(f"""
        import json, os
        os.environ["XDG_CACHE_HOME"] = {str(tmp / "cache")!r}
        import _vornalis_rs as rs
        from od_module_child import Observations
        rs._initialize(data_dir={str(data)!r})
        for name, rows in json.loads(open({str(rows)!r}).read()).items():
            fit = rs._determine(Observations(rows).dict, {{}})
            print(json.dumps({{"name": name, **{{k: fit[k] for k in {ORBIT_KEYS!r}}}}}))
    """, timeout=600)
    return {d["name"]: d for d in map(json.loads, out.splitlines())}


def scaled(name: str, covariance) -> np.ndarray:
    """The covariance the case's references are of, from the fit's."""
    return CASES[name].get("covariance_scale", 1.0) * np.asarray(covariance, float).reshape(6, 6)


def reference(name: str) -> tuple[np.ndarray, np.ndarray]:
    record = CASES[name]
    return (np.array([float.fromhex(x) for x in record["mean"]]),
            np.array([float.fromhex(x) for x in record["covariance"]]).reshape(6, 6))


def test_the_fit_is_the_referenced_gaussian(fits):
    """The references are of the Gaussian the fit gives: its mean within a
    thousandth of a sigma (in the covariance's metric), its covariance within
    a thousandth in every whitened direction."""
    for name in NAMES:
        mean, cov, epoch = scene.fitted_gaussian(fits[name])
        want_mean, want_cov = reference(name)
        assert epoch == CASES[name]["epoch"], name
        chol = np.linalg.cholesky(want_cov)
        whitened = np.linalg.solve(chol, mean - want_mean)
        assert np.linalg.norm(whitened) < 1e-3, (name, whitened)
        ratio = np.linalg.solve(chol, np.linalg.solve(chol, cov).T)
        assert np.allclose(ratio, np.eye(6), atol=1e-3), (name, np.linalg.eigvalsh(ratio))


def engine_answers(rs, fits) -> dict:
    """Per object, per method: the linear, second-order and automatic
    answers of `_propagate` (basic and standard tiers) and of the export."""
    out = {}
    for name in NAMES:
        f = fits[name]
        orbit = fitted_orbit(f, name)
        end = CASES[name]["t_pass"] + 1.0
        answers = {}
        for tier, label in ((1, "basic"), (2, "standard")):
            for method in (0, 1, 4):
                ev = propagate(rs, [orbit], end, method, tier)["events"]
                rows = [k for k, kind in enumerate(ev["event_types"])
                        if kind == "possible_impact" and ev["bodies"][k] == "Earth"]
                assert len(rows) == 1, (name, tier, method, rows)
                k = rows[0]
                answers[(label, method)] = automatic_answer(ev["ip_linear"][k], ev["ip_second_order"][k],
                                                            ev["ip_agm"][k])
        ip = rs._compute_impact_probabilities(end_mjd_tdb=end, method_tags=[0, 1, 4], body_filter_naif=[399],
                                              **arrays([orbit]))
        for k, tag in enumerate(ip["method_tag"].tolist()):
            answers[("export", tag)] = automatic_answer(ip["ip_linear"][k], ip["ip_second_order"][k], ip["ip_agm"][k])
        out[name] = answers
    return out


def fitted_orbit(fit: dict, name: str) -> dict:
    return {"state": [fit[k] for k in ORBIT_KEYS[1:7]], "mjd": fit["orbit_epoch"], "frame": fit["orbit_frame"],
            "origin": fit["orbit_origin"], "cov": scaled(name, fit["covariance"])}


@pytest.fixture(scope="module")
def answers(rs, fits) -> dict:
    return engine_answers(rs, fits)


# The share of the reference each method's answer may miss by beyond 3 of
# the reference's standard errors (see the module's docstring).
SHARE = {0: 0.05, 1: 0.01, 4: 0.01}


def bound(name: str, label: str, value: float, share: float) -> tuple:
    """A row for `misses`: within 3 standard errors plus `share` of the
    reference of the case's tier."""
    ref = CASES[name]["basic" if label.startswith("basic") else "standard"]
    return (f"{name} {label} (reference +- {ref['se']:.2g})", value, ref["p"], 3.0 * ref["se"] + share * ref["p"])


def method_misses(answers: dict, method: int) -> list[str]:
    """The answers of one method further than its bound from the reference."""
    return misses([bound(name, f"{label} method {m}", value, SHARE[m])
                   for name in NAMES for (label, m), value in answers[name].items() if m == method])


def test_the_linear_answer_on_fitted_short_arcs(answers):
    """Near the Earth the line of variations is nearly straight: the disc
    integral of the linearly mapped Gaussian holds to its own bound."""
    failures = method_misses(answers, 0)
    assert not failures, failures


@pytest.mark.parametrize("method", [
    pytest.param(1, id="second order"),
    pytest.param(4, id="automatic"),
])
def test_second_order_and_automatic_answers_on_fitted_short_arcs(answers, method):
    """The second-order and automatic answers hold the line's bend, where it
    bends across itself by far more than its width: the automatic method's
    mixture (nonlinearity 13 to 262 here) as well as second order."""
    failures = method_misses(answers, method)
    assert not failures, failures


def test_the_automatic_answer_is_as_close_as_second_order(answers):
    """Where the automatic method mixes (nonlinearity 13 to 262) it refines
    second order: never further from the reference than second order's
    answer, beyond what the reference's own standard error can tell."""
    failures = []
    for name in NAMES:
        for label in ("basic", "standard", "export"):
            ref = CASES[name]["basic" if label == "basic" else "standard"]
            failures.append(further_than_second_order(f"{name} {label}", answers[name][(label, 4)],
                                                      answers[name][(label, 1)], ref["p"], ref["se"]))
    failures = [line for line in failures if line]
    assert not failures, failures


# The row the deepest mixture is checked on (its runs spend the whole budget):
# the most bent line.
DEEPEST = ["fast_x400"]


def forced_mixture(lib, context, orbit: dict, end: float, threshold: float, depth: int) -> dict:
    """The export's Earth record of the automatic method with its mixture
    threshold `threshold` and depth `depth` (three components a split)."""
    methods = (vc.VornalisUncertaintyMethod * 1)()
    m = methods[0]
    m.method_tag = 4
    m.auto_low_threshold, m.auto_high_threshold, m.auto_ip_threshold = min(0.1, threshold), threshold, 1e-12
    m.auto_max_depth, m.auto_components_per_split = depth, 3
    out = vc.VornalisImpactProbabilityResult()
    code = lib.vornalis_compute_impact_probabilities(context, c_orbits([orbit]), 1, methods, 1, None, 0, end,
                                                     ctypes.byref(out))
    assert code == vc.OK, vc.last_error()
    rows = [{name: getattr(out.records[i], name) for name, *_ in out.records[i]._fields_} for i in range(out.count)]
    lib.vornalis_compute_impact_probabilities_result_free(ctypes.byref(out))
    (earth,) = [r for r in rows if r["body_naif_id"] == 399]
    return earth


@pytest.mark.parametrize("threshold, depth, names", [
    pytest.param(0.3, 3, NAMES, id="threshold 0.3, depth 3"),
    pytest.param(1.0, 3, NAMES, id="threshold 1.0, depth 3"),
    pytest.param(1.0, 4, NAMES, id="threshold 1.0, depth 4"),
    pytest.param(0.3, 5, DEEPEST, id="threshold 0.3, depth 5"),
])
def test_the_forced_mixture_on_fitted_short_arcs(lib_context, fits, threshold, depth, names):
    """The mixture forced through the export (the automatic method with its
    mixture threshold lowered, three components a split) answers for what
    each component's Gaussian carries near the Earth: within 5 % of the
    reference (and its 3 standard errors) on the lines that mix, at every
    depth asked. A component read about its own mean, where its piece of the
    bent line passes the Earth by a hundred of its widths, would keep only
    the centre component's share (0.48 to 0.57 of the reference); a mixture
    asked for more depth than its run budget pays (a year-long span, 120 runs
    at depth 4) refines as far as the budget reaches and still answers."""
    lib, context = lib_context
    rows, further = [], []
    for name in names:
        earth = forced_mixture(lib, context, fitted_orbit(fits[name], name), CASES[name]["t_pass"] + 1.0,
                               threshold, depth)
        if math.isnan(earth["ip_agm"]):
            assert not earth["nonlinearity"] > threshold, (name, earth)
            continue
        label = f"export, mixture at threshold {threshold}, depth {depth}"
        rows.append(bound(name, label, earth["ip_agm"], 0.05))
        ref = CASES[name]["standard"]
        further.append(further_than_second_order(f"{name} {label}", earth["ip_agm"], earth["ip_second_order"], ref["p"],
                                                 ref["se"]))
    assert rows
    failures = misses(rows) + [line for line in further if line]
    assert not failures, failures
