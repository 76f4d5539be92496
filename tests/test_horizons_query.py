"""Horizons observer ephemerides and state vectors.

The export runs in this process through ctypes on cache directories seeded by
the query probe; the requests, the service's failures and the cache's rule
(only answers read without failure are stored) go through the probe against
the local server. The observer rows carry a real geometry, the Mars
barycentre seen from the geocentre by CSPICE on DE421, printed as the service
prints it; the state vector is a DE421 state from jplephem.
"""

from __future__ import annotations

import ctypes
import json
import math
import os
from ctypes import POINTER, c_char_p, c_double
from pathlib import Path
from urllib.parse import parse_qsl

import numpy as np
import pytest
import spiceypy as sp

import vornalis_ctypes as vc
from local_archive import LocalArchive, Route, query_env, run_query_probe
from references import de421_path

AU_KM = 149597870.7
C_KM_S = 299792.458
ARCSEC_PER_RAD = 180.0 / math.pi * 3600.0
HEADER = "Target body name: 433 Eros (A898 PA)   {source: JPL#659}"
EPOCHS = [60000.0, 60000.5]
TLIST = "2460000.5000000000,2460001.0000000000"


@pytest.fixture(scope="module")
def kernel():
    sp.furnsh(str(de421_path()))
    yield
    sp.kclear()


def geometry_row(jd: float) -> str:
    """One table line, Mars barycentre from the geocentre at the JD, printed
    with the service's columns and precisions."""
    et = (jd - 2451545.0) * 86400.0
    st, _ = sp.spkgeo(4, et, "J2000", 399)
    sun, _ = sp.spkgeo(10, et, "J2000", 399)
    p, v = np.array(st[:3]), np.array(st[3:])
    x, y, z = p
    rho = np.linalg.norm(p)
    rxy2 = x * x + y * y
    ra = math.atan2(y, x) % (2 * math.pi)
    dec = math.asin(z / rho)
    ra_dot = (x * v[1] - y * v[0]) / rxy2
    dec_dot = (v[2] * rxy2 - z * (x * v[0] + y * v[1])) / (rho * rho * math.sqrt(rxy2))
    to_sun = np.array(sun[:3])
    helio = np.linalg.norm(p - to_sun)
    sot = math.degrees(math.acos(np.dot(p, to_sun) / (rho * np.linalg.norm(to_sun))))
    sto = math.degrees(math.acos(np.dot(-p, to_sun - p) / (rho * helio)))
    fields = [f"{jd:.9f}", "", "", f"{math.degrees(ra):.9f}", f"{math.degrees(dec):.9f}",
              f"{ra_dot * math.cos(dec) * ARCSEC_PER_RAD * 3600:.6f}", f"{dec_dot * ARCSEC_PER_RAD * 3600:.6f}",
              "-1.234", "4.567", f"{helio / AU_KM:.16f}", f"{0.5:.7f}", f"{rho / AU_KM:.16f}",
              f"{np.dot(p, v) / rho:.7f}", f"{rho / C_KM_S / 60:.8f}", f"{sot:.4f}", "/T", f"{sto:.4f}"]
    return " " + ",".join(f" {f}" if f else " " for f in fields) + ","


def answer(rows: list[str], header: str = HEADER) -> dict:
    text = "\n".join([header, "Center-site name: Catalina", "*" * 20, "$$SOE", *rows, "$$EOE", "*" * 20, ""])
    return {"signature": {"source": "NASA/JPL Horizons API", "version": "1.2"}, "result": text}


def seed(directory: Path, entries: dict[str, object], recorder) -> None:
    run_query_probe([{"op": "store", "dir": str(directory), "key": k, "response": v} for k, v in entries.items()],
                    query_env(recorder))


def observer_key(obj: str, code: str = "F51", tlist: str = TLIST) -> str:
    return f"horizons|{obj}|{code}|{tlist}"


class Call:
    def __init__(self, code: int, entries: list[vc.VornalisEphemerisEntry], result):
        self.code, self.entries, self.result = code, entries, result


