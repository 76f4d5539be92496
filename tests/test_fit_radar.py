"""Radar observations inside an orbit fit's evaluation (through `fit_probe`),
on the geometry of tests/test_radar.py: a near-Earth object passing 0.01 AU
from the Earth seen by Arecibo and Goldstone, with the engine's trajectory
written as an SPK and predicted independently on CSPICE.

- A fresh evaluation fills the problem's radar cache at its correction before
  the evaluation is staged (nothing accepted): the values against CSPICE, the
  rows against central differences of fresh evaluations, the residual entries
  (prediction - observation) / sigma.
- Once the optical cache is built, the radar part is linearised about that
  radar cache and leaves it unchanged; against fresh evaluations.
"""

from __future__ import annotations

import json

import numpy as np
import pytest
import spiceypy as sp

import references as ref
from test_ephemeris_generation import NEO_EPOCH, earth_icrf
from test_radar import cspice_prediction, files, passing_orbit, requests, target_spk  # noqa: F401

SIGMAS = (2e-6, 0.5)  # s, Hz


def fit_ask(files: dict, lines: list[dict]) -> list[dict]:
    context = {"op": "context", "spk": [str(ref.de421_path())], "gm": str(files["gm"]),
               "bpc": [str(files["bpc"])], "obscodes": str(files["obscodes"])}
    answers = [json.loads(a) for a in ref.run_probe("fit_probe", [json.dumps(context)] +
                                                    [json.dumps(x) for x in lines], timeout=600)]
    assert answers[0] == {"ok": True}, answers[0]
    return answers[1:]


def optical_arc(orbit: dict) -> tuple[list[dict], list[list[float]]]:
    """Three geocentric sightings a few days around the pass; the angles only
    roughly the object's (the radar part is what is read)."""
    observers, obs = [], []
    for dt in (-3.0, 0.5, 4.0):
        e = earth_icrf(NEO_EPOCH + dt)
        observers.append(dict(mjd=NEO_EPOCH + dt, state=[float(v) for v in e], code="500"))
        d = np.array(orbit["elements"][:3]) + dt * np.array(orbit["elements"][3:]) - e[:3]
        obs.append([float(np.mod(np.arctan2(d[1], d[0]), 2 * np.pi)), float(np.arcsin(d[2] / np.linalg.norm(d))),
                    1.0])
    return observers, obs


def stage(files, orbit, radar, steps, use_stm_cache=True) -> list[dict]:
    observers, obs = optical_arc(orbit)
    [answer] = fit_ask(files, [dict(op="stage", orbit=orbit, observers=observers, obs=obs, radar=radar,
                                    config=dict(tier=1, use_stm_cache=use_stm_cache), n=6, steps=steps)])
    assert "steps" in answer, answer
    return answer["steps"]


