"""Ephemeris, event and residual files through the nine C exports.

Records are built byte by byte at the offsets of the published layouts, so a
shifted or swapped column shows up whatever the ctypes mirrors say. Every file
is read back by independent readers: pandas and Python's csv module, Python's
json module, and pyarrow.
"""

from __future__ import annotations

import csv
import ctypes
import json
import math
import os
import stat
import struct
import subprocess
import sys
import threading
from pathlib import Path

import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import vornalis_ctypes as vc

FORMATS = ("csv", "json", "parquet")

# The columns of each kind in file order: (name, type, record offset).
EPHEMERIS = [("orbit_id", "text", 0), ("obs_code", "text", 160)] + [
    (name, "double", 8 + 8 * k) for k, name in enumerate([
        "epoch_mjd_tdb", "ra_deg", "dec_deg", "rho_au", "vrho_au_day", "vra_deg_day", "vdec_deg_day",
        "light_time_days", "phase_angle_deg", "elongation_deg", "heliocentric_distance_au", "mag", "mag_sigma",
        "zenith_angle_deg", "azimuth_deg", "hour_angle_deg", "lunar_elongation_deg", "position_angle_deg",
        "sky_rate_deg_day"])]

EVENTS = [
    ("orbit_id", "text", 8), ("event_type", "text", 0), ("body", "text", 24), ("body_naif_id", "int32", 32),
    ("epoch_mjd_tdb", "double", 40), ("distance_au", "double", 48), ("distance_km", "double", 56),
    ("relative_velocity_au_day", "double", 64), ("two_body_energy", "double", 104), ("jacobi_constant", "double", 112),
    ("jacobi_constant_sigma", "double", 120), ("jacobi_constant_l1", "double", 128),
    ("jacobi_constant_l2", "double", 136), ("n_periapses", "int32", 144),
    ("impact_latitude_deg", "double", 152), ("impact_longitude_deg", "double", 160),
    ("impact_altitude_km", "double", 168), ("shadow_fraction", "double", 176), ("illumination", "double", 184),
    ("relative_x", "double", 192), ("relative_y", "double", 200), ("relative_z", "double", 208),
    ("relative_vx", "double", 216), ("relative_vy", "double", 224), ("relative_vz", "double", 232),
    ("effective_radius_au", "double", 240), ("effective_radius_km", "double", 248),
    ("sigma_distance_au", "double", 256), ("ip_linear", "double", 264), ("ip_second_order", "double", 272),
    ("nonlinearity", "double", 280), ("ip_agm", "double", 288), ("ip_mc", "double", 296),
    ("previous_kind", "kind", 72), ("resolved_kind", "kind", 73), ("kappa", "double", 80),
    ("threshold_below", "double", 88), ("threshold_above", "double", 96),
]

RESIDUALS = [("ra_residual_arcsec", "double", 32), ("dec_residual_arcsec", "double", 40), ("chi2", "double", 48),
             ("probability", "double", 64), ("selected", "bool", 72)]

KINDS = {
    "ephemeris": (vc.VornalisEphemerisEntry, EPHEMERIS),
    "events": (vc.VornalisEvent, EVENTS),
    "residuals": (vc.VornalisResidualRow, RESIDUALS),
}

ARROW_TYPES = {"text": pa.utf8(), "double": pa.float64(), "int32": pa.int32(), "kind": pa.int32(), "bool": pa.bool_()}


@pytest.fixture(scope="module")
def lib():
    return vc.load()


class Records:
    """A C array of records of one kind, with the texts it points to kept alive."""

    def __init__(self, kind: str, n: int):
        self.type, self.columns = KINDS[kind]
        self.array = (self.type * max(n, 1))()
        self.n = n
        self._keep = []
        # Absent values as the producing exports leave them.
        for k in range(n):
            for name, typ, offset in self.columns:
                if typ == "double":
                    self.put(k, offset, "<d", math.nan)

    def put(self, k: int, offset: int, fmt: str, value) -> None:
        base = ctypes.addressof(self.array) + k * ctypes.sizeof(self.type)
        struct.pack_into(fmt, (ctypes.c_char * ctypes.sizeof(self.type)).from_address(base), offset, value)

    def text(self, k: int, offset: int, value: bytes | None) -> None:
        if value is None:
            self.put(k, offset, "<Q", 0)
            return
        buf = ctypes.create_string_buffer(value)
        self._keep.append(buf)
        self.put(k, offset, "<Q", ctypes.addressof(buf))

    def code(self, k: int, offset: int, value: bytes) -> None:
        for i, b in enumerate(value):
            self.put(k, offset + i, "<B", b)

    def pointer(self):
        return self.array


