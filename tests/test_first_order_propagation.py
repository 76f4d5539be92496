"""First-order propagation through `propagate` on DE421 at tier 2 (through
`propagation_probe`), on the Apollo orbit and the Earth pass of
test_propagation.py.

- Rows at the initial epoch; the STM and the wide Jacobian of 9-, 12- and
  15-variable runs against central differences of plain runs.
- The row covariance against a Monte Carlo of plain runs and against Phi P Phi^T;
  a negative variance; a Keplerian input.
- The diagnostics pass against numpy on the run's own recorded states; the
  stride across both legs.
- Encounters: close approaches, impact and keyhole records, capture events'
  Jacobi sigma, no covariance, the step budget's error, the retained dense
  output.
"""

from __future__ import annotations

import math

import numpy as np
import pytest

from first_order_probe import propagate, propagate_raw
from references import DE421_GM_SUN, de421_path, run_probe, write_text_pck
from test_propagation import ENCOUNTER, T0, apollo_barycentric, apollo_elements, earth_pass_start, fx, jpl_barycentric, vec

YEAR = 365.25
POSSIBLE_IMPACT, KEYHOLE = 6, 10
GM_EARTH = 398600.435436 * 86400.0**2 / 149597870.7**3
# A diagonal initial covariance: (1e-7 AU)^2 and (1e-9 AU/day)^2.
P_SMALL = np.diag([1e-14] * 3 + [1e-18] * 3)


@pytest.fixture(scope="module")
def files(tmp_path_factory) -> str:
    tpc = write_text_pck(tmp_path_factory.mktemp("gm") / "gm.tpc", sun_gm=DE421_GM_SUN)
    return f"spk={de421_path()} tpc={tpc}"


@pytest.fixture(scope="module")
def pass_start(files):
    return earth_pass_start(files)


def apollo(**extra) -> dict:
    return {"id": "A", "state": apollo_barycentric(), "mjd": T0, **extra}


def correlated_covariance(seed: int, n: int = 6) -> np.ndarray:
    rng = np.random.default_rng(seed)
    scale = np.array([1e-7] * 3 + [1e-9] * 3 + [1e-10] * (n - 6))
    a = rng.normal(size=(n, n)) * 0.3 + np.eye(n)
    return (scale[:, None] * (a @ a.T) * scale[None, :])


# ---------------------------------------------------------------- the initial epoch

def test_rows_at_the_initial_epoch(files):
    p = correlated_covariance(1)
    out = propagate(files, [apollo(cov=p)], [T0, T0])
    for row in out["rows"]:
        assert np.array_equal(row["stm"], np.eye(6))
        assert np.allclose(row["cov"], p, rtol=1e-15, atol=0)
        assert np.array_equal(row["state"], apollo_barycentric())
        assert row["n"] == 0

    ng = {"ng": [1e-9, -2e-10, 1e-11], "ngcov": np.diag([1e-20, 1e-21, 1e-22])}
    wide = propagate(files, [apollo(cov=p, **ng)], [T0])["rows"][0]
    assert wide["n"] == 9
    assert np.array_equal(wide["wide"][:, :9], np.hstack([np.eye(6), np.zeros((6, 3))]))
    assert np.array_equal(wide["wide"][:, 9:], np.zeros((6, 6)))


# ---------------------------------------------------------------- STM against differences

def central_columns(files, start, t0, t1, steps, **orbit) -> np.ndarray:
    """Central differences of plain runs at epsilon 1e-12, one column per step."""
    orbits = []
    for j, h in enumerate(steps):
        for sign in (1, -1):
            o = {"id": f"P{j}{sign}", "state": np.array(start, dtype=float), "mjd": t0, **orbit}
            o = h(o, sign)
            orbits.append(o)
    rows = propagate(files, orbits, [t1], "eps=1e-12")["rows"]
    return np.array([(rows[2 * j]["state"] - rows[2 * j + 1]["state"]) for j in range(len(steps))]).T


def state_step(j: int, h: float):
    def apply(o, sign):
        o["state"] = o["state"].copy()
        o["state"][j] += sign * h
        return o, 2 * h
    return lambda o, sign: apply(o, sign)[0], 2 * h


def column_errors(jacobian: np.ndarray, differences: np.ndarray) -> np.ndarray:
    return np.linalg.norm(jacobian - differences, axis=0) / np.linalg.norm(jacobian, axis=0)


