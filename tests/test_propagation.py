"""Propagation through `propagate` on DE421 (through `propagation_probe`), plain numbers.

- The target split, answered in forward-then-backward order, and its rows
  against the integration driver run directly (`driver_probe`, same settings).
- The same orbit given barycentric, heliocentric and as Keplerian elements about
  the Sun: every input is re-centred on the barycentre before the integration.
- An orbit sitting on the Earth is answered from the ephemeris.
- Events on the plain path: a close Earth pass and an Earth impactor with a stop
  condition; the kept dense output under a small budget.
- Batches: per-orbit results independent of the batch and of the thread count.
"""

from __future__ import annotations

import math

import numpy as np
import pytest

from references import DE421_GM_SUN, de421_path, run_probe, write_text_pck

AU_KM = 149597870.7
T0 = 55000.0
GM_SUN = DE421_GM_SUN * 86400.0**2 / AU_KM**3
NAN = float("nan")

# Event kinds by index.
PERIAPSIS, IMPACT, CLOSE_APPROACH_START, CLOSE_APPROACH_END = 2, 5, 0, 1


def fx(x: float) -> str:
    return float(x).hex()


def vec(values) -> str:
    return ",".join(fx(v) for v in values)


@pytest.fixture(scope="module")
def files(tmp_path_factory) -> str:
    tpc = write_text_pck(tmp_path_factory.mktemp("gm") / "gm.tpc", sun_gm=DE421_GM_SUN)
    return f"spk={de421_path()} tpc={tpc}"


def jpl_barycentric(body: int, mjd: float) -> np.ndarray:
    from jplephem.spk import SPK

    with SPK.open(str(de421_path())) as kernel:
        chain = [(0, 3), (3, body)] if body in (399, 301) else [(0, body)]
        p, v = np.zeros(3), np.zeros(3)
        for center, target in chain:
            # The date in two parts: as one double the Julian date keeps only
            # 4e-5 s, a metre of the Earth's orbit.
            dp, dv = kernel[center, target].compute_and_differentiate(2400000.5, mjd)
            p, v = p + dp, v + dv / 86400.0
    # ICRF to the ecliptic of J2000.
    eps = math.radians(84381.448 / 3600.0)
    rot = np.array([[1, 0, 0], [0, math.cos(eps), math.sin(eps)], [0, -math.sin(eps), math.cos(eps)]])
    return np.concatenate([rot @ p, rot @ v * 86400.0]) / AU_KM


def apollo_elements():
    """a 1.3 AU, e 0.35, i 8 deg, node 40 deg, perihelion 120 deg, mean anomaly 1 rad."""
    return [1.3, 0.35, math.radians(8.0), math.radians(40.0), math.radians(120.0), 1.0]


def heliocentric(elements) -> np.ndarray:
    a, e, inc, node, peri, mean = elements
    ecc = mean
    for _ in range(50):
        ecc -= (ecc - e * math.sin(ecc) - mean) / (1.0 - e * math.cos(ecc))
    x, y = a * (math.cos(ecc) - e), a * math.sqrt(1 - e * e) * math.sin(ecc)
    rate = math.sqrt(GM_SUN / a**3) / (1.0 - e * math.cos(ecc))
    vx, vy = -a * math.sin(ecc) * rate, a * math.sqrt(1 - e * e) * math.cos(ecc) * rate

    def rotate(u, w):
        cw, sw, ci, si, cn, sn = (math.cos(peri), math.sin(peri), math.cos(inc), math.sin(inc), math.cos(node),
                                  math.sin(node))
        px, py = cw * u - sw * w, sw * u + cw * w
        return [cn * px - sn * ci * py, sn * px + cn * ci * py, si * py]

    return np.array(rotate(x, y) + rotate(vx, vy))


def apollo_barycentric() -> np.ndarray:
    return heliocentric(apollo_elements()) + jpl_barycentric(10, T0)


def orbit(name: str, state, origin: int = 0, representation: int = 0, mjd: float = T0, ng=None) -> dict:
    return {"id": name, "state": list(state), "origin": origin, "repr": representation, "mjd": mjd, "ng": ng}


