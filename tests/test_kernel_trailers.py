"""Kernels whose words disagree with themselves, written by CSPICE and then
given one patched double: type 2 trailers and summaries that disagree with
their records, type 13 epochs, states, windows, counts and summaries that no
interpolation can answer from, and DAF headers that name no summaries. The
SPK and binary PCK readers refuse them at load, by name, through the C
interface and the module, where otherwise a request would read a record
outside its interval or a window of the wrong states (an internal stop, a
NaN, or an extrapolated value reported as a result)."""

from __future__ import annotations

import ctypes
import math
import struct
from pathlib import Path

import numpy as np
import pytest
import spiceypy as sp

import vornalis_ctypes as vc
import vornalis_module

from references import de421_path, write_pck_type2, write_spk_type13, write_spk_type2, write_text_pck
from spk_kernels import hermite_condition
from test_c_interface import placed_data_directory
from test_module_states import KM_PER_AU, c_states
from test_spk import EPS, nearest_centred_window, orbit

DAY = 86400.0
FIRST_ET = (60000.0 - 51544.5) * DAY  # three records of a day from MJD 60000

# What one double of the first segment holds: its summary's start or end, and
# a word of its array counted back from the last (the type 2 trailer words
# INIT, INTLEN and N).
# FWARD (an integer of the file record) and NSUM (of the first summary record)
# are the header's; a PCK summary's first two integers name its frames.
SUMMARY_START, SUMMARY_END, FWARD, NSUM = "summary start", "summary end", "FWARD", "NSUM"
BODY_FRAME, REFERENCE_FRAME = "body frame", "reference frame"
INIT, INTLEN, N = 3, 2, 0


def patched(src: Path, dst: Path, place, value: float) -> Path:
    """A copy of a little-endian DAF file with one double of its first segment replaced."""
    data = bytearray(src.read_bytes())
    fward = struct.unpack_from("<i", data, 76)[0]
    summary = (fward - 1) * 1024 + 24
    integers = {FWARD: 76, BODY_FRAME: summary + 16, REFERENCE_FRAME: summary + 20}
    if place in integers:
        struct.pack_into("<i", data, integers[place], int(value))
        dst.write_bytes(bytes(data))
        return dst
    if place in (SUMMARY_START, SUMMARY_END, NSUM):
        offset = {SUMMARY_START: summary, SUMMARY_END: summary + 8, NSUM: summary - 8}[place]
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
    ("a summary end NaN", SUMMARY_END, math.nan,
     f"Type 2 segment claims ET {FIRST_ET:.0f}..nan s, a span that is not a number"),
    ("a summary ending a day before it starts", SUMMARY_END, FIRST_ET - DAY,
     f"Type 2 segment claims ET {FIRST_ET:.0f}..{FIRST_ET - DAY:.0f} s, a span that ends before it starts"),
    ("FWARD 0", FWARD, 0, "FWARD is 0: the file names no summary record"),
    ("NSUM -1", NSUM, -1.0, "Summary record 2 counts NSUM = -1 summaries, not a count"),
    ("NSUM NaN", NSUM, math.nan, "Summary record 2 counts NSUM = nan summaries, not a count"),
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
    ("a summary end NaN", SUMMARY_END, math.nan, "PCK type 2 segment claims ET 0..nan s, a span that is not a number"),
    ("a summary starting after its end", SUMMARY_START, DAY + 1,
     "PCK type 2 segment claims ET 86401..86400 s, a span that ends before it starts"),
    ("NSUM NaN", NSUM, math.nan, "Summary record 2 counts NSUM = nan summaries, not a count"),
]


@pytest.fixture(scope="module")
def spk(tmp_path_factory):
    d = tmp_path_factory.mktemp("trailers")
    coefficients = np.random.default_rng(144).normal(size=(3, 3, 6)) * 1e3
    good = write_spk_type2(d / "good.bsp", 2000001, 10, "J2000", FIRST_ET, DAY, coefficients)
    return good, [patched(good, d / f"spk_{k}.bsp", place, value) for k, (_, place, value, _) in
                  enumerate(SPK_CASES)]


