"""Dense encounter sampling on DE421 at tier 2 (through `propagation_probe`).

Every encounter row, plus the barycentric state of its origin from CSPICE
(spiceypy `spkezr`), is compared with a direct propagation of its orbit to
the row's epoch: the Earth pass of test_propagation.py (4e-4 AU at 5e-3
AU/day) with dense output and origin switching on, alone and in a batch with
an orbit that passes Mars half a year later, and on second-order jets each
row's STM with that of a first-order run to the row's epoch. The two runs
step differently (the direct one ends its steps at the rows' epochs), which
alone moves the states by about 1e-12 AU.
"""

from __future__ import annotations

import numpy as np
import pytest

from first_order_probe import propagate as propagate_detailed
from first_order_probe import request
from references import DE421_GM_SUN, de421_path, run_probe, write_text_pck
from test_propagation import ENCOUNTER, earth_pass_start, jpl_barycentric, parse

AU_KM = 149597870.7
MARS_PASS = ENCOUNTER + 180.0
P_SMALL = np.diag([1e-14] * 3 + [1e-18] * 3)


@pytest.fixture(scope="module")
def files(tmp_path_factory) -> str:
    tpc = write_text_pck(tmp_path_factory.mktemp("gm") / "gm.tpc", sun_gm=DE421_GM_SUN)
    return f"spk={de421_path()} tpc={tpc}"


@pytest.fixture(scope="module")
def spice():
    sp = pytest.importorskip("spiceypy")
    sp.furnsh(str(de421_path()))
    yield sp
    sp.unload(str(de421_path()))


def origin_state(sp, naif: int, mjd: float) -> np.ndarray:
    """The barycentric state of a row's origin, ecliptic of J2000, AU and AU/day."""
    if naif == 0:
        return np.zeros(6)
    s = np.array(sp.spkezr(str(naif), (mjd - 51544.5) * 86400.0, "ECLIPJ2000", "NONE", "0")[0])
    return np.concatenate([s[:3] / AU_KM, s[3:] / AU_KM * 86400.0])


def parse_encounters(tail: str) -> list[dict]:
    w, h = tail.split(), float.fromhex
    i, out = 1, []
    for _ in range(int(w[0])):
        orbit_id, origin, n = w[i], int(w[i + 1]), int(w[i + 2])
        i += 3
        rows = []
        for _ in range(n):
            rows.append((h(w[i]), np.array([h(x) for x in w[i + 1:i + 7]])))
            i += 7
        k = int(w[i])
        i += 1
        tables = []
        for _ in range(k):
            tables.append((h(w[i]), np.array([h(x) for x in w[i + 1:i + 37]]).reshape(6, 6)))
            i += 37
        out.append({"id": orbit_id, "origin": origin, "rows": rows, "tables": tables})
    assert i == len(w)
    return out


def run(files: str, orbits: list[dict], epochs, extra: str = "") -> tuple[dict, list[dict]]:
    line = run_probe("propagation_probe", [request(files, orbits, epochs, extra + " encounters=1")], timeout=600)[0]
    head, _, tail = line.partition(" encounters ")
    return parse(head), parse_encounters(tail)


def mars_pass_start(files) -> np.ndarray:
    """Barycentric, three days before a pass 3e-4 AU from Mars at 4e-3 AU/day."""
    mars = jpl_barycentric(4, MARS_PASS)
    radial = mars[:3] / np.linalg.norm(mars[:3])
    across = np.cross(radial, [0.3, 0.4, 0.866])
    across /= np.linalg.norm(across)
    at_pass = mars + np.concatenate([3e-4 * radial, 4e-3 * across])
    out = parse(run_probe("propagation_probe", [request(files, [{"id": "M", "state": at_pass, "mjd": MARS_PASS}],
                                                        [MARS_PASS - 3.0])])[0])
    return out["rows"][0]["state"]


