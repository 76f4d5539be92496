"""The data directory against a local archive on 127.0.0.1.

Downloads (plain, gzip, one member of a gzip tar archive), sidecars byte for
byte, freshness checks by HEAD, pattern resolution, the whole update with its
standard-error lines and its requests, the environment rules of the default
directory and the compatibility link, and the safe forms of the transport:
loopback HTTP only by the internal opt-in, redirects only to HTTPS, a stalled
server dropped, and nothing written outside the data directory by a hostile
archive.
"""

from __future__ import annotations

import gzip
import hashlib
import io
import json
import os
import pwd
import shutil
import subprocess
import tarfile
import tempfile
import time
from pathlib import Path

import pytest

from local_archive import LOCAL_POLICY, LocalArchive, Route, probe_env, run_data_probe
from references import probe_path

MB = 1048576


@pytest.fixture
def archive():
    server = LocalArchive()
    yield server
    server.close()


def payload(n: int, seed: int = 1) -> bytes:
    """Deterministic incompressible-looking bytes."""
    out = bytearray()
    block = seed.to_bytes(8, "little")
    while len(out) < n:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:n])


def sidecar_text(url: str, downloaded_at: int, length: int | None, last_modified: str | None, md5: str) -> str:
    def num(v):
        return "null" if v is None else str(v)

    def text(v):
        return "null" if v is None else json.dumps(v)

    return (f'{{\n  "url": {json.dumps(url)},\n  "downloaded_at": {downloaded_at},\n'
            f'  "content_length": {num(length)},\n  "last_modified": {text(last_modified)},\n'
            f'  "md5": "{md5}"\n}}')


def tar_gz(entries: list[tarfile.TarInfo | tuple[str, bytes]]) -> bytes:
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for e in entries:
            if isinstance(e, tarfile.TarInfo):
                tar.addfile(e)
            else:
                name, data = e
                info = tarfile.TarInfo(name)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return gzip.compress(raw.getvalue())


def listing(d: Path) -> list[str]:
    return sorted(p.name for p in d.iterdir())


def download(archive, d: Path, path: str, name: str, gz: str = "0", member: str = "-", extra=()):
    return ["download", archive.url(path), name, gz, member, str(d / name), str(d / (name + ".meta.json")), *extra]


# --- single downloads ---------------------------------------------------------


def test_plain_gzip_and_tar_member_downloads_install_content_and_sidecars(archive, tmp_path):
    kernel = payload(1_500_000)
    codes = json.dumps({"500": {"Name": "Geocentric"}}).encode() * 2000
    codes_gz = gzip.compress(codes)
    bias = payload(70_000, seed=2)
    tgz = tar_gz([("debias/README", b"readme"), ("debias/bias.dat", bias)])
    lm = "Tue, 01 Jul 2025 12:00:00 GMT"
    archive.routes["/k/de440.bsp"] = Route(kernel, headers={"Last-Modified": lm})
    archive.routes["/c/obscodes_extended.json.gz"] = Route(codes_gz)
    archive.routes["/b/debias_2018.tgz"] = Route(tgz, send_length=False)
    t0 = int(time.time())
    answers, err = run_data_probe([
        LOCAL_POLICY,
        download(archive, tmp_path, "/k/de440.bsp", "de440.bsp"),
        download(archive, tmp_path, "/c/obscodes_extended.json.gz", "obscodes_extended.json", gz="1"),
        download(archive, tmp_path, "/b/debias_2018.tgz", "bias.dat", member="bias.dat"),
    ])
    t1 = int(time.time())
    assert answers == ["ok"] * 4
    assert err == f"  de440.bsp (1.4 MB)\n  obscodes_extended.json ({len(codes_gz) / MB:.1f} MB)\n"
    assert (tmp_path / "de440.bsp").read_bytes() == kernel
    assert (tmp_path / "obscodes_extended.json").read_bytes() == codes
    assert (tmp_path / "bias.dat").read_bytes() == bias
    assert listing(tmp_path) == sorted(["de440.bsp", "de440.bsp.meta.json", "obscodes_extended.json",
                                        "obscodes_extended.json.meta.json", "bias.dat", "bias.dat.meta.json"])
    expected = {
        "de440.bsp": ("/k/de440.bsp", len(kernel), lm, kernel),
        # The recorded length is the compressed body's; the digest is of what was installed.
        "obscodes_extended.json": ("/c/obscodes_extended.json.gz", len(codes_gz), None, codes),
        "bias.dat": ("/b/debias_2018.tgz", None, None, bias),
    }
    for name, (path, length, modified, content) in expected.items():
        text = (tmp_path / (name + ".meta.json")).read_text()
        at = json.loads(text)["downloaded_at"]
        assert t0 <= at <= t1
        assert text == sidecar_text(archive.url(path), at, length, modified, hashlib.md5(content).hexdigest())


