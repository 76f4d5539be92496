"""Third-order propagation in the six state variables through `propagate` on
DE421 at tier 2 (through `propagation_probe`, method 5), on the Apollo orbit
and the Earth pass of test_propagation.py and the impactor of
test_event_detectors.py.

- The STT3 against central differences of second-order STTs; the STM and STT
  against the second-order run's; the tensors' symmetry.
- The cubic Taylor map against plain runs: the remainder's order, the moments
  against a Monte Carlo beside those of the quadratic and linear maps.
- The legs: a target at the initial epoch, targets on both sides, repeated
  targets, a stop, an integration failure, the dense-output switch.
- The retained dense output against the first-order run's; the impactor's
  close-approach and impact records against the second-order run's; the fold
  and cusp records of a cusp at the Earth against the second-order run's.
"""

from __future__ import annotations

import math

import numpy as np
import pytest

from first_order_probe import propagate, propagate_raw
from references import DE421_GM_SUN, de421_path, write_text_pck
from test_propagation import ENCOUNTER, T0, apollo_barycentric, earth_pass_start, vec

THIRD_ORDER = "method=5"
SECOND_ORDER = "method=1"
P_SMALL = np.diag([1e-14] * 3 + [1e-18] * 3)
BIFURCATION = 11
POSSIBLE_IMPACT = 6


@pytest.fixture(scope="module")
def files(tmp_path_factory) -> str:
    tpc = write_text_pck(tmp_path_factory.mktemp("gm") / "gm.tpc", sun_gm=DE421_GM_SUN)
    return f"spk={de421_path()} tpc={tpc}"


@pytest.fixture(scope="module")
def pass_start(files):
    return earth_pass_start(files)


def one_row(files, start, t0, t1, method: str = THIRD_ORDER) -> dict:
    orbit = {"id": "A", "state": start, "mjd": t0, "cov": P_SMALL}
    return propagate(files, [orbit], [t1], f"{method} eps=1e-12")["rows"][0]


# ---------------------------------------------------------------- the tensors

def differenced_stts(files, start, t0, t1) -> np.ndarray:
    """U[:, :, :, l] from central differences of second-order STTs at x0 +- h e_l."""
    steps = [1e-6] * 3 + [1e-8] * 3
    orbits = []
    for k, h in enumerate(steps):
        for sign in (1, -1):
            s = np.array(start, dtype=float)
            s[k] += sign * h
            orbits.append({"id": f"D{k}{sign}", "state": s, "mjd": t0, "cov": P_SMALL})
    rows = propagate(files, orbits, [t1], f"{SECOND_ORDER} eps=1e-12")["rows"]
    u = np.empty((6, 6, 6, 6))
    for k, h in enumerate(steps):
        u[..., k] = (rows[2 * k]["stt"] - rows[2 * k + 1]["stt"]) / (2 * h)
    return u


def component_errors(stt3: np.ndarray, differences: np.ndarray) -> np.ndarray:
    """Per state component, the largest error of its 6x6x6 slice over the slice's largest entry."""
    return np.array([np.abs(stt3[i] - differences[i]).max() / np.abs(stt3[i]).max() for i in range(6)])


def test_stt3_against_differences_of_second_order_stts(files, pass_start):
    t1 = T0 + 100.0
    row = one_row(files, apollo_barycentric(), T0, t1)
    errors = component_errors(row["stt3"], differenced_stts(files, apollo_barycentric(), T0, t1))
    print(f"100 days of the Apollo orbit: STT3 slices within {errors.max():.2e} of their largest entry")
    assert errors.max() < 1e-4

    t0, t1 = ENCOUNTER - 30.0, ENCOUNTER + 30.0
    row = one_row(files, pass_start, t0, t1)
    errors = component_errors(row["stt3"], differenced_stts(files, pass_start, t0, t1))
    print(f"60 days around the Earth pass: STT3 slices within {errors.max():.2e} of their largest entry")
    assert errors.max() < 1e-4