def stm_against_differences(files, start, t0, t1) -> np.ndarray:
    jet = propagate(files, [{"id": "A", "state": start, "mjd": t0}], [t1], "stm=1")["rows"][0]["stm"]
    steps = [state_step(j, 1e-6 if j < 3 else 1e-8) for j in range(6)]
    diff = central_columns(files, start, t0, t1, [s for s, _ in steps]) / np.array([w for _, w in steps])
    return column_errors(jet, diff)


def test_stm_against_central_differences(files, pass_start):
    errors = stm_against_differences(files, apollo_barycentric(), T0, T0 + YEAR)
    print(f"one year of the Apollo orbit: STM columns within {errors.max():.2e} relative of central differences")
    assert errors.max() < 1e-6
    # Across the Earth pass the differences themselves carry the curvature of
    # the pass (steps of 1e-6 AU against a 4e-4 AU miss); the figure is stated.
    errors = stm_against_differences(files, pass_start, ENCOUNTER - 30.0, ENCOUNTER + 30.0)
    print(f"60 days around the Earth pass: STM columns within {errors.max():.2e} relative")
    assert errors.max() < 1e-4


def parameter_step(kind: str, index: int, h: float):
    def apply(o, sign):
        if kind == "ng":
            ng = list(o["ng"])
            ng[index] += sign * h
            o["ng"] = ng
        else:
            arc, component = divmod(index, 3)
            arcs = [list(a) for a in o["thrust"]]
            arcs[arc][5 + component] += sign * h
            o["thrust"] = arcs
        o.pop("cov", None)
        o.pop("ngcov", None)
        return o
    return apply


# Two thrust arcs inside the year with estimated corrections (AU/day spread over
# the arc). Their switching is smooth over days: a switch within hours (5/day)
# falls between the integrator's nodes, and jets and differences then disagree
# by 5e-3, both depending on where the nodes fall.
ARCS = [[T0 + 60.0, T0 + 90.0, 0.05, 800.0, 0.5, 1e-7, -2e-8, 3e-8, 1e-16],
        [T0 + 150.0, T0 + 200.0, 0.05, 800.0, 0.5, -5e-8, 4e-8, 1e-8, 1e-16]]


@pytest.mark.parametrize("n_arcs,width", [(0, 9), (1, 12), (2, 15)])
def test_wide_columns_against_parameter_differences(files, n_arcs, width):
    ng = [1e-9, -2e-10, 1e-11]
    orbit = {"ng": ng, "ngcov": np.diag([1e-20, 1e-21, 1e-22]), "thrust": ARCS[:n_arcs], "cov": P_SMALL}
    row = propagate(files, [apollo(**orbit)], [T0 + YEAR])["rows"][0]
    assert row["n"] == width
    steps = [parameter_step("ng", k, 1e-10) for k in range(3)]
    steps += [parameter_step("thrust", k, 1e-8) for k in range(3 * n_arcs)]
    widths = [2e-10] * 3 + [2e-8] * (3 * n_arcs)
    plain = {"ng": ng, "thrust": [a[:8] for a in ARCS[:n_arcs]]}
    diff = central_columns(files, apollo_barycentric(), T0, T0 + YEAR, steps, **plain) / np.array(widths)
    errors = column_errors(row["wide"][:, 6:width], diff)
    print(f"{width} variables: parameter columns within {errors.max():.2e} relative of central differences")
    assert errors.max() < 1e-5
    # The state columns are the STM.
    assert np.array_equal(row["wide"][:, :6], row["stm"])
    assert np.array_equal(row["wide"][:, width:], np.zeros((6, 15 - width)))


# ---------------------------------------------------------------- covariance

def test_covariance_against_a_monte_carlo_of_plain_runs(files):
    n = 2000
    x0 = apollo_barycentric()
    rng = np.random.default_rng(2027)
    draws = rng.multivariate_normal(x0, P_SMALL, size=n)
    t1 = T0 + YEAR
    row = propagate(files, [apollo(cov=P_SMALL)], [t1])["rows"][0]
    plain = propagate(files, [{"id": f"M{k}", "state": s, "mjd": T0} for k, s in enumerate(draws)], [t1])["rows"]
    finals = np.array([r["state"] for r in plain])
    c = row["cov"]
    l_inv = np.linalg.inv(np.linalg.cholesky(c))
    white = (finals - row["state"]) @ l_inv.T
    c_white = np.cov(white, rowvar=False)
    worst = np.abs(c_white - np.eye(6)).max()
    mean = white.mean(axis=0) / (white.std(axis=0, ddof=1) / math.sqrt(n))
    print(f"Monte Carlo of {n}: whitened covariance within {worst:.3f} of I (bound {6 / math.sqrt(n):.3f}); "
          f"mean within {np.abs(mean).max():.2f} standard errors")
    assert worst < 6 / math.sqrt(n)
    assert np.abs(mean).max() < 5


