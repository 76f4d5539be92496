"""The adaptive Gaussian-mixture and third-order impact probabilities on DE421
(full force model, tier 2), through `impacts_probe`.

The encounter: an Earth pass at 0.5 R reached after 548 days about the Sun.
The initial covariance stretches along the direction that the arc maps across
the b-plane (perpendicular to the closest-approach radius and velocity) by 4 R
at the encounter, with a spread of 0.2 R along the miss-distance gradient: the
miss distance is then far from linear in the initial state (nonlinearity index
about 180) and the linear probability (0.994) misses the Monte Carlo value
(0.096 +- 0.008 from 5,000 plain runs) by far. docs/impact_mixture.md
has the figures of every depth.
"""

from __future__ import annotations

import math
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import impact_scene as scene
from references import run_probe

R = scene.EARTH_RADIUS_AU


def records(answer: str) -> tuple[list[dict], list[str]]:
    assert not answer.startswith("error"), answer
    parts = answer.split("|")
    out = []
    for rec in parts[0].split(";"):
        w = rec.split()
        if not w:
            continue
        val = lambda x: None if x == "none" else float.fromhex(x)
        out.append({"body": int(w[0]), "d": val(w[1]), "ip_linear": val(w[2]), "ip2": val(w[3]),
                    "nonlinearity": val(w[4]), "ip_agm": val(w[5]), "n": None if w[6] == "none" else int(w[6]),
                    "status": None if w[7] == "none" else int(w[7])})
    return out, [p.split() for p in parts[1:]]


@pytest.fixture(scope="module")
def long_arc(tmp_path_factory):
    files = scene.files_for(tmp_path_factory.mktemp("mixture"))
    enc = scene.build_encounter(files, q_au=0.5 * R, v_inf_kms=10.0, back_days=548.0)
    # The arc's partials at the designed periapsis epoch (the point mass's
    # path inside the Earth): the spread is set where the pass is designed,
    # not by the impact record under test.
    dr = np.array(scene.parse(run_probe("impacts_probe", [enc.request("partials", enc.x0, end=scene.T_CA)])[0]))
    dr = dr.reshape(3, 6)
    r_hat = enc.geo[:3] / np.linalg.norm(enc.geo[:3])
    g = r_hat @ dr
    v_hat = enc.geo[3:] / np.linalg.norm(enc.geo[3:])
    across = np.linalg.pinv(dr) @ np.cross(r_hat, v_hat)
    u = g / (g @ g)
    p = (4 * R) ** 2 * np.outer(across, across) + (0.2 * R) ** 2 * np.outer(u, u)
    return enc, p


def agm(enc, p, extra: str, x0=None) -> tuple[list[dict], list[str]]:
    x0 = enc.x0 if x0 is None else x0
    return records(run_probe("impacts_probe", [enc.request("agm", x0, f"cov={scene.vec(p.ravel())} {extra}")],
                             timeout=1200)[0])