def write(lib, kind: str, fmt: str, path, records, count=None) -> int:
    array = None if records is None else records.pointer()
    n = (records.n if records is not None else 0) if count is None else count
    return getattr(lib, f"vornalis_{kind}_write_{fmt}")(str(path).encode(), array, n)


def read_csv(path, columns):
    text_columns = {name: str for name, typ, _ in columns if typ == "text"}
    frame = pd.read_csv(path, dtype=text_columns, keep_default_na=False, na_values=["NaN"])
    return frame.to_dict("records")


def read_all(lib, kind, records, tmp_path) -> dict[str, list[dict]]:
    """The rows of the three files written from `records`, as each reader gives them."""
    columns = KINDS[kind][1]
    out = {}
    for fmt in FORMATS:
        path = tmp_path / f"{kind}.{fmt}"
        assert write(lib, kind, fmt, path, records) == vc.OK, vc.last_error()
        if fmt == "csv":
            out[fmt] = read_csv(path, columns)
        elif fmt == "json":
            out[fmt] = json.loads(path.read_text(encoding="utf-8"))
        else:
            out[fmt] = pq.read_table(path).to_pylist()
    return out


def same(a, b) -> bool:
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return a == b and type(a) is type(b)


# ---- Column mapping ------------------------------------------------------------------


def unique_record(kind: str) -> tuple[Records, dict]:
    """One record whose every double holds its offset + 0.25, with distinct texts
    and integers, and the row that the files must hold for it."""
    records = Records(kind, 1)
    row = {}
    for name, typ, offset in records.columns:
        if typ == "double":
            records.put(0, offset, "<d", offset + 0.25)
            row[name] = offset + 0.25
        elif typ == "int32":
            records.put(0, offset, "<i", 1000 + offset)
            row[name] = 1000 + offset
        elif typ == "kind":
            records.put(0, offset, "<B", offset - 70)  # 2 and 3
            row[name] = offset - 70
        elif typ == "bool":
            records.put(0, offset, "<B", 1)
            row[name] = True
        elif name == "obs_code":
            records.code(0, offset, b"X07")
            row[name] = "X07"
        else:
            records.text(0, offset, f"{name}-{offset}".encode())
            row[name] = f"{name}-{offset}"
    if kind == "events":
        records.text(0, 16, b"object-not-written")
    if kind == "residuals":
        records.put(0, 56, "<i", 7)  # dof: not written
        records.put(0, 24, "<d", 99.5)  # epoch: not written
    return records, row


@pytest.mark.parametrize("kind", KINDS)
def test_each_value_sits_under_its_column_in_all_three_formats(lib, tmp_path, kind):
    records, row = unique_record(kind)
    names = [name for name, _, _ in records.columns]
    for fmt, rows in read_all(lib, kind, records, tmp_path).items():
        assert len(rows) == 1, fmt
        assert list(rows[0]) == names, fmt
        for name in names:
            assert rows[0][name] == row[name], (fmt, name)


# ---- Headers, layout and schemas -----------------------------------------------------


@pytest.mark.parametrize("kind, width", [("ephemeris", 21), ("events", 38), ("residuals", 5)])
def test_csv_header_is_the_column_table(lib, tmp_path, kind, width):
    records, _ = unique_record(kind)
    path = tmp_path / "f.csv"
    assert write(lib, kind, "csv", path, records) == vc.OK
    lines = path.read_bytes().split(b"\n")
    assert lines[-1] == b""
    assert lines[0].decode().split(",") == [name for name, _, _ in KINDS[kind][1]]
    assert len(lines[0].decode().split(",")) == width