def request(files: str, orbits: list[dict], epochs, extra: str = "") -> str:
    words = [f"propagate {files} tier=2 frame=1 epochs={vec(epochs)} orbits={len(orbits)}"]
    for i, o in enumerate(orbits):
        words.append(f"o{i}={o['id']},{o['origin']},{o['repr']},1,{fx(o['mjd'])},{vec(o['state'])}")
        if o["ng"] is not None:
            words.append(f"ng{i}={vec(o['ng'])}")
    return " ".join(words) + (" " + extra if extra else "")


def parse(line: str) -> dict:
    assert not line.startswith("error"), line
    w = line.split()
    i = 1
    n = int(w[i]); i += 1
    rows = []
    for _ in range(n):
        rows.append({"id": w[i], "t": float.fromhex(w[i + 1]),
                     "state": np.array([float.fromhex(x) for x in w[i + 2:i + 8]]),
                     "origin": int(w[i + 8]), "frame": int(w[i + 9])})
        i += 10
    assert w[i] == "events"; i += 1
    events = []
    k = int(w[i]); i += 1
    for _ in range(k):
        events.append((int(w[i]), float.fromhex(w[i + 1]), int(w[i + 2])))
        i += 3
    assert w[i] == "cas"; i += 1
    m = int(w[i]); i += 1
    cas = []
    for _ in range(m):
        cas.append((int(w[i]), float.fromhex(w[i + 1]), float.fromhex(w[i + 2])))
        i += 3
    assert w[i] == "stop"; i += 1
    stop = None
    if w[i] == "none":
        i += 1
    else:
        stop = (int(w[i]), float.fromhex(w[i + 1]))
        i += 2
    assert w[i] == "tables"; i += 1
    tables = int(w[i]); i += 1
    assert w[i] == "diagnostics"; i += 1
    diagnostics = int(w[i]); i += 1
    assert w[i] == "dense"; i += 1
    dense = int(w[i]); i += 1
    assert w[i] == "samples"; i += 1
    samples = []
    while i < len(w):
        samples.append((float.fromhex(w[i]), np.array([float.fromhex(x) for x in w[i + 1:i + 7]])))
        i += 7
    return {"rows": rows, "events": events, "cas": cas, "stop": stop, "tables": tables, "diagnostics": diagnostics,
            "dense": dense, "samples": samples}


def propagate(files: str, orbits: list[dict], epochs, extra: str = "") -> dict:
    return parse(run_probe("propagation_probe", [request(files, orbits, epochs, extra)], timeout=300)[0])


def driver(files: str, state, t0: float, t1: float) -> np.ndarray:
    line = run_probe("driver_probe", [f"run {files} tier=2 frame=1 mjd={fx(t0)} end={fx(t1)} r={vec(state[:3])} "
                                      f"v={vec(state[3:])} switching=0.2"])[0]
    assert not line.startswith("error"), line
    return np.array([float.fromhex(x) for x in line.split()[1:7]])


# ---------------------------------------------------------------- targets

def test_target_split_and_rows(files):
    start = apollo_barycentric()
    offsets = [5, 3, 9, 1, -2, -4, NAN, 0]
    out = propagate(files, [orbit("A", start)], [T0 + d for d in offsets])
    assert [r["t"] - T0 for r in out["rows"]] == [0, 1, 3, 5, 9, -2, -4]
    assert all(r["origin"] == 0 and r["frame"] == 1 and r["id"] == "A" for r in out["rows"])
    # The row at the initial epoch is the initial state itself.
    assert np.array_equal(out["rows"][0]["state"], start)

    # A run over both sides equals the two one-sided runs (the backward leg starts again).
    both = propagate(files, [orbit("A", start)], [T0 + 30.0, T0 - 30.0])
    ahead = propagate(files, [orbit("A", start)], [T0 + 30.0])
    behind = propagate(files, [orbit("A", start)], [T0 - 30.0])
    assert np.array_equal(both["rows"][0]["state"], ahead["rows"][0]["state"])
    assert np.array_equal(both["rows"][1]["state"], behind["rows"][0]["state"])

    assert propagate(files, [orbit("A", start)], [NAN, NAN])["rows"] == []


