"""Small-Body Database orbits.

The export runs in this process through ctypes on cache directories seeded by
the query probe (its own requests go to the refusing proxy recorder); the
requests, the service's refusals, the cache's rule (an answer is stored only
once its orbit was read) and the orbits as the core holds them go through the
probe against the local server. Answers are shaped like the service's: numbers
as strings with full precision, the covariance in the service's order (e, q,
tp, node, peri, i; angles in degrees) and exponent form.
"""

from __future__ import annotations

import ctypes
import json
import math
from ctypes import c_char_p
from pathlib import Path
from urllib.parse import parse_qsl

import numpy as np
import pytest

import vornalis_ctypes as vc
from local_archive import LocalArchive, Route, query_env, run_query_probe
from references import de421_path, write_text_pck
from test_horizons_query import recorder_env, seed  # noqa: F401 (a fixture)
from test_transform_coordinates import MU_SUN

D = 0.017453292519943295
SOURCE = [1, 0, 5, 3, 4, 2]  # service index of each state index (q, e, i, node, peri, tp)
SCALE = np.array([1.0, 1.0, D, D, D, 1.0])
PREFIX = "SBDB query failed: "

# (q, e, i, om, w, tp as JD), epoch as JD
ELLIPTIC = dict(q=0.9833491045710328, e=0.1914204123478956, i=3.331353915735128, om=204.4460289347361,
                w=126.6728232126354, tp=2459914.217093127)
HYPERBOLIC = dict(q=0.2558449205124391, e=1.201133796099054, i=122.7417062847286, om=24.59690955523242,
                  w=241.8105360304898, tp=2458006.007321375)
EPOCH = "2460000.5"


def text(v: float | str) -> str:
    return v if isinstance(v, str) else repr(float(v))


def answer(fullname="  2019 AB \t", orbit_id: str | None = "JPL 12", epoch=EPOCH, elements=ELLIPTIC,
           cov: np.ndarray | None = None, numbers=False, model_pars=None, phys_par=None, drop=()) -> dict:
    """An answer as the service gives it; `cov` in the service's order, written in exponent form
    (or as JSON numbers); element names in `drop` are left out."""
    orbit: dict = {"epoch": epoch, "source": "JPL", "soln_date": "2024-01-01 00:00:00",
                   "elements": [{"name": k, "value": text(v), "sigma": "1.0E-8", "label": k, "units": None}
                                for k, v in elements.items() if k not in drop]}
    if orbit_id is not None:
        orbit["orbit_id"] = orbit_id
    if cov is not None:
        rows = [[float(x) if numbers else f"{x:.16e}" for x in row] for row in cov]
        orbit["covariance"] = {"labels": ["e", "q", "tp", "node", "peri", "i"] + ["A1", "A2", "A3"][:len(cov) - 6],
                               "data": rows, "epoch": epoch}
    if model_pars is not None:
        orbit["model_pars"] = model_pars
    body: dict = {"signature": {"source": "NASA/JPL SBDB API", "version": "1.3"},
                  "object": {"fullname": fullname, "des": "2019 AB", "kind": "an"}, "orbit": orbit}
    if phys_par is not None:
        body["phys_par"] = [{"name": k, "value": v, "sigma": None} for k, v in phys_par.items()]
    return body


def random_spd(n: int, seed_value: int) -> np.ndarray:
    rng = np.random.default_rng(seed_value)
    a = rng.normal(size=(n, n)) * np.logspace(-9, -5, n)
    return a @ a.T + np.diag(np.full(n, 1e-14))


def key(name: str) -> str:
    return f"sbdb|{name}"


class Batch:
    """A copy of the export's C batch, freed at once."""

    def __init__(self, code: int, out: vc.VornalisOrbitBatch):
        lib = vc.load()
        self.code = code
        self.orbits = [vc.VornalisOrbit.from_buffer_copy(out.orbits[i]) for i in range(out.count)]
        self.ids = [ctypes.string_at(out.orbit_ids[i]).decode() for i in range(out.count)]
        self.object_ids = [None if not out.object_ids[i] else ctypes.string_at(out.object_ids[i]).decode()
                           for i in range(out.count)]
        if code == 0:
            lib.vornalis_orbits_batch_free(ctypes.byref(out))
            lib.vornalis_orbits_batch_free(ctypes.byref(out))  # a second call does nothing
            assert out.count == 0 and not out.orbits


