"""The assembly of a propagation result on DE421 (through `propagation_probe`).

- The initial covariance of the sensitivity tables is that of the converted
  initial state: a Keplerian covariance mapped by the Jacobian of CSPICE's
  `conics` (central differences), an ICRF covariance rotated into the ecliptic.
- An encounter orbit about the Sun re-centred on the barycentre gains
  jplephem's solar state.
- Three plain orbits end to end: rows in orbit-major order, one diagnostics
  entry per orbit, no tables, the first orbit's stop event and dense output.
"""

from __future__ import annotations

import math

import numpy as np
import pytest

from references import DE421_GM_SUN, de421_path, run_probe, write_text_pck
from test_propagation import (AU_KM, ENCOUNTER, GM_SUN, IMPACT, T0, apollo_barycentric, apollo_elements, fx,
                              jpl_barycentric, orbit, propagate, vec)

EPS = math.radians(84381.448 / 3600.0)
ICRF_TO_ECLIPTIC = np.array([[1, 0, 0], [0, math.cos(EPS), math.sin(EPS)], [0, -math.sin(EPS), math.cos(EPS)]])


@pytest.fixture(scope="module")
def files(tmp_path_factory) -> str:
    tpc = write_text_pck(tmp_path_factory.mktemp("gm") / "gm.tpc", sun_gm=DE421_GM_SUN)
    return f"spk={de421_path()} tpc={tpc}"


def table_covariance(files: str, elements, covariance, representation: int, orbit_frame: int, frame: int = 1,
                     origin: int = 10) -> np.ndarray:
    line = run_probe("propagation_probe", [
        f"tables {files} frame={frame} oframe={orbit_frame} origin={origin} repr={representation} mjd={fx(T0)} "
        f"el={vec(elements)} cov={vec(np.ravel(covariance))}"])[0]
    assert not line.startswith("error"), line
    return np.array([float.fromhex(x) for x in line.split()]).reshape(6, 6)


def spd(scales, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    a = rng.normal(size=(6, 6))
    c = a @ a.T + 6 * np.eye(6)
    d = np.diag(scales)
    return d @ c @ d


def test_keplerian_covariance_is_mapped_into_the_tables(files):
    import spiceypy

    elements = apollo_elements()
    covariance = spd([1e-8, 1e-8, 1e-7, 1e-6, 1e-6, 1e-6], 3)

    def cartesian(el):
        a, e, inc, node, peri, mean = el
        return np.array(spiceypy.conics([a * (1 - e), e, inc, node, peri, mean, 0.0, GM_SUN], 0.0))

    jacobian = np.zeros((6, 6))
    for k in range(6):
        h = 1e-6 * max(abs(elements[k]), 1e-2)
        up, down = list(elements), list(elements)
        up[k] += h
        down[k] -= h
        jacobian[:, k] = (cartesian(up) - cartesian(down)) / (2 * h)
    want = jacobian @ covariance @ jacobian.T
    got = table_covariance(files, elements, covariance, representation=1, orbit_frame=1)
    error = np.linalg.norm(got - want) / np.linalg.norm(want)
    print(f"Keplerian covariance in the tables against conics' Jacobian: {error:.2e} (Frobenius, relative)")
    assert error < 1e-6


def test_icrf_covariance_is_rotated_into_the_output_frame(files):
    state = ICRF_TO_ECLIPTIC.T @ heliocentric_position(), ICRF_TO_ECLIPTIC.T @ np.array([0.0, 0.017, 0.001])
    covariance = spd([1e-8, 2e-8, 3e-8, 1e-10, 2e-10, 3e-10], 5)
    rotation = np.kron(np.eye(2), ICRF_TO_ECLIPTIC)
    want = rotation @ covariance @ rotation.T
    got = table_covariance(files, np.concatenate(state), covariance, representation=0, orbit_frame=0)
    assert np.max(np.abs(got - want)) <= 1e-15 * np.max(np.abs(want))
    # In the output frame already: unchanged.
    same = table_covariance(files, np.concatenate(state), covariance, representation=0, orbit_frame=1)
    assert np.array_equal(same, covariance)


def heliocentric_position() -> np.ndarray:
    return np.array([1.1, 0.3, 0.05])


def test_a_sun_centred_encounter_is_recentred_on_the_barycentre(files):
    mjds = [T0 + 0.25 * k for k in range(5)]
    xs = [1e-3 * (k + 1) for k in range(5)]

    def run(recenter: int):
        line = run_probe("propagation_probe", [f"encounter {files} frame=1 origin=10 recenter={recenter} "
                                               f"mjds={vec(mjds)} x={vec(xs)}"])[0]
        assert not line.startswith("error"), line
        w = line.split()
        rows = [(int(w[7 * k]), np.array([float.fromhex(x) for x in w[7 * k + 1:7 * k + 7]])) for k in range(5)]
        return rows, w[-3], w[-1]

    rows, tables_origin, record_origin = run(1)
    for (origin, state), t, x in zip(rows, mjds, xs):
        want = jpl_barycentric(10, t) + np.array([x, 0, 0, 0, 1e-3, 0])
        assert origin == 0
        assert np.max(np.abs(state - want)) < 1e-13
    assert tables_origin == "0" and record_origin == "10"
    rows, tables_origin, record_origin = run(0)
    assert all(origin == 10 for origin, _ in rows)
    assert np.array_equal(rows[2][1], np.array([xs[2], 0, 0, 0, 1e-3, 0]))
    assert tables_origin == "10" and record_origin == "10"


def impactor_start(files, t_impact: float, t0: float) -> np.ndarray:
    earth = jpl_barycentric(399, t_impact)
    radial = earth[:3] / np.linalg.norm(earth[:3])
    speed = 15.0 * 86400.0 / AU_KM
    on_surface = earth + np.concatenate([radial * 6378.0 / AU_KM, -radial * speed])
    return propagate(files, [orbit("I", on_surface, mjd=t_impact)], [t0])["rows"][0]["state"]


def test_three_plain_orbits_end_to_end(files):
    t0 = ENCOUNTER - 10.0
    first = impactor_start(files, ENCOUNTER, t0)
    second = impactor_start(files, ENCOUNTER + 2.0, t0)
    orbits = [orbit("A", apollo_barycentric(), mjd=T0), orbit("I1", first, mjd=t0), orbit("I2", second, mjd=t0)]
    epochs = [t0 + 1.0, t0 + 3.0, t0 + 5.0, t0 + 7.0]
    out = propagate(files, orbits, epochs, extra="dense=1 stop=0,399")
    assert [r["id"] for r in out["rows"]] == ["A"] * 4 + ["I1"] * 4 + ["I2"] * 4
    assert out["diagnostics"] == 3 and out["tables"] == 0
    assert out["stop"] is None  # no target reaches an impact
    late = [t0 + 1.0, ENCOUNTER + 0.5, ENCOUNTER + 3.0, t0 + 7.0]
    out = propagate(files, orbits[1:] + orbits[:1], late, extra="dense=1 stop=0,399")
    assert out["stop"][0] == IMPACT and abs(out["stop"][1] - ENCOUNTER) < 1e-5
    solo = propagate(files, orbits[1:2], late, extra="dense=1 stop=0,399")
    assert out["dense"] == solo["dense"] > 0
    assert [r["id"] for r in out["rows"]][:2] == ["I1", "I1"]