def test_every_answer_agrees_with_the_monte_carlo_on_the_long_arc(long_arc):
    """The Earth pass at 0.5 R after 548 days, spread 4 R across the plane and
    0.2 R along the miss: 600 plain runs from numpy samples (an impact when
    the closest distance is below R). Over this spread the target-plane point
    is nearly linear (nonlinearity index about 0.2), so the linear and the
    second-order probabilities and the mixtures at depths 1 and 2 (forced by
    a negative threshold) all lie within three of the Monte Carlo's standard
    errors."""
    enc, p = long_arc
    n_mc = 600
    samples = np.random.default_rng(5).multivariate_normal(enc.x0, p, size=n_mc, method="eigh")
    lines = [enc.request("plain", x) for x in samples]
    with ThreadPoolExecutor(3) as pool:
        answers = list(pool.map(lambda c: run_probe("impacts_probe", c, timeout=1200), [lines[i::3] for i in range(3)]))
    dist = np.array([float.fromhex(a.split()[1]) for chunk in answers for a in chunk if a != "none"])
    mc = float(np.sum(dist < R)) / n_mc
    tolerance = 3.0 * math.sqrt(mc * (1 - mc) / n_mc)
    for depth in (1, 2):
        recs, tail = agm(enc, p, f"method=mixture threshold=-1 depth={depth} n=3 filter=399")
        (earth,) = recs
        print(f"depth {depth}: Monte Carlo {mc:.4f}, linear {earth['ip_linear']:.4f}, second order "
              f"{earth['ip2']:.4f}, mixture {earth['ip_agm']:.4f}, nonlinearity {earth['nonlinearity']:.3f}")
        assert earth["nonlinearity"] < 1.0
        # Every leaf runs once, and each component of the first split whose
        # picture about its mean disagrees with the parent's at its hits once
        # more, from there.
        runs = sum(3**k for k in range(1, depth + 1))
        assert earth["n"] == 3 ** depth and runs <= int(tail[0][3]) <= runs + 3
        for key in ("ip_linear", "ip2", "ip_agm"):
            assert abs(earth[key] - mc) <= tolerance, (depth, key, earth[key], mc)

    # The third-order run's records are the second-order run's (first and
    # second partials of the same jets), and ThirdOrder never mixes.
    (third,), _ = agm(enc, p, "method=third threshold=1 depth=3 n=3 filter=399 order=3")
    (second,), _ = agm(enc, p, "method=second threshold=1 depth=3 n=3 filter=399")
    for key in ("d", "ip_linear", "ip2", "nonlinearity"):
        assert abs(third[key] - second[key]) <= 1e-10 * abs(second[key]), key
    assert third["ip_agm"] is None and second["ip_agm"] is None


def test_gates_and_bookkeeping(long_arc):
    enc, p = long_arc
    base = "threshold=0.1 depth=1 n=3"
    # Status codes: 0 not refined, 1 refined (None: a method without a mixture).
    cases = [
        # (extra, records with ip_agm, re-propagations, the statuses of the records)
        ("method=second " + base, 0, 0, {None}),
        ("method=mixture threshold=0.1 depth=0 n=3", 0, 0, {0}),
        ("method=mixture threshold=0.1 depth=2 n=0", 0, 0, {0}),
        # Each side component runs from its mean (its recorded state) and,
        # its picture about the mean disagreeing with the parent's where it
        # meets the Earth, again from there.
        ("method=auto threshold=0.1 depth=1 n=2 filter=399", 1, 4, {1}),
        ("method=mixture threshold=1e9 depth=1 n=3 filter=399", 0, 0, {0}),
        ("method=mixture threshold=0.1 depth=3 n=1 filter=399", 1, 3, {1}),
    ]
    for extra, mixed, runs, statuses in cases:
        recs, tail = agm(enc, p, extra)
        assert sum(r["ip_agm"] is not None for r in recs) == mixed, extra
        assert int(tail[0][3]) == runs, extra
        assert all(r["ip_linear"] is not None for r in recs), extra
        assert {r["status"] for r in recs} == statuses, extra
    # n = 1: the single component is the parent, run again at every level.
    recs, _ = agm(enc, p, "method=mixture threshold=0.1 depth=3 n=1 filter=399")
    (earth,) = recs
    assert earth["n"] == 1
    # A negative threshold mixes every record that has a Hessian.
    recs, tail = agm(enc, p, "method=mixture threshold=-1 depth=1 n=2")
    assert len(recs) >= 2 and all(r["ip_agm"] is not None for r in recs)
    # Two runs from the means per record, and one more per component whose
    # own picture disagrees with its parent's at its hits.
    assert 2 * len(recs) <= int(tail[0][3]) <= 4 * len(recs)
    # A present but empty filter: nothing at all.
    recs, tail = agm(enc, p, "method=mixture threshold=0.1 depth=1 n=3 filter=none")
    assert recs == [] and tail[0][:4] == ["0", "0", "0", "0"]


