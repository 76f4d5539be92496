"""The catalogue queries' transport against a local server on 127.0.0.1.

Parameters arrive in order and decode to what was sent, a GET carries its JSON
body, and every failure gives its exact text and case (`Http` or `Json`):
error statuses, bodies that are not JSON or are cut off, a closed port, a
stalled server, the total limit, a redirect to plain HTTP, plain HTTP without
the loopback opt-in. The probe's proxy variables point at a proxy_recorder that
refuses everything, so a request that escapes the local server fails here;
it must see nothing.
"""

from __future__ import annotations

import json
import re
import socket
import time
from urllib.parse import parse_qsl, quote

import pytest

from local_archive import LocalArchive, Route, query_env, run_query_probe


@pytest.fixture
def archive():
    server = LocalArchive()
    yield server
    server.close()


def transport(archive: LocalArchive, **limits) -> dict:
    return {"op": "transport", "base": archive.base, "loopback": True, "connect_s": 5, **limits}


def get(path: str, params=(), server: str = "horizons", **extra) -> dict:
    return {"op": "get", "server": server, "path": path, "params": [list(p) for p in params], **extra}


VALUES = ["'433'", "'1,3,9,19,20,21,23,24'", "2019 AB", "a+b", "x&y=z#w", "100%", "Ōumuamua", ""]


def test_parameters_arrive_in_order_and_decode_to_what_was_sent(archive, proxy_recorder):
    archive.routes["/api/horizons.api"] = Route(b'{"result": "x"}')
    params = [(f"p{i}", v) for i, v in enumerate(VALUES)] + [("name with space&=", "v")]
    answers = run_query_probe([transport(archive), get("/api/horizons.api", params)], query_env(proxy_recorder))
    assert answers[1] == {"ok": {"result": "x"}}
    [req] = archive.take_log()
    assert (req.method, req.path) == ("GET", "/api/horizons.api")
    assert parse_qsl(req.query, keep_blank_values=True, strict_parsing=True) == params
    # Only the unreserved bytes stay as they are: a space is never "+", a "+" never literal.
    assert req.query == "&".join(f"{quote(n, safe='')}={quote(v, safe='')}" for n, v in params)
    assert "2019%20AB" in req.query and "a%2Bb" in req.query


def test_each_server_has_its_own_base_and_no_parameters_means_no_query(archive, proxy_recorder):
    for path in ("/h", "/s", "/m"):
        archive.routes[path] = Route(b"[1]")
    answers = run_query_probe([transport(archive), get("/h", server="horizons"), get("/s", server="small_body"),
                               get("/m", server="mpc")], query_env(proxy_recorder))
    assert [a["ok"] for a in answers[1:]] == [[1], [1], [1]]
    assert [(r.path, r.query) for r in archive.take_log()] == [("/h", ""), ("/s", ""), ("/m", "")]
    assert [p for _, p in archive.take_requests()] == ["/h", "/s", "/m"]


def test_a_get_carries_its_json_body_byte_for_byte(archive, proxy_recorder):
    archive.routes["/api/get-obs"] = Route(b'[{"ADES_DF": []}]')
    body = json.dumps({"desigs": ['2019 "AB"\\ Ōu'], "output_format": ["ADES_DF"]}, separators=(",", ":"),
                      ensure_ascii=False)
    answers = run_query_probe([transport(archive), get("/api/get-obs", server="mpc", body=body)],
                              query_env(proxy_recorder))
    assert answers[1] == {"ok": [{"ADES_DF": []}]}
    [req] = archive.take_log()
    assert (req.method, req.query, req.body) == ("GET", "", body.encode())
    assert req.headers["content-type"] == "application/json"
    assert "expect" not in req.headers


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# (route, limits for the transport, case, exact text or pattern)
FAILURES = [
    ("404", Route(b"gone", status=404), {}, "Http", "HTTP error: http status: 404"),
    ("429", Route(b"slow down", status=429), {}, "Http", "HTTP error: http status: 429"),
    ("500", Route(b"{}", status=500), {}, "Http", "HTTP error: http status: 500"),
    ("503", Route(b"", status=503), {}, "Http", "HTTP error: http status: 503"),
    # The decoder's own text with the line and column it names.
    ("html", Route(b"<html>"), {}, "Json",
     "JSON error: syntax error while parsing value - invalid literal; last read: '<' at line 1 column 1"),
    ("trailing", Route(b'{"a": 1,\n  "b": 2}\n  x'), {}, "Json",
     "JSON error: syntax error while parsing value - invalid literal; last read: '2}<U+000A>  x'; "
     "expected end of input at line 3 column 3"),
    ("empty", Route(b""), {}, "Json",
     "JSON error: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal "
     "at line 1 column 1"),
    # Broken off after the headers, not by a time limit: the body is a broken JSON text.
    ("cut", Route(b'{"rows": "' + b"x" * 2000 + b'"}', cut_after=1006), {}, "Json",
     "JSON error: transfer closed with 1006 bytes remaining to read"),
    # A stall after the headers under the low-speed limit is the transport's failure.
    ("stall", Route(b"[]" * 100, stall=30), {"low_speed": 1000, "window_s": 2}, "Http",
     r"HTTP error: Operation too slow\. Less than 1000 bytes/sec transferred the last 2 seconds"),
]