def test_two_residual_rows_are_three_lf_lines_and_exact_json(lib, tmp_path):
    records = Records("residuals", 2)
    for k, (ra, dec, chi2, p, sel) in enumerate([(0.5, -1.25, 3.0, 0.1, 1), (2.5e20, 1e-7, math.nan, 0.0001, 0)]):
        for offset, v in zip((32, 40, 48, 64), (ra, dec, chi2, p)):
            records.put(k, offset, "<d", v)
        records.put(k, 72, "<B", sel)
    assert write(lib, "residuals", "csv", tmp_path / "r.csv", records) == vc.OK
    assert (tmp_path / "r.csv").read_bytes() == (
        b"ra_residual_arcsec,dec_residual_arcsec,chi2,probability,selected\n"
        b"0.5,-1.25,3.0,0.1,true\n"
        b"2.5e20,1e-7,NaN,0.0001,false\n")
    assert write(lib, "residuals", "json", tmp_path / "r.json", records) == vc.OK
    assert (tmp_path / "r.json").read_text() == (
        '[\n  {\n    "ra_residual_arcsec": 0.5,\n    "dec_residual_arcsec": -1.25,\n    "chi2": 3.0,\n'
        '    "probability": 0.1,\n    "selected": true\n  },\n  {\n    "ra_residual_arcsec": 2.5e+20,\n'
        '    "dec_residual_arcsec": 1e-7,\n    "chi2": null,\n    "probability": 0.0001,\n    "selected": false\n  }\n]')


@pytest.mark.parametrize("kind", KINDS)
def test_parquet_schema(lib, tmp_path, kind):
    records, _ = unique_record(kind)
    path = tmp_path / "f.parquet"
    assert write(lib, kind, "parquet", path, records) == vc.OK
    f = pq.ParquetFile(path)
    columns = KINDS[kind][1]
    want = pa.schema([pa.field(name, ARROW_TYPES[typ], nullable=False) for name, typ, _ in columns])
    assert f.schema_arrow.equals(want, check_metadata=True)
    assert list(f.metadata.metadata) == [b"ARROW:schema"]
    assert all(f.metadata.row_group(0).column(c).compression == "UNCOMPRESSED" for c in range(len(columns)))


def test_event_parquet_types_in_order(lib, tmp_path):
    records, _ = unique_record("events")
    assert write(lib, "events", "parquet", tmp_path / "e.parquet", records) == vc.OK
    types = [str(t) for t in pq.read_schema(tmp_path / "e.parquet").types]
    assert types[:3] == ["string"] * 3 and types[3] == "int32"
    assert types[13] == "int32" and types[33:35] == ["int32", "int32"]
    assert [i for i, t in enumerate(types) if t == "double"] == [*range(4, 13), *range(14, 33), 35, 36, 37]


# ---- Values ----------------------------------------------------------------------------

# (name, double) -> the CSV field text, the JSON member text, the Parquet value.
DOUBLES = [
    ("nan", math.nan, "NaN", "null", math.nan),
    ("inf", math.inf, "inf", "null", math.inf),
    ("-inf", -math.inf, "-inf", "null", -math.inf),
    ("big", 2.5e20, "2.5e20", "2.5e+20", 2.5e20),
    ("tiny", 1e-7, "1e-7", "1e-7", 1e-7),
    ("small", 0.0001, "0.0001", "0.0001", 0.0001),
    ("integral", 60000.0, "60000.0", "60000.0", 60000.0),
]


def raw_fields(path) -> list[list[str]]:
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f))


def json_member_texts(path, name) -> list[str]:
    prefix = f'    "{name}": '
    return [line[len(prefix):].rstrip(",") for line in path.read_text().splitlines() if line.startswith(prefix)]


