"""The ADES reader against the standard's own tools (iau-ades: adesmaster.xml,
the general schema, psvtoxml, mpc80coltoxml) and against mpc-designation."""

from __future__ import annotations

import io
import json
import subprocess
import sys
from pathlib import Path
from xml.etree import ElementTree

import mpc_designation
import pytest
from ades import adesutility, valutility

import ades_fixtures as F
from references import run_probe

# ADES element -> (row key, kind) for the fields the rows carry.
OPTICAL_FIELDS = {
    "permID": ("perm_id", str), "provID": ("prov_id", str), "trkSub": ("trk_sub", str), "obsID": ("obs_id", str),
    "obsSubID": ("obs_sub_id", str), "trkID": ("trk_id", str), "mode": ("mode", str), "stn": ("stn", str),
    "prog": ("prog", str), "sys": ("sys", str), "ctr": ("ctr", float), "pos1": ("pos1", float),
    "pos2": ("pos2", float), "pos3": ("pos3", float), "obsTime": ("obs_time", str), "ra": ("ra", float),
    "dec": ("dec", float), "rmsRA": ("rms_ra", float), "rmsDec": ("rms_dec", float),
    "rmsCorr": ("rms_corr", float), "astCat": ("ast_cat", str), "mag": ("mag", float),
    "rmsMag": ("rms_mag", float), "band": ("band", str), "photCat": ("phot_cat", str),
    "photAp": ("phot_ap", float), "logSNR": ("log_snr", float), "seeing": ("seeing", float),
    "exp": ("exp", float), "rmsFit": ("rms_fit", float), "nStars": ("n_stars", int), "notes": ("notes", str),
    "remarks": ("remarks", str),
}
RADAR_FIELDS = {
    "permID": ("perm_id", str), "provID": ("prov_id", str), "trkSub": ("trk_sub", str),
    "remarks": ("remarks", str), "trx": ("trx", str), "rcv": ("rcv", str), "obsTime": ("obs_time", str),
    "delay": ("value", float), "rmsDelay": ("sigma", float), "doppler": ("value", float),
    "rmsDoppler": ("sigma", float), "frq": ("frq", float), "logSNR": ("log_snr", float),
    "com": ("com", lambda t: t == "1"),
}


def read_ades(tmp_path: Path, text: str) -> dict:
    path = tmp_path / "input.txt"
    path.write_bytes(text.encode())
    return json.loads(run_probe("ades_probe", [f"read {path}"])[0])


def crlf(text: str) -> str:
    return text.replace("\n", "\r\n")


def psv_to_valid_xml(tmp_path: Path, name: str, text: str) -> ElementTree.Element:
    """The standard's converter (run in its own process: it keeps module state
    between calls), then its general schema."""
    psv, xml = tmp_path / f"{name}.psv", tmp_path / f"{name}.xml"
    psv.write_text(text)
    subprocess.run([sys.executable, "-m", "ades.psvtoxml", str(psv), str(xml)], check=True, capture_output=True)
    report = io.StringIO()
    valutility.validate_xslt("general", adesutility.schemaxslts["general"], adesutility.readXML(str(xml)), report)
    assert report.getvalue().strip() == "general is OK", report.getvalue()
    return ElementTree.parse(xml).getroot()


def expected_row(element: ElementTree.Element, fields: dict) -> dict:
    row = {}
    for child in element:
        if child.tag in fields:
            key, kind = fields[child.tag]
            row[key] = kind(child.text.strip())
    if element.tag == "radar":
        row["observable"] = "delay" if element.find("delay") is not None else "doppler"
    return row


@pytest.mark.parametrize("name", sorted(F.PSV_FIXTURES))
def test_psv_rows_equal_the_standard_converters_elements(tmp_path, name):
    text = F.PSV_FIXTURES[name]
    root = psv_to_valid_xml(tmp_path, name, text)
    want_optical = [expected_row(e, OPTICAL_FIELDS) for e in root.iter("optical")]
    want_radar = [expected_row(e, RADAR_FIELDS) for e in root.iter("radar")]
    assert want_optical or want_radar
    got = read_ades(tmp_path, text)
    assert got == {"optical": want_optical, "radar": want_radar}
    assert read_ades(tmp_path, crlf(text)) == got


