"""The fitted orbit handed over in Keplerian and Cometary elements (through
`od_probe`): its 6x6 and 9x9 covariances against J P J^T with J from central
differences of CSPICE's `oscltx`, mapped to the engine's elements."""

import numpy as np
import spiceypy

from references import central_jacobian, run_probe

SUN_GM = 132712440040.944  # km^3/s^2, DE421
MU = SUN_GM * 86400.0**2 / 149597870.7**3  # AU^3/day^2
MJD = 60000.0

# Heliocentric ecliptic states (AU, AU/day): main belt, near-Earth, a comet
# near perihelion, and a hyperbola.
STATES = {
    "main belt": [2.1, 1.2, 0.3, -0.006, 0.0095, 0.0012],
    "near-Earth": [0.9, 0.55, 0.08, -0.012, 0.017, 0.003],
    "comet": [0.6, -0.9, 0.4, 0.016, 0.012, -0.006],
    "hyperbola": [0.9, 0.4, 0.1, -0.02, 0.025, 0.004],
}


def engine_elements(x, representation):
    """oscltx's elements in the engine's order and units: Keplerian a, e, i,
    raan, ap, ma; Cometary q, e, i, raan, ap, tp (MJD TDB)."""
    rp, e, inc, node, argp, m0 = spiceypy.oscltx(np.asarray(x, float), 0.0, MU)[:6]
    if representation == 1:
        return np.array([rp / (1.0 - e), e, inc, node, argp, m0])
    n = np.sqrt(MU / abs(rp / (1.0 - e)) ** 3)
    return np.array([rp, e, inc, node, argp, MJD - m0 / n])


def jacobian(x, representation):
    return central_jacobian(lambda y: engine_elements(y, representation), x)


def random_covariance(rng, n):
    scales = np.array([1e-5] * 3 + [1e-7] * 3 + [1e-9] * 3)[:n]
    a = rng.standard_normal((n, n))
    return np.diag(scales) @ (a @ a.T + n * np.eye(n)) @ np.diag(scales)


def request(representation, x, p):
    n = p.shape[0]
    numbers = " ".join(repr(float(v)) for v in [*x, *p.ravel()])
    return f"output {representation} {SUN_GM!r} {MJD!r} 1 {n} {numbers}"


def test_keplerian_and_cometary_covariances_against_cspice():
    rng = np.random.default_rng(68)
    cases = [(name, r, n, random_covariance(rng, n)) for name in STATES for r in (1, 2) for n in (6, 9)]
    answers = run_probe("od_probe", [request(r, STATES[name], p) for name, r, n, p in cases])
    for (name, r, n, p), answer in zip(cases, answers):
        words = answer.split()
        assert words[0] == "ok", (name, answer)
        values = np.array([float(w) for w in words[1:]])
        x = np.asarray(STATES[name])
        j = jacobian(x, r)
        want_elements = engine_elements(x, r)
        got_elements = values[:6]
        # Measured: within 2e-15 of CSPICE (angles in the same ranges, tp from the same mean anomaly).
        assert np.allclose(got_elements, want_elements, rtol=1e-13, atol=1e-13), (name, r, got_elements - want_elements)
        cov6 = values[6:42].reshape(6, 6)
        want6 = j @ p[:6, :6] @ j.T
        # Central differences with these steps leave 3e-10 to 5e-8 of each entry's scale
        # sqrt(C_ii C_jj) (the hyperbola's tp the most); 1e-6 is the bound asked.
        scale = np.sqrt(np.outer(np.diag(want6), np.diag(want6)))
        assert np.max(np.abs(cov6 - want6) / scale) < 1e-6, (name, r, n, np.max(np.abs(cov6 - want6) / scale))
        if n == 9:
            cov9 = values[42:].reshape(9, 9)
            assert np.array_equal(cov9[6:, 6:], p[6:, 6:]), (name, r)
            np.testing.assert_array_equal(cov9[:6, :6], cov6)
            cross = j @ p[:6, 6:]
            bound = np.sqrt(np.outer(np.diag(want6), np.diag(p)[6:]))
            assert np.max(np.abs(cov9[:6, 6:] - cross) / bound) < 1e-6, (name, r)
            assert np.max(np.abs(cov9[6:, :6] - cross.T) / bound.T) < 1e-6, (name, r)


def test_spherical_output_is_refused_and_cartesian_is_bitwise():
    p = random_covariance(np.random.default_rng(1), 6)
    spherical, cartesian = run_probe("od_probe", [request(3, STATES["main belt"], p), request(0, STATES["main belt"], p)])
    assert spherical == ("fail 17 output representation Spherical is not supported for OD \u2014 use Cartesian, "
                         "Keplerian, or Cometary")
    values = [float(w) for w in cartesian.split()[1:]]
    assert values[:6] == STATES["main belt"]
    assert values[6:] == list(p.ravel())