def test_rows_against_the_driver(files):
    start = apollo_barycentric()
    end = T0 + 3652.5
    row = propagate(files, [orbit("A", start)], [end])["rows"][0]
    assert np.array_equal(row["state"], driver(files, start, T0, end))

    monthly = [T0 + 30.0 * k for k in range(1, 13)]
    together = propagate(files, [orbit("A", start)], monthly)["rows"]
    alone = [propagate(files, [orbit("A", start)], [t])["rows"][0] for t in monthly]
    worst = max(np.linalg.norm(a["state"][:3] - b["state"][:3]) for a, b in zip(together, alone))
    print(f"monthly rows against single-target runs: {worst:.2e} AU")
    assert worst < 1e-10


def test_every_input_is_recentred_on_the_barycentre(files):
    elements = apollo_elements()
    epochs = [T0 + 365.25 * k for k in (1, 5, 10)]
    runs = [
        propagate(files, [orbit("A", apollo_barycentric())], epochs),
        propagate(files, [orbit("A", heliocentric(elements), origin=10)], epochs),
        propagate(files, [orbit("A", elements, origin=10, representation=1)], epochs),
    ]
    for run in runs:
        assert all(r["origin"] == 0 and r["frame"] == 1 for r in run["rows"])
    worst = max(np.linalg.norm(a["state"][:3] - b["state"][:3])
                for run in runs[1:] for a, b in zip(runs[0]["rows"], run["rows"]))
    print(f"heliocentric and Keplerian inputs against the barycentric one over 10 years: {worst:.2e} AU")
    assert worst < 1e-11


# ---------------------------------------------------------------- ephemeris overlap

def test_a_start_on_the_earths_own_state_hits_the_earth(files):
    """The Earth's own state, and states within 1000 km and 0.1 km/s of it
    (the ephemeris-overlap thresholds, 6.685e-6 AU and 5.775e-5 AU/day), lie
    inside the Earth: each is an object that hit the Earth at its epoch, not
    the Earth answered from its ephemeris. Its rows, forward and backward,
    rest where it started, carried with the Earth's centre (this context
    holds no orientation data). Excluding perturbers changes nothing."""
    earth = jpl_barycentric(399, T0)
    epochs = [T0 + 100.0, T0 - 20.0, NAN, T0 + 3.0]
    dr, dv = np.array([1, 0, 0, 0, 0, 0.0]), np.array([0, 0, 0, 0, 1, 0.0])
    for delta, extra in ((np.zeros(6), ""), (dr * 500.0 / AU_KM, ""), (dr * 6.68e-6, ""), (dv * 5.77e-5, ""),
                         (dr * 500.0 / AU_KM, "exclude=5")):
        out = propagate(files, [orbit("E", earth + delta)], epochs, extra)
        assert (IMPACT, T0, 399) in out["events"], (delta, out["events"])
        assert [r["t"] for r in out["rows"]] == [T0 + 3.0, T0 + 100.0, T0 - 20.0]
        for r in out["rows"]:
            offset_km = np.linalg.norm(r["state"][:3] - jpl_barycentric(399, r["t"])[:3]) * AU_KM
            assert offset_km == pytest.approx(np.linalg.norm(delta[:3]) * AU_KM, abs=1e-6), (delta, r)


# ---------------------------------------------------------------- events

ENCOUNTER = 58500.0


def earth_pass_start(files, distance: float = 4e-4, speed: float = 5e-3, before: float = 30.0) -> np.ndarray:
    """A barycentric state `before` days before a pass `distance` AU from the Earth at `speed`
    AU/day (velocity perpendicular to the position), integrated back from the pass about the Earth."""
    earth = jpl_barycentric(399, ENCOUNTER)
    radial = earth[:3] / np.linalg.norm(earth[:3])
    across = np.cross(radial, [0.0, 0.0, 1.0])
    across /= np.linalg.norm(across)
    across = 0.6 * across + 0.8 * np.array([0.0, 0.0, 1.0])
    across -= np.dot(across, radial) * radial
    across /= np.linalg.norm(across)
    at_pass = earth + np.concatenate([distance * radial, speed * across])
    rows = propagate(files, [orbit("P", at_pass, mjd=ENCOUNTER)], [ENCOUNTER - before])["rows"]
    return rows[0]["state"]


@pytest.fixture(scope="module")
def pass_start(files):
    return earth_pass_start(files)