def query(ids: list[bytes | None], cache_dir: str | bytes | None) -> Batch:
    lib = vc.load()
    arr = (c_char_p * max(len(ids), 1))(*ids)
    out = vc.VornalisOrbitBatch()
    out.count = 0
    if isinstance(cache_dir, str):
        cache_dir = cache_dir.encode()
    return Batch(lib.vornalis_query_sbdb(arr, len(ids), cache_dir, ctypes.byref(out)), out)


def fetch_core(directory: Path, ids: list[str], env) -> dict:
    """The orbits of `fetch_sbdb_orbits` as the core holds them (radians, MJD)."""
    [got] = run_query_probe([{"op": "sbdb", "dir": str(directory), "ids": ids}], env)
    return got


def ulps(got: np.ndarray, want: np.ndarray) -> float:
    return float(np.max(np.abs(got - want) / np.spacing(np.abs(want))))


# ---- covariance ----------------------------------------------------------------------------------------------


def test_covariance_is_reordered_to_the_state_and_its_units(tmp_path, recorder_env):
    source = random_spd(6, 11)
    want_deg = source[np.ix_(SOURCE, SOURCE)]
    want_rad = want_deg * np.outer(SCALE, SCALE)
    seed(tmp_path, {key("strings"): answer(cov=source), key("numbers"): answer(cov=source, numbers=True)},
         recorder_env)
    for name in ("strings", "numbers"):
        got = query([name.encode()], str(tmp_path))
        assert got.code == 0, vc.last_error()
        state = got.orbits[0].state
        assert state.has_covariance == 1
        assert ulps(np.array(state.covariance[:]).reshape(6, 6), want_deg) <= 4
    core = fetch_core(tmp_path, ["strings", "numbers"], query_env(recorder_env))["ok"]
    for orbit in core:
        got = np.array(orbit["covariance"]).reshape(6, 6)
        np.testing.assert_allclose(got, want_rad, rtol=1e-15, atol=0)
        assert orbit["non_grav"] is None
    assert core[0]["covariance"] == core[1]["covariance"]
    assert recorder_env.take() == []


def a_pars(n=(1, 2, 3), sigmas=("1.5e-9", "2.5e-10", None), extra=()) -> list[dict]:
    pars = []
    for name, value, k, sigma in zip(("A1", "A2", "A3"), ("1.1e-8", "-2.2e-10", "3.3e-11"), n, sigmas):
        entry = {"name": name, "value": value, "sigma": sigma}
        if k is not None:
            entry["n"] = k
        pars.append(entry)
    return pars + list(extra)


def test_the_a1_a3_block_from_the_rows_or_the_sigmas(tmp_path, recorder_env):
    full = random_spd(9, 5)
    seed(tmp_path, {key("9x9"): answer(cov=full, model_pars=a_pars()),
                    key("sigmas"): answer(model_pars=a_pars()),
                    key("no sigma"): answer(model_pars=a_pars(sigmas=(None, "x", None))),
                    key("n float"): answer(cov=random_spd(6, 1), model_pars=a_pars(n=(1.0, 0, -1)))},
         recorder_env)
    got = fetch_core(tmp_path, ["9x9", "sigmas", "no sigma", "n float"], query_env(recorder_env))["ok"]
    nine, sigmas, none, floats = got
    np.testing.assert_allclose(np.array(nine["covariance"]).reshape(6, 6),
                               full[np.ix_(SOURCE, SOURCE)] * np.outer(SCALE, SCALE), rtol=1e-15, atol=0)
    assert nine["non_grav"]["covariance"] == full[6:, 6:].ravel().tolist()
    assert sigmas["non_grav"]["covariance"] == [1.5e-9 ** 2, 0, 0, 0, 2.5e-10 ** 2, 0, 0, 0, 0]
    assert none["non_grav"]["covariance"] is None
    # No positive integer "n": the sigmas, of which A1 and A2 have one.
    assert floats["non_grav"]["covariance"] == [1.5e-9 ** 2, 0, 0, 0, 2.5e-10 ** 2, 0, 0, 0, 0]
    # The C record carries no A1..A3 covariance.
    c = query([b"9x9"], str(tmp_path))
    assert c.code == 0 and c.orbits[0].has_non_grav_cov == 0
    assert recorder_env.take() == []


