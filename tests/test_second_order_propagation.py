"""Second-order propagation through `propagate` on DE421 at tier 2 (through
`propagation_probe`), on the Apollo orbit and the Earth pass of
test_propagation.py.

- The six-variable STT against central differences of first-order STMs, its
  STM against the first-order run's, the symmetry of the stored tensors, the
  rows at the initial epoch and the row covariance.
- The diagnostics pass on the run's recorded states, the retained dense
  output, the encounter's impact and bifurcation records.
- The Taylor map against plain runs: the remainders' order, the second-order
  moments against a Monte Carlo.
- Nine variables: rows, covariances and symmetric tensors; the wide STT and
  the third partials against differences; the mixture's components run
  without the parameter variables.
- The automatic method end to end.
"""

from __future__ import annotations

import math

import numpy as np
import pytest

from first_order_probe import propagate
from references import DE421_GM_SUN, de421_path, write_text_pck
from test_propagation import ENCOUNTER, T0, apollo_barycentric, earth_pass_start, jpl_barycentric, vec

SECOND_ORDER = "method=1"
P_SMALL = np.diag([1e-14] * 3 + [1e-18] * 3)
BIFURCATION = 11


@pytest.fixture(scope="module")
def files(tmp_path_factory) -> str:
    tpc = write_text_pck(tmp_path_factory.mktemp("gm") / "gm.tpc", sun_gm=DE421_GM_SUN)
    return f"spk={de421_path()} tpc={tpc}"


@pytest.fixture(scope="module")
def pass_start(files):
    return earth_pass_start(files)