def refused_at_load(cases, good: Path, bad: list[Path], tmp_path: Path) -> None:
    """Each patched file is refused by its case's text when the C interface
    adds it to a context and when the module loads it; the good one loads."""
    lib = vc.load()
    gm = write_text_pck(tmp_path / "gm.tpc")
    context = lib.vornalis_context_new_minimal(str(de421_path()).encode(), str(gm).encode())
    assert context, vc.last_error()
    try:
        for (name, _, _, text), path in zip(cases, bad, strict=True):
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
                rs._initialize(de440_path=path, gm_path={str(gm)!r})
                print("loaded")
            except RuntimeError as e:
                print(str(e))
        rs._initialize(de440_path={str(good)!r}, gm_path={str(gm)!r})
        print("loaded")
    """)
    answers = out.splitlines()
    assert len(answers) == len(cases) + 1
    for (name, _, _, text), answer in zip(cases, answers):
        assert answer.endswith(f": Invalid Format: {text} (code -1)"), (name, answer)
    assert answers[-1] == "loaded"


def test_spk_trailers_that_disagree_with_the_records_are_refused_at_load(spk, tmp_path):
    good, bad = spk
    refused_at_load(SPK_CASES, good, bad, tmp_path)


# A type 13 segment of 41 states at unequal steps of whole eighths of a day
# (exact in MJD and ET), windows of four states (degree 7); its array holds
# the states, the epochs, the window size less one and N, so that state k's
# component j lies 288 - 6k - j words before the last and epoch k 42 - k.
T13_BODY, T13_N = 2900041, 41
T13_MJD = 60000.0 + np.cumsum(np.random.default_rng(153).integers(4, 12, T13_N)) / 8.0
T13_ET = (T13_MJD - 51544.5) * DAY
WINDOW = 1


def epoch(k):
    return T13_N + 1 - k


def component(k, j):
    return 7 * T13_N + 1 - 6 * k - j


def shown(x: float) -> str:
    """A double as the readers' texts show it: shortest round trip, no ".0"."""
    text = repr(float(x))
    return text[:-2] if text.endswith(".0") else text


E = [shown(e) for e in T13_ET]
LAST_PLUS_10_DAYS = T13_ET[-1] + 10 * DAY
T13_CASES = [
    ("epoch 20 NaN", epoch(20), math.nan, "Type 13 epoch 20 is ET nan s, not a finite time"),
    ("the last epoch +inf", epoch(40), math.inf, "Type 13 epoch 40 is ET inf s, not a finite time"),
    ("epoch 20 repeating epoch 19", epoch(20), T13_ET[19],
     f"Type 13 epochs 19 and 20 are ET {E[19]} and {E[19]} s, not increasing"),
    ("epoch 20 an hour past epoch 21", epoch(20), T13_ET[21] + 3600.0,
     f"Type 13 epochs 20 and 21 are ET {shown(T13_ET[21] + 3600.0)} and {E[21]} s, not increasing"),
    ("epoch 20 at -1e300 s", epoch(20), -1e300, f"Type 13 epochs 19 and 20 are ET {E[19]} and -1e+300 s, not increasing"),
    ("state 7 vy NaN", component(7, 4), math.nan, "Type 13 state 7 has vy = nan, not a finite value"),
    ("state 40 x -inf", component(40, 0), -math.inf, "Type 13 state 40 has x = -inf, not a finite value"),
    *[(f"window word {w}", WINDOW, w, f"Type 13 window of {shown(w + 1)} states is outside the 1..32 that the reader "
       "interpolates through") for w in (32.0, 33.0, 40.0, 1e300, math.nan, -1.0)],
    ("N one short of the array", N, T13_N - 1.0,
     "Type 13 array of 289 words is not the 282 that 40 states, their epochs, 0 directory epochs and the trailer "
     "fill"),
    ("N one past the array", N, T13_N + 1.0, "Type 13 array of 289 words cannot hold 42 states, their epochs and its "
     "trailer"),
    ("a summary 10 days past the last state", SUMMARY_END, LAST_PLUS_10_DAYS,
     f"Type 13 segment claims ET {E[0]}..{shown(LAST_PLUS_10_DAYS)} s, beyond the ET {E[0]}..{E[40]} s of its 41 "
     "states"),
    ("a summary end NaN", SUMMARY_END, math.nan, f"Type 13 segment claims ET {E[0]}..nan s, a span that is not a number"),
    ("a summary starting after its end", SUMMARY_START, T13_ET[-1] + 1.0,
     f"Type 13 segment claims ET {shown(T13_ET[-1] + 1.0)}..{E[40]} s, a span that ends before it starts"),
]