# ---- elements end to end ----------------------------------------------------------------------------------------


def kepler_state(el: dict, epoch_jd: float, mu: float) -> np.ndarray:
    """Heliocentric ecliptic position and velocity of cometary elements (degrees, JD) at the epoch."""
    q, e = el["q"], el["e"]
    i, om, w = (math.radians(el[k]) for k in ("i", "om", "w"))
    dt = epoch_jd - el["tp"]
    if e < 1:
        a = q / (1 - e)
        n = math.sqrt(mu / a**3)
        m = n * dt
        big_e = m
        for _ in range(100):
            big_e -= (big_e - e * math.sin(big_e) - m) / (1 - e * math.cos(big_e))
        rate = n / (1 - e * math.cos(big_e))
        b = a * math.sqrt(1 - e * e)
        p = np.array([a * (math.cos(big_e) - e), b * math.sin(big_e), 0.0])
        v = np.array([-a * math.sin(big_e) * rate, b * math.cos(big_e) * rate, 0.0])
    else:
        a = q / (e - 1)
        n = math.sqrt(mu / a**3)
        m = n * dt
        h = math.asinh(m / e)
        for _ in range(100):
            h -= (e * math.sinh(h) - h - m) / (e * math.cosh(h) - 1)
        rate = n / (e * math.cosh(h) - 1)
        b = a * math.sqrt(e * e - 1)
        p = np.array([a * (e - math.cosh(h)), b * math.sinh(h), 0.0])
        v = np.array([-a * math.sinh(h) * rate, b * math.cosh(h) * rate, 0.0])

    def rz(t):
        return np.array([[math.cos(t), -math.sin(t), 0], [math.sin(t), math.cos(t), 0], [0, 0, 1]])

    def rx(t):
        return np.array([[1, 0, 0], [0, math.cos(t), -math.sin(t)], [0, math.sin(t), math.cos(t)]])

    r = rz(om) @ rx(i) @ rz(w)
    return np.concatenate([r @ p, r @ v])


@pytest.fixture(scope="module")
def context(tmp_path_factory):
    lib = vc.load()
    gm = write_text_pck(tmp_path_factory.mktemp("sbdb") / "gm.tpc")
    ctx = lib.vornalis_context_new_minimal(str(de421_path()).encode(), str(gm).encode())
    assert ctx, vc.last_error()
    yield ctx
    lib.vornalis_context_free(ctx)


@pytest.mark.parametrize("elements", [ELLIPTIC, HYPERBOLIC], ids=["elliptic", "hyperbolic"])
def test_elements_give_the_keplerian_state(tmp_path, recorder_env, context, elements):
    shuffled = dict(reversed(list(elements.items())))  # the names, not their order, pick the elements
    seed(tmp_path, {key("x"): answer(elements=shuffled)}, recorder_env)
    got = query([b"x"], str(tmp_path))
    assert got.code == 0, vc.last_error()
    state = got.orbits[0].state
    assert (state.representation, state.frame, state.origin) == (2, 1, 10)
    assert state.epoch_mjd_tdb == float(EPOCH) - 2400000.5
    out = vc.VornalisCoordinateState()
    lib = vc.load()
    assert lib.vornalis_transform_coordinates(context, ctypes.byref(state), 0, 1, 10, ctypes.byref(out)) == 0, \
        vc.last_error()
    want = kepler_state(elements, float(EPOCH), MU_SUN)
    got_state = np.array(out.elements[:])
    assert np.max(np.abs(got_state[:3] - want[:3])) < 1e-12
    assert np.max(np.abs(got_state[3:] - want[3:])) < 1e-14
    assert recorder_env.take() == []


# ---- model and photometry ---------------------------------------------------------------------------------------

STANDARD = (0.1113, 2.808, 2.15, 5.093, 4.6142)


def pars(**values) -> list[dict]:
    return [{"name": k, "value": v, "sigma": None} for k, v in values.items()]


