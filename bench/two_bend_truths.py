"""The reference of tests/test_two_bend_impacts.py: a slow Earth pass (v_inf
2 km/s) started inside the Earth's well 9 Earth radii from its centre, whose
spread bends the target-plane point two ways: a line 10 Earth radii long and
1000 times thinner at 45 degrees from the offset, and across it an Earth
radius along the position direction that leaves the two-body point unmoved
to first order but bends it across the line's thin axis most (so the second
order's conditioning on one direction leaves a bend of about 12 linear
standard deviations). Computed apart from the engine.

Run from the repository root with the build's module (about an hour a tier
on one core at load 15; a tier may be named on the command line, the file
keeps what other runs wrote, and each node's measures are kept in
/tmp/two_bend_nodes.json as they come, so that a second run of a tier with
`reversed` takes its nodes from the other end, and a stopped run resumes):
    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python bench/two_bend_truths.py [basic|standard] [reversed]
It writes tests/cases/two_bend_impacts.json: the initial orbit (barycentric
ecliptic, AU and AU/day, at `mjd`, MJD TDB, hexadecimal floats), its
covariance, the bending direction `across` (AU, one standard deviation) and
at each tier the reference: the Gaussian measure of the start deviations
whose paths come within 6378.137 km of the Earth's centre, as a
Gauss-Hermite rule of 12 points along `across` (the nodes whose weight is
below 1e-5 left out, at most 1e-5 of the measure) of the measure of the
thin line's hits at each node (encounter_truth.line_hits: scipy's DOP853 on
DE421, point masses, the Sun's first post-Newtonian term, at the standard
tier the Earth's J2 to J4; crossings refined along the lines by four
Illinois steps, 48 lines more over the offsets that hit; for the nodes
whose own start is bound, 2.3 to 4.3 sigmas towards the Earth, with weight
0.031 in all, the same lines over the whole major axis, `bound_line_hits`).
Beside it (`<tier>_coarse`) the same with 24 lines more: their difference
measures the line quadrature's error; `<tier>_nodes` holds each node's
measure. The rule's own error, measured on the two-body map (each node's
measure by 1e6 draws), is below 0.3 % between 8, 10, 12 and 16 points.
"""

from __future__ import annotations

import fcntl
import json
import math
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from encounter_truth import EARTH_RADIUS_KM, NBody, hit_measures, illinois_crossings, line_hits  # noqa: E402

OUT = ROOT / "tests" / "cases" / "two_bend_impacts.json"
# Each node's measures as they come (a run may be stopped and taken up again).
NODE_CACHE = Path("/tmp") / "two_bend_nodes.json"
AU_KM = 149597870.7
DAY_S = 86400.0
MU_EARTH = 398600.435420  # km^3/s^2, DE421's text kernel
# b / R_eff, v_inf (km/s), sigma / R (the line), major : minor, angle from the
# offset (deg), the approach line's distance (Earth radii; 8.6 puts the
# start 9.0 radii out), the bending direction's standard deviation (Earth radii).
CASE = (1.0, 2.0, 10.0, 1000.0, 45.0, 8.6, 1.0)
NODES = 12


def bending_direction(rel: np.ndarray, cov_km: np.ndarray) -> np.ndarray:
    """The unit position direction (rows of the start relative to the
    Earth, km and km/s) that leaves the two-body target-plane point unmoved
    to first order: the null direction of its position Jacobian, by central
    differences."""
    from test_target_plane_probabilities import b_plane_point

    point = lambda x: b_plane_point(x[:3], x[3:], MU_EARTH)[0]  # noqa: E731
    jac = np.zeros((2, 3))
    for i in range(3):
        dx = np.zeros(6)
        dx[i] = 1.0
        jac[:, i] = (point(rel + dx) - point(rel - dx)) / 2.0
    return np.linalg.svd(jac)[2][2]


def bound_line_hits(model: NBody, x0: np.ndarray, cov: np.ndarray, t0: float, lines: int = 48,
                    focus: int = 48, reach: float = 9.0, points: int = 21, window: float = 0.3) -> float:
    """line_hits for a start whose own conic is bound (the nodes that move
    the start towards the Earth): no asymptote to scan by, so the lines
    cover the whole major axis within `reach` sigmas, and the least
    distances are taken over `window` days from the start. The same
    crossings, refined by four Illinois steps, the same closed-form measure
    of each line's hit intervals and the same lines added over the offsets
    that hit."""

    w_eig, vectors = np.linalg.eigh(cov[:3, :3])
    major, minor = vectors[:, 2], vectors[:, 1]
    s_major, s_minor = math.sqrt(w_eig[2]), math.sqrt(w_eig[1])
    model.tabulate(t0, t0 + window + 0.1)
    w = np.linspace(-reach, reach, points)

    def starts(pairs):
        return np.array([x0 + np.concatenate([u * s_major * major + k * s_minor * minor, np.zeros(3)])
                         for u, k in pairs])

    def distance(pairs):
        return model.least_distances(starts(pairs), t0, t0, t0 + window) - EARTH_RADIUS_KM

    def line_measures(us: np.ndarray) -> np.ndarray:
        f = distance([(u, k) for u in us for k in w]).reshape(len(us), points)
        return hit_measures(f, illinois_crossings(w, f, lambda rows, offsets: distance(
            [(us[r], k) for r, k in zip(rows, offsets)]), 4))

    us = np.linspace(-reach, reach, lines)
    g = line_measures(us)
    assert g[0] == 0.0 and g[-1] == 0.0, "the outermost lines hit"
    if not np.any(g > 0.0):
        return 0.0
    hit = np.nonzero(g > 0.0)[0]
    more = np.linspace(us[max(hit[0] - 1, 0)], us[min(hit[-1] + 1, len(us) - 1)], focus + 2)[1:-1]
    us, g = np.concatenate([us, more]), np.concatenate([g, line_measures(more)])
    order = np.argsort(us)
    us, g = us[order], g[order]
    return float(np.trapezoid(np.exp(-0.5 * us**2) / math.sqrt(2.0 * math.pi) * g, us))