def read_through_c_and_cspice(path: Path, mjd: np.ndarray, tmp_path: Path):
    """Each epoch with the C interface's row, its state (km, km/s) and
    CSPICE's `spkgeo` state of the type 13 body from the file at `path`
    (tmp_path holds the GM file)."""
    lib = vc.load()
    context = lib.vornalis_context_new_minimal(str(de421_path()).encode(), str(tmp_path / "gm.tpc").encode())
    assert context, vc.last_error()
    try:
        assert lib.vornalis_context_with_spk(context, str(path).encode()) == vc.OK, vc.last_error()
        rows = c_states(lib, context, T13_BODY, 10, mjd, 0)
    finally:
        lib.vornalis_context_free(context)
    sp.kclear()
    sp.furnsh(str(path))
    try:
        out = []
        for t, row in zip(mjd, rows, strict=True):
            got = np.array(row[1:7]) * KM_PER_AU
            got[3:] /= DAY
            out.append((t, row, got, sp.spkgeo(T13_BODY, (t - 51544.5) * DAY, "J2000", 10)[0]))
        return out
    finally:
        sp.kclear()


def test_type13_segments_that_no_window_can_answer_from_are_refused_at_load(tmp_path):
    states = orbit(T13_ET)
    good = write_spk_type13(tmp_path / "t13.bsp", T13_BODY, 10, "J2000", T13_ET, states, 7)
    bad = [patched(good, tmp_path / f"t13_{k}.bsp", place, value) for k, (_, place, value, _) in enumerate(T13_CASES)]
    refused_at_load(T13_CASES, good, bad, tmp_path)

    # The valid file reads as CSPICE reads it, through the C interface and the
    # module alike: within 16 roundings of the interpolation's condition
    # magnitude (as the reader's own comparison allows) and 2 of the AU round
    # trip, which that magnitude bounds from above.
    rng = np.random.default_rng(1)
    mjd = np.concatenate([rng.uniform(T13_MJD[0], T13_MJD[-1], 20), T13_MJD[[0, 17, 40]],
                          (T13_MJD[1:4] + T13_MJD[:3]) / 2.0])
    rows = []
    for t, row, got, want in read_through_c_and_cspice(good, mjd, tmp_path):
        et = (t - 51544.5) * DAY
        first = nearest_centred_window(T13_ET, et, 4)
        cond_p, cond_v = hermite_condition(T13_ET[first:first + 4], states[first:first + 4], et)
        assert (np.abs(got - want) <= 18 * EPS * np.concatenate([cond_p, cond_v])).all(), (t, got - want)
        rows.append(row)
    out = vornalis_module.run_child(f"""
        import numpy as np
        import _vornalis_rs as rs
        rs._initialize(de440_path={str(good)!r}, gm_path={str(tmp_path / "gm.tpc")!r})
        d = rs._get_states({T13_BODY}, 10, np.array({mjd.tolist()!r}), 0)
        print(repr([tuple(float(d[k][i]) for k in ("epoch", "x", "y", "z", "vx", "vy", "vz"))
                    for i in range(len(d["epoch"]))]))
    """)
    assert eval(out) == [tuple(row[:7]) for row in rows]


