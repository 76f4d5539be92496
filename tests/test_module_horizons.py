"""`_query_horizons` and `_query_horizons_vectors` through the real exports,
on cache directories seeded by the query probe; any request that escapes goes
to the refusing proxy recorder."""

from __future__ import annotations

import ctypes
import sys
import tracemalloc

import numpy as np
import pytest

import vornalis_ctypes as vc
import vornalis_module
from test_horizons_query import (EPOCHS, answer, observer_key, query, recorder_env,  # noqa: F401 (a fixture)
                                 row, seed, vector_answer)

KEYS = ["orbit_id", "object_id", "obs_code", "epoch", "ra", "dec", "rho", "vrho", "vra", "vdec", "light_time",
        "phase_angle", "elongation", "heliocentric_distance", "mag", "mag_sigma"]
ENTRY_FIELDS = ["epoch_mjd_tdb", "ra_deg", "dec_deg", "rho_au", "vrho_au_day", "vra_deg_day", "vdec_deg_day",
                "light_time_days", "phase_angle_deg", "elongation_deg", "heliocentric_distance_au", "mag", "mag_sigma"]


@pytest.fixture(scope="module")
def rs():
    return vornalis_module.load()


@pytest.fixture
def seeded(tmp_path, recorder_env):
    seed(tmp_path, {observer_key("433"): answer([row(), row(f0="2460001.0", f7="n.a.")]),
                    observer_key("bad"): answer([row(f11="n.a.")]),
                    observer_key("inf"): answer([row(f3="1e999")]),
                    "horizons_vectors|499|60000.00000000": vector_answer([1.5, -2.25, 0.125, -1e-3, 2e-3, 3e-4])},
         recorder_env)
    return tmp_path


def test_columns_equal_the_exports_entries(rs, seeded, recorder_env):
    times = np.array(EPOCHS)
    got = rs._query_horizons(["433"], "F51", times, cache_dir=str(seeded))
    assert list(got) == KEYS
    entries = query([b"433"], cache_dir=str(seeded).encode()).entries
    assert got["orbit_id"] == [e.orbit_id_text for e in entries] and got["object_id"] == ["", ""]
    assert got["obs_code"] == ["F51", "F51"]
    for key, field in zip(KEYS[3:], ENTRY_FIELDS):
        assert got[key].dtype == np.float64
        assert got[key].tobytes() == np.array([getattr(e, field) for e in entries]).tobytes(), key
    pos, vel = rs._query_horizons_vectors("499", 60000, cache_dir=str(seeded))
    assert isinstance(pos, np.ndarray) and pos.dtype == np.float64 and pos.shape == vel.shape == (3,)
    assert pos.tolist() == [1.5, -2.25, 0.125] and vel.tolist() == [-1e-3, 2e-3, 3e-4]
    assert recorder_env.take() == []


T = np.array(EPOCHS)
# (call, exception, text)
CASES = [
    (lambda rs, d: rs._query_horizons("433", "F51", T), TypeError, "argument 'names'"),
    (lambda rs, d: rs._query_horizons(["433"], "F51", [60000.0]), TypeError, "argument 'times'"),
    (lambda rs, d: rs._query_horizons(["433"], "F51", T.astype(np.int64)), TypeError, "argument 'times'"),
    (lambda rs, d: rs._query_horizons(["433", "4\x0033"], "F51", T, cache_dir=d), RuntimeError,
     "object_id contains a NUL byte: 4\x0033 (code -1)"),
    (lambda rs, d: rs._query_horizons(["433"], "F\x0051", T, cache_dir=d), RuntimeError,
     "obs_code contains a NUL byte (code -1)"),
    (lambda rs, d: rs._query_horizons(["433"], "F51", T, cache_dir=d + "\x00"), RuntimeError,
     "cache_dir contains a NUL byte (code -1)"),
    (lambda rs, d: rs._query_horizons_vectors("4\x0099", 60000.0, cache_dir=d), RuntimeError,
     "command contains a NUL byte: 4\x0099 (code -1)"),
    (lambda rs, d: rs._query_horizons_vectors("499", 60000.0, cache_dir=d + "\x00"), RuntimeError,
     "cache_dir contains a NUL byte (code -1)"),
    (lambda rs, d: rs._query_horizons(["bad"], "F51", T, cache_dir=d), RuntimeError,
     "Horizons query failed: horizons: missing field 'delta' (code -2)"),
    (lambda rs, d: rs._query_horizons(["inf"], "F51", T, cache_dir=d), RuntimeError,
     "Horizons query failed: horizons: field 'RA' is not a finite number: 1e999 (code -2)"),
]