NAN = float("nan")
# (id, model_pars, (a1, a2, a3), law, dt)
MODELS = [
    ("A1 A2", pars(A1="1.5e-9", A2="-2.5e-10"), (1.5e-9, -2.5e-10, 0.0), STANDARD, NAN),
    ("NM 2", pars(A1="1e-9", NM="2"), (1e-9, 0.0, 0.0), (1.0, 1.0, 2.0, 0.0, 0.0), NAN),
    ("NM 2 NK 0", pars(A2="1e-9", NM="2.0", NK="0"), (0.0, 1e-9, 0.0), (1.0, 1.0, 2.0, 0.0, 0.0), NAN),
    ("all five", pars(A1="1e-9", ALN="0.04", R0="10", NM="2.1", NN="5.1", NK="4.6", DT="12.5"),
     (1e-9, 0.0, 0.0), (0.04, 10.0, 2.1, 5.1, 4.6), 12.5),
    ("four of five", pars(A3="1e-9", ALN="0.04", R0="10", NM="2.1", NN="5.1"), (0.0, 0.0, 1e-9), STANDARD, NAN),
    ("unreadable A1", pars(A1="n/a", DT="x"), (0.0, 0.0, 0.0), STANDARD, NAN),
    ("numbers", [{"name": "A1", "value": 2e-9}, {"name": "DT", "value": 3}], (2e-9, 0.0, 0.0), STANDARD, 3.0),
]


def test_non_gravitational_models(tmp_path, recorder_env):
    seed(tmp_path, {key(m[0]): answer(model_pars=m[1]) for m in MODELS}, recorder_env)
    for name, _, a, law, dt in MODELS:
        got = query([name.encode()], str(tmp_path))
        assert got.code == 0, vc.last_error()
        r = got.orbits[0]
        assert (r.a1, r.a2, r.a3) == a, name
        assert (r.ng_alpha, r.ng_r0, r.ng_m, r.ng_n, r.ng_k) == law, name
        assert (math.isnan(r.non_grav_dt) and math.isnan(dt)) or r.non_grav_dt == dt, name
    # No A1..A3 (or an empty list): no model, the record's zeros and NaN.
    seed(tmp_path, {key("none"): answer(model_pars=pars(DT="1", NM="2")), key("empty"): answer(model_pars=[])},
         recorder_env)
    for name in (b"none", b"empty"):
        r = query([name], str(tmp_path)).orbits[0]
        assert (r.a1, r.a2, r.a3, r.ng_alpha, r.ng_r0, r.ng_m, r.ng_n, r.ng_k) == (0.0,) * 8
        assert math.isnan(r.non_grav_dt)
    assert recorder_env.take() == []


# (id, phys_par, (phot_system, h, slope1, slope2)); system -1 with NaN when there is none
PHOTOMETRY = [
    ("H G", {"H": "15.3", "G": "0.24"}, (0, 15.3, 0.24, 0.0)),
    ("H", {"H": "15.3"}, (0, 15.3, 0.15, 0.0)),
    ("H G_1", {"H": "15.3", "G_1": "0.3"}, (0, 15.3, 0.15, 0.0)),
    ("H G_1 G", {"H": "15.3", "G_1": "0.3", "G": "0.1"}, (0, 15.3, 0.1, 0.0)),
    ("H G_1 G_2", {"H": "15.3", "G_1": "0.3", "G_2": "0.4", "G": "0.1"}, (1, 15.3, 0.3, 0.4)),
    ("H G_12", {"H": "15.3", "G_12": "0.6", "G": "0.1"}, (2, 15.3, 0.6, 0.0)),
    ("no H", {"G": "0.1", "H": "bright"}, (-1, NAN, NAN, NAN)),
]


def test_photometry(tmp_path, recorder_env):
    seed(tmp_path, {key(p[0]): answer(phys_par=p[1]) for p in PHOTOMETRY} | {key("absent"): answer()}, recorder_env)
    got = query([p[0].encode() for p in PHOTOMETRY] + [b"absent"], str(tmp_path))
    assert got.code == 0, vc.last_error()
    for (name, _, want), r in zip(PHOTOMETRY + [("absent", None, (-1, NAN, NAN, NAN))], got.orbits):
        values = (r.phot_system, r.h_mag, r.slope1, r.slope2)
        assert values[0] == want[0], name
        if want[0] >= 0:
            assert values == want, name
        else:
            assert math.isnan(r.h_mag), name
    assert recorder_env.take() == []


