"""Driving the body-state probe: JSON requests in, JSON answers out, and the
kernels and observatory files the body-state, observer and transform
cross-checks share."""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np

import references as ref

AU_KM = 149597870.7
DAY_S = 86400.0


def ask(context: dict | None, requests: list[dict]) -> list[dict]:
    """Answers of the probe to `requests`, after setting up `context` (keys spk,
    gm, bpc, obscodes as for the probe's "context" request)."""
    lines = []
    if context is not None:
        lines.append(json.dumps({"op": "context", **context}, default=str))
    lines += [json.dumps(r) for r in requests]
    answers = [json.loads(a) for a in ref.run_probe("body_states_probe", lines)]
    if context is not None:
        assert answers[0] == {"ok": True}, answers[0]
        answers = answers[1:]
    return answers


def et_of(mjd_tdb):
    """Kernel time as the engine forms it, so that both sides see the same ET."""
    return (np.asarray(mjd_tdb, float) - 51544.5) * DAY_S


def km_to_au(state_km: np.ndarray) -> np.ndarray:
    """A (…, 6) state in km, km/s as AU, AU/day, by the engine's operations."""
    s = np.array(state_km, dtype=float)
    s[..., :3] = s[..., :3] / AU_KM
    s[..., 3:] = s[..., 3:] / AU_KM * DAY_S
    return s


def earth_orientation_kernel(path: Path, first_day: float, n_days: int) -> Path:
    """A binary PCK of ITRF93 (3000) about ECLIPJ2000 written by CSPICE: Euler
    angles like the Earth's (a slowly moving pole, the spin of a sidereal day)
    as Chebyshev expansions over one-day records."""
    rng = np.random.default_rng(3000)
    n_coef = 9
    radius = DAY_S / 2
    coef = rng.normal(size=(n_days, 3, n_coef)) * 0.3 ** np.arange(n_coef) * 1e-6
    coef[:, 0, 0] = rng.uniform(-0.01, 0.01, n_days)          # angle 1: small
    coef[:, 1, 0] = 0.4091 + rng.uniform(-1e-4, 1e-4, n_days)  # angle 2: the obliquity-like tilt
    coef[:, 2, 0] = rng.uniform(-3.0, 3.0, n_days)            # angle 3: the spin angle
    coef[:, 2, 1] = 7.292115e-5 * radius
    return ref.write_pck_type2(path, [dict(body=3000, frame="ECLIPJ2000", first_et=first_day * DAY_S,
                                           interval_s=DAY_S, coefficients=coef)])


def write_obscodes(path: Path, sites: dict[str, tuple[float, float, float]]) -> Path:
    """An observatory-code file in the MPC's layout: code -> (east longitude in
    degrees, rho cos phi', rho sin phi')."""
    doc = {code: {"Longitude": lon, "cos": c, "sin": s, "Name": f"site {code}"}
           for code, (lon, c, s) in sites.items()}
    path.write_text(json.dumps(doc))
    return path