def test_stm_and_stt_equal_the_second_order_run_and_stt3_is_symmetric(files, pass_start):
    for start, t0, t1 in [(apollo_barycentric(), T0, T0 + 100.0), (pass_start, ENCOUNTER - 30.0, ENCOUNTER + 30.0)]:
        third = one_row(files, start, t0, t1)
        second = one_row(files, start, t0, t1, SECOND_ORDER)
        assert np.array_equal(third["state"], second["state"])
        for name in ("stm", "stt", "cov"):
            assert np.linalg.norm(third[name] - second[name]) <= 1e-12 * np.linalg.norm(second[name]), name
        assert second["stt3"] is None and third["n"] == 0 and third["stt_wide"] is None
        u = third["stt3"]
        assert np.abs(u).max() > 0
        for axes in [(0, 1, 3, 2), (0, 2, 1, 3), (0, 2, 3, 1), (0, 3, 1, 2), (0, 3, 2, 1)]:
            assert np.array_equal(u, u.transpose(axes))


# ---------------------------------------------------------------- the cubic map against plain runs

def pass_deviations(files, pass_start, sigma: float, n: int, seed: int):
    """The third-order row at the end of the Earth pass and n draws from P."""
    p = np.diag([sigma**2] * 3 + [(1e-2 * sigma) ** 2] * 3)
    t0, t1 = ENCOUNTER - 30.0, ENCOUNTER + 30.0
    row = propagate(files, [{"id": "A", "state": pass_start, "mjd": t0, "cov": p}], [t1],
                    f"{THIRD_ORDER} eps=1e-12")["rows"][0]
    draws = np.random.default_rng(seed).multivariate_normal(np.zeros(6), p, size=n)
    return p, row, draws


def plain_deviations(files, pass_start, row, draws) -> np.ndarray:
    orbits = [{"id": f"M{k}", "state": pass_start + d, "mjd": ENCOUNTER - 30.0} for k, d in enumerate(draws)]
    rows = propagate(files, orbits, [row["t"]], "eps=1e-12")["rows"]
    return np.array([r["state"] for r in rows]) - row["state"]


def taylor_maps(row, d: np.ndarray) -> list[np.ndarray]:
    """The linear, quadratic and cubic maps of the deviations d (the tensors hold true derivatives)."""
    first = d @ row["stm"].T
    second = first + 0.5 * np.einsum("iab,na,nb->ni", row["stt"], d, d)
    third = second + np.einsum("iabc,na,nb,nc->ni", row["stt3"], d, d, d) / 6.0
    return [first, second, third]


def test_cubic_remainder_falls_as_the_fourth_power(files, pass_start):
    # 2e-5 AU and 2e-7 AU/day across the Earth pass. The runs' own floor shows
    # at 7.5e-7 AU, where the cubic remainder stops falling at 3e-11 AU; here
    # the smallest cubic remainder is 1.5e-8 AU, 500 times above it.
    _, row, base = pass_deviations(files, pass_start, 2e-5, 50, 7)
    residuals = []
    for s in (1.0, 0.5, 0.25):
        d = s * base
        y = plain_deviations(files, pass_start, row, d)
        residuals.append([math.sqrt(np.mean(np.sum((y - m)[:, :3] ** 2, axis=1))) for m in taylor_maps(row, d)])
    r = np.array(residuals)
    ratios = r[:-1] / r[1:]
    print(f"Taylor remainders (AU) {r.tolist()}; ratios per halving: first order {ratios[:, 0]}, "
          f"second order {ratios[:, 1]}, third order {ratios[:, 2]}")
    assert np.all(np.abs(ratios[:, 1] / 8.0 - 1.0) < 0.25)
    assert np.all(np.abs(ratios[:, 2] / 16.0 - 1.0) < 0.25)
    assert r[:, 2].min() > 100 * 3e-11