@pytest.mark.parametrize("header, body_len, recorded, size_line", [
    (None, 300, None, False),
    ("+123", 123, 123, True),
    ("12a", 12, None, False),
    ("123456789012345678901", 40, None, False),
    # The HTTP client refuses a response whose length is negative or empty
    # as malformed, before any body is read.
    ("-1", 40, "refused", False),
    ("", 40, "refused", False),
])
def test_content_length_forms(archive, tmp_path, header, body_len, recorded, size_line):
    body = payload(body_len)
    headers = {} if header is None else {"Content-Length": header}
    archive.routes["/f"] = Route(body, headers=headers, send_length=False)
    answers, err = run_data_probe([LOCAL_POLICY, download(archive, tmp_path, "/f", "leapseconds")])
    if recorded == "refused":
        assert answers[1] == f"err HTTP error: GET {archive.url('/f')}: Invalid Content-Length: value"
        assert listing(tmp_path) == []
        return
    assert answers == ["ok", "ok"]
    assert err == ("  leapseconds (0.0 MB)\n" if size_line else "")
    assert (tmp_path / "leapseconds").read_bytes() == body
    assert json.loads((tmp_path / "leapseconds.meta.json").read_text())["content_length"] == recorded


def test_failures_leave_nothing_and_keep_a_previous_copy(archive, tmp_path):
    d = tmp_path
    old, old_meta = b"old good copy", sidecar_text("u", 1, 13, None, "m")
    (d / "de440.bsp").write_bytes(old)
    (d / "de440.bsp.meta.json").write_text(old_meta)
    archive.routes["/500"] = Route(b"server error page", status=500)
    archive.routes["/cut"] = Route(payload(200_000), cut_after=50_000)
    archive.routes["/badgz"] = Route(gzip.compress(payload(100_000))[:-9] + b"garbage!!")
    archive.routes["/notar"] = Route(gzip.compress(payload(10_000)))
    archive.routes["/nomember"] = Route(tar_gz([("debias/other.dat", b"x")]))
    archive.routes["/plaintar"] = Route(_plain_tar([("bias.dat", b"x")]))
    url = archive.url
    answers, err = run_data_probe([
        LOCAL_POLICY,
        download(archive, d, "/missing", "de440.bsp"),
        download(archive, d, "/500", "de440.bsp"),
        download(archive, d, "/cut", "de440.bsp"),
        download(archive, d, "/badgz", "de440.bsp", gz="1"),
        download(archive, d, "/notar", "bias.dat", member="bias.dat"),
        download(archive, d, "/nomember", "bias.dat", member="bias.dat"),
        download(archive, d, "/plaintar", "bias.dat", member="bias.dat"),
        ["download", "http://127.0.0.1:1/x", "de440.bsp", "0", "-", str(d / "de440.bsp"), str(d / "de440.bsp.meta.json")],
    ])
    assert answers[1] == f"err HTTP error: GET {url('/missing')}: http status: 404"
    assert answers[2] == f"err HTTP error: GET {url('/500')}: http status: 500"
    assert answers[3].startswith("err I/O error: transfer closed with 150000 bytes remaining to read")
    assert answers[4].startswith("err I/O error: gzip: ")
    assert answers[5].startswith("err I/O error: ")
    assert answers[6] == f"err HTTP error: tarball at {url('/nomember')} did not contain member 'bias.dat'"
    assert answers[7] == "err I/O error: gzip: invalid gzip header"
    assert answers[8].startswith("err HTTP error: GET http://127.0.0.1:1/x: Failed to connect to 127.0.0.1 port 1")
    assert listing(d) == ["de440.bsp", "de440.bsp.meta.json"]
    assert (d / "de440.bsp").read_bytes() == old
    assert (d / "de440.bsp.meta.json").read_text() == old_meta


def _plain_tar(entries) -> bytes:
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w") as tar:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return raw.getvalue()


