"""Memory of a large download: a 200 MB file streams to disk.

Serves a 200 MB body from a local server on 127.0.0.1 (generated on the fly,
never held whole), downloads it with the data probe as a plain file, as one
gzip stream and as the member of a gzip tar archive, and prints the growth of
the probe's peak resident memory (VmHWM) over a warm-up download of a small
file. Run from the repository root after a build:

    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python bench/data_download_bench.py
"""

from __future__ import annotations

import http.server
import sys
import tarfile
import tempfile
import threading
import time
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from local_archive import LOCAL_POLICY, run_data_probe  # noqa: E402

SIZE = 200 * 1024 * 1024
BLOCK = bytes(range(256)) * 4096  # 1 MiB


def body_chunks(kind: str):
    """The response body in pieces: plain bytes, a gzip stream, or a gzip tar archive."""

    def plain():
        for _ in range(SIZE // len(BLOCK)):
            yield BLOCK

    if kind == "plain":
        yield from plain()
        return
    z = zlib.compressobj(6, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    if kind == "tar":
        info = tarfile.TarInfo("debias/bias.dat")
        info.size = SIZE
        yield z.compress(info.tobuf(format=tarfile.GNU_FORMAT))
    for block in plain():
        yield z.compress(block)
    if kind == "tar":
        yield z.compress(b"\0" * 1024)  # end-of-archive blocks
    yield z.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args) -> None:
        pass

    def do_GET(self) -> None:  # noqa: N802
        kind = self.path.strip("/")
        self.send_response(200)
        if kind == "plain":
            self.send_header("Content-Length", str(SIZE))
        self.end_headers()
        if kind == "small":
            self.wfile.write(b"small")
            return
        for chunk in body_chunks(kind):
            self.wfile.write(chunk)


def main() -> None:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    with tempfile.TemporaryDirectory() as d:
        requests = [LOCAL_POLICY]

        def download(path: str, name: str, gz: str = "0", member: str = "-"):
            requests.append(["download", base + path, name, gz, member, f"{d}/{name}", f"{d}/{name}.meta.json"])
            requests.append(["hwm"])

        download("/small", "warmup.dat")
        download("/plain", "de440.bsp")
        download("/gzip", "obscodes_extended.json", gz="1")
        download("/tar", "bias.dat", member="bias.dat")
        t0 = time.monotonic()
        answers, _ = run_data_probe(requests, timeout=600)
        elapsed = time.monotonic() - t0
        for name in ("de440.bsp", "obscodes_extended.json", "bias.dat"):
            assert Path(d, name).stat().st_size == SIZE, name
    server.shutdown()
    results = answers[1:]
    assert all(a == "ok" for a in results[0::2]), results
    hwm = [int(a.split()[1]) for a in results[1::2]]
    print(f"peak resident memory after warm-up: {hwm[0] / 1024:.1f} MiB")
    for label, kb in zip(["plain 200 MB", "gzip 200 MB", "tar member 200 MB"], hwm[1:]):
        print(f"{label:>18}: peak grew by {(kb - hwm[0]) / 1024:.2f} MiB")
    print(f"three downloads in {elapsed:.1f} s")


if __name__ == "__main__":
    main()