def test_the_automatic_method_leaves_records_below_the_floor_unrefined(long_arc):
    """Every record the automatic method would refine (a negative threshold
    opens every gate) whose probability, with its two orders' disagreement
    as its error, lies below the refinement floor (1e-10) keeps its first
    and second orders only, its status saying why (4): the pass's Sun and
    Moon records (0 at both orders) cost no run, so the call makes the
    Earth record's runs alone, as the Earth filter makes them. The mixture
    method, asked for every record, still mixes them."""
    enc, p = long_arc
    recs, tail = agm(enc, p, "method=auto threshold=-1 depth=1 n=3")
    earth_only, earth_tail = agm(enc, p, "method=auto threshold=-1 depth=1 n=3 filter=399")
    others = [r for r in recs if r["body"] != 399]
    assert {r["body"] for r in others} == {10, 301}
    assert all(r["status"] == 4 and r["ip_agm"] is None and max(r["ip_linear"], r["ip2"]) < 1e-10 for r in others)
    (earth,) = [r for r in recs if r["body"] == 399]
    assert earth == earth_only[0] and earth["status"] == 1
    assert tail[0][3] == earth_tail[0][3]  # re-propagations
    mixed, _ = agm(enc, p, "method=mixture threshold=-1 depth=1 n=3")
    assert all(r["status"] == 1 and r["ip_agm"] is not None for r in mixed)


def test_component_runs_start_about_the_initial_origin_and_leave_the_context_alone(long_arc):
    """With origin switching on, an orbit's run that ends a little after the
    encounter leaves its context about the Earth, one that ends ten days later
    about the barycentre again; their close approaches are the same, and so
    must be the mixture, whose components start from the barycentric initial
    state either way. The orbit's later states must not notice the step.

    NOTE: against runs with switching off the records differ by about 1e-3
    (relative) in the second-order and mixture probabilities: the encounter
    passes inside the Earth, and switching changes
    the step sequence of the orbit's own run and of the components (measured
    1.0e-3 for the orbit's own ip_second_order, 1.1e-3 for ip_agm at epsilon
    1e-12, 1.6e-3 and 1.7e-3 at 1e-13); a change of the zonal terms in rounding
    alone (the Earth's J2 to J4 in closed form instead of the recursion) moves
    ip_agm by 2.1e-3 to 2.5e-3. The bound is 1e-2; the comparison that
    catches components started about the wrong origin is the exact one."""
    enc, p = long_arc
    common = "method=mixture threshold=0.1 depth=1 n=3 filter=399 switching=1"
    near, tail = agm(enc, p, f"{common} end={scene.fx(scene.T_CA + 0.05)} resume={scene.fx(scene.T_CA + 3.0)}")
    _, skipped = agm(enc, p, f"{common} skip=1 end={scene.fx(scene.T_CA + 0.05)} resume={scene.fx(scene.T_CA + 3.0)}")
    far, far_tail = agm(enc, p, f"{common} end={scene.fx(scene.T_CA + 10.0)}")
    off, _ = agm(enc, p, f"method=mixture threshold=0.1 depth=1 n=3 filter=399 switching=0 end={scene.fx(scene.T_CA + 0.05)}")
    assert tail[0][5] == "399", "the orbit's context should be about the Earth when the step runs"
    assert far_tail[0][5] != "399"
    assert tail[0][4] == "1"  # settings and origin as before the step
    assert near[0]["d"] == far[0]["d"]
    assert near[0]["ip_agm"] == far[0]["ip_agm"]
    assert abs(near[0]["ip_agm"] - off[0]["ip_agm"]) <= 1e-2 * off[0]["ip_agm"]
    assert tail[1] == skipped[1]


def test_a_failed_component_run_leaves_the_record_without_a_mixture(long_arc):
    """A step budget that the components' single 549-day runs exhaust while the
    orbit's own run, cut in 40 calls, stays within it: with 1,060 steps the
    first component fails (with 1,110 all three arrive), and the mixture reports nothing rather than
    a probability that counts the failed run as a miss; the record's status says it failed."""
    enc, p = long_arc
    recs, tail = agm(enc, p, "method=mixture threshold=0.1 depth=1 n=3 filter=399 max_steps=1060 outputs=40")
    assert tail[0][3] == "1"  # the run that failed was the first
    (earth,) = recs
    assert earth["ip_agm"] is None and earth["n"] is None
    assert earth["status"] == 3  # failed, not "never refined"
    assert earth["ip_linear"] is not None and earth["ip2"] is not None
    assert tail[0][1] == "0"  # no mixture recorded