def node_measure(model: NBody, x0: np.ndarray, cov: np.ndarray, t0: float, aim: float, focus: int) -> float:
    """The measure of the thin line's hits from x0: line_hits, 0 where no
    line of it hits (line_hits refuses a spread without hits), and
    bound_line_hits where the start's own conic is bound."""
    rel = (x0 - model.earth(t0)) * np.array([AU_KM] * 3 + [AU_KM / DAY_S] * 3)
    if rel[3:] @ rel[3:] - 2.0 * MU_EARTH / np.linalg.norm(rel[:3]) <= 0.0:
        return bound_line_hits(model, x0, cov, t0, focus=focus)
    try:
        return line_hits(model, x0, cov, t0, aim, crossing_steps=4, focus=focus)
    except AssertionError as e:
        if str(e) not in ("no line hits", "the spread passes nowhere near"):
            raise
        return 0.0


def main() -> None:
    import vornalis_module
    from test_target_plane_probabilities import T_AIM, body_state, encounter

    tiers = [a for a in sys.argv[1:] if a in ("basic", "standard")] or ["basic", "standard"]
    rs = vornalis_module.load_initialised()
    earth, moon = body_state(rs, 399, T_AIM), body_state(rs, 301, T_AIM)
    sideways = np.cross((moon - earth)[:3], [0.0, 0.0, 1.0])
    approach = sideways + np.array([0.0, 0.0, 0.3 * np.linalg.norm(sideways)])
    b, v_inf, sigma_r, ratio, angle, distance, across_r = CASE
    orbit, *_ = encounter(rs, 399, b, v_inf, sigma_r, ratio, angle, approach, lead=0.0,
                          approach_km=distance * EARTH_RADIUS_KM)
    scale = np.array([AU_KM] * 3 + [AU_KM / DAY_S] * 3)
    rel = (orbit["state"] - body_state(rs, 399, orbit["mjd"])) * scale
    across = np.concatenate([bending_direction(rel, orbit["cov"]) * across_r * EARTH_RADIUS_KM / AU_KM, np.zeros(3)])
    cov = orbit["cov"] + np.outer(across, across)
    record = {"case": list(CASE), "mjd": orbit["mjd"], "t_aim": T_AIM,
              "state": [float(x).hex() for x in orbit["state"]],
              "covariance": [float(x).hex() for x in np.ravel(cov)],
              "across": [float(x).hex() for x in across]}
    nodes, weights = np.polynomial.hermite_e.hermegauss(NODES)
    weights = weights / weights.sum()
    keep = weights >= 1e-5
    for tier in tiers:
        model = NBody(standard=tier == "standard")
        fine, coarse = [], []
        done = json.loads(NODE_CACHE.read_text()) if NODE_CACHE.exists() else {}
        for z in (nodes[keep][::-1] if "reversed" in sys.argv else nodes[keep]):
            key = f"{CASE} {tier} {z:+.4f}"
            done = {**done, **(json.loads(NODE_CACHE.read_text()) if NODE_CACHE.exists() else {})}
            if key not in done:
                x0 = orbit["state"] + z * across
                done[key] = [node_measure(model, x0, orbit["cov"], orbit["mjd"], T_AIM, 48),
                             node_measure(model, x0, orbit["cov"], orbit["mjd"], T_AIM, 24)]
                with open(OUT.with_suffix(".lock"), "w") as lock:
                    fcntl.flock(lock, fcntl.LOCK_EX)
                    cached = json.loads(NODE_CACHE.read_text()) if NODE_CACHE.exists() else {}
                    NODE_CACHE.write_text(json.dumps({**cached, key: done[key]}, indent=1) + "\n")
            fine.append(done[key][0])
            coarse.append(done[key][1])
            print(tier, f"node {z:+.4f}", fine[-1], coarse[-1], flush=True)
        model.close()
        if "reversed" in sys.argv:
            fine, coarse = fine[::-1], coarse[::-1]
        record[tier] = float(np.dot(weights[keep], fine))
        record[tier + "_coarse"] = float(np.dot(weights[keep], coarse))
        record[tier + "_nodes"] = fine
        print(tier, record[tier], record[tier + "_coarse"], flush=True)
        with open(OUT.with_suffix(".lock"), "w") as lock:  # runs of the two tiers side by side
            fcntl.flock(lock, fcntl.LOCK_EX)
            results = json.loads(OUT.read_text()) if OUT.exists() else {}
            results = {**results, **{k: v for k, v in record.items()}}
            OUT.write_text(json.dumps(results, indent=1) + "\n")


if __name__ == "__main__":
    main()
