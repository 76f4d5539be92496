"""Requests to `propagation_probe` for the first-order runs, with the detailed
answer: row covariances and sensitivities, diagnostics, impact and capture
records, the dense output's covariance."""

from __future__ import annotations

import numpy as np

from references import run_probe
from test_propagation import fx, parse, vec


def request(files: str, orbits: list[dict], epochs, extra: str = "") -> str:
    words = [f"propagate {files} tier=2 frame=1 epochs={vec(epochs)} orbits={len(orbits)}"]
    for i, o in enumerate(orbits):
        words.append(f"o{i}={o['id']},{o.get('origin', 0)},{o.get('repr', 0)},1,{fx(o['mjd'])},{vec(o['state'])}")
        if o.get("cov") is not None:
            words.append(f"cov{i}={vec(np.asarray(o['cov']).ravel())}")
        if o.get("ng") is not None:
            words.append(f"ng{i}={vec(o['ng'])}")
        if o.get("ngcov") is not None:
            words.append(f"ngcov{i}={vec(np.asarray(o['ngcov']).ravel())}")
        if o.get("thrust"):
            words.append(f"thrust{i}=" + ";".join(vec(arc) for arc in o["thrust"]))
    return " ".join(words) + (" " + extra if extra else "")


def parse_detail(words: list[str]) -> dict:
    i = 0
    h = float.fromhex

    def take(n):
        nonlocal i
        out = np.array([h(x) for x in words[i:i + n]])
        i += n
        return out

    rows = []
    while words[i] != "diag":
        flag = int(words[i]); i += 1
        cov = take(36).reshape(6, 6) if flag else None
        stm = take(36).reshape(6, 6)
        n = int(words[i]); i += 1
        wide = take(90).reshape(6, 15) if n else None
        rows.append({"cov": cov, "stm": stm, "n": n, "wide": wide})
    i += 1
    diag = []
    n = int(words[i]); i += 1
    for _ in range(n):
        diag.append(tuple(take(3)))
    assert words[i] == "impacts"; i += 1
    n = int(words[i]); i += 1
    impacts = []
    for _ in range(n):
        body = int(words[i]); i += 1
        impacts.append((body, *take(5)))
    assert words[i] == "keyholes"; i += 1
    n = int(words[i]); i += 1
    keyholes = []
    for _ in range(n):
        keyholes.append((h(words[i]), int(words[i + 1])))
        i += 2
    assert words[i] == "captures"; i += 1
    n = int(words[i]); i += 1
    captures = []
    for _ in range(n):
        kind = int(words[i]); i += 1
        captures.append((kind, *take(2)))
    assert words[i] == "densecov"; i += 1
    n = int(words[i]); i += 1
    densecov = []
    for _ in range(n):
        t = h(words[i]); flag = int(words[i + 1]); i += 2
        densecov.append((t, take(36).reshape(6, 6) if flag else None))
    assert words[i] == "threshold"; i += 1
    n = int(words[i]); i += 1
    thresholds = []
    for _ in range(n):
        kind = int(words[i]); i += 1
        thresholds.append((kind, *take(2)))
    assert words[i] == "p0"; i += 1
    flag = int(words[i]); i += 1
    p0 = take(36).reshape(6, 6) if flag else None
    assert words[i] == "tensors"; i += 1
    n = int(words[i]); i += 1
    for row in rows[:n]:
        mask = int(words[i]); i += 1
        row["stt"] = take(216).reshape(6, 6, 6) if mask & 1 else None
        row["stt_wide"] = take(486).reshape(6, 9, 9) if mask & 2 else None
        row["stt3"] = take(1296).reshape(6, 6, 6, 6) if mask & 4 else None
        row["stt3_wide"] = take(4374).reshape(6, 9, 9, 9) if mask & 8 else None
    assert words[i] == "agm"; i += 1
    n = int(words[i]); i += 1
    agm = []
    for _ in range(n):
        body = int(words[i]); i += 1
        agm.append((body, *take(4)))
    assert words[i] == "kinds"; i += 1
    n = int(words[i]); i += 1
    kinds = [int(x) for x in words[i:i + n]]
    i += n
    assert words[i] == "mixtures"
    mixtures = int(words[i + 1])
    assert words[i + 2] == "bifurcations"
    bifurcations = int(words[i + 3])
    i += 4
    bifurcation_records = []  # (body, t, label, Hessian determinant, condition ratio)
    for _ in range(bifurcations):
        body, t, label = int(words[i]), h(words[i + 1]), words[i + 2]
        i += 3
        bifurcation_records.append((body, t, label, *take(2)))
    assert words[i] == "nonlinear"; i += 1
    n = int(words[i]); i += 1
    nonlinear = []
    for _ in range(n):
        nonlinear.append(tuple(take(2)))
    assert words[i] == "lookups"; i += 1
    n = int(words[i]); i += 1
    lookups = []  # (resolved kind, status, origin NAIF id, frame, covariance) of orbit 0's epochs
    for _ in range(n):
        kind, status = int(words[i]), int(words[i + 1]); i += 2
        if status == 0:
            origin, frame = int(words[i]), int(words[i + 1]); i += 2
            lookups.append((kind, 0, origin, frame, take(36).reshape(6, 6)))
        else:
            lookups.append((kind, status, None, None, None))
    return {"rows": rows, "diag": diag, "impacts": impacts, "keyholes": keyholes, "captures": captures,
            "densecov": densecov, "thresholds": thresholds, "p0": p0, "agm": agm, "kinds": kinds,
            "mixtures": mixtures, "bifurcations": bifurcations,
            "bifurcation_records": bifurcation_records, "nonlinear": nonlinear, "lookups": lookups}


def answer(line: str) -> dict:
    assert not line.startswith("error"), line
    head, _, tail = line.partition(" detail ")
    out = parse(head)
    if tail:
        out["detail"] = parse_detail(tail.split())
        for row, d in zip(out["rows"], out["detail"]["rows"]):
            row.update(d)
    return out


def propagate(files: str, orbits: list[dict], epochs, extra: str = "") -> dict:
    return answer(run_probe("propagation_probe", [request(files, orbits, epochs, extra + " detail=1")],
                            timeout=600)[0])


def propagate_raw(files: str, orbits: list[dict], epochs, extra: str = "") -> str:
    return run_probe("propagation_probe", [request(files, orbits, epochs, extra)], timeout=600)[0]
