"""Monte Carlo propagation through `propagate` on DE421 (through `propagation_probe`).

An Earth encounter whose samples spread along-track so widely that only part
of them enter the Earth's close-approach zone and a few per cent hit: the
Monte Carlo probability against the hit fraction of independent numpy draws
run as plain orbits in one batch. Seeds, no samples and a singular
covariance.
"""

from __future__ import annotations

import dataclasses
import math

import numpy as np
import pytest

import impact_scene as scene
from references import run_probe

EARTH = 399


@pytest.fixture(scope="module")
def kernels(tmp_path_factory) -> str:
    return scene.files_for(tmp_path_factory.mktemp("mc"))


def request(enc: scene.Encounter, states, extra: str, cov=None) -> str:
    words = [f"propagate {enc.files} tier=2 frame=1 epochs={scene.fx(enc.t1)} orbits={len(states)}"]
    for i, x in enumerate(states):
        words.append(f"o{i}=O{i},0,0,1,{scene.fx(enc.t0)},{scene.vec(x)}")
    if cov is not None:
        words.append("cov0=" + scene.vec(np.asarray(cov).ravel()))
    return " ".join(words) + " " + extra


def mc_records(answer: str) -> list[dict]:
    assert not answer.startswith("error"), answer
    w = answer.split(" mc ", 1)[1].split()
    out = []
    for k in range(int(w[0])):
        f = w[1 + 10 * k:11 + 10 * k]
        out.append({"body": int(f[0]), "t": float.fromhex(f[1]), "ip": float.fromhex(f[2]),
                    "half_width": float.fromhex(f[3]), "n": int(f[4]), "hits": int(f[5]),
                    "mean": float.fromhex(f[6]), "sigma": float.fromhex(f[7]), "miss": float.fromhex(f[8]),
                    "r_eff": float.fromhex(f[9])})
    return out


def closest(answer: str) -> np.ndarray:
    assert not answer.startswith("error"), answer
    w = answer.split(" closest ", 1)[1].split()
    return np.array([float.fromhex(x) for x in w[1:]]).reshape(int(w[0]), 3)


@pytest.fixture(scope="module")
def spread(kernels):
    """A slow impactor (1 km/s at infinity, periapsis at half the Earth's
    radius) with a 0.03 AU along-track spread of the initial position, ten
    days before: about half of the samples pass through the Earth's 0.03 AU
    close-approach zone and 3% hit (measured on 1000 plain orbits). The
    samples meet the Earth over days, so the targets reach 40 days past."""
    enc = scene.build_encounter(kernels, q_au=0.5 * scene.EARTH_RADIUS_AU, v_inf_kms=1.0, back_days=10.0)
    enc = dataclasses.replace(enc, t1=scene.T_CA + 40.0)
    along = np.concatenate([enc.x0[3:] / np.linalg.norm(enc.x0[3:]), np.zeros(3)])
    s = 0.03
    cov = s * s * np.outer(along, along) + np.diag([1e-22] * 3 + [1e-26] * 3)
    return enc, cov


def test_probability_against_plain_orbits(spread):
    enc, cov = spread
    n = 2000
    answer = run_probe("propagation_probe", [request(enc, [enc.x0], f"method=4 mc={n},7", cov)], timeout=1800)[0]
    records = [r for r in mc_records(answer) if r["body"] == EARTH]
    assert len(records) == 1
    mc = records[0]
    assert mc["n"] == n

    draws = np.random.default_rng(5).multivariate_normal(enc.x0, cov, size=n, method="cholesky")
    truth = closest(run_probe("propagation_probe", [request(enc, draws, f"closest={EARTH}")], timeout=1800)[0])
    near = ~np.isnan(truth[:, 0])
    d, _, r = truth[near].T
    # The trajectory's closest approach already holds the Earth's pull: a hit
    # is a pass within the radius itself.
    hit = d < r
    p_truth = hit.sum() / n
    # Only part of the samples come into the zone, and a few per cent hit.
    assert 0.1 < near.mean() < 0.95
    assert 0.01 < p_truth < 0.1
    # The probability is over every propagated sample, not over those that
    # came close; both estimates are binomial with n samples.
    sigma = math.sqrt(2.0 * p_truth * (1.0 - p_truth) / n)
    assert abs(mc["ip"] - p_truth) < 4.0 * sigma
    assert mc["half_width"] == pytest.approx(1.96 * math.sqrt(mc["ip"] * (1.0 - mc["ip"]) / n), rel=1e-12)
    assert mc["hits"] == round(mc["ip"] * n)
    # The distance statistics are over the samples that came close.
    assert abs(mc["mean"] - d.mean()) < 4.0 * math.sqrt(2.0) * d.std() / math.sqrt(near.sum())
    assert mc["sigma"] == pytest.approx(d.std(), rel=0.25)


def test_seeds_samples_and_singular_covariance(spread):
    enc, cov = spread
    lines = [request(enc, [enc.x0], extra, c) for extra, c in [
        ("method=4 mc=60,3", cov), ("method=4 mc=60,3", cov), ("method=4 mc=60,-1", cov),
        ("method=4 mc=60,-1", cov), ("method=4 mc=0,3", cov), ("method=4 mc=60,3", np.zeros((6, 6))),
        ("", None)]]
    a = run_probe("propagation_probe", lines, timeout=1800)
    same, other = mc_records(a[0]), mc_records(a[1])
    assert same and same == other
    assert mc_records(a[2]) != mc_records(a[3])
    # No samples: the nominal run alone, no Monte Carlo record and no error.
    nominal_rows = a[6].split(" events ")[0]
    assert mc_records(a[4]) == []
    assert a[4].split(" events ")[0] == nominal_rows
    # A zero covariance has no Cholesky factor: every sample is the nominal,
    # which passes half an Earth radius from the centre, and every one hits.
    zero = [r for r in mc_records(a[5]) if r["body"] == EARTH]
    assert len(zero) == 1 and zero[0]["n"] == zero[0]["hits"] == 60 and zero[0]["ip"] == 1.0, zero
    assert zero[0]["sigma"] <= 1e-12 * zero[0]["mean"], zero
    assert a[5].split(" events ")[0] == nominal_rows


def test_same_samples_on_every_thread_count(spread):
    """10^3 samples of one orbit on 1, 2, 4 and 8 threads: the samples spread
    over the pool, and the answers (rows, events, the Monte Carlo record with
    its distance statistics) are the same to the last bit. The arc ends two
    days past the nominal approach, so that part of the samples meet the Earth
    and part of those hit."""
    enc, cov = spread
    enc = dataclasses.replace(enc, t1=scene.T_CA + 1.0)
    lines = [request(enc, [enc.x0], f"method=4 mc=1000,11 threads={n}", cov) for n in (1, 2, 4, 8)]
    answers = run_probe("propagation_probe", lines, timeout=1800)
    record = [r for r in mc_records(answers[0]) if r["body"] == EARTH]
    assert len(record) == 1 and record[0]["n"] == 1000
    assert 0 < record[0]["hits"] < 1000
    for threads, answer in zip((2, 4, 8), answers[1:]):
        assert answer == answers[0], f"{threads} threads"
