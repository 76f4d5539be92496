"""`vornalis_propagate` through ctypes on DE421, against the C++ propagation
entry (`propagation_probe`) on the same inputs, bit for bit; and the degrees of
the C records against CSPICE's two-body conics.

The settings record's conversion, the events table from hand-built core
records, the refusals and the per-orbit sensitivity tables are tested in C++
(c_interface/tests/propagation_*_test.cpp).
"""

from __future__ import annotations

import ctypes
import math

import numpy as np
import pytest

import vornalis_ctypes as vc
from first_order_probe import answer, request
from references import DE421_GM_SUN, de421_path, run_probe, write_text_pck
from test_propagation import ENCOUNTER, T0, apollo_barycentric, apollo_elements, earth_pass_start, orbit

NAN = float("nan")
DEG_TO_RAD = 0.017453292519943295  # the engine's factor, so that the probe gets the same radians
AU_KM = 149597870.7


@pytest.fixture(scope="module")
def lib():
    return vc.load()


@pytest.fixture(scope="module")
def tpc(tmp_path_factory):
    return write_text_pck(tmp_path_factory.mktemp("gm") / "gm.tpc", sun_gm=DE421_GM_SUN)


@pytest.fixture(scope="module")
def files(tpc) -> str:
    return f"spk={de421_path()} tpc={tpc}"


@pytest.fixture(scope="module")
def context(lib, tpc):
    ctx = lib.vornalis_context_new_minimal(str(de421_path()).encode(), str(tpc).encode())
    assert ctx, vc.last_error()
    yield ctx
    lib.vornalis_context_free(ctx)


# The basic tier: the minimal context holds no gravity field, which the
# standard tier asks for (the probe registers built-in zonals of its own).
TIER = 1


def probe_propagate(files: str, orbits: list[dict], epochs, method: int = 0) -> dict:
    line = request(files, orbits, epochs, f"detail=1 method={method}").replace("tier=2", f"tier={TIER}")
    return answer(run_probe("propagation_probe", [line], timeout=600)[0])


def settings(**fields) -> vc.VornalisPropagationSettings:
    """Basic tier, first order, ecliptic output; steps and thresholds unset."""
    s = vc.VornalisPropagationSettings()
    s.force_model = TIER
    s.frame = 1
    s.dt_initial = s.dt_min = NAN
    s.sensitivity_threshold = s.lyapunov_threshold = s.nonlinearity_threshold = NAN
    for name, value in fields.items():
        setattr(s, name, value)
    return s


ANGLES = {0: (), 1: (2, 3, 4, 5), 2: (2, 3, 4)}


def c_orbit(o: dict) -> vc.VornalisOrbit:
    """o: id, state (degrees for angles), repr, origin, mjd, cov (optional, same units)."""
    r = vc.VornalisOrbit()
    r.state.epoch_mjd_tdb = o["mjd"]
    r.state.elements[:] = list(o["state"])
    r.state.representation = o["repr"]
    r.state.frame = 1
    r.state.origin = o["origin"]
    if o.get("cov") is not None:
        r.state.covariance[:] = list(np.asarray(o["cov"], dtype=float).ravel())
        r.state.has_covariance = 1
    r.orbit_id = o["id"].encode()
    r.non_grav_dt = NAN
    r.phot_system = -1
    r.h_mag = NAN
    return r


def in_radians(o: dict) -> dict:
    """The probe's orbit: the engine's degree-to-radian step done here."""
    s = np.ones(6)
    for k in ANGLES[o["repr"]]:
        s[k] = DEG_TO_RAD
    out = dict(o)
    out["state"] = [v * f if f != 1.0 else v for v, f in zip(o["state"], s)]
    if o.get("cov") is not None:
        c = np.asarray(o["cov"], dtype=float).reshape(6, 6)
        out["cov"] = np.array([[s[j] * s[k] * c[j, k] for k in range(6)] for j in range(6)])
    return out


class Propagated:
    def __init__(self, lib, result: vc.VornalisPropagationResult):
        self.lib, self.r = lib, result

    def __enter__(self):
        return self.r

    def __exit__(self, *exc):
        self.lib.vornalis_propagation_result_free(ctypes.byref(self.r))


def c_propagate(lib, context, orbits: list[dict], epochs, s) -> Propagated:
    records = (vc.VornalisOrbit * max(len(orbits), 1))(*[c_orbit(o) for o in orbits])
    times = (ctypes.c_double * len(epochs))(*epochs)
    result = vc.VornalisPropagationResult()
    code = lib.vornalis_propagate(context, records, len(orbits), times, len(epochs), ctypes.byref(s),
                                  ctypes.byref(result))
    assert code == vc.OK, vc.last_error()
    return Propagated(lib, result)


def hexes(values) -> list[str]:
    return [float(v).hex() for v in values]


def compare_with_probe(r: vc.VornalisPropagationResult, want: dict, epochs) -> None:
    rows = want["rows"]
    assert r.n_states == len(rows)
    for k, row in enumerate(rows):
        s = r.states[k]
        assert ctypes.string_at(r.object_ids[k]).decode() == row["id"]
        assert float(s.epoch_mjd_tdb).hex() == float(row["t"]).hex()
        assert hexes([s.x, s.y, s.z, s.vx, s.vy, s.vz]) == hexes(row["state"]), k
        assert (s.origin, s.frame) == (row["origin"], row["frame"])
        assert s.has_covariance == (row["cov"] is not None), k
        if row["cov"] is not None:
            assert hexes(s.covariance) == hexes(row["cov"].ravel()), k
        # Rows of an orbit without a covariance carry no information: no chain.
        if s.has_stm:
            assert hexes(s.stm) == hexes(row["stm"].ravel()), k
        else:
            assert not np.any(row["stm"]), k
        assert s.has_stt == (row.get("stt") is not None), k
        if s.has_stt:
            assert hexes(s.stt) == hexes(row["stt"].ravel()), k
    kinds = want["detail"]["kinds"]  # those of the first chain, the first orbit's here
    assert [r.states[k].resolved_kind for k in range(len(kinds))] == kinds
    names = [ctypes.string_at(r.events[i].event_type).decode() for i in range(r.n_events)]
    periapses = [(r.events[i].epoch_mjd_tdb, r.events[i].body_naif_id) for i in range(r.n_events)
                 if names[i] == "periapsis"]
    assert periapses == [(t, body) for kind, t, body in want["events"] if kind == 2]


