"""Second-order impact probabilities of slow Earth passes (v_inf 2 km/s)
started inside the Earth's well a few hours before periapsis, 9, 3.3 and 2.2
Earth radii from its centre: thin position spreads that span the well's
potential, so that v_inf, and with it the focused disc, changes by tens of
percent along them, and a line 10 radii long started 2.2 radii out reaches
states whose conics are bound. Near-limb tails of 2e-9 to 5e-2, a line
tangent to the limb and lines across it.

The orbits and the references are those of bench/well_pass_truths.py, kept
in tests/cases/well_pass_impacts.json: the Gaussian measure of the start
deviations whose paths hit, by scipy's DOP853 on DE421 at the basic tier
and with the Earth's J2 to J4 at the standard tier, each with the
difference of two quadratures of it (its error). The second-order answer of
`_propagate` at both tiers and of the export (the standard tier) lies within
2 % plus three of those errors of the reference for the field it
integrates: each state's own conic at the start is its exact map to the
pass, and the tides and the field over the hours to the pass move the
answer by about 1 %.

The automatic method (`_propagate` and the export's tag 4, its own
thresholds) is held to the same bound: where it mixes, each component
answers for what its own Gaussian carries near the Earth, and its first,
linear pass does not settle a pass whose straight line misses the disc
while the bent one meets it. The mixture forced on the 10 R lines (the
export's tag 4 with its thresholds lowered, three to five levels of three
components) stays within 5 % of the reference as it deepens. Wherever a
record mixes, its mixture lies no further from the reference than its own
second order beyond what the reference's quadrature error can tell
(impact_scene.further_than_second_order).
"""

from __future__ import annotations

import json
import math
from pathlib import Path

import numpy as np
import pytest

from impact_scene import automatic_answer, further_than_second_order
from test_module_impacts import propagate
from test_short_arc_impacts import forced_mixture
from test_thin_spread_impacts import export

CASES = json.loads((Path(__file__).resolve().parent / "cases" / "well_pass_impacts.json").read_text())
NAMES = sorted(CASES)
ORBITS = [{"state": np.array([float.fromhex(x) for x in CASES[n]["state"]]), "mjd": CASES[n]["mjd"],
           "cov": np.array([float.fromhex(x) for x in CASES[n]["covariance"]]).reshape(6, 6)} for n in NAMES]
END = CASES[NAMES[0]]["mjd"] + 1.0  # past every pass
assert all(o["mjd"] == ORBITS[0]["mjd"] for o in ORBITS)


def allowed(name: str, truth: str) -> float:
    row = CASES[name]
    return 0.02 + 3.0 * abs(row[truth] - row[truth + "_coarse"]) / row[truth]


def second_order(rs, tier: int) -> list[float]:
    ev = propagate(rs, ORBITS, END, 1, tier)["events"]
    out = {ev["orbit_ids"][k]: ev["ip_second_order"][k] for k, kind in enumerate(ev["event_types"])
           if kind == "possible_impact" and ev["bodies"][k] == "Earth"}
    assert sorted(out) == [f"o{i}" for i in range(len(ORBITS))], sorted(out)
    return [out[f"o{i}"] for i in range(len(ORBITS))]


@pytest.mark.parametrize("tier, truth", [pytest.param(1, "basic", id="basic"),
                                         pytest.param(2, "standard", id="standard")])
def test_second_order_follows_each_state_to_its_own_disc(rs, tier, truth):
    answers = {f"tier {tier}": second_order(rs, tier)}
    if tier == 2:
        answers["export"] = [r["ip_second_order"] for r in export(rs, ORBITS, END)[1]]
    failures = []
    for label, values in answers.items():
        for name, value in zip(NAMES, values):
            want = CASES[name][truth]
            line = f"{label}, {name}: {value:.5g} against {want:.5g} ({value / want - 1.0:+.2%})"
            print(line)
            if not abs(value / want - 1.0) <= allowed(name, truth):
                failures.append(line)
    assert not failures, failures



def check(label: str, name: str, value: float, truth: str) -> str | None:
    """The line of an answer further from the row's reference than second
    order's bound, None within it."""
    want = CASES[name][truth]
    bound = allowed(name, truth)
    line = f"{label}, {name}: {value:.5g} against {want:.5g} ({value / want - 1.0:+.2%})"
    print(line)
    return None if abs(value / want - 1.0) <= bound else line


def closer(label: str, name: str, record: dict, truth: str) -> str | None:
    """The line of a record whose mixture lies further from the row's
    reference than its second order (see
    impact_scene.further_than_second_order), None where it does not or where
    the record did not mix."""
    if math.isnan(record["ip_agm"]):
        return None
    row = CASES[name]
    return further_than_second_order(f"{label}, {name}", record["ip_agm"], record["ip_second_order"], row[truth],
                                     abs(row[truth] - row[truth + "_coarse"]))