def test_hostile_archive_writes_only_the_named_member_inside_the_directory(archive, tmp_path):
    d = tmp_path / "data"
    d.mkdir()
    outside = tmp_path / "outside"
    outside.mkdir()
    good = payload(5000, seed=3)

    def special(name, kind, **kw):
        info = tarfile.TarInfo(name)
        info.type = kind
        for k, v in kw.items():
            setattr(info, k, v)
        return info

    entries = [
        ("../escape.txt", b"escape"),
        (str(outside / "absolute.txt"), b"absolute"),
        ("../../" + "a" * 200 + "/long.txt", b"long"),
        special("bias.dat", tarfile.SYMTYPE, linkname=str(outside / "linked")),
        special("bias.dat", tarfile.LNKTYPE, linkname="../escape.txt"),
        special("bias.dat", tarfile.CHRTYPE, devmajor=1, devminor=3),
        special("x/bias.dat", tarfile.DIRTYPE),
        ("../../debias/./bias.dat", good),
        ("bias.dat", b"second match is never read"),
    ]
    archive.routes["/evil.tgz"] = Route(tar_gz(entries))
    # A member whose header promises far more than the archive holds.
    info = tarfile.TarInfo("bias.dat")
    info.size = 50 * MB
    raw = io.BytesIO()
    raw.write(info.tobuf(format=tarfile.GNU_FORMAT))
    raw.write(payload(4096))
    archive.routes["/oversized.tgz"] = Route(gzip.compress(raw.getvalue()))
    before = sorted(str(p) for p in tmp_path.rglob("*"))
    answers, _ = run_data_probe([
        LOCAL_POLICY,
        download(archive, d, "/oversized.tgz", "bias.dat", member="bias.dat"),
        download(archive, d, "/evil.tgz", "bias.dat", member="bias.dat"),
    ])
    assert answers[1].startswith("err I/O error: ")
    assert answers[2] == "ok"
    assert (d / "bias.dat").read_bytes() == good
    assert not (d / "bias.dat").is_symlink()
    after = sorted(str(p) for p in tmp_path.rglob("*"))
    assert sorted(set(after) - set(before)) == [str(d / "bias.dat"), str(d / "bias.dat.meta.json")]
    assert not Path(str(outside / "absolute.txt")).exists()


def test_cancel_before_and_during_a_transfer(archive, tmp_path):
    (tmp_path / "de440.bsp").write_bytes(b"previous")
    archive.routes["/slow"] = Route(payload(400_000), trickle=(8192, 0.02))
    archive.routes["/slow.gz"] = Route(gzip.compress(payload(400_000)), trickle=(8192, 0.02))
    answers, _ = run_data_probe([
        LOCAL_POLICY,
        download(archive, tmp_path, "/slow", "de440.bsp", extra=["0"]),
        download(archive, tmp_path, "/slow", "de440.bsp", extra=["150"]),
        download(archive, tmp_path, "/slow.gz", "bias.dat", gz="1", extra=["150"]),
    ])
    assert answers[1:] == ["err download cancelled"] * 3
    assert archive.take_requests() == [("GET", "/slow"), ("GET", "/slow.gz")]
    assert listing(tmp_path) == ["de440.bsp"]
    assert (tmp_path / "de440.bsp").read_bytes() == b"previous"


def test_transport_safe_forms(archive, tmp_path):
    archive.routes["/file"] = Route(b"content")
    archive.routes["/to-http"] = Route(status=302, headers={"Location": archive.url("/file")})
    archive.routes["/stalled"] = Route(payload(100_000), stall=30)
    t0 = time.monotonic()
    answers, _ = run_data_probe([
        # Without the internal opt-in, plain HTTP is refused before any request.
        download(archive, tmp_path, "/file", "a.dat"),
        LOCAL_POLICY,
        # A redirect is followed only to HTTPS.
        download(archive, tmp_path, "/to-http", "b.dat"),
        # A server that stops sending is dropped by the low-speed limit (1000 B/s over 2 s here).
        download(archive, tmp_path, "/stalled", "c.dat"),
    ], timeout=25)
    elapsed = time.monotonic() - t0
    assert answers[0].startswith(f"err HTTP error: GET {archive.url('/file')}: ")
    assert "http" in answers[0].lower() and "not supported" in answers[0]
    assert answers[2].startswith(f"err HTTP error: GET {archive.url('/to-http')}: ")
    assert "not supported" in answers[2]
    assert answers[3].startswith("err I/O error: Operation too slow")
    assert elapsed < 15
    assert archive.take_requests() == [("GET", "/to-http"), ("GET", "/stalled")]
    assert listing(tmp_path) == []


# --- freshness -----------------------------------------------------------------


