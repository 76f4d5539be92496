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
from references import de421_path, obscodes_path, write_pck_type2, write_spk_type13, write_text_pck
from vornalis_ctypes import BAD_ARGUMENT, FAILED, NO_RESULT, OK

JD_STEP = 2.0**-31  # spacing of doubles near a Julian date of 2.4e6 (40 us)
KM_PER_AU = 149597870.7
SECONDS_PER_DAY = 86400.0
J2000_MJD = 51544.5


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


@pytest.fixture(scope="module")
def data_context(lib, files, tmp_path_factory):
    """A context from a data directory placed by hand: DE421, the real MPC
    observatory codes, a made-up but Earth-like ITRF93 orientation, and a WISE
    trajectory added as an extra kernel."""
    root = tmp_path_factory.mktemp("data_context")
    old_cache = os.environ.get("XDG_CACHE_HOME")
    os.environ["XDG_CACHE_HOME"] = str(root / "cache")
    try:
        d = placed_data_directory(root / "data", files)
        context = lib.vornalis_context_from_data_dir(str(d).encode())
    finally:
        if old_cache is None:
            del os.environ["XDG_CACHE_HOME"]
        else:
            os.environ["XDG_CACHE_HOME"] = old_cache
    assert context, vc.last_error()
    assert lib.vornalis_context_with_spk(context, str(write_wise_kernel(root / "wise.bsp")).encode()) == OK
    yield context, d
    lib.vornalis_context_free(context)


@pytest.fixture
def contexts(files, de421_context, data_context):
    files.de421_context = de421_context
    files.data_context = data_context[0]
    return files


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


def states_call(context="de421", target=399, center=10, epochs=(60000.0,), frame=0, result=True):
    def call(lib, env):
        ctx = None if context is None else getattr(env, context + "_context")
        arr = None if epochs is None else (c_double * len(epochs))(*epochs)
        out = vc.VornalisStateResult()
        code = lib.vornalis_get_states(ctx, target, center, arr, 0 if epochs is None else len(epochs), frame,
                                       byref(out) if result else None)
        assert (bool(out.states), out.count) == (False, 0), "result written on failure"
        return code
    return call


def observers_call(context="data", codes=(b"F51", b"X05"), epochs=(60312.0,), result=True):
    def call(lib, env):
        ctx = None if context is None else getattr(env, context + "_context")
        code_array = None if codes is None else (ctypes.c_char_p * len(codes))(*codes)
        arr = None if epochs is None else (c_double * len(epochs))(*epochs)
        out = vc.VornalisObserverResult()
        code = lib.vornalis_get_observers(ctx, code_array, 0 if codes is None else len(codes), arr,
                                          0 if epochs is None else len(epochs), byref(out) if result else None)
        assert (bool(out.observers), out.count) == (False, 0), "result written on failure"
        return code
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
    ("get_states", states_call(context=None, target=3, frame=9), BAD_ARGUMENT, "null context pointer"),
    ("get_states", states_call(epochs=None, target=3), BAD_ARGUMENT, "null epochs pointer"),
    ("get_states", states_call(result=False, target=3), BAD_ARGUMENT, "null result_out pointer"),
    ("get_states", states_call(target=3, center=3, frame=9), BAD_ARGUMENT, "unknown target NAIF id: 3"),
    ("get_states", states_call(center=2000000, frame=9), BAD_ARGUMENT, "unknown center NAIF id: 2000000"),
    ("get_states", states_call(frame=3), BAD_ARGUMENT, "Invalid argument: unknown frame code: 3"),
    ("get_states", states_call(epochs=[60000.0, 90000.0]), FAILED,
     "Invalid argument: No SPK segment covers epoch MJD TDB 90000 for target=399, center=3"),
    ("get_states", states_call(target=2000433), FAILED,
     "Invalid argument: No SPK segment path found for target=2000433, center=0"),
    ("get_observers", observers_call(context=None, codes=None), BAD_ARGUMENT, "null context pointer"),
    ("get_observers", observers_call(codes=None, epochs=None), BAD_ARGUMENT, "null obs_codes pointer"),
    ("get_observers", observers_call(epochs=None, result=False), BAD_ARGUMENT, "null epochs pointer"),
    ("get_observers", observers_call(result=False), BAD_ARGUMENT, "null result_out pointer"),
    ("get_observers", observers_call(codes=[b"F51", None, b"\xff"]), BAD_ARGUMENT, "null observatory code string"),
    ("get_observers", observers_call(codes=[b"F51", b"X\xe2\x82", b"ZZZ"]), BAD_ARGUMENT,
     "invalid UTF-8 in observatory code: incomplete utf-8 byte sequence from index 1"),
    ("get_observers", observers_call(codes=[b"F51", b"ZZZ", b"X05"]), BAD_ARGUMENT,
     "Invalid argument: unknown observatory code: ZZZ"),
    ("get_observers", observers_call(codes=[b"274"]), BAD_ARGUMENT,
     "Invalid argument: spacecraft SPK kernel not loaded for obs code 274 (NAIF id -170); register the kernel via "
     "DataManager before constructing observers at this epoch"),
    ("get_observers", observers_call(epochs=[60312.0, 50000.25]), BAD_ARGUMENT,
     "Invalid argument: BPC does not cover epoch MJD TDB = 50000.250000 TDB"),
    ("get_observers", observers_call(context="de421"), BAD_ARGUMENT,
     "Invalid argument: observatory code registry not loaded in EphemerisData"),
]