def test_cubic_moments_against_monte_carlo(files, pass_start):
    n = 2000
    _, row, d = pass_deviations(files, pass_start, 2e-5, n, 11)
    y = plain_deviations(files, pass_start, row, d)
    sample = np.cov(y, rowvar=False)
    sigma = np.sqrt(np.diag(sample))

    def covariance_errors(m):
        c = np.cov(m, rowvar=False)
        return [np.linalg.norm(c[b, b] - sample[b, b]) / np.linalg.norm(sample[b, b])
                for b in (slice(0, 3), slice(3, 6))]

    maps = taylor_maps(row, d)
    errors = np.array([covariance_errors(m) for m in maps])
    offsets = np.array([np.abs((m.mean(axis=0) - y.mean(axis=0)) / sigma).max() for m in maps])
    for name, e, o in zip(("linear", "quadratic", "cubic"), errors, offsets):
        print(f"Monte Carlo of {n}, {name} map: covariance position block {e[0]:.2e}, velocity block {e[1]:.2e} "
              f"(relative Frobenius), mean offset {o:.2e} sigma")
    assert np.all(errors[2] < errors[1]) and np.all(errors[1] < errors[0])
    assert offsets[1] < 0.1 * offsets[0] and offsets[2] < 0.1 * offsets[0]
    # The cubic term has zero mean over a Gaussian: it moves the sample mean
    # only by its own sampling noise, and what both maps miss of the plain
    # runs' mean is the fourth-order mean, carried by neither.
    cubic = maps[2] - maps[1]
    noise = cubic.std(axis=0, ddof=1) / math.sqrt(n)
    assert np.all(np.abs(cubic.mean(axis=0)) < 4 * noise)


# ---------------------------------------------------------------- the legs

def test_a_target_at_the_initial_epoch_is_the_initial_state(files):
    p = np.diag([1e-12] * 3 + [1e-16] * 3) + 1e-13 * (np.ones((6, 6)) - np.eye(6)) * np.outer(
        [1, 1, 1, 1e-2, 1e-2, 1e-2], [1, 1, 1, 1e-2, 1e-2, 1e-2])
    start = apollo_barycentric()
    out = propagate(files, [{"id": "A", "state": start, "mjd": T0, "cov": p}], [T0], THIRD_ORDER)
    (row,) = out["rows"]
    assert row["t"] == T0 and np.array_equal(row["state"], start)
    assert np.array_equal(row["cov"], p) and np.array_equal(row["stm"], np.eye(6))
    assert not row["stt"].any() and not row["stt3"].any()
    assert out["events"] == [] and out["cas"] == [] and out["detail"]["kinds"] == [2]


@pytest.fixture(scope="module")
def impactor_start(files):
    """The DE421 impactor of test_event_detectors.py, 30 days before its fall."""
    import test_event_detectors as detectors

    words = dict(w.split("=", 1) for w in detectors.impactor_request(files, None).split()[1:] if "=" in w)
    surface = [float.fromhex(x) for x in words["r"].split(",") + words["v"].split(",")]
    t = detectors.T_IMPACT
    out = propagate(files, [{"id": "I", "state": np.array(surface), "mjd": t, "origin": 399}], [t - 30.0])
    return t, out["rows"][0]["state"]


def legs_cases():
    """(name, epochs relative to t0, extra settings, expected row epochs relative to t0 or an error)."""
    return [
        ("both sides", [25.0, -30.0, 10.0, -5.0], "", [10.0, 25.0, -5.0, -30.0]),
        ("repeated forward target", [10.0, 10.0], "", [10.0, 10.0]),
        # With a covariance the impact stop waits for the end of the Earth's
        # zone, found in the step to impact+10.
        ("stop in the forward leg", [5.0, "impact+0.5", "impact+5", "impact+10", "impact+20", -5.0], "stop=0,399",
         [5.0, "impact+0.5", "impact+5", "impact+10"]),
        ("integration failure", [100.0], "maxsteps=3", "Integration error for 'I': Max steps exceeded: "),
        ("no dense output", [20.0, -3.0], "", [20.0, -3.0]),
    ]


