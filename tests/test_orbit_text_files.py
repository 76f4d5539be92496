"""Orbit JSON and CSV files through the C exports.

Number text against Python's shortest repr; JSON against a golden file and
the json module; CSV against Python's csv module and pandas; the readers'
messages with their positions, checked by hand on small fixtures.
"""

from __future__ import annotations

import csv
import ctypes
import io
import json
import math
import random
import struct

import pytest

import vornalis_ctypes as vc
from references import run_probe


@pytest.fixture(scope="module")
def lib():
    return vc.load()


# ---- Number text ------------------------------------------------------------------

NUMBERS = [
    (0.0, "0.0", "0.0"),
    (-0.0, "-0.0", "-0.0"),
    (60000.0, "60000.0", "60000.0"),
    (1e15, "1000000000000000.0", "1000000000000000.0"),
    (1e16, "1e+16", "1e16"),
    (123.25, "123.25", "123.25"),
    (0.5, "0.5", "0.5"),
    (0.00001, "0.00001", "0.00001"),
    (1e-6, "1e-6", "1e-6"),
    (1.5e-7, "1.5e-7", "1.5e-7"),
    (6e-7, "6e-7", "6e-7"),
    (2.5e20, "2.5e+20", "2.5e20"),
    (-1.7976931348623157e308, "-1.7976931348623157e+308", "-1.7976931348623157e308"),
    (5e-324, "5e-324", "5e-324"),
    (math.nan, "null", "NaN"),
    (math.inf, "null", "inf"),
    (-math.inf, "null", "-inf"),
]


def number_texts(values, style):
    return run_probe("number_text_probe", [f"{style} {float(v).hex()}" for v in values])


def test_number_text_table():
    values = [v for v, _, _ in NUMBERS]
    assert number_texts(values, "json") == [j for _, j, _ in NUMBERS]
    assert number_texts(values, "csv") == [c for _, _, c in NUMBERS]


def shortest_digits(text: str) -> str:
    mantissa = text.lower().lstrip("-").split("e")[0].replace(".", "")
    return mantissa.lstrip("0").rstrip("0") or "0"


def test_random_doubles_read_back_with_the_shortest_digits():
    rng = random.Random(46)
    values = [struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0] for _ in range(100_000)]
    values = [v for v in values if math.isfinite(v)]
    for style in ("json", "csv"):
        for v, text in zip(values, number_texts(values, style)):
            assert struct.pack("<d", float(text)) == struct.pack("<d", v), text
            assert shortest_digits(text) == shortest_digits(repr(v)), (text, repr(v))


# ---- Batches ----------------------------------------------------------------------


class Batch:
    def __init__(self, records, ids=None, object_ids=None):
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
                o.state.covariance[:] = r["cov"]
            for name in ["a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"]:
                setattr(o, name, r.get(name, 0.0))
            o.phot_system = r.get("phot", -1)
            o.h_mag = r.get("h", math.nan)
        ids = [f"orbit-{k}".encode() for k in range(n)] if ids is None else ids
        self._ids = [ctypes.c_char_p(x) if x is not None else None for x in ids]
        self.ids = (ctypes.c_void_p * max(n, 1))(*[ctypes.cast(x, ctypes.c_void_p).value if x else None for x in self._ids])
        self.objs = None
        if object_ids is not None:
            self._objs = [ctypes.c_char_p(x) if x is not None else None for x in object_ids]
            self.objs = (ctypes.c_void_p * max(n, 1))(
                *[ctypes.cast(x, ctypes.c_void_p).value if x is not None else None for x in self._objs])
        self.record = vc.VornalisOrbitBatch(self.orbits, self.ids, self.objs, n)


def write(lib, fmt, path, batch) -> int:
    return getattr(lib, f"vornalis_orbits_write_{fmt}")(str(path).encode(), ctypes.byref(batch.record))