# ---- identifiers and failures -----------------------------------------------------------------------------------

# (id, answer, orbit id, object id)
IDENTIFIERS = [
    ("trimmed", answer(fullname="\u00a0 433 Eros (A898 PA)\u2003", orbit_id=" 659 "), "433 Eros (A898 PA)#659",
     "433 Eros (A898 PA)"),
    ("no orbit_id", answer(orbit_id=None), "2019 AB#0", "2019 AB"),
    ("numeric orbit_id", answer(orbit_id=7), "2019 AB#0", "2019 AB"),
    ("epoch number", answer(epoch=2460000.5), "2019 AB#JPL 12", "2019 AB"),
]


def test_identifiers(tmp_path, recorder_env):
    seed(tmp_path, {key(i[0]): i[1] for i in IDENTIFIERS}, recorder_env)
    got = query([i[0].encode() for i in IDENTIFIERS], str(tmp_path))
    assert got.code == 0, vc.last_error()
    assert got.ids == [i[2] for i in IDENTIFIERS]
    assert got.object_ids == [i[3] for i in IDENTIFIERS]
    assert [r.state.epoch_mjd_tdb for r in got.orbits] == [60000.0] * len(IDENTIFIERS)
    assert all(not r.orbit_id and not r.object_id for r in got.orbits)
    assert recorder_env.take() == []


def with_orbit(**changes) -> dict:
    body = answer()
    body["orbit"].update(changes)
    return body


FAILURES = [
    ("no object", {"orbit": answer()["orbit"]}, "sbdb: missing field 'object.fullname'"),
    ("fullname number", answer(fullname=5), "sbdb: missing field 'object.fullname'"),
    ("array body", [answer()], "sbdb: missing field 'object.fullname'"),
    ("epoch null", answer(epoch=None), "sbdb: missing field 'orbit.epoch'"),
    ("epoch text", answer(epoch="J2000"), "sbdb: missing field 'orbit.epoch'"),
    ("no elements", with_orbit(elements={"q": "1"}), "sbdb: missing field 'orbit.elements'"),
    *[(f"no {k}", answer(drop=(k,)), f"sbdb: missing field 'element {k}'") for k in ("q", "e", "i", "om", "w", "tp")],
    ("element unreadable", answer(elements=ELLIPTIC | {"w": "12..5"}), "sbdb: missing field 'element w'"),
    ("null in a row", with_orbit(covariance={"data": [["1"] * 6] * 5 + [["1"] * 5 + [None]]}),
     "sbdb: missing field 'covariance.data value'"),
    ("row not an array", with_orbit(covariance={"data": [["1"] * 6] * 5 + ["1"]}),
     "sbdb: missing field 'covariance.data row'"),
    ("five rows", with_orbit(covariance={"data": [["1"] * 6] * 5}), "sbdb: missing field 'covariance.data row'"),
    ("short row", with_orbit(covariance={"data": [["1"] * 6] * 3 + [["1"] * 5] + [["1"] * 6] * 2}),
     "sbdb: missing field 'covariance.data row'"),
    ("row short for A3", with_orbit(covariance={"data": [["1"] * 9] * 8 + [["1"] * 8]}, model_pars=a_pars()),
     "sbdb: missing field 'covariance.data row'"),
    ("inclination inf", answer(elements=ELLIPTIC | {"i": "inf"}), "sbdb: field 'element i' is not a finite number: inf"),
    ("epoch past the double's range", answer(epoch="1e999"), "sbdb: field 'orbit.epoch' is not a finite number: inf"),
    ("covariance nan", with_orbit(covariance={"data": [["1"] * 6] * 5 + [["1"] * 5 + ["NaN"]]}),
     "sbdb: field 'covariance.data value' is not a finite number: nan"),
    ("A2 past the double's range", with_orbit(model_pars=[{"name": "A2", "value": "-1e400"}]),
     "sbdb: field 'A2' is not a finite number: -inf"),
    ("A1 sigma inf", with_orbit(model_pars=a_pars(n=(None,) * 3, sigmas=("inf", None, None))),
     "sbdb: field 'A1 sigma' is not a finite number: inf"),
    ("H nan", answer(phys_par={"H": "nan"}), "sbdb: field 'H' is not a finite number: nan"),
]