def test_double_texts_and_values(lib, tmp_path):
    records = Records("ephemeris", len(DOUBLES))
    for k, (_, v, *_) in enumerate(DOUBLES):
        records.put(k, 96, "<d", v)  # mag
    for fmt in FORMATS:
        assert write(lib, "ephemeris", fmt, tmp_path / f"e.{fmt}", records) == vc.OK
    fields = raw_fields(tmp_path / "e.csv")
    column = fields[0].index("mag")
    assert [r[column] for r in fields[1:]] == [c for _, _, c, _, _ in DOUBLES]
    assert json_member_texts(tmp_path / "e.json", "mag") == [j for _, _, _, j, _ in DOUBLES]
    assert all(r["mag"] is None or r["mag"] == v
               for r, (_, v, *_) in zip(json.loads((tmp_path / "e.json").read_text()), DOUBLES))
    got = pq.read_table(tmp_path / "e.parquet").column("mag").to_pylist()
    assert all(same(g, p) for g, (*_, p) in zip(got, DOUBLES))
    frame = read_csv(tmp_path / "e.csv", EPHEMERIS)
    assert all(same(r["mag"], p) for r, (*_, p) in zip(frame, DOUBLES))


def test_event_integers_kinds_and_absent_texts(lib, tmp_path):
    cases = [  # (previous byte, resolved byte, body, naif id, n_periapses) -> (kinds written, body written)
        (255, 255, b"Earth", 399, -1, (-1, -1), "Earth"),
        (0, 2, b"", 0, 3, (0, 2), ""),
        (4, 254, None, -1, -1, (4, 254), ""),
    ]
    records = Records("events", len(cases))
    for k, (prev, res, body, naif, peri, _, _) in enumerate(cases):
        records.put(k, 72, "<B", prev)
        records.put(k, 73, "<B", res)
        records.text(k, 24, body)
        records.text(k, 8, None if k == 2 else b"orbit_0")
        records.text(k, 0, b"capture_end")
        records.put(k, 32, "<i", naif)
        records.put(k, 144, "<i", peri)
    for fmt, rows in read_all(lib, "events", records, tmp_path).items():
        for row, (_, _, _, naif, peri, kinds, body) in zip(rows, cases):
            assert (row["previous_kind"], row["resolved_kind"]) == kinds, fmt
            assert (row["body"], row["body_naif_id"], row["n_periapses"]) == (body, naif, peri), fmt
        assert rows[2]["orbit_id"] == "", fmt


@pytest.mark.parametrize("byte, written", [(0, False), (1, True), (2, True), (255, True)])
def test_selected_is_any_byte_but_zero(lib, tmp_path, byte, written):
    records = Records("residuals", 1)
    records.put(0, 72, "<B", byte)
    for fmt, rows in read_all(lib, "residuals", records, tmp_path).items():
        assert rows[0]["selected"] is written, fmt


# Raw identifier bytes -> what the files hold (Python's replacement decoding is the reference).
TEXTS = [
    b"plain",
    b"comma,inside",
    b'quote"inside',
    b"line\nfeed",
    b"caf\xc3\xa9 \xe2\x98\x84",
    b"bad\xffbyte",
    b"trunc\xe2\x82",
    b"\xed\xa0\x80surrogate",
    b"\xc0\xafoverlong",
    b"\xf4\x90\x80\x80above",
    b"\xf0\x9f\x98",
    b"\x80\x80\xe2",
]


def test_texts_are_lossy_utf8_and_quoted(lib, tmp_path):
    records = Records("ephemeris", len(TEXTS))
    for k, raw in enumerate(TEXTS):
        records.text(k, 0, raw)
    want = [raw.decode("utf-8", errors="replace") for raw in TEXTS]
    for fmt, rows in read_all(lib, "ephemeris", records, tmp_path).items():
        assert [r["orbit_id"] for r in rows] == want, fmt
    fields = raw_fields(tmp_path / "ephemeris.csv")
    assert [r[0] for r in fields[1:]] == want
    lines = (tmp_path / "ephemeris.csv").read_text(encoding="utf-8")
    assert '\n"comma,inside",' in lines and '\n"quote""inside",' in lines and '\n"line\nfeed",' in lines