def read(lib, fmt, path):
    out = vc.VornalisOrbitBatch()
    code = getattr(lib, f"vornalis_orbits_read_{fmt}")(str(path).encode(), ctypes.byref(out))
    rows = []
    for k in range(out.count if code == vc.OK else 0):
        o = out.orbits[k]
        text = lambda p: None if not p else ctypes.cast(p, ctypes.c_char_p).value.decode()  # noqa: E731
        rows.append({"id": text(out.orbit_ids[k]), "object": text(out.object_ids[k]), "epoch": o.state.epoch_mjd_tdb,
                     "elements": list(o.state.elements), "rep": o.state.representation, "frame": o.state.frame,
                     "origin": o.state.origin, "has_cov": o.state.has_covariance, "cov": list(o.state.covariance),
                     "params": [o.a1, o.a2, o.a3, o.ng_alpha, o.ng_r0, o.ng_m, o.ng_n, o.ng_k],
                     "phot": o.phot_system, "h": o.h_mag, "dt": o.non_grav_dt})
    if code == vc.OK:
        lib.vornalis_orbits_batch_free(ctypes.byref(out))
        lib.vornalis_orbits_batch_free(ctypes.byref(out))
    return code, rows


def bits(values):
    return [struct.pack("<d", v) for v in values]


# ---- JSON -------------------------------------------------------------------------

GOLDEN = (
    '[\n'
    '  {\n'
    '    "orbit_id": "q\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001fé",\n'
    '    "object_id": "2024 AB",\n'
    '    "epoch_mjd_tdb": 60000.0,\n'
    '    "elements": [\n'
    '      1.5,\n      0.1,\n      10.0,\n      20.0,\n      30.0,\n      1e-6\n'
    '    ],\n'
    '    "representation": "keplerian",\n'
    '    "frame": "icrf",\n'
    '    "origin": 10,\n'
    '    "covariance": [\n'
    + ",\n".join("      [\n" + ",\n".join(f"        {float(6 * i + j)}" for j in range(6)) + "\n      ]" for i in range(6))
    + "\n    ],\n"
    '    "a1": 0.0,\n    "a2": 1e-10,\n    "a3": 0.0,\n    "ng_alpha": 0.0,\n    "ng_r0": 0.0,\n'
    '    "ng_m": 0.0,\n    "ng_n": 0.0,\n    "ng_k": 0.0\n'
    '  },\n'
    '  {\n'
    '    "orbit_id": "plain",\n'
    '    "object_id": null,\n'
    '    "epoch_mjd_tdb": 60000.5,\n'
    '    "elements": [\n'
    '      -1.0,\n      2.0,\n      3.0,\n      null,\n      5.0,\n      6.0\n'
    '    ],\n'
    '    "representation": "cartesian",\n'
    '    "frame": "ecliptic_j2000",\n'
    '    "origin": -3,\n'
    '    "a1": 0.0,\n    "a2": 0.0,\n    "a3": 0.0,\n    "ng_alpha": 0.0,\n    "ng_r0": 0.0,\n'
    '    "ng_m": 0.0,\n    "ng_n": 0.0,\n    "ng_k": 0.0\n'
    '  }\n'
    ']'
)