def query(ids, code=b"F51", epochs=EPOCHS, cache_dir: bytes | None = None) -> Call:
    lib = vc.load()
    arr = (c_char_p * max(len(ids), 1))(*ids)
    times = (c_double * max(len(epochs), 1))(*epochs)
    out = vc.VornalisEphemerisResult()
    sentinel = ctypes.cast(ctypes.c_void_p(0x5E5E), POINTER(vc.VornalisEphemerisSensitivity))
    out.sensitivities, out.n_sensitivities = sentinel, 77
    rc = lib.vornalis_query_horizons(arr, len(ids), code, times, len(epochs), cache_dir, ctypes.byref(out))
    assert ctypes.cast(out.sensitivities, ctypes.c_void_p).value == 0x5E5E and out.n_sensitivities == 77
    entries = [out.entries[i] for i in range(out.n_entries)]
    copied = [vc.VornalisEphemerisEntry.from_buffer_copy(e) for e in entries]
    ids_out = [e.orbit_id for e in entries]
    out.sensitivities, out.n_sensitivities = None, 0
    lib.vornalis_ephemeris_result_free(ctypes.byref(out))
    for e, i in zip(copied, ids_out):
        e.orbit_id_text = i.decode() if i is not None else None
    return Call(rc, copied, out)


@pytest.fixture
def recorder_env(proxy_recorder, monkeypatch):
    """The in-process export's requests go to the refusing recorder."""
    for k in ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.setenv(k, proxy_recorder.base)
    return proxy_recorder


def parsed(field: str) -> float:
    return float(field.strip())


def test_rows_invert_to_the_printed_geometry_and_repeat_from_the_cache(kernel, tmp_path, recorder_env):
    lines = [geometry_row(2460000.5), geometry_row(2460001.0)]
    seed(tmp_path, {observer_key("433"): answer(lines)}, recorder_env)
    first = query([b"433"], cache_dir=str(tmp_path).encode())
    assert first.code == 0, vc.last_error()
    assert [e.orbit_id_text for e in first.entries] == ["433 Eros (A898 PA)#659"] * 2
    for e, line in zip(first.entries, lines):
        f = line.strip().rstrip(",").split(",")
        assert e.obs_code == b"F51"
        assert e.epoch_mjd_tdb == parsed(f[0]) - 2400000.5
        assert abs(e.ra_deg - parsed(f[3])) < 1e-12 and abs(e.dec_deg - parsed(f[4])) < 1e-12
        assert e.vra_deg_day * math.cos(math.radians(e.dec_deg)) * 150 == pytest.approx(parsed(f[5]), rel=1e-12)
        assert e.vdec_deg_day * 150 == pytest.approx(parsed(f[6]), rel=1e-12)
        assert e.vrho_au_day * AU_KM / 86400 == pytest.approx(parsed(f[12]), rel=1e-12)
        assert e.light_time_days * 1440 == pytest.approx(parsed(f[13]), rel=1e-12)
        assert e.rho_au == parsed(f[11]) and e.heliocentric_distance_au == parsed(f[9]) and e.mag == parsed(f[7])
        assert abs(e.elongation_deg - parsed(f[14])) < 1e-12 and abs(e.phase_angle_deg - parsed(f[16])) < 1e-12
        assert all(math.isnan(getattr(e, n)) for n in ("mag_sigma", "zenith_angle_deg", "azimuth_deg",
                   "hour_angle_deg", "lunar_elongation_deg", "position_angle_deg", "sky_rate_deg_day"))
    again = query([b"433"], cache_dir=str(tmp_path).encode())
    # Identical entries (the orbit id compared as text, the rest byte for byte).
    assert again.code == 0
    assert [(e.orbit_id_text, bytes(e)[8:]) for e in again.entries] == \
        [(e.orbit_id_text, bytes(e)[8:]) for e in first.entries]
    assert recorder_env.take() == []


def row(**over) -> str:
    f = ["2460000.500000000", "", "", "10.0", "20.0", "36.0", "-15.0", "12.5", "3.1", "1.5", "0.1", "0.7",
         "8.6", "5.8", "100.0", "/L", "30.0"]
    for k, v in over.items():
        f[int(k[1:])] = v
    return ",".join(f) + ","


