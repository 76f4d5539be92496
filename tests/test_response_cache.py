"""The queries' response cache, driven through the query probe.

File names by the name rule (long keys shortened with an FNV-1a hash computed
here independently), the written form against Python's own pretty printer,
the read forms, the directory cases and the expiry rule; and the faults the
cache must not have: one key answered with another key's entry (two keys may
share a file name), or a long key that could never be stored.
"""

from __future__ import annotations

import json
import os
import stat
import time
from pathlib import Path

import pytest

from local_archive import LocalArchive, Route, query_env, run_query_probe


@pytest.fixture
def env(proxy_recorder):
    return query_env(proxy_recorder)


def fnv1a_64(data: bytes) -> int:
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) % 2**64
    return h


def name_rule(key: str) -> str:
    """The file name of a key, written from the rule: one "_" per character
    (code point) outside ASCII letters, digits and "-._"."""
    stem = "".join(c if (c.isascii() and c.isalnum()) or c in "-._" else "_" for c in key)
    name = stem + ".json"
    if len(name.encode()) > 200:
        name = f"{stem[:160]}-{fnv1a_64(key.encode()):016x}.json"
    return name


# An observer-ephemeris key of 30 epochs: its plain name would pass 255 bytes.
LONG_KEY = "horizons|433|500|" + ",".join(f"{2460000.5 + k / 8:.10f}" for k in range(30))

NAMES = [
    ("a/b", "a_b.json"),
    ("é1", "_1.json"),
    ("\U0001f600x", "_x.json"),
    ("", ".json"),
    ("../../x", ".._.._x.json"),
    ("sbdb|2019 AB #1", "sbdb_2019_AB__1.json"),
    ("k" * 195, "k" * 195 + ".json"),  # 200 bytes: kept whole
    ("k" * 196, name_rule("k" * 196)),  # 201 bytes: shortened
    (LONG_KEY, name_rule(LONG_KEY)),
]


def test_file_names_follow_the_rule_and_stay_inside_the_directory(env):
    answers = run_query_probe([{"op": "path", "dir": "/c/d", "key": k} for k, _ in NAMES], env)
    assert [a["ok"] for a in answers] == [f"/c/d/{name}" for _, name in NAMES]
    assert [name_rule(k) for k, _ in NAMES[:7]] == [name for _, name in NAMES[:7]]
    long_name = Path(answers[-1]["ok"]).name
    assert len(long_name) == 160 + 1 + 16 + 5 and long_name.startswith("horizons_433_500_2460000.5000000000_")


RESPONSES = [
    "é\u0001\u001f\t\n\r\b\f\"\\/\u007f\u2028 ü",
    [0, -1, 2**63 - 1, -(2**63), 2**64 - 1],
    {"b": [1, {"z": [], "a": {}}, []], "a": "x", "é": {"y": None, "x": True, "w": False}, "Z": ""},
    {},
    [],
    [[[]], {"k": {}}],
    "",
]


def test_written_form_is_the_pretty_printers_byte_for_byte(tmp_path, env):
    d = tmp_path / "cache"
    keys = [f"mpc_obs|k{i} é" for i in range(len(RESPONSES))]
    run_query_probe([{"op": "store", "dir": str(d), "key": k, "response": r} for k, r in zip(keys, RESPONSES)],
                    env, umask=0o027)
    assert stat.S_IMODE(d.stat().st_mode) == 0o750
    for key, response in zip(keys, RESPONSES):
        path = d / name_rule(key)
        expected = json.dumps({"key": key, "response": response}, indent=2, sort_keys=True, ensure_ascii=False)
        assert path.read_bytes() == expected.encode()
        assert stat.S_IMODE(path.stat().st_mode) == 0o640
    # Nothing but the entries: no temporary file is left behind.
    assert sorted(p.name for p in d.iterdir()) == sorted(name_rule(k) for k in keys)


# (file content for key "k", expected lookup answer or None for a miss)
READ_FORMS = [
    ('{"response": [1, 2], "extra": {"x": 1}, "key": "k"}', [1, 2]),
    ('["k", {"a": null}]', {"a": None}),
    (' \t\r\n{"key": "k", "response": "v"}\n\t \r', "v"),
    ('{"key": "k", "response": null}', None),  # a stored null reads back as null: checked below by "hit"
    ('{"key": "k"}', None),
    ('{"key": 1, "response": 2}', None),
    ('{"key": "k", "response": 2} x', None),
    ('{"key": "k", "response": 2}{}', None),
    (b'{"key": "k", "response": "\xff"}', None),
    ('["k", 1, 2]', None),
    ('["k"]', None),
    ('"k"', None),
    ("", None),
    # Another key stored under the same file name never answers for this one.
    ('{"key": "k ", "response": 2}', None),
    ('{"key": "K", "response": 2}', None),
]


