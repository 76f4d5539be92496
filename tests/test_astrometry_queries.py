"""Radar astrometry and Minor Planet Center observations through the query
exports.

The exports run in this process through ctypes on cache directories seeded by
the query probe (every request that escapes goes to the refusing proxy
recorder); the requests, the services' failures and the cache's rule (only
answers read without failure are stored) go through the astrometry probe
against the local server. Answers are shaped like the services' published
ones: a radar column table of strings, and an array whose first element holds
the ADES objects under "ADES_DF", numbers written as text.
"""

from __future__ import annotations

import ctypes
import json
import math
import struct
from ctypes import POINTER, c_char_p, c_size_t

import pytest

import vornalis_ctypes as vc
from local_archive import LocalArchive, Route, query_env, run_query_probe
from test_horizons_query import recorder_env, seed  # noqa: F401 (a fixture)

RADAR_FIELDS = ["des", "epoch", "value", "sigma", "units", "freq", "rcvr", "xmit", "bp"]
RADAR_PREFIX = "JPL sb_radar query failed: "
MPC_PREFIX = "MPC query failed: "
UNREADABLE = "failed to parse JPL sb_radar record {} (missing required field or unrecognised station code)"


def radar_answer(rows: list[list], fields: list = RADAR_FIELDS) -> dict:
    return {"signature": {"source": "NASA/JPL Small-Body Radar Astrometry API", "version": "1.1"},
            "count": str(len(rows)), "fields": fields, "data": rows}


def radar_row(des="2004 VB", epoch="2012-01-01 12:00:00", value="1234.5", sigma="0.25", units="us",
              freq="8560", rcvr="-14", xmit="-14", bp="C") -> list:
    return [des, epoch, value, sigma, units, freq, rcvr, xmit, bp]


def mpc_answer(objects: list, extra: list | None = None) -> list:
    return [{"ADES_DF": objects}, *(extra or [])]


def ades(**over) -> dict:
    base = {"permid": "433", "stn": "F51", "obstime": "2024-01-15T12:00:00.000Z", "ra": "123.456",
            "dec": "-12.5", "rmsra": "0.1", "rmsdec": "0.2", "mag": "18.2", "band": "G", "astcat": "Gaia2",
            "mode": "CCD", "nstars": 12}
    return {k: v for k, v in (base | over).items() if v is not None}


def text_at(address) -> str | None:
    return None if address is None else ctypes.string_at(address).decode()


def bits(x: float) -> bytes:
    return struct.pack("<d", x)


def comparable(records: list[dict]) -> list[dict]:
    """The records with floats as their bits, so that NaN equals NaN."""
    return [{k: bits(v) if isinstance(v, float) else v for k, v in r.items()} for r in records]


def field_value(record, name: str, strings):
    """A string field as text, an inline code as all four of its bytes."""
    if name in strings:
        return text_at(getattr(record, name))
    value = getattr(record, name)
    if isinstance(value, bytes):
        return ctypes.string_at(ctypes.addressof(record) + getattr(type(record), name).offset, 4)
    return value


class Call:
    """One export call: its code, the records copied out (strings as text),
    and whether the outputs were NULL and 0."""

    def __init__(self, export: str, record, strings, designations, cache_dir, out_ptr=True, out_count=True):
        lib = vc.load()
        arr = (c_char_p * max(len(designations), 1))(*designations)
        out = POINTER(record)(record())  # a non-NULL sentinel
        sentinel = ctypes.cast(out, ctypes.c_void_p).value
        count = c_size_t(77)
        self.code = getattr(lib, export)(arr if designations is not None else None, len(designations), cache_dir,
                                         ctypes.byref(out) if out_ptr else None,
                                         ctypes.byref(count) if out_count else None)
        self.error = vc.last_error()
        address = ctypes.cast(out, ctypes.c_void_p).value
        self.untouched = address == sentinel and count.value == 77
        self.null_and_zero = address is None and count.value == 0
        self.records = []
        for i in range(count.value if address not in (None, sentinel) else 0):
            r = out[i]
            self.records.append({name: field_value(r, name, strings) for name, _ in record._fields_})
        if address not in (None, sentinel):
            free = lib.vornalis_radar_observations_free if record is vc.VornalisRadarObservation \
                else lib.vornalis_observations_free
            free(out, count.value)