def test_a_type13_state_far_from_its_neighbours_reads_as_cspice_reads_it(tmp_path):
    """A first (or last) state centuries of centuries from the next, still in
    order, loads; the window that holds it answers between and at the other
    states as CSPICE does. The Newton form takes the window's states nearest
    the epoch first, so the far state's gap scales no other term: the far
    state's basis functions vanish there, and the answer is the near states'
    interpolant to the roundings the valid file's test allows, taken over the
    near states' condition (taking the far state first put it 1e6 km off)."""
    states = orbit(T13_ET)
    good = write_spk_type13(tmp_path / "t13.bsp", T13_BODY, 10, "J2000", T13_ET, states, 7)
    write_text_pck(tmp_path / "gm.tpc")
    for k, far in ((0, -1e300), (40, 1e300)):
        bad = patched(good, tmp_path / f"far_{k}.bsp", epoch(k), far)
        near = (T13_MJD[1] + T13_MJD[2]) / 2.0 if k == 0 else (T13_MJD[38] + T13_MJD[39]) / 2.0
        between = T13_MJD[1] - 0.25 if k == 0 else T13_MJD[39] + 0.25
        mjd = np.array([between, near, T13_MJD[2] if k == 0 else T13_MJD[38]])
        for t, _, got, want in read_through_c_and_cspice(bad, mjd, tmp_path):
            et = (t - 51544.5) * DAY
            first = nearest_centred_window(np.where(np.arange(T13_N) == k, far, T13_ET), et, 4)
            near_nodes = [i for i in range(first, first + 4) if i != k]
            cond_p, cond_v = hermite_condition(T13_ET[near_nodes], states[near_nodes], et)
            assert (np.abs(got - want) <= 18 * EPS * np.concatenate([cond_p, cond_v])).all(), (k, t, got - want)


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


def test_earth_orientation_of_other_frames_is_refused_at_use_by_the_pair_it_lacks(tmp_path, monkeypatch):
    """An Earth orientation file whose segments are of other frames covers the
    epoch in its records but holds none of ITRF93 relative to the ecliptic of
    J2000: a station's position is refused by that pair, through the C
    interface and the module, where the untouched file answers."""
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    missing = "BPC holds no orientation of frame 3000 relative to frame 17 (asked at MJD TDB = 60312.300000 TDB)"
    cases = [("the untouched file", None, None, None),
             ("body frame 3001", BODY_FRAME, 3001, missing),
             ("reference frame 1", REFERENCE_FRAME, 1, missing)]
    lib = vc.load()
    directories = []
    for k, (name, place, value, text) in enumerate(cases):
        d = placed_data_directory(tmp_path / f"frames_{k}", None)
        if place is not None:
            earth = d / "earth_latest_high_prec.bpc"  # the other Earth files link to it
            patched(earth.rename(d / "good.bpc"), earth, place, value)
        directories.append(d)
        context = lib.vornalis_context_from_data_dir(str(d).encode())
        assert context, vc.last_error()
        try:
            epochs = (ctypes.c_double * 1)(60312.3)
            codes = (ctypes.c_char_p * 1)(b"F51")
            result = vc.VornalisObserverResult()
            rc = lib.vornalis_get_observers(context, codes, 1, epochs, 1, ctypes.byref(result))
            lib.vornalis_observer_result_free(ctypes.byref(result))
            if text is None:
                assert rc == vc.OK, (name, vc.last_error())
            else:
                assert rc == -1 and vc.last_error() == f"Invalid argument: {text}", (name, vc.last_error())
        finally:
            lib.vornalis_context_free(context)
    # The module's context is set once a process: one child a directory.
    for (name, _, _, text), d in zip(cases, directories, strict=True):
        answer = vornalis_module.run_child(f"""
            import numpy as np
            import _vornalis_rs as rs
            rs._initialize(data_dir={str(d)!r})
            try:
                rs._get_observers(["F51"], np.array([60312.3]))
                print("answered")
            except RuntimeError as e:
                print(str(e))
        """, env={"XDG_CACHE_HOME": str(tmp_path / "module_cache")}).strip()
        assert answer == ("answered" if text is None else f"Invalid argument: {text} (code -1)"), (name, answer)
