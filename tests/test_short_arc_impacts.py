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
Here `_determine` fits the same observations again as a user does (the
fitted Gaussian must be the one the references hold, to a thousandth of its
sigmas), and the impact probabilities of that fit,
through `_propagate` at both tiers and through the export (standard tier),
must lie within 3 standard errors plus 5 % of the reference.
"""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import pytest

import short_arc_scene as scene
from impact_scene import automatic_answer, misses
from test_module_impacts import arrays, propagate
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
        orbit = {"state": [f[k] for k in ORBIT_KEYS[1:7]], "mjd": f["orbit_epoch"], "frame": f["orbit_frame"],
                 "origin": f["orbit_origin"], "cov": np.array(f["covariance"]).reshape(6, 6)}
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


@pytest.fixture(scope="module")
def answers(rs, fits) -> dict:
    return engine_answers(rs, fits)


def method_misses(answers: dict, method: int) -> list[str]:
    """The answers of one method further than 3 standard errors plus 5 % from
    the reference."""
    rows = []
    for name in NAMES:
        for (label, m), value in answers[name].items():
            ref = CASES[name]["basic" if label == "basic" else "standard"]
            if m == method:
                rows.append((f"{name} {label} method {m} (reference +- {ref['se']:.2g})", value, ref["p"],
                             3.0 * ref["se"] + 0.05 * ref["p"]))
    return misses(rows)


def test_the_linear_answer_on_fitted_short_arcs(answers):
    """Near the Earth the line of variations is straight: the disc integral
    of the linearly mapped Gaussian holds."""
    failures = method_misses(answers, 0)
    assert not failures, failures


@pytest.mark.parametrize("method", [
    pytest.param(1, id="second order"),
    pytest.param(4, id="automatic"),
])
def test_second_order_and_automatic_answers_on_fitted_short_arcs(answers, method):
    """The second-order and automatic answers hold as the linear one does,
    where the line bends across itself by far more than its width."""
    failures = method_misses(answers, method)
    assert not failures, failures