@pytest.mark.parametrize("code, written", [(b"F51\0", "F51"), (b"C51X", "C51X"), (b"\0\0\0\0", ""), (b"A\0B\0", "A"),
                                           (b"\xff12\0", "\ufffd12")])
def test_observatory_code_up_to_four_bytes(lib, tmp_path, code, written):
    records = Records("ephemeris", 1)
    records.code(0, 160, code)
    records.put(0, 164, "<I", 0x41414141)  # padding holds no part of the code
    for fmt, rows in read_all(lib, "ephemeris", records, tmp_path).items():
        assert rows[0]["obs_code"] == written, fmt


# ---- Empty input, failures -----------------------------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("null_records, count", [(True, 5), (False, 0), (True, 0)])
def test_no_rows(lib, tmp_path, kind, null_records, count):
    records = None if null_records else Records(kind, 1)
    for fmt in FORMATS:
        path = tmp_path / f"f.{fmt}"
        path.write_bytes(b"old content")
        assert write(lib, kind, fmt, path, records, count) == vc.OK, vc.last_error()
    assert (tmp_path / "f.csv").read_bytes() == b""
    assert (tmp_path / "f.json").read_bytes() == b"[]"
    table = pq.read_table(tmp_path / "f.parquet")
    assert table.num_rows == 0
    assert table.schema.names == [name for name, _, _ in KINDS[kind][1]]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("fmt", FORMATS)
def test_failures(lib, tmp_path, kind, fmt):
    export = getattr(lib, f"vornalis_{kind}_write_{fmt}")
    assert export(None, None, 0) == vc.BAD_ARGUMENT
    assert vc.last_error() == "null path argument"
    bad = str(tmp_path / "x").encode() + b"\xff"
    assert export(bad, None, 0) == vc.BAD_ARGUMENT
    assert vc.last_error().startswith("invalid UTF-8 in path: ")
    assert not list(tmp_path.iterdir())
    assert export(str(tmp_path / "missing" / "f").encode(), None, 0) == vc.FAILED
    prefix = "csv create: " if fmt == "csv" else "create: "
    assert vc.last_error() == prefix + "No such file or directory (os error 2)"


@pytest.mark.parametrize("fmt", FORMATS)
def test_an_existing_longer_file_is_replaced(lib, tmp_path, fmt):
    path = tmp_path / f"f.{fmt}"
    path.write_bytes(b"x" * 100_000)
    records, row = unique_record("residuals")
    assert write(lib, "residuals", fmt, path, records) == vc.OK
    assert len(path.read_bytes()) < 100_000
    if fmt == "parquet":
        assert pq.read_table(path).to_pylist() == [row]


def character_device(tmp_path) -> Path:
    """A character device to write to: as root, a node of the null device made
    in the test's folder, so that a writer that replaced its target could not
    take the machine's /dev/null; otherwise /dev/null, which an unprivileged
    writer cannot replace (its failure to shows the fault then)."""
    if os.geteuid() != 0:
        return Path("/dev/null")
    path = tmp_path / "null"
    os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    return path