# (id, answers by object, objects, obs_code, check of the entries)
CASES = [
    ("two objects in order", {"433": answer([row(), row(f0="2460001.0")]),
                              "99942": answer([row(f3="50.0")], "Target body name: 99942 Apophis (2004 MN4)  {source: JPL#221}")},
     [b"433", b"99942"], b"F51",
     lambda es: [(e.orbit_id_text, e.epoch_mjd_tdb, e.ra_deg) for e in es] == [
         ("433 Eros (A898 PA)#659", 60000.0, 10.0), ("433 Eros (A898 PA)#659", 60000.5, 10.0),
         ("99942 Apophis (2004 MN4)#221", 60000.0, 50.0)]),
    ("header without record number", {"433": answer([row()], "Target body name: 433 Eros (A898 PA)  {source: x}")},
     [b"433"], b"F51", lambda es: es[0].orbit_id_text == "433"),
    ("banner line", {"433": answer([row()], " JPL/HORIZONS    433 Eros (A898 PA)    2024-Jan-01\n rec #: JPL#659")},
     [b"433"], b"F51", lambda es: es[0].orbit_id_text == "433 Eros (A898 PA)#659"),
    ("n.a. magnitude", {"433": answer([row(f7="n.a.")])}, [b"433"], b"F51", lambda es: math.isnan(es[0].mag)),
    ("16 fields skipped", {"433": answer([row().rsplit(",", 2)[0], row(f3="11.0")])}, [b"433"], b"F51",
     lambda es: [e.ra_deg for e in es] == [11.0]),
    ("no usable line", {"433": answer(["", "  ", "a,b,c"])}, [b"433"], b"F51", lambda es: es == []),
    ("declination 90", {"433": answer([row(f4="90.0")])}, [b"433"], b"F51", lambda es: es[0].vra_deg_day == 0.0),
    ("long code cut", {"433": answer([row()])}, [b"433"], b"ABCD", lambda es: bytes(es[0])[160:164] == b"ABC\0"),
]


@pytest.mark.parametrize("name,answers,ids,code,check", CASES, ids=[c[0] for c in CASES])
def test_table_cases(tmp_path, recorder_env, name, answers, ids, code, check):
    seed(tmp_path, {observer_key(k, code.decode()): v for k, v in answers.items()}, recorder_env)
    got = query(ids, code=code, cache_dir=str(tmp_path).encode())
    assert got.code == 0, vc.last_error()
    assert check(got.entries)
    if name == "no usable line":
        assert not got.result.entries and got.result.n_entries == 0
    assert recorder_env.take() == []


def text_answer(text: str) -> dict:
    return {"signature": {}, "result": text}


PREFIX = "Horizons query failed: "
FAILURES = [
    ("n.a. delta", answer([row(f11="n.a.")]), "horizons: missing field 'delta'"),
    ("no ephemeris", text_answer(f"{HEADER}\nNo ephemeris for target \"433\" prior to A.D. 1600\n"),
     "API error: 433 Eros (A898 PA)#659: No ephemeris for target \"433\" prior to A.D. 1600"),
    ("multiple", text_answer("Multiple matching records\n  ID  Name\n"), "API error: 433: Multiple matching records"),
    ("neither", text_answer("nothing here\n"), "API error: 433: No ephemeris data in response"),
    ("no end", text_answer("$$SOE\n" + row() + "\n"), "horizons: missing field '$$EOE marker'"),
    ("end first", text_answer("$$EOE\n$$SOE\n" + row() + "\n"), "horizons: missing field '$$EOE marker'"),
    ("no result", {"signature": {}}, "horizons: missing field 'result'"),
    ("array body", [{"result": "$$SOE\n$$EOE"}], "horizons: missing field 'result'"),
    ("RA past the double's range", answer([row(f3="1e999")]), "horizons: field 'RA' is not a finite number: 1e999"),
    ("deldot nan", answer([row(f12=" nan ")]), "horizons: field 'deldot' is not a finite number: nan"),
    ("magnitude -inf", answer([row(f7="-inf")]), "horizons: field 'APmag' is not a finite number: -inf"),
]


@pytest.mark.parametrize("name,response,text", FAILURES, ids=[f[0] for f in FAILURES])
def test_failures_from_the_answer(tmp_path, recorder_env, name, response, text):
    seed(tmp_path, {observer_key("433"): response}, recorder_env)
    got = query([b"433"], cache_dir=str(tmp_path).encode())
    assert (got.code, vc.last_error()) == (-2, PREFIX + text)
    assert got.entries == []
    assert recorder_env.take() == []