@pytest.mark.parametrize("local_len, local_date, head, expected", [
    (100, "d1", {"Content-Length": "101", "Last-Modified": "d1"}, "changed"),
    (100, "d1", {"Content-Length": "100", "Last-Modified": "d2"}, "changed"),
    (100, "Tue, 01 Jul 2025", {"Content-Length": "100", "Last-Modified": "tue, 01 jul 2025"}, "changed"),
    (100, "d1", {"Content-Length": "100", "Last-Modified": "d1"}, "unchanged"),
    (100, "d1", {}, "unchanged"),
    (None, "d1", {"Content-Length": "5", "Last-Modified": "d1"}, "unchanged"),
    (None, "d1", {"Content-Length": "5", "Last-Modified": "d2"}, "changed"),
    (100, None, {"Content-Length": "100", "Last-Modified": "d2"}, "unchanged"),
    (100, "d1", {"Content-Length": "+101", "Last-Modified": "d1"}, "changed"),
    (100, "d1", {"Content-Length": "12a", "Last-Modified": "d1"}, "unchanged"),
    (100, "d1", {"Content-Length": "100", "Last-Modified": "d\u00e9"}, "unchanged"),
])
def test_freshness_by_one_head_request(archive, tmp_path, local_len, local_date, head, expected):
    archive.routes["/f"] = Route(b"", head_headers=head)
    meta = tmp_path / "f.meta.json"
    meta.write_text(sidecar_text(archive.url("/f"), 1, local_len, local_date, "m"))
    answers, _ = run_data_probe([LOCAL_POLICY, ["fresh", archive.url("/f"), str(meta)]])
    assert answers[1] == expected
    assert archive.take_requests() == [("HEAD", "/f")]


def test_failed_freshness_checks(archive, tmp_path):
    meta = tmp_path / "f.meta.json"
    meta.write_text(sidecar_text("u", 1, None, None, "m"))
    answers, _ = run_data_probe([LOCAL_POLICY, ["fresh", archive.url("/gone"), str(meta)],
                                 ["fresh", "http://127.0.0.1:1/f", str(meta)]])
    assert answers[1] == f"err HTTP error: HEAD {archive.url('/gone')}: http status: 404"
    assert answers[2].startswith("err HTTP error: HEAD http://127.0.0.1:1/f: Failed to connect")


# --- the whole update -----------------------------------------------------------

FETCHED = {  # catalogue name -> (archive path, gzip)
    "de440.bsp": "/pub/naif/generic_kernels/spk/planets/de440.bsp",
    "gm_de440.tpc": "/pub/naif/generic_kernels/pck/gm_de440.tpc",
    "earth_latest_high_prec.bpc": "/pub/naif/generic_kernels/pck/earth_latest_high_prec.bpc",
    "earth_620120_250826.bpc": "/pub/naif/generic_kernels/pck/earth_620120_250826.bpc",
    "earth_2025_250826_2125_predict.bpc": "/pub/naif/generic_kernels/pck/earth_2025_250826_2125_predict.bpc",
    "moon_pa_de440_200625.bpc": "/pub/naif/generic_kernels/pck/moon_pa_de440_200625.bpc",
    "sb441-n16.bsp": "/ftp/eph/small_bodies/asteroids_de441/sb441-n16.bsp",
    "obscodes_extended.json": "/Extended_Files/obscodes_extended.json.gz",
    "bias.dat": "/ftp/ssd/debias/debias_2018.tgz",
}
GRAVITY_PATHS = [
    "/getmodel/gfc/c50128797a9cb62e936337c890e4425f03f0461d7329b09a8cc8561504465340/EGM2008.gfc",
    "/mro/mro-m-rss-5-sdp-v1/mrors_1xxx/data/shadr/jgmro_120f_sha.tab",
    "/mgn/mgn-v-rss-5-gravity-l2-v1/mg_5201/gravity/shgj180u.a01",
    "/grail/grail-l-lgrs-5-rdr-v1/grail_1001/shadr/jggrx_0900d_sha.tab",
    "/data/PGDA_HgM008/ggmes_100v08_sha.tab",
]
DEFAULT_NAMES = ("ok de440.bsp gm_de440.tpc earth_2025_250826_2125_predict.bpc earth_620120_250826.bpc "
                 "earth_latest_high_prec.bpc moon_pa_de440_200625.bpc sb441-n16.bsp obscodes_extended.json")
MUTABLE_LM = "Mon, 01 Sep 2025 00:00:00 GMT"


def serve_catalogue(archive) -> dict[str, bytes]:
    contents = {}
    for i, (name, path) in enumerate(FETCHED.items()):
        content = payload(1000 + 37 * i, seed=10 + i)
        contents[name] = content
        if name == "obscodes_extended.json":
            body = gzip.compress(content)
        elif name == "bias.dat":
            body = tar_gz([("bias.dat", content)])
        else:
            body = content
        archive.routes[path] = Route(body, headers={"Last-Modified": MUTABLE_LM})
    for path in GRAVITY_PATHS:
        archive.routes[path] = Route(b"gravity")
    return contents


