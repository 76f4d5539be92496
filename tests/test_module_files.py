"""The module's file functions: orbit readers and writers with the orbit batch
dict, and the ephemeris, event and residual writers. Files are read back with
pandas, Python's json module and pyarrow."""

from __future__ import annotations

import ctypes
import json
import math
import os
import pathlib
import resource
import signal
import struct
import threading
import time

import numpy as np
import pandas as pd
import pyarrow.parquet as pq
import pytest

import vornalis_module
from test_orbit_parquet import orbit_file

FORMATS = ("csv", "json", "parquet")
BATCH_KEYS = ["orbit_ids", "object_ids", "epoch_mjd_tdb", "elements", "covariance", "has_covariance", "representation",
              "frame", "origin", "a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k", "non_grav_dt", "phot_h",
              "phot_slope1", "phot_slope2", "phot_system"]
PARAMETERS = ["a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"]
WORDS = {0: "Cartesian", 1: "Keplerian", 2: "COMETARY", 3: "spherical"}
ANGLES = {0: [], 1: [2, 3, 4, 5], 2: [2, 3, 4], 3: [1, 2, 4, 5]}


@pytest.fixture(scope="module")
def rs():
    return vornalis_module.load()


def ulps(a: float, b: float) -> int:
    ia, ib = (struct.unpack("<q", struct.pack("<d", x))[0] for x in (a, b))
    return abs(ia - ib)


def batch(rep: int, n: int = 3) -> dict:
    rng = np.random.default_rng(rep)
    a = rng.normal(size=(n, 6, 6)) * 1e-4
    elements = np.array([[1.0 + k, 0.1, 10.0 + k, 20.5, 30.25, 40.125] for k in range(n)])
    if rep == 0:
        elements = rng.normal(size=(n, 6))
    return {
        "orbit_ids": [f"orbit {k}" for k in range(n)],
        "object_ids": [None if k % 2 else f"({433 + k})" for k in range(n)],
        "epoch_mjd_tdb": 60000.0 + np.arange(n) * 0.25,
        "elements": elements,
        "covariance": a @ a.transpose(0, 2, 1),
        "has_covariance": np.array([1, 0, 2][:n], dtype=np.uint8),
        "representation": [WORDS[rep]] * n,
        "frame": ["ECLIPTIC_J2000", "icrf", "Ecliptic"][:n],
        "origin": np.array([10, 399, 2000433][:n], dtype=np.int32),
        "a1": np.array([1e-9, 0.0, 0.0][:n]),
        "a2": np.array([2e-10, 0.0, 0.0][:n]),
        "a3": np.zeros(n),
        "ng_alpha": np.full(n, 0.1), "ng_r0": np.full(n, 2.0), "ng_m": np.full(n, 2.15), "ng_n": np.full(n, 5.093),
        "ng_k": np.full(n, 4.6142),
        "non_grav_dt": np.array([5.0, math.nan, math.inf][:n]),
        "phot_h": np.full(n, 15.0),  # ignored by every writer
        "phot_system": ["HG"] * n,
    }


def check_dict_layout(out: dict, n: int) -> None:
    assert list(out) == BATCH_KEYS
    shapes = {"elements": (n, 6), "covariance": (n, 6, 6)}
    for key in BATCH_KEYS:
        value = out[key]
        if key in ("orbit_ids", "object_ids", "representation", "frame", "phot_system"):
            assert isinstance(value, list) and len(value) == n, key
        else:
            want = {"has_covariance": np.uint8, "origin": np.int32}.get(key, np.float64)
            assert value.dtype == want and value.shape == shapes.get(key, (n,)), key
            assert value.flags.c_contiguous and value.flags.writeable, key


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("rep", [0, 1, 2, 3])
def test_orbit_batches_round_trip(rs, tmp_path, fmt, rep):
    given = batch(rep)
    path = str(tmp_path / f"o.{fmt}")
    getattr(rs, f"_write_orbits_{fmt}")(path, given)
    out = getattr(rs, f"_read_orbits_{fmt}")(path)
    check_dict_layout(out, 3)
    assert out["orbit_ids"] == given["orbit_ids"]
    assert out["object_ids"] == given["object_ids"]
    assert out["representation"] == [WORDS[rep].lower()] * 3
    assert out["frame"] == ["ecliptic_j2000", "icrf", "ecliptic_j2000"]
    assert out["origin"].tolist() == [10, 399, 2000433]
    assert out["epoch_mjd_tdb"].tolist() == given["epoch_mjd_tdb"].tolist()
    # Parquet stores angles in radians: the degrees come back within an ulp.
    limit = [1 if fmt == "parquet" and k in ANGLES[rep] else 0 for k in range(6)]
    for got, want in zip(out["elements"], given["elements"]):
        assert all(ulps(g, w) <= lim for g, w, lim in zip(got, want, limit)), (got, want)
    if fmt == "csv":
        assert out["has_covariance"].tolist() == [0, 0, 0] and not out["covariance"].any()
    else:
        assert out["has_covariance"].tolist() == [1, 0, 1]
        for k in (0, 2):
            cov_limit = 4 if fmt == "parquet" else 0
            assert all(ulps(g, w) <= cov_limit for g, w in zip(out["covariance"][k].ravel(), given["covariance"][k].ravel()))
        assert not out["covariance"][1].any()
    if fmt == "parquet":
        assert not any(out[k].any() for k in PARAMETERS) and np.isnan(out["non_grav_dt"]).all()
    else:
        for k in PARAMETERS:
            assert out[k].tolist() == given[k].tolist(), k
    assert np.isnan(out["phot_h"]).all() and out["phot_system"] == [None] * 3
    assert not out["phot_slope1"].any() and not out["phot_slope2"].any()