def test_json_golden_file(lib, tmp_path):
    records = [
        {"elements": [1.5, 0.1, 10.0, 20.0, 30.0, 1e-6], "cov": [float(k) for k in range(36)], "a2": 1e-10},
        {"rep": 0, "frame": 1, "origin": -3, "epoch": 60000.5, "elements": [-1.0, 2.0, 3.0, 4.0, 5.0, 6.0]},
    ]
    ids = ['q"b\\\b\t\n\f\r\x01\x1fé'.encode(), b"plain"]
    path = tmp_path / "o.json"
    written = GOLDEN.replace("      null,", "      4.0,")
    assert write(lib, "json", path, Batch(records, ids=ids, object_ids=[b"2024 AB", None])) == vc.OK
    assert path.read_text(encoding="utf-8") == written
    parsed = json.loads(written)
    assert parsed[0]["orbit_id"] == ids[0].decode() and parsed[1]["elements"][3] == 4.0
    # A NaN would be written null, which the reader refuses: the writer refuses
    # the record instead and leaves the file as it was.
    records[1]["elements"][3] = math.nan
    assert write(lib, "json", path, Batch(records, ids=ids, object_ids=[b"2024 AB", None])) == vc.FAILED
    assert vc.last_error() == "orbit 1: element 3 is not finite: nan"
    assert path.read_text(encoding="utf-8") == written
    # A file holding a null element fails to read back.
    path.write_text(GOLDEN, encoding="utf-8")
    assert read(lib, "json", path)[0] == vc.FAILED
    line = GOLDEN.splitlines().index("      null,") + 1
    assert vc.last_error() == f"json parse: invalid type: null, expected f64 at line {line} column 10"


def test_json_empty_batch(lib, tmp_path):
    path = tmp_path / "o.json"
    assert lib.vornalis_orbits_write_json(str(path).encode(), ctypes.byref(vc.VornalisOrbitBatch(None, None, None, 0))) == 0
    assert path.read_bytes() == b"[]"
    code, rows = read(lib, "json", path)
    assert (code, rows) == (vc.OK, [])


MINIMAL = '{"orbit_id": "a", "epoch_mjd_tdb": 60000, "elements": [1, 2, 3, 4, 5, 6], "representation": "KEPLERIAN", "frame": "Ecliptic", "origin": 10}'

JSON_READS = {
    "reordered and unknown members": (
        '[{"x": {"deep": [1, {"a": null}]}, "origin": 399, "frame": "icrf", "representation": "cartesian", '
        '"elements": [1, 2, 3, 4, 5, 6.5], "epoch_mjd_tdb": 60000, "orbit_id": "a", "extra": "t", "covariance": null}]',
        {"origin": 399, "rep": 0, "elements": [1, 2, 3, 4, 5, 6.5], "epoch": 60000.0, "has_cov": 0, "object": None}),
    "upper-case names, integer epoch": ("[" + MINIMAL + "]", {"rep": 1, "frame": 1, "epoch": 60000.0}),
    "object_id null": ('[{"object_id": null, ' + MINIMAL[1:] + "]", {"object": None}),
    "array form, seven items": ('[["a", null, 60000.5, [1, 2, 3, 4, 5, 6], "cometary", "icrf", 10]]',
                                {"rep": 2, "epoch": 60000.5, "params": [0.0] * 8}),
    "array form, sixteen items": ('[["a", "o", 1, [1, 2, 3, 4, 5, 6], "spherical", "icrf", 10, null, 1, 2, 3, 4, 5, 6, 7, 8]]',
                                  {"object": "o", "params": [1.0, 2, 3, 4, 5, 6, 7, 8]}),
}


@pytest.mark.parametrize("text, expected", JSON_READS.values(), ids=JSON_READS.keys())
def test_json_reads(lib, tmp_path, text, expected):
    path = tmp_path / "o.json"
    path.write_text(text)
    code, rows = read(lib, "json", path)
    assert code == vc.OK, vc.last_error()
    assert {k: rows[0][k] for k in expected} == expected