def test_third_order_tensors_against_differences_of_second_order_runs(long_arc):
    """stt3 of a Jet3 run against central differences of the stt2 of Jet2 runs
    (1e-4 of its largest element), over the first 60 days of the long arc."""
    enc, _ = long_arc
    end = enc.t0 + 60.0
    got = np.array(scene.parse(run_probe("impacts_probe", [enc.request("tensors", enc.x0, end=end)])[0]))
    stt2, stt3 = got[:216].reshape(6, 6, 6), got[216:].reshape(6, 6, 6, 6)
    for perm in [(0, 2, 1)]:
        assert np.array_equal(stt2, stt2.transpose(perm))
    for perm in [(0, 1, 3, 2), (0, 2, 1, 3), (0, 3, 2, 1)]:
        assert np.array_equal(stt3, stt3.transpose(perm))
    h = np.array([1e-6] * 3 + [1e-8] * 3)
    lines = [enc.request("stt2", enc.x0 + s * h[k] * np.eye(6)[k], end=end) for k in range(6) for s in (1, -1)]
    runs = [np.array(scene.parse(a)).reshape(6, 6, 6) for a in run_probe("impacts_probe", lines)]
    fd = np.stack([(runs[2 * k] - runs[2 * k + 1]) / (2 * h[k]) for k in range(6)], axis=3)
    assert np.abs(fd - stt3).max() < 1e-4 * np.abs(stt3).max()


def test_a_backward_encounter_is_run_to_one_day_before_it(long_arc):
    """An orbit that meets the Earth going backward in time: the components
    are run from t0 back to t_ca - 1 day, so every one of them meets the
    Earth (ending at t_ca + 1 would stop short of the encounter)."""
    files = long_arc[0].files
    enc = scene.build_encounter(files, q_au=0.5 * R, v_inf_kms=10.0, back_days=15.0, after=True)
    p = np.diag([(1e-6) ** 2] * 3 + [(1e-8) ** 2] * 3)
    recs, tail = agm(enc, p, "method=mixture threshold=-1 depth=1 n=3 filter=399")
    (earth,) = recs
    assert earth["ip_agm"] is not None and earth["n"] == 3
    # One mixture of three components: three runs from the means, and two
    # more from the side components' hits (where their pictures about their
    # means disagree with the parent's).
    assert tail[0][1:4] == ["1", "3", "5"]


def test_nine_variable_runs_mix_on_six_variable_components(long_arc):
    """A second-order run in nine variables (A1..A3 of a g(r) model as jet
    variables) with a 9 x 9 covariance: the record's linear sigma takes the
    A1..A3 block in, and the components run on six-variable jets about the
    initial origin, leaving the orbit's context (its non-gravitational jet
    variables included) as it was."""
    files = long_arc[0].files
    enc = scene.build_encounter(files, q_au=1.5 * R, v_inf_kms=10.0, back_days=15.0)
    ng = "ng=" + scene.vec([1e-9, 2e-10, -3e-10])
    p6 = np.diag([(1e-5) ** 2] * 3 + [(1e-7) ** 2] * 3)
    answers = []
    for a_var in (0.0, (1e-7) ** 2):
        p9 = np.zeros((9, 9))
        p9[:6, :6] = p6
        p9[6:, 6:] = np.eye(3) * a_var
        answers.append(agm(enc, p9, f"method=mixture threshold=-1 depth=1 n=3 filter=399 vars=9 {ng}"))
    (without, _), (with_a, tail) = answers
    assert with_a[0]["ip_agm"] is not None and with_a[0]["n"] == 3
    assert tail[0][1:5] == ["1", "3", "3", "1"]
    # The target-plane spread grows with the A1..A3 block, to first and to
    # second order (the Hessians' terms take the state block only).
    assert 0.0 < without[0]["ip_linear"] < with_a[0]["ip_linear"] < 1.0
    assert without[0]["ip2"] < with_a[0]["ip2"]


