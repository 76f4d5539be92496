"""Type 2 kernels whose trailer or summary disagrees with their records,
written by CSPICE and then given one patched double: the SPK and binary PCK
readers refuse them at load, by name, through the C interface and the
module, where otherwise a request would read a record outside its interval
(an internal stop, or an extrapolated polynomial reported as a result)."""

from __future__ import annotations

import math
import struct
from pathlib import Path

import numpy as np
import pytest

import vornalis_ctypes as vc
import vornalis_module
from references import de421_path, write_pck_type2, write_spk_type2, write_text_pck
from test_c_interface import placed_data_directory

DAY = 86400.0
FIRST_ET = (60000.0 - 51544.5) * DAY  # three records of a day from MJD 60000

# What one double of the first segment holds: its summary's end, and the
# trailer words INIT, INTLEN and N (counted back from the array's last word).
SUMMARY_END, INIT, INTLEN, N = "summary end", 3, 2, 0


def patched(src: Path, dst: Path, place, value: float) -> Path:
    """A copy of a little-endian DAF file with one double of its first segment replaced."""
    data = bytearray(src.read_bytes())
    fward = struct.unpack_from("<i", data, 76)[0]
    summary = (fward - 1) * 1024 + 24
    if place == SUMMARY_END:
        offset = summary + 8
    else:
        # SPK integers: target, center, frame, type, first, last; PCK: body,
        # frame, type, first, last.
        kind = bytes(data[4:7])
        last = struct.unpack_from("<i", data, summary + 16 + (20 if kind == b"SPK" else 16))[0]
        offset = (last - 1 - place) * 8
    struct.pack_into("<d", data, offset, value)
    dst.write_bytes(bytes(data))
    return dst


# (name, place, value, the reader's text after "Invalid Format: ")
SPK_CASES = [
    ("INTLEN +inf", INTLEN, math.inf, "Type 2 interval length inf s is not finite"),
    ("INTLEN NaN", INTLEN, math.nan, "Type 2 interval length nan s is not finite"),
    ("INTLEN 1e-300", INTLEN, 1e-300,
     "Type 2 interval length 1e-300 s is below the whole second that record lengths are counted in"),
    ("INIT NaN", INIT, math.nan, "Type 2 segment start INIT nan s is not finite"),
    ("INIT 1e300", INIT, 1e300,
     f"Type 2 segment claims ET {FIRST_ET:.0f}..{FIRST_ET + 3 * DAY:.0f} s, beyond the ET 1e+300..1e+300 s that its "
     "3 records of 86400 s from INIT cover"),
    ("INIT a day before the records", INIT, FIRST_ET - DAY,
     f"Type 2 segment claims ET {FIRST_ET:.0f}..{FIRST_ET + 3 * DAY:.0f} s, beyond the ET {FIRST_ET - DAY:.0f}.."
     f"{FIRST_ET + 2 * DAY:.0f} s that its 3 records of 86400 s from INIT cover"),
    ("INIT a second after the start", INIT, FIRST_ET + 1.0,
     f"Type 2 segment claims ET {FIRST_ET:.0f}..{FIRST_ET + 3 * DAY:.0f} s, beyond the ET {FIRST_ET + 1:.0f}.."
     f"{FIRST_ET + 3 * DAY + 1:.0f} s that its 3 records of 86400 s from INIT cover"),
    ("N 0", N, 0.0, "Type 2 segment has no records"),
    ("a summary 100 days past the records", SUMMARY_END, FIRST_ET + 103 * DAY,
     f"Type 2 segment claims ET {FIRST_ET:.0f}..{FIRST_ET + 103 * DAY:.0f} s, beyond the ET {FIRST_ET:.0f}.."
     f"{FIRST_ET + 3 * DAY:.0f} s that its 3 records of 86400 s from INIT cover"),
]