def test_orbit_batch_layouts_read_alike(rs, tmp_path):
    """Packed arrays and lists are read by a faster path than strided arrays
    and other sequences: both give the same file."""
    given = batch(1, 3)
    rng = np.random.default_rng(5)
    given["covariance"] = rng.normal(size=(3, 6, 6))  # not symmetric: a transposed read would show
    odd = dict(given)
    odd["orbit_ids"] = tuple(given["orbit_ids"])
    odd["object_ids"] = Texts(given["object_ids"])
    odd["frame"] = Texts(given["frame"])
    odd["elements"] = np.asfortranarray(given["elements"])
    wide = np.zeros((3, 7, 6, 2))
    wide[:, :6, :, 1] = given["covariance"]
    odd["covariance"] = wide[:, :6, :, 1]
    odd["a1"] = np.repeat(given["a1"], 2)[::2]
    assert not odd["elements"].flags.c_contiguous and not odd["covariance"].flags.c_contiguous
    rs._write_orbits_json(str(tmp_path / "packed.json"), given)
    rs._write_orbits_json(str(tmp_path / "odd.json"), odd)
    assert (tmp_path / "odd.json").read_bytes() == (tmp_path / "packed.json").read_bytes()
    out = rs._read_orbits_json(str(tmp_path / "odd.json"))
    assert out["covariance"][0].tolist() == given["covariance"][0].tolist()
    assert out["elements"].tolist() == given["elements"].tolist()


@pytest.mark.parametrize("fmt", FORMATS)
def test_empty_batch(rs, tmp_path, fmt):
    empty = {"orbit_ids": [], "object_ids": [], "epoch_mjd_tdb": np.zeros(0), "elements": np.zeros((0, 6)),
             "representation": [], "frame": [], "origin": np.zeros(0, dtype=np.int32)}
    path = str(tmp_path / f"o.{fmt}")
    getattr(rs, f"_write_orbits_{fmt}")(path, empty)
    check_dict_layout(getattr(rs, f"_read_orbits_{fmt}")(path), 0)


def test_parquet_photometry_and_itrf93_from_pyarrow(rs, tmp_path):
    rows = [{"phot_system": "hg", "h_mag": 15.2, "slope1": 0.15},
            {"phot_system": "hg1g2", "h_mag": 14.0, "slope1": 0.1, "slope2": 0.6},
            {"phot_system": "hg12", "h_mag": 13.0, "slope1": 0.3}, {"frame": "ITRF93"}]
    out = rs._read_orbits_parquet(str(orbit_file(tmp_path / "p.parquet", 0, rows)))
    assert out["phot_system"] == ["HG", "HG1G2", "HG12", None]
    assert out["phot_h"][:3].tolist() == [15.2, 14.0, 13.0] and math.isnan(out["phot_h"][3])
    assert out["phot_slope1"].tolist() == [0.15, 0.1, 0.3, 0.0]
    assert out["phot_slope2"].tolist() == [0.0, 0.6, 0.0, 0.0]
    assert out["frame"] == ["icrf"] * 3 + ["itrf93"]


def changed(**changes):
    d = batch(1)
    for key, value in changes.items():
        if value is KeyError:
            del d[key]
        else:
            d[key] = value
    return d


def no_origin_and_bad_words():
    d = changed(origin=KeyError)
    d["representation"] = ["nonsense"] * 3
    return d


