"""Radar residual rows of a determination against numpy and scipy: the
chi-square tail probability, and the influence of each delay or Doppler
observation (leverage, information loss by slogdet, Cook's distance and the
fractional information) for random covariances up to condition 1e6."""

from __future__ import annotations

import json

import numpy as np
from scipy.stats import chi2

from references import run_probe


def random_covariance(rng: np.random.Generator, condition: float) -> np.ndarray:
    q, _ = np.linalg.qr(rng.normal(size=(6, 6)))
    eig = np.geomspace(1.0, 1.0 / condition, 6) * 1e-8
    p = (q * eig) @ q.T
    return (p + p.T) / 2


def test_rows_match_numpy_and_scipy():
    rng = np.random.default_rng(70)
    worst = {"leverage": 0.0, "information_loss": 0.0, "cooks": 0.0, "fractional": 0.0, "probability": 0.0}
    for condition in [1.0, 1e3, 1e6, 1e6]:
        p = random_covariance(rng, condition)
        # The entries as the probe reads them, so that both sides start from
        # the same matrix.
        c_in = np.array(p.reshape(-1).tolist())
        n = np.linalg.inv(c_in.reshape(6, 6))
        c = np.linalg.inv(n)
        rows = []
        for k in range(8):
            j = rng.normal(size=6) * (1e3 if k % 2 == 0 else 1e-2)
            h_target = rng.uniform(0.01, 0.9)
            w = h_target / float(j @ c @ j)
            sigma = 1.0 / np.sqrt(w)
            predicted = rng.uniform(1.0, 100.0)
            value = predicted + rng.normal() * 2.0 * sigma
            rows.append({"kind": k % 2, "value": value, "sigma": sigma, "predicted": predicted,
                         "partials": j.tolist()})
        answer = json.loads(run_probe("observation_probe", [json.dumps(
            {"op": "radar_rows", "covariance": c_in.tolist(), "rows": rows})])[0])
        assert len(answer["rows"]) == len(rows), answer
        for row, got in zip(rows, answer["rows"]):
            j = np.array(row["partials"])
            w = 1.0 / row["sigma"] ** 2
            r = row["value"] - row["predicted"]
            assert got["residual"] == r and got["dof"] == 1
            want_chi2 = r * r / row["sigma"] ** 2
            assert abs(got["chi2"] - want_chi2) <= 4e-16 * want_chi2
            want_p = chi2.sf(want_chi2, 1)
            worst["probability"] = max(worst["probability"], abs(got["probability"] - want_p) / want_p)

            info = w * np.outer(j, j)
            h = w * float(j @ c @ j)
            loss = np.linalg.slogdet(n)[1] - np.linalg.slogdet(n - info)[1]
            cooks = w * h * (r / (1.0 - h)) ** 2 / 6.0
            fractional = float(np.trace(c @ info))
            inf = got["influence"]
            for name, want in [("leverage", h), ("information_loss", loss), ("cooks", cooks)]:
                worst[name] = max(worst[name], abs(inf[name] - want) / abs(want))
            worst["fractional"] = max(worst["fractional"], abs(inf["fractional"] - inf["leverage"]) / inf["leverage"])
    print("largest relative differences:", worst)
    assert worst["leverage"] <= 1e-8
    assert worst["information_loss"] <= 1e-8
    assert worst["cooks"] <= 1e-8
    assert worst["fractional"] <= 1e-9
    assert worst["probability"] <= 1e-12
