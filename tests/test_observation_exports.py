"""The observation exports through ctypes: the copy exports and
vornalis_read_ades, whose records must equal the reader's rows field by field
(the rows as the ADES probe prints them)."""

from __future__ import annotations

import ctypes
import json
import math

import pytest

import ades_fixtures as F
import vornalis_ctypes as vc
from references import run_probe

OPTICAL_NUMBERS = ("ctr", "pos1", "pos2", "pos3", "rms_ra", "rms_dec", "rms_corr", "mag", "rms_mag", "phot_ap",
                   "log_snr", "seeing", "exp", "rms_fit")


@pytest.fixture(scope="module")
def lib():
    return vc.load()


def text_at(address) -> str | None:
    return None if not address else ctypes.string_at(address).decode()


def probe_rows(tmp_path, text: str) -> dict:
    path = tmp_path / "rows.txt"
    path.write_bytes(text.encode())
    return json.loads(run_probe("ades_probe", [f"read {path}"])[0])


class Outputs:
    """The four outputs of vornalis_read_ades, preset to recognisable values."""

    def __init__(self):
        self.optical = ctypes.POINTER(vc.VornalisObservation)()
        self.radar = ctypes.POINTER(vc.VornalisRadarObservation)()
        self.n_optical = ctypes.c_size_t(77)
        self.n_radar = ctypes.c_size_t(88)

    def args(self):
        return (ctypes.byref(self.optical), ctypes.byref(self.n_optical), ctypes.byref(self.radar),
                ctypes.byref(self.n_radar))

    def free(self, lib):
        lib.vornalis_observations_free(self.optical, self.n_optical.value)
        lib.vornalis_radar_observations_free(self.radar, self.n_radar.value)


def read_ades(lib, text: bytes) -> tuple[int, Outputs]:
    out = Outputs()
    return lib.vornalis_read_ades(text, *out.args()), out


def optical_as_row(record: vc.VornalisObservation) -> dict:
    row = {}
    for name in vc.OBSERVATION_STRINGS:
        value = text_at(getattr(record, name))
        if value is not None:
            row[name] = value
    row["stn"] = record.stn.decode()
    row["ra"], row["dec"] = record.ra, record.dec
    for name in OPTICAL_NUMBERS:
        if not math.isnan(getattr(record, name)):
            row[name] = getattr(record, name)
    if record.n_stars >= 0:
        row["n_stars"] = record.n_stars
    return row


def radar_as_row(record: vc.VornalisRadarObservation) -> dict:
    delay = record.kind == vc.RADAR_KIND_DELAY
    row = {"observable": "delay" if delay else "doppler",
           "value": record.delay if delay else record.doppler,
           "sigma": record.rms_delay if delay else record.rms_doppler,
           "trx": record.trx.decode(), "rcv": record.rcv.decode(), "frq": record.frq}
    assert math.isnan(record.doppler if delay else record.delay)
    for name in vc.RADAR_STRINGS:
        value = text_at(getattr(record, name))
        if value is not None:
            row[name] = value
    if not math.isnan(record.log_snr):
        row["log_snr"] = record.log_snr
    if record.com != 255:
        row["com"] = bool(record.com)
    return row


@pytest.mark.parametrize("name", sorted(F.PSV_FIXTURES) + ["mpc80"])
def test_records_equal_the_readers_rows(lib, tmp_path, name):
    text = F.PSV_FIXTURES.get(name) or "\n".join(line for line, _ in F.MPC80_RECORDS)
    code, out = read_ades(lib, text.encode())
    assert code == vc.OK, vc.last_error()
    try:
        got = {"optical": [optical_as_row(out.optical[k]) for k in range(out.n_optical.value)],
               "radar": [radar_as_row(out.radar[k]) for k in range(out.n_radar.value)]}
        assert got == probe_rows(tmp_path, text)
        assert bool(out.optical) == (out.n_optical.value > 0)
        assert bool(out.radar) == (out.n_radar.value > 0)
    finally:
        out.free(lib)


def test_empty_sides_are_null(lib):
    radar_only = F.PSV_RADAR
    code, out = read_ades(lib, radar_only.encode())
    assert code == vc.OK
    assert not out.optical and out.n_optical.value == 0 and out.n_radar.value == 3
    out.free(lib)
    for text in [b"", b"# version=2022\n", b"\n\n"]:
        code, out = read_ades(lib, text)
        assert (code, bool(out.optical), out.n_optical.value, bool(out.radar), out.n_radar.value) == \
            (vc.OK, False, 0, False, 0)


@pytest.mark.parametrize("text, code, message", [
    (b"obs/x.psv", vc.FAILED, "ADES parse error: Invalid argument: MPC80 parse error: MPC 80-col line 1: bad year: '    '"),
    (b"permID|stn|obsTime|ra|dec\n||||", vc.FAILED,
     "ADES parse error: Invalid argument: PSV parse error: line 2: missing required field 'stn'"),
    (b"# version=2022\n\xc3", vc.BAD_ARGUMENT, "invalid UTF-8: incomplete utf-8 byte sequence from index 15"),
    (b"\xff", vc.BAD_ARGUMENT, "invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"),
])
def test_failures_keep_the_callers_outputs(lib, text, code, message):
    got, out = read_ades(lib, text)
    assert (got, vc.last_error()) == (code, message)
    assert (bool(out.optical), out.n_optical.value, bool(out.radar), out.n_radar.value) == (False, 77, False, 88)


def test_null_pointers(lib):
    out = Outputs()
    args = list(out.args())
    assert lib.vornalis_read_ades(None, *args) == vc.BAD_ARGUMENT
    assert vc.last_error() == "null pointer argument"
    for k in range(4):
        partial = list(args)
        partial[k] = None
        assert lib.vornalis_read_ades(b"", *partial) == vc.BAD_ARGUMENT
        assert vc.last_error() == "null pointer argument"


def test_copy_exports_check_their_arguments(lib):
    for copy, record in [(lib.vornalis_observations_from_array, vc.VornalisObservation),
                         (lib.vornalis_radar_observations_from_array, vc.VornalisRadarObservation)]:
        out = ctypes.POINTER(record)(record())
        count = ctypes.c_size_t(5)
        assert copy(None, 0, ctypes.byref(out), ctypes.byref(count)) == vc.OK
        assert not out and count.value == 0
        assert copy(None, 1, ctypes.byref(out), ctypes.byref(count)) == vc.BAD_ARGUMENT
        assert vc.last_error() == "null input pointer with num > 0"
        assert copy(None, 0, None, ctypes.byref(count)) == vc.BAD_ARGUMENT
        assert vc.last_error() == "null output pointer"
        assert copy(None, 0, ctypes.byref(out), None) == vc.BAD_ARGUMENT
        assert vc.last_error() == "null output pointer"
