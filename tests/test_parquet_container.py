"""The Parquet container against pyarrow, in both directions.

Reader: files that pyarrow writes with its defaults (snappy, dictionary pages)
and with other codecs, page versions, page and row-group sizes; the decoded
columns must equal pyarrow's own `to_pylist()`. Writer: a table read by our
reader and written back by our writer (the probe's `copy`) must read in pyarrow
with the same schema, metadata and values, bit for bit.
"""

from __future__ import annotations

import base64
import json
import math
import struct

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from references import run_probe


def probe(*requests: str) -> list:
    return [json.loads(line) for line in run_probe("parquet_probe", list(requests))]


def decoded(value):
    if isinstance(value, str) and value.startswith("f:"):
        return struct.unpack("<d", struct.pack("<Q", int(value[2:], 16)))[0]
    if isinstance(value, str) and value.startswith("s:"):
        return bytes.fromhex(value[2:]).decode()
    return value


def same(a, b) -> bool:
    """Equality that tells NaN payloads and the sign of zero apart."""
    if isinstance(a, float) and isinstance(b, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    return a == b


def assert_reads_like_pyarrow(path, expected_types=None):
    answer = probe(f"read {path}")[0]
    assert "error" not in answer, answer
    table = pq.read_table(path)
    assert answer["rows"] == table.num_rows
    assert [c["name"] for c in answer["columns"]] == table.column_names
    for column, field in zip(answer["columns"], table.schema):
        ours = [decoded(v) for v in column["values"]]
        theirs = table.column(field.name).to_pylist()
        assert len(ours) == len(theirs)
        assert all(same(a, b) for a, b in zip(ours, theirs)), field.name
        assert column["nullable"] == field.nullable
    if expected_types is not None:
        assert [c["type"] for c in answer["columns"]] == expected_types
    return answer


SPECIAL = [0.0, -0.0, 5e-324, math.inf, -math.inf, struct.unpack("<d", struct.pack("<Q", 0x7FF8_0000_DEAD_BEEF))[0]]


def sample_table(n: int = 50) -> pa.Table:
    ids = [f"orbit-{k:05d}-" + "x" * (k % 7) for k in range(n)]
    return pa.table(
        {
            "orbit_id": pa.array(ids, pa.string()),
            "object_id": pa.array([None if k % 3 == 0 else f"obj{k % 5}" for k in range(n)], pa.string()),
            "t": pa.array([60000.0 + k / 7 for k in range(n)], pa.float64()),
            "x": pa.array([SPECIAL[k % len(SPECIAL)] if k % 4 else None for k in range(n)], pa.float64()),
            "cov_dim": pa.array([None if k % 2 else (6 if k % 4 else 9) for k in range(n)], pa.uint8()),
            "count": pa.array([k * 1000 - 7 for k in range(n)], pa.int32()),
            "flag": pa.array([k % 3 == 1 for k in range(n)], pa.bool_()),
        }
    ).cast(
        pa.schema(
            [
                pa.field("orbit_id", pa.string(), nullable=False),
                pa.field("object_id", pa.string()),
                pa.field("t", pa.float64(), nullable=False),
                pa.field("x", pa.float64()),
                pa.field("cov_dim", pa.uint8()),
                pa.field("count", pa.int32(), nullable=False),
                pa.field("flag", pa.bool_(), nullable=False),
            ]
        )
    )


WRITE_OPTIONS = {
    "defaults": {},
    "none": {"compression": "none"},
    "zstd": {"compression": "zstd"},
    "gzip": {"compression": "gzip"},
    "page v2": {"data_page_version": "2.0"},
    "page v2 zstd": {"data_page_version": "2.0", "compression": "zstd"},
    "row groups of 3": {"row_group_size": 3},
    "pages of 4 rows": {"max_rows_per_page": 4, "write_batch_size": 4},
    "tiny dictionary": {"dictionary_pagesize_limit": 16, "max_rows_per_page": 8, "write_batch_size": 8},
    "no dictionary": {"use_dictionary": False},
}


@pytest.mark.parametrize("options", WRITE_OPTIONS.values(), ids=WRITE_OPTIONS.keys())
def test_reads_files_that_pyarrow_writes(tmp_path, options):
    path = tmp_path / "t.parquet"
    pq.write_table(sample_table(), path, **options)
    assert_reads_like_pyarrow(path, ["Utf8", "Utf8", "Float64", "Float64", "UInt8", "Int32", "Boolean"])


def test_several_pages_and_row_groups_are_really_there(tmp_path):
    path = tmp_path / "t.parquet"
    pq.write_table(sample_table(), path, row_group_size=3, max_rows_per_page=2, write_batch_size=2)
    meta = pq.ParquetFile(path).metadata
    assert meta.num_row_groups == 17
    assert_reads_like_pyarrow(path)


def test_plain_fallback_inside_one_chunk(tmp_path):
    path = tmp_path / "t.parquet"
    table = pa.table({"s": [f"text number {k}" for k in range(400)]})
    pq.write_table(table, path, dictionary_pagesize_limit=64, max_rows_per_page=10, write_batch_size=10)
    encodings = pq.ParquetFile(path).metadata.row_group(0).column(0).encodings
    assert "PLAIN" in encodings and any("DICTIONARY" in e for e in encodings)
    assert_reads_like_pyarrow(path)


@pytest.mark.parametrize("fill", [None, 1.0], ids=["all null", "none null"])
def test_optional_columns_all_null_or_none_null(tmp_path, fill):
    path = tmp_path / "t.parquet"
    pq.write_table(pa.table({"a": pa.array([fill] * 30, pa.float64()), "s": pa.array([fill and "x"] * 30, pa.string())}), path)
    assert_reads_like_pyarrow(path)


def test_zero_rows_and_groups_of_zero_rows(tmp_path):
    path = tmp_path / "t.parquet"
    pq.write_table(sample_table(0), path)
    assert probe(f"read {path}")[0]["rows"] == 0
    with pq.ParquetWriter(path, sample_table(0).schema) as w:
        w.write_table(sample_table(0))
        w.write_table(sample_table(5))
    assert_reads_like_pyarrow(path)


def test_parquet_types_alone_when_there_is_no_arrow_schema(tmp_path):
    path = tmp_path / "t.parquet"
    pq.write_table(sample_table(), path, store_schema=False)
    assert b"ARROW:schema" not in (pq.ParquetFile(path).metadata.metadata or {})
    assert_reads_like_pyarrow(path, ["Utf8", "Utf8", "Float64", "Float64", "UInt8", "Int32", "Boolean"])


def test_pandas_files_report_large_utf8(tmp_path):
    pd = pytest.importorskip("pandas")
    path = tmp_path / "t.parquet"
    pd.DataFrame({"orbit_id": ["a", "b"], "t": [1.0, 2.0]}).to_parquet(path)
    arrow_types = [str(f.type) for f in pq.ParquetFile(path).schema_arrow]
    answer = assert_reads_like_pyarrow(path)
    assert answer["columns"][0]["type"] == ("LargeUtf8" if arrow_types[0] == "large_string" else "Utf8")
    assert "pandas" in answer["keys"]


def test_dictionary_fields_are_reported_as_such(tmp_path):
    path = tmp_path / "t.parquet"
    pq.write_table(pa.table({"s": pa.array(["a", "b", "a"]).dictionary_encode()}), path)
    assert probe(f"read {path}")[0]["columns"][0]["type"] == "Dictionary(Int32, Utf8)"


@pytest.mark.parametrize(
    "options, named",
    [
        ({"compression": "brotli"}, "BROTLI"),
        ({"compression": "lz4"}, "LZ4"),
        ({"use_dictionary": False, "column_encoding": {"t": "BYTE_STREAM_SPLIT"}}, "BYTE_STREAM_SPLIT"),
        ({"use_dictionary": False, "column_encoding": {"count": "DELTA_BINARY_PACKED"}}, "DELTA_BINARY_PACKED"),
    ],
)
def test_unsupported_codecs_and_encodings_are_named(tmp_path, options, named):
    path = tmp_path / "t.parquet"
    pq.write_table(sample_table(), path, **options)
    answer = probe(f"read {path}")[0]
    assert named in answer["error"]


def test_nested_columns_are_refused_by_name(tmp_path):
    path = tmp_path / "t.parquet"
    pq.write_table(pa.table({"l": [[1.0], [2.0, 3.0]]}), path)
    assert "nested" in probe(f"read {path}")[0]["error"]


# ---- Writer -----------------------------------------------------------------------


def copy_through_our_writer(tmp_path, table: pa.Table, **options):
    source, ours = tmp_path / "source.parquet", tmp_path / "ours.parquet"
    pq.write_table(table, source, **options)
    assert probe(f"copy {source} {ours}")[0] == "ok"
    return pq.ParquetFile(ours)


def test_written_files_read_in_pyarrow_with_schema_metadata_and_bits(tmp_path):
    table = sample_table(200)
    f = copy_through_our_writer(tmp_path, table)
    assert f.schema_arrow.equals(table.schema, check_metadata=True)
    assert list(f.metadata.metadata) == [b"ARROW:schema"]
    stored = base64.b64decode(f.metadata.metadata[b"ARROW:schema"])
    assert pa.ipc.read_schema(pa.py_buffer(stored)).equals(table.schema, check_metadata=True)
    schema = f.schema
    physical = [schema.column(k).physical_type for k in range(len(schema))]
    assert physical == ["BYTE_ARRAY", "BYTE_ARRAY", "DOUBLE", "DOUBLE", "INT32", "INT32", "BOOLEAN"]
    logical = [str(schema.column(k).logical_type) for k in range(len(schema))]
    assert logical == ["String", "String", "None", "None", "Int(bitWidth=8, isSigned=false)", "Int(bitWidth=32, isSigned=true)", "None"]
    repetition = [schema.column(k).max_definition_level for k in range(len(schema))]
    assert repetition == [0, 1, 0, 1, 1, 0, 0]
    for g in range(f.metadata.num_row_groups):
        for c in range(f.metadata.num_columns):
            assert f.metadata.row_group(g).column(c).compression == "UNCOMPRESSED"
    back = f.read()
    for name in table.column_names:
        assert all(same(a, b) for a, b in zip(back.column(name).to_pylist(), table.column(name).to_pylist())), name
    pd = pytest.importorskip("pandas")
    frame = pd.read_parquet(tmp_path / "ours.parquet")
    assert list(frame["orbit_id"]) == table.column("orbit_id").to_pylist()


def test_zero_rows_are_written_with_their_schema(tmp_path):
    table = sample_table(0)
    f = copy_through_our_writer(tmp_path, table)
    assert f.schema_arrow.equals(table.schema, check_metadata=True)
    assert f.read().num_rows == 0


def test_a_million_rows_span_many_pages(tmp_path):
    n = 1_000_000
    ids = pa.array([f"long-identifier-{k:09d}-{'y' * (k % 13)}" for k in range(n)], pa.string())
    values = pa.array([k * 1e-3 if k % 5 else None for k in range(n)], pa.float64())
    table = pa.table({"orbit_id": ids, "v": values}).cast(
        pa.schema([pa.field("orbit_id", pa.string(), nullable=False), pa.field("v", pa.float64())])
    )
    f = copy_through_our_writer(tmp_path, table, compression="none")
    offsets = [f.metadata.row_group(0).column(0).data_page_offset, f.metadata.row_group(0).column(0).total_compressed_size]
    assert offsets[1] > 30 << 20  # 30 MiB of text: about 30 pages of 1 MiB
    assert f.read().equals(table)