def test_row_covariance_is_the_mapped_initial_covariance(files):
    p = correlated_covariance(3)
    rows = propagate(files, [apollo(cov=p)], [T0 + 100.0, T0 + YEAR, T0 - 200.0])["rows"]
    for row in rows:
        expected = row["stm"] @ p @ row["stm"].T
        assert np.linalg.norm(row["cov"] - expected) <= 1e-12 * np.linalg.norm(expected)

    # A negative variance of A3 contributes nothing: as a zero one.
    ng = [1e-9, -2e-10, 1e-11]
    runs = [propagate(files, [apollo(cov=p, ng=ng, ngcov=np.diag([1e-20, 1e-21, v]))], [T0 + YEAR])["rows"][0]
            for v in (-1e-22, 0.0)]
    assert np.array_equal(runs[0]["cov"], runs[1]["cov"])
    with_a3 = propagate(files, [apollo(cov=p, ng=ng, ngcov=np.diag([1e-20, 1e-21, 1e-22]))], [T0 + YEAR])["rows"][0]
    assert not np.array_equal(with_a3["cov"], runs[1]["cov"])


def test_keplerian_input_maps_the_tables_initial_covariance(files):
    elements = apollo_elements()
    p = np.diag([1e-14, 1e-12, 1e-12, 1e-12, 1e-12, 1e-12])
    out = propagate(files, [{"id": "K", "state": elements, "mjd": T0, "origin": 10, "repr": 1, "cov": p}],
                    [T0 + YEAR])
    row, p0 = out["rows"][0], out["detail"]["p0"]
    assert p0 is not None
    expected = row["stm"] @ p0 @ row["stm"].T
    assert np.linalg.norm(row["cov"] - expected) <= 1e-12 * np.linalg.norm(expected)


# ---------------------------------------------------------------- diagnostics

def diagnose(files, jet: int, start, t0, t1, p0) -> tuple[list, list]:
    words = run_probe("propagation_probe", [
        f"diagnose {files} tier=2 frame=1 jet={jet} mjd={fx(t0)} end={fx(t1)} r={vec(start[:3])} "
        f"v={vec(start[3:])} p0={vec(np.ravel(p0))}"])[0].split()
    assert words[0] == "states", words[:8]
    h = float.fromhex
    i, states = 2, []
    per = 1 + 36 + (216 if jet == 2 else 0)
    for _ in range(int(words[1])):
        v = [h(x) for x in words[i:i + per]]
        states.append((v[0], np.array(v[1:37]).reshape(6, 6),
                       np.array(v[37:]).reshape(6, 6, 6) if jet == 2 else None))
        i += per
    assert words[i] == "samples"
    samples = [tuple(h(x) for x in words[i + 2 + 4 * k:i + 6 + 4 * k]) for k in range(int(words[i + 1]))]
    return states, samples


def test_diagnostics_against_numpy(files):
    start, t0 = apollo_barycentric(), T0
    states, samples = diagnose(files, 1, start, t0, t0 + YEAR, P_SMALL)
    assert len(states) == len(samples) > 10
    worst_loose = 0.0
    for (t, phi, _), (ts, s, k, lyap) in zip(states, samples):
        assert ts == t and math.isnan(k)
        assert abs(s - np.linalg.norm(phi)) <= 1e-14 * s
        if abs(t - t0) <= 1e-15:
            assert math.isnan(lyap)
            continue
        sv = np.linalg.svd(phi, compute_uv=False)
        expected = math.log(sv[0]) / abs(t - t0)
        err = abs(lyap - expected) / abs(expected)
        if sv[0] >= 1.2 * sv[1]:
            assert err <= 1e-12, (t - t0, err)
        else:
            worst_loose = max(worst_loose, err)
    print(f"Lyapunov where sigma_1 < 1.2 sigma_2 (power iteration unconverged): largest difference "
          f"{worst_loose:.2e} relative")

    states, samples = diagnose(files, 2, start, t0, t0 + 60.0, P_SMALL)
    for (t, phi, hess), (_, s, k, _) in zip(states, samples):
        expected = math.sqrt(sum(np.linalg.norm(hess[i] @ P_SMALL) ** 2 for i in range(6))) / np.linalg.norm(phi)
        assert abs(k - expected) <= 1e-12 * expected


