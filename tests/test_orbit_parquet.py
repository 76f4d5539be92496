"""Orbit Parquet files through the C exports, against pyarrow and numpy.

The writer's files are read with pyarrow; the reader is fed files that pyarrow
writes from the column table of the format (not from our writer); angles cross
the boundary in degrees and are stored in radians.
"""

from __future__ import annotations

import ctypes
import math
import os
import struct
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import vornalis_ctypes as vc

ELEMENTS = {
    0: ["x", "y", "z", "vx", "vy", "vz"],
    1: ["a", "e", "i", "raan", "ap", "ma"],
    2: ["q", "e", "i", "raan", "ap", "tp"],
    3: ["r", "lon", "lat", "vr", "vlon", "vlat"],
}
ANGLES = {0: [], 1: [2, 3, 4, 5], 2: [2, 3, 4], 3: [1, 2, 4, 5]}
COV_NAMES = [f"cov_{i}{j}" for i in range(9) for j in range(i + 1)]
NON_GRAV = ["a1", "a2", "a3", "non_grav_dt", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"]
DEG = 57.29577951308232


def expected_schema(rep: int) -> pa.Schema:
    """The 72 fields of the format, written out from its column table."""
    f = pa.field
    fields = [f("orbit_id", pa.string(), False), f("object_id", pa.string()), f("t", pa.float64(), False),
              f("time_scale", pa.string(), False)]
    fields += [f(n, pa.float64(), False) for n in ELEMENTS[rep]]
    fields += [f("frame", pa.string(), False), f("origin", pa.string(), False), f("cov_dim", pa.uint8())]
    fields += [f(n, pa.float64()) for n in COV_NAMES]
    fields += [f("covariance_representation", pa.string())]
    fields += [f(n, pa.float64()) for n in NON_GRAV]
    fields += [f("phot_system", pa.string()), f("h_mag", pa.float64()), f("slope1", pa.float64()), f("slope2", pa.float64())]
    return pa.schema(fields)


@pytest.fixture(scope="module")
def lib():
    return vc.load()


class Batch:
    """A caller-owned batch of orbit records and identifier strings."""

    def __init__(self, records: list[dict], ids=None, object_ids=None, null_object_array=False):
        n = len(records)
        self.orbits = (vc.VornalisOrbit * max(n, 1))()
        for k, r in enumerate(records):
            o = self.orbits[k]
            o.state.epoch_mjd_tdb = r.get("epoch", 60000.0)
            o.state.elements[:] = r.get("elements", [1.0, 0.1, 10.0, 20.0, 30.0, 40.0])
            o.state.representation = r.get("rep", 1)
            o.state.frame = r.get("frame", 0)
            o.state.origin = r.get("origin", 10)
            if "cov" in r:
                o.state.has_covariance = 1
                o.state.covariance[:] = list(np.asarray(r["cov"], float).ravel())
            for name in ["a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"]:
                setattr(o, name, r.get(name, 0.0))
            o.non_grav_dt = r.get("dt", math.nan)
            o.phot_system = r.get("phot", -1)
            o.h_mag = r.get("h", math.nan)
        ids = [f"orbit-{k}".encode() for k in range(n)] if ids is None else ids
        self._keep = [ctypes.c_char_p(x) if x is not None else None for x in ids]
        self.ids = (ctypes.c_void_p * max(n, 1))(*[ctypes.cast(x, ctypes.c_void_p).value if x else None for x in self._keep])
        self.object_ids = None
        if object_ids is not None:
            self._keep_obj = [ctypes.c_char_p(x) if x is not None else None for x in object_ids]
            self.object_ids = (ctypes.c_void_p * max(n, 1))(
                *[ctypes.cast(x, ctypes.c_void_p).value if x is not None else None for x in self._keep_obj])
        self.record = vc.VornalisOrbitBatch(self.orbits, self.ids, self.object_ids, n)


def write(lib, path, batch: Batch) -> int:
    return lib.vornalis_orbits_write_parquet(str(path).encode(), ctypes.byref(batch.record))


def read(lib, path):
    out = vc.VornalisOrbitBatch()
    code = lib.vornalis_orbits_read_parquet(str(path).encode(), ctypes.byref(out))
    return code, out


def c_text(p) -> str | None:
    return None if not p else ctypes.cast(p, ctypes.c_char_p).value.decode()


def ulps(a: float, b: float) -> int:
    ia, ib = (struct.unpack("<q", struct.pack("<d", v))[0] for v in (a, b))
    return abs(ia - ib)


def test_batch_record_layout_matches_the_header():
    assert vc.layout_mismatches() == []
    assert ctypes.sizeof(vc.VornalisOrbitBatch) == 32


# ---- Writer -----------------------------------------------------------------------


@pytest.mark.parametrize("rep", [0, 1, 2, 3])
def test_written_schema_is_the_format(lib, tmp_path, rep):
    path = tmp_path / "o.parquet"
    assert write(lib, path, Batch([{"rep": rep, "cov": np.eye(6)}])) == vc.OK
    f = pq.ParquetFile(path)
    assert f.schema_arrow.equals(expected_schema(rep), check_metadata=True)
    assert list(f.metadata.metadata) == [b"ARROW:schema"]
    assert all(f.metadata.row_group(0).column(c).compression == "UNCOMPRESSED" for c in range(72))
    assert f.read().column("covariance_representation").to_pylist() == [["cartesian", "keplerian", "cometary", "spherical"][rep]]


def test_an_empty_batch_writes_the_cartesian_names_and_no_rows(lib, tmp_path):
    path = tmp_path / "o.parquet"
    empty = vc.VornalisOrbitBatch(None, None, None, 0)
    assert lib.vornalis_orbits_write_parquet(str(path).encode(), ctypes.byref(empty)) == vc.OK
    f = pq.ParquetFile(path)
    assert f.schema_arrow.equals(expected_schema(0), check_metadata=True)
    assert f.read().num_rows == 0
    m = vc.version_macros()
    assert f.metadata.created_by == f"vornalis version {m['VERSION_MAJOR']}.{m['VERSION_MINOR']}.{m['VERSION_PATCH']}"


def test_written_values(lib, tmp_path):
    rng = np.random.default_rng(7)
    a = rng.normal(size=(6, 6))
    cov_deg = a @ a.T + np.diag([1, 2, 3, 4, 5, 6.0])
    cov_deg[0, 1] = 99.0  # not symmetric: only the lower triangle may be written
    records = [
        {"elements": [2.5, 0.1, 10.0, 20.0, 30.0, 40.0], "cov": cov_deg},
        {"a2": 1e-10},
        {"a1": 1e-9, "ng_alpha": 1.0, "ng_r0": 1.0, "ng_m": 2.0, "ng_k": 0.5, "dt": 12.5},
        {"a3": 1e-9, "dt": math.inf, "phot": 1, "h": 15.2},
        {"a1": 1e-9, "dt": math.nan},
    ]
    path = tmp_path / "o.parquet"
    assert write(lib, path, Batch(records, object_ids=[b"2024 AB", b"", None, b"x", b"y"])) == vc.OK
    t = pq.read_table(path).to_pydict()
    assert t["i"][0] == 0.17453292519943295
    assert t["time_scale"] == ["TDB"] * 5
    assert t["object_id"] == ["2024 AB", "", None, "x", "y"]
    d = np.diag([1.0, 1.0] + [1 / DEG] * 4)
    want = d @ cov_deg @ d
    for i in range(6):
        for j in range(i + 1):
            assert ulps(t[f"cov_{i}{j}"][0], want[i, j]) <= 2, (i, j)
    row0 = [t[n][0] for n in ["cov_dim", *COV_NAMES, "covariance_representation"]]
    assert row0[0] == 6 and row0.count(None) == 24 and row0[-1] == "keplerian"
    row1 = [t[n][1] for n in ["cov_dim", *COV_NAMES, "covariance_representation"]]
    assert row1.count(None) == 47  # 46 from cov_dim to cov_88, and the representation
    assert [t[n][1] for n in NON_GRAV] == [0.0, 1e-10, 0.0, None, None, None, None, None, None]
    assert [t[n][2] for n in NON_GRAV] == [1e-9, 0.0, 0.0, 12.5, 1.0, 1.0, 2.0, 0.0, 0.5]
    assert t["non_grav_dt"][3] is None and t["non_grav_dt"][4] is None
    assert all(t[n] == [None] * 5 for n in ["phot_system", "h_mag", "slope1", "slope2"])
    assert all(t[n][0] is None for n in NON_GRAV)


def test_null_object_id_array_writes_nulls(lib, tmp_path):
    path = tmp_path / "o.parquet"
    assert write(lib, path, Batch([{}, {}, {}])) == vc.OK
    assert pq.read_table(path).column("object_id").to_pylist() == [None] * 3


REFUSALS = {
    "null path": (lambda lib, p, b: lib.vornalis_orbits_write_parquet(None, ctypes.byref(b.record)),
                  [{}], vc.BAD_ARGUMENT, "null pointer argument"),
    "null batch": (lambda lib, p, b: lib.vornalis_orbits_write_parquet(str(p).encode(), None),
                   [{}], vc.BAD_ARGUMENT, "null pointer argument"),
    "bad UTF-8 path": (lambda lib, p, b: lib.vornalis_orbits_write_parquet(str(p).encode() + b"\xff", ctypes.byref(b.record)),
                       [{}], vc.BAD_ARGUMENT, "invalid UTF-8 in path: invalid utf-8 sequence of 1 bytes from index"),
    "null arrays": (lambda lib, p, b: lib.vornalis_orbits_write_parquet(
        str(p).encode(), ctypes.byref(vc.VornalisOrbitBatch(None, None, None, 2))),
        [{}], vc.FAILED, "null pointer in orbit batch"),
    "null id": ("ids", [None, b"b"], vc.FAILED, "null orbit_id at index 0"),
    "bad id": ("ids", [b"a", b"b\xe2\x82"], vc.FAILED, "invalid UTF-8 in orbit_id[1]: incomplete utf-8 byte sequence from index 1"),
    "bad object id": ("objects", [b"a", b"\xc3("], vc.FAILED, "invalid UTF-8 in object_id[1]: invalid utf-8 sequence of 1 bytes from index 0"),
    "frame 3": ([{}, {"frame": 3}], None, vc.FAILED, "orbit 1: Invalid argument: unknown frame code: 3"),
    "origin 3": ([{}, {"origin": 3}], None, vc.FAILED, "orbit 1: Invalid argument: unknown NAIF ID: 3"),
    "mixed": ([{"rep": 0}, {"rep": 1}], None, vc.FAILED,
              "orbit 1: mixed representations: expected Cartesian, got Keplerian"),
}


@pytest.mark.parametrize("case", REFUSALS.values(), ids=REFUSALS.keys())
def test_refused_batches_leave_files_alone(lib, tmp_path, case):
    how, arg, code, message = case
    existing, fresh = tmp_path / "existing.parquet", tmp_path / "fresh.parquet"
    existing.write_bytes(b"keep me")
    for path in (existing, fresh):
        if callable(how):
            got = how(lib, path, Batch(arg))
        elif how == "ids":
            got = write(lib, path, Batch([{}, {}], ids=arg))
        elif how == "objects":
            got = write(lib, path, Batch([{}, {}], object_ids=arg))
        else:
            got = write(lib, path, Batch(how))
        assert got == code
        assert vc.last_error().startswith(message), vc.last_error()
    assert existing.read_bytes() == b"keep me"
    assert not fresh.exists()


def test_missing_directory_is_an_io_error(lib, tmp_path):
    assert write(lib, tmp_path / "missing" / "o.parquet", Batch([{}])) == vc.FAILED
    assert vc.last_error() == 'parquet write failed: Io(Os { code: 2, message: "No such file or directory" })'


# ---- Reader, on files pyarrow writes from the format's table ----------------------


def orbit_file(path: Path, rep: int, rows: list[dict], drop=(), rename=None, order=None, schema=None):
    """A file of the format with the given row values (absent = null)."""
    schema = schema or expected_schema(rep)
    defaults = {"orbit_id": "id", "t": 60000.0, "time_scale": "TDB", "frame": "ICRF", "origin": "Sun"}
    defaults.update({n: 0.5 for n in ELEMENTS[rep]})
    columns = {}
    for field in schema:
        values = [r.get(field.name, defaults.get(field.name)) for r in rows]
        columns[field.name] = pa.array(values, field.type)
    table = pa.table(columns, schema=schema)
    if drop:
        table = table.drop_columns(list(drop))
    if rename:
        table = table.rename_columns([rename.get(n, n) for n in table.column_names])
    if order:
        table = table.select(order)
    pq.write_table(table, path)
    return path


def read_rows(lib, path):
    code, out = read(lib, path)
    assert code == vc.OK, vc.last_error()
    rows = []
    for k in range(out.count):
        o = out.orbits[k]
        rows.append({"id": c_text(out.orbit_ids[k]), "object": c_text(out.object_ids[k]), "epoch": o.state.epoch_mjd_tdb,
                     "elements": list(o.state.elements), "rep": o.state.representation, "frame": o.state.frame,
                     "origin": o.state.origin, "has_cov": o.state.has_covariance, "cov": list(o.state.covariance),
                     "phot": o.phot_system, "h": o.h_mag, "slope1": o.slope1, "slope2": o.slope2})
    lib.vornalis_orbits_batch_free(ctypes.byref(out))
    lib.vornalis_orbits_batch_free(ctypes.byref(out))
    return rows


@pytest.mark.parametrize("rep", [0, 1, 2, 3])
def test_reads_each_representation_in_degrees(lib, tmp_path, rep):
    radians = [0.3, 0.2, 0.1, 1.25, -2.5, 3.0]
    path = orbit_file(tmp_path / "o.parquet", rep, [dict(zip(ELEMENTS[rep], radians), object_id="obj", cov_dim=6,
                                                         **{n: 0.01 * k for k, n in enumerate(COV_NAMES[:21])})])
    row = read_rows(lib, path)[0]
    assert row["rep"] == rep and row["object"] == "obj" and row["id"] == "id"
    for k in range(6):
        assert row["elements"][k] == (radians[k] * DEG if k in ANGLES[rep] else radians[k])
    cov = np.array(row["cov"]).reshape(6, 6)
    assert np.array_equal(cov, cov.T) and row["has_cov"] == 1


def test_identifier_columns_by_position(lib, tmp_path):
    schema = expected_schema(0)
    no_id = orbit_file(tmp_path / "a.parquet", 0, [{"orbit_id": "first"}], drop=["object_id"], rename={"orbit_id": "name"},
                       schema=schema)
    assert [(r["id"], r["object"]) for r in read_rows(lib, no_id)] == [("first", None)]
    names = schema.names
    not_first = orbit_file(tmp_path / "b.parquet", 0, [{"orbit_id": "o", "object_id": "p"}],
                           order=["object_id", "orbit_id"] + names[2:])
    assert [(r["id"], r["object"]) for r in read_rows(lib, not_first)] == [("p", "o")]


def test_markers_time_scales_and_origins(lib, tmp_path):
    both = expected_schema(0).append(pa.field("a", pa.float64())).append(pa.field("ma", pa.float64()))
    assert read_rows(lib, orbit_file(tmp_path / "m.parquet", 0, [{}], schema=both))[0]["rep"] == 0
    scales = [{"time_scale": s, "t": 60000.5} for s in ["utc", "", "TDB"]]
    assert [r["epoch"] for r in read_rows(lib, orbit_file(tmp_path / "s.parquet", 0, scales))] == [60000.5] * 3
    nullable_scale = expected_schema(0).set(3, pa.field("time_scale", pa.string()))
    null_scale = orbit_file(tmp_path / "n.parquet", 0, [{"time_scale": None, "t": 60000.5}], schema=nullable_scale)
    assert [r["epoch"] for r in read_rows(lib, null_scale)] == [60000.5]
    origins = {"SolarSystemBarycenter": 0, "Sun": 10, "Mercury": 199, "Venus": 299, "Earth": 399, "Moon": 301,
               "MarsBarycenter": 4, "JupiterBarycenter": 5, "SaturnBarycenter": 6, "UranusBarycenter": 7,
               "NeptuneBarycenter": 8, "PlutoBarycenter": 9, "Asteroid(433)": 2000433, "Asteroid(+1)": 2000001}
    rows = read_rows(lib, orbit_file(tmp_path / "o.parquet", 0, [{"origin": o} for o in origins]))
    assert [r["origin"] for r in rows] == list(origins.values())


def test_a_utc_epoch_is_converted_to_tdb(lib, tmp_path):
    row = read_rows(lib, orbit_file(tmp_path / "u.parquet", 0, [{"time_scale": "UTC", "t": 60000.0}]))[0]
    assert row["epoch"] == pytest.approx(60000.0 + 69.184 / 86400, abs=2e-8)


READ_FAILURES = {
    "asteroid without digits": ({"origin": "Asteroid()"}, 'InvalidEnumValue { field: "origin", value: "Asteroid()" }'),
    "asteroid sign alone": ({"origin": "Asteroid(+)"}, 'InvalidEnumValue { field: "origin", value: "Asteroid(+)" }'),
    "asteroid beyond 32 bits": ({"origin": "Asteroid(2147483648)"},
                                'InvalidEnumValue { field: "origin", value: "Asteroid(2147483648)" }'),
    "unknown frame": ({"frame": "icrf"}, 'InvalidEnumValue { field: "frame", value: "icrf" }'),
    "cov_dim 7": ({"cov_dim": 7}, 'InvalidEnumValue { field: "cov_dim", value: "7 (expected 6 or 9 or null)" }'),
    "hg12 with slope2": ({"phot_system": "hg12", "h_mag": 1.0, "slope1": 0.1, "slope2": 0.2},
                         'InvalidEnumValue { field: "slope2", value: "orbit id: slope2 must be absent for HG12 (uses only G₁₂)" }'),
    "hg1g2 without slope2": ({"phot_system": "hg1g2", "h_mag": 1.0, "slope1": 0.1},
                             'InvalidEnumValue { field: "slope2", value: "orbit id: slope2 (G₂) required for HG1G2" }'),
    "hg with slope2": ({"phot_system": "hg", "h_mag": 1.0, "slope1": 0.1, "slope2": 0.2},
                       'InvalidEnumValue { field: "slope2", value: "orbit id: slope2 must be absent for HG (uses only G)" }'),
    "slopes without system": ({"h_mag": 1.0},
                              'InvalidEnumValue { field: "phot_system", value: "orbit id: h_mag/slope1/slope2 set but phot_system missing" }'),
    "system without h": ({"phot_system": "hg", "slope1": 0.1},
                         'InvalidEnumValue { field: "h_mag", value: "orbit id: phot_system set but h_mag missing" }'),
    "system without slope1": ({"phot_system": "hg", "h_mag": 1.0},
                              'InvalidEnumValue { field: "slope1", value: "orbit id: phot_system set but slope1 missing" }'),
    "upper-case system": ({"phot_system": "HG", "h_mag": 1.0, "slope1": 0.1},
                          "InvalidEnumValue { field: \"phot_system\", value: \"orbit id: unknown phot_system 'HG' (expected hg, hg1g2, hg12)\" }"),
}


@pytest.mark.parametrize("row, message", READ_FAILURES.values(), ids=READ_FAILURES.keys())
def test_read_failures(lib, tmp_path, row, message):
    code, out = read(lib, orbit_file(tmp_path / "o.parquet", 0, [row]))
    assert (code, vc.last_error()) == (vc.FAILED, "parquet read failed: " + message)
    assert out.count == 0 and not out.orbits


def test_photometry_is_read(lib, tmp_path):
    rows = [{"phot_system": "hg", "h_mag": 15.2, "slope1": 0.15},
            {"phot_system": "hg1g2", "h_mag": 14.0, "slope1": 0.1, "slope2": 0.6},
            {"phot_system": "hg12", "h_mag": 13.0, "slope1": 0.3}, {}]
    got = [(r["phot"], r["h"], r["slope1"], r["slope2"]) for r in read_rows(lib, orbit_file(tmp_path / "p.parquet", 0, rows))]
    assert got[:3] == [(0, 15.2, 0.15, 0.0), (1, 14.0, 0.1, 0.6), (2, 13.0, 0.3, 0.0)]
    assert got[3][0] == -1 and math.isnan(got[3][1])


def test_the_non_grav_warning_once_and_only_for_values(lib, tmp_path, capfd):
    read_rows(lib, orbit_file(tmp_path / "a.parquet", 0, [{"a1": 1e-9}, {"a1": 2e-9}]))
    err = capfd.readouterr().err
    assert err == ("dravenholt::io::parquet::read_orbits: input file contains fitted non-grav coefficients (a1/a2/a3) "
                   "that were not attached to the returned Orbits<U>. Use read_orbits_with_non_grav(path, model) to "
                   "preserve them.\n")
    read_rows(lib, orbit_file(tmp_path / "b.parquet", 0, [{}, {}]))
    assert capfd.readouterr().err == ""


def test_zero_rows_whatever_the_columns(lib, tmp_path):
    path = tmp_path / "z.parquet"
    pq.write_table(pa.table({"anything": pa.array([], pa.int64())}), path)
    code, out = read(lib, path)
    assert (code, out.count) == (vc.OK, 0)


def test_a_batch_of_several_row_groups(lib, tmp_path):
    """The writer hands the rows over a group at a time: rows on both sides of
    each group boundary keep their values, nulls and texts, for pyarrow and for
    our reader."""
    n = 40_000
    rng = np.random.default_rng(11)
    orbits = (vc.VornalisOrbit * n)()
    state, o = vc.VornalisCoordinateState, vc.VornalisOrbit
    fields = {"epoch": (state.epoch_mjd_tdb.offset, "<f8"), "elements": (state.elements.offset, ("<f8", 6)),
              "cov": (state.covariance.offset, ("<f8", 36)), "has_cov": (state.has_covariance.offset, "u1"),
              "rep": (state.representation.offset, "<i4"), "origin": (state.origin.offset, "<i4"),
              "a1": (o.a1.offset, "<f8"), "dt": (o.non_grav_dt.offset, "<f8"), "phot": (o.phot_system.offset, "<i4")}
    dtype = np.dtype({"names": list(fields), "formats": [f for _, f in fields.values()],
                      "offsets": [at for at, _ in fields.values()], "itemsize": ctypes.sizeof(o)})
    arr = np.frombuffer(orbits, dtype=dtype)
    arr["epoch"] = 60000.0 + rng.uniform(0, 1, n)
    elements = np.column_stack([rng.uniform(1, 4, n), rng.uniform(0, 0.5, n), rng.uniform(0, 40, n),
                                rng.uniform(0, 360, (n, 3))])
    arr["elements"] = elements
    a = rng.normal(size=(n, 6, 6))
    cov = a @ a.transpose(0, 2, 1)
    arr["cov"] = cov.reshape(n, 36)
    has_cov = rng.random(n) < 0.5
    arr["has_cov"] = has_cov
    arr["rep"] = 1
    arr["origin"] = 10
    has_ng = rng.random(n) < 0.1
    arr["a1"] = np.where(has_ng, 1e-9, 0.0)
    arr["dt"] = np.nan
    arr["phot"] = -1
    ids = [f"K{k:07d}".encode() for k in range(n)]
    objects = [None if k % 3 == 0 else f"({k})".encode() for k in range(n)]
    keep = [ctypes.c_char_p(x) for x in ids] + [ctypes.c_char_p(x) if x else None for x in objects]
    id_ptrs = (ctypes.c_void_p * n)(*[ctypes.cast(x, ctypes.c_void_p).value for x in keep[:n]])
    obj_ptrs = (ctypes.c_void_p * n)(*[ctypes.cast(x, ctypes.c_void_p).value if x else None for x in keep[n:]])
    path = tmp_path / "o.parquet"
    assert lib.vornalis_orbits_write_parquet(str(path).encode(), ctypes.byref(vc.VornalisOrbitBatch(orbits, id_ptrs, obj_ptrs, n))) == vc.OK

    f = pq.ParquetFile(path)
    assert f.metadata.num_row_groups > 1 and f.metadata.num_rows == n
    t = f.read().to_pydict()
    assert t["orbit_id"] == [x.decode() for x in ids]
    assert t["object_id"] == [x.decode() if x else None for x in objects]
    assert np.array_equal(t["t"], arr["epoch"])
    scale = np.array([1.0, 1.0, 1 / DEG, 1 / DEG, 1 / DEG, 1 / DEG])
    for k, name in enumerate(ELEMENTS[1]):
        assert np.array_equal(t[name], elements[:, k] * scale[k])
    assert t["cov_dim"] == [6 if h else None for h in has_cov]
    for i in range(6):
        for j in range(i + 1):
            want = cov[:, i, j] * scale[i] * scale[j]
            got = np.array([np.nan if v is None else v for v in t[f"cov_{i}{j}"]])
            assert np.abs(got[has_cov].view(np.int64) - want[has_cov].view(np.int64)).max() <= 2, (i, j)
            assert np.isnan(got[~has_cov]).all()
    assert t["a1"] == [1e-9 if h else None for h in has_ng]
    assert t["covariance_representation"] == ["keplerian" if h else None for h in has_cov]

    rows = read_rows(lib, path)
    assert [r["id"] for r in rows] == t["orbit_id"] and [r["object"] for r in rows] == t["object_id"]
    assert [r["has_cov"] for r in rows] == list(has_cov.astype(int))


# ---- Round trip and the rows no record can hold -----------------------------------


@pytest.mark.parametrize("rep", [0, 1, 2, 3])
def test_round_trip_through_a_file(lib, tmp_path, rep):
    rng = np.random.default_rng(rep)
    records = []
    for k in range(5):
        a = rng.normal(size=(6, 6))
        r = {"rep": rep, "epoch": 60000.0 + k * 0.37, "elements": list(rng.uniform(0.1, 170.0, 6)),
             "frame": k % 2, "origin": [10, 399, 2000433, 0, 301][k]}
        if k % 2 == 0:
            r["cov"] = a @ a.T
        records.append(r)
    path = tmp_path / "o.parquet"
    assert write(lib, path, Batch(records, object_ids=[b"o0", None, b"o2", b"", b"o4"])) == vc.OK
    rows = read_rows(lib, path)
    assert [r["id"] for r in rows] == [f"orbit-{k}" for k in range(5)]
    assert [r["object"] for r in rows] == ["o0", None, "o2", "", "o4"]
    for r, want in zip(rows, records):
        assert r["epoch"] == want["epoch"] and r["frame"] == want["frame"] and r["origin"] == want["origin"]
        assert all(ulps(x, y) <= 1 for x, y in zip(r["elements"], want["elements"]))
        if "cov" in want:
            assert all(ulps(x, y) <= 4 for x, y in zip(r["cov"], np.asarray(want["cov"]).ravel()))
        else:
            assert r["has_cov"] == 0


def test_rows_no_record_can_hold_are_refused(lib, tmp_path):
    cases = {
        "null vx": ({"vx": None}, {"schema": expected_schema(0).set(7, pa.field("vx", pa.float64()))},
                    'parquet read failed: InvalidEnumValue { field: "vx", value: "null in row 0" }'),
        "null id": ({"orbit_id": None}, {"schema": expected_schema(0).set(0, pa.field("orbit_id", pa.string()))},
                    'parquet read failed: InvalidEnumValue { field: "orbit_id", value: "null in row 0" }'),
        "null used covariance": ({"cov_dim": 6}, {},
                                 'parquet read failed: InvalidEnumValue { field: "cov_00", value: "null in row 0" }'),
        "dropped cov_33": ({}, {"drop": ["cov_33"]},
                           'parquet read failed: Arrow("column 57 (cov_88) must be Float64, found covariance_representation Utf8")'),
        "SSB origin": ({"origin": "SSB"}, {}, "orbit 0: origin SSB is an observatory, which has no NAIF id"),
        "500 origin": ({"origin": "500"}, {}, "orbit 0: origin 500 is an observatory, which has no NAIF id"),
        "negative asteroid": ({"origin": "Asteroid(-1999601)"}, {},
                              "orbit 0: asteroid number -1999601 has no NAIF id (1 to 999999)"),
        "UTC in 1960": ({"time_scale": "UTC", "t": 36934.0}, {},
                        "orbit 0: date JD 2436934.5 is before leap second era (1972-01-01)"),
    }
    for name, (row, options, message) in cases.items():
        path = orbit_file(tmp_path / f"{name}.parquet", 0, [row], **options)
        code, out = read(lib, path)
        assert code == vc.FAILED, name
        assert vc.last_error() == message, name
        assert out.count == 0


def test_a_fault_of_the_file_comes_before_a_row_no_record_can_hold(lib, tmp_path):
    # The records are filled while the file is read: an observatory origin in
    # row 0 must not hide a fault further down the file.
    schema = expected_schema(0).set(7, pa.field("vx", pa.float64()))
    cases = {
        "null element": ({"vx": None}, 'InvalidEnumValue { field: "vx", value: "null in row 1" }'),
        "photometry": ({"h_mag": 1.0},
                       'InvalidEnumValue { field: "phot_system", value: "orbit id: h_mag/slope1/slope2 set but phot_system missing" }'),
    }
    for name, (second, message) in cases.items():
        path = orbit_file(tmp_path / f"{name}.parquet", 0, [{"origin": "SSB"}, second], schema=schema)
        code, out = read(lib, path)
        assert (code, vc.last_error()) == (vc.FAILED, "parquet read failed: " + message), name
        assert out.count == 0 and not out.orbits
    path = orbit_file(tmp_path / "later.parquet", 0, [{}, {"origin": "SSB"}], schema=schema)
    assert read(lib, path)[0] == vc.FAILED
    assert vc.last_error() == "orbit 1: origin SSB is an observatory, which has no NAIF id"


def test_faults_far_apart_are_reported_as_a_read_in_row_order_meets_them(lib, tmp_path):
    """A large file is read in blocks of rows on several threads: whichever
    block finishes first, the fault reported is the first one in row order,
    a fault of the file before a row no record can hold, and a bad cov_dim
    before anything else."""
    n = 30_000
    schema = expected_schema(0).set(7, pa.field("vx", pa.float64()))
    null_vx, ssb = {"vx": None}, {"origin": "SSB"}
    cases = {
        # One fault near the end of every block, so that the blocks stop at
        # about the same time, in any order.
        "null elements": ({8_000: null_vx, 16_000: null_vx, 24_000: null_vx, 29_000: null_vx},
                          'parquet read failed: InvalidEnumValue { field: "vx", value: "null in row 8000" }'),
        "observatory origins": ({8_100: ssb, 16_100: ssb, 24_100: ssb, 29_900: ssb},
                                "orbit 8100: origin SSB is an observatory, which has no NAIF id"),
        "a file fault after a record fault": ({5: ssb, 28_000: null_vx},
                                              'parquet read failed: InvalidEnumValue { field: "vx", value: "null in row 28000" }'),
        "cov_dim after a null element": ({3: null_vx, 29_999: {"cov_dim": 7}},
                                         'parquet read failed: InvalidEnumValue { field: "cov_dim", value: "7 (expected 6 or 9 or null)" }'),
        "two photometry faults": ({26_000: {"h_mag": 1.0}, 12_000: {"h_mag": 2.0}},
                                  'parquet read failed: InvalidEnumValue { field: "phot_system", value: '
                                  '"orbit o12000: h_mag/slope1/slope2 set but phot_system missing" }'),
    }
    for name, (faults, message) in cases.items():
        rows = [{"orbit_id": f"o{k}"} | faults.get(k, {}) for k in range(n)]
        code, out = read(lib, orbit_file(tmp_path / f"{name}.parquet", 0, rows, schema=schema))
        assert (code, vc.last_error()) == (vc.FAILED, message), name
        assert out.count == 0 and not out.orbits


def test_pandas_text_columns_are_refused_as_large_utf8(lib, tmp_path):
    pd = pytest.importorskip("pandas")
    table = orbit_file(tmp_path / "src.parquet", 0, [{}])
    frame = pq.read_table(table).to_pandas()
    path = tmp_path / "pandas.parquet"
    frame.to_parquet(path)
    if str(pq.ParquetFile(path).schema_arrow.field("orbit_id").type) != "large_string":
        pytest.skip("this pandas writes Utf8 text columns")
    code, _ = read(lib, path)
    assert code == vc.FAILED
    assert vc.last_error() == 'parquet read failed: Arrow("column 0 (orbit_id) must be Utf8, found orbit_id LargeUtf8")'
