"""`_query_sbdb` through the real export, on cache directories seeded by the
query probe; any request that escapes goes to the refusing proxy recorder."""

from __future__ import annotations

import numpy as np
import pytest

import vornalis_module
from test_horizons_query import recorder_env, seed  # noqa: F401 (a fixture)
from test_module_files import BATCH_KEYS
from test_sbdb_query import ELLIPTIC, a_pars, answer, key, query, random_spd

# (name, phys_par, phot_system, (h, slope1, slope2))
OBJECTS = [
    ("433", {"H": "10.39", "G": "0.46"}, "HG", (10.39, 0.46, 0.0)),
    ("2019 AB", {"H": "21.5", "G_1": "0.3", "G_2": "0.4"}, "HG1G2", (21.5, 0.3, 0.4)),
    ("C/2020 F3", {"H": "12.0", "G_12": "0.6"}, "HG12", (12.0, 0.6, 0.0)),
    ("1P", None, None, (float("nan"), 0.0, 0.0)),
]


@pytest.fixture(scope="module")
def rs():
    return vornalis_module.load()


@pytest.fixture
def seeded(tmp_path, recorder_env):
    failing = {key("bad"): answer(drop=("e",)), key("inf"): answer(elements=ELLIPTIC | {"i": "inf"})}
    seed(tmp_path, {key(name): answer(fullname=f" {name} ", cov=random_spd(9, 3) if i == 1 else None,
                                      model_pars=a_pars() if i == 1 else None, phys_par=phys)
                    for i, (name, phys, _, _) in enumerate(OBJECTS)} | failing, recorder_env)
    return tmp_path


def test_the_dict_holds_the_exports_batch(rs, seeded, recorder_env):
    names = [o[0] for o in OBJECTS]
    got = rs._query_sbdb(names, cache_dir=str(seeded))
    assert list(got) == BATCH_KEYS
    c = query([n.encode() for n in names], str(seeded))
    assert c.code == 0
    assert got["orbit_ids"] == c.ids and got["object_ids"] == c.object_ids == names
    states = [r.state for r in c.orbits]
    assert got["epoch_mjd_tdb"].tolist() == [s.epoch_mjd_tdb for s in states]
    assert got["elements"].tobytes() == np.array([s.elements[:] for s in states]).tobytes()
    assert got["covariance"].tobytes() == np.array([s.covariance[:] for s in states]).reshape(4, 6, 6).tobytes()
    assert got["has_covariance"].tolist() == [0, 1, 0, 0]
    assert (got["representation"], got["frame"], got["origin"].tolist()) == (["cometary"] * 4,
                                                                             ["ecliptic_j2000"] * 4, [10] * 4)
    for k in ("a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"):
        assert got[k].tolist() == [getattr(r, k) for r in c.orbits], k
    assert got["a1"][1] == 1.1e-8 and got["ng_r0"][1] == 2.808
    assert np.isnan(got["non_grav_dt"]).all()
    assert got["phot_system"] == [o[2] for o in OBJECTS]
    photometry = np.array([got["phot_h"], got["phot_slope1"], got["phot_slope2"]]).T
    np.testing.assert_array_equal(photometry, np.array([o[3] for o in OBJECTS]))
    assert recorder_env.take() == []


CASES = [
    (lambda rs, d: rs._query_sbdb("433", cache_dir=d), TypeError, "argument 'names'"),
    (lambda rs, d: rs._query_sbdb(["433", 5], cache_dir=d), TypeError, "argument 'names'"),
    (lambda rs, d: rs._query_sbdb(["433"], cache_dir=b"x"), TypeError, "argument 'cache_dir'"),
    (lambda rs, d: rs._query_sbdb(["433", "4\x0033"], cache_dir=d), RuntimeError,
     "object_id contains a NUL byte: 4\x0033 (code -1)"),
    (lambda rs, d: rs._query_sbdb(["433"], cache_dir=d + "\x00"), RuntimeError,
     "cache_dir contains a NUL byte (code -1)"),
    (lambda rs, d: rs._query_sbdb(["433", "bad"], cache_dir=d), RuntimeError,
     "SBDB query failed: sbdb: missing field 'element e' (code -2)"),
    (lambda rs, d: rs._query_sbdb(["inf"], cache_dir=d), RuntimeError,
     "SBDB query failed: sbdb: field 'element i' is not a finite number: inf (code -2)"),
]


@pytest.mark.parametrize("call,exc,text", CASES)
def test_refusals_and_failures(rs, seeded, recorder_env, call, exc, text):
    with pytest.raises(exc) as info:
        call(rs, str(seeded))
    assert text in str(info.value) if exc is TypeError else str(info.value) == text
    assert recorder_env.take() == []


def test_empty_names_and_a_tuple(rs, seeded, recorder_env):
    for names in ([], ()):
        got = rs._query_sbdb(names, cache_dir="\x00")
        assert list(got) == BATCH_KEYS
        assert [got[k].shape for k in ("epoch_mjd_tdb", "elements", "covariance")] == [(0,), (0, 6), (0, 6, 6)]
        assert all(len(v) == 0 for v in got.values())
    assert rs._query_sbdb(names=("433",), cache_dir=str(seeded))["orbit_ids"] == ["433#JPL 12"]
    assert recorder_env.take() == []


def test_no_cache_makes_one_attempt_at_the_service(rs, recorder_env):
    for kwargs in ({}, {"cache_dir": None}):
        with pytest.raises(RuntimeError, match=r"^SBDB query failed: HTTP error: .* \(code -2\)$"):
            rs._query_sbdb(["433"], **kwargs)
        [target] = recorder_env.take()
        assert target.endswith(":443") and not target.startswith("127.")


def test_works_before_initialize(seeded):
    out = vornalis_module.run_child(f"""
        import _vornalis_rs as rs
        d = rs._query_sbdb(["433", "1P"], cache_dir={str(seeded)!r})
        print(d["orbit_ids"], d["phot_system"])
    """)
    assert out.strip() == "['433#JPL 12', '1P#JPL 12'] ['HG', None]"


def test_the_lock_is_released_while_the_service_answers(rs, recorder_env):
    vornalis_module.assert_lock_released_during(lambda: rs._query_sbdb(["433"]), recorder_env)