def test_power_iteration_on_the_special_cases():
    from test_linalg import ask, fmt

    rng = np.random.default_rng(5)
    q, _ = np.linalg.qr(rng.normal(size=(6, 6)))
    rot = q @ np.diag([1, 1, 1, 1, 1, 1.0]) @ q.T  # R^T R of a rotation is the identity
    cases = [np.eye(6), np.zeros((6, 6)), rot, q @ np.diag([-5.0, 2, 1, 0.5, 0.1, -1]) @ q.T]
    got = ask("numerics_probe", [f"power 100 1e-10 {fmt(m)}" for m in cases])
    for m, r in zip(cases, got):
        v, value = np.array(r[:6]), r[6]
        w, vecs = np.linalg.eigh(m)
        top = np.argmax(np.abs(w))
        assert abs(value - w[top]) <= 1e-14 * max(1.0, abs(w[top]))
        if np.allclose(m, 0):
            assert np.allclose(v, 1 / math.sqrt(6), rtol=0, atol=1e-16)
        elif np.ptp(w) > 1e-12:
            assert abs(abs(v @ vecs[:, top]) - 1) < 1e-10


def test_stride_is_counted_across_both_legs(files):
    epochs = [T0 + 40.0, T0 - 40.0]
    every = propagate(files, [apollo(cov=P_SMALL)], epochs, "diag=1,1,1")["detail"]["diag"]
    third = propagate(files, [apollo(cov=P_SMALL)], epochs, "diag=1,1,3")["detail"]["diag"]
    assert len(every) > 9
    assert [d[0] for d in third] == [d[0] for d in every[::3]]
    backward = [d for d in every if d[0] < T0]
    assert backward, "the backward leg's states are sampled"
    # Thresholds compare strictly and make events of their own.
    s_max = max(d[1] for d in every)
    out = propagate(files, [apollo(cov=P_SMALL)], epochs, f"diag=1,1,1 thresholds={fx(s_max)},nan")
    assert out["detail"]["thresholds"] == []
    out = propagate(files, [apollo(cov=P_SMALL)], epochs, f"diag=1,0,1 thresholds={fx(s_max / 2)},nan")
    assert len(out["detail"]["thresholds"]) == sum(1 for d in every if d[1] > s_max / 2)
    assert all(math.isnan(d[2]) for d in out["detail"]["diag"])


# ---------------------------------------------------------------- encounters

def slow_pass_start(files) -> np.ndarray:
    """The Earth pass built the same way at 3e-5 AU/day at infinity, below the
    escape speed at the capture radius (3 Hill radii): integrated back 60 days."""
    earth = jpl_barycentric(399, ENCOUNTER)
    radial = earth[:3] / np.linalg.norm(earth[:3])
    across = np.cross(radial, [0.0, 0.0, 1.0])
    across /= np.linalg.norm(across)
    across = 0.6 * across + 0.8 * np.array([0.0, 0.0, 1.0])
    across -= np.dot(across, radial) * radial
    across /= np.linalg.norm(across)
    speed = math.sqrt(3e-5**2 + 2 * GM_EARTH / 4e-4)
    assert 3e-5 < math.sqrt(2 * GM_EARTH / (3 * 0.01))
    at_pass = earth + np.concatenate([4e-4 * radial, speed * across])
    return propagate(files, [{"id": "S", "state": at_pass, "mjd": ENCOUNTER}], [ENCOUNTER - 60.0])["rows"][0]["state"]


def test_capture_events_carry_a_jacobi_sigma_with_a_covariance(files):
    start = slow_pass_start(files)
    orbit = {"id": "S", "state": start, "mjd": ENCOUNTER - 60.0}
    with_cov = propagate(files, [dict(orbit, cov=P_SMALL)], [ENCOUNTER + 60.0])["detail"]["captures"]
    without = propagate(files, [orbit], [ENCOUNTER + 60.0], "stm=1")["detail"]["captures"]
    assert [c[0] for c in with_cov] == [13, 14]
    assert all(c[2] > 0 for c in with_cov)
    assert [c[0] for c in without] == [13, 14] and all(math.isnan(c[2]) for c in without)