JSON_FAILURES = {
    # The column is that of the last character read: one past a number (the
    # reader looked at it to end the token), the last letter of a literal, the
    # closing quote of a string, the bracket or brace that ends a value.
    "seven elements": ('[{"elements": [1, 2, 3, 4, 5, 6, 7]}]', "invalid length 7, expected an array of length 6 at line 1 column 35"),
    "duplicate key": ('[{"orbit_id": "a", "orbit_id": "b"}]', "duplicate field `orbit_id` at line 1 column 29"),
    "missing orbit_id": ('[{"origin": 1}]', "missing field `orbit_id` at line 1 column 14"),
    "missing origin": ('[' + MINIMAL.replace(', "origin": 10', "") + "]", "missing field `origin` at line 1 column 126"),
    "missing epoch": ('[{"orbit_id": "a"}]', "missing field `epoch_mjd_tdb` at line 1 column 18"),
    "origin 10.0": ('[{"origin": 10.0}]', "invalid type: floating point `10.0`, expected i32 at line 1 column 17"),
    "origin beyond 32 bits": ('[{"origin": 2147483648}]',
                              "invalid value: integer `2147483648`, expected i32 at line 1 column 23"),
    "six items": ('[["a", null, 1, [1, 2, 3, 4, 5, 6], "cometary", "icrf"]]',
                  "invalid length 6, expected struct OrbitRow with 16 elements at line 1 column 55"),
    "seventeen items": ('[["a", null, 1, [1, 2, 3, 4, 5, 6], "c", "icrf", 10, null, 1, 2, 3, 4, 5, 6, 7, 8, 9]]',
                        "invalid length 17, expected struct OrbitRow with 16 elements at line 1 column 85"),
    "not an array": ('{"a": 1}', "invalid type: map, expected a sequence at line 1 column 1"),
    "element of the wrong kind": ('[\n  true\n]', "invalid type: boolean `true`, expected struct OrbitRow at line 2 column 6"),
    "a string element": ('[\n  "x"\n]', 'invalid type: string "x", expected struct OrbitRow at line 2 column 5'),
    "null element value": ('[{"elements": [1, null]}]', "invalid type: null, expected f64 at line 1 column 22"),
    # A number past the largest double names its row and field, as in CSV.
    "element past the double's range": ('[' + MINIMAL + ', {"elements": [1, 1e999]}]',
                                        "number out of range in field `elements` of row 1: 1e999 at line 1 column 165"),
    "epoch past the double's range": ('[["a", null, -1e400]]',
                                      "number out of range in field `epoch_mjd_tdb` of row 0: -1e400 at line 1 column 20"),
}


@pytest.mark.parametrize("text, message", JSON_FAILURES.values(), ids=JSON_FAILURES.keys())
def test_json_failures(lib, tmp_path, text, message):
    path = tmp_path / "o.json"
    path.write_text(text)
    code, _ = read(lib, "json", path)
    assert (code, vc.last_error()) == (vc.FAILED, "json parse: " + message)


REQUIRED_MEMBERS = ["orbit_id", "epoch_mjd_tdb", "elements", "representation", "frame", "origin"]


@pytest.mark.parametrize("dropped", [[m] for m in REQUIRED_MEMBERS] + [REQUIRED_MEMBERS[::-1], ["origin", "frame", "elements"]],
                         ids=REQUIRED_MEMBERS + ["all", "three"])
def test_json_missing_members_in_their_fixed_order(lib, tmp_path, dropped):
    row = {k: v for k, v in json.loads(MINIMAL).items() if k not in dropped}
    text = "[" + json.dumps(row) + "]"
    path = tmp_path / "o.json"
    path.write_text(text)
    first = next(m for m in REQUIRED_MEMBERS if m in dropped)
    code, _ = read(lib, "json", path)
    # Reported at the closing brace of the row.
    assert (code, vc.last_error()) == (vc.FAILED, f"json parse: missing field `{first}` at line 1 column {text.rindex('}') + 1}")


def test_json_syntax_faults_carry_the_readers_text_and_our_position(lib, tmp_path):
    path = tmp_path / "o.json"
    for text, line, column in [("", 1, 0), ("[] x", 1, 4), ('[\n  {"orbit_id": "a",,}]', 2, 20)]:
        path.write_text(text)
        assert read(lib, "json", path)[0] == vc.FAILED
        message = vc.last_error()
        assert message.startswith("json parse: syntax error while parsing"), message
        assert message.endswith(f" at line {line} column {column}"), message


# ---- CSV --------------------------------------------------------------------------

