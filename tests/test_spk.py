"""SPK state lookup against CSPICE (spiceypy) and jplephem.

The real DE421 kernel is read for every ordered pair of its bodies; type 2 and
type 13 kernels are written by CSPICE at test time and read back by both
CSPICE and the probe; a big-endian twin of each file, which CSPICE also reads,
must give the same bits as the original.
"""

from __future__ import annotations

import numpy as np
import pytest
import spiceypy as sp
from jplephem.spk import SPK

import references as ref
from spk_kernels import daf_to_big_endian, hermite_condition, parse_states, states_request

EPS = np.finfo(float).eps
J2000_JD = 2451545.0


def et_of(mjd):
    # The same operations as the lookup, so that both sides see the same ET.
    return (np.asarray(mjd, float) - 51544.5) * 86400.0


@pytest.fixture
def cspice():
    sp.kclear()
    yield sp
    sp.kclear()


@pytest.fixture(scope="module")
def de421():
    kernel = SPK.open(str(ref.de421_path()))
    yield kernel
    kernel.close()


def jplephem_barycentric(kernel, body, mjd):
    """Position and velocity (km, km/s) of a body relative to the barycentre."""
    by_target = {s.target: s for s in kernel.segments}
    pos = np.zeros((len(mjd), 3))
    vel = np.zeros((len(mjd), 3))
    while body != 0:
        segment = by_target[body]
        # Whole and fractional days kept apart so that ET is formed as in the lookup.
        p, v = segment.compute_and_differentiate(J2000_JD, np.asarray(mjd) - 51544.5)
        pos += p.T
        vel += v.T / 86400.0
        body = segment.center
    return pos, vel


def test_de421_every_pair_matches_cspice_and_jplephem(de421, cspice):
    path = ref.de421_path()
    cspice.furnsh(str(path))
    bodies = sorted({s.target for s in de421.segments} | {s.center for s in de421.segments})
    first = de421.segments[0]
    lo, hi = first.start_jd - 2400000.5, first.end_jd - 2400000.5
    rng = np.random.default_rng(20240421)
    pairs = [(a, b) for a in bodies for b in bodies if a != b]
    epochs = {pair: rng.uniform(lo, hi, 40) for pair in pairs}
    # The coverage ends are covered too.
    epochs[(399, 0)] = np.concatenate([epochs[(399, 0)], [lo, hi]])
    answers = ref.run_probe("spk_probe", [f"load {path}"] + [states_request(a, b, epochs[(a, b)]) for a, b in pairs])
    assert answers[0] == "ok"
    worst = {"cspice": [0.0, 0.0], "jplephem": [0.0, 0.0]}
    for (a, b), line in zip(pairs, answers[1:]):
        mjd = epochs[(a, b)]
        got = parse_states(line)
        expected_cspice = np.array([cspice.spkgeo(a, et, "J2000", b)[0] for et in et_of(mjd)])
        pa, va = jplephem_barycentric(de421, a, mjd)
        pb, vb = jplephem_barycentric(de421, b, mjd)
        expected_jpl = np.hstack([pa - pb, va - vb])
        # Each side sums up to four Chebyshev series (a chain through the
        # barycentre) and rounds each to about an ulp of its own magnitude:
        # the scale is the sum of the two barycentric magnitudes.
        scale_p = np.linalg.norm(pa, axis=1) + np.linalg.norm(pb, axis=1)
        scale_v = np.linalg.norm(va, axis=1) + np.linalg.norm(vb, axis=1)
        for name, expected in (("cspice", expected_cspice), ("jplephem", expected_jpl)):
            dp = np.abs(got[:, :3] - expected[:, :3]).max(axis=1) / scale_p
            dv = np.abs(got[:, 3:] - expected[:, 3:]).max(axis=1) / scale_v
            worst[name] = [max(worst[name][0], dp.max()), max(worst[name][1], dv.max())]
            assert dp.max() <= 8 * EPS, (a, b, name)
            assert dv.max() <= 8 * EPS, (a, b, name)
    print("largest difference in eps of the chain's magnitude (position, velocity):",
          {k: [x / EPS for x in v] for k, v in worst.items()})


# Every coefficient count with a straight-line evaluation, and loop counts around them.
COEFFICIENT_COUNTS = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 27]