def test_encounter_with_a_covariance(files, pass_start):
    # 2e-5 AU and 5e-6 AU/day: the miss distance spreads over 1.6e-4 AU.
    p = np.diag([4e-10] * 3 + [2.5e-11] * 3)
    orbit = {"id": "P", "state": pass_start, "mjd": ENCOUNTER - 30.0, "cov": p}
    out = propagate(files, [orbit], [ENCOUNTER + 30.0])
    earth = [c for c in out["cas"] if c[0] == 399]
    assert len(earth) == 1
    impacts = [r for r in out["detail"]["impacts"] if r[0] == 399]
    assert len(impacts) == 1
    _, t_ca, ip, sigma, miss, radius = impacts[0]
    assert t_ca == earth[0][1]
    # The record's miss distance is |B| of the incoming asymptote and its
    # radius the focused one: for one conic |B|^2 = q^2 + 2 mu q / v_inf^2 and
    # R_eff^2 = R^2 + 2 mu R / v_inf^2, so (|B|^2 / q^2 - 1) q and
    # (R_eff^2 / R^2 - 1) R are both 2 mu / v_inf^2. The disc's v_inf is that
    # of the states on its edge, a sigma or two along the miss: over this
    # spread it moves from the nominal's by parts in 1e4, 2 mu / v_inf^2 by
    # twice that (measured 4.9e-4).
    q, r_body = earth[0][2], 6378.1366 / 149597870.7
    focusing = (miss**2 / q**2 - 1.0) * q
    assert focusing > 0.0
    assert abs((radius**2 / r_body**2 - 1.0) * r_body - focusing) < 2e-3 * focusing
    assert 1e-3 < ip < 0.1 and sigma > 0.0
    # One possible-impact event per impact record; keyholes only on request.
    assert sum(1 for e in out["events"] if e[0] == POSSIBLE_IMPACT) == len(out["detail"]["impacts"])
    assert out["detail"]["keyholes"] == [] and not any(e[0] == KEYHOLE for e in out["events"])

    # The spread of the miss distance against the row at t_ca: the method takes
    # the partials at the step boundary nearer to t_ca, up to half a step away.
    row = propagate(files, [orbit], [t_ca])["rows"][0]
    relative = row["state"][:3] - jpl_barycentric(399, t_ca)[:3]
    g = relative / np.linalg.norm(relative) @ row["stm"][:3]
    sigma_row = math.sqrt(g @ p @ g)
    print(f"Earth pass: ip_linear {ip:.4e}, sigma {sigma:.4e} AU, against the row at t_ca {sigma / sigma_row - 1:.1e}")
    assert abs(sigma / sigma_row - 1) < 1e-2

    with_keyholes = propagate(files, [orbit], [ENCOUNTER + 30.0], "keyholes=1")
    keyholes = with_keyholes["detail"]["keyholes"]
    assert len(keyholes) == len(with_keyholes["cas"])
    assert sum(flag for _, flag in keyholes) == sum(1 for e in with_keyholes["events"] if e[0] == KEYHOLE) >= 1
    assert all((ratio > 1) == bool(flag) for ratio, flag in keyholes)


def test_encounter_without_a_covariance(files, pass_start):
    out = propagate(files, [{"id": "P", "state": pass_start, "mjd": ENCOUNTER - 30.0}], [ENCOUNTER + 30.0],
                    "stm=1 keyholes=1")
    assert [c[0] for c in out["cas"]].count(399) == 1
    assert out["detail"]["impacts"] == [] and out["detail"]["keyholes"] == []
    assert not any(e[0] in (POSSIBLE_IMPACT, KEYHOLE) for e in out["events"])
    assert out["rows"][0]["cov"] is None
    assert not np.array_equal(out["rows"][0]["stm"], np.zeros((6, 6)))


def test_a_tiny_step_budget(files):
    line = propagate_raw(files, [apollo(cov=P_SMALL)], [T0 + YEAR], "maxsteps=3")
    assert line.startswith("error: Integration error for 'A': Max steps exceeded: "), line


def test_retained_dense_output_at_interior_epochs(files, pass_start):
    t0 = ENCOUNTER - 30.0
    interior = [t0 + 3.3, t0 + 17.9, ENCOUNTER - 0.01, ENCOUNTER + 0.02, ENCOUNTER + 11.1, ENCOUNTER + 29.7]
    orbit = {"id": "P", "state": pass_start, "mjd": t0, "cov": P_SMALL}
    out = propagate(files, [orbit], [ENCOUNTER + 30.0], "dense=1 sample=" + vec(interior))
    direct = propagate(files, [orbit], interior)["rows"]
    worst_state = worst_cov = 0.0
    for (t, s), (tc, c), r in zip(out["samples"], out["detail"]["densecov"], direct):
        assert t == tc == r["t"] and c is not None
        worst_state = max(worst_state, np.linalg.norm(s[:3] - r["state"][:3]))
        worst_cov = max(worst_cov, np.linalg.norm(c - r["cov"]) / np.linalg.norm(r["cov"]))
    print(f"dense output against direct rows: states {worst_state:.2e} AU, covariances {worst_cov:.2e} relative")
    assert worst_state < 1e-9
    assert worst_cov < 1e-6