def test_the_automatic_answer_from_inside_the_well(rs):
    """The automatic method at both tiers and through the export: never
    further from the reference than second order's bound. From 3.3 R the
    first pass's straight line passes the disc it meets by tens of its
    widths (linear 0, reference 0.096), and from 2.2 R the mixture's side
    components' own lines leave the linear picture's reach."""
    failures = []
    for tier, truth in ((1, "basic"), (2, "standard")):
        ev = propagate(rs, ORBITS, END, 4, tier)["events"]
        records = {ev["orbit_ids"][k]: {key: ev[key][k] for key in ("ip_linear", "ip_second_order", "ip_agm")}
                   for k, kind in enumerate(ev["event_types"])
                   if kind == "possible_impact" and ev["bodies"][k] == "Earth"}
        for i, name in enumerate(NAMES):
            r = records[f"o{i}"]
            failures += [check(f"tier {tier} automatic", name, automatic_answer(*r.values()), truth),
                         closer(f"tier {tier} automatic", name, r, truth)]
    rows = export(rs, ORBITS, END)[4]
    failures += [check("export automatic", name, automatic_answer(r["ip_linear"], r["ip_second_order"], r["ip_agm"]),
                       "standard") for name, r in zip(NAMES, rows)]
    failures += [closer("export automatic", name, r, "standard") for name, r in zip(NAMES, rows)]
    failures = [line for line in failures if line]
    assert not failures, failures


@pytest.mark.parametrize("threshold", [0.3, 1.0])
def test_the_forced_mixture_from_inside_the_well(lib_context, threshold):
    """The mixture forced through the export (the automatic method with its
    thresholds lowered, three to five levels of three components), every
    row mixed: as close to the reference as second order at every depth."""
    lib, context = lib_context
    failures = []
    for depth in (3, 4, 5):
        for name, orbit in zip(NAMES, ORBITS):
            earth = forced_mixture(lib, context, orbit, END, threshold, depth)
            assert not math.isnan(earth["ip_agm"]), (name, earth)
            label = f"export, mixture at threshold {threshold}, depth {depth}"
            failures += [check(label, name, earth["ip_agm"], "standard"), closer(label, name, earth, "standard")]
    failures = [line for line in failures if line]
    assert not failures, failures


# The linear answer's ratio to the standard tier's reference, by row, as
# measured: from inside the well no single linear map holds the spread.
LINEAR_RATIO = {"10 R at 45 deg from 2.2 R": 0.319, "10 R at 45 deg from 3.3 R": 0.0, "10 R at 45 deg from 9 R": 1.156,
                "tail 1 R at 75 deg from 9 R, b 1.035": 0.659, "tail 1 R at 75 deg from 9 R, b 1.045": 0.580,
                "tail 1 R at 75 deg from 9 R, b 1.055": 1.090, "tangent 3 R from 9 R": 1.018}


def conic_point(rel: np.ndarray, mu: float) -> tuple[np.ndarray, np.ndarray]:
    """The two-body B vector (AU) and incoming direction of an Earth-relative
    state (AU, AU/day)."""
    r, v = rel[:3], rel[3:]
    rn, v2, h = np.linalg.norm(r), v @ v, np.cross(r, v)
    e = ((v2 - mu / rn) * r - (r @ v) * v) / mu
    v_inf = math.sqrt(v2 - 2.0 * mu / rn)
    s = e + v_inf / mu * np.cross(h, e)
    s /= np.linalg.norm(s)
    return np.cross(s, h) / v_inf, s


def disc_measure(b: np.ndarray, cov: np.ndarray, radius: float) -> float:
    """The Gaussian N(b, cov)'s measure of the disc |x| < radius about the
    centre (mpmath: along the major axis, the minor axis in closed form)."""
    import mpmath as mp

    w, v = np.linalg.eigh(cov)
    s_minor, s_major = math.sqrt(w[0]), math.sqrt(w[1])
    m_minor, m_major = v.T @ b
    with mp.workdps(20):
        r = mp.mpf(radius)

        def chord(x):
            h = mp.sqrt(max(r * r - x * x, 0))
            return mp.npdf((x - m_major) / s_major) / s_major * (mp.ncdf((h - m_minor) / s_minor) -
                                                                  mp.ncdf((-h - m_minor) / s_minor))
        return float(mp.quad(chord, [-r + 2 * r * k / 64 for k in range(65)]))


