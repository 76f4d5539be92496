"""The C interface of libvornalis through ctypes: the export frame, versions,
time, context and body-state exports against independent references
(ERFA/astropy for time, CSPICE for states, the MPC observatory file).
"""

from __future__ import annotations

import ctypes
import math
import os
import subprocess
import threading
import warnings
from ctypes import byref, c_double
from pathlib import Path

import erfa
import numpy as np
import pytest

import vornalis_ctypes as vc
from references import de421_path, obscodes_path, write_pck_type2, write_text_pck
from vornalis_ctypes import BAD_ARGUMENT, FAILED, NO_RESULT, OK

JD_STEP = 2.0**-31  # spacing of doubles near a Julian date of 2.4e6 (40 us)


@pytest.fixture(scope="module")
def lib():
    return vc.load()


class Files:
    """Paths that the context exports read."""

    def __init__(self, d: Path):
        self.de421 = str(de421_path()).encode()
        self.gm = str(write_text_pck(d / "gm.tpc")).encode()
        self.text = d / "not_a_kernel.bsp"
        self.text.write_text("KPL/PCK\nnot a DAF file\n")
        self.text = str(self.text).encode()
        self.missing = str(d / "missing.bsp").encode()


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return Files(tmp_path_factory.mktemp("kernels"))


@pytest.fixture(scope="module")
def de421_context(lib, files):
    """The minimal context of DE421 and the hand-written GM kernel."""
    context = lib.vornalis_context_new_minimal(files.de421, files.gm)
    assert context, vc.last_error()
    yield context
    lib.vornalis_context_free(context)


# ---- the library's surface -------------------------------------------------------------


def test_ctypes_records_match_the_header_layout():
    assert vc.layout_mismatches() == []


def test_only_the_declared_c_functions_are_exported(lib):
    out = subprocess.run(["nm", "-D", "--defined-only", str(vc.library_path())], capture_output=True, text=True,
                         check=True).stdout
    exported = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
    assert exported == sorted(vc.header_exports())
    assert set(exported) <= set(vc.SIGNATURES)


# ---- last error ----------------------------------------------------------------------