def update(archive, d: Path, env=None):
    return run_data_probe([LOCAL_POLICY, ["update", str(d), archive.base]], env=env)


def test_update_fetches_missing_files_then_checks_only_mutable_ones(archive, tmp_path):
    d = tmp_path / "data"
    contents = serve_catalogue(archive)
    env = probe_env(XDG_CACHE_HOME=str(tmp_path / "cache"))
    answers, err = update(archive, d, env)
    assert answers[1] == DEFAULT_NAMES
    lines = err.splitlines()
    assert [l for l in lines if not l.startswith("  ")] == [f"Downloading {n}..." for n in FETCHED]
    assert [l for l in lines if l.startswith("  ")] == [f"  {n} (0.0 MB)" for n in FETCHED]
    assert archive.take_requests() == [("GET", p) for p in FETCHED.values()]
    for name, content in contents.items():
        assert (d / name).read_bytes() == content
        assert (d / (name + ".meta.json")).exists()
    assert not list(d.glob("*.tmp"))
    assert os.readlink(tmp_path / "cache" / "vornalis" / "data") == str(d)

    # Unchanged archive: one HEAD for each mutable file, nothing else.
    answers, err = update(archive, d, env)
    assert (answers[1], err) == (DEFAULT_NAMES, "")
    assert archive.take_requests() == [("HEAD", FETCHED["earth_latest_high_prec.bpc"]),
                                       ("HEAD", FETCHED["obscodes_extended.json"])]

    # The observatory codes change in the archive: refreshed; the others stay.
    new_codes = b'{"new": 1}'
    archive.routes[FETCHED["obscodes_extended.json"]] = Route(gzip.compress(new_codes),
                                                              headers={"Last-Modified": "Tue, 02 Sep 2025 00:00:00 GMT"})
    answers, err = update(archive, d, env)
    assert err == "Updating obscodes_extended.json (remote changed)...\n  obscodes_extended.json (0.0 MB)\n"
    assert (d / "obscodes_extended.json").read_bytes() == new_codes
    assert archive.take_requests() == [("HEAD", FETCHED["earth_latest_high_prec.bpc"]),
                                       ("HEAD", FETCHED["obscodes_extended.json"]),
                                       ("GET", FETCHED["obscodes_extended.json"])]

    # A refresh whose download fails ends the update and keeps the old pair.
    old_meta = (d / "obscodes_extended.json.meta.json").read_text()
    archive.routes[FETCHED["obscodes_extended.json"]] = Route(payload(100), status=503,
                                                              head_headers={"Last-Modified": "changed"}, head_status=200)
    answers, err = update(archive, d, env)
    assert answers[1] == f"err HTTP error: GET {archive.url(FETCHED['obscodes_extended.json'])}: http status: 503"
    assert (d / "obscodes_extended.json").read_bytes() == new_codes
    assert (d / "obscodes_extended.json.meta.json").read_text() == old_meta
    assert not list(d.glob("*.tmp"))


def test_update_with_the_archive_down(archive, tmp_path):
    d = tmp_path / "data"
    serve_catalogue(archive)
    update(archive, d)
    base = archive.base
    archive.close()
    # Complete directory: one warning per mutable file with a sidecar, and success.
    answers, err = run_data_probe([LOCAL_POLICY, ["update", str(d), base]])
    assert answers[1] == DEFAULT_NAMES
    lines = err.splitlines()
    assert len(lines) == 2
    for line, name in zip(lines, ["earth_latest_high_prec.bpc", "obscodes_extended.json"]):
        assert line.startswith(f"Warning: staleness check failed for {name}: HTTP error: HEAD {base}{FETCHED[name]}: "
                               "Failed to connect to 127.0.0.1 port")
    # A missing file cannot be fetched: the update fails cleanly, no partial file.
    (d / "sb441-n16.bsp").unlink()
    (d / "sb441-n16.bsp.meta.json").unlink()
    before = listing(d)
    answers, err = run_data_probe([LOCAL_POLICY, ["update", str(d), base]])
    assert answers[1].startswith(f"err HTTP error: GET {base}{FETCHED['sb441-n16.bsp']}: Failed to connect")
    assert "Downloading sb441-n16.bsp...\n" in err
    assert listing(d) == before