def test_type2_files_match_cspice(tmp_path, cspice):
    rng = np.random.default_rng(2)
    files, requests, expected, bounds = [], [], [], []
    for i, m in enumerate(COEFFICIENT_COUNTS):
        body = 2000001 + i
        n_records = int(rng.integers(1, 6))
        interval_s = float(rng.choice([86400.0, 4 * 86400.0, 32 * 86400.0]))
        first_mjd = 58000.0 + 0.5 * i
        first_et = float(et_of(first_mjd))
        # Decaying coefficients like a planetary fit, signs at random.
        coef = rng.normal(size=(n_records, 3, m)) * 1e6 * 10.0 ** (-np.arange(m))
        path = ref.write_spk_type2(tmp_path / f"t2_{m}.bsp", body, 0, "J2000", first_et, interval_s, coef)
        files.append(path)
        cspice.furnsh(str(path))
        record_days = interval_s / 86400.0
        mjd = np.concatenate([
            rng.uniform(first_mjd, first_mjd + n_records * record_days, 30),
            first_mjd + record_days * np.arange(n_records + 1),  # record boundaries and the last end
        ])
        requests.append(states_request(body, 0, mjd))
        expected.append(np.array([cspice.spkgeo(body, et, "J2000", 0)[0] for et in et_of(mjd)]))
        # Clenshaw sums are accurate to a few roundings of sum |c_k| (position)
        # and of sum k^2 |c_k| / radius (velocity, since |U_{k-1}| <= k).
        k = np.arange(m)
        bounds.append((np.abs(coef).sum(axis=2).max(), (k * k * np.abs(coef)).sum(axis=2).max() / (interval_s / 2)))
    answers = ref.run_probe("spk_probe", ["load " + " ".join(map(str, files))] + requests)
    assert answers[0] == "ok"
    for m, line, want, (bound_p, bound_v) in zip(COEFFICIENT_COUNTS, answers[1:], expected, bounds):
        got = parse_states(line)
        assert np.abs(got[:, :3] - want[:, :3]).max() <= 8 * m * EPS * bound_p, m
        assert np.abs(got[:, 3:] - want[:, 3:]).max() <= 8 * m * EPS * bound_v, m


def orbit(et):
    """A smooth heliocentric-like trajectory (km, km/s): an inclined circle of
    1 AU with a faster vertical wobble."""
    r, w = 1.495978707e8, 2.0 * np.pi / (365.25 * 86400.0)
    return np.stack([r * np.cos(w * et), r * np.sin(w * et), 0.05 * r * np.sin(3 * w * et),
                     -r * w * np.sin(w * et), r * w * np.cos(w * et), 0.15 * r * w * np.cos(3 * w * et)], axis=1)