def test_close_approach_of_an_earth_pass(files, pass_start):
    target = [ENCOUNTER + 30.0]
    out = propagate(files, [orbit("P", pass_start, mjd=ENCOUNTER - 30.0)], target)
    earth = [c for c in out["cas"] if c[0] == 399]
    assert len(earth) == 1, out["cas"]
    _, t_ca, distance = earth[0]
    print(f"Earth pass: t_ca - epoch = {(t_ca - ENCOUNTER) * 86400.0:.2e} s, distance - 4e-4 = "
          f"{distance - 4e-4:.2e} AU")
    assert abs(t_ca - ENCOUNTER) < 1e-7
    assert abs(distance - 4e-4) < 1e-10
    # Each close approach also appears once as a periapsis event of the batch.
    assert sum(1 for e in out["events"] if e[0] == PERIAPSIS and e[2] == 399) == 1

    filtered = {name: propagate(files, [orbit("P", pass_start, mjd=ENCOUNTER - 30.0)], target, extra=extra)
                for name, extra in [("empty", "filter=none"), ("moon", "filter=301")]}
    assert filtered["empty"]["cas"] == []
    assert all(c[0] == 301 for c in filtered["moon"]["cas"])
    assert not any(c[0] == 399 for c in filtered["moon"]["cas"])


def test_a_run_that_starts_inside_the_zone_opens_its_stay_there(files, pass_start):
    """The Earth pass of the test above, started once from 30 days before and
    then from the state at the pass itself, inside the Earth's zone, with a
    forward leg, a backward leg or both. Every run must show the one stay as
    one window that holds the start: a leg that begins inside opens (forward)
    or closes (backward) the stay at the start epoch, and when both legs begin
    inside the two markers at the start are dropped, leaving the entry of the
    backward leg and the exit of the forward one."""
    rows = propagate(files, [orbit("P", pass_start, mjd=ENCOUNTER - 30.0)], [ENCOUNTER])["rows"]
    at_pass = rows[0]["state"]

    def zone_markers(state, mjd, targets):
        out = propagate(files, [orbit("P", state, mjd=mjd)], targets)
        return [(e[0], e[1]) for e in out["events"] if e[0] in (CLOSE_APPROACH_START, CLOSE_APPROACH_END)
                and e[2] == 399]

    outside = zone_markers(pass_start, ENCOUNTER - 30.0, [ENCOUNTER + 30.0])
    assert [k for k, _ in outside] == [CLOSE_APPROACH_START, CLOSE_APPROACH_END], outside
    entry, leave = outside[0][1], outside[1][1]
    assert entry < ENCOUNTER < leave
    cases = [
        ("forward", [ENCOUNTER + 30.0], ENCOUNTER, leave),
        ("backward", [ENCOUNTER - 30.0], entry, ENCOUNTER),
        ("both legs", [ENCOUNTER - 30.0, ENCOUNTER + 30.0], entry, leave),
    ]
    for name, targets, want_entry, want_exit in cases:
        got = zone_markers(at_pass, ENCOUNTER, targets)
        assert [k for k, _ in got] == [CLOSE_APPROACH_START, CLOSE_APPROACH_END], (name, got)
        (_, t_entry), (_, t_exit) = got
        print(f"{name}: entry {t_entry - entry:+.3e} d, exit {t_exit - leave:+.3e} d from the outside run's")
        assert t_entry <= ENCOUNTER <= t_exit, name
        for t, want in ((t_entry, want_entry), (t_exit, want_exit)):
            if want == ENCOUNTER:  # the start marker, at the leg's start exactly
                assert t == ENCOUNTER, name
            else:
                # A crossing lies at the end of the step that crossed the
                # zone's edge, so runs on other step grids place it within a
                # step there of each other: measured 0.66 day at the entry,
                # where the backward leg's steps are long, 0.005 at the exit.
                assert abs(t - want) < 1.0, name