def split_rule(n: int) -> tuple[np.ndarray, np.ndarray, float]:
    """The split of a unit Gaussian into n, computed here: weights
    proportional to exp(-(o z)^2 / 2) at the offsets o = i - (n - 1)/2,
    z = 3 / sqrt(n); the components' variance s^2 = 1 / (1 + V), V the
    weighted mean of o^2; the means at o s. Returns the weights, the means
    and s^2."""
    o = np.arange(n) - (n - 1) / 2
    w = np.exp(-0.5 * (o * 3.0 / math.sqrt(n)) ** 2)
    w /= w.sum()
    s2 = 1.0 / (1.0 + w @ o**2)
    return w, o * math.sqrt(s2), s2


def test_gaussian_split_against_numpy():
    """The split of n = 1 to 7 against its rule computed here (split_rule),
    carried to the state by the regression on w^T x: means
    mu + o s P w / sigma and the shared covariance P - (1 - s^2) (P w)(P w)^T
    / sigma^2 for the unit w, sigma^2 = w^T P w, which is positive
    semidefinite. About mu = 0 the mixture's mean and covariance are the
    parent's within 1e-14 of the largest element (rounding of sums of n
    terms); about a heliocentric mean of 1 AU the means hold their offsets
    only to the rounding of 1 AU."""
    rng = np.random.default_rng(3)
    a = rng.normal(size=(6, 6)) * np.array([1e-6] * 3 + [1e-8] * 3)
    p = a @ a.T
    direction = rng.normal(size=6)
    w = direction / np.linalg.norm(direction)
    sigma2 = w @ p @ w
    g = p @ w
    for mu in (np.array([1.1, -0.4, 0.05, 0.004, 0.015, -0.0002]), np.zeros(6)):
        lines = [f"split mean={scene.vec(mu)} p={scene.vec(p.ravel())} dir={scene.vec(direction)} n={n}"
                 for n in range(1, 8)]
        for n, line in zip(range(1, 8), run_probe("impacts_probe", lines)):
            got = scene.parse(line)
            weights, means = np.array(got[:n]), np.array(got[n:7 * n]).reshape(n, 6)
            shared = np.array(got[7 * n:]).reshape(6, 6)
            want_w, offsets, s2 = split_rule(n)
            assert np.abs(weights - want_w).max() <= 1e-15, n
            expected = mu + np.outer(offsets / math.sqrt(sigma2), g)
            assert np.abs(means - expected).max() <= 4.5e-16 * np.abs(expected).max(), n
            assert np.abs(shared - (p - (1.0 - s2) * np.outer(g, g) / sigma2)).max() <= 1e-14 * np.abs(p).max(), n
            assert np.linalg.eigvalsh(shared).min() >= -1e-14 * np.abs(p).max(), n
            if mu.any():
                continue
            moments = sum(wi * (shared + np.outer(m, m)) for wi, m in zip(weights, means))
            assert np.abs(weights @ means).max() <= 1e-14 * math.sqrt(sigma2), n
            assert np.abs(moments - p).max() <= 1e-14 * np.abs(p).max(), n