REFUSALS = {
    "no orbit_ids": (changed(orbit_ids=KeyError), ValueError, "missing 'orbit_ids' key"),
    "no object_ids": (changed(object_ids=KeyError), ValueError, "missing 'object_ids' key"),
    "no epoch": (changed(epoch_mjd_tdb=KeyError), ValueError, "missing 'epoch_mjd_tdb' key"),
    "no elements": (changed(elements=KeyError), ValueError, "missing 'elements' key"),
    "no representation": (changed(representation=KeyError), ValueError, "missing 'representation' key"),
    "no frame": (changed(frame=KeyError), ValueError, "missing 'frame' key"),
    "no origin wins over words": (no_origin_and_bad_words(), ValueError, "missing 'origin' key"),
    "length mismatch first": (changed(object_ids=[None, None], a1=np.zeros(1), representation=["x"] * 3),
                              ValueError, "orbit_ids / object_ids length mismatch"),
    "bool has_covariance": (changed(has_covariance=np.ones(3, dtype=bool)), TypeError, "argument 'has_covariance'"),
    "int64 origin": (changed(origin=np.array([10, 10, 10])), TypeError, "argument 'origin'"),
    "blank in word": (changed(representation=[" cartesian"] * 3), ValueError, "unknown representation ' cartesian'"),
    "itrf_93 is a frame": (changed(frame=["itrf_93", "x", "x"]), ValueError, "unknown frame 'x'"),
    "naif 2000000": (changed(origin=np.array([2000000, 10, 10], dtype=np.int32)), ValueError,
                     "unknown NAIF id for origin: 2000000"),
    "naif 3000000": (changed(origin=np.array([3000000, 10, 10], dtype=np.int32)), ValueError,
                     "unknown NAIF id for origin: 3000000"),
    "zero-default length": (changed(ng_m=np.zeros(2)), ValueError, "'ng_m' length 2 != orbit count 3"),
    "nan-default length": (changed(non_grav_dt=np.zeros(4)), ValueError, "'non_grav_dt' length 4 != n 3"),
    "None value": (changed(a1=None), TypeError, "argument 'a1'"),
    "str orbit_ids": (changed(orbit_ids="abc"), TypeError, "argument 'orbit_ids'"),
    "short origin": (changed(origin=np.array([10], dtype=np.int32)), ValueError, "'origin' has 1 entries"),
}


@pytest.mark.parametrize("given, kind, text", REFUSALS.values(), ids=REFUSALS.keys())
def test_orbit_dict_refusals_write_nothing(rs, tmp_path, given, kind, text):
    for fmt in FORMATS:
        path = tmp_path / f"o.{fmt}"
        with pytest.raises(kind) as e:
            getattr(rs, f"_write_orbits_{fmt}")(str(path), given)
        assert str(e.value).startswith(text), str(e.value)
        assert not path.exists()


# Survey-sized batches are filled on several threads, in ranges of rows: these
# have more rows than one thread takes (65,536), so that the rows and the first
# refusal in row order must come out of two ranges or more.
LARGE = 200_000