@pytest.mark.parametrize("call,exc,text", CASES)
def test_refusals_and_failures(rs, seeded, recorder_env, call, exc, text):
    with pytest.raises(exc) as info:
        call(rs, str(seeded))
    assert text in str(info.value) if exc is TypeError else str(info.value) == text
    assert recorder_env.take() == []


def test_empty_names_give_empty_columns_without_an_engine_call(rs, recorder_env):
    got = rs._query_horizons([], "F\x0051", np.array([]), cache_dir="\x00")
    assert list(got) == KEYS and all(len(v) == 0 for v in got.values())
    assert recorder_env.take() == []


def test_an_empty_epoch_list_reaches_the_export_as_no_epochs(rs, tmp_path, recorder_env):
    seed(tmp_path, {observer_key("433", tlist=""): answer([row()])}, recorder_env)
    got = rs._query_horizons(["433"], "F51", np.array([]), cache_dir=str(tmp_path))
    assert got["orbit_id"] == ["433 Eros (A898 PA)#659"] and got["ra"].tolist() == [10.0]
    assert recorder_env.take() == []


def test_no_cache_makes_one_attempt_at_the_service(rs, recorder_env):
    for kwargs in ({}, {"cache_dir": None}):
        with pytest.raises(RuntimeError, match=r"^Horizons query failed: HTTP error: .* \(code -2\)$"):
            rs._query_horizons(["433"], "F51", T, **kwargs)
        [target] = recorder_env.take()
        assert target.endswith(":443") and not target.startswith("127.")
        with pytest.raises(RuntimeError, match=r"^Horizons vectors query failed: HTTP error: "):
            rs._query_horizons_vectors("499", 60000.0, **kwargs)
        [target] = recorder_env.take()
        assert target.endswith(":443")


def test_both_work_before_initialize(seeded):
    out = vornalis_module.run_child(f"""
        import numpy as np, _vornalis_rs as rs
        d = rs._query_horizons(["433"], "F51", np.array({EPOCHS!r}), cache_dir={str(seeded)!r})
        p, v = rs._query_horizons_vectors("499", 60000.0, cache_dir={str(seeded)!r})
        print(len(d["ra"]), p.tolist())
    """)
    assert out.split() == ["2", "[1.5,", "-2.25,", "0.125]"]


def test_references_and_memory_stay_flat_over_cached_calls(rs, seeded):
    names, times, d = ["433"], np.array(EPOCHS), str(seeded)
    counts = lambda: (sys.getrefcount(names), sys.getrefcount(times), sys.getrefcount(d))  # noqa: E731
    for _ in range(100):
        rs._query_horizons(names, "F51", times, cache_dir=d)
    before = counts()
    tracemalloc.start()
    try:
        start, _ = tracemalloc.get_traced_memory()
        for _ in range(1000):
            rs._query_horizons(names, "F51", times, cache_dir=d)
            rs._query_horizons_vectors("499", 60000.0, cache_dir=d)
        end, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert counts() == before
    # One result kept alive per call (a dict of 16 columns, or a tuple of two arrays) is over 1 KB each time.
    assert end - start < 64 * 1024


def test_the_lock_is_released_while_the_service_answers(rs, recorder_env):
    vornalis_module.assert_lock_released_during(lambda: rs._query_horizons_vectors("499", 60000.0), recorder_env)
