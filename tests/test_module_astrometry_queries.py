"""`_query_observations` and `_query_radar` through the real exports, on cache
directories seeded by the query probe; any request that escapes goes to the
refusing proxy recorder."""

from __future__ import annotations


import numpy as np
import pytest

import vornalis_module
from test_astrometry_queries import (ades, bits, mpc_answer, observations, radar, radar_answer, radar_row,
                                     recorder_env)  # noqa: F401 (a fixture)
from test_horizons_query import seed

OPTICAL_KEYS = ["perm_id", "prov_id", "trk_sub", "obs_id", "obs_sub_id", "trk_id", "stn", "mode", "prog", "sys",
                "ctr", "pos1", "pos2", "pos3", "obs_time", "ra", "dec", "rms_ra", "rms_dec", "rms_corr", "ast_cat",
                "mag", "rms_mag", "band", "phot_cat", "phot_ap", "log_snr", "seeing", "exp", "rms_fit", "n_stars",
                "notes", "remarks"]
RADAR_KEYS = ["perm_id", "prov_id", "trk_sub", "trx", "rcv", "obs_time", "observable", "delay", "rms_delay",
              "doppler", "rms_doppler", "frq", "com", "log_snr", "remarks"]


@pytest.fixture(scope="module")
def rs():
    return vornalis_module.load()


@pytest.fixture
def seeded(tmp_path, recorder_env):
    seed(tmp_path, {
        "mpc_obs|433": mpc_answer([ades(), ades(ra="NaN", permid="", nstars=None, stn="F51X", logsnr=3.5,
                                                remarks="r\u00e9"), "x"]),
        "mpc_obs|bad": {"ADES_DF": []},
        "sb_radar|2004 VB": radar_answer([radar_row(), radar_row(units="Hz", value="-1.5e4", bp="x")]),
        "sb_radar|bad": radar_answer([radar_row(rcvr="5")]),
        "sb_radar|inf": radar_answer([radar_row(value="inf")]),
    }, recorder_env)
    return tmp_path


def test_columns_equal_the_exports_records(rs, seeded, recorder_env):
    d = str(seeded)
    got = rs._query_observations(["433"], cache_dir=d)
    assert list(got) == OPTICAL_KEYS
    records = observations([b"433"], d.encode()).records
    assert len(records) == 3
    for key in OPTICAL_KEYS:
        column = got[key]
        if key == "stn":
            assert column == [r["stn"].split(b"\0")[0].decode() for r in records]
        elif key == "n_stars":
            assert column.dtype == np.int32 and column.tolist() == [r["n_stars"] for r in records]
        elif isinstance(records[0][key], float):
            assert column.dtype == np.float64 and [bits(x) for x in column.tolist()] == [bits(r[key]) for r in records]
        else:
            assert column == [r[key] or "" for r in records], key
    assert got["remarks"][1] == "r\u00e9" and got["perm_id"] == ["433", "", ""] and got["obs_time"][2] == ""

    got = rs._query_radar(["2004 VB"], d)
    assert list(got) == RADAR_KEYS
    records = radar([b"2004 VB"], d.encode()).records
    assert got["observable"] == ["delay", "doppler"] and got["com"].dtype == np.int8
    assert got["com"].tolist() == [1, -1]
    assert got["trx"] == [r["trx"].split(b"\0")[0].decode() for r in records] == ["253", "253"]
    for key in ("perm_id", "prov_id", "trk_sub", "obs_time", "remarks"):
        assert got[key] == [r[key] or "" for r in records]
    for key in ("delay", "rms_delay", "doppler", "rms_doppler", "frq", "log_snr"):
        assert got[key].dtype == np.float64
        assert [bits(x) for x in got[key].tolist()] == [bits(r[key]) for r in records], key
    assert recorder_env.take() == []


# (call, exception, text)
CASES = [
    (lambda rs, d: rs._query_observations("433", cache_dir=d), TypeError, "argument 'designations'"),
    (lambda rs, d: rs._query_radar("2004 VB", cache_dir=d), TypeError, "argument 'designations'"),
    (lambda rs, d: rs._query_radar(["2004 VB"], cache_dir=b"x"), TypeError, "argument 'cache_dir'"),
    (lambda rs, d: rs._query_observations(["433", "4\x0033"], cache_dir=d), RuntimeError,
     "designation contains a NUL byte: 4\x0033 (code -1)"),
    (lambda rs, d: rs._query_radar(["2004\x00VB"], cache_dir=d), RuntimeError,
     "designation contains a NUL byte: 2004\x00VB (code -1)"),
    (lambda rs, d: rs._query_radar(["2004 VB"], cache_dir=d + "\x00"), RuntimeError,
     "cache_dir contains a NUL byte (code -1)"),
    (lambda rs, d: rs._query_observations(["bad"], cache_dir=d), RuntimeError,
     "MPC query failed: unexpected response: expected top-level JSON array (code -2)"),
    (lambda rs, d: rs._query_radar(["2004 VB", "bad"], cache_dir=d), RuntimeError,
     "failed to parse JPL sb_radar record 2 (missing required field or unrecognised station code) (code -2)"),
    (lambda rs, d: rs._query_radar(["inf"], cache_dir=d), RuntimeError,
     "JPL sb_radar query failed: sb_radar: field 'value' is not a finite number: inf (code -2)"),
]


@pytest.mark.parametrize("call,exc,text", CASES)
def test_refusals_and_failures(rs, seeded, recorder_env, call, exc, text):
    with pytest.raises(exc) as info:
        call(rs, str(seeded))
    assert text in str(info.value) if exc is TypeError else str(info.value) == text
    assert recorder_env.take() == []


def test_no_designation_gives_empty_columns_without_an_engine_call(rs, recorder_env):
    for cache_dir in ("\x00", None):
        got = rs._query_observations([], cache_dir)
        assert list(got) == OPTICAL_KEYS and all(len(v) == 0 for v in got.values())
        assert got["n_stars"].dtype == np.int32 and got["ra"].dtype == np.float64
        got = rs._query_radar((), cache_dir=cache_dir)
        assert list(got) == RADAR_KEYS and all(len(v) == 0 for v in got.values())
    assert recorder_env.take() == []


def test_failures_of_the_services(rs, recorder_env):
    with pytest.raises(RuntimeError, match=r"^JPL sb_radar query failed: HTTP error: .* \(code -2\)$"):
        rs._query_radar(["2004 VB"])
    with pytest.raises(RuntimeError, match=r"^MPC query failed: HTTP error: .* \(code -2\)$"):
        rs._query_observations(["2004 VB"], None)
    assert len(recorder_env.take()) == 2


def test_both_work_before_initialize(seeded):
    out = vornalis_module.run_child(f"""
        import _vornalis_rs as rs
        o = rs._query_observations(["433"], cache_dir={str(seeded)!r})
        r = rs._query_radar(["2004 VB"], {str(seeded)!r})
        print(len(o["ra"]), r["observable"])
    """)
    assert out.split() == ["3", "['delay',", "'doppler']"]


@pytest.mark.parametrize("name", ["_query_observations", "_query_radar"])
def test_the_lock_is_released_while_the_service_answers(rs, recorder_env, name):
    vornalis_module.assert_lock_released_during(lambda: getattr(rs, name)(["2004 VB"]), recorder_env)