def large_batch(n: int = LARGE) -> dict:
    rng = np.random.default_rng(5)
    a = rng.normal(size=(n, 6, 6)) * 1e-4
    return {"orbit_ids": [f"K{k:07d}" for k in range(n)], "object_ids": [None if k % 3 else f"({k})" for k in range(n)],
            "epoch_mjd_tdb": 60000.0 + rng.uniform(0, 1, n), "elements": rng.normal(size=(n, 6)),
            "covariance": a @ a.transpose(0, 2, 1), "has_covariance": (np.arange(n) % 2).astype(np.uint8),
            "representation": ["cartesian"] * n, "frame": ["icrf", "ecliptic_j2000"] * (n // 2),
            "origin": np.where(np.arange(n) % 5, 10, 399).astype(np.int32)}


def test_large_orbit_batch_round_trips(rs, tmp_path):
    given = large_batch()
    path = str(tmp_path / "large.parquet")
    rs._write_orbits_parquet(path, given)
    out = rs._read_orbits_parquet(path)
    assert out["orbit_ids"] == given["orbit_ids"] and out["object_ids"] == given["object_ids"]
    assert np.array_equal(out["epoch_mjd_tdb"], given["epoch_mjd_tdb"])
    assert np.array_equal(out["elements"], given["elements"])
    assert np.array_equal(out["origin"], given["origin"]) and out["frame"] == given["frame"]
    assert np.array_equal(out["has_covariance"], given["has_covariance"])
    kept = given["has_covariance"] == 1
    as_int = lambda x: x.view(np.int64)  # noqa: E731
    assert np.abs(as_int(out["covariance"][kept]) - as_int(given["covariance"][kept])).max() <= 4  # as for 3 rows
    assert not out["covariance"][~kept].any()


def planted(**rows) -> dict:
    d = large_batch()
    for what, row in rows.items():
        if what == "representation":
            d["representation"][row] = "nonsense"
        elif what == "frame":
            d["frame"][row] = "galactic"
        elif what == "origin":
            d["origin"][row] = 3000000
        elif what == "covariance":  # rows from `row` on have no 6x6 block
            d["covariance"] = d["covariance"][:row]
            d["has_covariance"][:] = 1
    return d


@pytest.mark.parametrize("rows, text", [
    ({"origin": 120_000, "representation": 190_000}, "unknown NAIF id for origin: 3000000"),
    ({"representation": 10, "origin": 150_000}, "unknown representation 'nonsense'"),
    ({"covariance": 100_000, "frame": 150_000}, "'covariance' has no 6x6 block for orbit 100000"),
    ({"frame": 199_999}, "unknown frame 'galactic'"),
], ids=["origin before word", "word before origin", "covariance before frame", "last row"])
def test_large_batch_refuses_its_first_fault_in_row_order(rs, tmp_path, rows, text):
    path = tmp_path / "o.parquet"
    with pytest.raises(ValueError) as e:
        rs._write_orbits_parquet(str(path), planted(**rows))
    assert str(e.value).startswith(text), str(e.value)
    assert not path.exists()


def test_dict_readings_without_refusal(rs, tmp_path):
    # A uint8 entry of 2 counts as true; covariance without has_covariance gives none;
    # an itrf_93 word is frame 2.
    path = str(tmp_path / "o.parquet")
    rs._write_orbits_parquet(path, changed(has_covariance=KeyError))
    assert rs._read_orbits_parquet(path)["has_covariance"].tolist() == [0, 0, 0]
    rs._write_orbits_json(str(tmp_path / "o.json"), batch(1))
    back = rs._read_orbits_json(str(tmp_path / "o.json"))
    assert back["has_covariance"].tolist() == [1, 0, 1]
    rs._write_orbits_parquet(path, changed(frame=["ITRF_93"] * 3))
    assert rs._read_orbits_parquet(path)["frame"] == ["itrf93"] * 3
    for fmt in ("csv", "json"):
        with pytest.raises(RuntimeError, match=r"cannot be stored in an orbit CSV or JSON file \(code -2\)$"):
            getattr(rs, f"_write_orbits_{fmt}")(str(tmp_path / f"i.{fmt}"), changed(frame=["itrf93"] * 3))


def test_non_finite_non_grav_dt_is_absent(rs, tmp_path):
    # The Parquet file keeps a model's DT; the reader does not read it back, so pyarrow looks.
    path = tmp_path / "o.parquet"
    rs._write_orbits_parquet(str(path), changed(a3=np.full(3, 1e-12)))
    assert pq.read_table(path).column("non_grav_dt").to_pylist() == [5.0, None, None]


def test_paths(rs, tmp_path):
    with pytest.raises(RuntimeError, match=r"^path contains a NUL byte \(code -1\)$"):
        rs._read_orbits_csv(str(tmp_path) + "/a\0b")
    with pytest.raises(RuntimeError, match=r"^path contains a NUL byte \(code -1\)$"):
        rs._write_orbits_json(str(tmp_path) + "/a\0b", batch(1))
    with pytest.raises(ValueError, match="missing 'orbit_ids' key"):
        rs._write_orbits_json(str(tmp_path) + "/a\0b", {})
    with pytest.raises(TypeError, match="path"):
        rs._read_orbits_parquet(pathlib.Path(tmp_path / "o.parquet"))
    with pytest.raises(TypeError, match="batch"):
        rs._write_orbits_parquet(str(tmp_path / "o.parquet"), [batch(1)])
    for fmt in FORMATS:
        with pytest.raises(RuntimeError, match=r"\(code -2\)$"):
            getattr(rs, f"_read_orbits_{fmt}")(str(tmp_path / "missing"))


def test_file_functions_work_before_initialize(tmp_path):
    out = vornalis_module.run_child(f"""
        import numpy as np, _vornalis_rs as rs
        d = {{"orbit_ids": ["a"], "object_ids": [None], "epoch_mjd_tdb": np.array([60000.0]),
             "elements": np.ones((1, 6)), "representation": ["cartesian"], "frame": ["icrf"],
             "origin": np.array([10], dtype=np.int32)}}
        for fmt in ("csv", "json", "parquet"):
            path = {str(tmp_path)!r} + "/o." + fmt
            getattr(rs, "_write_orbits_" + fmt)(path, d)
            print(getattr(rs, "_read_orbits_" + fmt)(path)["orbit_ids"])
        rs._write_ephemeris_csv({str(tmp_path)!r} + "/e.csv", {{"orbit_ids": [], "obs_codes": [],
            "epoch_mjd_tdb": np.zeros(0), "ra_deg": np.zeros(0), "dec_deg": np.zeros(0)}})
        print("ok")
    """)
    assert out.split("\n")[:4] == ["['a']"] * 3 + ["ok"]


# ---- Result writers -----------------------------------------------------------------


def read_back(path):
    if path.suffix == ".csv":
        return pd.read_csv(path, keep_default_na=False, na_values=["NaN"], dtype={"orbit_id": str, "obs_code": str,
                                                                                  "body": str}).to_dict("records")
    if path.suffix == ".json":
        return json.loads(path.read_text())
    return pq.read_table(path).to_pylist()


def write_all(rs, kind, tmp_path, given):
    out = {}
    for fmt in FORMATS:
        path = tmp_path / f"{kind}.{fmt}"
        assert getattr(rs, f"_write_{kind}_{fmt}")(str(path), given) is None
        out[fmt] = read_back(path)
    return out


def nan(value) -> bool:
    return value is None or (isinstance(value, float) and math.isnan(value))


def entries(n=2, **extra):
    d = {"orbit_ids": [f"o{k}" for k in range(n)], "obs_codes": ["F51X", "568"][:n] + ["X"] * 3,
         "epoch_mjd_tdb": 60000.0 + np.arange(n), "ra_deg": np.arange(n) + 0.5, "dec_deg": np.arange(n) - 0.5}
    d.update(extra)
    return d


def test_ephemeris_required_keys_only(rs, tmp_path):
    for fmt, rows in write_all(rs, "ephemeris", tmp_path, entries()).items():
        assert [r["obs_code"] for r in rows] == ["F51", "568"], fmt
        for r in rows:
            assert [r[k] for k in ("rho_au", "vrho_au_day", "vra_deg_day", "vdec_deg_day")] == [0.0] * 4, fmt
            assert sum(nan(v) for v in r.values()) == 12, fmt


def test_ephemeris_short_keys_fill_deg_columns(rs, tmp_path):
    extra = {k: np.array([1.5, 2.5]) for k in ("zenith_angle", "azimuth", "hour_angle", "lunar_elongation",
                                                "position_angle", "sky_rate", "mag", "rho_au")}
    extra["zenith_angle_deg"] = np.array([99.0, 99.0])  # not a key of the dict: ignored
    extra["azimuth"] = np.array([2.5, 0.0, 1.5])[::-2]  # strided, backwards
    extra["ra_deg"] = np.array([[7.0, 0.0], [8.0, 0.0]])[:, 0]  # strided column
    given = entries(**extra, orbit_ids=["a\0b", "fine"])
    for fmt, rows in write_all(rs, "ephemeris", tmp_path, given).items():
        for col in ("zenith_angle_deg", "azimuth_deg", "hour_angle_deg", "lunar_elongation_deg", "position_angle_deg",
                    "sky_rate_deg_day", "mag", "rho_au"):
            assert [r[col] for r in rows] == [1.5, 2.5], (fmt, col)
        assert [r["orbit_id"] for r in rows] == ["", "fine"], fmt
        assert [r["ra_deg"] for r in rows] == [7.0, 8.0], fmt


def test_large_ephemeris_rows_written_whole(rs, tmp_path):
    # More rows than one thread fills: every column of every row reaches the file.
    n = LARGE
    rng = np.random.default_rng(3)
    keys = ["rho_au", "vrho_au_day", "vra_deg_day", "vdec_deg_day", "light_time_days", "phase_angle_deg",
            "elongation_deg", "heliocentric_distance_au", "mag", "mag_sigma"]
    given = entries(n, **{k: rng.normal(size=n) for k in keys})
    given["obs_codes"] = [("F51", "568", "I41X")[k % 3] for k in range(n)]
    given["ra_deg"] = rng.normal(size=(n, 2))[:, 1]  # strided
    path = tmp_path / "large.parquet"
    rs._write_ephemeris_parquet(str(path), given)
    table = pq.read_table(path)
    assert table.column("orbit_id").to_pylist() == given["orbit_ids"]
    assert table.column("obs_code").to_pylist() == [("F51", "568", "I41")[k % 3] for k in range(n)]
    for key, column in [("epoch_mjd_tdb", "epoch_mjd_tdb"), ("ra_deg", "ra_deg"), ("dec_deg", "dec_deg")] + \
            [(k, k) for k in keys]:
        assert np.array_equal(table.column(column).to_numpy(), given[key]), key


class Texts:
    """A sequence that is neither a list nor a tuple: read through its iterator."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, k):
        return self.items[k]


@pytest.mark.parametrize("kind", [list, tuple, Texts])
def test_ephemeris_texts_from_any_sequence(rs, tmp_path, kind):
    given = entries(3, orbit_ids=kind(["a", "é\u2603", "c\0"]), obs_codes=kind(["F51X", "5", ""]))
    for fmt, rows in write_all(rs, "ephemeris", tmp_path, given).items():
        assert [r["orbit_id"] for r in rows] == ["a", "é\u2603", ""], fmt
        assert [r["obs_code"] for r in rows] == ["F51", "5", ""], fmt
    for bad in ({"orbit_ids": kind(["a", 5, "c"])}, {"obs_codes": kind(["F51", "568", b"X"])}):
        key = next(iter(bad))
        with pytest.raises(TypeError) as e:
            rs._write_ephemeris_parquet(str(tmp_path / "bad.parquet"), entries(3, **bad))
        assert str(e.value) == {"orbit_ids": "argument 'orbit_ids': item 1 is int, not str",
                                "obs_codes": "argument 'obs_codes': item 2 is bytes, not str"}[key], str(e.value)


EPHEMERIS_REFUSALS = {
    "rho length": (entries(5, rho_au=np.zeros(3)), ValueError, "'rho_au' length 3 != orbit count 5"),
    "mag length": (entries(5, mag=np.zeros(3)), ValueError, "'mag' length 3 != n 5"),
    "mag None": (entries(mag=None), TypeError, "argument 'mag'"),
    "missing obs_codes": ({"orbit_ids": []}, ValueError, "missing 'obs_codes'"),
    "float32 epochs": (entries(epoch_mjd_tdb=np.zeros(2, dtype=np.float32)), TypeError, "argument 'epoch_mjd_tdb'"),
    "list epochs": (entries(epoch_mjd_tdb=[1.0, 2.0]), TypeError, "argument 'epoch_mjd_tdb'"),
    "str ids": (entries(orbit_ids="ab"), TypeError, "argument 'orbit_ids'"),
    "short ra": (entries(3, ra_deg=np.zeros(2)), ValueError, "'ra_deg' length 2 < n 3"),
    "short obs_codes": (entries(3, obs_codes=["F51"]), ValueError, "'obs_codes' length 1 < n 3"),
}


@pytest.mark.parametrize("given, kind, text", EPHEMERIS_REFUSALS.values(), ids=EPHEMERIS_REFUSALS.keys())
def test_ephemeris_refusals_touch_no_file(rs, tmp_path, given, kind, text):
    for fmt in FORMATS:
        path = tmp_path / f"e.{fmt}"
        with pytest.raises(kind) as e:
            getattr(rs, f"_write_ephemeris_{fmt}")(str(path), given)
        assert str(e.value).startswith(text), str(e.value)
        assert not path.exists()


def test_writer_failures(rs, tmp_path):
    with pytest.raises(RuntimeError, match=r"^csv create: No such file or directory \(os error 2\) \(code -2\)$"):
        rs._write_ephemeris_csv(str(tmp_path / "missing" / "e.csv"), entries())
    with pytest.raises(RuntimeError, match=r"^path contains a NUL byte \(code -1\)$"):
        rs._write_residuals_json(str(tmp_path) + "/\0", residuals())
    with pytest.raises(TypeError, match="path"):
        rs._write_events_parquet(tmp_path / "e.parquet", events())
    with pytest.raises(TypeError, match="entries"):
        rs._write_ephemeris_json(str(tmp_path / "e.json"), [entries()])


def events(**extra):
    d = {"orbit_ids": ["o"] * 8, "event_types": ["impact"] * 8,
         "bodies": ["moon", "ssb", "", "MARS BARYCENTER", "deimos", "", "", "sun"],
         "body_naif_ids": np.array([399, 0, 0, -1, -1, 3000001, 2000433, 599], dtype=np.int32),
         "epochs": np.arange(8.0) + 60000.0,
         # keys of the propagation events dict that the files never take from here
         "n_periapses": np.full(8, 4, dtype=np.int32), "previous_kind": [1] * 8, "kappa": np.ones(8),
         "ip_mc": np.ones(8)}
    d.update(extra)
    return d


def test_event_bodies_and_fixed_columns(rs, tmp_path):
    want = [("Earth", 399), ("SSB", 0), ("", -1), ("Mars Barycenter", 4), ("", -1), ("", -1), ("asteroid_433", 2000433),
            ("", -1)]
    for object_ids in (None, "abc", ["x"] * 8):
        for fmt, rows in write_all(rs, "events", tmp_path, events(object_ids=object_ids,
                                                                   distance_km=np.arange(8.0))).items():
            assert [(r["body"], r["body_naif_id"]) for r in rows] == want, fmt
            for r in rows:
                assert (r["n_periapses"], r["previous_kind"], r["resolved_kind"]) == (-1, -1, -1), fmt
                assert sum(nan(v) for v in r.values()) == 29, fmt  # 31 doubles, distance_km and epoch set
            assert [r["distance_km"] for r in rows] == list(range(8)), fmt


EVENT_REFUSALS = {
    "missing bodies": ({"orbit_ids": [], "event_types": []}, ValueError, "missing 'bodies'"),
    "km length": (events(distance_km=np.zeros(2)), ValueError, "'distance_km' length 2 != n 8"),
    "int64 ids": (events(body_naif_ids=np.zeros(8, dtype=np.int64)), TypeError, "argument 'body_naif_ids'"),
    "short epochs": (events(epochs=np.zeros(3)), ValueError, "'epochs' length 3 < n 8"),
    "short bodies where read": (events(bodies=["moon"]), ValueError, "'bodies' length 1 < n 8"),
}


@pytest.mark.parametrize("given, kind, text", EVENT_REFUSALS.values(), ids=EVENT_REFUSALS.keys())
def test_event_refusals(rs, tmp_path, given, kind, text):
    with pytest.raises(kind) as e:
        rs._write_events_csv(str(tmp_path / "e.csv"), given)
    assert str(e.value).startswith(text), str(e.value)
    assert not (tmp_path / "e.csv").exists()


def test_bodies_may_be_short_where_no_name_is_read(rs, tmp_path):
    given = events(bodies=[], body_naif_ids=np.full(8, 399, dtype=np.int32))
    rows = write_all(rs, "events", tmp_path, given)["json"]
    assert {r["body"] for r in rows} == {"Earth"}


def residuals(**extra):
    d = {"ra_residuals_arcsec": np.array([0.5, -1.0, 2.0]), "dec_residuals_arcsec": np.array([0.25, 0.0, 1.0, 9.0]),
         "chi2": np.array([1.0, math.nan, 3.0]), "probability": np.array([0.5, 0.25, 0.125]),
         "selected": np.array([0, 1, 2, 1], dtype=np.uint8)}
    d.update(extra)
    return d


def test_residuals(rs, tmp_path):
    for fmt, rows in write_all(rs, "residuals", tmp_path, residuals()).items():
        assert [r["selected"] for r in rows] == [False, True, True], fmt
        assert [r["ra_residual_arcsec"] for r in rows] == [0.5, -1.0, 2.0], fmt
        assert nan(rows[1]["chi2"]), fmt


@pytest.mark.parametrize("given, kind, text", [
    (residuals(selected=np.ones(3, dtype=bool)), TypeError, "argument 'selected'"),
    (residuals(selected=np.ones(3, dtype=np.int32)), TypeError, "argument 'selected'"),
    ({"ra_residuals_arcsec": np.zeros(1), "dec_residuals_arcsec": np.zeros(1)}, ValueError, "missing 'chi2'"),
    (residuals(probability=np.zeros(2)), ValueError, "'probability' length 2 < n 3"),
])
def test_residual_refusals(rs, tmp_path, given, kind, text):
    with pytest.raises(kind) as e:
        rs._write_residuals_parquet(str(tmp_path / "r.parquet"), given)
    assert str(e.value).startswith(text), str(e.value)
    assert not (tmp_path / "r.parquet").exists()


def test_an_allocation_the_engine_cannot_make_raises_memory_error(tmp_path):
    """The Parquet writer's first large buffer (1 MiB) is taken inside the
    engine: address-space limits a little above what the child holds stop the
    call there or in the module's own copies, and every such call raises
    MemoryError, the engine's with its text and code, never RuntimeError."""
    out = vornalis_module.run_child(f"""
        import json, resource
        import numpy as np
        import vornalis_module

        rs = vornalis_module.load()
        given = dict(ra_residuals_arcsec=np.zeros(3), dec_residuals_arcsec=np.zeros(3), chi2=np.zeros(3),
                     probability=np.zeros(3), selected=np.ones(3, dtype=np.uint8))
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        outcomes = []
        for headroom in range(0, 4 << 20, 128 << 10):
            size = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status")
                        if line.startswith("VmSize:"))
            resource.setrlimit(resource.RLIMIT_AS, (size + headroom, hard))
            try:
                rs._write_residuals_parquet({str(tmp_path / "r.parquet")!r}, given)
                outcome = "written"
            except BaseException as e:
                outcome = f"{{type(e).__name__}}: {{e}}"
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
            outcomes.append(outcome)
            if outcome == "written":
                break
        print(json.dumps(outcomes))
    """)
    outcomes = json.loads(out.splitlines()[-1])
    assert outcomes[-1] == "written", outcomes
    assert "MemoryError: allocation failed in I/O (code -5)" in outcomes, outcomes
    assert all(o.startswith("MemoryError") for o in outcomes[:-1]), outcomes
    assert [p.name for p in tmp_path.iterdir()] == ["r.parquet"]


def test_writes_release_the_interpreter_lock(rs, tmp_path):
    n = 1_000_000
    given = {"orbit_ids": ["orbit_0"] * n, "obs_codes": ["F51"] * n, "epoch_mjd_tdb": np.zeros(n),
             "ra_deg": np.zeros(n), "dec_deg": np.zeros(n)}
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    ticker = threading.Thread(target=count)
    ticker.start()
    try:
        begin = time.perf_counter()
        rs._write_ephemeris_json(str(tmp_path / "big.json"), given)
        end = time.perf_counter()
    finally:
        stop.set()
        ticker.join()
    # The dict is read with the lock held; the engine's write (most of the call) is not.
    inside = [t for t in ticks if begin < t < end]
    assert len(inside) >= 10 and end - begin > 0.05
    assert os.path.getsize(tmp_path / "big.json") > n


# ---- writes that fail part way ----
# Every orbit and result writer fills a temporary file beside its target and
# renames it over the target only once the file is whole: a write that fails
# leaves the old file as it was and nothing else in the directory.
INTERRUPTED_ROWS = 5000  # some 100 kB or more in every format, above the size limit below
SIZE_LIMIT = 65536


def interrupted_inputs(n: int) -> dict[str, tuple[str, dict]]:
    """Each writer's name, its module function and n rows for it."""
    rng = np.random.default_rng(11)
    kinds = {
        "orbits": large_batch(n),
        "ephemeris": {"orbit_ids": [f"o{k}" for k in range(n)], "obs_codes": ["F51"] * n,
                      "epoch_mjd_tdb": 60000.0 + rng.uniform(0, 1, n), "ra_deg": rng.uniform(0, 360, n),
                      "dec_deg": rng.uniform(-90, 90, n)},
        "events": {"orbit_ids": [f"o{k}" for k in range(n)], "event_types": ["impact"] * n, "bodies": ["moon"] * n,
                   "body_naif_ids": np.full(n, 399, dtype=np.int32), "epochs": 60000.0 + rng.uniform(0, 1, n),
                   "distance_km": rng.uniform(0, 1e4, n)},
        "residuals": {"ra_residuals_arcsec": rng.normal(size=n), "dec_residuals_arcsec": rng.normal(size=n),
                      "chi2": rng.uniform(0, 9, n), "probability": rng.uniform(size=n),
                      "selected": np.ones(n, dtype=np.uint8)},
    }
    return {f"{kind}.{fmt}": (f"_write_{kind}_{fmt}", given) for kind, given in kinds.items() for fmt in FORMATS}


def write_interrupted(rs, directory: pathlib.Path, inputs: dict) -> dict[str, str]:
    """Each writer's outcome: "written", or the exception's type and text."""
    outcome = {}
    for name, (function, given) in inputs.items():
        try:
            getattr(rs, function)(str(directory / name), given)
            outcome[name] = "written"
        except Exception as e:  # noqa: BLE001 - the outcome is the test's
            outcome[name] = f"{type(e).__name__}: {e}"
    return outcome


def in_child(directory: pathlib.Path, preexec_fn) -> dict[str, str]:
    out = vornalis_module.run_child(f"""
        import json, pathlib
        import vornalis_module
        import test_module_files as t
        outcome = t.write_interrupted(vornalis_module.load(), pathlib.Path({str(directory)!r}),
                                      t.interrupted_inputs(t.INTERRUPTED_ROWS))
        print(json.dumps(outcome))
    """, env={"PYTHONDONTWRITEBYTECODE": "1"}, timeout=300, preexec_fn=preexec_fn)
    return json.loads(out.splitlines()[-1])


def size_limited():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG instead
    resource.setrlimit(resource.RLIMIT_FSIZE, (SIZE_LIMIT, SIZE_LIMIT))


def unprivileged():
    # NOTE: permission bits do not hold the superuser back: as root the child
    # gives up overriding them (the capability leaves its bounding set, so the
    # interpreter it starts does not regain it).
    if os.geteuid() == 0:
        libc = ctypes.CDLL(None, use_errno=True)
        pr_capbset_drop, cap_dac_override = 24, 1
        if libc.prctl(pr_capbset_drop, cap_dac_override, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")


def may_drop_capabilities() -> bool:
    cap_setpcap = 8
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("CapEff:"):
            return bool(int(line.split()[1], 16) >> cap_setpcap & 1)
    return False


def refused_last_row(rs, directory):
    inputs = interrupted_inputs(INTERRUPTED_ROWS)
    for name, (_, given) in inputs.items():
        if "orbit_ids" in given:
            given["orbit_ids"][-1] = 17  # not a str
    # The residual writers take no row that can be refused.
    return write_interrupted(rs, directory, {k: v for k, v in inputs.items() if "orbit_ids" in v[1]})


INTERRUPTIONS = {
    "refused last row": (refused_last_row, "TypeError"),
    "unwritable directory": (lambda rs, directory: in_child(directory, unprivileged), "Permission denied"),
    "file size limit": (lambda rs, directory: in_child(directory, size_limited), "File too large"),
}


@pytest.mark.parametrize("failure", INTERRUPTIONS)
def test_failed_writes_keep_the_old_file(rs, tmp_path, failure):
    interrupt, text = INTERRUPTIONS[failure]
    if failure == "unwritable directory" and os.geteuid() == 0 and not may_drop_capabilities():
        pytest.skip("the superuser here may not give up overriding permission bits (no CAP_SETPCAP)")
    old = {}
    for name, (function, given) in interrupted_inputs(4).items():
        getattr(rs, function)(str(tmp_path / name), given)
        old[name] = (tmp_path / name).read_bytes()
    if failure == "unwritable directory":
        tmp_path.chmod(0o555)
    try:
        outcome = interrupt(rs, tmp_path)
    finally:
        tmp_path.chmod(0o755)
    assert outcome and all(text in got for got in outcome.values()), outcome
    for name, before in old.items():
        assert (tmp_path / name).read_bytes() == before, name
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(old)