def radar(designations, cache_dir=None, **kw) -> Call:
    return Call("vornalis_query_radar", vc.VornalisRadarObservation, vc.RADAR_STRINGS, designations, cache_dir, **kw)


def observations(designations, cache_dir=None, **kw) -> Call:
    return Call("vornalis_query_observations", vc.VornalisObservation, vc.OBSERVATION_STRINGS, designations,
                cache_dir, **kw)


def test_radar_records_from_the_cache_in_designation_order(tmp_path, recorder_env):
    seed(tmp_path, {"sb_radar|2004 VB": radar_answer([radar_row(), radar_row(units="Hz", value="-1.5e4", sigma="0.5",
                                                                             rcvr="-1", bp="P")]),
                    "sb_radar|1999 JM8": radar_answer([radar_row(des="1999 JM8", epoch="2000-07-28T07:30:00",
                                                                 xmit=-38, bp="")])}, recorder_env)
    d = str(tmp_path).encode()
    got = radar([b"2004 VB", b"1999 JM8"], d)
    assert got.code == 0, got.error
    nan = float("nan")
    expect = [
        dict(perm_id="2004 VB", obs_time="2012-01-01T12:00:00Z", trx=b"253\0", rcv=b"253\0", kind=0, delay=1234.5e-6,
             rms_delay=0.25, doppler=nan, rms_doppler=nan, frq=8560.0, com=1),
        dict(perm_id="2004 VB", obs_time="2012-01-01T12:00:00Z", trx=b"253\0", rcv=b"251\0", kind=1, delay=nan,
             rms_delay=nan, doppler=-1.5e4, rms_doppler=0.5, frq=8560.0, com=0),
        dict(perm_id="1999 JM8", obs_time="2000-07-28T07:30:00Z", trx=b"255\0", rcv=b"253\0", kind=0, delay=1234.5e-6,
             rms_delay=0.25, doppler=nan, rms_doppler=nan, frq=8560.0, com=255),
    ]
    for record, want in zip(got.records, expect, strict=True):
        assert {k: bits(v) if isinstance(v, float) else v for k, v in record.items() if k in want} == \
            {k: bits(v) if isinstance(v, float) else v for k, v in want.items()}
        assert record["prov_id"] is record["trk_sub"] is record["remarks"] is None
        assert math.isnan(record["log_snr"])
    assert comparable(radar([b"2004 VB", b"1999 JM8"], d).records) == comparable(got.records)
    assert recorder_env.take() == []