def test_files_without_sidecars_are_never_compared(archive, tmp_path):
    d = tmp_path / "data"
    d.mkdir()
    for name in FETCHED:
        (d / name).write_bytes(b"placed by hand")
    (d / "earth_latest_high_prec.bpc.meta.json").write_text('{"url": "u", "downloaded_at": 1.5, "md5": "m"}')
    answers, err = update(archive, d)
    assert (answers[1], err) == (DEFAULT_NAMES, "")
    assert archive.take_requests() == []


def test_update_resolves_dated_names_by_modification_time(archive, tmp_path):
    d = tmp_path / "data"
    serve_catalogue(archive)
    update(archive, d)
    archive.take_requests()
    for name, age in [("earth_620120_260101.bpc", 0), ("earth_2030_300101_2130_predict.bpc", 0),
                      ("moon_pa_de440_991231.bpc", 10**6), ("earth_620120_270101.bpc.meta.json", 0)]:
        (d / name).write_bytes(b"x")
        t = time.time() - age
        os.utime(d / name, (t, t))
    answers, _ = update(archive, d)
    assert answers[1] == ("ok de440.bsp gm_de440.tpc earth_2030_300101_2130_predict.bpc earth_620120_260101.bpc "
                          "earth_latest_high_prec.bpc moon_pa_de440_200625.bpc sb441-n16.bsp obscodes_extended.json")
    # The catalogue's own name is still fetched when it is missing, and then is the newest.
    (d / "earth_620120_250826.bpc").unlink()
    answers, err = update(archive, d)
    assert "Downloading earth_620120_250826.bpc...\n" in err
    assert answers[1].split()[4] == "earth_620120_250826.bpc"


def test_patterns_through_the_probe(tmp_path):
    for i, name in enumerate(["moon_pa_de440_.bpc", "moon_pa_de440_1.bpc.tmp", "earth_predict.bpc"]):
        (tmp_path / name).write_bytes(b"x")
        os.utime(tmp_path / name, (1000 + i, 1000 + i))
    answers, _ = run_data_probe([["newest", str(tmp_path), "moon_pa_de440_*.bpc"],
                                 ["newest", str(tmp_path), "earth_*_*_*_predict.bpc"],
                                 ["newest", str(tmp_path / "missing"), "*"]])
    assert answers == ["ok moon_pa_de440_.bpc", "none", "none"]


# --- environment rules, each in its own child process ---------------------------


def _default_dir(**env):
    answers, _ = run_data_probe([["default_dir"]], env=probe_env(**env))
    return answers[0]


def test_default_directory_from_the_environment(tmp_path):
    user_home = pwd.getpwuid(os.getuid()).pw_dir
    cases = [
        (dict(VORNALIS_DATA_DIR="/srv/kernels", XDG_DATA_HOME="/x", HOME="/h"), "ok /srv/kernels"),
        (dict(VORNALIS_DATA_DIR="relative/dir"), "ok relative/dir"),
        (dict(VORNALIS_DATA_DIR=""), "ok "),
        (dict(VORNALIS_DATA_DIR=b"/bad\xff", XDG_DATA_HOME="/xdg", HOME="/h"), "ok /xdg/vornalis/data"),
        (dict(VORNALIS_DATA_DIR=None, XDG_DATA_HOME="/xdg", HOME="/h"), "ok /xdg/vornalis/data"),
        (dict(VORNALIS_DATA_DIR=None, XDG_DATA_HOME="relative", HOME="/h"), "ok /h/.local/share/vornalis/data"),
        (dict(VORNALIS_DATA_DIR=None, XDG_DATA_HOME="", HOME="/h"), "ok /h/.local/share/vornalis/data"),
        (dict(VORNALIS_DATA_DIR=None, XDG_DATA_HOME=None, HOME=""), "ok .local/share/vornalis/data"),
        (dict(VORNALIS_DATA_DIR=None, XDG_DATA_HOME=None, HOME=None), f"ok {user_home}/.local/share/vornalis/data"),
    ]
    for env, expected in cases:
        assert _default_dir(**env) == expected, env


@pytest.mark.skipif(os.geteuid() != 0, reason="needs to run the probe as a user without a password entry")
def test_default_directory_unavailable_stops():
    uid = 54321
    try:
        pwd.getpwuid(uid)
        pytest.skip("uid has a password entry here")
    except KeyError:
        pass
    env = probe_env(VORNALIS_DATA_DIR=None, XDG_DATA_HOME=None, HOME=None)
    # The build tree may sit below folders that other users cannot enter: run a
    # copy from a folder of its own right under the temporary directory.
    runnable = Path(tempfile.mkdtemp(prefix="vornalis-probe-"))
    try:
        runnable.chmod(0o755)
        exe = runnable / "data_probe"
        shutil.copy2(probe_path("data_probe"), exe)
        exe.chmod(0o755)
        out = subprocess.run([str(exe)], input=b"default_dir\n", capture_output=True, env=env, cwd=runnable,
                             user=uid, timeout=30, check=True)
    finally:
        shutil.rmtree(runnable, ignore_errors=True)
    assert out.stdout.decode() == "stop platform data directory unavailable; set VORNALIS_DATA_DIR\n"