@pytest.mark.parametrize("name,route,limits,case,text", FAILURES, ids=[f[0] for f in FAILURES])
def test_failures_give_their_case_and_exact_text(archive, proxy_recorder, name, route, limits, case, text):
    archive.routes["/" + name] = route
    start = time.monotonic()
    [_, answer] = run_query_probe([transport(archive, **limits), get("/" + name)], query_env(proxy_recorder))
    assert answer["variant"] == case
    assert re.fullmatch(text, answer["err"]) if name == "stall" else answer["err"] == text
    assert time.monotonic() - start < 5
    assert [r.path for r in archive.take_log()] == ["/" + name]


def test_the_total_limit_ends_a_call_whose_answer_is_held(archive, proxy_recorder):
    archive.routes["/held"] = Route(b'{"result": ""}', hold=3)
    start = time.monotonic()
    answers = run_query_probe([transport(archive, vectors_limit_s=1), get("/held", vectors=True)],
                              query_env(proxy_recorder))
    elapsed = time.monotonic() - start
    assert answers[1]["variant"] == "Http"
    assert re.fullmatch(r"HTTP error: Operation timed out after 1\d{3} milliseconds with 0 bytes received",
                        answers[1]["err"])
    assert elapsed < 2.5
    # Without the state-vector query's limit the same answer arrives.
    answers = run_query_probe([transport(archive), get("/held")], query_env(proxy_recorder))
    assert answers[1] == {"ok": {"result": ""}}


def test_refused_connections_and_plain_http(archive, proxy_recorder):
    archive.routes["/to-http"] = Route(status=302, headers={"Location": archive.url("/file")})
    archive.routes["/file"] = Route(b"[]")
    port = closed_port()
    answers = run_query_probe([
        {"op": "transport", "base": f"http://127.0.0.1:{port}", "loopback": True},
        get("/x"),
        transport(archive),
        get("/to-http"),
        {"op": "transport", "base": archive.base, "loopback": False},
        get("/file"),
    ], query_env(proxy_recorder))
    assert answers[1]["variant"] == "Http"
    assert re.fullmatch(rf"HTTP error: Failed to connect to 127\.0\.0\.1 port {port} after \d+ ms: "
                        r"(Couldn't|Could not) connect to server", answers[1]["err"])
    # A redirect to plain HTTP is refused even with the loopback opt-in.
    assert answers[3]["variant"] == "Http" and answers[3]["err"].startswith("HTTP error: ")
    assert "http" in answers[3]["err"].lower() and "status" not in answers[3]["err"]
    # Without the opt-in no request is made at all.
    assert answers[5]["variant"] == "Http" and 'Protocol "http" not supported' in answers[5]["err"]
    assert [r.path for r in archive.take_log()] == ["/to-http"]


def test_real_hosts_are_reached_only_through_the_proxy(proxy_recorder):
    # The default transport names the services' HTTPS servers: here the proxy_recorder
    # stands in their place, so the attempt is seen and refused.
    [answer] = run_query_probe([get("/sbdb.api", [("sstr", "433")], server="small_body")], query_env(proxy_recorder))
    assert answer["variant"] == "Http"
    [target] = proxy_recorder.take()
    assert target.endswith(":443") and not target.startswith("127.")