@pytest.mark.parametrize("name,epochs,extra,expected", legs_cases(), ids=[c[0] for c in legs_cases()])
def test_legs(files, impactor_start, name, epochs, extra, expected):
    t_impact, x_impact = impactor_start
    t0 = t_impact - 30.0
    orbit = {"id": "I", "state": x_impact, "mjd": t0, "cov": P_SMALL}

    def absolute(t):
        return t_impact + float(t.split("+")[1]) if isinstance(t, str) else t0 + t

    targets = [absolute(t) for t in epochs]
    if isinstance(expected, str):
        line = propagate_raw(files, [orbit], targets, f"{THIRD_ORDER} {extra}")
        assert line.startswith("error: " + expected), line
        return
    out = propagate(files, [orbit], targets, f"{THIRD_ORDER} {extra}")
    assert [r["t"] for r in out["rows"]] == [absolute(t) for t in expected]
    assert all(r["stt3"] is not None for r in out["rows"])
    assert out["dense"] == 0 and all(c is None for _, c in out["detail"]["densecov"])
    if name == "stop in the forward leg":
        assert out["stop"] is not None and abs(out["stop"][1] - t_impact) < 1e-5
    # Each leg's rows are those of a run of that leg alone: the backward leg
    # starts again from the initial state, a repeated target adds no
    # integration.
    forward = sorted({r["t"] for r in out["rows"] if r["t"] >= t0})
    backward = sorted({r["t"] for r in out["rows"] if r["t"] < t0}, reverse=True)
    alone = {r["t"]: r for leg in (forward, backward) if leg
             for r in propagate(files, [orbit], leg, THIRD_ORDER)["rows"]}
    for r in out["rows"]:
        for key in ("state", "cov", "stm", "stt", "stt3"):
            assert np.array_equal(r[key], alone[r["t"]][key]), (r["t"], key)


def test_retained_dense_output_is_the_first_order_runs(files, pass_start):
    t0 = ENCOUNTER - 30.0
    interior = [t0 + 3.3, ENCOUNTER - 0.01, ENCOUNTER + 0.02, ENCOUNTER + 29.7]
    p = np.diag([4e-10] * 3 + [2.5e-11] * 3)
    orbit = {"id": "P", "state": pass_start, "mjd": t0, "cov": p}
    extra = "dense=1 sample=" + vec(interior)
    third = propagate(files, [orbit], [ENCOUNTER + 30.0, t0 - 10.0], f"{THIRD_ORDER} {extra}")
    first = propagate(files, [orbit], [ENCOUNTER + 30.0, t0 - 10.0], extra)
    assert third["dense"] == first["dense"] > 0
    worst = 0.0
    for (t, s), (_, c), (tf, sf), (_, cf) in zip(third["samples"], third["detail"]["densecov"], first["samples"],
                                                 first["detail"]["densecov"]):
        assert t == tf and c is not None
        assert np.linalg.norm(s - sf) <= 1e-12 * np.linalg.norm(sf)
        worst = max(worst, np.linalg.norm(np.sqrt(np.diag(c)) - np.sqrt(np.diag(cf))) /
                    np.linalg.norm(np.sqrt(np.diag(cf))))
    print(f"third-order dense output against the first-order run's: sigmas within {worst:.2e} relative")
    assert worst <= 1e-12


def close(a: float, b: float) -> bool:
    return abs(a - b) <= 1e-12 * abs(b)