@pytest.mark.parametrize("name,body,text", FAILURES, ids=[f[0] for f in FAILURES])
def test_failures_from_the_answer(tmp_path, recorder_env, name, body, text):
    seed(tmp_path, {key("2019 AB"): body}, recorder_env)
    got = query([b"2019 AB"], str(tmp_path))
    assert (got.code, vc.last_error()) == (-2, PREFIX + text)
    assert recorder_env.take() == []


def test_an_entry_found_in_the_cache_is_read_without_the_code_check(tmp_path, recorder_env):
    seed(tmp_path, {key("2019 AB"): answer() | {"code": "300", "message": "stale"}}, recorder_env)
    got = query([b"2019 AB"], str(tmp_path))
    assert got.code == 0 and got.ids == ["2019 AB#JPL 12"]
    assert recorder_env.take() == []


def test_a_failing_second_object_leaves_out_unwritten(tmp_path, recorder_env):
    seed(tmp_path, {key("a"): answer(fullname="A"), key("b"): answer(fullname="B"),
                    key("bad"): answer(drop=("e",))}, recorder_env)
    got = query([b"a", b"b"], str(tmp_path))
    assert got.code == 0 and got.ids == ["A#JPL 12", "B#JPL 12"] and got.object_ids == ["A", "B"]
    lib = vc.load()
    out = vc.VornalisOrbitBatch()
    out.count = 77
    arr = (c_char_p * 2)(b"a", b"bad")
    assert lib.vornalis_query_sbdb(arr, 2, str(tmp_path).encode(), ctypes.byref(out)) == -2
    assert vc.last_error() == PREFIX + "sbdb: missing field 'element e'"
    assert out.count == 77 and not out.orbits and not out.orbit_ids
    assert recorder_env.take() == []


REFUSALS = [
    ([], None, "at least one object_id is required"),
    ([b"\xff", None], None, "null object_id at index 1"),
    ([b"433", b"\xff"], None, "invalid UTF-8 in object_id[1]: invalid utf-8 sequence of 1 bytes from index 0"),
    ([b"433"], b"\xfe", "invalid UTF-8 in cache_dir: invalid utf-8 sequence of 1 bytes from index 0"),
]


@pytest.mark.parametrize("ids,cache_dir,text", REFUSALS)
def test_argument_refusals_make_no_request(recorder_env, ids, cache_dir, text):
    got = query(ids, cache_dir)
    assert (got.code, vc.last_error()) == (-1, text)
    lib = vc.load()
    assert lib.vornalis_query_sbdb((c_char_p * 1)(b"433"), 1, None, None) == -1
    assert vc.last_error() == "null pointer argument"
    assert lib.vornalis_query_sbdb(None, 1, None, ctypes.byref(vc.VornalisOrbitBatch())) == -1
    assert recorder_env.take() == []


def test_without_cache_the_export_asks_the_service_once(recorder_env):
    got = query([b"433"], None)
    assert got.code == -2 and vc.last_error().startswith(PREFIX + "HTTP error: ")
    [target] = recorder_env.take()
    assert target.endswith(":443") and not target.startswith("127.")


# ---- requests, the service's refusals and the cache, against the local server -----------------------------------


@pytest.fixture
def archive():
    server = LocalArchive()
    yield server
    server.close()


def transport(archive: LocalArchive) -> dict:
    return {"op": "transport", "base": archive.base, "loopback": True, "connect_s": 5}


def sbdb(ids, directory=None) -> dict:
    return {"op": "sbdb", "dir": None if directory is None else str(directory), "ids": ids}