HEADER = "orbit_id,object_id,epoch_mjd_tdb,e0,e1,e2,e3,e4,e5,representation,frame,origin,a1,a2,a3,ng_alpha,ng_r0,ng_m,ng_n,ng_k"
ROW = "a,,60000.0,1.0,2.0,3.0,4.0,5.0,6.0,keplerian,icrf,10,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0"


def test_csv_fields_read_exactly_by_pythons_csv_and_pandas(lib, tmp_path):
    ids = ['comma,here', 'quote"inside', "cr\rand\nlf", "héllo wörld", "plain"]
    path = tmp_path / "o.csv"
    assert write(lib, "csv", path, Batch([{}] * 5, ids=[i.encode() for i in ids],
                                          object_ids=[b"x,y", None, b"", b"\xc3\xa9", b"z"])) == vc.OK
    text = path.read_bytes().decode()
    assert text.startswith(HEADER + "\n") and text.endswith("\n")
    records = list(csv.reader(io.StringIO(text, newline="")))
    assert [r[0] for r in records[1:]] == ids
    assert [r[1] for r in records[1:]] == ["x,y", "", "", "é", "z"]
    pd = pytest.importorskip("pandas")
    frame = pd.read_csv(path, dtype=str, keep_default_na=False)
    assert list(frame["orbit_id"]) == ids
    assert list(frame["e2"]) == ["10.0"] * 5


def test_csv_from_pandas_with_other_order_and_extra_column(lib, tmp_path):
    pd = pytest.importorskip("pandas")
    ours = tmp_path / "ours.csv"
    records = [{"elements": [1.0, 0.5, math.nan, 3.25, -4.0, 1e20], "a1": 1e-9, "ng_k": 0.5}, {"frame": 1, "origin": 399}]
    assert write(lib, "csv", ours, Batch(records, object_ids=[b"obj", None])) == vc.OK
    frame = pd.read_csv(ours, dtype={"object_id": str}, keep_default_na=False)
    frame["extra"] = "x"
    theirs = tmp_path / "theirs.csv"
    frame[list(reversed(frame.columns))].to_csv(theirs, index=False, na_rep="NaN")
    a, b = read(lib, "csv", ours), read(lib, "csv", theirs)
    assert a[0] == b[0] == vc.OK
    for x, y in zip(a[1], b[1]):
        assert bits(x["elements"]) == bits(y["elements"]) and x["params"] == y["params"]
        assert (x["id"], x["object"], x["frame"], x["origin"]) == (y["id"], y["object"], y["frame"], y["origin"])


def csv_file(tmp_path, text: str | bytes):
    path = tmp_path / "o.csv"
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return path


CSV_READS = {
    "nan, NaN, -inf, Infinity": (HEADER + "\n" + ROW.replace("1.0,2.0,3.0,4.0", "nan,NaN,-inf,Infinity") + "\n",
                                 lambda r: [str(v) for v in r["elements"][:4]] == ["nan", "nan", "-inf", "inf"]),
    "hexadecimal origin": (HEADER + "\n" + ROW.replace(",10,", ",0x18F,") + "\n", lambda r: r["origin"] == 399),
    "CRLF ends and blank lines": (HEADER + "\r\n\r\n" + ROW + "\r\n\r\n", lambda r: r["id"] == "a"),
    "CR ends": (HEADER + "\r" + ROW + "\r", lambda r: r["id"] == "a"),
    "capital names": (HEADER + "\n" + ROW.replace("keplerian,icrf", "Keplerian,ICRF") + "\n",
                      lambda r: (r["rep"], r["frame"]) == (1, 0)),
    "no final line end": (HEADER + "\n" + ROW, lambda r: r["object"] is None and r["origin"] == 10),
}


@pytest.mark.parametrize("text, check", CSV_READS.values(), ids=CSV_READS.keys())
def test_csv_reads(lib, tmp_path, text, check):
    code, rows = read(lib, "csv", csv_file(tmp_path, text))
    assert code == vc.OK, vc.last_error()
    assert len(rows) == 1 and check(rows[0])