@pytest.mark.parametrize("export, call, code, message", FAILURES,
                         ids=[f"{row[0]}-{i}" for i, row in enumerate(FAILURES)])
def test_documented_failures(lib, contexts, export, call, code, message):
    """`code` None: an export that returns a pointer, NULL on failure."""
    assert call(lib, contexts) == code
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


ORIENTATION_START_MJD = 60310.0  # 2024-01-01 TDB
ORIENTATION_DAYS = 10


def earth_like_orientation(path: Path, start_mjd: float = ORIENTATION_START_MJD, days: int = ORIENTATION_DAYS) -> Path:
    """A binary PCK of ITRF93 about ECLIPJ2000 with Earth-like Euler angles, linear
    over one-day records: a slow node, an obliquity-sized tilt and the sidereal spin."""
    start = (start_mjd - J2000_MJD) * SECONDS_PER_DAY
    coef = np.zeros((days, 3, 2))
    for k in range(days):
        mid = (k + 0.5) * SECONDS_PER_DAY
        for axis, (a, b) in enumerate([(1.2e-3, -7.7e-12), (0.40904, 3.0e-13), (4.8949, 7.292115855e-5)]):
            coef[k, axis] = (a + b * mid, b * SECONDS_PER_DAY / 2)
    return write_pck_type2(path, [dict(body=3000, frame="ECLIPJ2000", first_et=start, interval_s=SECONDS_PER_DAY,
                                       coefficients=coef)])


def write_wise_kernel(path: Path) -> Path:
    """WISE (NAIF -163) 7000 km from the Earth's centre, moving at 7.5 km/s."""
    start = (ORIENTATION_START_MJD - J2000_MJD) * SECONDS_PER_DAY
    epochs = start + SECONDS_PER_DAY * np.arange(ORIENTATION_DAYS + 1)
    states = np.array([[7000.0, 7.5 * (t - start), 0.0, 0.0, 7.5, 0.0] for t in epochs])
    return write_spk_type13(path, -163, 399, "J2000", epochs, states, 3)


def placed_data_directory(d: Path, files: Files) -> Path:
    """Every file of the catalogue placed by hand, without sidecars: the update
    then compares nothing with the archives and downloads nothing."""
    d.mkdir()
    (d / "de440.bsp").symlink_to(de421_path())
    write_text_pck(d / "gm_de440.tpc")
    earth_like_orientation(d / "earth_latest_high_prec.bpc")
    for name in ["earth_620120_250826.bpc", "earth_2025_250826_2125_predict.bpc"]:
        (d / name).symlink_to(d / "earth_latest_high_prec.bpc")
    write_pck_type2(d / "moon_pa_de440_200625.bpc", [dict(body=31008, frame="J2000", first_et=0.0,
                                                          interval_s=SECONDS_PER_DAY,
                                                          coefficients=np.zeros((1, 3, 2)))])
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


# ---- body states -------------------------------------------------------------------------