def test_an_impact_stops_the_propagation(files):
    t_impact = ENCOUNTER
    earth = jpl_barycentric(399, t_impact)
    radial = earth[:3] / np.linalg.norm(earth[:3])
    speed = 15.0 * 86400.0 / AU_KM
    # Falls straight onto the Earth from the anti-solar side.
    on_surface = earth + np.concatenate([radial * 6378.0 / AU_KM, -radial * speed])
    start = propagate(files, [orbit("I", on_surface, mjd=t_impact)], [t_impact - 10.0])["rows"][0]["state"]
    t0 = t_impact - 10.0
    epochs = [t0 + 5.0, t_impact + 0.5, t_impact + 1.0, t0 - 5.0]
    out = propagate(files, [orbit("I", start, mjd=t0)], epochs, extra="stop=0,399")
    assert out["stop"] is not None and out["stop"][0] == IMPACT
    assert abs(out["stop"][1] - t_impact) < 1e-5
    # The row of the target whose step found the impact, and none after it; no backward leg.
    assert [r["t"] for r in out["rows"]] == [t0 + 5.0, t_impact + 0.5]
    free = propagate(files, [orbit("I", start, mjd=t0)], epochs)
    assert len(free["rows"]) == 4 and free["stop"] is None
    # Without orientation data the rows after the impact rest where it hit,
    # carried with the Earth's centre (the integration would carry the object
    # through the centre and out again; the state at impact, kept, lay half a
    # day later 1.3 million km behind the Earth), each with its own epoch.
    t_hit = [e[1] for e in free["events"] if e[0] == IMPACT]
    assert len(t_hit) == 1 and abs(t_hit[0] - t_impact) < 1e-5
    after = [r for r in free["rows"] if r["t"] > t_hit[0]]
    assert [r["t"] for r in after] == [t_impact + 0.5, t_impact + 1.0]
    for row in after:
        earth_then = jpl_barycentric(399, row["t"])
        depth_km = np.linalg.norm(row["state"][:3] - earth_then[:3]) * AU_KM
        speed_km_s = np.linalg.norm(row["state"][3:] - earth_then[3:]) * AU_KM / 86400.0
        print(f"row {row['t'] - t_hit[0]:.2f} d after the impact: {depth_km:.6f} km from the Earth's centre, "
              f"{speed_km_s:.1e} km/s")
        assert 6356.752 - 1e-3 < depth_km < 6378.137 + 1e-3
        assert speed_km_s < 1e-9


# Launches: 300 km above the Earth at 11 km/s and 100 km above the Moon at
# 3 km/s, radially outwards along a direction off every axis. Run backward
# they reach the surface after about half a minute.
LAUNCHES = [("Earth", 399, 6378.137 + 300.0, 11.0), ("Moon", 301, 1737.4 + 100.0, 3.0)]


@pytest.mark.parametrize("body, naif, radius_km, speed", LAUNCHES, ids=[c[0] for c in LAUNCHES])
def test_a_backward_run_through_an_impact(files, body, naif, radius_km, speed):
    """An object launched from a body, run backward: the rows between the start
    and the impact are the integrated states, those beyond it (earlier) rest
    where it left, carried with the body's centre without orientation data,
    and the forward rows and events are those of a forward run alone."""
    up = np.array([0.48, -0.6, 0.64])
    centre = jpl_barycentric(naif, T0)
    start = centre + np.concatenate([up * radius_km / AU_KM, up * speed * 86400.0 / AU_KM])
    ahead, between, beyond = [T0 + 0.01], [T0 - 1e-4, T0 - 2e-4], [T0 - 2e-3, T0 - 0.3]
    out = propagate(files, [orbit("L", start)], ahead + between + beyond)
    assert [r["t"] for r in out["rows"]] == ahead + between + beyond
    [t_hit] = [t for kind, t, where in out["events"] if kind == IMPACT and where == naif]
    assert between[-1] > t_hit > beyond[0]
    # Nothing the run met lies beyond the impact.
    assert all(t >= t_hit for _, t, _ in out["events"]), out["events"]
    alone = propagate(files, [orbit("L", start)], ahead)
    assert np.array_equal(out["rows"][0]["state"], alone["rows"][0]["state"])

    # Beyond the impact every row rests where the object left the surface:
    # the same offset from the body's centre at each row's epoch, the body's
    # velocity, along the radial launch line.
    offsets = [r["state"] - jpl_barycentric(naif, r["t"]) for r in out["rows"][3:]]
    surface_km = [np.linalg.norm(o[:3]) * AU_KM for o in offsets]
    print(f"{body}: left the surface {(T0 - t_hit) * 86400.0:.1f} s before the start, {surface_km} km "
          f"from the centre")
    # The crossing's refinement stops within 1e-14 of the radius (the Earth's
    # ellipsoid lies between its polar and equatorial radii). jplephem and the
    # engine turn a row's date into their Chebyshev arguments with different
    # roundings: an ulp of the date (0.7 us) moves a body's barycentric
    # position by 2 cm; 10 cm allowed (measured 6 mm).
    for o, r_km in zip(offsets, surface_km):
        assert (6356.75 < r_km < 6378.14) if naif == 399 else abs(r_km - 1737.4) < 1e-4
        assert np.linalg.norm(o[3:]) * AU_KM / 86400.0 < 1e-9
        # Half a minute of radial flight bends the line by tidal terms only.
        assert np.linalg.norm(np.cross(o[:3] / np.linalg.norm(o[:3]), up)) < 1e-6
    assert np.max(np.abs(offsets[0][:3] - offsets[1][:3])) * AU_KM < 1e-4
    # The rows between are the integrated states: the same as a run to them
    # alone, above the surface.
    inside = propagate(files, [orbit("L", start)], between)
    for row, other in zip(out["rows"][1:3], inside["rows"]):
        assert np.array_equal(row["state"], other["state"])
        r_km = np.linalg.norm(row["state"][:3] - jpl_barycentric(naif, row["t"])[:3]) * AU_KM
        assert r_km > (6378.0 if naif == 399 else 1737.5), r_km