# (name, answers by designation, designations, code, text or None with the record count)
RADAR_CASES = [
    ("no data member", {"a": {"signature": {}, "fields": RADAR_FIELDS}}, [b"a"], 0, 0),
    ("empty data", {"a": radar_answer([]), "b": radar_answer([])}, [b"a", b"b"], 0, 0),
    ("no fields", {"a": {"signature": {}, "data": [radar_row()]}}, [b"a"], -2,
     RADAR_PREFIX + "sb_radar: missing field 'fields'"),
    ("fields failure after rows", {"a": radar_answer([radar_row()]), "b": {"data": []}}, [b"a", b"b"], -2,
     RADAR_PREFIX + "sb_radar: missing field 'fields'"),
    ("fifth row of the call", {"a": radar_answer([radar_row()] * 3),
                               "b": radar_answer([radar_row(), radar_row(xmit="-3")])}, [b"a", b"b"], -2,
     UNREADABLE.format(4)),
    ("short row", {"a": radar_answer([radar_row(), radar_row()[:5]])}, [b"a"], -2, UNREADABLE.format(1)),
    ("null value", {"a": radar_answer([[*radar_row()[:2], None, *radar_row()[3:]]])}, [b"a"], -2,
     UNREADABLE.format(0)),
    ("number among the fields", {"a": radar_answer([radar_row() + ["x"]], RADAR_FIELDS[:2] + [0] + RADAR_FIELDS[2:])},
     [b"a"], 0, 1),
    ("delay inf", {"a": radar_answer([radar_row(), radar_row(value=" inf ")])}, [b"a"], -2,
     RADAR_PREFIX + "sb_radar: field 'value' is not a finite number: inf"),
    ("sigma nan", {"a": radar_answer([radar_row(units="Hz", sigma="NaN")])}, [b"a"], -2,
     RADAR_PREFIX + "sb_radar: field 'sigma' is not a finite number: NaN"),
    ("frequency past the double's range", {"a": radar_answer([radar_row(freq="1e999")])}, [b"a"], -2,
     RADAR_PREFIX + "sb_radar: field 'freq' is not a finite number: 1e999"),
]


@pytest.mark.parametrize("name,answers,designations,code,result", RADAR_CASES, ids=[c[0] for c in RADAR_CASES])
def test_radar_cases_from_the_cache(tmp_path, recorder_env, name, answers, designations, code, result):
    seed(tmp_path, {f"sb_radar|{k}": v for k, v in answers.items()}, recorder_env)
    got = radar(designations, str(tmp_path).encode())
    assert got.code == code, got.error
    if code == 0:
        assert len(got.records) == result
        if result == 0:
            assert got.null_and_zero
    else:
        assert (got.error, got.null_and_zero) == (result, True)
    assert recorder_env.take() == []


NAN_BITS = bits(float("nan"))


def test_ades_objects_into_records(tmp_path, recorder_env):
    objects = [
        ades(),
        ades(ra="NaN", dec=" 1", rmsra="inf", logsnr="2.5", nstars=12.0, permid="", stn="F51X", obstime=None,
             notes="a\x00b", remarks=""),
        ades(logsnr=2.5, nstars=2**32 + 12, ctr="399", pos1="1e-3", rmsmag=7),
        ades(nstars="12"),
        ades(nstars=2**63),
        ["not", "an", "object"],
    ]
    seed(tmp_path, {"mpc_obs|433": mpc_answer(objects, [{"ADES_DF": [ades()] * 5}])}, recorder_env)
    got = observations([b"433"], str(tmp_path).encode())
    assert got.code == 0, got.error
    r = got.records
    assert len(r) == 6
    assert (r[0]["perm_id"], r[0]["stn"], r[0]["obs_time"], r[0]["ra"], r[0]["dec"], r[0]["n_stars"]) == \
        ("433", b"F51\0", "2024-01-15T12:00:00.000Z", 123.456, -12.5, 12)
    assert (r[0]["rms_ra"], r[0]["rms_dec"], r[0]["mag"], r[0]["band"], r[0]["ast_cat"], r[0]["mode"]) == \
        (0.1, 0.2, 18.2, "G", "Gaia2", "CCD")
    assert r[0]["prov_id"] is r[0]["remarks"] is None and bits(r[0]["log_snr"]) == NAN_BITS
    assert [bits(r[1][k]) for k in ("ra", "dec", "rms_ra", "log_snr")] == [NAN_BITS] * 4
    assert (r[1]["n_stars"], r[1]["perm_id"], r[1]["stn"], r[1]["obs_time"], r[1]["notes"], r[1]["remarks"]) == \
        (-1, None, b"F51\0", "", "", None)
    assert (r[2]["log_snr"], r[2]["n_stars"], r[2]["ctr"], r[2]["pos1"], r[2]["rms_mag"]) == (2.5, 12, 399.0, 1e-3, 7.0)
    assert (r[3]["n_stars"], r[4]["n_stars"]) == (-1, -1)
    empty = r[5]
    assert empty["obs_time"] == "" and empty["stn"] == b"\0" * 4 and empty["n_stars"] == -1
    assert all(empty[k] is None for k in vc.OBSERVATION_STRINGS if k != "obs_time")
    assert all(bits(v) == NAN_BITS for k, v in empty.items() if isinstance(v, float))
    assert recorder_env.take() == []