def test_csv_number_literals_read_as_a_decimal_literal_does(lib, tmp_path):
    # Python's float() is the reference for the bits; the common literals take
    # a shorter way through the reader than signs, words and extremes do.
    literals = ["5.", ".5", "-.5", "+1.5", "-0.0", "1e-400", "-1e-400", "4.9e-324",
                "2.2250738585072011e-308", "1.7976931348623157e308", "0.1e+0", "-nan", "+inf", "INF",
                "123456789012345678901234567890", "0.30000000000000004"]
    for literal in literals:
        text = HEADER + "\n" + ROW.replace("1.0,2.0,3.0,4.0", f"{literal},2.0,3.0,4.0") + "\n"
        code, rows = read(lib, "csv", csv_file(tmp_path, text))
        assert code == vc.OK, (literal, vc.last_error())
        got, want = rows[0]["elements"][0], float(literal)
        assert (math.isnan(got) and math.isnan(want)) or got.hex() == want.hex(), literal
        if math.isnan(got):
            assert math.copysign(1.0, got) == 1.0, literal
    for literal in ["0x10", "1.5e", "1.5 ", " 1.5", "1_0", "--1", "-", ".", "1.5.5", "nan(1)"]:
        text = HEADER + "\n" + ROW.replace("1.0,2.0,3.0,4.0", f"{literal},2.0,3.0,4.0") + "\n"
        assert read(lib, "csv", csv_file(tmp_path, text))[0] == vc.FAILED, literal
        assert vc.last_error().endswith("field 3: invalid float literal"), (literal, vc.last_error())


CSV_FAILURES = {
    "missing ng_k": (HEADER.removesuffix(",ng_k") + "\n" + ROW.removesuffix(",0.0") + "\n",
                     "CSV deserialize error: record 1 (line: 2, byte: 113): missing field `ng_k`"),
    "repeated header": (HEADER + ",a1\n" + ROW + ",0.0\n",
                        "CSV deserialize error: record 1 (line: 2, byte: 121): duplicate field `a1`"),
    "empty a1": (HEADER + "\n" + ROW.replace("10,0.0,", "10,,") + "\n",
                 "CSV deserialize error: record 1 (line: 2, byte: 118): field 12: cannot parse float from empty string"),
    "bad float": (HEADER + "\n" + ROW.replace("6.0,", "6.0x,") + "\n",
                  "CSV deserialize error: record 1 (line: 2, byte: 118): field 8: invalid float literal"),
    # Past the largest double, as the JSON reader holds; below the smallest reads as zero in both.
    "element past the double's range": (HEADER + "\n" + ROW.replace("3.0,", "1e400,") + "\n",
                                        "CSV deserialize error: record 1 (line: 2, byte: 118): field 5: number out of range: 1e400"),
    "negative a2 past the double's range": (HEADER + "\n" + ROW.replace("10,0.0,0.0,", "10,0.0,-1E+999,") + "\n",
                                            "CSV deserialize error: record 1 (line: 2, byte: 118): field 13: number out of range: -1E+999"),
    "origin too large": (HEADER + "\n" + ROW.replace(",10,", ",2147483648,") + "\n",
                         "CSV deserialize error: record 1 (line: 2, byte: 118): field 11: number too large to fit in target type"),
    "origin too small": (HEADER + "\n" + ROW.replace(",10,", ",-2147483649,") + "\n",
                         "CSV deserialize error: record 1 (line: 2, byte: 118): field 11: number too small to fit in target type"),
    "origin not a number": (HEADER + "\n" + ROW.replace(",10,", ",ten,") + "\n",
                            "CSV deserialize error: record 1 (line: 2, byte: 118): field 11: invalid digit found in string"),
    "field count": (HEADER + "\n" + ROW + "\n\n" + ROW + ",extra\n",
                    "CSV error: record 2 (line: 4, byte: 204): found record with 21 fields, but the previous record has 20 fields"),
    "invalid UTF-8": (HEADER.encode() + b"\n" + b"ab\xff" + ROW[1:].encode() + b"\n",
                      "CSV parse error: record 1 (line 2, field: 0, byte: 118): invalid utf-8 sequence of 1 bytes from index 2"),
    "unknown representation": (HEADER + "\n" + ROW.replace("keplerian", "Kepler") + "\n", None),
}


