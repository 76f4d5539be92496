"""The force-model tier that automatic selection gives an orbit, against numpy:
a from the vis-viva energy, the eccentricity vector, q = (1 - |e|) a; tier 2
for unbound orbits, for q <= 1.5 AU and for a <= 25 AU, else tier 1.

The states are drawn so that every branch is well populated: distances of 0.3
to 80 AU and speeds of 0.2 to 1.6 times the circular one, in random
directions. The numpy side evaluates the same expressions in the same order,
so the tiers must agree exactly; a draw within rounding of a threshold (q at
1.5 AU or a at 25 AU to 1e-12) would be the only excuse, and none occurs in
this sample.
"""

from __future__ import annotations

import numpy as np

from references import run_probe

GM = 0.00029591220828411956
N = 10_000


def numpy_tiers(x: np.ndarray) -> np.ndarray:
    r = np.sqrt(x[:, 0] * x[:, 0] + x[:, 1] * x[:, 1] + x[:, 2] * x[:, 2])
    v2 = x[:, 3] * x[:, 3] + x[:, 4] * x[:, 4] + x[:, 5] * x[:, 5]
    inv_a = 2.0 / r - v2 / GM
    with np.errstate(divide="ignore"):
        a = 1.0 / inv_a
    rv = x[:, 0] * x[:, 3] + x[:, 1] * x[:, 4] + x[:, 2] * x[:, 5]
    e_vec = (v2 / GM - 1.0 / r)[:, None] * x[:, :3] - (rv / GM)[:, None] * x[:, 3:]
    e = np.sqrt(e_vec[:, 0] ** 2 + e_vec[:, 1] ** 2 + e_vec[:, 2] ** 2)
    q = (1.0 - e) * a
    tiers = np.where(q <= 1.5, 2, np.where(a > 25.0, 1, 2))
    return np.where(inv_a <= 0.0, 2, tiers), a, q


def test_force_model_class_matches_numpy():
    rng = np.random.default_rng(20261214)
    r = 10.0 ** rng.uniform(np.log10(0.3), np.log10(80.0), N)
    speed = np.sqrt(GM / r) * rng.uniform(0.2, 1.6, N)
    u = rng.normal(size=(N, 3))
    w = rng.normal(size=(N, 3))
    u /= np.linalg.norm(u, axis=1)[:, None]
    w /= np.linalg.norm(w, axis=1)[:, None]
    states = np.hstack([r[:, None] * u, speed[:, None] * w])

    expected, a, q = numpy_tiers(states)
    near = (np.abs(q - 1.5) < 1e-12) | (np.abs(a - 25.0) < 1e-12)
    assert not near.any()
    # Every branch is exercised.
    assert (a < 0).sum() > 100 and (expected == 1).sum() > 100
    assert ((q <= 1.5) & (a > 25.0)).sum() > 10 and ((q > 1.5) & (a > 0) & (a <= 25.0)).sum() > 100

    line = f"force_class {N} " + " ".join(repr(float(v)) for v in states.ravel())
    (answer,) = run_probe("od_probe", [line])
    got = np.array([int(t) for t in answer.split()])
    mismatch = np.flatnonzero(got != expected)
    assert mismatch.size == 0, f"first mismatch at {states[mismatch[0]]}: {got[mismatch[0]]} != {expected[mismatch[0]]}"