def test_a_designation_given_again_is_answered_once(tmp_path, recorder_env):
    """A repeated designation costs what one does: its rows once, at its
    first place, whether it comes back to back or between others."""
    seed(tmp_path, {"mpc_obs|433": mpc_answer([ades(obsid=f"o{i}") for i in range(300)]),
                    "mpc_obs|b": mpc_answer([ades(permid="b")] * 2),
                    "sb_radar|2004 VB": radar_answer([radar_row()] * 3),
                    "sb_radar|a": radar_answer([radar_row(des="a")])}, recorder_env)
    d = str(tmp_path).encode()
    once = observations([b"433", b"b"], d)
    assert once.code == 0 and len(once.records) == 302
    for designations in ([b"433"] * 400 + [b"b"], [b"433", b"b", b"433", b"b", b"433"]):
        again = observations(designations, d)
        assert again.code == 0 and comparable(again.records) == comparable(once.records)
    once = radar([b"2004 VB", b"a"], d)
    assert once.code == 0 and len(once.records) == 4
    again = radar([b"2004 VB", b"a", b"2004 VB", b"a", b"2004 VB"], d)
    assert again.code == 0 and comparable(again.records) == comparable(once.records)
    assert recorder_env.take() == []


MPC_CASES = [
    ("empty frame", {"a": mpc_answer([]), "b": mpc_answer([])}, [b"a", b"b"], 0, None),
    ("top-level object", {"a": {"ADES_DF": [ades()]}}, [b"a"], -2,
     MPC_PREFIX + "unexpected response: expected top-level JSON array"),
    ("radar answer", {"a": radar_answer([radar_row()])}, [b"a"], -2,
     MPC_PREFIX + "unexpected response: expected top-level JSON array"),
    ("empty array", {"a": mpc_answer([ades()]), "b": []}, [b"a", b"b"], -2,
     MPC_PREFIX + "API error: b: no results returned"),
    ("error and frame", {"a": [{"error": "not found", "ADES_DF": [ades()]}]}, [b"a"], -2,
     MPC_PREFIX + "API error: a: not found"),
    ("error not text", {"a": [{"error": {"x": 1}}]}, [b"a"], -2, MPC_PREFIX + "API error: a: unknown error"),
    ("no frame", {"a": [{"ADES": []}]}, [b"a"], -2,
     MPC_PREFIX + "unexpected response: a: missing or invalid ADES_DF field"),
    ("empty first element", {"a": [{}, {"ADES_DF": [ades()]}]}, [b"a"], -2,
     MPC_PREFIX + "unexpected response: a: missing or invalid ADES_DF field"),
]


@pytest.mark.parametrize("name,answers,designations,code,text", MPC_CASES, ids=[c[0] for c in MPC_CASES])
def test_observation_cases_from_the_cache(tmp_path, recorder_env, name, answers, designations, code, text):
    seed(tmp_path, {f"mpc_obs|{k}": v for k, v in answers.items()}, recorder_env)
    got = observations(designations, str(tmp_path).encode())
    assert got.code == code and got.null_and_zero
    if text is not None:
        assert got.error == text
    assert recorder_env.take() == []


REFUSALS = [
    (dict(designations=[]), "at least one designation is required", True),
    (dict(out_ptr=False), "null pointer argument", True),
    (dict(out_count=False), "null pointer argument", True),
    (dict(designations=[b"\xff", None]), "null designation at index 1", False),
    (dict(designations=[b"a", b"b\xc3"]), "invalid UTF-8 in designation[1]: incomplete utf-8 byte sequence from index 1",
     False),
    (dict(cache_dir=b"\xfe"), "invalid UTF-8 in cache_dir: invalid utf-8 sequence of 1 bytes from index 0", False),
]