def apollo_orbits(representation: int) -> list[dict]:
    """The Apollo orbit and a neighbour, about the Sun, in one representation (angles in
    degrees); the first with a covariance."""
    a, e, inc, node, peri, mean = apollo_elements()
    deg = math.degrees
    if representation == 0:
        state = apollo_barycentric()
        other = state + np.array([1e-3, 0, 0, 0, 1e-5, 0])
        cov = np.diag([1e-12] * 3 + [1e-16] * 3)
        return [orbit("cart-cov", state) | {"cov": cov}, orbit("cart", other)]
    if representation == 1:
        els = [a, e, deg(inc), deg(node), deg(peri), deg(mean)]
        cov = np.diag([1e-10, 1e-10, 1e-8, 1e-8, 1e-8, 1e-8])
    else:
        n = math.sqrt(DE421_GM_SUN * 86400.0**2 / AU_KM**3 / a**3)
        els = [a * (1 - e), e, deg(inc), deg(node), deg(peri), T0 - mean / n]
        cov = np.diag([1e-10, 1e-10, 1e-8, 1e-8, 1e-8, 1e-6])
    other = list(els)
    other[1] += 0.01
    return [orbit("el-cov", els, origin=10, representation=representation) | {"cov": cov},
            orbit("el", other, origin=10, representation=representation)]


@pytest.mark.parametrize("method", [0, 1], ids=["first-order", "second-order"])
@pytest.mark.parametrize("representation", [0, 1, 2], ids=["cartesian", "keplerian", "cometary"])
def test_batches_equal_the_core_entry(lib, context, files, representation, method):
    orbits = apollo_orbits(representation)
    epochs = [T0 + 30.0, T0 - 20.0, T0 + 200.0]
    want = probe_propagate(files, [in_radians(o) for o in orbits], epochs, method)
    with c_propagate(lib, context, orbits, epochs, settings(uncertainty_method=method)) as r:
        compare_with_probe(r, want, epochs)
        assert r.states[0].has_stm == 1
        assert r.states[0].has_stt == method


def test_an_earth_encounter_equals_the_core_entry(lib, context, files):
    start = earth_pass_start(files)
    orbits = [orbit("P", start, mjd=ENCOUNTER - 30.0) | {"cov": np.diag([1e-14] * 3 + [1e-18] * 3)}]
    epochs = [ENCOUNTER + 30.0, ENCOUNTER - 1.0]
    want = probe_propagate(files, orbits, epochs, method=1)
    one = settings(num_threads=1, uncertainty_method=1)
    with c_propagate(lib, context, orbits, epochs, one) as r:
        compare_with_probe(r, want, epochs)
        names = [ctypes.string_at(r.events[i].event_type).decode() for i in range(r.n_events)]
        assert "periapsis" in names
        i = names.index("periapsis")
        assert ctypes.string_at(r.events[i].body) == b"Earth"
        assert abs(r.events[i].distance_au - 4e-4) < 1e-10
        single = ctypes.string_at(r.states, r.n_states * ctypes.sizeof(vc.VornalisPropagatedState))
    # Two orbits at 8 threads: the first orbit's bytes as alone at 1 thread.
    twice = orbits + [orbits[0] | {"id": "Q"}]
    with c_propagate(lib, context, twice, epochs, settings(num_threads=8, uncertainty_method=1)) as r:
        size = len(epochs) * ctypes.sizeof(vc.VornalisPropagatedState)
        assert ctypes.string_at(r.states, size) == single
        assert ctypes.string_at(ctypes.addressof(r.states.contents) + size, size) == single


def test_degrees_at_the_boundary_against_conics(lib, context):
    """A Keplerian orbit (degrees) and the same orbit as a Cartesian state from
    CSPICE's conics, with the context's solar GM, 100 days on."""
    spiceypy = pytest.importorskip("spiceypy")
    a, e, inc, node, peri, mean = apollo_elements()
    gm_km = DE421_GM_SUN
    et = (T0 - 51544.5) * 86400.0
    km = np.array(spiceypy.conics([a * (1 - e) * AU_KM, e, inc, node, peri, mean, et, gm_km], et))
    cartesian = np.concatenate([km[:3] / AU_KM, km[3:] * 86400.0 / AU_KM])
    keplerian = [a, e, math.degrees(inc), math.degrees(node), math.degrees(peri), math.degrees(mean)]
    epochs = [T0 + 100.0]
    with c_propagate(lib, context, [orbit("k", keplerian, origin=10, representation=1)], epochs, settings()) as rk, \
            c_propagate(lib, context, [orbit("c", cartesian, origin=10)], epochs, settings()) as rc:
        pk = np.array([rk.states[0].x, rk.states[0].y, rk.states[0].z])
        pc = np.array([rc.states[0].x, rc.states[0].y, rc.states[0].z])
        print(f"Keplerian (degrees) against conics after 100 days: {np.max(np.abs(pk - pc)):.1e} AU")
        assert np.max(np.abs(pk - pc)) < 1e-11
