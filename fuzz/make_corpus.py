"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/ with
the tests' own writers (spiceypy kernels, the library's orbit writers through
ctypes, the hand-written fixtures). A fuzzer started from an empty corpus
rarely gets past a file's magic; a few small valid files give it the formats.

Run from the repository root after a Release build:
    .venv/bin/python fuzz/make_corpus.py
"""

from __future__ import annotations

import gzip
import io
import json
import shutil
import sys
import tarfile
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

import ades_fixtures  # noqa: E402
import references as ref  # noqa: E402

CORPUS = ROOT / "fuzz" / "corpus"


def seed(target: str, name: str, content: bytes | str) -> None:
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(content.encode() if isinstance(content, str) else content)


def kernels(tmp: Path) -> None:
    # Two records of degree 3 about the Earth-Moon barycentre; a short type 13 arc.
    coefficients = np.arange(2 * 3 * 4, dtype=float).reshape(2, 3, 4) * 1e3 + 1.0
    seed("daf_fuzz", "type2.bsp", ref.write_spk_type2(tmp / "a.bsp", 301, 3, "J2000", 0.0, 86400.0,
                                                     coefficients).read_bytes())
    epochs = np.array([0.0, 3600.0, 7200.0, 10800.0])
    states = np.array([[7000.0 + k, 1.0, 2.0, 0.1, 7.5, 0.2] for k in range(4)])
    seed("daf_fuzz", "type13.bsp", ref.write_spk_type13(tmp / "b.bsp", 2000001, 10, "J2000", epochs, states,
                                                       3).read_bytes())
    angles = np.array([[[0.1, 1e-3, 0.0], [0.4, 0.0, 1e-4], [1.0, 7.3e-5 * 86400, 0.0]]])
    seed("bpc_fuzz", "type2.bpc", ref.write_pck_type2(tmp / "c.bpc", [
        dict(body=3000, frame="ECLIPJ2000", first_et=0.0, interval_s=86400.0, coefficients=angles)]).read_bytes())
    seed("tpc_fuzz", "gm.tpc", ref.TEXT_PCK_GM)
    large_kernels(tmp)


def large_kernels(tmp: Path) -> None:
    # Files of several summary records (a summary record holds 25 SPK or PCK
    # summaries) and one segment spanning many records, so that the fuzzers
    # start from the layouts real ephemerides have.
    import spiceypy as sp

    path = tmp / "large.bsp"
    handle = ref._open_spk(path)
    try:
        for k in range(60):
            coefficients = np.full((2, 3, 3), 1.0 + k)
            sp.spkw02(handle, 2000001 + k, 10, "J2000", 0.0, 2 * 86400.0, f"small {k}", 86400.0, 2, 2,
                      coefficients.reshape(-1), 0.0)
        long_segment = np.arange(100 * 3 * 12, dtype=float).reshape(100, 3, 12) * 1e-3
        sp.spkw02(handle, 399, 3, "J2000", -50 * 86400.0, 50 * 86400.0, "long", 86400.0, 100, 11,
                  long_segment.reshape(-1), -50 * 86400.0)
        epochs = np.linspace(0.0, 86400.0 * 30, 60)
        states = np.array([[7000.0 + k, 1.0, 2.0, 0.1, 7.5, 0.2] for k in range(60)])
        sp.spkw13(handle, 2100000, 399, "J2000", 0.0, float(epochs[-1]), "type13", 7, len(epochs), states, epochs)
    finally:
        sp.spkcls(handle)
    seed("daf_fuzz", "large.bsp", path.read_bytes())

    segments = [dict(body=3000 + k, frame="ECLIPJ2000", first_et=0.0, interval_s=86400.0,
                     coefficients=np.full((2, 3, 3), 1e-3 * (k + 1)), name=f"small {k}") for k in range(60)]
    segments.append(dict(body=3000, frame="J2000", first_et=-50 * 86400.0, interval_s=86400.0,
                         coefficients=np.arange(100 * 3 * 10, dtype=float).reshape(100, 3, 10) * 1e-6, name="long"))
    seed("bpc_fuzz", "large.bpc", ref.write_pck_type2(tmp / "large.bpc", segments).read_bytes())


def texts() -> None:
    for name, text in ades_fixtures.PSV_FIXTURES.items():
        seed("ades_fuzz", f"{name}.psv", text)
    records = "\n".join(line for line, _ in ades_fixtures.MPC80_RECORDS) + "\n"
    seed("ades_fuzz", "records.obs", records)
    seed("mpc80_fuzz", "records.obs", records)
    seed("mpc80_fuzz", "commented.obs", "# header\n!note\r\n" + ades_fixtures.mpc80(prov="K07Tf8A") + "\r\n")
    for k, text in enumerate(["2024-01-15T12:00:00Z", "1972-01-01T00:00:00.000", "2016-12-31T23:59:60.5Z",
                              "2100-02-28T23:59:59.999999999"]):
        seed("iso8601_fuzz", f"date{k}.txt", text)
    seed("file_meta_fuzz", "sidecar.json",
         '{\n  "url": "https://example.invalid/de440.bsp",\n  "downloaded_at": 1700000000,\n'
         '  "content_length": 1234,\n  "last_modified": "Mon, 01 Jan 2024 00:00:00 GMT",\n'
         '  "md5": "d41d8cd98f00b204e9800998ecf8427e"\n}')
    seed("file_meta_fuzz", "array.json", '["u", 1, null, null, "00"]')
    rows = "".join(" ".join(f"{0.01 * (p + k):.3g}" for k in range(24)) + "\n" for p in range(12))
    seed("debiasing_fuzz", "nside1.dat", "! NSIDE=1\n! V W X Y Z U\n" + rows)
    seed("debiasing_fuzz", "comments.dat",
         "!\r\n! NSIDE=+2\r\n! A B\r\n! V W X Y Z U\r\n\r\n" + rows.replace("\n", "\r\n") + "1 2 3\r\n")
    seed("neodys_weights_fuzz", "rules.tab", "! NEODyS station weights\n# code RA Dec [start end]\n\n"
         "F51 0.15 0.2\n703 1.0 1.2 59000\nG96 0.3 0.35 58000.5 59000.25 extra\n")
    seed("neodys_weights_fuzz", "crlf.tab", "% comment\r\n  568\t2e-1 .5 -inf +1E1\r\n\r\nX05 nan inf\r\n")
    entries = json.loads(ref.obscodes_path().read_text())
    subset = {code: entries[code] for code in ["000", "500", "568", "C51", "G96"] if code in entries}
    seed("obscodes_fuzz", "obscodes.json", json.dumps(subset, indent=1))


def orbit_files(tmp: Path) -> None:
    import test_orbit_text_files as text_files
    import vornalis_ctypes as vc

    lib = vc.load()
    batch = text_files.Batch([
        {},
        {"elements": [2.5, 0.2, 5.0, 80.0, 60.0, 10.0], "cov": [1e-12 * (i % 7 == 0) for i in range(36)],
         "origin": 0, "a1": 1e-9, "phot": 0, "h": 18.5},
    ], object_ids=[b"433", None])
    for fmt, target, suffix in [("csv", "orbit_csv_fuzz", "csv"), ("json", "orbit_json_fuzz", "json"),
                                ("parquet", "parquet_fuzz", "parquet")]:
        path = tmp / f"orbits.{suffix}"
        assert text_files.write(lib, fmt, path, batch) == vc.OK, (fmt, lib.vornalis_last_error())
        seed(target, path.name, path.read_bytes())
    import pyarrow as pa
    import pyarrow.parquet as pq

    table = pa.table({"id": ["a", "b", "a"], "x": [1.0, None, 3.0], "n": pa.array([1, 2, 3], pa.int32())})
    for codec in ["snappy", "zstd", "gzip"]:
        path = tmp / f"pyarrow_{codec}.parquet"
        pq.write_table(table, path, compression=codec)
        seed("parquet_fuzz", path.name, path.read_bytes())
    orbit_parquet_files(lib, tmp)


def orbit_parquet_files(lib, tmp: Path) -> None:
    # One small file per representation, with frames, origins (a numbered
    # asteroid among them), 6x6 covariances and null object ids; then rows the
    # library's writer never makes (photometry of each system, a widened
    # covariance, a UTC epoch) as another producer writes them, plain and with
    # dictionary pages and compression.
    import pyarrow as pa
    import pyarrow.parquet as pq
    import test_orbit_text_files as text_files
    import vornalis_ctypes as vc

    cov = [1e-10 * (i == j) + 1e-12 for i in range(6) for j in range(6)]
    for rep in range(4):
        batch = text_files.Batch([
            {"rep": rep, "frame": rep % 3, "origin": [10, 0, 399, 2000433][rep], "cov": cov},
            {"rep": rep, "epoch": 59000.5, "origin": 301, "a1": 1e-9},
            {"rep": rep, "cov": cov},
            {"rep": rep},
        ], object_ids=[b"433", None, b"", b"2024 AB"])
        path = tmp / f"orbits_{rep}.parquet"
        assert text_files.write(lib, "parquet", path, batch) == vc.OK, lib.vornalis_last_error()
        seed("orbit_parquet_fuzz", path.name, path.read_bytes())

    table = pq.read_table(tmp / "orbits_0.parquet")
    columns = {name: table.column(name).to_pylist() for name in table.column_names}
    columns["time_scale"][1] = "UTC"
    columns["phot_system"] = ["hg", "hg12", "hg1g2", None]
    columns["h_mag"] = [17.0, 12.5, 20.0, None]
    columns["slope1"] = [0.15, 0.3, 0.2, None]
    columns["slope2"] = [None, None, 0.4, None]
    columns["cov_dim"][2] = 9
    for i in range(6, 9):
        for j in range(i + 1):
            columns[f"cov_{i}{j}"][2] = 1e-20 * (i == j)
    widened = pa.table({name: pa.array(columns[name], table.schema.field(name).type) for name in table.column_names},
                       schema=table.schema)
    for codec, dictionary in [("none", False), ("zstd", True)]:
        other = tmp / f"orbits_other_{codec}.parquet"
        pq.write_table(widened, other, compression=codec, use_dictionary=dictionary, write_statistics=False)
        seed("orbit_parquet_fuzz", other.name, other.read_bytes())


def download_bodies() -> None:
    # Response-header blocks as the transport hands them over, a redirect's
    # block before the final one.
    seed("http_headers_fuzz", "final.txt",
         "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n\r\n")
    seed("http_headers_fuzz", "redirect.txt",
         "HTTP/1.1 302 Found\r\nLocation: https://example.invalid/b\r\ncontent-length: 0\r\n\r\n"
         "HTTP/2 200\r\ncontent-length: +18446744073709551615\r\nlast-modified:\tTue, 02 Jan 2024\r\n\r\n")
    seed("http_headers_fuzz", "length.txt", "0042")

    # Gzip bodies: the first byte is the size of the pieces less one, the
    # second the size of the output chunks in 256-byte steps, less one.
    text = b"".join(b"%d 0.%06d 1.5e-3\n" % (k, k * 7919 % 1000000) for k in range(400))
    seed("gzip_stream_fuzz", "text.gz", bytes([15, 0]) + gzip.compress(text, mtime=0))
    seed("gzip_stream_fuzz", "two_members.gz", bytes([255, 3]) + gzip.compress(b"a" * 5000, mtime=0)
         + gzip.compress(b"tail", mtime=0))
    seed("gzip_stream_fuzz", "empty.gz", bytes([0, 1]) + gzip.compress(b"", mtime=0))

    # Gzip tar archives: the first line names the member sought.
    def archive(entries) -> bytes:
        buffer = io.BytesIO()
        with tarfile.open(fileobj=buffer, mode="w:gz", format=tarfile.GNU_FORMAT) as tar:
            for name, kind, data in entries:
                info = tarfile.TarInfo(name)
                info.mtime = 0
                if kind == "file":
                    info.size = len(data)
                    tar.addfile(info, io.BytesIO(data))
                else:
                    info.type = {"dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE, "link": tarfile.LNKTYPE}[kind]
                    info.linkname = data.decode()
                    tar.addfile(info)
        return buffer.getvalue()

    seed("tar_member_fuzz", "nested.txt", b"bias.dat\n" + archive([
        ("debias_2018", "dir", b""), ("debias_2018/README", "file", b"notes\n"),
        ("debias_2018/bias.dat", "file", b"! NSIDE=1\n" + text[:2000])]))
    seed("tar_member_fuzz", "links.txt", b"bias.dat\n" + archive([
        ("a/bias.dat", "symlink", b"/etc/passwd"), ("b/bias.dat", "link", b"a/bias.dat"),
        ("../bias.dat", "file", b"outside"), ("c/./bias.dat/", "file", b"x"), ("d//bias.dat", "file", b"kept")]))
    long_name = "x" * 120 + "/" + "y" * 40 + "/bias.dat"
    seed("tar_member_fuzz", "long_name.txt", b"bias.dat\n" + archive([(long_name, "file", b"content")]))


def horizons() -> None:
    row = "2460000.500000000, , ,10.123456789,-20.5,36.1,-15.2,12.5,3.1,1.5,0.1,0.7,8.6,5.8,100.0,/L,30.0,"
    seed("horizons_fuzz", "observer.txt", "\n".join([
        " JPL/HORIZONS    433 Eros (A898 PA)    2024-Jan-01", "Target body name: 433 Eros (A898 PA)   {source: JPL#659}",
        "$$SOE", row, row.replace("12.5", "n.a."), "$$EOE", ""]))
    seed("horizons_fuzz", "refusal.txt", "No ephemeris for target \"433\" prior to A.D. 1600\n")
    seed("horizons_fuzz", "vectors.txt", "\n".join([
        "$$SOE", "2460000.500000000 = A.D. 2023-Feb-25 00:00:00.0000 TDB",
        " X = 1.234567890123456E+00 Y =-2.5E-01 Z = 3.0E-02",
        " VX=-1.0E-03 VY= 2.0E-03 VZ= 3.0E-04", "$$EOE", ""]))


def astrometry() -> None:
    fields = ["des", "epoch", "value", "sigma", "units", "freq", "rcvr", "xmit", "bp"]
    row = ["2004 VB", "2012-01-01 12:00:00", "1234.5", "0.25", "us", "8560", "-14", "-14", "C"]
    seed("astrometry_json_fuzz", "radar.json", json.dumps({"count": "2", "fields": fields,
                                                          "data": [row, row[:4] + ["Hz", 8560, -1, "-9", "P"]]}))
    ades = {"permid": "433", "stn": "F51", "obstime": "2024-01-15T12:00:00Z", "ra": "123.456", "dec": "-12.5",
            "rmsra": "NaN", "mag": 18.2, "logsnr": "2.5", "nstars": 4294967308}
    seed("astrometry_json_fuzz", "observations.json", json.dumps([{"ADES_DF": [ades, "x"]}, {"error": "y"}]))


def sbdb() -> None:
    from test_sbdb_query import a_pars, answer, random_spd

    seed("sbdb_fuzz", "orbit.json", json.dumps(answer(cov=random_spd(9, 1), model_pars=a_pars(),
                                                      phys_par={"H": "15.3", "G_1": "0.3", "G_2": "0.4"})))
    seed("sbdb_fuzz", "plain.json", json.dumps(answer(orbit_id=None, epoch=2460000.5,
                                                      model_pars=[{"name": "A2", "value": 1e-9, "sigma": "2e-10"}])))
    seed("sbdb_fuzz", "refusal.json", json.dumps({"code": "300", "message": "matched multiple records", "list": []}))


def plain_json() -> None:
    entry = {"key": "horizons|433|F51|2460000.5000000000",
             "response": {"signature": {"source": "NASA/JPL Horizons API", "version": "1.2"},
                          "result": "Target body name: 433 Eros (A898 PA)   {source: JPL#659}\n$$SOE\n"
                                    "2460000.500000000, , ,10.1,-20.5,\n$$EOE\n"}}
    seed("plain_json_fuzz", "cache_entry.json", json.dumps(entry, indent=2, sort_keys=True, ensure_ascii=False))
    seed("plain_json_fuzz", "values.json", '[0, -0, 12345678901234567, -1.5e-3, 2E+8, true, false, null, {}, [],'
                                           ' "\\u00e9\\ud83d\\ude00\\n\\"\\\\\\/", {"a": 1, "a": [2]}]')
    seed("plain_json_fuzz", "utf8.json", '["\u00e9\u20ac\U0001f600\U0010ffff\x7f"]')


def main() -> None:
    if CORPUS.exists():
        shutil.rmtree(CORPUS)
    with tempfile.TemporaryDirectory() as folder:
        tmp = Path(folder)
        kernels(tmp)
        texts()
        orbit_files(tmp)
        download_bodies()
        horizons()
        astrometry()
        sbdb()
        plain_json()
    for target in sorted(p.name for p in CORPUS.iterdir()):
        files = list((CORPUS / target).iterdir())
        print(f"{target}: {len(files)} files, {sum(f.stat().st_size for f in files)} bytes")


if __name__ == "__main__":
    main()