@pytest.mark.parametrize("text, message", CSV_FAILURES.values(), ids=CSV_FAILURES.keys())
def test_csv_failures(lib, tmp_path, text, message):
    code, _ = read(lib, "csv", csv_file(tmp_path, text))
    assert code == vc.FAILED
    assert vc.last_error() == ("csv parse: " + message if message else "unknown representation: kepler")


def test_csv_a_fault_of_the_file_comes_before_a_row_no_record_can_hold(lib, tmp_path):
    # Records are filled while the file is read: a representation no record
    # knows in record 1 must not hide a malformed record 2.
    first = ROW.replace("keplerian", "Kepler")
    text = HEADER + "\n" + first + "\n" + ROW + ",extra\n"
    assert read(lib, "csv", csv_file(tmp_path, text))[0] == vc.FAILED
    byte = len(HEADER) + 1 + len(first) + 1
    assert vc.last_error() == (f"csv parse: CSV error: record 2 (line: 3, byte: {byte}): found record with 21 fields, "
                               "but the previous record has 20 fields")


def test_csv_empty_and_header_only(lib, tmp_path):
    assert read(lib, "csv", csv_file(tmp_path, ""))[:1] == (vc.OK,)
    assert read(lib, "csv", csv_file(tmp_path, "anything,at,all\n")) == (vc.OK, [])
    path = tmp_path / "empty.csv"
    assert lib.vornalis_orbits_write_csv(str(path).encode(), ctypes.byref(vc.VornalisOrbitBatch(None, None, None, 0))) == 0
    assert path.read_bytes() == b""


# ---- Both formats -----------------------------------------------------------------


@pytest.mark.parametrize("fmt", ["json", "csv"])
def test_round_trip(lib, tmp_path, fmt):
    rng = random.Random(48)
    records = []
    for k in range(8):
        r = {"rep": k % 4, "frame": k // 4 % 2, "origin": [10, 399, 2000433, 0][k % 4], "epoch": 60000 + rng.random(),
             "elements": [rng.uniform(-1e3, 1e3) for _ in range(6)], "a1": rng.random() * 1e-8, "ng_alpha": 0.1,
             "ng_r0": 2.8, "ng_m": 2.15, "ng_n": 5.093, "ng_k": 4.6142, "phot": 0, "h": 15.2}
        if fmt == "csv" and k == 3:
            r["elements"][2] = math.nan
        if k % 2 == 0:
            r["cov"] = [rng.random() for _ in range(36)]
        records.append(r)
    object_ids = [b"obj", None, b"", b"\xc3\xa9", None, b"x", b"y", b"z"]
    path = tmp_path / f"o.{fmt}"
    assert write(lib, fmt, path, Batch(records, object_ids=object_ids)) == vc.OK
    if fmt == "json":  # the json module reads our file as the rows we wrote
        parsed = json.loads(path.read_text(encoding="utf-8"))
        for k, (got, want, obj) in enumerate(zip(parsed, records, object_ids)):
            assert got["orbit_id"] == f"orbit-{k}" and got["object_id"] == (obj.decode() if obj is not None else None)
            assert got["epoch_mjd_tdb"] == want["epoch"] and bits(got["elements"]) == bits(want["elements"])
            assert got["representation"] == ["cartesian", "keplerian", "cometary", "spherical"][want["rep"]]
            assert got["frame"] == ["icrf", "ecliptic_j2000"][want["frame"]] and got["origin"] == want["origin"]
            assert got.get("covariance") == ([want["cov"][6 * i:6 * i + 6] for i in range(6)] if "cov" in want else None)
            assert [got[n] for n in ["a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"]] == [
                want.get(n, 0.0) for n in ["a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"]]
    code, rows = read(lib, fmt, path)
    assert code == vc.OK, vc.last_error()
    for r, want, obj in zip(rows, records, object_ids):
        assert r["epoch"] == want["epoch"] and bits(r["elements"]) == bits(want["elements"])
        assert (r["rep"], r["frame"], r["origin"]) == (want["rep"], want["frame"], want["origin"])
        assert r["params"] == [want.get(n, 0.0) for n in ["a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"]]
        if fmt == "csv":
            assert r["object"] == (obj.decode() if obj else None)  # an empty object id comes back NULL
            assert r["has_cov"] == 0
        else:
            assert r["object"] == (obj.decode() if obj is not None else None)
            assert r["has_cov"] == ("cov" in want) and (r["cov"] == want["cov"] if "cov" in want else True)
        assert r["phot"] == -1 and math.isnan(r["h"]) and math.isnan(r["dt"])


