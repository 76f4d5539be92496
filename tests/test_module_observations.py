"""_read_ades through the module: the observation dictionary and its radar
dictionary, against the reader's own rows (the ADES probe), and its refusals."""

from __future__ import annotations

import json
import math
import pathlib

import numpy as np
import pytest

import ades_fixtures as F
import vornalis_module
from references import run_probe

# The optical columns in insertion order with their kinds.
STR, F64, I32 = "str", np.float64, np.int32
COLUMNS = [
    ("perm_id", STR), ("prov_id", STR), ("trk_sub", STR), ("obs_id", STR), ("obs_sub_id", STR), ("trk_id", STR),
    ("stn", STR), ("mode", STR), ("prog", STR), ("sys", STR), ("ctr", F64), ("pos1", F64), ("pos2", F64),
    ("pos3", F64), ("obs_time", STR), ("ra", F64), ("dec", F64), ("rms_ra", F64), ("rms_dec", F64),
    ("rms_corr", F64), ("ast_cat", STR), ("mag", F64), ("rms_mag", F64), ("band", STR), ("phot_cat", STR),
    ("phot_ap", F64), ("log_snr", F64), ("seeing", F64), ("exp", F64), ("rms_fit", F64), ("n_stars", I32),
    ("notes", STR), ("remarks", STR),
]
RADAR_COLUMNS = [
    ("perm_id", STR), ("prov_id", STR), ("trk_sub", STR), ("trx", STR), ("rcv", STR), ("obs_time", STR),
    ("observable", STR), ("delay", F64), ("rms_delay", F64), ("doppler", F64), ("rms_doppler", F64),
    ("frq", F64), ("com", np.int8), ("log_snr", F64), ("remarks", STR),
]


@pytest.fixture(scope="module")
def rs():
    return vornalis_module.load_initialised()


def probe_rows(tmp_path, text: str) -> dict:
    path = tmp_path / "rows.txt"
    path.write_bytes(text.encode())
    return json.loads(run_probe("ades_probe", [f"read {path}"])[0])


def check_kinds(d: dict, columns) -> int:
    assert list(d)[:len(columns)] == [key for key, _ in columns]
    n = {len(d[key]) for key, _ in columns}
    assert len(n) == 1
    for key, kind in columns:
        if kind == STR:
            assert isinstance(d[key], list) and all(isinstance(x, str) for x in d[key]), key
        else:
            assert d[key].dtype == kind and d[key].ndim == 1, key
    return n.pop()


def column_row(d: dict, i: int, columns) -> dict:
    """Row i of the columns, with the absent markers ("", NaN, -1) left out."""
    row = {}
    for key, kind in columns:
        value = d[key][i]
        if kind == STR:
            if value != "" or key in ("stn", "obs_time"):
                row[key] = value
        elif kind == I32:
            if value != -1:
                row[key] = int(value)
        elif kind == np.int8:
            if value != -1:
                row[key] = bool(value)
        elif not math.isnan(value) or key in ("ra", "dec"):
            row[key] = float(value)
    return row


@pytest.mark.parametrize("name", sorted(F.PSV_FIXTURES) + ["mpc80"])
def test_columns_equal_the_readers_rows(rs, tmp_path, name):
    text = F.PSV_FIXTURES.get(name) or "\n".join(line for line, _ in F.MPC80_RECORDS)
    d = rs._read_ades(text)
    assert len(d) == 34 and list(d)[-1] == "radar"
    n = check_kinds(d, COLUMNS)
    check_kinds(d["radar"], RADAR_COLUMNS)
    want = probe_rows(tmp_path, text)
    assert [column_row(d, i, COLUMNS) for i in range(n)] == want["optical"]
    radar = d["radar"]
    got_radar = []
    for i in range(len(radar["obs_time"])):
        row = column_row(radar, i, RADAR_COLUMNS)
        delay = row.pop("observable") == "delay"
        kept, dropped = ("delay", "doppler") if delay else ("doppler", "delay")
        assert math.isnan(radar[dropped][i]) and math.isnan(radar["rms_" + dropped][i])
        row = {"observable": "delay" if delay else "doppler", "value": row.pop(kept),
               "sigma": row.pop("rms_" + kept), **row}
        got_radar.append(row)
    assert got_radar == want["radar"]


