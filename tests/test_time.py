"""Epochs, time scales and ISO-8601 text against ERFA, astropy and CSPICE.

Resolution that the arithmetic itself fixes: UTC and TDB dates travel through a
Julian date near 2.4e6, whose spacing is 2^-31 day (40 us). Reading text ends
in such a sum (error at most half a spacing); printing works on it. Tolerances
below are those spacings, not fitted values.
"""

from __future__ import annotations

import math
import re
import warnings
from decimal import Decimal
from fractions import Fraction

import erfa
import numpy as np
import pytest

from references import run_probe

JD_STEP = 2.0**-31  # spacing of doubles in [2^21, 2^22) days: every JD from 1029 to 6771
FIRST_LEAP_JD = 2441317.5


def probe(op: str, args) -> list[str]:
    return run_probe("time_probe", [f"{op} {a}" for a in args])


def numbers(op: str, xs) -> np.ndarray:
    return np.array([float(a) for a in probe(op, [repr(float(x)) for x in xs])])


def erfa_dat(jd: float) -> float:
    """TAI - UTC of ERFA at a UTC Julian date (its table starts 1960; we use 1972 on)."""
    y, m, d, f = erfa.jd2cal(jd, 0.0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", erfa.ErfaWarning)  # "dubious year" past the table's horizon
        return float(erfa.dat(y, m, d, f))


def leap_boundaries() -> list[tuple[float, float]]:
    """(first UTC Julian date, TAI - UTC) of every ERFA leap-second entry from 1972."""
    out = []
    for row in erfa.leap_seconds.get():
        if row["year"] >= 1972:
            jd = sum(erfa.cal2jd(int(row["year"]), int(row["month"]), 1))
            out.append((float(jd), float(row["tai_utc"])))
    return out


def series(jd_tt: float) -> float:
    """TDB - TT, the four-term series transcribed term by term, summed in order."""
    t = (jd_tt - 2451545.0) / 36525.0
    g = (357.5277233 + 35999.05034 * t) * 0.017453292519943295
    return (0.001657 * math.sin(g) + 0.000022 * math.sin(2.0 * g) + 0.000014 * math.sin(3.0 * g - 2.7)
            + 0.000005 * math.sin(4.0 * g - 3.5))


def to_tdb(mjd_utc: float) -> float | None:
    """UTC -> TDB with TAI - UTC from ERFA's table and TT - TAI from ERFA's constant."""
    jd = mjd_utc + 2400000.5
    if jd < FIRST_LEAP_JD:
        return None
    jd_tt = jd + (erfa_dat(jd) + erfa.TTMTAI) / 86400.0
    return jd_tt + series(jd_tt) / 86400.0 - 2400000.5


def utc_from_tdb(m: float, corrections: int) -> float:
    jd = m + 2400000.5
    jd_tt = jd - series(jd) / 86400.0
    leap = erfa_dat(jd_tt) if jd_tt >= FIRST_LEAP_JD else 37.0
    u = jd_tt - (leap + erfa.TTMTAI) / 86400.0 - 2400000.5
    for _ in range(corrections):
        t = to_tdb(u)
        if t is None:
            break
        u = u + (m - t)
    return u


# ---- leap seconds, TT - TAI, TDB - TT ----------------------------------------------


def test_leap_second_table_equals_erfa():
    bounds = leap_boundaries()
    assert bounds[-1][0] == 2457754.5, "ERFA knows a leap second after 2017-01-01: extend the table"
    dates, expected = [], []
    for i, (jd, offset) in enumerate(bounds):
        dates.append(jd)
        expected.append(offset)
        if i > 0:
            before = jd - JD_STEP  # last representable instant of the day before
            dates.append(before)
            expected.append(erfa_dat(before))
    rng = np.random.default_rng(4)
    for jd in rng.uniform(FIRST_LEAP_JD, 2488069.5, 2000):  # 1972 .. 2100
        dates.append(float(jd))
        expected.append(erfa_dat(float(jd)))
    assert list(numbers("tai", dates)) == expected
    assert probe("tai", [repr(FIRST_LEAP_JD - JD_STEP), "-1e300"]) == ["none", "none"]


def test_utc_to_tdb_uses_exact_offsets():
    """Bit for bit the same as the algorithm fed with ERFA's TAI - UTC and TT - TAI."""
    rng = np.random.default_rng(5)
    utc = list(rng.uniform(41317.0, 73415.0, 4000))
    utc += [jd - 2400000.5 + d for jd, _ in leap_boundaries() for d in (0.0, JD_STEP, 0.5 / 86400.0)]
    utc += [jd - 2400000.5 - d for jd, _ in leap_boundaries()[1:] for d in (JD_STEP, 0.5 / 86400.0)]
    got = numbers("tdb", utc)
    assert list(got) == [to_tdb(float(u)) for u in utc]


def test_before_leap_second_era_messages():
    """The Julian date in the text is the shortest decimal that reads back, without exponent."""
    dates = [41316.9999, 41316.75, -1e20, 1e-300]
    want = [f"error date JD {Decimal(repr(d + 2400000.5)):f} is before leap second era (1972-01-01)"
            for d in dates]
    assert want[:2] == ["error date JD 2441317.4999 is before leap second era (1972-01-01)",
                        "error date JD 2441317.25 is before leap second era (1972-01-01)"]
    assert probe("tdb", [repr(d) for d in dates]) == want


def test_tdb_minus_tt_series_matches_transcription():
    rng = np.random.default_rng(6)
    jd_tt = rng.uniform(2415020.5, 2488069.5, 5000)
    got = numbers("series", jd_tt)
    want = np.array([series(float(x)) for x in jd_tt])
    assert np.max(np.abs(got - want)) / 86400.0 <= 1e-15


def test_tdb_minus_tt_beside_full_erfa_model():
    """The four terms against ERFA's full TDB - TT model at the geocentre, 1900-2100.

    Measured largest difference: 51.1 us (rms 21 us). The bound of 0.1 ms is a
    tenth of the leading 1.657 ms term: it holds for the intended series and
    fails for a wrong coefficient, phase, sign or unit of that term.
    """
    jd = np.linspace(2415020.5, 2488069.5, 100001)
    got = numbers("series", jd)
    full = erfa.dtdb(jd, 0.0, 0.0, 0.0, 0.0, 0.0)
    worst = float(np.max(np.abs(got - full)))
    print(f"largest |series - dtdb| 1900-2100: {worst * 1e6:.1f} us")
    assert worst < 1e-4


# ---- TDB -> UTC ----------------------------------------------------------------------


def leap_second_day_utc() -> list[float]:
    """UTC dates in the last seconds of every leap-second day and just after it,
    among them the texts 23:59:60.x (which read as the next day's first second)."""
    out = []
    for jd, _ in leap_boundaries()[1:]:
        mjd = jd - 2400000.5
        out += [mjd - 1.5 / 86400.0, mjd - 0.25 / 86400.0, mjd - JD_STEP, mjd, mjd + 0.75 / 86400.0]
    texts = ["2016-12-31T23:59:60", "2016-12-31T23:59:60.5", "2015-06-30T23:59:60.999999",
             "1972-06-30T23:59:60.25Z"]
    out += [float(x) for x in probe("parse", texts)]
    return out


def test_utc_tdb_round_trips():
    """UTC -> TDB -> UTC gives back the instant: the TDB dates agree within 1e-12
    day (in fact exactly), the UTC dates within one Julian-date step."""
    rng = np.random.default_rng(7)
    utc = list(rng.uniform(41317.0, 73415.0, 20000)) + leap_second_day_utc()
    tdb = numbers("tdb", utc)
    back = numbers("utc", tdb)
    again = numbers("tdb", back)
    assert np.max(np.abs(again - tdb)) <= 1e-12
    assert np.max(np.abs(back - np.array(utc))) <= JD_STEP


def test_utc_from_tdb_makes_three_corrections():
    """Bit for bit the transcription with three corrections. Inside a leap second
    (a TDB instant that no UTC date maps to) the corrections swing by one second,
    so the count shows: one, two, four or five corrections give other dates."""
    rng = np.random.default_rng(8)
    tdb = list(numbers("tdb", rng.uniform(41317.0, 73415.0, 1000)))
    inside = []
    for jd, _ in leap_boundaries()[1:]:
        start = to_tdb(jd - 2400000.5 - JD_STEP)
        inside += [start + 0.25 / 86400.0, start + 0.5 / 86400.0]
    tdb += inside
    tdb += [36934.0, 41000.0, 41317.0]  # 1960, and guesses that fall before 1972
    got = list(numbers("utc", tdb))
    assert got == [utc_from_tdb(m, 3) for m in tdb]
    for n in (1, 2, 4, 5):
        assert got[-len(inside) - 3:-3] != [utc_from_tdb(m, n) for m in inside], n


def iso_to_mjd(texts: list[str], scale: int) -> list[float]:
    """MJDs of UTC texts through the C export, as a user calls it."""
    import ctypes

    import vornalis_ctypes as vc

    lib = vc.load()
    out = []
    for text in texts:
        value = ctypes.c_double()
        assert lib.vornalis_iso_to_mjd(text.encode(), scale, ctypes.byref(value)) == vc.OK, text
        out.append(value.value)
    return out


def erfa_tdb(y: int, mo: int, d: int, h: int, mi: int, sec: float) -> float:
    """TDB date of a UTC time by ERFA's own leap-second handling (the 61st second
    of a leap-second day lies on that day) up to TT, plus the four-term series."""
    u1, u2 = erfa.dtf2d("UTC", y, mo, d, h, mi, sec)
    t1, t2 = erfa.taitt(*erfa.utctai(u1, u2))
    jd_tt = float(t1) + float(t2)
    return jd_tt + series(jd_tt) / 86400.0 - 2400000.5


def test_utc_text_inside_a_leap_second_converts_to_its_own_instant():
    """23:59:60.x on a day that ends with a leap second is counted with that day's
    TAI - UTC. Bound: one Julian-date step for reading plus one for the sum. A
    microsecond either side of the leap second is below the Julian date's 40 us
    resolution (23:59:59.999999 reads as the boundary itself), so those texts
    are held to the plain conversion bit for bit, and texts 100 us either side to
    ERFA."""
    import datetime

    to_erfa, unchanged = [], []
    for y, mo, d in ((1972, 6, 30), (1998, 12, 31), (2015, 6, 30), (2016, 12, 31)):
        day = datetime.date(y, mo, d)
        nxt = day + datetime.timedelta(days=1)
        for frac in ("", ".25", ".5", ".999"):
            to_erfa.append((f"{day}T23:59:60{frac}Z", (y, mo, d, 23, 59, 60.0 + float(frac or 0))))
        to_erfa.append((f"{day}T23:59:59.9999Z", (y, mo, d, 23, 59, 59.9999)))
        to_erfa.append((f"{nxt}T00:00:00.0001Z", (nxt.year, nxt.month, nxt.day, 0, 0, 0.0001)))
        unchanged += [f"{day}T23:59:59.999999Z", f"{nxt}T00:00:00.000001Z"]
    got = iso_to_mjd([text for text, _ in to_erfa], 1)
    for (text, fields), value in zip(to_erfa, got):
        assert abs(value - erfa_tdb(*fields)) <= 2 * JD_STEP, text

    # Everything outside a leap second converts as the plain date does: UTC date, then the table.
    unchanged += ["2016-12-30T23:59:60.5Z", "2016-12-31T23:59:61Z", "2016-12-31T23:58:60.5Z"]
    assert iso_to_mjd(unchanged, 1) == [to_tdb(u) for u in iso_to_mjd(unchanged, 0)]
    # The leap second lies one second before the next day's first second.
    inside, after = iso_to_mjd(["2016-12-31T23:59:60.5Z", "2017-01-01T00:00:00.5Z"], 1)
    assert abs((after - inside) * 86400.0 - 1.0) <= 2 * JD_STEP * 86400.0


def test_mjd_tdb_allocates_nothing():
    assert probe("allocs", ["60000.25", "41317.0", "73000.5"]) == ["0", "0", "0"]


# ---- ISO-8601 text -------------------------------------------------------------------


def astropy_time():
    from astropy.time import Time

    return Time


def exact_mjd(t) -> Fraction:
    return Fraction(float(t.jd1)) - Fraction(4800001, 2) + Fraction(float(t.jd2))


def half_step(jd: float) -> Fraction:
    return Fraction(math.ulp(abs(jd))) / 2


def random_texts(rng, first_ordinal: int, last_ordinal: int, n: int, skip_days=frozenset()) -> list[str]:
    import datetime

    texts = []
    while len(texts) < n:
        day = datetime.date.fromordinal(int(rng.integers(first_ordinal, last_ordinal)))
        if day in skip_days:
            continue
        digits = int(rng.integers(0, 13))
        frac = "" if digits == 0 else "." + "".join(str(int(d)) for d in rng.integers(0, 10, digits))
        texts.append(f"{day.isoformat()}T{int(rng.integers(0, 24)):02d}:{int(rng.integers(0, 60)):02d}:"
                     f"{int(rng.integers(0, 60)):02d}{frac}")
    return texts


def leap_second_days():
    import datetime

    return frozenset(datetime.date.fromordinal(int(jd - 1721424.5)) - datetime.timedelta(days=1)
                     for jd, _ in leap_boundaries())


@pytest.mark.filterwarnings("ignore::erfa.ErfaWarning")
def test_parse_matches_astropy():
    """Our UTC MJD of random texts against astropy's two-part Julian date. UTC on
    days without a leap second (astropy stretches those days to 86401 s); the
    uniform TAI scale for the calendar from 1583 to 9999."""
    import datetime

    Time = astropy_time()
    rng = np.random.default_rng(9)
    cases = [("utc", t) for t in random_texts(rng, datetime.date(1972, 1, 1).toordinal(),
                                               datetime.date(2100, 1, 1).toordinal(), 1500, leap_second_days())]
    cases += [("tai", t) for t in random_texts(rng, datetime.date(1583, 1, 1).toordinal(),
                                               datetime.date(9999, 12, 31).toordinal(), 1500)]
    got = probe("parse", [t + ("Z" if i % 2 else "") for i, (_, t) in enumerate(cases)])
    for (scale, text), mjd in zip(cases, got):
        ref = exact_mjd(Time(text, format="isot", scale=scale))
        ours = Fraction(float(mjd))
        assert abs(ours - ref) <= half_step(float(mjd) + 2400000.5) + Fraction(2.0**-52), text


# Whole seconds without a fraction; otherwise 1 to 9 digits, the last not zero.
PRINTED = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z")


def strip_fraction(isot: str) -> str:
    head, frac = isot.split(".")
    frac = frac.rstrip("0")
    return head + ("." + frac if frac else "") + "Z"


@pytest.mark.filterwarnings("ignore::erfa.ErfaWarning")
def test_print_matches_astropy():
    """Epochs whose Julian date the printer holds exactly, so its text is the
    instant rounded to nine decimals: equal to astropy's isot text after the same
    stripping, or, where astropy's own double arithmetic rounds the ninth digit
    the other way, one unit of it apart."""
    Time = astropy_time()
    rng = np.random.default_rng(10)
    leap_days = {d.toordinal() for d in leap_second_days()}
    cases = []
    for scale, lo, hi in (("utc", 2441317.5, 2488069.5), ("tai", 2299160.5, 4194303.0)):
        for k in rng.integers(int(lo * 2**31), int(hi * 2**31), 2500):
            m = float(int(k)) * JD_STEP - 2400001.0
            if scale == "utc" and int(math.floor(m + 2400001.0)) - 1721425 in leap_days:
                continue
            cases.append((scale, m))
    got = probe("print", [f"utc {m!r}" for _, m in cases])
    for (scale, m), text in zip(cases, got):
        ref = strip_fraction(Time(m, format="mjd", scale=scale, precision=9).isot)
        if text != ref:
            head, ours = text[:-1].split(":")[:2], Decimal(text[:-1].split(":")[2])
            assert head == ref[:-1].split(":")[:2] and abs(ours - Decimal(ref[:-1].split(":")[2])) <= Decimal(
                "1e-9"), (m, text, ref)


@pytest.mark.filterwarnings("ignore::erfa.ErfaWarning")
def test_print_reads_back_in_astropy():
    """Any date, UTC or TDB: astropy reads our text as the same instant within half
    a Julian-date step (the printer's own resolution) and half a nanosecond."""
    Time = astropy_time()
    rng = np.random.default_rng(11)
    utc = rng.uniform(-100840.0, 1500000.0, 1500)  # 1582-10-15 .. 6966, uniform scale
    texts = probe("print", [f"utc {float(m)!r}" for m in utc])
    for m, text in zip(utc, texts):
        assert PRINTED.fullmatch(text), text
        back = exact_mjd(Time(text[:-1], format="isot", scale="tai"))
        tol = half_step(float(m) + 2400001.0) + Fraction(1, 2 * 10**9 * 86400)
        assert abs(back - Fraction(float(m))) <= tol, (float(m), text)
    # TDB dates print as UTC text that reads back to the same TDB date.
    tdb = numbers("tdb", rng.uniform(41317.0, 73415.0, 1500))
    texts = probe("print", [f"tdb {float(m)!r}" for m in tdb])
    back = numbers("tdb", probe("parse", texts))
    assert np.max(np.abs(back - tdb)) <= 1e-9


@pytest.fixture
def spice_formal_calendar():
    """CSPICE time formatting without leap seconds: TDB pictures need only the
    DELTET constants in the kernel pool (no UTC is involved)."""
    import spiceypy as sp

    names = ["DELTET/DELTA_T_A", "DELTET/K", "DELTET/EB", "DELTET/M", "DELTET/DELTA_AT"]
    sp.pdpool("DELTET/DELTA_T_A", [32.184])
    sp.pdpool("DELTET/K", [1.657e-3])
    sp.pdpool("DELTET/EB", [1.671e-2])
    sp.pdpool("DELTET/M", [6.239996, 1.99096871e-7])
    sp.pdpool("DELTET/DELTA_AT", [10.0, -883612800.0])
    yield sp
    for name in names:
        sp.dvpool(name)


def test_print_julian_calendar_before_1582(spice_formal_calendar):
    """Before 1582-10-15 the text is a Julian-calendar date: CSPICE's mixed calendar
    (::MCAL) gives the same date and time of day, the seconds within the printer's
    half Julian-date step plus the rounding of the seconds count given to CSPICE."""
    sp = spice_formal_calendar
    rng = np.random.default_rng(12)
    utc = list(rng.uniform(-2400000.5 - 366.0, -100840.0, 1500)) + [-100841.0, -100840.5, -2400000.5]
    texts = probe("print", [f"utc {float(m)!r}" for m in utc])
    for m, text in zip(utc, texts):
        et = (float(m) - 51544.5) * 86400.0
        ref = sp.timout(et, "ERA YYYY-MM-DD HR:MN:SC.######### ::TDB ::MCAL ::RND", 80)
        era, ymd, hms = ref.split()
        year, month, day = (int(x) for x in ymd.split("-"))
        if era == "B.C.":
            year = 1 - year
        date, clock = text[:-1].rsplit("T", 1)
        assert date == f"{'-' if year < 0 else ''}{abs(year):04d}-{month:02d}-{day:02d}", (m, text, ref)
        ours = [Decimal(x) for x in clock.split(":")]
        theirs = [Decimal(x) for x in hms.split(":")]
        assert ours[:2] == theirs[:2], (m, text, ref)
        tol = Decimal(math.ulp(abs(float(m) + 2400001.0)) / 2 * 86400.0) + Decimal(math.ulp(abs(et))) + Decimal("1e-9")
        assert abs(ours[2] - theirs[2]) <= tol, (m, text, ref)