REFUSALS = [
    (dict(ids=[]), "at least one object_id is required"),
    (dict(ids=[b"\xff", None]), "null object_id at index 1"),
    (dict(ids=[b"433", b"\xff"]), "invalid UTF-8 in object_id[1]: invalid utf-8 sequence of 1 bytes from index 0"),
    (dict(code=b"F5\xc3"), "invalid UTF-8 in obs_code: incomplete utf-8 byte sequence from index 2"),
    (dict(cache_dir=b"\xfe"), "invalid UTF-8 in cache_dir: invalid utf-8 sequence of 1 bytes from index 0"),
]


@pytest.mark.parametrize("kwargs,text", REFUSALS)
def test_argument_refusals_make_no_request(recorder_env, kwargs, text):
    args = dict(ids=[b"433"], code=b"F51", cache_dir=None) | kwargs
    got = query(args["ids"], code=args["code"], cache_dir=args["cache_dir"])
    assert (got.code, vc.last_error()) == (-1, text)
    lib = vc.load()
    out = vc.VornalisEphemerisResult()
    ids = (c_char_p * 1)(b"433")
    assert lib.vornalis_query_horizons(ids, 1, None, (c_double * 1)(1.0), 1, None, ctypes.byref(out)) == -1
    assert vc.last_error() == "null pointer argument"
    assert recorder_env.take() == []


@pytest.fixture
def archive():
    server = LocalArchive()
    yield server
    server.close()


def transport(archive: LocalArchive, **extra) -> dict:
    return {"op": "transport", "base": archive.base, "loopback": True, "connect_s": 5, **extra}


def observer(ids, epochs=EPOCHS, directory=None, code="F51") -> dict:
    return {"op": "horizons", "dir": directory, "ids": ids, "obs_code": code, "epochs": epochs}


def test_requests_carry_the_parameters_in_order(archive, proxy_recorder):
    archive.routes["/api/horizons.api"] = Route(json.dumps(answer([row()])).encode())
    answers = run_query_probe([transport(archive), observer(["433", "2019 AB"]), observer(["433"], epochs=[]),
                               {"op": "horizons_vectors", "dir": None, "command": "499", "epoch": 60000.123456789}],
                              query_env(proxy_recorder))
    assert [len(a["ok"]) for a in answers[1:3]] == [2, 1]
    log = archive.take_log()
    queries = [parse_qsl(r.query, keep_blank_values=True) for r in log]

    def observer_params(obj, tlist):
        return [("format", "json"), ("COMMAND", f"'{obj}'"), ("OBJ_DATA", "NO"), ("MAKE_EPHEM", "YES"),
                ("EPHEM_TYPE", "OBSERVER"), ("CENTER", "'F51'"), ("TLIST", tlist), ("TLIST_TYPE", "JD"),
                ("CAL_FORMAT", "JD"), ("TIME_TYPE", "TT"), ("ANG_FORMAT", "DEG"), ("EXTRA_PREC", "YES"),
                ("CSV_FORMAT", "YES"), ("QUANTITIES", "'1,3,9,19,20,21,23,24'")]

    assert queries[:3] == [observer_params("433", TLIST), observer_params("2019 AB", TLIST),
                           observer_params("433", "")]
    assert queries[3] == [("format", "json"), ("COMMAND", "'499'"), ("OBJ_DATA", "NO"), ("MAKE_EPHEM", "YES"),
                          ("EPHEM_TYPE", "VECTORS"), ("CENTER", "@0"), ("REF_PLANE", "FRAME"), ("VEC_TABLE", "2"),
                          ("TLIST", "2460000.62345679"), ("VEC_LABELS", "YES"), ("CSV_FORMAT", "NO"),
                          ("OUT_UNITS", "AU-D")]
    assert answers[3]["err"] == "horizons: missing field 'vector component'"
    assert [r.path for r in log] == ["/api/horizons.api"] * 4


def test_service_failures(archive, proxy_recorder):
    archive.routes["/api/horizons.api"] = Route(b"", status=503)
    archive.routes["/x/api/horizons.api"] = Route(b"<html>")
    answers = run_query_probe([transport(archive), observer(["433"]),
                               {"op": "transport", "base": archive.base + "/x", "loopback": True},
                               observer(["433"])], query_env(proxy_recorder))
    assert (answers[1]["variant"], answers[1]["err"]) == ("Http", "HTTP error: http status: 503")
    assert answers[3]["variant"] == "Json" and answers[3]["err"].startswith("JSON error: syntax error")