@pytest.fixture(scope="module")
def orbits(files) -> dict:
    # A day before the Earth pass, so that the zone is entered near the Earth
    # and the walk's steps are short.
    start = parse(run_probe("propagation_probe", [
        request(files, [{"id": "E", "state": earth_pass_start(files), "mjd": ENCOUNTER - 30.0}],
                [ENCOUNTER - 1.0])])[0])["rows"][0]["state"]
    return {"E": {"id": "E", "state": start, "mjd": ENCOUNTER - 1.0, "cov": P_SMALL},
            "M": {"id": "M", "state": mars_pass_start(files), "mjd": MARS_PASS - 3.0, "cov": P_SMALL}}


def worst_against_direct(files, sp, orbit: dict, encounters: list[dict]) -> tuple[float, float]:
    """The largest position and velocity differences of the orbit's rows from
    its own direct propagation to their epochs."""
    epochs = sorted({t for e in encounters if e["id"] == orbit["id"] for t, _ in e["rows"]})
    direct = parse(run_probe("propagation_probe", [request(files, [orbit], epochs)], timeout=600)[0])
    at = {r["t"]: r["state"] for r in direct["rows"]}
    worst = np.zeros(2)
    for e in encounters:
        if e["id"] != orbit["id"]:
            continue
        for t, s in e["rows"]:
            d = s + origin_state(sp, e["origin"], t) - at[t]
            worst = np.maximum(worst, [np.abs(d[:3]).max(), np.abs(d[3:]).max()])
    return float(worst[0]), float(worst[1])


@pytest.mark.parametrize("method", ["", "method=1"], ids=["first-order", "second-order"])
def test_rows_are_the_orbits_own_states(files, spice, orbits, method):
    orbit = orbits["E"]
    out, encounters = run(files, [orbit], [ENCOUNTER + 10.0], f"{method} dense=1")
    # The pass inside the Earth's zone: one window walked about the Earth, its
    # rows in time order and the approach itself among them.
    assert [(e["id"], e["origin"]) for e in encounters] == [("E", 399)]
    rows = encounters[0]["rows"]
    times = [t for t, _ in rows]
    assert times == sorted(times) and len(rows) > 20
    t_ca = next(t for body, t, _ in out["cas"] if body == 399)
    assert t_ca in times
    closest = min(np.linalg.norm(s[:3]) for _, s in rows)
    assert 3.9e-4 < closest < 4.1e-4
    dp, dv = worst_against_direct(files, spice, orbit, encounters)
    print(f"encounter rows against direct propagation: {dp:.2e} AU, {dv:.2e} AU/day")
    assert dp < 1e-9 and dv < 1e-9


def test_second_order_rows_carry_the_first_order_stm(files, orbits):
    orbit = orbits["E"]
    _, encounters = run(files, [orbit], [ENCOUNTER + 10.0], "method=1 dense=1")
    tables = encounters[0]["tables"]
    assert [t for t, _ in tables] == [t for t, _ in encounters[0]["rows"]]
    epochs = [t for t, _ in tables]
    direct = propagate_detailed(files, [orbit], epochs)["rows"]
    stm_at = {r["t"]: r["stm"] for r in direct}
    worst = max(np.linalg.norm(stm - stm_at[t]) / np.linalg.norm(stm_at[t]) for t, stm in tables)
    print(f"encounter STMs against first-order runs: {worst:.2e} relative")
    assert worst < 1e-6


def test_two_orbits_are_each_sampled_on_their_own_trajectory(files, spice, orbits):
    batch = [orbits["E"], orbits["M"]]
    out, encounters = run(files, batch, [ENCOUNTER + 10.0, MARS_PASS + 3.0], "method=1 dense=1")
    bodies = {(e["id"], e["origin"]) for e in encounters}
    assert ("E", 399) in bodies and ("M", 4) in bodies, bodies
    for orbit in batch:
        dp, dv = worst_against_direct(files, spice, orbit, encounters)
        print(f"orbit {orbit['id']}: {dp:.2e} AU, {dv:.2e} AU/day")
        assert dp < 1e-9 and dv < 1e-9
    # The Mars pass is as close as it was made.
    closest = min(np.linalg.norm(s[:3]) for e in encounters if e["origin"] == 4 for _, s in e["rows"])
    assert 2.9e-4 < closest < 3.1e-4


def test_nothing_without_dense_output(files, orbits):
    _, encounters = run(files, [orbits["E"]], [ENCOUNTER + 10.0], "method=1")
    assert encounters == []