REFUSALS = {
    "null path": (None, [{}], None, vc.BAD_ARGUMENT, "null pointer argument"),
    "null batch": ("no batch", [{}], None, vc.BAD_ARGUMENT, "null pointer argument"),
    "null id": ("ok", [{}, {}], [None, b"b"], vc.FAILED, "null orbit_id at index 0"),
    "bad UTF-8 id": ("ok", [{}, {}], [b"a", b"\xff"], vc.FAILED,
                     "invalid UTF-8 in orbit_id[1]: invalid utf-8 sequence of 1 bytes from index 0"),
    "frame 2": ("ok", [{}, {"frame": 2}], None, vc.FAILED, "orbit 1: frame 2 cannot be stored in an orbit CSV or JSON file"),
    "representation 7": ("ok", [{"rep": 7}], None, vc.FAILED, "orbit 0: unknown representation code: 7"),
    "bad UTF-8 path": ("bad", [{}], None, vc.BAD_ARGUMENT, "invalid UTF-8 in path: invalid utf-8 sequence of 1 bytes from index"),
}


@pytest.mark.parametrize("fmt", ["json", "csv"])
@pytest.mark.parametrize("case", REFUSALS.values(), ids=REFUSALS.keys())
def test_refusals_leave_files_alone(lib, tmp_path, fmt, case):
    how, records, ids, code, message = case
    existing = tmp_path / "existing"
    existing.write_bytes(b"keep me")
    batch = Batch(records, ids=ids)
    export = getattr(lib, f"vornalis_orbits_write_{fmt}")
    if how is None:
        got = export(None, ctypes.byref(batch.record))
    elif how == "bad":
        got = export(str(existing).encode() + b"\xff", ctypes.byref(batch.record))
    elif how == "no batch":
        got = export(str(existing).encode(), None)
    else:
        got = export(str(existing).encode(), ctypes.byref(batch.record))
    assert got == code and vc.last_error().startswith(message), vc.last_error()
    assert existing.read_bytes() == b"keep me"


@pytest.mark.parametrize("fmt, prefix", [("json", "create: "), ("csv", "csv create: ")])
def test_missing_directory(lib, tmp_path, fmt, prefix):
    assert write(lib, fmt, tmp_path / "missing" / "o", Batch([{}])) == vc.FAILED
    assert vc.last_error() == prefix + "No such file or directory (os error 2)"
    out = vc.VornalisOrbitBatch()
    assert getattr(lib, f"vornalis_orbits_read_{fmt}")(str(tmp_path / "missing").encode(), ctypes.byref(out)) == vc.FAILED
    assert vc.last_error() == ("open: " if fmt == "json" else "csv open: ") + "No such file or directory (os error 2)"