def test_the_linear_answer_is_its_map_s_and_the_record_says_it_bends(rs):
    """A linear probability is the disc integral of one linear map of the
    spread, and from inside the well none holds it: the start's conic bends
    the 10 R lines by thousands of their widths and turns the tails' edge
    states' asymptotes by degrees. The linear answer equals the Gaussian
    measure of the disc of its record's radius under the start's two-body
    conic linearised at the start (written here, its |B| and spread along B
    those of the record), so that its distance from the reference (0 to 1.16
    of it, held at the measured ratios) is the method's, not the code's; the
    record's nonlinearity says so (5.5 and above), and the automatic method,
    which reads it, answers with second order or its mixture there (held to
    the reference above)."""
    from encounter_truth import NBody, gm_au

    mu = gm_au()[399]
    model = NBody(standard=False)
    records = {}
    for tag in (0, 1):
        ev = propagate(rs, ORBITS, END, tag, 2)["events"]
        for k, kind in enumerate(ev["event_types"]):
            if kind == "possible_impact" and ev["bodies"][k] == "Earth":
                records.setdefault(ev["orbit_ids"][k], {})[tag] = {
                    key: ev[key][k] for key in ("ip_linear", "nonlinearity", "effective_radius_au", "distance_au",
                                                "sigma_distance_au")}
    failures = []
    for i, (name, orbit) in enumerate(zip(NAMES, ORBITS)):
        linear, second = records[f"o{i}"][0], records[f"o{i}"][1]
        rel = orbit["state"] - model.earth(orbit["mjd"])
        b, s = conic_point(rel, mu)
        plane = np.array([b / np.linalg.norm(b), np.cross(s, b) / np.linalg.norm(b)])
        jacobian = np.zeros((2, 6))
        for k in range(6):
            step = np.zeros(6)
            step[k] = 1e-7 * np.linalg.norm(rel[:3] if k < 3 else rel[3:])
            jacobian[:, k] = plane @ (conic_point(rel + step, mu)[0] - conic_point(rel - step, mu)[0]) / (2.0 * step[k])
        cov = jacobian @ orbit["cov"] @ jacobian.T
        mean = np.array([np.linalg.norm(b), 0.0])
        measure = disc_measure(mean, cov, linear["effective_radius_au"])
        ratio = linear["ip_linear"] / CASES[name]["standard"]
        line = (f"{name}: linear {linear['ip_linear']:.6g} ({ratio:.3f} of the reference), its map's disc "
                f"{measure:.6g}, |B| {mean[0]:.9g} / {linear['distance_au']:.9g} AU, nonlinearity "
                f"{second['nonlinearity']:.4g}")
        print(line)
        if not (abs(mean[0] / linear["distance_au"] - 1.0) < 1e-6
                and abs(math.sqrt(cov[0, 0]) / linear["sigma_distance_au"] - 1.0) < 1e-6
                and abs(linear["ip_linear"] - measure) <= 1e-6 * measure
                and abs(ratio - LINEAR_RATIO[name]) <= 0.005
                and second["nonlinearity"] > 5.0):
            failures.append(line)
    model.close()


# The starts in the well whose 10 R lines reach the disc only where they bend
# back to it: their records are read through each state's own conic, and the
# mixture forced at or below the conditioning's residual (0.01 at the root)
# takes the bend the conditioning leaves across its direction.
DEEP_ROWS = ["10 R at 45 deg from 2.2 R", "10 R at 45 deg from 3.3 R"]
DEEP_RUNS = [(0.01, 3), (0.01, 4), (0.003, 3)]


@pytest.fixture(scope="module")
def below_the_residual(lib_context):
    """The export's Earth record of each deep row, forced to mix at each
    threshold and depth of DEEP_RUNS."""
    lib, context = lib_context
    return {(name, threshold, depth): forced_mixture(lib, context, ORBITS[NAMES.index(name)], END, threshold, depth)
            for name in DEEP_ROWS for threshold, depth in DEEP_RUNS}


def test_the_forced_mixture_below_the_conditioning_residual(below_the_residual):
    """Below the residual the mixture takes the bend across the record's
    conditioning direction by components along it, each read through the
    same states' own conics, and lies as close to the reference as the
    record's second order and within second order's own bound. Split into
    components run from where their Gaussians meet the disc, its centre
    narrowing by 0.87 a level, the mixture from 2.2 R read 0.7 to 2.4 %
    above the reference where second order lies within 0.02 % of it."""
    failures = []
    for (name, threshold, depth), earth in below_the_residual.items():
        label = f"export, mixture at threshold {threshold}, depth {depth}"
        failures += [check(label, name, earth["ip_agm"], "standard"), closer(label, name, earth, "standard")]
    failures = [line for line in failures if line]
    assert not failures, failures