def test_empty_sides_and_paths_as_text(rs, tmp_path):
    d = rs._read_ades("# version=2022\n")
    assert check_kinds(d, COLUMNS) == 0
    assert check_kinds(d["radar"], RADAR_COLUMNS) == 0 and len(d["radar"]) == 15
    assert len(rs._read_ades(F.PSV_RADAR)["radar"]["obs_time"]) == 3
    # A file's path is text like any other: never opened.
    path = tmp_path / "obs.psv"
    path.write_text(F.PSV_OPTICAL)
    with pytest.raises(RuntimeError) as error:
        rs._read_ades(str(path))
    assert str(error.value).startswith("ADES parse error: Invalid argument: MPC80 parse error: MPC 80-col line 1: ")
    assert str(error.value).endswith(" (code -2)")


@pytest.mark.parametrize("argument, kind, text", [
    (b"# version=2022", TypeError, None),
    (pathlib.Path("obs.psv"), TypeError, None),
    ("# version=2022\n\x00", RuntimeError, "input contains a NUL byte (code -1)"),
    ("obs/x.psv", RuntimeError,
     "ADES parse error: Invalid argument: MPC80 parse error: MPC 80-col line 1: bad year: '    ' (code -2)"),
    ("permID|stn|obsTime|ra|dec\n||||", RuntimeError,
     "ADES parse error: Invalid argument: PSV parse error: line 2: missing required field 'stn' (code -2)"),
    (F.mpc80(perm="00433", dec="-00 30-1e999"), RuntimeError,
     "ADES parse error: Invalid argument: MPC80 parse error: MPC 80-col line 1: bad Dec seconds: '-1e999' (code -2)"),
])
def test_refusals(rs, argument, kind, text):
    with pytest.raises(kind) as error:
        rs._read_ades(argument)
    if text is not None:
        assert str(error.value) == text


def test_memory_shortage_raises_memory_error_and_lengths_come_before_copies():
    """Under an address-space limit 32 MiB above what the child holds: a text
    too large to copy raises MemoryError (not the internal-stop exception),
    and a column of 10^5 long texts beside columns of 42 rows is refused by
    its length before any of its texts is copied (1 GB)."""
    out = vornalis_module.run_child("""
        import json, resource
        import numpy as np
        import vornalis_module

        rs = vornalis_module.load_initialised()
        text = "#" * (96 << 20)
        n = 42
        obs = dict(perm_id=["x" * 10_000] * 100_000, prov_id=[None] * n, stn=["F51"] * n,
                   obs_time=["2024-01-01T00:00:00Z"] * n, ra=np.zeros(n), dec=np.zeros(n), rms_ra=np.ones(n),
                   rms_dec=np.ones(n))
        size = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmSize:"))
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (size + (32 << 20), hard))
        outcomes = []
        for call in (lambda: rs._read_ades(text), lambda: rs._determine(obs, {})):
            try:
                call()
                outcomes.append("returned")
            except BaseException as e:
                outcomes.append(f"{type(e).__name__}: {e}")
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(json.dumps(outcomes))
    """)
    assert json.loads(out.splitlines()[-1]) == ["MemoryError: ",
                                                "RuntimeError: observations dict has mismatched column lengths"]


def test_keyword_argument_and_uninitialised_module(rs):
    assert len(rs._read_ades(path_or_content="")["stn"]) == 0
    out = vornalis_module.run_child("""
        import _vornalis_rs as rs
        try:
            rs._read_ades("")
        except RuntimeError as e:
            print(e)
    """)
    assert out.strip() == "vornalis not initialized. Call vornalis.initialize() first."


def rss_kib() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4


def test_repeated_reads_keep_memory_flat(rs):
    text = F.PSV_TWO_BLOCKS
    for _ in range(2000):
        rs._read_ades(text)
    before = rss_kib()
    for _ in range(10_000):
        rs._read_ades(text)
    # A leak of one row's strings per call (some hundred bytes) would add
    # megabytes over 10^4 calls; allocator noise stays well below one.
    assert rss_kib() - before < 1024