def test_update_uses_vornalis_data_dir_unchanged(archive, tmp_path):
    serve_catalogue(archive)
    d = tmp_path / "flat"
    answers, _ = run_data_probe([LOCAL_POLICY, ["update", "-", archive.base]],
                                env=probe_env(VORNALIS_DATA_DIR=str(d), XDG_CACHE_HOME=str(tmp_path / "c")))
    assert answers[1] == DEFAULT_NAMES
    assert (d / "de440.bsp").is_file() and (d / "bias.dat").is_file()


def test_compatibility_link_at_the_former_cache_location(tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    cache = tmp_path / "cache"
    link = cache / "vornalis" / "data"

    def refresh(target=data, **env):
        run_data_probe([["cache_link", str(target)]], env=probe_env(**env))

    refresh(XDG_CACHE_HOME=str(cache))
    assert os.readlink(link) == str(data)
    # Already right, written differently: left alone (the same link object).
    link.unlink()
    os.symlink(f"{tmp_path}//data/./", link)
    ino = os.lstat(link).st_ino
    refresh(XDG_CACHE_HOME=str(cache))
    assert os.lstat(link).st_ino == ino and os.readlink(link) == f"{tmp_path}//data/./"
    # Pointing elsewhere: replaced.
    link.unlink()
    os.symlink("/elsewhere", link)
    refresh(XDG_CACHE_HOME=str(cache))
    assert os.readlink(link) == str(data)
    # A real directory there is left untouched.
    link.unlink()
    link.mkdir()
    (link / "keep").write_text("k")
    refresh(XDG_CACHE_HOME=str(cache))
    assert link.is_dir() and not link.is_symlink() and (link / "keep").read_text() == "k"
    # A relative XDG_CACHE_HOME does not count: HOME's .cache is used; a
    # relative data directory is linked by its absolute path.
    home = tmp_path / "home"
    home.mkdir()
    run_data_probe([["cache_link", "rel/data"]], env=probe_env(XDG_CACHE_HOME="relative", HOME=str(home)))
    assert os.readlink(home / ".cache" / "vornalis" / "data") == str(Path.cwd() / "rel" / "data")


# --- the whole context build ----------------------------------------------------

DAY = 86400.0
J2000_MJD = 51544.5


def _orientation_file(path: Path, body: int, frame: str, days: float, angle: float) -> None:
    import numpy as np
    from references import write_pck_type2

    coef = np.zeros((1, 3, 2))
    coef[0, :, 0] = angle
    write_pck_type2(path, [dict(body=body, frame=frame, first_et=0.0, interval_s=days * DAY, coefficients=coef)])


def _asteroid_file(path: Path) -> None:
    """sb441-n16.bsp stand-in: one asteroid about the Sun, and the Moon about the
    Earth-Moon barycentre, whose DE421 segments it must replace."""
    import numpy as np
    import spiceypy as sp

    handle = sp.spkopn(str(path), "vornalis test", 0)
    try:
        for body, center, xyz in [(2000001, 10, (4.0e8, -1.0e8, 2.0e7)), (301, 3, (1000.0, 2000.0, 3000.0))]:
            coef = np.zeros((2, 3, 2))
            coef[:, :, 0] = xyz
            sp.spkw02(handle, body, center, "J2000", 0.0, 40 * DAY, "type2", 20 * DAY, 2, 1, coef.reshape(-1), 0.0)
    finally:
        sp.spkcls(handle)


def populated_directory(d: Path, archive) -> None:
    """Every file of the catalogue in place, each with the sidecar a download
    would have left, matching what the local archive answers to HEAD."""
    import shutil

    from references import de421_path, obscodes_path, write_text_pck

    d.mkdir()
    shutil.copyfile(de421_path(), d / "de440.bsp")
    write_text_pck(d / "gm_de440.tpc")
    _orientation_file(d / "earth_2025_250826_2125_predict.bpc", 3000, "ECLIPJ2000", 40, 0.3)
    _orientation_file(d / "earth_620120_250826.bpc", 3000, "ECLIPJ2000", 20, 0.2)
    _orientation_file(d / "earth_latest_high_prec.bpc", 3000, "ECLIPJ2000", 10, 0.1)
    _orientation_file(d / "moon_pa_de440_200625.bpc", 31008, "J2000", 40, 0.5)
    _asteroid_file(d / "sb441-n16.bsp")
    shutil.copyfile(obscodes_path(), d / "obscodes_extended.json")
    (d / "bias.dat").write_bytes(b"debiasing table")
    for name, path in FETCHED.items():
        content = (d / name).read_bytes()
        (d / (name + ".meta.json")).write_text(
            sidecar_text(archive.url(path), 1, len(content), MUTABLE_LM, hashlib.md5(content).hexdigest()))
        archive.routes[path] = Route(b"", head_headers={"Content-Length": str(len(content)), "Last-Modified": MUTABLE_LM})


def test_build_context_from_a_populated_directory(archive, tmp_path):
    from jplephem.spk import SPK

    from references import de421_path, obscodes_path

    d = tmp_path / "data"
    populated_directory(d, archive)
    mjds = [J2000_MJD + 5, J2000_MJD + 15, J2000_MJD + 30]
    requests = [LOCAL_POLICY, ["build", str(d), archive.base]]
    requests += [["state", "3", "0", str(m)] for m in mjds]
    requests += [["state", "301", "3", str(J2000_MJD + 5)], ["state", "2000001", "10", str(J2000_MJD + 5)]]
    requests += [["orient", "3000", "17", str(m)] for m in mjds] + [["orient", "31008", "1", str(mjds[0])]]
    answers, err = run_data_probe(requests, env=probe_env(XDG_CACHE_HOME=str(tmp_path / "cache")))
    assert err == ""
    # Only the two mutable files are asked about; no immutable file, no download.
    assert archive.take_requests() == [("HEAD", FETCHED["earth_latest_high_prec.bpc"]),
                                       ("HEAD", FETCHED["obscodes_extended.json"])]
    with SPK.open(str(de421_path())) as de421:
        n_pairs = len({(s.center, s.target) for s in de421.segments}) + 1  # (301, 3) replaced, asteroid added
    n_sites = sum(1 for e in json.loads(obscodes_path().read_text()).values()
                  if all(e.get(k) is not None for k in ("Longitude", "cos", "sin")))
    assert answers[1] == f"ok spk_pairs={n_pairs} gm=14 orientation_pairs=2 observatories={n_sites} earth_field=1"
    with SPK.open(str(de421_path())) as de421:
        for mjd, answer in zip(mjds, answers[2:5]):
            got = [float(x) for x in answer.split()[1:]]
            pos, vel = de421[0, 3].compute_and_differentiate(mjd + 2400000.5)
            # Same Chebyshev series summed in another order: a few ulps of 1.5e8 km.
            assert max(abs(g - w) for g, w in zip(got[:3], pos)) < 1e-6
            assert max(abs(g - w / DAY) for g, w in zip(got[3:], vel)) < 1e-12
    assert answers[5] == "ok 1000 2000 3000 0 0 0"
    assert answers[6] == "ok 400000000 -100000000 20000000 0 0 0"
    # High precision over historical over predicted wherever they overlap.
    assert [a.split()[1] for a in answers[7:10]] == ["0.10000000000000001", "0.20000000000000001", "0.29999999999999999"]
    assert answers[10].split()[1:4] == ["0.5", "0.5", "0.5"]


def test_build_context_failures(archive, tmp_path):
    d = tmp_path / "data"
    populated_directory(d, archive)
    base = archive.base
    env = probe_env(XDG_CACHE_HOME=str(tmp_path / "cache"))
    (d / "de440.bsp").write_bytes(b"NOT A DAF FILE" * 100)
    answers, _ = run_data_probe([LOCAL_POLICY, ["build", str(d), base]], env=env)
    assert answers[1].startswith("err I/O error: failed to load SPK: Invalid Format: ")
    (d / "obscodes_extended.json").write_bytes(b"{")
    (d / "de440.bsp").unlink()
    (d / "de440.bsp.meta.json").unlink()
    # The archive is down and a file is missing: the update's error, nothing left behind.
    archive.close()
    before = listing(d)
    answers, err = run_data_probe([LOCAL_POLICY, ["build", str(d), base]], env=env)
    assert answers[1].startswith(f"err I/O error: HTTP error: GET {base}{FETCHED['de440.bsp']}: Failed to connect")
    assert err.startswith("Downloading de440.bsp...\n")
    assert listing(d) == before