def test_requests_carry_the_parameters_in_order_and_answers_are_stored(archive, proxy_recorder, tmp_path):
    archive.routes["/sbdb.api"] = Route(json.dumps(answer()).encode())
    ids = ["2019 AB", "C/2020 F3 (NEOWISE)", "1P/Halley"]
    env = query_env(proxy_recorder)
    answers = run_query_probe([transport(archive), sbdb(ids, tmp_path), sbdb(ids, tmp_path)], env)
    assert answers[1] == answers[2] and len(answers[1]["ok"]) == 3
    log = archive.take_log()
    assert [r.path for r in log] == ["/sbdb.api"] * 3
    assert [parse_qsl(r.query, keep_blank_values=True) for r in log] == [
        [("sstr", i), ("cov", "mat"), ("phys-par", "true"), ("full-prec", "true")] for i in ids]
    assert "sstr=C%2F2020%20F3%20%28NEOWISE%29&" in log[1].query
    assert sorted(p.name for p in tmp_path.iterdir()) == ["sbdb_1P_Halley.json", "sbdb_2019_AB.json",
                                                          "sbdb_C_2020_F3__NEOWISE_.json"]


REFUSED = {"code": "300", "message": "specified object matched multiple records",
           "list": [{"pdes": "2019 AB", "name": None}, {"pdes": "2019 AB1", "name": None}]}
# (body, status, variant, text)
SERVICE = [
    (REFUSED, 200, "Api", 'API error: 2019 A: specified object matched multiple records (code "300")'),
    (REFUSED, 300, "Api", 'API error: 2019 A: specified object matched multiple records (code "300")'),
    ({"code": 400}, 200, "Api", "API error: 2019 A: unknown API error (code 400)"),
    ({"code": None, "message": 5}, 200, "Api", "API error: 2019 A: unknown API error (code null)"),
    (answer(drop=("tp",)), 200, "MissingField", "sbdb: missing field 'element tp'"),
    (answer(), 404, "Http", "HTTP error: http status: 404"),
]


@pytest.mark.parametrize("body,status,variant,text", SERVICE)
def test_service_refusals_are_not_stored(archive, proxy_recorder, tmp_path, body, status, variant, text):
    archive.routes["/sbdb.api"] = Route(json.dumps(body).encode(), status=status)
    answers = run_query_probe([transport(archive), sbdb(["2019 A"], tmp_path)], query_env(proxy_recorder))
    assert (answers[1]["variant"], answers[1]["err"]) == (variant, text)
    assert list(tmp_path.iterdir()) == []


def test_a_body_that_is_not_json(archive, proxy_recorder):
    archive.routes["/sbdb.api"] = Route(b"<html>")
    answers = run_query_probe([transport(archive), sbdb(["2019 A"])], query_env(proxy_recorder))
    assert answers[1]["variant"] == "Json" and answers[1]["err"].startswith("JSON error: syntax error")


def test_an_unusable_answer_is_asked_again_and_a_later_good_one_is_kept(archive, proxy_recorder, tmp_path):
    env = query_env(proxy_recorder)
    archive.routes["/sbdb.api"] = Route(json.dumps(answer(fullname=None)).encode())
    first = run_query_probe([transport(archive), sbdb(["2019 AB"], tmp_path)], env)
    assert first[1]["err"] == "sbdb: missing field 'object.fullname'"
    archive.routes["/sbdb.api"] = Route(json.dumps(answer()).encode())
    second = run_query_probe([transport(archive), sbdb(["2019 AB"], tmp_path), sbdb(["2019 AB"], tmp_path)], env)
    assert second[1] == second[2] and second[1]["ok"][0]["id"] == "2019 AB#JPL 12"
    assert len(archive.take_log()) == 2


def test_eight_threads_share_one_cache_directory(archive, proxy_recorder, tmp_path):
    archive.routes["/sbdb.api"] = Route(json.dumps(answer()).encode())
    jobs = [[f"2024 T{t}a", f"2024 T{t}b"] for t in range(8)]
    [_, got] = run_query_probe([transport(archive),
                                {"op": "sbdb_threads", "dir": str(tmp_path), "jobs": jobs, "rounds": 2}],
                               query_env(proxy_recorder))
    assert got["ok"] == [[["2019 AB#JPL 12"] * 2] * 2] * 8
    sent = sorted(dict(parse_qsl(r.query))["sstr"] for r in archive.take_log())
    assert sent == sorted(i for job in jobs for i in job)