def test_read_forms(tmp_path, env):
    requests = []
    for i, (content, _) in enumerate(READ_FORMS):
        d = tmp_path / f"c{i}"
        d.mkdir()
        (d / "k.json").write_bytes(content if isinstance(content, bytes) else content.encode())
        requests.append({"op": "lookup", "dir": str(d), "key": "k"})
    answers = run_query_probe(requests, env)
    hits = [a["hit"] for a in answers]
    assert hits == [True, True, True, True] + [False] * (len(READ_FORMS) - 4)
    assert [a["ok"] for a in answers] == [expected for _, expected in READ_FORMS]


def test_keys_sharing_a_file_name_never_answer_for_each_other(tmp_path, env):
    d = str(tmp_path)
    answers = run_query_probe([
        {"op": "store", "dir": d, "key": "sbdb|2019 AB", "response": {"orbit": "space"}},
        {"op": "lookup", "dir": d, "key": "sbdb|2019_AB"},
        {"op": "store", "dir": d, "key": "sbdb|2019_AB", "response": {"orbit": "underscore"}},
        {"op": "lookup", "dir": d, "key": "sbdb|2019_AB"},
        {"op": "lookup", "dir": d, "key": "sbdb|2019 AB"},
        {"op": "store", "dir": d, "key": LONG_KEY, "response": [LONG_KEY]},
        {"op": "lookup", "dir": d, "key": LONG_KEY},
        {"op": "lookup", "dir": d, "key": LONG_KEY[:-1] + "1"},
    ], env)
    assert [a.get("hit") for a in answers] == [None, False, None, True, False, None, True, False]
    assert answers[3]["ok"] == {"orbit": "underscore"}
    assert answers[6]["ok"] == [LONG_KEY]
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["sbdb_2019_AB.json", name_rule(LONG_KEY)])


@pytest.fixture
def archive():
    server = LocalArchive()
    server.routes["/sbdb.api"] = Route(b'{"object": {"fullname": "433 Eros"}}')
    yield server
    server.close()


def fetch(d: str | None, key: str = "sbdb|433") -> dict:
    return {"op": "fetch", "dir": d, "key": key, "server": "small_body", "path": "/sbdb.api",
            "params": [["sstr", "433"]]}


def requests_made(archive: LocalArchive) -> int:
    return len(archive.take_log())


def test_directory_cases(tmp_path, archive, env):
    transport = {"op": "transport", "base": archive.base, "loopback": True}
    work = tmp_path / "work"
    work.mkdir()
    seeded = {"key": "sbdb|433", "response": "seeded"}
    (work / "sbdb_433.json").write_text(json.dumps(seeded))

    # No directory: nothing read (the seeded entry in the working directory is
    # not taken) and nothing created or written.
    answers = run_query_probe([transport, fetch(None), fetch(None)], env, cwd=str(work))
    assert [a["from"] for a in answers[1:]] == ["network", "network"]
    assert requests_made(archive) == 2
    assert sorted(p.name for p in work.iterdir()) == ["sbdb_433.json"]

    # The empty text is the working directory.
    answers = run_query_probe([transport, fetch("")], env, cwd=str(work))
    assert answers[1] == {"ok": "seeded", "from": "cache"}
    assert requests_made(archive) == 0

    # An absent nested directory is created; the second call answers from it.
    nested = tmp_path / "a" / "b" / "c"
    answers = run_query_probe([transport, fetch(str(nested)), fetch(str(nested))], env, umask=0o022)
    assert [a["from"] for a in answers[1:]] == ["network", "cache"]
    assert answers[1]["ok"] == answers[2]["ok"] == {"object": {"fullname": "433 Eros"}}
    assert requests_made(archive) == 1
    assert [stat.S_IMODE(p.stat().st_mode) for p in (tmp_path / "a", nested)] == [0o755, 0o755]

    # A file where the directory should be: every call goes to the network, silently.
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    answers = run_query_probe([transport, fetch(str(blocker)), fetch(str(blocker / "sub"))], env)
    assert [a.get("from") for a in answers[1:]] == ["network", "network"]
    assert requests_made(archive) == 2
    assert blocker.read_text() == "not a directory"


def test_max_age_counts_from_the_file_time(tmp_path, env):
    path = tmp_path / "k.json"
    path.write_text('{"key": "k", "response": 7}')
    now = time.time()
    answers = []
    for mtime, max_age in [(now + 3600, 0.0), (now - 3600, 60.0), (now - 3600, 7200.0)]:
        os.utime(path, (mtime, mtime))
        [a] = run_query_probe([{"op": "lookup", "dir": str(tmp_path), "key": "k", "max_age_s": max_age}], env)
        answers.append(a["hit"])
    # A time in the future is age zero; an older entry than allowed is a miss.
    assert answers == [True, False, True]
