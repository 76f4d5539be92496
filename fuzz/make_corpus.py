"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/ with
the tests' own writers (spiceypy kernels, the library's orbit writers through
ctypes, the hand-written fixtures). A fuzzer started from an empty corpus
rarely gets past a file's magic; a few small valid files give it the formats.

Run from the repository root after a Release build:
    .venv/bin/python fuzz/make_corpus.py
"""

from __future__ import annotations

import gzip
import json
import shutil
import sys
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


def main() -> None:
    if CORPUS.exists():
        shutil.rmtree(CORPUS)
    with tempfile.TemporaryDirectory() as folder:
        tmp = Path(folder)
        kernels(tmp)
        texts()
        orbit_files(tmp)
    for target in sorted(p.name for p in CORPUS.iterdir()):
        files = list((CORPUS / target).iterdir())
        print(f"{target}: {len(files)} files, {sum(f.stat().st_size for f in files)} bytes")


if __name__ == "__main__":
    main()