def test_every_field_name_is_a_name_of_the_standard():
    master = ElementTree.parse(adesutility.adesmaster).getroot()
    known = {e.get("name") for e in master.iter("element")} | {e.get("name") for e in master.iter("psv")}
    names = json.loads(run_probe("ades_probe", ["names"])[0])
    assert len(names) == 66 and len(set(names)) == 66
    assert set(names) <= known, set(names) - known


def test_catalogue_letters_equal_the_standards_table(tmp_path):
    from ades import packUtil

    letters = [chr(c) for c in range(ord("A"), ord("Z") + 1)] + [chr(c) for c in range(ord("a"), ord("z") + 1)]
    lines = [F.mpc80(perm=f"{i + 1:05d}", cat=letter) for i, letter in enumerate(letters)]
    lines += [F.mpc80(perm="00099", cat=digit) for digit in "0123456789"]
    got = read_ades(tmp_path, "\n".join(lines))["optical"]
    assert [row.get("ast_cat") for row in got[:52]] == [packUtil.catCodes[letter] for letter in letters]
    assert all("ast_cat" not in row for row in got[52:])


@pytest.mark.parametrize("line_end", ["\n", "\r\n"])
def test_80_column_records(tmp_path, line_end):
    text = line_end.join(line for line, _ in F.MPC80_RECORDS) + line_end
    got = read_ades(tmp_path, text)
    assert got["radar"] == []
    assert len(got["optical"]) == len(F.MPC80_RECORDS)
    for row, (line, want) in zip(got["optical"], F.MPC80_RECORDS):
        for key in ("perm_id", "prov_id", "trk_sub"):
            assert row.get(key) == want.get(key), (line, key)
        for key, value in want.items():
            assert row.get(key) == value, (line, key)
        # The packed columns decode as the MPC's own unpacking does (every year here is from 1925).
        if "perm_id" in row:
            assert row["perm_id"] == mpc_designation.unpack(line[0:5])
        if "prov_id" in row:
            assert row["prov_id"] == mpc_designation.unpack(line[5:12])


def test_80_column_records_equal_the_standard_converter(tmp_path):
    """mpc80coltoxml reads the same values; its note-2 modes differ by design
    (it maps E, H, N, O, blank and others otherwise), so mode is left out."""
    from astropy.time import Time

    source, xml = tmp_path / "records.txt", tmp_path / "records.xml"
    source.write_text("\n".join(line for line, _ in F.MPC80_RECORDS) + "\n")
    subprocess.run([sys.executable, "-m", "ades.mpc80coltoxml", str(source), str(xml)], check=True,
                   capture_output=True)
    converted = list(ElementTree.parse(xml).getroot().iter("optical"))
    got = read_ades(tmp_path, source.read_text())["optical"]
    assert len(converted) == len(got) == len(F.MPC80_RECORDS)
    for element, row in zip(converted, got):
        value = {child.tag: child.text.strip() for child in element}
        for ades_name in ("permID", "provID", "trkSub", "astCat", "stn"):
            assert row.get(OPTICAL_FIELDS[ades_name][0]) == value.get(ades_name), (ades_name, value)
        if "mag" in value:
            assert row["mag"] == float(value["mag"])
            assert row["band"] == value["band"]
        # Printed to 1e-6 degrees.
        assert abs(row["ra"] - float(value["ra"])) <= 0.5e-6
        assert abs(row["dec"] - float(value["dec"])) <= 0.5e-6
        # The instant, reading a second of 60.000 arithmetically as the time parser does.
        date, clock = row["obs_time"].rstrip("Z").split("T")
        hours, minutes, seconds = clock.split(":")
        ours = Time(date, scale="utc").mjd + (int(hours) + int(minutes) / 60 + float(seconds) / 3600) / 24
        theirs = Time(value["obsTime"].rstrip("Z"), format="isot", scale="utc").mjd
        assert abs(ours - theirs) * 86400 <= 1e-3, (row["obs_time"], value["obsTime"])