@pytest.mark.parametrize("call", [radar, observations])
@pytest.mark.parametrize("kwargs,text,untouched", REFUSALS)
def test_argument_refusals_make_no_request(recorder_env, tmp_path, call, kwargs, text, untouched):
    args = dict(designations=[b"2004 VB"], cache_dir=None) | kwargs
    got = call(**args)
    assert (got.code, got.error) == (-1, text)
    assert got.untouched if untouched else got.null_and_zero
    lib = vc.load()
    assert lib.vornalis_query_radar(None, 1, None, None, None) == -1
    assert lib.vornalis_query_observations(None, 1, None, None, None) == -1
    assert vc.last_error() == "null pointer argument"
    assert recorder_env.take() == []
    assert not (tmp_path / "x").exists()


def test_without_a_cache_each_call_asks_the_service(recorder_env):
    for call, prefix in ((radar, RADAR_PREFIX), (observations, MPC_PREFIX)):
        got = call([b"2004 VB"])
        assert got.code == -2 and got.error.startswith(prefix + "HTTP error: ") and got.null_and_zero
        [target] = recorder_env.take()
        assert target.endswith(":443") and not target.startswith("127.")


# ---- Against the local server --------------------------------------------------------------------------

@pytest.fixture
def archive():
    server = LocalArchive()
    yield server
    server.close()


def probe(archive, proxy_recorder, requests: list[dict]) -> list[dict]:
    answers = run_query_probe([{"op": "transport", "base": archive.base}, *requests], query_env(proxy_recorder),
                              probe="astrometry_query_probe")
    assert proxy_recorder.take() == []
    return answers[1:]


def ask(op: str, designations: list[str], directory=None) -> dict:
    return {"op": op, "dir": None if directory is None else str(directory), "designations": designations}


def test_requests(archive, proxy_recorder):
    archive.routes["/sb_radar.api"] = Route(json.dumps(radar_answer([radar_row()])).encode())
    archive.routes["/api/get-obs"] = Route(json.dumps(mpc_answer([ades()])).encode())
    answers = probe(archive, proxy_recorder, [ask("radar", ["2004 VB", "a&b=c+d"]),
                                              ask("mpc", ["2019 AB", 'x"y\\z'])])
    assert [len(a["ok"]) for a in answers] == [2, 2]
    log = archive.take_log()
    assert [(r.method, r.path, r.query) for r in log[:2]] == [("GET", "/sb_radar.api", "des=2004%20VB"),
                                                              ("GET", "/sb_radar.api", "des=a%26b%3Dc%2Bd")]
    assert all(r.body == b"" for r in log[:2])
    assert [(r.method, r.path, r.query, r.headers["content-type"]) for r in log[2:]] == \
        [("GET", "/api/get-obs", "", "application/json")] * 2
    assert [r.body for r in log[2:]] == [b'{"desigs":["2019 AB"],"output_format":["ADES_DF"]}',
                                         b'{"desigs":["x\\"y\\\\z"],"output_format":["ADES_DF"]}']


SERVICE_FAILURES = [
    ("radar", Route(json.dumps({"code": 400}).encode()), "Api", "API error: 2004 VB: unknown API error (code 400)"),
    ("radar", Route(json.dumps({"code": "E1", "message": "bad des", "fields": RADAR_FIELDS}).encode()), "Api",
     'API error: 2004 VB: bad des (code "E1")'),
    ("radar", Route(b"{}", status=500), "Http", "HTTP error: http status: 500"),
    ("radar", Route(b"<html>"), "Json", None),
    ("mpc", Route(b"[]", status=429), "Http", "HTTP error: http status: 429"),
    ("mpc", Route(b"<html>"), "Json", None),
]