def test_encounter_records_equal_the_second_order_runs(files, impactor_start, pass_start):
    t_impact, x0 = impactor_start
    p = np.diag([1e-12] * 3 + [1e-16] * 3)
    cases = [({"id": "I", "state": x0, "mjd": t_impact - 30.0, "cov": p}, [t_impact - 2.0, t_impact + 2.0]),
             ({"id": "P", "state": pass_start, "mjd": ENCOUNTER - 30.0, "cov": p}, [ENCOUNTER + 30.0])]
    for orbit, epochs in cases:
        third = propagate(files, [orbit], epochs, THIRD_ORDER)
        second = propagate(files, [orbit], epochs, SECOND_ORDER)
        assert len(third["events"]) == len(second["events"]) and len(third["cas"]) == len(second["cas"])
        for (k3, t3, b3), (k2, t2, b2) in zip(third["events"], second["events"]):
            assert (k3, b3) == (k2, b2) and close(t3, t2)
        for (b3, t3, d3), (b2, t2, d2) in zip(third["cas"], second["cas"]):
            assert b3 == b2 and close(t3, t2) and close(d3, d2)
        # One impact record per close approach to a body of known radius, at
        # its epoch; epoch, probability, sigma and miss distance as the
        # second-order run's.
        impacts = third["detail"]["impacts"]
        assert len(impacts) == len(second["detail"]["impacts"]) > 0
        for r3, r2 in zip(impacts, second["detail"]["impacts"]):
            assert r3[0] == r2[0] and r3[5] > 0
            assert all(close(a, b) for a, b in zip(r3[1:], r2[1:])), (r3, r2)
        approaches = [t for k, t, _ in third["events"] if k == POSSIBLE_IMPACT]
        assert [r[1] for r in impacts] == approaches
        print(f"{orbit['id']}: impact records {[(r[0], r[1], r[2]) for r in impacts]}")
        # Third order never mixes, and without the switch no bifurcation
        # records.
        assert third["detail"]["mixtures"] == 0 and third["detail"]["bifurcations"] == 0
        assert not any(e[0] == BIFURCATION for e in third["events"])
        assert third["detail"]["kinds"] == [2] * len(epochs)
    (earth,) = [r for r in impacts if r[0] == 399]
    # |B| of the pass at 4e-4 AU against the focused radius: for one conic
    # (|B|^2 / q^2 - 1) q = (R_eff^2 / R^2 - 1) R = 2 mu / v_inf^2.
    q, r_body = 4e-4, 6378.1366 / 149597870.7
    focusing = (earth[4] ** 2 / q**2 - 1.0) * q
    assert focusing > 0.0 and abs((earth[5] ** 2 / r_body**2 - 1.0) * r_body - focusing) < 1e-5 * focusing


# Started this many days before a fast pass 5e-3 AU from the Earth, the miss
# distance's Hessian in the initial position has one eigenvalue that changes
# sign (measured: -1.7e-4 at 0.481, +1.8e-4 at 0.483 against 200 for the two
# others): near its root the close approach is a cusp (condition ratio above
# 1e6) for any start within about 1e-3 day.
CUSP_LEAD = 0.482


def test_fold_and_cusp_records_equal_the_second_order_runs(files):
    """`propagate` refuses the switch for third order; the per-orbit task (the
    probe's `closest` path) reaches it."""
    start = earth_pass_start(files, distance=5e-3, speed=2e-2, before=CUSP_LEAD)
    orbit = {"id": "C", "state": start, "mjd": ENCOUNTER - CUSP_LEAD, "cov": P_SMALL}
    epochs = [ENCOUNTER + CUSP_LEAD]
    third = propagate(files, [orbit], epochs, f"{THIRD_ORDER} bifurcations=1 closest=399")
    second = propagate(files, [orbit], epochs, f"{SECOND_ORDER} bifurcations=1 closest=399")
    off = propagate(files, [orbit], epochs, f"{THIRD_ORDER} closest=399")
    records = third["detail"]["bifurcation_records"]
    assert [r[:1] + r[2:3] for r in records] == [(399, "cusp")]
    ((_, t3, _, det3, ratio3),) = records
    ((_, t2, _, det2, ratio2),) = second["detail"]["bifurcation_records"]
    print(f"cusp at the Earth: condition ratio {ratio3:.3e}; third against second order: epoch {t3 - t2:.1e} d, "
          f"determinant {abs(det3 - det2) / abs(det2):.1e}, ratio {abs(ratio3 - ratio2) / ratio2:.1e} relative")
    # The jets' arithmetic goes order by order and no lower order reads a
    # higher one, and the steps follow the values alone: the two runs have the
    # same nominal and the same second partials, so the same records bit for
    # bit (a difference would show here amplified by the condition ratio).
    assert records == second["detail"]["bifurcation_records"]
    # The record is also an event, at the close approach's epoch.
    assert [(k, t, b) for k, t, b in third["events"] if k == BIFURCATION] == [(BIFURCATION, t3, 399)]
    assert [(b, t) for b, t, _ in third["cas"]] == [(399, t3)]
    # Off: no record and no event; the close approaches and impact records
    # are those of the run with the switch on.
    assert off["detail"]["bifurcation_records"] == [] and not any(k == BIFURCATION for k, _, _ in off["events"])
    assert off["cas"] == third["cas"] and off["detail"]["impacts"] == third["detail"]["impacts"]
    assert len(third["detail"]["impacts"]) == 1