def get_states(lib, context, target, center, epochs, frame):
    """(code, states as an (n, 7) array of epoch, position, velocity; frames; origins)."""
    arr = (c_double * max(len(epochs), 1))(*epochs)
    result = vc.VornalisStateResult()
    code = lib.vornalis_get_states(context, target, center, arr, len(epochs), frame, byref(result))
    if code != OK:
        assert (result.states, result.count) == (None, 0), "result written on failure"
        return code, None, None, None
    rows = [result.states[k] for k in range(result.count)]
    table = np.array([[r.epoch, r.x, r.y, r.z, r.vx, r.vy, r.vz] for r in rows]).reshape(-1, 7)
    frames = {r.frame for r in rows}
    origins = {r.origin for r in rows}
    lib.vornalis_state_result_free(byref(result))
    assert (bool(result.states), result.count) == (False, 0)
    lib.vornalis_state_result_free(byref(result))  # twice: nothing left to free
    return code, table, frames, origins


@pytest.fixture(scope="module")
def spice_de421():
    import spiceypy as sp

    sp.furnsh(str(de421_path()))
    yield sp
    sp.unload(str(de421_path()))


# (target, center) pairs: every origin of the table against the barycentre, and
# chains that cross the Earth-Moon barycentre and the Sun.
STATE_PAIRS = [(t, 0) for t in (10, 199, 299, 399, 301, 4, 5, 6, 7, 8, 9)] + [(399, 10), (301, 399), (10, 301),
                                                                              (5, 299), (0, 399)]


@pytest.mark.parametrize("frame, spice_frame", [(0, "J2000"), (1, "ECLIPJ2000")])
def test_get_states_against_cspice(lib, de421_context, spice_de421, frame, spice_frame):
    """The same DE421 records, but re-centred through the barycentre (CSPICE
    takes the shortest chain): each barycentric state rounds to a few ulps of
    its size, so the difference is bounded by 8 eps times the sum of the two
    barycentric distances (speeds for velocities)."""
    sp = spice_de421
    eps = np.finfo(float).eps
    rng = np.random.default_rng(21)
    epochs = list(rng.uniform(15000.0, 69800.0, 40)) + [J2000_MJD]  # 1900-2050 (MJD TDB)
    worst = [0.0, 0.0]
    for target, center in STATE_PAIRS:
        code, table, frames, origins = get_states(lib, de421_context, target, center, epochs, frame)
        assert code == OK, vc.last_error()
        assert frames == {frame} and origins == {center}
        assert list(table[:, 0]) == epochs
        for row, mjd in zip(table, epochs):
            et = (mjd - J2000_MJD) * SECONDS_PER_DAY
            state, _ = sp.spkezr(str(target), et, spice_frame, "NONE", str(center))
            want = np.array(state) / KM_PER_AU
            want[3:] *= SECONDS_PER_DAY
            scale = np.zeros(6)
            for body in (target, center):
                ssb, _ = sp.spkezr(str(body), et, spice_frame, "NONE", "0")
                scale[:3] += np.linalg.norm(ssb[:3]) / KM_PER_AU
                scale[3:] += np.linalg.norm(ssb[3:]) / KM_PER_AU * SECONDS_PER_DAY
            ratio = np.abs(row[1:] - want) / (eps * scale)
            worst = [max(worst[0], np.max(ratio[:3])), max(worst[1], np.max(ratio[3:]))]
    print(f"largest difference from spkezr ({spice_frame}) in eps x barycentric size: position {worst[0]:.2f}, "
          f"velocity {worst[1]:.2f}")
    assert max(worst) <= 8.0


def test_get_states_edges(lib, de421_context):
    code, table, _, _ = get_states(lib, de421_context, 399, 10, [], 1)
    assert (code, table.shape) == (OK, (0, 7))
    # Earth about the Sun in the ecliptic: z within 1e-4 AU of the plane.
    code, table, _, _ = get_states(lib, de421_context, 399, 10, [60000.0], 1)
    assert code == OK and abs(table[0, 3]) < 1e-4 and 0.98 < np.linalg.norm(table[0, 1:4]) < 1.02


# ---- observers ----------------------------------------------------------------------------

GROUND_CODES = ["F51", "X05", "I41", "568", "W84", "000", "Z84"]