def test_radar_cache_filled_by_a_fresh_evaluation_and_read_on_the_cache_path(files):
    orbit = passing_orbit()
    reqs = [q for q in requests() if abs(q["mjd"] - NEO_EPOCH) < 20.0 and q["scale"] == "TDB"]
    path = target_spk(files, orbit, reqs)
    # Predictions by CSPICE at the receive epochs; observations off them by a
    # known number of sigmas, delays and Doppler shifts in turn.
    sp.kclear()
    for kernel in (ref.de421_path(), files["bpc"], path):
        sp.furnsh(str(kernel))
    try:
        predicted = [cspice_prediction(q, q["mjd"]) for q in reqs]
    finally:
        sp.kclear()
    radar, offsets = [], []
    for k, (q, p) in enumerate(zip(reqs, predicted)):
        kind = k % 2
        offset = (-1.0) ** k * (1.0 + 0.5 * k)
        radar.append(dict(q, kind=kind, value=float(p[kind] + offset * SIGMAS[kind]), sigma=SIGMAS[kind]))
        offsets.append(offset)
    m = len(radar)
    assert m >= 5
    zero = [0.0] * 6
    # Steps large enough that the propagation's noise stays below the light
    # time's part of the rows, small enough that the second order does too.
    steps_h = [1e-6] * 3 + [1e-7] * 3
    probes = []
    for j in range(6):
        for sign in (1.0, -1.0):
            d = np.zeros(6)
            d[j] = sign * steps_h[j]
            probes.append(dict(delta=[float(x) for x in d]))
    u = np.array([0.6, -0.48, 0.64])
    near, far = ([float(x) for x in np.concatenate([d * u, d * 5e-3 * np.array([1.0, -2.0, 1.0])])]
                 for d in (2e-6, 2e-5))

    fresh_steps = [dict(delta=zero)] + probes + [dict(delta=near), dict(delta=far)]
    fresh = stage(files, orbit, radar, fresh_steps, use_stm_cache=False)
    cached = stage(files, orbit, radar, [dict(delta=zero, accept=True), dict(delta=near), dict(delta=far)])

    # A fresh evaluation, not accepted: the radar cache is already its own.
    first = fresh[0]
    rc = first["radar_cache"]
    assert rc is not None and rc["key"] == zero and len(rc["values"]) == m
    values = np.array(rc["values"])
    want = np.array([r["value"] - o * s for r, o, s in zip(radar, offsets, (SIGMAS[r["kind"]] for r in radar))])
    delay = np.array([r["kind"] == 0 for r in radar])
    worst_delay = np.max(np.abs(values - want)[delay])
    worst_doppler = np.max(np.abs(values - want)[~delay])
    print(f"fit's radar predictions against CSPICE: delay {worst_delay:.3g} s, Doppler {worst_doppler:.3g} Hz")
    assert worst_delay < 10e-9 and worst_doppler < 1e-3
    # The radar entries follow the 2 x 3 optical ones: (prediction - observation) / sigma.
    f = np.array(first["f"])
    assert len(f) == 6 + m
    np.testing.assert_allclose(f[6:], [(v - r["value"]) / r["sigma"] for v, r in zip(values, radar)], rtol=1e-15)
    np.testing.assert_allclose(f[6:], -np.array(offsets), rtol=0, atol=1e-2)
    jac = np.array(first["jacobian"])[6:]
    np.testing.assert_array_equal(jac, np.array(rc["rows"]) / np.array([r["sigma"] for r in radar])[:, None])
    # Every fresh evaluation replaced the radar cache at its own correction.
    for step, p in zip(fresh_steps, fresh):
        assert p["radar_cache"]["key"] == step["delta"]
    worst = 0.0
    for i in range(m):
        fd = np.array([(fresh[1 + 2 * j]["radar_cache"]["values"][i] - fresh[2 + 2 * j]["radar_cache"]["values"][i]) /
                       (2 * steps_h[j]) for j in range(6)])
        worst = max(worst, np.linalg.norm(np.array(rc["rows"][i]) - fd) / np.linalg.norm(fd))
    print(f"radar cache rows against central differences of fresh evaluations: {worst:.2e}")
    # Rows that held the bounce and transmit epochs fixed would be off by a
    # relative range rate / c, up to 2.4e-5 on this pass; the differences'
    # floor is the propagation's noise over the steps, 6e-7 measured.
    assert worst < 3e-6

    # On the cache path the radar part is linearised about the radar cache of
    # the accepted fresh evaluation, which stays as it was.
    assert cached[0]["fresh"] and not cached[1]["fresh"] and not cached[2]["fresh"]
    built = cached[0]["radar_cache"]
    sigma = np.array([r["sigma"] for r in radar])
    observed = np.array([r["value"] for r in radar])
    errors = []
    for step, delta, against in ((cached[1], near, fresh[-2]), (cached[2], far, fresh[-1])):
        assert step["radar_cache"] == built
        linear = np.array(built["values"]) + np.array(built["rows"]) @ np.array(delta)
        np.testing.assert_allclose(np.array(step["f"][6:]) * sigma + observed, linear, rtol=1e-13)
        errors.append(np.max(np.abs(np.array(step["f"][6:]) - np.array(against["f"][6:]))))
    print(f"linearised radar against fresh: {errors[0]:.3g} sigma at 2e-6 AU, {errors[1]:.3g} sigma at 2e-5 AU")
    # Second order in the correction, which 0.01 AU from the Earth is large:
    # ten times farther, about a hundred times worse.
    assert errors[0] < errors[1] / 20