def test_recorded_components_against_plain_runs_from_their_means(long_arc):
    """The first split's recorded components, checked from outside: the split
    functional w is the dominant eigenvector of K P with the parent's split
    form K (numpy), the weights and the initial means mu, mu +- s P w / sigma
    with sigma^2 = w^T P w of split_rule(3); a plain run from each mean gives
    the component's state: its own close approach (the periapsis of the conic
    it enters the Earth on) relative to the Earth, plus the Earth's state
    there; and the Jet1 run's transition matrix at the step boundary that
    conic is taken from maps the shared covariance
    P - (1 - s^2) (P w)(P w)^T / sigma^2 to the component's.

    The plain run and the component's run on second-order jets take the
    conic from their own step boundaries, which agree as the runs' rounding
    does (the interpolants at a common epoch were measured 4e-14 AU apart);
    the bounds are 1e-12 AU (the tolerance times 1 AU) and 1e-10 AU/day.
    The covariances agree to 3e-15 of their largest element (the power
    iteration stops at 1e-12, which bounds the direction; bound 1e-11)."""
    enc, p = long_arc
    recs, tail = agm(enc, p, "method=mixture threshold=0.1 depth=1 n=3 filter=399 show=1")
    (earth,) = recs
    assert earth["n"] == 3 and tail[0][1:3] == ["1", "3"]
    words = tail[1]
    assert len(words) == 3 * 45
    comps = [words[k:k + 45] for k in range(0, len(words), 45)]
    form = np.array([float.fromhex(x) for x in tail[2]]).reshape(6, 6)
    lam, vecs = np.linalg.eig(form @ p)
    w = np.real(vecs[:, np.argmax(np.abs(lam))])
    w /= np.linalg.norm(w)
    sigma2 = w @ p @ w
    g = p @ w
    weights, offsets, s2 = split_rule(3)
    shared = p - (1.0 - s2) * np.outer(g, g) / sigma2
    # The sign of w is the power iteration's: the outer means may come in either order.
    orders = []
    for sign in (1.0, -1.0):
        means = [enc.x0 + sign * offsets[i] * g / math.sqrt(sigma2) for i in range(3)]
        plains = [scene.parse(a) for a in run_probe("impacts_probe", [enc.request("plain", m) for m in means])]
        states = [scene.earth_state(enc.files, a[3]) + np.array(a[4:10]) for a in plains]
        phis = run_probe("impacts_probe", [enc.request("phi", m) for m in means])
        orders.append((means, states, [np.array(scene.parse(f)) for f in phis]))
    errors = []
    for means, states, phis in orders:
        worst = [0.0, 0.0, 0.0]
        for c, state, phi, weight in zip(comps, states, phis, weights):
            assert (int(c[0]), int(c[1])) == (0, 1)  # the initial state's origin and frame
            assert abs(float.fromhex(c[2]) - weight) <= 1e-15
            mean = np.array([float.fromhex(x) for x in c[3:9]])
            cov = np.array([float.fromhex(x) for x in c[9:45]]).reshape(6, 6)
            m = phi[7:].reshape(6, 6)
            worst[0] = max(worst[0], np.abs(mean[:3] - state[:3]).max())
            worst[1] = max(worst[1], np.abs(mean[3:] - state[3:]).max())
            worst[2] = max(worst[2], np.abs(cov - m @ shared @ m.T).max() / np.abs(cov).max())
        errors.append(worst)
    best = min(errors, key=lambda e: e[0])
    print(f"components against plain runs: {best[0]:.1e} AU, {best[1]:.1e} AU/day, covariance {best[2]:.1e}")
    assert best[0] <= 1e-12 and best[1] <= 1e-10 and best[2] <= 1e-11


def test_certain_impactors_on_second_and_third_order_jets(tmp_path):
    """Earth impactors 50,000 km out heading in at 20 km/s, on the centre line
    and 0.3 R off it, with a 15 km position spread: the records of the
    second- and third-order runs and their mixtures all read 1 (within the
    normal approximation's 7.5e-8, at least 0.999)."""
    files = scene.files_for(tmp_path)
    t = 60460.0
    earth = scene.earth_state(files, t)
    u = np.array([0.3, 0.9, 0.1]) / np.linalg.norm([0.3, 0.9, 0.1])
    w = np.cross(u, [0.0, 0.0, 1.0])
    w /= np.linalg.norm(w)
    s = 15.0 / scene.AU_KM
    p = np.diag([s * s] * 3 + [1e-24] * 3)
    for b_km in (0.0, 0.3 * 6378.137):
        x = earth + np.concatenate([(-50000.0 * u + b_km * w) / scene.AU_KM, 20.0 * u * scene.DAY_S / scene.AU_KM])
        for order in ("", " order=3"):
            line = (f"agm {files} tier=2 mjd={scene.fx(t)} end={scene.fx(t + 0.2)} r={scene.vec(x[:3])} "
                    f"v={scene.vec(x[3:])} cov={scene.vec(p.ravel())} method=mixture threshold=-1 depth=1 n=3 "
                    f"filter=399{order}")
            (earth_record,), _ = records(run_probe("impacts_probe", [line], timeout=600)[0])
            label = (b_km, order, earth_record)
            assert earth_record["d"] < R, label
            for key in ("ip_linear", "ip2", "ip_agm"):
                assert earth_record[key] >= 0.999, label