def test_kept_dense_output_under_a_small_budget(files, pass_start):
    t0 = ENCOUNTER - 30.0
    end = t0 + 3652.5
    # Monthly epochs and the hours around the pass; thinning leaves gaps, so
    # only the epochs the kept segments cover are compared.
    interior = sorted([t0 + 30.0 * k + 0.3 for k in range(1, 121)] + [ENCOUNTER + h / 24.0 for h in range(-6, 7)])
    out = propagate(files, [orbit("P", pass_start, mjd=t0)], [end], extra="dense=1 maxdense=500 sample=" +
                    vec(interior))
    assert 0 < out["dense"] <= 500
    covered = [(t, s) for t, s in out["samples"] if not np.isnan(s[0])]
    near_pass = [t for t, _ in covered if abs(t - ENCOUNTER) < 0.3]
    assert len(near_pass) == 13, "the pass's short steps are kept"
    direct = propagate(files, [orbit("P", pass_start, mjd=t0)], [t for t, _ in covered])["rows"]
    worst = max(np.linalg.norm(s[:3] - r["state"][:3]) for (_, s), r in zip(covered, direct))
    print(f"dense output against direct rows: {worst:.2e} AU ({out['dense']} segments kept, "
          f"{len(covered)} of {len(interior)} epochs covered)")
    assert worst < 1e-9


def test_both_legs_share_one_dense_budget(files):
    start = apollo_barycentric()

    def kept(targets, budget):
        return propagate(files, [orbit("A", start)], targets, extra=f"dense=1 maxdense={budget}")["dense"]

    ahead, behind = kept([T0 + 400.0], 100000), kept([T0 - 400.0], 100000)
    assert kept([T0 + 400.0, T0 - 400.0], 100000) == ahead + behind
    # A budget below the two legs' sum but above either leg alone: the
    # backward leg counts what the forward leg kept.
    budget = 120
    assert ahead < budget and behind < budget < ahead + behind
    assert kept([T0 + 400.0, T0 - 400.0], budget) <= budget


# ---------------------------------------------------------------- batches

def varied_orbits(n: int) -> list[dict]:
    out = []
    for k in range(n):
        a, e, inc, node, peri, mean = apollo_elements()
        elements = [a + 0.05 * k, e, inc + 0.01 * k, node + 0.3 * k, peri, mean + 0.4 * k]
        out.append(orbit(f"N{k}", elements, origin=10, representation=1))
    return out