@pytest.mark.parametrize("op,route,variant,text", SERVICE_FAILURES)
def test_service_failures_are_not_stored(archive, proxy_recorder, tmp_path, op, route, variant, text):
    path = "/sb_radar.api" if op == "radar" else "/api/get-obs"
    archive.routes[path] = route
    [got] = probe(archive, proxy_recorder, [ask(op, ["2004 VB"], tmp_path)])
    assert got["variant"] == variant
    assert got["err"] == text if text else got["err"].startswith("JSON error: ")
    assert list(tmp_path.iterdir()) == []


def test_only_answers_read_without_failure_are_stored(archive, proxy_recorder, tmp_path):
    bad = [("radar", radar_answer([radar_row(), radar_row(rcvr="7")])), ("radar", {"signature": {}, "data": []}),
           ("mpc", []), ("mpc", {"ADES_DF": []}), ("mpc", [{"ADES_DF": "x"}])]
    for op, answer in bad:
        archive.routes["/sb_radar.api" if op == "radar" else "/api/get-obs"] = Route(json.dumps(answer).encode())
        first, second = probe(archive, proxy_recorder, [ask(op, ["2004 VB"], tmp_path)] * 2)
        assert "err" in first and first == second
        assert len(archive.take_log()) == 2, (op, answer)
        assert list(tmp_path.iterdir()) == []
    # A later good answer is stored and answers the next call.
    archive.routes["/sb_radar.api"] = Route(json.dumps(radar_answer([radar_row()])).encode())
    archive.routes["/api/get-obs"] = Route(json.dumps(mpc_answer([ades(), ades()])).encode())
    answers = probe(archive, proxy_recorder, [ask("radar", ["2004 VB"], tmp_path), ask("mpc", ["2004 VB"], tmp_path),
                                              ask("radar", ["2004 VB"], tmp_path), ask("mpc", ["2004 VB"], tmp_path)])
    assert [len(a["ok"]) for a in answers] == [1, 2, 1, 2] and answers[:2] == answers[2:]
    assert len(archive.take_log()) == 2


def test_a_later_service_failure_wins_over_an_unreadable_row(archive, proxy_recorder, tmp_path):
    seed(tmp_path, {"sb_radar|a": radar_answer([radar_row(xmit="-3")])}, proxy_recorder)
    archive.routes["/sb_radar.api"] = Route(b"", status=503)
    [got] = probe(archive, proxy_recorder, [ask("radar", ["a", "b"], tmp_path)])
    assert got == {"err": "HTTP error: http status: 503", "variant": "Http"}
    archive.routes["/sb_radar.api"] = Route(json.dumps(radar_answer([radar_row()] * 2)).encode())
    [got] = probe(archive, proxy_recorder, [ask("radar", ["b", "a", "b"], tmp_path)])
    assert got == {"err": "unreadable record", "record": 2}
    # "b" was read whole and stored: asked once, then from the cache.
    assert len(archive.take_log()) == 2


def test_each_service_keeps_its_own_answer_for_one_designation(archive, proxy_recorder, tmp_path):
    seed(tmp_path, {"sbdb|2004 VB": {"object": {"des": "2004 VB"}, "orbit": {}}}, proxy_recorder)
    archive.routes["/sb_radar.api"] = Route(json.dumps(radar_answer([radar_row()])).encode())
    archive.routes["/api/get-obs"] = Route(json.dumps(mpc_answer([ades()])).encode())
    requests = [ask("radar", ["2004 VB"], tmp_path), ask("mpc", ["2004 VB"], tmp_path)]
    first = probe(archive, proxy_recorder, requests)
    assert [len(a["ok"]) for a in first] == [1, 1]
    assert probe(archive, proxy_recorder, requests) == first
    assert [r.path for r in archive.take_log()] == ["/sb_radar.api", "/api/get-obs"]
    assert len(list(tmp_path.iterdir())) == 3