def test_devices_and_pipes_are_written_in_place_not_replaced(lib, tmp_path):
    """Every file writer (the result kinds share one frame; the orbit batch
    writers another) writes into a FIFO what it writes into a regular file,
    and into a character device, and leaves both what they were."""
    from boundary_calls import orbit_batch
    from test_boundary_refusals import orbit

    records, _ = unique_record("residuals")
    batch = orbit_batch(vc, [orbit()])
    writers = {}
    for fmt in FORMATS:
        writers[f"residuals {fmt}"] = lambda path, fmt=fmt: write(lib, "residuals", fmt, path, records)
        writers[f"orbits {fmt}"] = lambda path, fmt=fmt: getattr(lib, f"vornalis_orbits_write_{fmt}")(
            str(path).encode(), ctypes.byref(batch))
    device = character_device(tmp_path)
    regular, fifo = tmp_path / "regular", tmp_path / "pipe"
    for name, write_to in writers.items():
        assert write_to(regular) == vc.OK, (name, vc.last_error())
        os.mkfifo(fifo)
        got = []
        # A daemon: a writer that renamed a file over the FIFO leaves it waiting for ever.
        reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()), daemon=True)
        reader.start()
        code = write_to(fifo)
        reader.join(timeout=30)
        assert code == vc.OK, (name, vc.last_error())
        assert stat.S_ISFIFO(fifo.lstat().st_mode), name
        assert got == [regular.read_bytes()], name
        fifo.unlink()
        assert write_to(device) == vc.OK, (name, vc.last_error())
        assert stat.S_ISCHR(device.lstat().st_mode), name
        if os.geteuid() == 0:
            # A link of the writer's own is followed to the device; one that
            # another user planted is replaced, the device left alone.
            own, planted = tmp_path / "own", tmp_path / "planted"
            own.symlink_to(device)
            planted.symlink_to(device)
            os.lchown(planted, 65534, 65534)
            assert write_to(own) == vc.OK and write_to(planted) == vc.OK, (name, vc.last_error())
            assert own.is_symlink() and stat.S_ISREG(planted.lstat().st_mode), name
            assert stat.S_ISCHR(device.lstat().st_mode), name
            own.unlink()
            planted.unlink()
    # No temporary file left beside the targets.
    assert {p.name for p in tmp_path.iterdir()} == {"regular"} | ({device.name} if device.parent == tmp_path else set())


def test_a_parquet_writer_stopped_by_memory_closes_and_removes_its_file(tmp_path):
    """The Parquet writer's first large buffer (1 MiB) is taken after the file
    is created: address-space limits a little above what the process holds
    stop the call there (-5, an allocation failure), which must close the
    descriptor and remove the temporary file."""
    script = f"""
import ctypes, json, os, resource, sys
sys.path.insert(0, {str(Path(__file__).parent)!r})
import vornalis_ctypes as vc

lib = vc.load()
path = {str(tmp_path / "r.parquet").encode()!r}
soft, hard = resource.getrlimit(resource.RLIMIT_AS)

def address_space() -> int:
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024

calls = []
for headroom in range(0, 2 << 20, 128 << 10):
    fds = len(os.listdir("/proc/self/fd"))
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + headroom, hard))
    code = lib.vornalis_residuals_write_parquet(path, None, 0)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    calls.append((code, vc.last_error() if code else "", len(os.listdir("/proc/self/fd")) - fds))
    if code == 0:
        break
print(json.dumps(calls))
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ))
    assert out.returncode == 0, out.stderr
    calls = json.loads(out.stdout)
    stopped = [c for c in calls if c[0] != vc.OK]
    assert stopped and calls[-1][0] == vc.OK, calls
    assert all(c == [vc.ALLOCATION_FAILED, "allocation failed in I/O", 0] for c in stopped), calls
    assert [p.name for p in tmp_path.iterdir()] == ["r.parquet"]


def test_text_files_written_in_pieces_join_seamlessly(lib, tmp_path):
    # The text writers convert 65536 records at a time: rows across the pieces'
    # seams must come out once each, in order, with one header and valid JSON.
    import numpy as np

    n = 2 * 65536 + 3
    rows = (vc.VornalisResidualRow * n)()
    raw = np.frombuffer(rows, dtype=np.uint8).reshape(n, ctypes.sizeof(vc.VornalisResidualRow))
    raw.view(np.float64)[:, 4] = np.arange(n) * 0.5  # ra_residual at offset 32
    raw[:, 72] = np.arange(n) % 3 == 0
    for fmt in ("csv", "json"):
        assert getattr(lib, f"vornalis_residuals_write_{fmt}")(str(tmp_path / f"r.{fmt}").encode(), rows, n) == vc.OK
    frame = pd.read_csv(tmp_path / "r.csv")
    assert len(frame) == n and (frame["ra_residual_arcsec"].to_numpy() == np.arange(n) * 0.5).all()
    assert (frame["selected"].to_numpy() == (np.arange(n) % 3 == 0)).all()
    parsed = json.loads((tmp_path / "r.json").read_text())
    assert [r["ra_residual_arcsec"] for r in parsed] == (np.arange(n) * 0.5).tolist()