def test_thread_counts_give_identical_rows(files):
    orbits = varied_orbits(16)
    epochs = [T0 + 200.0, T0 - 100.0, T0 + 400.0]
    runs = [propagate(files, orbits, epochs, extra=f"threads={n}")["rows"] for n in (0, 1, 2, 8)]
    assert len(runs[0]) == 48
    assert [r["id"] for r in runs[0]] == [f"N{k}" for k in range(16) for _ in range(3)]
    for run in runs[1:]:
        assert all(np.array_equal(a["state"], b["state"]) and a["t"] == b["t"] for a, b in zip(runs[0], run))


def test_a_batch_gives_every_orbit_its_solo_rows(files):
    comet = orbit("C", heliocentric([3.1, 0.6, 0.2, 1.0, 2.0, 0.5]), origin=10, ng=[1e-8, -2e-9, 1e-10])
    asteroid = orbit("A", apollo_barycentric())
    epochs = [T0 + 500.0, T0 - 50.0]
    batch = propagate(files, [comet, asteroid], epochs)["rows"]
    solo = propagate(files, [comet], epochs)["rows"] + propagate(files, [asteroid], epochs)["rows"]
    assert [r["id"] for r in batch] == ["C", "C", "A", "A"]
    assert all(np.array_equal(a["state"], b["state"]) for a, b in zip(batch, solo))
    # The non-gravitational model acts.
    plain = propagate(files, [dict(comet, ng=None)], epochs)["rows"]
    assert np.linalg.norm(plain[0]["state"][:3] - batch[0]["state"][:3]) > 1e-9


# ---------------------------------------------------------------- independent integration

def test_rows_against_scipy_on_the_numpy_force_model(files, tmp_path):
    """scipy's DOP853 on the independent numpy force model (jplephem, the same GM
    kernel), one year of the Apollo orbit, which meets no planet closely."""
    from jplephem.spk import SPK
    from scipy.integrate import solve_ivp

    from force_model_reference import ForceModel, Settings, text_pck_gms

    tpc = files.split("tpc=")[1]
    gms = text_pck_gms(open(tpc).read())
    start = apollo_barycentric()
    monthly = [T0 + 30.4375 * k for k in range(1, 13)]
    rows = propagate(files, [orbit("A", start)], monthly)["rows"]
    assert not propagate(files, [orbit("A", start)], [monthly[-1]])["cas"], "the arc meets no planet"

    with SPK.open(str(de421_path())) as kernel:
        model = ForceModel(kernel, gms, 2, 1)

        def rhs(t, y):
            return np.concatenate([y[3:], model.acceleration(Settings(), T0 + t, y[:3], y[3:])])

        solution = solve_ivp(rhs, (0.0, monthly[-1] - T0), start, method="DOP853", rtol=1e-13, atol=1e-16,
                             t_eval=[t - T0 for t in monthly])
    assert solution.success
    worst = max(np.linalg.norm(r["state"][:3] - solution.y[:3, k]) for k, r in enumerate(rows))
    print(f"monthly rows against scipy DOP853 on the numpy force model: {worst:.2e} AU")
    assert worst < 1e-9


def test_an_orbit_bound_to_the_earth_against_scipy_about_the_earth(files):
    """An Earth orbit whose apogee (299,000 km) lies beyond the distance where
    the Earth's and the Sun's pulls balance, six states over 60 days (7.6
    revolutions) at epsilon 1e-12, against scipy's DOP853 (rtol 1e-13) on the
    numpy force model integrated about the Earth (bench/earth_bound_orbit_bench.py
    made it). Integrated about the barycentre on any part of its path, its
    steps there sit at the encounter floor whatever epsilon asks; about the
    Earth they follow epsilon, and the two force models agree."""
    import json
    from pathlib import Path

    truth = json.loads((Path(__file__).resolve().parent / "cases" / "earth_bound_orbit.json").read_text())
    epochs = [float.fromhex(t) for t in truth["epochs"]]
    start = [float.fromhex(x) for x in truth["start"]]
    rows = propagate(files, [orbit("E", start, mjd=float.fromhex(truth["mjd"]))], epochs,
                     f"eps={(1e-12).hex()}")["rows"]
    worst = max(np.linalg.norm(row["state"][:3] - np.array([float.fromhex(x) for x in state[:3]]))
                for row, state in zip(rows, truth["states"]))
    print(f"Earth-bound orbit against scipy DOP853 about the Earth: {worst * AU_KM * 1000.0:.3f} m")
    assert worst * AU_KM < 1e-4