def correlated_covariance(seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    scale = np.array([1e-7] * 3 + [1e-9] * 3)
    a = rng.normal(size=(6, 6)) * 0.3 + np.eye(6)
    return scale[:, None] * (a @ a.T) * scale[None, :]


def second_order_row(files, start, t0, t1, extra: str = "") -> dict:
    orbit = {"id": "A", "state": start, "mjd": t0, "cov": P_SMALL}
    return propagate(files, [orbit], [t1], f"{SECOND_ORDER} eps=1e-12 {extra}")["rows"][0]


def differenced_stms(files, start, t0, t1) -> np.ndarray:
    """T[:, :, k] from central differences of first-order STMs at x0 +- h e_k."""
    steps = [1e-6] * 3 + [1e-8] * 3
    orbits = []
    for k, h in enumerate(steps):
        for sign in (1, -1):
            s = np.array(start, dtype=float)
            s[k] += sign * h
            orbits.append({"id": f"D{k}{sign}", "state": s, "mjd": t0})
    rows = propagate(files, orbits, [t1], "stm=1 eps=1e-12")["rows"]
    t = np.empty((6, 6, 6))
    for k, h in enumerate(steps):
        t[:, :, k] = (rows[2 * k]["stm"] - rows[2 * k + 1]["stm"]) / (2 * h)
    return t


def slice_errors(stt: np.ndarray, differences: np.ndarray) -> np.ndarray:
    """Per slice k (derivative index), the largest error over its largest entry."""
    return np.array([np.abs(stt[:, :, k] - differences[:, :, k]).max() / np.abs(stt[:, :, k]).max()
                     for k in range(6)])


def test_stt_against_differences_of_first_order_stms(files, pass_start):
    t1 = T0 + 100.0
    row = second_order_row(files, apollo_barycentric(), T0, t1)
    errors = slice_errors(row["stt"], differenced_stms(files, apollo_barycentric(), T0, t1))
    print(f"100 days of the Apollo orbit: STT slices within {errors.max():.2e} of their largest entry")
    assert errors.max() < 1e-5

    # Across the Earth pass (4e-4 AU) the differences carry the third-order
    # curvature of the pass; the figure is stated (1.5e-5 measured).
    t0, t1 = ENCOUNTER - 30.0, ENCOUNTER + 30.0
    row = second_order_row(files, pass_start, t0, t1)
    errors = slice_errors(row["stt"], differenced_stms(files, pass_start, t0, t1))
    print(f"60 days around the Earth pass: STT slices within {errors.max():.2e} of their largest entry")
    assert errors.max() < 3e-5


def test_stm_equals_the_first_order_run(files, pass_start):
    for start, t0, t1 in [(apollo_barycentric(), T0, T0 + 100.0), (pass_start, ENCOUNTER - 30.0, ENCOUNTER + 30.0)]:
        second = second_order_row(files, start, t0, t1)
        first = propagate(files, [{"id": "A", "state": start, "mjd": t0, "cov": P_SMALL}], [t1],
                          "eps=1e-12")["rows"][0]
        assert np.array_equal(second["state"], first["state"])
        assert np.linalg.norm(second["stm"] - first["stm"]) <= 1e-12 * np.linalg.norm(first["stm"])
        assert first["stt"] is None


def test_stored_tensors_are_symmetric_and_the_row_covariance_is_mapped(files, pass_start):
    p = correlated_covariance(3)
    orbit = {"id": "A", "state": pass_start, "mjd": ENCOUNTER - 30.0, "cov": p}
    out = propagate(files, [orbit], [ENCOUNTER - 30.0, ENCOUNTER - 5.0, ENCOUNTER + 30.0], SECOND_ORDER)
    first, *later = out["rows"]
    assert np.array_equal(first["stm"], np.eye(6))
    assert np.array_equal(first["stt"], np.zeros((6, 6, 6)))
    assert np.array_equal(first["state"], pass_start)
    for row in later:
        assert np.array_equal(row["stt"], row["stt"].transpose(0, 2, 1))
        assert np.abs(row["stt"]).max() > 0
        assert row["n"] == 0 and row["stt_wide"] is None and row["stt3"] is None
        expected = row["stm"] @ p @ row["stm"].T
        assert np.linalg.norm(row["cov"] - expected) <= 1e-12 * np.linalg.norm(expected)
    assert out["detail"]["kinds"] == [1, 1, 1]


def test_the_diagnostics_pass_reads_the_recorded_states(files, pass_start):
    t0, t1 = ENCOUNTER - 30.0, ENCOUNTER + 30.0
    orbit = {"id": "A", "state": pass_start, "mjd": t0, "cov": P_SMALL}
    out = propagate(files, [orbit], [t1], f"{SECOND_ORDER} diag=1,1,1 nonlinearity=1")
    diag, nonlinear = out["detail"]["diag"], out["detail"]["nonlinear"]
    assert len(diag) > 10 and len(nonlinear) == len(diag)
    # The last recorded state is the row's: its stretch and nonlinearity from
    # the row's STM and STT.
    row = out["rows"][0]
    t_last, s_last, _ = diag[-1]
    assert t_last == row["t"] == nonlinear[-1][0]
    assert abs(s_last - np.linalg.norm(row["stm"])) <= 1e-13 * s_last
    h = row["stt"]
    k = math.sqrt(sum(np.linalg.norm(h[i] @ P_SMALL) ** 2 for i in range(6))) / np.linalg.norm(row["stm"])
    assert abs(nonlinear[-1][1] - k) <= 1e-12 * k
    # Without a switch no states are recorded and no samples made.
    quiet = propagate(files, [orbit], [t1], SECOND_ORDER)
    assert quiet["detail"]["diag"] == [] and quiet["detail"]["nonlinear"] == []


def test_retained_dense_output_at_interior_epochs(files, pass_start):
    t0 = ENCOUNTER - 30.0
    interior = [t0 + 3.3, ENCOUNTER - 0.01, ENCOUNTER + 0.02, ENCOUNTER + 29.7]
    orbit = {"id": "P", "state": pass_start, "mjd": t0, "cov": P_SMALL}
    out = propagate(files, [orbit], [ENCOUNTER + 30.0], f"{SECOND_ORDER} dense=1 sample=" + vec(interior))
    direct = propagate(files, [orbit], interior, SECOND_ORDER)["rows"]
    assert out["dense"] > 0
    worst_state = worst_cov = 0.0
    for (t, s), (tc, c), r in zip(out["samples"], out["detail"]["densecov"], direct):
        assert t == tc == r["t"] and c is not None
        worst_state = max(worst_state, np.linalg.norm(s[:3] - r["state"][:3]))
        worst_cov = max(worst_cov, np.linalg.norm(c - r["cov"]) / np.linalg.norm(r["cov"]))
    print(f"second-order dense output against direct rows: states {worst_state:.2e} AU, "
          f"covariances {worst_cov:.2e} relative")
    assert worst_state < 1e-9
    assert worst_cov < 1e-6
    # A budget of no segment keeps no dense output.
    none = propagate(files, [orbit], [ENCOUNTER + 30.0], f"{SECOND_ORDER} dense=1 maxdense=0")
    assert none["dense"] == 0


def test_encounter_records_and_bifurcations(files, pass_start):
    p = np.diag([4e-10] * 3 + [2.5e-11] * 3)
    orbit = {"id": "P", "state": pass_start, "mjd": ENCOUNTER - 30.0, "cov": p}
    out = propagate(files, [orbit], [ENCOUNTER + 30.0], f"{SECOND_ORDER} bifurcations=1")
    earth = [r for r in out["detail"]["agm"] if r[0] == 399]
    assert len(earth) == 1
    _, t_ca, ip_agm, ip2, kappa = earth[0]
    assert not math.isnan(ip2) and not math.isnan(kappa)
    # The first-order run of the same orbit finds the same approach.
    linear = propagate(files, [orbit], [ENCOUNTER + 30.0])["detail"]["impacts"]
    assert [r[1] for r in linear if r[0] == 399] == [t_ca]
    flagged = sum(1 for e in out["events"] if e[0] == BIFURCATION)
    assert out["detail"]["bifurcations"] == flagged
    quiet = propagate(files, [orbit], [ENCOUNTER + 30.0], SECOND_ORDER)
    assert quiet["detail"]["bifurcations"] == 0 and not any(e[0] == BIFURCATION for e in quiet["events"])



# ---------------------------------------------------------------- the Taylor map against plain runs

def pass_deviations(files, pass_start, sigma: float, n: int, seed: int):
    """The second-order row at the end of the Earth pass, n draws from P and
    the plain runs' deviations from the nominal row."""
    p = np.diag([sigma**2] * 3 + [(1e-2 * sigma) ** 2] * 3)
    t0, t1 = ENCOUNTER - 30.0, ENCOUNTER + 30.0
    row = propagate(files, [{"id": "A", "state": pass_start, "mjd": t0, "cov": p}], [t1],
                    f"{SECOND_ORDER} eps=1e-12")["rows"][0]
    draws = np.random.default_rng(seed).multivariate_normal(np.zeros(6), p, size=n)
    return p, row, draws


def plain_deviations(files, pass_start, row, draws) -> np.ndarray:
    orbits = [{"id": f"M{k}", "state": pass_start + d, "mjd": ENCOUNTER - 30.0} for k, d in enumerate(draws)]
    rows = propagate(files, orbits, [row["t"]], "eps=1e-12")["rows"]
    return np.array([r["state"] for r in rows]) - row["state"]


def test_taylor_remainder_falls_with_the_order(files, pass_start):
    # 3e-6 AU and 3e-8 AU/day across the Earth pass: the second-order
    # remainder stays above 1e-9 AU at the smallest scale, a thousand times
    # the runs' own accuracy.
    _, row, base = pass_deviations(files, pass_start, 3e-6, 50, 7)
    residuals = []
    for s in (1.0, 0.5, 0.25):
        d = s * base
        y = plain_deviations(files, pass_start, row, d)
        first = d @ row["stm"].T
        second = first + 0.5 * np.einsum("iab,na,nb->ni", row["stt"], d, d)
        rms = [math.sqrt(np.mean(np.sum((y - m)[:, :3] ** 2, axis=1))) for m in (first, second)]
        residuals.append(rms)
    r = np.array(residuals)
    ratios = r[:-1] / r[1:]
    print(f"Taylor remainders (AU) {r.tolist()}; ratios per halving: first order {ratios[:, 0]}, "
          f"second order {ratios[:, 1]}")
    assert np.all(np.abs(ratios[:, 0] / 4.0 - 1.0) < 0.25)
    assert np.all(np.abs(ratios[:, 1] / 8.0 - 1.0) < 0.25)
    assert r[:, 1].min() > 100 * 1e-12


def test_second_order_moments_against_monte_carlo(files, pass_start):
    # 2e-5 AU across the Earth pass: the second-order remainder is 7.5 times
    # below the first-order one, and the first-order covariance misses the
    # sample covariance by far more than 20% in the sample's whitened frame.
    n = 2000
    p, row, d = pass_deviations(files, pass_start, 2e-5, n, 11)
    y = plain_deviations(files, pass_start, row, d)
    phi, t = row["stm"], row["stt"]
    first = phi @ p @ phi.T
    second = first + 0.5 * np.einsum("iab,jcd,ac,bd->ij", t, t, p, p)
    shift = 0.5 * np.einsum("iab,ab->i", t, p)

    def misses(samples):
        l_inv = np.linalg.inv(np.linalg.cholesky(np.cov(samples, rowvar=False)))
        return [np.linalg.norm(l_inv @ c @ l_inv.T - np.eye(6)) for c in (first, second)]

    e1, e2 = misses(y)
    rng = np.random.default_rng(3)
    gains = [np.subtract(*misses(y[rng.integers(0, n, n)])) for _ in range(200)]
    spread = np.std(gains)
    # The deviation left after the linear map carries the shift with a much
    # smaller spread than the deviation itself.
    rest = y - d @ phi.T
    z = (y.mean(axis=0) - shift) / (y.std(axis=0, ddof=1) / math.sqrt(n))
    z_rest = (rest.mean(axis=0) - shift) / (rest.std(axis=0, ddof=1) / math.sqrt(n))
    print(f"Monte Carlo of {n}: whitened misses first order {e1:.3f}, second order {e2:.3f} "
          f"(bootstrap spread of the gain {spread:.3f}); mean shift within {np.abs(z).max():.2f} standard errors, "
          f"{np.abs(z_rest).max():.2f} of the linear map's remainder")
    assert e1 > 0.2
    assert e1 - e2 > 5 * spread
    assert np.abs(z).max() < 4 and np.abs(z_rest).max() < 4
    # ... and tells the shift from none.
    unshifted = rest.mean(axis=0) / (rest.std(axis=0, ddof=1) / math.sqrt(n))
    print(f"the remainder's mean without the shift: {np.abs(unshifted).max():.1f} standard errors")
    assert np.abs(unshifted).max() > 10

# ---------------------------------------------------------------- nine variables

NG = [1e-9, -2e-10, 1e-11]
NG_COV = np.diag([1e-20, 1e-21, 1e-22])
THIRD_ORDER = "method=5"
STATE_STEPS = [1e-6] * 3 + [1e-8] * 3 + [1e-10] * 3


def nine_variable_orbit(start, t0, ng=NG, **extra) -> dict:
    return {"id": "N", "state": np.array(start, dtype=float), "mjd": t0, "cov": P_SMALL, "ng": list(ng),
            "ngcov": NG_COV, **extra}


def displaced(start, t0, k: int, h: float) -> dict:
    o = nine_variable_orbit(start, t0)
    if k < 6:
        o["state"][k] += h
    else:
        o["ng"][k - 6] += h
    return o


def differenced_rows(files, start, t0, t1, method: str, key: str) -> np.ndarray:
    """d(key)/d(variable k) from central differences of nine-variable runs, k last."""
    orbits = [displaced(start, t0, k, sign * h) for k, h in enumerate(STATE_STEPS) for sign in (1, -1)]
    for k, o in enumerate(orbits):
        o["id"] = f"D{k}"
    rows = propagate(files, orbits, [t1], f"{method} eps=1e-12")["rows"]
    parts = [(rows[2 * k][key] - rows[2 * k + 1][key]) / (2 * h) for k, h in enumerate(STATE_STEPS)]
    return np.stack(parts, axis=-1)


def wide_jacobian(row) -> np.ndarray:
    return row["wide"][:, :9]


def test_nine_variable_rows_at_the_initial_epoch_and_their_covariance(files):
    t1 = T0 + 100.0
    first = propagate(files, [nine_variable_orbit(apollo_barycentric(), T0)], [T0, t1])["rows"]
    for method, tensors in [(SECOND_ORDER, ("stt", "stt_wide")), (THIRD_ORDER, ("stt", "stt_wide", "stt3",
                                                                                  "stt3_wide"))]:
        out = propagate(files, [nine_variable_orbit(apollo_barycentric(), T0)], [T0, t1], method)
        at_t0, later = out["rows"]
        assert np.array_equal(at_t0["stm"], np.eye(6)) and at_t0["n"] == 9
        assert np.array_equal(at_t0["wide"], np.hstack([np.eye(6), np.zeros((6, 9))]))
        for name in tensors:
            assert at_t0[name] is not None and not at_t0[name].any(), (method, name)
            assert later[name] is not None and later[name].any(), (method, name)
        for name in {"stt3", "stt3_wide"} - set(tensors):
            assert later[name] is None
        for got, ref in zip(out["rows"], first):
            assert np.array_equal(got["state"], ref["state"])
            assert np.linalg.norm(got["cov"] - ref["cov"]) <= 1e-12 * np.linalg.norm(ref["cov"])
            assert np.linalg.norm(got["wide"] - ref["wide"]) <= 1e-12 * np.linalg.norm(ref["wide"])
        # Stored tensors are symmetric in their derivative indices, bit for bit.
        w = later["stt_wide"]
        assert np.array_equal(w, w.transpose(0, 2, 1))
        assert np.array_equal(later["stt"], w[:, :6, :6])
        if "stt3_wide" in tensors:
            w3 = later["stt3_wide"]
            for axes in [(0, 1, 3, 2), (0, 2, 1, 3), (0, 2, 3, 1), (0, 3, 1, 2), (0, 3, 2, 1)]:
                assert np.array_equal(w3, w3.transpose(axes))
            assert np.array_equal(later["stt3"], w3[:, :6, :6, :6])


def test_wide_stt_against_differences_of_wide_jacobians(files):
    t1 = T0 + 100.0
    row = propagate(files, [nine_variable_orbit(apollo_barycentric(), T0)], [t1], f"{SECOND_ORDER} eps=1e-12")
    stt = row["rows"][0]["stt_wide"]
    orbits = [displaced(apollo_barycentric(), T0, k, sign * h) for k, h in enumerate(STATE_STEPS)
              for sign in (1, -1)]
    for k, o in enumerate(orbits):
        o["id"] = f"D{k}"
    rows = propagate(files, orbits, [t1], "eps=1e-12")["rows"]
    diff = np.stack([(wide_jacobian(rows[2 * k]) - wide_jacobian(rows[2 * k + 1])) / (2 * h)
                     for k, h in enumerate(STATE_STEPS)], axis=-1)
    # The parameter blocks: every entry with a parameter index.
    errors = [np.abs(stt[:, :, k] - diff[:, :, k]).max() / np.abs(stt[:, :, k]).max() for k in range(6, 9)]
    errors += [np.abs(stt[:, 6:, k] - diff[:, 6:, k]).max() / np.abs(stt[:, :, k]).max() for k in range(6)]
    print(f"Jet2<9>: parameter blocks of the wide STT within {max(errors):.2e} of their slice's largest entry")
    assert max(errors) < 1e-5


def test_third_partials_against_differences_of_wide_stts(files):
    t1 = T0 + 100.0
    row = propagate(files, [nine_variable_orbit(apollo_barycentric(), T0)], [t1], f"{THIRD_ORDER} eps=1e-12")
    stt3 = row["rows"][0]["stt3_wide"]
    diff = differenced_rows(files, apollo_barycentric(), T0, t1, SECOND_ORDER, "stt_wide")
    errors = [np.abs(stt3[..., k] - diff[..., k]).max() / np.abs(stt3[..., k]).max() for k in range(9)]
    print(f"Jet3<9>: third partials within {max(errors):.2e} of their slice's largest entry")
    assert max(errors) < 1e-4


def test_mixture_components_run_without_the_parameter_variables(files, pass_start):
    """The mixture re-propagates its components on six-variable jets: A1..A3
    enter them as constants, so an A1..A3 covariance leaves ip_agm as it is."""
    p = np.diag([4e-10] * 3 + [2.5e-11] * 3)
    t0 = ENCOUNTER - 30.0
    common = f"method=2 gm=1e-6,1,3 filter=399"
    wide = nine_variable_orbit(pass_start, t0)
    wide["cov"] = p
    narrow = dict(wide)
    del narrow["ngcov"]
    with_cov = propagate(files, [wide], [ENCOUNTER + 30.0], common)
    without = propagate(files, [narrow], [ENCOUNTER + 30.0], common)
    assert with_cov["rows"][0]["n"] == 9 and without["rows"][0]["n"] == 0
    (a,), (b,) = with_cov["detail"]["agm"], without["detail"]["agm"]
    print(f"ip_agm with the A1..A3 covariance {a[2]:.6e}, without {b[2]:.6e}; nonlinearity {b[4]:.3e}")
    assert not math.isnan(b[2]) and abs(a[2] - b[2]) <= 1e-9 * b[2]
    assert with_cov["detail"]["kinds"] == [3]


MIXTURE = 3
MIXTURE_EMPTY = 5  # the lookup's failure: no retained snapshot within the tolerance


def test_a_heliocentric_input_answers_the_covariance_lookups_at_its_mixture_epochs(files, pass_start):
    """The propagation starts every orbit from its state re-centred on the
    barycentre, so the mixture's components carry the barycentre, as the
    sensitivity chains do: the retained-covariance lookups of a heliocentric
    input's Mixture epochs answer (they would be refused for their basis if
    the components carried the Sun), as those of the same orbit given about
    the barycentre do.

    NOTE: the two answers differ by 1.6e-2 of the largest element (measured;
    2.2e-2 with five components, 2e-3 with two): the re-centred start differs
    from the barycentric one in rounding (1e-16 AU), which moves the step
    boundaries of the runs near the pass, where the components read their
    partials, and a component's velocity covariance turns within a step
    there. The bound is 5e-2; a component in the wrong basis is refused
    outright. Every component's covariance is a
    Gaussian's, so the mixture's is positive semidefinite."""
    p = np.diag([4e-10] * 3 + [2.5e-11] * 3)
    t0 = ENCOUNTER - 30.0
    # The tolerance is half the median spacing, 10.5 days: the first epoch is
    # too far from the encounter's snapshot, the other two take it.
    epochs = [ENCOUNTER - 20.0, ENCOUNTER + 1.0, ENCOUNTER + 5.0]
    common = "method=2 gm=1e-6,1,3 filter=399"
    bary = propagate(files, [{"id": "H", "state": pass_start, "mjd": t0, "cov": p}], epochs, common)["detail"]
    sun = jpl_barycentric(10, t0)
    helio = propagate(files, [{"id": "H", "state": pass_start - sun, "mjd": t0, "cov": p, "origin": 10}], epochs,
                      common)["detail"]
    for d in (bary, helio):
        assert d["kinds"] == [MIXTURE] * 3 and d["mixtures"] == 1
        assert [look[:4] for look in d["lookups"]] == [(MIXTURE, MIXTURE_EMPTY, None, None),
                                                       (MIXTURE, 0, 0, 1), (MIXTURE, 0, 0, 1)]
        assert np.array_equal(d["lookups"][1][4], d["lookups"][2][4])  # one snapshot
    a, b = bary["lookups"][1][4], helio["lookups"][1][4]
    print(f"heliocentric against barycentric input: {np.abs(a - b).max() / np.abs(a).max():.2e} of the largest element")
    assert np.abs(a - b).max() <= 5e-2 * np.abs(a).max()
    for c in (a, b):
        assert np.linalg.eigvalsh((c + c.T) / 2).min() >= -1e-12 * np.abs(c).max()


# ---------------------------------------------------------------- the automatic method

AUTO = "method=6"
REGIME_CHANGE = 12


def test_auto_without_close_approaches_is_the_first_order_result(files):
    p = correlated_covariance(5)
    orbit = {"id": "A", "state": apollo_barycentric(), "mjd": T0, "cov": p}
    epochs = [T0 + 50.0, T0 + 100.0, T0 - 30.0]
    auto = propagate(files, [orbit], epochs, AUTO)
    first = propagate(files, [orbit], epochs)
    assert auto["detail"]["impacts"] == [] and auto["detail"]["kinds"] == [0, 0, 0]
    assert auto["events"] == first["events"]
    for a, f in zip(auto["rows"], first["rows"]):
        assert np.array_equal(a["state"], f["state"]) and np.array_equal(a["cov"], f["cov"])
        assert np.array_equal(a["stm"], f["stm"]) and a["stt"] is None


@pytest.fixture(scope="module")
def impactor_start(files):
    """The DE421 impactor of test_event_detectors.py, 30 days before its fall."""
    import test_event_detectors as detectors

    words = dict(w.split("=", 1) for w in detectors.impactor_request(files, None).split()[1:] if "=" in w)
    surface = [float.fromhex(x) for x in words["r"].split(",") + words["v"].split(",")]
    t = detectors.T_IMPACT
    out = propagate(files, [{"id": "I", "state": np.array(surface), "mjd": t, "origin": 399}], [t - 30.0])
    return t, out["rows"][0]["state"]


# The impactor's nonlinearity is 3.4 sigma (AU): 3.4e-8 below the automatic
# method's thresholds 0.1 and 10, 3.4e-3 between the thresholds 1e-3 and 10
# and above the thresholds 1e-4 and 1e-3.
@pytest.mark.parametrize("sigma,auto,kind", [(1e-8, AUTO, 0), (1e-3, f"{AUTO} auto=1e-3,10,1e-12", 1),
                                             (1e-3, f"{AUTO} auto=1e-4,1e-3,1e-12", 3)])
def test_auto_reruns_an_impactor_and_resolves_its_encounter(files, impactor_start, sigma, auto, kind):
    t_impact, x0 = impactor_start
    p = np.diag([sigma**2] * 3 + [(1e-2 * sigma) ** 2] * 3)
    orbit = {"id": "I", "state": x0, "mjd": t_impact - 30.0, "cov": p}
    epochs = [t_impact - 20.0, t_impact - 2.0, t_impact - 0.01, t_impact + 2.0, t_impact + 10.0]
    out = propagate(files, [orbit], epochs, auto)
    (earth,) = [r for r in out["detail"]["agm"] if r[0] == 399]
    _, _, ip_agm, ip2, kappa = earth
    print(f"impactor, sigma {sigma:.0e} AU: kappa {kappa:.3e}, ip2 {ip2:.4f}, ip_agm {ip_agm:.4f}")
    # The second-order rerun: every row carries its STT and the Earth record
    # its second-order probability.
    assert all(r["stt"] is not None for r in out["rows"]) and not math.isnan(ip2)
    (start,) = [e[1] for e in out["events"] if e[0] == 0 and e[2] == 399]
    # The run ends at the impact: the object rests on the Earth, inside its
    # zone, and the rows after the impact keep the encounter's kind.
    inside = [start <= t for t in epochs]
    assert inside == [False, True, True, True, True]
    assert out["detail"]["kinds"] == [kind if i else 0 for i in inside]
    changes = [e for e in out["events"] if e[0] == REGIME_CHANGE]
    assert [e[1] for e in changes][:1] == ([start] if kind else [])
    assert math.isnan(ip_agm) == (kind != 3)
    # Ending at t_impact + 2, still inside the zone, changes no row's kind.
    cut = propagate(files, [orbit], epochs[:-1], auto)
    assert cut["detail"]["kinds"] == out["detail"]["kinds"][:-1]
    assert [e[1] for e in cut["events"] if e[0] == REGIME_CHANGE][:1] == ([start] if kind else [])


ZONE_START, ZONE_END = 0, 1


def test_auto_kinds_when_the_run_ends_inside_the_zone(files, pass_start):
    """A run whose last target lies inside the Earth's close-approach zone has
    no zone exit (forward) or entry (backward) to pair: the stay is still the
    run's encounter, so its rows take the kind of the encounter exactly as
    when a further target carries the run out of the zone, and its one regime
    change is at the real zone boundary (none at the cut end, where the zone
    is not left): not Linear with no regime change, which would hide that the
    rerun ran second order."""
    E = ENCOUNTER
    sigma = 3e-4
    # The pass's target-plane point bends by 5 sigma (AU) of its spread: the
    # lower threshold at 1e-4 makes its stay a second-order one.
    auto = f"{AUTO} auto=1e-4,10,1e-12"
    forward = {"id": "P", "state": pass_start, "mjd": E - 30.0,
               "cov": np.diag([sigma**2] * 3 + [(1e-2 * sigma) ** 2] * 3)}
    after = propagate(files, [forward], [E + 30.0])["rows"][0]
    backward = {"id": "P", "state": after["state"], "mjd": E + 30.0, "cov": after["cov"]}
    # (direction, orbit, targets inside or before the zone, target beyond it, the boundary the run keeps)
    cases = [("forward", forward, [E - 20.0, E - 0.01, E + 0.5], E + 30.0, ZONE_START),
             ("backward", backward, [E + 0.5, E - 0.01], E - 20.0, ZONE_END)]
    for direction, orbit, inside, beyond, kept in cases:
        closed = propagate(files, [orbit], inside + [beyond], auto)
        cut = propagate(files, [orbit], inside, auto)
        zone = {name: [e[1] for e in run["events"] if e[0] in (ZONE_START, ZONE_END) and e[2] == 399]
                for name, run in (("closed", closed), ("cut", cut))}
        (boundary,) = [e[1] for e in cut["events"] if e[0] == kept and e[2] == 399]
        assert len(zone["closed"]) == 2 and zone["cut"] == [boundary], (direction, zone)
        (earth,) = [r for r in cut["detail"]["agm"] if r[0] == 399]
        assert 1e-4 <= earth[4] < 10.0, (direction, earth)  # kappa between the thresholds: second order
        kinds = closed["detail"]["kinds"]
        assert kinds[:-1] == cut["detail"]["kinds"], direction
        assert kinds == [int(zone["closed"][0] <= t <= zone["closed"][1]) for t in inside + [beyond]], direction
        assert 1 in kinds, direction
        changes = {name: [e[1] for e in run["events"] if e[0] == REGIME_CHANGE]
                   for name, run in (("closed", closed), ("cut", cut))}
        assert changes["closed"] == zone["closed"] and changes["cut"] == [boundary], (direction, changes)