# The Moon's orientation file of a placed data directory: one record of a day from ET 0.
PCK_CASES = [
    ("INTLEN +inf", INTLEN, math.inf, "PCK type 2 interval length inf s is not finite"),
    ("INIT NaN", INIT, math.nan, "PCK type 2 segment start INIT nan s is not finite"),
    ("INIT a day before the record", INIT, -DAY,
     "PCK type 2 segment claims ET 0..86400 s, beyond the ET -86400..0 s that its 1 records of 86400 s from INIT "
     "cover"),
    ("N 0", N, 0.0, "PCK type 2 segment has no records"),
    ("a summary 100 days past the record", SUMMARY_END, 101 * DAY,
     "PCK type 2 segment claims ET 0..8726400 s, beyond the ET 0..86400 s that its 1 records of 86400 s from INIT "
     "cover"),
]


@pytest.fixture(scope="module")
def spk(tmp_path_factory):
    d = tmp_path_factory.mktemp("trailers")
    coefficients = np.random.default_rng(144).normal(size=(3, 3, 6)) * 1e3
    good = write_spk_type2(d / "good.bsp", 2000001, 10, "J2000", FIRST_ET, DAY, coefficients)
    return good, [patched(good, d / f"spk_{k}.bsp", place, value) for k, (_, place, value, _) in
                  enumerate(SPK_CASES)]


def test_spk_trailers_that_disagree_with_the_records_are_refused_at_load(spk, tmp_path):
    good, bad = spk
    lib = vc.load()
    context = lib.vornalis_context_new_minimal(str(de421_path()).encode(),
                                               str(write_text_pck(tmp_path / "gm.tpc")).encode())
    assert context, vc.last_error()
    try:
        for (name, _, _, text), path in zip(SPK_CASES, bad):
            assert lib.vornalis_context_with_spk(context, str(path).encode()) != vc.OK, name
            assert vc.last_error().endswith(f": Invalid Format: {text}"), (name, vc.last_error())
        assert lib.vornalis_context_with_spk(context, str(good).encode()) == vc.OK, vc.last_error()
    finally:
        lib.vornalis_context_free(context)

    # The module's context refuses the same files by the same texts.
    out = vornalis_module.run_child(f"""
        import _vornalis_rs as rs
        for path in {[str(p) for p in bad]!r}:
            try:
                rs._initialize(de440_path=path, gm_path={str(tmp_path / "gm.tpc")!r})
                print("loaded")
            except RuntimeError as e:
                print(str(e))
        rs._initialize(de440_path={str(good)!r}, gm_path={str(tmp_path / "gm.tpc")!r})
        print("loaded")
    """)
    answers = out.splitlines()
    assert len(answers) == len(SPK_CASES) + 1
    for (name, _, _, text), answer in zip(SPK_CASES, answers):
        assert answer.endswith(f": Invalid Format: {text} (code -1)"), (name, answer)
    assert answers[-1] == "loaded"


def test_pck_trailers_and_summaries_beyond_the_records_are_refused_at_load(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    lib = vc.load()
    moon = "moon_pa_de440_200625.bpc"
    directories = []
    for k, (name, place, value, _) in enumerate(PCK_CASES):
        d = placed_data_directory(tmp_path / f"data_{k}", None)
        good = d / moon
        patched(good.rename(d / "good.bpc"), good, place, value)
        directories.append(d)
        assert not lib.vornalis_context_from_data_dir(str(d).encode()), name
        assert vc.last_error().endswith(f"failed to load BPC: Invalid Format: {PCK_CASES[k][3]}"), (
            name, vc.last_error())
    out = vornalis_module.run_child(f"""
        import _vornalis_rs as rs
        for d in {[str(d) for d in directories]!r}:
            try:
                rs._initialize(data_dir=d)
                print("loaded")
            except RuntimeError as e:
                print(str(e))
    """, env={"XDG_CACHE_HOME": str(tmp_path / "module_cache")})
    for (name, _, _, text), answer in zip(PCK_CASES, out.splitlines(), strict=True):
        assert answer.endswith(f"failed to load BPC: Invalid Format: {text} (code -1)"), (name, answer)