def test_last_error_rules_hold_per_thread(lib):
    """Each thread sees only its own failures: empty before the first, kept
    through successes, replaced by the next failure."""
    n_threads, rounds = 8, 200
    barrier = threading.Barrier(n_threads)
    problems: list[str] = []

    def worker(k: int) -> None:
        out = c_double()
        if vc.last_error() != "":
            problems.append(f"thread {k}: not empty before its first failure")
        barrier.wait()
        for r in range(rounds):
            scale = 100 + 1000 * k + r  # a message only this thread and round can produce
            if lib.vornalis_iso_to_mjd(b"2024-01-01T00:00:00", scale, byref(out)) != BAD_ARGUMENT:
                problems.append(f"thread {k}: scale {scale} accepted")
            if lib.vornalis_iso_to_mjd(b"2024-01-01T00:00:00", 0, byref(out)) != OK:
                problems.append(f"thread {k}: valid call failed")
            want = f"unknown time scale: {scale} (expected 0=UTC, 1=TDB)"
            if vc.last_error() != want:
                problems.append(f"thread {k}: saw {vc.last_error()!r}, expected {want!r}")

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(n_threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert problems == []


# ---- every documented failure of these exports ------------------------------------------


def iso_to_mjd(iso, scale, with_out=True):
    def call(lib, files):
        out = c_double(-7.0)
        code = lib.vornalis_iso_to_mjd(iso, scale, byref(out) if with_out else None)
        assert out.value == -7.0, "output written on failure"
        return code
    return call


def mjd_to_iso(scale, size, mjd=60000.5, null_buffer=False):
    def call(lib, files):
        buffer = ctypes.create_string_buffer(b"\x55" * max(size, 1), max(size, 1))
        code = lib.vornalis_mjd_to_iso(scale, None if null_buffer else buffer, size, mjd)
        assert buffer.raw == b"\x55" * max(size, 1), "buffer written on failure"
        return code
    return call


def versions_null(lib, files):
    return lib.vornalis_versions(None)


def new_minimal(spk, gm):
    """Arguments by attribute name of `Files` (or bytes given as they stand)."""
    def call(lib, files):
        def arg(a):
            return getattr(files, a) if isinstance(a, str) else a
        context = lib.vornalis_context_new_minimal(arg(spk), arg(gm))
        if context:
            lib.vornalis_context_free(context)
            return "context"
        return None
    return call


def with_spk(path, null_context=False):
    def call(lib, files):
        context = lib.vornalis_context_new_minimal(files.de421, files.gm)
        assert context
        try:
            arg = getattr(files, path) if isinstance(path, str) else path
            return lib.vornalis_context_with_spk(None if null_context else context, arg)
        finally:
            lib.vornalis_context_free(context)
    return call


def from_data_dir(path):
    def call(lib, files):
        context = lib.vornalis_context_from_data_dir(path)
        if context:
            lib.vornalis_context_free(context)
            return "context"
        return None
    return call


ISO = b"2024-02-29T18:30:00.25Z"

FAILURES = [
    # export, arguments, code, message
    ("iso_to_mjd", iso_to_mjd(None, 0), BAD_ARGUMENT, "null pointer argument"),
    ("iso_to_mjd", iso_to_mjd(ISO, 0, with_out=False), BAD_ARGUMENT, "null pointer argument"),
    ("iso_to_mjd", iso_to_mjd(None, 9), BAD_ARGUMENT, "null pointer argument"),
    ("iso_to_mjd", iso_to_mjd(b"2024-\xff", 9), BAD_ARGUMENT,
     "invalid UTF-8 in iso: invalid utf-8 sequence of 1 bytes from index 5"),
    ("iso_to_mjd", iso_to_mjd(b"2024-01-01T00:00:0\xe2\x82", 0), BAD_ARGUMENT,
     "invalid UTF-8 in iso: incomplete utf-8 byte sequence from index 18"),
    ("iso_to_mjd", iso_to_mjd(ISO, 2), BAD_ARGUMENT, "unknown time scale: 2 (expected 0=UTC, 1=TDB)"),
    ("iso_to_mjd", iso_to_mjd(ISO, -1), BAD_ARGUMENT, "unknown time scale: -1 (expected 0=UTC, 1=TDB)"),
    ("iso_to_mjd", iso_to_mjd(b"yesterday", 1), FAILED,
     "ISO parse failed: cannot parse time: missing 'T' separator in 'yesterday'"),
    ("iso_to_mjd", iso_to_mjd(b"1960-01-01T00:00:00", 1), NO_RESULT,
     "UTC→TDB conversion failed: date JD 2436934.5 is before leap second era (1972-01-01)"),
    ("mjd_to_iso", mjd_to_iso(0, 40, null_buffer=True), BAD_ARGUMENT, "null or zero-length output buffer"),
    ("mjd_to_iso", mjd_to_iso(0, 0), BAD_ARGUMENT, "null or zero-length output buffer"),
    ("mjd_to_iso", mjd_to_iso(2, 0), BAD_ARGUMENT, "null or zero-length output buffer"),
    ("mjd_to_iso", mjd_to_iso(2, 40), BAD_ARGUMENT, "unknown time scale: 2 (expected 0=UTC, 1=TDB)"),
    ("mjd_to_iso", mjd_to_iso(0, 20), FAILED, "buffer too small: need 21 bytes (incl. NUL), got 20"),
    ("versions", versions_null, BAD_ARGUMENT, "vornalis_versions: `out` is null"),
    ("context_new_minimal", new_minimal(None, "gm"), None, "null path argument"),
    ("context_new_minimal", new_minimal(b"\xff", None), None, "null path argument"),
    ("context_new_minimal", new_minimal(b"de\xff421", b"\xff"), None,
     "invalid UTF-8 in de440_path: invalid utf-8 sequence of 1 bytes from index 2"),
    ("context_new_minimal", new_minimal("de421", b"gm\xc3"), None,
     "invalid UTF-8 in gm_path: incomplete utf-8 byte sequence from index 2"),
    ("context_new_minimal", new_minimal("missing", "gm"), None,
     "Propagation error: failed to load SPK: IO Error: No such file or directory"),
    ("context_new_minimal", new_minimal("text", "gm"), None,
     "Propagation error: failed to load SPK: Invalid Format: File is smaller than one DAF record (1024 bytes)."),
    ("context_new_minimal", new_minimal("de421", "missing"), None,
     "Propagation error: failed to load GM: TPC I/O error: No such file or directory"),
    ("context_with_spk", with_spk("de421", null_context=True), BAD_ARGUMENT, "null pointer argument"),
    ("context_with_spk", with_spk(None), BAD_ARGUMENT, "null pointer argument"),
    ("context_with_spk", with_spk(b"/tmp/\xe2\x28"), BAD_ARGUMENT,
     "invalid UTF-8 in spk_path: invalid utf-8 sequence of 1 bytes from index 5"),
    ("context_with_spk", with_spk("missing"), FAILED, "load_spk failed: I/O error: No such file or directory"),
    ("context_with_spk", with_spk("text"), FAILED,
     "load_spk failed: DAF error: Invalid Format: File is smaller than one DAF record (1024 bytes)."),
    ("context_from_data_dir", from_data_dir(b"/tmp/\xff"), None,
     "invalid UTF-8 in data_dir: invalid utf-8 sequence of 1 bytes from index 5"),
]


@pytest.mark.parametrize("export, call, code, message", FAILURES,
                         ids=[f"{row[0]}-{i}" for i, row in enumerate(FAILURES)])
def test_documented_failures(lib, files, export, call, code, message):
    """`code` None: an export that returns a pointer, NULL on failure."""
    assert call(lib, files) == code
    assert vc.last_error() == message


# ---- versions and strings -------------------------------------------------------------


def test_version_exports_and_their_frees(lib):
    text = vc.take_string(lib.vornalis_version_string())
    lines = text.split("\n")
    assert [line[:14].rstrip() for line in lines] == ["vornalis-core", "dravenholt", "zelto", "tavik"]
    record = vc.VornalisVersions()
    assert lib.vornalis_versions(byref(record)) == OK
    values = [ctypes.string_at(getattr(record, f)).decode() for f, _ in vc.VornalisVersions._fields_]
    assert values == [line[14:] for line in lines] == ["0.7.0", "1.14.0-dev+3f01d9e-dirty",
                                                         "1.11.0-dev+c05e5fa-dirty", "1.9.0"]
    lib.vornalis_versions_free(byref(record))
    assert [getattr(record, f) for f, _ in vc.VornalisVersions._fields_] == [None] * 4
    lib.vornalis_versions_free(byref(record))
    lib.vornalis_versions_free(None)
    lib.vornalis_string_free(None)


# ---- time ------------------------------------------------------------------------------


def random_instants(n: int, seed: int) -> list[tuple[int, int, int, int, int, float]]:
    """UTC calendar instants 1972-2100 with microsecond fractions, away from leap seconds."""
    rng = np.random.default_rng(seed)
    out = []
    for mjd in rng.uniform(41317.0, 88069.0, n):
        y, m, d, _ = erfa.jd2cal(2400000.5, float(mjd))
        out.append((int(y), int(m), int(d), int(rng.integers(24)), int(rng.integers(60)),
                    round(float(rng.uniform(0.0, 59.0)), 6)))
    return out


def erfa_utc(y, m, d, h, mi, s) -> tuple[float, float]:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", erfa.ErfaWarning)  # "dubious year" past the leap-second horizon
        return erfa.dtf2d("UTC", y, m, d, h, mi, s)


def iso_to_mjd_value(lib, text: str, scale: int) -> float:
    out = c_double()
    assert lib.vornalis_iso_to_mjd(text.encode(), scale, byref(out)) == OK, vc.last_error()
    return out.value


def test_iso_to_mjd_utc_matches_erfa(lib):
    """The text is read into a Julian date near 2.4e6 and back: within half its
    spacing plus the rounding of the MJD itself."""
    worst = 0.0
    for y, m, d, h, mi, s in random_instants(2000, 11):
        jd1, jd2 = erfa_utc(y, m, d, h, mi, s)
        want = (jd1 - 2400000.5) + jd2
        got = iso_to_mjd_value(lib, f"{y:04d}-{m:02d}-{d:02d}T{h:02d}:{mi:02d}:{s:09.6f}Z", 0)
        worst = max(worst, abs(got - want))
        assert abs(got - want) <= JD_STEP / 2 + math.ulp(want), (y, m, d, h, mi, s)
    print(f"largest |iso_to_mjd - ERFA| (UTC): {worst * 86400e6:.2f} us")


def test_iso_to_mjd_tdb_has_exact_leap_seconds_and_tdb_within_series_bound(lib):
    """TDB - UTC = TAI - UTC + 32.184 s + (TDB - TT). Against ERFA's full TDB -
    TT (geocentre), the leap seconds come out as exact integers, and the rest
    is within 0.1 ms, a tenth of the series' leading 1.657 ms term: it fails for
    a wrong coefficient, phase, sign or unit of that term. (The four terms alone
    differ from ERFA's model by at most 51.1 us over 1900-2100; Julian-date
    roundings add the rest.)"""
    worst = 0.0
    for y, m, d, h, mi, s in random_instants(500, 12):
        text = f"{y:04d}-{m:02d}-{d:02d}T{h:02d}:{mi:02d}:{s:09.6f}"
        utc = iso_to_mjd_value(lib, text, 0)
        tdb = iso_to_mjd_value(lib, text, 1)
        jd1, jd2 = erfa_utc(y, m, d, h, mi, s)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", erfa.ErfaWarning)
            leap = erfa.dat(y, m, d, (h * 3600 + mi * 60 + s) / 86400.0)
            tt1, tt2 = erfa.utctai(jd1, jd2)
        tt1, tt2 = erfa.taitt(tt1, tt2)
        dtdb = erfa.dtdb(tt1, tt2, 0.0, 0.0, 0.0, 0.0)
        offset = (tdb - utc) * 86400.0
        assert round(offset - 32.184 - dtdb) == leap
        tdb_ref = (tt1 - 2400000.5) + tt2 + dtdb / 86400.0
        worst = max(worst, abs(tdb - tdb_ref) * 86400.0)
    print(f"largest |iso_to_mjd TDB - ERFA|: {worst * 1e6:.1f} us")
    assert worst <= 1e-4


def iso_text(lib, mjd: float, scale: int) -> str:
    buffer = ctypes.create_string_buffer(64)
    assert lib.vornalis_mjd_to_iso(scale, buffer, 64, mjd) == OK, vc.last_error()
    return buffer.value.decode()


def test_mjd_to_iso_reads_back_through_erfa(lib):
    """The text names the instant: read by ERFA it gives the date back within one
    Julian-date spacing (the printer works on JD + 0.5 rounded to that spacing)."""
    rng = np.random.default_rng(13)
    for mjd in rng.uniform(41317.0, 88069.0, 2000):
        text = iso_text(lib, float(mjd), 0)
        assert text.endswith("Z")
        date, clock = text[:-1].split("T")
        y, m, d = (int(x) for x in date.split("-"))
        h, mi, s = clock.split(":")
        jd1, jd2 = erfa_utc(y, m, d, int(h), int(mi), float(s))
        assert abs(((jd1 - 2400000.5) + jd2) - float(mjd)) <= JD_STEP, text


@pytest.mark.filterwarnings("ignore::erfa.ErfaWarning")  # "dubious year" past the leap-second horizon
def test_mjd_to_iso_of_tdb_matches_astropy(lib):
    """A TDB date printed as UTC against astropy's TDB -> UTC (full TDB - TT at
    the geocentre), within a tenth of the series' leading term as above."""
    from astropy.time import Time

    rng = np.random.default_rng(14)
    tdb = rng.uniform(41500.0, 80000.0, 300)
    want = Time(tdb, format="mjd", scale="tdb").utc
    worst = 0.0
    for t, w in zip(tdb, want):
        got = Time(iso_text(lib, float(t), 1).rstrip("Z"), format="isot", scale="utc")
        worst = max(worst, abs((got - w).to_value("s")))
    print(f"largest |mjd_to_iso TDB - astropy|: {worst * 1e6:.1f} us")
    assert worst <= 1e-4


def test_mjd_to_iso_buffer_edges_and_whole_seconds(lib):
    text = iso_text(lib, 60000.5, 0)
    assert text == "2023-02-25T12:00:00Z"  # no '.' for a whole second
    buffer = ctypes.create_string_buffer(len(text) + 1)
    assert lib.vornalis_mjd_to_iso(0, buffer, len(text) + 1, 60000.5) == OK
    assert buffer.raw == text.encode() + b"\0"
    assert iso_text(lib, 60000.5 + 2.0**-10, 0) == "2023-02-25T12:01:24.375Z"  # exact in a Julian date
    assert iso_to_mjd_value(lib, "1960-01-01T00:00:00", 0) == 36934.0


# ---- context ----------------------------------------------------------------------------

DATA_DIR_FILES = ["de440.bsp", "gm_de440.tpc", "earth_latest_high_prec.bpc", "earth_620120_250826.bpc",
                  "earth_2025_250826_2125_predict.bpc", "moon_pa_de440_200625.bpc", "sb441-n16.bsp",
                  "obscodes_extended.json", "bias.dat"]


def placed_data_directory(d: Path, files: Files) -> Path:
    """Every file of the catalogue placed by hand, without sidecars: the update
    then compares nothing with the archives and downloads nothing."""
    import numpy as np

    d.mkdir()
    (d / "de440.bsp").symlink_to(de421_path())
    write_text_pck(d / "gm_de440.tpc")
    coef = np.zeros((1, 3, 2))
    for name, body, frame in [("earth_latest_high_prec.bpc", 3000, "ECLIPJ2000"),
                              ("earth_620120_250826.bpc", 3000, "ECLIPJ2000"),
                              ("earth_2025_250826_2125_predict.bpc", 3000, "ECLIPJ2000"),
                              ("moon_pa_de440_200625.bpc", 31008, "J2000")]:
        write_pck_type2(d / name, [dict(body=body, frame=frame, first_et=0.0, interval_s=86400.0,
                                        coefficients=coef)])
    (d / "sb441-n16.bsp").symlink_to(de421_path())
    (d / "obscodes_extended.json").symlink_to(obscodes_path())
    (d / "bias.dat").write_bytes(b"debiasing table")
    return d


def test_context_from_a_data_directory(lib, files, tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    d = placed_data_directory(tmp_path / "data", files)
    context = lib.vornalis_context_from_data_dir(str(d).encode())
    assert context, vc.last_error()
    assert lib.vornalis_context_with_spk(context, files.de421) == OK
    lib.vornalis_context_free(context)

    (d / "de440.bsp").unlink()
    (d / "de440.bsp").write_bytes(b"NOT A DAF FILE" * 100)
    assert not lib.vornalis_context_from_data_dir(str(d).encode())
    assert vc.last_error().startswith("I/O error: failed to load SPK: Invalid Format: ")
    lib.vornalis_context_free(None)


def test_default_data_dir_from_the_environment(lib, monkeypatch):
    def default_dir():
        return vc.take_string(lib.vornalis_default_data_dir())

    home = os.environ.get("HOME") or "/root"
    monkeypatch.setenv("HOME", home)
    monkeypatch.setenv("VORNALIS_DATA_DIR", "relative/dir")
    assert default_dir() == "relative/dir"  # unchanged: nothing appended
    monkeypatch.delenv("VORNALIS_DATA_DIR")
    monkeypatch.setenv("XDG_DATA_HOME", "not/absolute")
    assert default_dir() == f"{home}/.local/share/vornalis/data"
    monkeypatch.setenv("XDG_DATA_HOME", "/srv/xdg")
    assert default_dir() == "/srv/xdg/vornalis/data"
    monkeypatch.delenv("XDG_DATA_HOME")
    monkeypatch.setitem(os.environb, b"HOME", b"/home/caf\xe9")
    assert lib.vornalis_default_data_dir() is None
    assert vc.last_error() == "default data dir contains non-UTF-8 bytes"