def nearest_centred_window(epochs, et, w):
    """First state of NAIF's window: even windows straddle et, odd ones are
    centred on the nearest epoch (the later one on a tie)."""
    n = len(epochs)
    e = int(np.searchsorted(epochs, et, "left"))
    if w % 2 == 0:
        first = max(e - w // 2, 0)
    else:
        nearest = 0 if e == 0 else n - 1 if e == n else (e if epochs[e] - et <= et - epochs[e - 1] else e - 1)
        first = max(nearest - w // 2, 0)
    return min(first, n - w)


@pytest.mark.parametrize("kind, degrees", [
    # Windows of 1 to 14 states (CSPICE writes degrees up to 27).
    ("smooth", list(range(1, 28, 2))),
    # Random states make every other window give a different answer; small
    # windows keep the Newton form well conditioned on such data.
    ("random", [1, 3, 5]),
])
def test_type13_files_match_cspice(tmp_path, cspice, kind, degrees):
    rng = np.random.default_rng(13)
    n = 40
    files, requests, cases = [], [], []
    for degree in degrees:
        body = 3000000 + degree
        # Unequal steps of whole eighths of a day, so that nodes and midpoints
        # are exact in both MJD and ET.
        node_mjd = 60000.0 + np.cumsum(rng.integers(4, 12, n)) / 8.0
        epochs = et_of(node_mjd)
        if kind == "smooth":
            states = orbit(epochs)
        else:
            states = rng.normal(size=(n, 6)) * 1e3
            states[:, 3:] /= 86400.0
        path = ref.write_spk_type13(tmp_path / f"t13_{degree}.bsp", body, 0, "J2000", epochs, states, degree)
        files.append(path)
        cspice.furnsh(str(path))
        mjd = np.concatenate([rng.uniform(node_mjd[0], node_mjd[-1], 40), node_mjd,
                              (node_mjd[1:] + node_mjd[:-1]) / 2.0])
        requests.append(states_request(body, 0, mjd))
        cases.append((degree, mjd, epochs, states))
    answers = ref.run_probe("spk_probe", ["load " + " ".join(map(str, files))] + requests)
    assert answers[0] == "ok"
    worst = 0.0
    for (degree, mjd, epochs, states), line in zip(cases, answers[1:]):
        got = parse_states(line)
        w = (degree + 1) // 2
        for et, row in zip(et_of(mjd), got):
            want = cspice.spkgeo(3000000 + degree, et, "J2000", 0)[0]
            first = nearest_centred_window(epochs, et, w)
            cond_p, cond_v = hermite_condition(epochs[first:first + w], states[first:first + w], et)
            # Both evaluations are stable to a few roundings of the condition magnitude.
            ratio = np.abs(row - want) / (EPS * np.concatenate([cond_p, cond_v]))
            worst = max(worst, ratio.max())
            assert ratio.max() <= 16, (degree, et)
    print(f"{kind}: largest difference {worst:.2f} eps of the condition magnitude")


def test_big_endian_twins_read_identically(tmp_path, cspice):
    rng = np.random.default_rng(5)
    node_mjd = 60000.0 + np.cumsum(rng.integers(4, 12, 30)) / 8.0
    t13 = ref.write_spk_type13(tmp_path / "t13.bsp", 3000007, 10, "J2000", et_of(node_mjd), orbit(et_of(node_mjd)), 7)
    coef = rng.normal(size=(3, 3, 11))
    t2 = ref.write_spk_type2(tmp_path / "t2.bsp", 2000001, 10, "J2000", float(et_of(58000.0)), 86400.0, coef)
    de421 = ref.de421_path()
    twins = [(p, daf_to_big_endian(p, tmp_path / (p.stem + "_be.bsp"))) for p in (de421, t13, t2)]
    mjd_de = rng.uniform(20000.0, 70000.0, 200)
    queries = {
        de421: [states_request(a, b, mjd_de) for a, b in [(399, 0), (301, 399), (10, 3), (499, 5), (0, 199)]],
        t13: [states_request(3000007, 10, rng.uniform(node_mjd[0], node_mjd[-1], 50))],
        t2: [states_request(2000001, 10, rng.uniform(58000.0, 58003.0, 50))],
    }
    for little, big in twins:
        a = ref.run_probe("spk_probe", [f"load {little}"] + queries[little])
        b = ref.run_probe("spk_probe", [f"load {big}"] + queries[little])
        assert a[0] == "ok" and a == b
    # CSPICE reads each twin as the same kernel, which checks the conversion itself.
    for (little, big), (target, center, mjd) in zip(twins, [(399, 0, 60000.25), (3000007, 10, node_mjd[3]),
                                                           (2000001, 10, 58001.25)]):
        et = float(et_of(mjd))
        cspice.furnsh(str(little))
        want = cspice.spkgeo(target, et, "J2000", center)[0]
        cspice.kclear()
        cspice.furnsh(str(big))
        assert np.array_equal(cspice.spkgeo(target, et, "J2000", center)[0], want), big.name
        cspice.kclear()


def test_truncated_de421_is_refused_with_the_array_range(tmp_path, de421):
    data = ref.de421_path().read_bytes()
    # Cut inside the Moon's segment: the summaries stay readable, its array does not.
    moon = next(s for s in de421.segments if s.target == 301)
    cut = (moon.start_i + 1000) * 8
    path = tmp_path / "cut.bsp"
    path.write_bytes(data[:cut])
    answer = ref.run_probe("spk_probe", [f"load {path}"])[0]
    assert answer == (f"Invalid Format: Array range {moon.start_i}..{moon.end_i} "
                      f"(bytes {(moon.start_i - 1) * 8}..{moon.end_i * 8}) exceeds file size {cut}")