def get_observers(lib, context, codes, epochs):
    code_array = (ctypes.c_char_p * len(codes))(*[c.encode() for c in codes])
    arr = (c_double * len(epochs))(*epochs)
    result = vc.VornalisObserverResult()
    code = lib.vornalis_get_observers(context, code_array, len(codes), arr, len(epochs), byref(result))
    assert code == OK, vc.last_error()
    rows = [result.observers[k] for k in range(result.count)]
    out = [(r.obs_code.decode(), r.epoch, np.array([r.x, r.y, r.z, r.vx, r.vy, r.vz]), r.observing_night)
           for r in rows]
    lib.vornalis_observer_result_free(byref(result))
    assert (bool(result.observers), result.count) == (False, 0)
    lib.vornalis_observer_result_free(byref(result))
    return out


def observing_night(mjd_tdb: float, east_longitude: float) -> int:
    """The local date of the evening that began the night: local solar time
    less 12 hours, with the longitude taken into (-180, 180]."""
    import datetime

    from astropy.time import Time

    lon = east_longitude - 360.0 if east_longitude > 180.0 else east_longitude
    utc = Time(mjd_tdb, format="mjd", scale="tdb").utc.to_datetime()
    day = (utc + datetime.timedelta(hours=lon / 15.0 - 12.0)).date()
    return day.year * 10000 + day.month * 100 + day.day


def test_get_observers_against_cspice_and_the_mpc_file(lib, data_context, spice_de421):
    """Sites from the real MPC file, placed with CSPICE: the Earth's barycentric
    state from DE421 plus the parallax constants (Earth radius 6378.137 km)
    turned by the ITRF93 orientation of the same binary PCK. Differences stay
    below 1 mm and 1e-9 m/s: rounding of AU-sized sums."""
    import json

    sp = spice_de421
    context, d = data_context
    sp.furnsh(str(d / "earth_latest_high_prec.bpc"))
    try:
        registry = json.loads(obscodes_path().read_text())
        rng = np.random.default_rng(31)
        epochs = list(ORIENTATION_START_MJD + rng.uniform(0.0, ORIENTATION_DAYS, 5))
        codes = GROUND_CODES + ["500"]
        rows = get_observers(lib, context, codes, epochs)
        assert [(r[0], r[1]) for r in rows] == [(c, e) for c in codes for e in epochs]
        worst_km = worst_km_s = 0.0
        for code, mjd, state, night in rows:
            et = (mjd - J2000_MJD) * SECONDS_PER_DAY
            earth, _ = sp.spkezr("399", et, "J2000", "NONE", "0")
            site = registry[code]
            lon = math.radians(site["Longitude"])
            body_fixed = 6378.137 * np.array([site["cos"] * math.cos(lon), site["cos"] * math.sin(lon), site["sin"],
                                              0.0, 0.0, 0.0])
            want = np.array(earth) + np.array(sp.sxform("ITRF93", "J2000", et)) @ body_fixed
            got = state.copy()
            got[:3] *= KM_PER_AU
            got[3:] *= KM_PER_AU / SECONDS_PER_DAY
            worst_km = max(worst_km, np.max(np.abs(got[:3] - want[:3])))
            worst_km_s = max(worst_km_s, np.max(np.abs(got[3:] - want[3:])))
            if code == "500":
                assert night == -1  # the geocentre has no night
            else:
                assert night == observing_night(mjd, site["Longitude"]), (code, mjd)
        print(f"largest difference from CSPICE: {worst_km * 1e6:.3f} mm, {worst_km_s * 1e12:.3f} nm/s")
        assert worst_km < 1e-6 and worst_km_s < 1e-12
    finally:
        sp.unload(str(d / "earth_latest_high_prec.bpc"))


def test_get_observers_spacecraft_and_empty_requests(lib, data_context, de421_context, spice_de421):
    context, _ = data_context
    epoch = ORIENTATION_START_MJD + 2.5
    [(code, mjd, state, night)] = get_observers(lib, context, ["C51"], [epoch])
    earth, _ = spice_de421.spkezr("399", (epoch - J2000_MJD) * SECONDS_PER_DAY, "J2000", "NONE", "0")
    km = state * KM_PER_AU
    km[3:] /= SECONDS_PER_DAY
    offset = km - np.array(earth)
    assert (code, mjd, night) == ("C51", epoch, -1)
    assert np.allclose(offset, [7000.0, 7.5 * 2.5 * SECONDS_PER_DAY, 0.0, 0.0, 7.5, 0.0], rtol=0, atol=1e-6)
    assert get_observers(lib, context, ["F51", "X05"], []) == []
    assert get_observers(lib, context, [], [epoch]) == []