def test_a_refusal_is_not_cached_and_a_later_good_answer_is(archive, proxy_recorder, tmp_path):
    refusal = text_answer("No ephemeris for target \"2031 XY\" -- not yet known\n")
    archive.routes["/api/horizons.api"] = Route(json.dumps(refusal).encode())
    env = query_env(proxy_recorder)
    d = str(tmp_path)
    first = run_query_probe([transport(archive), observer(["2031 XY"], directory=d)], env)
    assert first[1]["variant"] == "Api"
    assert list(tmp_path.iterdir()) == []
    archive.routes["/api/horizons.api"] = Route(json.dumps(answer([row()])).encode())
    epochs20 = [60000.0 + i for i in range(20)]
    second = run_query_probe([transport(archive), observer(["2031 XY"], directory=d), observer(["2031 XY"], directory=d),
                              observer(["433"], epochs=epochs20, directory=d),
                              observer(["433"], epochs=epochs20, directory=d)], env)
    assert second[1] == second[2] and len(second[1]["ok"]) == 1 and second[3] == second[4]
    # The refused object asked again, then the 20-epoch request once: both answered from the cache afterwards.
    assert len(archive.take_log()) == 3
    assert len(list(tmp_path.iterdir())) == 2


VECTORS_TABLE = """*******
$$SOE
2460000.500000000 = A.D. 2023-Feb-25 00:00:00.0000 TDB
 X ={x} Y ={y} Z ={z}
 VX={vx} VY={vy} VZ={vz}
$$EOE
 X = 9.0 VX = 9.0
"""


def vector_answer(values: list[float], extra: str = "") -> dict:
    fields = dict(zip(("x", "y", "z", "vx", "vy", "vz"), (f"{v:.15E}" if v < 0 else f" {v:.15E}" for v in values)))
    return {"signature": {}, "result": VECTORS_TABLE.format(**fields).replace("$$EOE", extra + "$$EOE")}


def test_vectors_from_a_de421_state_and_their_cases(tmp_path, recorder_env):
    from jplephem.spk import SPK
    with SPK.open(str(de421_path())) as kernel:
        pos, vel = kernel[0, 4].compute_and_differentiate(2460000.5)
    values = [*(pos / AU_KM), *(vel / AU_KM)]
    printed = [float(f"{v:.15E}") for v in values]
    d = tmp_path
    seed(d, {"horizons_vectors|499|60000.00000000": vector_answer(values),
             "horizons_vectors|twice|60000.00000000": vector_answer(values, " X = 1.5\n"),
             "horizons_vectors|none|60000.00000000": {"signature": {}, "result": "X = 1 Y = 2 Z = 3\n"},
             "horizons_vectors|cached|60000.00000000": {"signature": {}},
             "horizons_vectors|nan|60000.00000000": vector_answer([1.0, math.nan, 1.0, 1.0, 1.0, 1.0])}, recorder_env)
    lib = vc.load()

    def call(command: bytes):
        p, v = (c_double * 3)(7, 7, 7), (c_double * 3)(7, 7, 7)
        rc = lib.vornalis_query_horizons_vectors(command, str(d).encode(), p, v, 60000.0)
        return rc, list(p), list(v), vc.last_error()

    rc, p, v, _ = call(b"499")
    assert rc == 0 and p + v == printed
    assert np.allclose(p, pos / AU_KM, rtol=1e-14)
    rc, p, _, _ = call(b"twice")
    assert rc == 0 and p[0] == 1.5
    prefix = "Horizons vectors query failed: "
    assert call(b"none")[0::3] == (-2, prefix + "horizons: missing field 'vector component'")
    assert call(b"cached")[0::3] == (-2, prefix + "horizons: missing field 'result (cached)'")
    assert call(b"nan")[0::3] == (-2, prefix + "horizons: field 'Y' is not a finite number: NAN")
    assert call(b"none")[1] == [7, 7, 7]
    assert recorder_env.take() == []


def test_vectors_total_limit(archive, proxy_recorder):
    archive.routes["/api/horizons.api"] = Route(json.dumps(vector_answer([1.0] * 6)).encode(), hold=3)
    answers = run_query_probe([transport(archive, vectors_limit_s=1),
                               {"op": "horizons_vectors", "dir": None, "command": "499", "epoch": 60000.0}],
                              query_env(proxy_recorder))
    assert answers[1]["variant"] == "Http" and answers[1]["err"].startswith("HTTP error: Operation timed out")
