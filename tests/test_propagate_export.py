"""`vornalis_propagate` through ctypes on DE421, against the C++ propagation
entry (`propagation_probe`) on the same inputs, bit for bit; and the degrees of
the C records against CSPICE's two-body conics.

Beyond the batches of each representation and order: one table of encounters
(close approaches, an impact with its atmospheric entry and possible impact,
a temporary capture, an automatic run that keeps a Gaussian mixture) whose
every event field and mixture component must equal the core's, on the minimal
context at the basic tier and on a data-directory context at the standard
tier (the only one that carries the Earth's zonal field; the probe loads the
same directory).

The settings record's conversion, the events table from hand-built core
records, the refusals and the per-orbit sensitivity tables are tested in C++
(c_interface/tests/propagation_*_test.cpp).
"""

from __future__ import annotations

import ctypes
import math

import numpy as np
import pytest

import vornalis_ctypes as vc
from first_order_probe import answer, propagate, request
from references import DE421_GM_SUN, de421_path, run_probe, write_text_pck
from test_c_interface import Files, earth_like_orientation, placed_data_directory
from test_event_detectors import T_IMPACT
from test_propagation import ENCOUNTER, T0, apollo_barycentric, apollo_elements, earth_pass_start, orbit

NAN = float("nan")
DEG_TO_RAD = 0.017453292519943295  # the engine's factor, so that the probe gets the same radians
AU_KM = 149597870.7


@pytest.fixture(scope="module")
def lib():
    return vc.load()


@pytest.fixture(scope="module")
def tpc(tmp_path_factory):
    return write_text_pck(tmp_path_factory.mktemp("gm") / "gm.tpc", sun_gm=DE421_GM_SUN)


@pytest.fixture(scope="module")
def files(tpc) -> str:
    return f"spk={de421_path()} tpc={tpc}"


@pytest.fixture(scope="module")
def context(lib, tpc):
    ctx = lib.vornalis_context_new_minimal(str(de421_path()).encode(), str(tpc).encode())
    assert ctx, vc.last_error()
    yield ctx
    lib.vornalis_context_free(ctx)


# The basic tier: the minimal context holds no gravity field, which the
# standard tier asks for (the probe registers built-in zonals of its own).
TIER = 1


@pytest.fixture(scope="module")
def data_dir(tmp_path_factory):
    """The C tests' placed data directory; its cache link goes to a temporary
    home for the whole module, the probe's loads included."""
    root = tmp_path_factory.mktemp("propagate_export_data")
    mp = pytest.MonkeyPatch()
    mp.setenv("XDG_CACHE_HOME", str(root / "cache"))
    d = placed_data_directory(root / "data", Files(root))
    # The placed orientation covers ten days of 2024; these runs need it from
    # the Earth pass to the impactor's fall (the other Earth files link to it).
    (d / "earth_latest_high_prec.bpc").unlink()
    earth_like_orientation(d / "earth_latest_high_prec.bpc", start_mjd=ENCOUNTER - 100.0,
                           days=int(T_IMPACT - ENCOUNTER) + 200)
    yield d
    mp.undo()


@pytest.fixture(scope="module")
def data_context(lib, data_dir):
    ctx = lib.vornalis_context_from_data_dir(str(data_dir).encode())
    assert ctx, vc.last_error()
    yield ctx
    lib.vornalis_context_free(ctx)


def probe_line(files: str, orbits: list[dict], epochs, extra: str, tier: int = TIER) -> str:
    line = request(files, orbits, epochs, f"detail=1 {extra}").replace("tier=2", f"tier={tier}")
    return run_probe("propagation_probe", [line], timeout=600)[0]


def probe_propagate(files: str, orbits: list[dict], epochs, method: int = 0) -> dict:
    return answer(probe_line(files, orbits, epochs, f"method={method}"))


def settings(**fields) -> vc.VornalisPropagationSettings:
    """Basic tier, first order, ecliptic output; steps and thresholds unset."""
    s = vc.VornalisPropagationSettings()
    s.force_model = TIER
    s.frame = 1
    s.dt_initial = s.dt_min = NAN
    s.sensitivity_threshold = s.lyapunov_threshold = s.nonlinearity_threshold = NAN
    for name, value in fields.items():
        setattr(s, name, value)
    return s


ANGLES = {0: (), 1: (2, 3, 4, 5), 2: (2, 3, 4)}


def c_orbit(o: dict) -> vc.VornalisOrbit:
    """o: id, state (degrees for angles), repr, origin, mjd, cov (optional, same units)."""
    r = vc.VornalisOrbit()
    r.state.epoch_mjd_tdb = o["mjd"]
    r.state.elements[:] = list(o["state"])
    r.state.representation = o["repr"]
    r.state.frame = 1
    r.state.origin = o["origin"]
    if o.get("cov") is not None:
        r.state.covariance[:] = list(np.asarray(o["cov"], dtype=float).ravel())
        r.state.has_covariance = 1
    r.orbit_id = o["id"].encode()
    r.non_grav_dt = NAN
    r.phot_system = -1
    r.h_mag = NAN
    return r


def in_radians(o: dict) -> dict:
    """The probe's orbit: the engine's degree-to-radian step done here."""
    s = np.ones(6)
    for k in ANGLES[o["repr"]]:
        s[k] = DEG_TO_RAD
    out = dict(o)
    out["state"] = [v * f if f != 1.0 else v for v, f in zip(o["state"], s)]
    if o.get("cov") is not None:
        c = np.asarray(o["cov"], dtype=float).reshape(6, 6)
        out["cov"] = np.array([[s[j] * s[k] * c[j, k] for k in range(6)] for j in range(6)])
    return out


class Propagated:
    def __init__(self, lib, result: vc.VornalisPropagationResult):
        self.lib, self.r = lib, result

    def __enter__(self):
        return self.r

    def __exit__(self, *exc):
        self.lib.vornalis_propagation_result_free(ctypes.byref(self.r))


def c_propagate(lib, context, orbits: list[dict], epochs, s) -> Propagated:
    records = (vc.VornalisOrbit * max(len(orbits), 1))(*[c_orbit(o) for o in orbits])
    times = (ctypes.c_double * len(epochs))(*epochs)
    result = vc.VornalisPropagationResult()
    code = lib.vornalis_propagate(context, records, len(orbits), times, len(epochs), ctypes.byref(s),
                                  ctypes.byref(result))
    assert code == vc.OK, vc.last_error()
    return Propagated(lib, result)


def hexes(values) -> list[str]:
    return [float(v).hex() for v in values]


def compare_with_probe(r: vc.VornalisPropagationResult, want: dict, epochs) -> None:
    rows = want["rows"]
    assert r.n_states == len(rows)
    for k, row in enumerate(rows):
        s = r.states[k]
        assert ctypes.string_at(r.object_ids[k]).decode() == row["id"]
        assert float(s.epoch_mjd_tdb).hex() == float(row["t"]).hex()
        assert hexes([s.x, s.y, s.z, s.vx, s.vy, s.vz]) == hexes(row["state"]), k
        assert (s.origin, s.frame) == (row["origin"], row["frame"])
        assert s.has_covariance == (row["cov"] is not None), k
        if row["cov"] is not None:
            assert hexes(s.covariance) == hexes(row["cov"].ravel()), k
        # Rows of an orbit without a covariance carry no information: no chain.
        if s.has_stm:
            assert hexes(s.stm) == hexes(row["stm"].ravel()), k
        else:
            assert not np.any(row["stm"]), k
        assert s.has_stt == (row.get("stt") is not None), k
        if s.has_stt:
            assert hexes(s.stt) == hexes(row["stt"].ravel()), k
    kinds = want["detail"]["kinds"]  # those of the first chain, the first orbit's here
    assert [r.states[k].resolved_kind for k in range(len(kinds))] == kinds
    names = [ctypes.string_at(r.events[i].event_type).decode() for i in range(r.n_events)]
    periapses = [(r.events[i].epoch_mjd_tdb, r.events[i].body_naif_id) for i in range(r.n_events)
                 if names[i] == "periapsis"]
    assert periapses == [(t, body) for kind, t, body in want["events"] if kind == 2]


def apollo_orbits(representation: int) -> list[dict]:
    """The Apollo orbit and a neighbour, about the Sun, in one representation (angles in
    degrees); the first with a covariance."""
    a, e, inc, node, peri, mean = apollo_elements()
    deg = math.degrees
    if representation == 0:
        state = apollo_barycentric()
        other = state + np.array([1e-3, 0, 0, 0, 1e-5, 0])
        cov = np.diag([1e-12] * 3 + [1e-16] * 3)
        return [orbit("cart-cov", state) | {"cov": cov}, orbit("cart", other)]
    if representation == 1:
        els = [a, e, deg(inc), deg(node), deg(peri), deg(mean)]
        cov = np.diag([1e-10, 1e-10, 1e-8, 1e-8, 1e-8, 1e-8])
    else:
        n = math.sqrt(DE421_GM_SUN * 86400.0**2 / AU_KM**3 / a**3)
        els = [a * (1 - e), e, deg(inc), deg(node), deg(peri), T0 - mean / n]
        cov = np.diag([1e-10, 1e-10, 1e-8, 1e-8, 1e-8, 1e-6])
    other = list(els)
    other[1] += 0.01
    return [orbit("el-cov", els, origin=10, representation=representation) | {"cov": cov},
            orbit("el", other, origin=10, representation=representation)]


@pytest.mark.parametrize("method", [0, 1], ids=["first-order", "second-order"])
@pytest.mark.parametrize("representation", [0, 1, 2], ids=["cartesian", "keplerian", "cometary"])
def test_batches_equal_the_core_entry(lib, context, files, representation, method):
    orbits = apollo_orbits(representation)
    epochs = [T0 + 30.0, T0 - 20.0, T0 + 200.0]
    want = probe_propagate(files, [in_radians(o) for o in orbits], epochs, method)
    with c_propagate(lib, context, orbits, epochs, settings(uncertainty_method=method)) as r:
        compare_with_probe(r, want, epochs)
        assert r.states[0].has_stm == 1
        assert r.states[0].has_stt == method


def test_an_earth_encounter_equals_the_core_entry(lib, context, files):
    start = earth_pass_start(files)
    orbits = [orbit("P", start, mjd=ENCOUNTER - 30.0) | {"cov": np.diag([1e-14] * 3 + [1e-18] * 3)}]
    epochs = [ENCOUNTER + 30.0, ENCOUNTER - 1.0]
    want = probe_propagate(files, orbits, epochs, method=1)
    one = settings(num_threads=1, uncertainty_method=1)
    with c_propagate(lib, context, orbits, epochs, one) as r:
        compare_with_probe(r, want, epochs)
        names = [ctypes.string_at(r.events[i].event_type).decode() for i in range(r.n_events)]
        assert "periapsis" in names
        i = names.index("periapsis")
        assert ctypes.string_at(r.events[i].body) == b"Earth"
        assert abs(r.events[i].distance_au - 4e-4) < 1e-10
        single = ctypes.string_at(r.states, r.n_states * ctypes.sizeof(vc.VornalisPropagatedState))
    # Two orbits at 8 threads: the first orbit's bytes as alone at 1 thread.
    twice = orbits + [orbits[0] | {"id": "Q"}]
    with c_propagate(lib, context, twice, epochs, settings(num_threads=8, uncertainty_method=1)) as r:
        size = len(epochs) * ctypes.sizeof(vc.VornalisPropagatedState)
        assert ctypes.string_at(r.states, size) == single
        assert ctypes.string_at(ctypes.addressof(r.states.contents) + size, size) == single


def test_monte_carlo_samples_give_the_same_records_on_every_thread_count(lib, context, files):
    """A thousand samples of one orbit through an Earth pass spread over the
    pool; the impact record folds their distances in sample order, so its
    mean and spread, and every other record, have the same bits on 1, 2, 4
    and 8 threads."""
    start = earth_pass_start(files)
    orbits = [orbit("P", start, mjd=ENCOUNTER - 30.0) | {"cov": np.diag([1e-10] * 3 + [1e-16] * 3)}]
    seen = {}
    for threads in (1, 2, 4, 8):
        s = settings(num_threads=threads, uncertainty_method=3, mc_n_samples=1000, has_mc_seed=1, mc_seed=11)
        with c_propagate(lib, context, orbits, [ENCOUNTER + 2.0], s) as r:
            seen[threads] = [(ctypes.string_at(e.event_type), ctypes.string_at(e.body) if e.body else None,
                              e.epoch_mjd_tdb.hex(), *(float(getattr(e, name)).hex() for name in EVENT_DOUBLES))
                             for e in (r.events[i] for i in range(r.n_events))]
    impacts = [e for e in seen[1] if e[0] == b"possible_impact" and not math.isnan(float.fromhex(e[-1]))]
    assert impacts, [e[0] for e in seen[1]]
    sigma = float.fromhex(impacts[0][3 + EVENT_DOUBLES.index("sigma_distance_au")])
    assert 0.0 < sigma < 1e-3  # the samples' spread about the pass, not a single value repeated
    for threads in (2, 4, 8):
        assert seen[threads] == seen[1], threads

EVENT_NAMES = {0: "close_approach_start", 1: "close_approach_end", 2: "periapsis", 3: "atmospheric_entry",
               4: "atmospheric_exit", 5: "impact", 6: "possible_impact", 12: "covariance_regime_change",
               13: "capture_start", 14: "capture_end", 15: "shadow_entry", 16: "shadow_exit",
               19: "ephemeris_overlap", 20: "central_periapse"}
LAGRANGE = {17: "_entry", 18: "_exit"}
EVENT_DOUBLES = ("distance_au", "distance_km", "relative_velocity_au_day", "kappa", "threshold_below",
                 "threshold_above", "two_body_energy", "jacobi_constant", "jacobi_constant_sigma",
                 "jacobi_constant_l1", "jacobi_constant_l2", "impact_latitude_deg", "impact_longitude_deg",
                 "impact_altitude_km", "shadow_fraction", "illumination", "relative_x", "relative_y", "relative_z",
                 "relative_vx", "relative_vy", "relative_vz", "effective_radius_au", "effective_radius_km",
                 "sigma_distance_au", "ip_linear", "ip_second_order", "nonlinearity", "ip_agm", "ip_mc")


def parse_records(line: str) -> tuple[list, list, list]:
    """The probe's records section: events (kind, orbit id, body, t, fields), the
    chain of each input orbit and the kept mixture lists."""
    words = line.split(" records ", 1)[1].split()
    i = 0

    def number(w: str) -> float:
        return float.fromhex(w) if w != "nan" else NAN

    events = []
    n = int(words[i]); i += 1
    for _ in range(n):
        kind, orbit_id, body, t, m = int(words[i]), words[i + 1], int(words[i + 2]), number(words[i + 3]), \
            int(words[i + 4])
        i += 5
        fields = {words[i + 2 * k]: number(words[i + 2 * k + 1]) for k in range(m)}
        i += 2 * m
        events.append((kind, orbit_id, body, t, fields))
    assert words[i] == "chains"; i += 1
    n = int(words[i]); i += 1
    chains = [int(w) for w in words[i:i + n]]
    i += n
    assert words[i] == "mixtureseries"; i += 1
    n = int(words[i]); i += 1
    mixtures = []
    for _ in range(n):
        n_epochs = int(words[i]); i += 1
        if n_epochs < 0:
            mixtures.append(None)
            continue
        series = []
        for _ in range(n_epochs):
            t, k = number(words[i]), int(words[i + 1]); i += 2
            series.append((t, [[number(w) for w in words[i + 43 * c:i + 43 * (c + 1)]] for c in range(k)]))
            i += 43 * k
        mixtures.append(series)
    return events, chains, mixtures


def norm3(f: dict, name: str) -> float:
    """The length as the export computes it: (x x + y y) + z z."""
    x, y, z = (f[f"{name}_{c}"] for c in "xyz")
    return math.sqrt(x * x + y * y + z * z)


def expected_event(kind: int, f: dict) -> dict:
    """The C fields of one core record: the export's table, with every field
    that the kind does not fill unset."""
    e = {name: NAN for name in EVENT_DOUBLES} | {"previous_kind": 255, "resolved_kind": 255, "n_periapses": -1}
    surface = {"impact_latitude_deg": f.get("latitude_deg", NAN), "impact_longitude_deg": f.get("longitude_deg", NAN),
               "impact_altitude_km": f.get("altitude_km", NAN)}
    if kind in (0, 1, 20):
        e.update(distance_au=f["distance_au"], distance_km=f["distance_km"])
    elif kind == 2:
        e.update(distance_au=f["distance_au"], distance_km=f["distance_km"], relative_velocity_au_day=f["relative_speed"])
        for c in "xyz":
            e[f"relative_{c}"] = f[f"relative_position_{c}"]
            e[f"relative_v{c}"] = f[f"relative_velocity_{c}"]
    elif kind == 3:
        e.update(distance_au=f["distance_au"], distance_km=f["distance_au"] * AU_KM,
                 relative_velocity_au_day=norm3(f, "relative_velocity"), **surface)
    elif kind == 4:
        e.update(distance_au=f["distance_au"])
    elif kind == 5:
        d = norm3(f, "relative_position")
        e.update(distance_au=d, distance_km=d * AU_KM, relative_velocity_au_day=norm3(f, "relative_velocity"), **surface)
    elif kind == 6:
        e.update(distance_au=f["miss_distance_au"], distance_km=f["miss_distance_km"],
                 **{k: f[k] for k in ("relative_velocity_au_day", "effective_radius_au", "effective_radius_km",
                                      "sigma_distance_au", "ip_linear", "ip_second_order", "nonlinearity", "ip_agm",
                                      "ip_mc")})
    elif kind == 12:
        e.update(distance_au=0.0, distance_km=0.0, relative_velocity_au_day=0.0,
                 previous_kind=int(f["previous_kind"]), resolved_kind=int(f["resolved_kind"]),
                 **{k: f[k] for k in ("kappa", "threshold_below", "threshold_above")})
    elif kind in (13, 14):
        e.update(distance_au=f["distance_au"], distance_km=f["distance_km"], relative_velocity_au_day=f["relative_speed"],
                 **{k: f[k] for k in ("two_body_energy", "jacobi_constant", "jacobi_constant_sigma",
                                      "jacobi_constant_l1", "jacobi_constant_l2")})
        if kind == 14:
            e["n_periapses"] = int(f["n_periapses"])
    elif kind in (15, 16):
        e.update(shadow_fraction=f["shadow_fraction"], illumination=f["illumination"])
    elif kind in (17, 18):
        e.update(distance_au=f["distance_au"], distance_km=f["distance_au"] * AU_KM)
    elif kind == 19:
        e.update(distance_au=f["distance_au"], distance_km=f["distance_au"] * AU_KM,
                 relative_velocity_au_day=f["relative_speed"])
    return e


def same_number(a, b) -> bool:
    if isinstance(b, int):
        return a == b
    return (math.isnan(a) and math.isnan(b)) or float(a).hex() == float(b).hex()


def compare_events(r: vc.VornalisPropagationResult, events: list) -> list[str]:
    """Every exported event against the core's records, field by field; the names in order."""
    exported = [e for e in events if e[0] in EVENT_NAMES or e[0] in LAGRANGE]
    assert r.n_events == len(exported)
    names = []
    for k, (kind, orbit_id, body, t, fields) in enumerate(exported):
        ev = r.events[k]
        name = ctypes.string_at(ev.event_type).decode()
        if kind in LAGRANGE:
            assert name.startswith("lagrange_point_l") and name.endswith(LAGRANGE[kind]), (k, name)
        else:
            assert name == EVENT_NAMES[kind], (k, name, kind)
        names.append(name)
        assert ctypes.string_at(ev.orbit_id).decode() == orbit_id
        assert ctypes.string_at(ev.object_id) == b""  # the records carry no object identifier
        assert ev.body_naif_id == {12: 0}.get(kind, body), (k, name)
        assert (ev.body is None) == (kind == 20) and (kind != 12 or ev.body == b""), (k, name)
        assert float(ev.epoch_mjd_tdb).hex() == float(t).hex(), (k, name)
        for field, value in expected_event(kind, fields).items():
            assert same_number(getattr(ev, field), value), (k, name, field, getattr(ev, field), value)
    return names


def compare_mixtures(r: vc.VornalisPropagationResult, chains: list, mixtures: list, ids: list) -> None:
    """Every mixture record: its owner's identifier, epochs, counts, offsets and components bit for bit."""
    assert r.n_mixtures == len(mixtures)
    owners = {}
    for o, c in enumerate(chains):
        owners.setdefault(c, o)
    for j, series in enumerate(mixtures):
        m = r.mixtures[j]
        assert ctypes.string_at(m.orbit_id).decode() == (ids[owners[j]] if j in owners else "")
        series = series or []
        assert m.n_epochs == len(series) and m.n_components == sum(len(c) for _, c in series)
        offset = 0
        for e, (t, components) in enumerate(series):
            assert float(m.epochs[e]).hex() == float(t).hex()
            assert (m.n_components_per_epoch[e], m.component_offsets[e]) == (len(components), offset)
            for c, values in enumerate(components):
                got = m.components[offset + c]
                assert hexes([got.weight, *got.mean, *got.covariance]) == hexes(values), (j, e, c)
            offset += len(components)


@pytest.fixture(scope="module")
def scenes(files):
    """(orbits, epochs) of each encounter: the Earth pass, the DE421 impactor
    of test_event_detectors.py 30 days before its fall, the slow pass that the
    Earth captures for a while, and the impactor with a spread wide enough
    that the automatic method keeps a mixture."""
    import test_event_detectors as detectors
    from test_first_order_propagation import slow_pass_start

    words = dict(w.split("=", 1) for w in detectors.impactor_request(files, None).split()[1:] if "=" in w)
    surface = [float.fromhex(x) for x in words["r"].split(",") + words["v"].split(",")]
    t_impact = detectors.T_IMPACT
    impactor = propagate(files, [{"id": "I", "state": surface, "mjd": t_impact, "origin": 399}],
                         [t_impact - 30.0])["rows"][0]["state"]
    p = np.diag([1e-14] * 3 + [1e-18] * 3)
    wide = np.diag([1e-6] * 3 + [1e-10] * 3)
    return {
        "pass": ([orbit("P", earth_pass_start(files), mjd=ENCOUNTER - 30.0) | {"cov": p}],
                 [ENCOUNTER + 30.0, ENCOUNTER - 31.0]),
        "impactor": ([orbit("I", impactor, mjd=t_impact - 30.0) | {"cov": p}], [t_impact - 2.0, t_impact + 2.0]),
        "capture": ([orbit("S", slow_pass_start(files), mjd=ENCOUNTER - 60.0) | {"cov": p}], [ENCOUNTER + 60.0]),
        "wide impactor": ([orbit("I", impactor, mjd=t_impact - 30.0) | {"cov": wide}],
                          [t_impact - 20.0, t_impact - 0.01, t_impact + 2.0, t_impact + 10.0]),
    }


EVENTS_ON = {"close_approaches": 1, "impacts": 1, "atmospheric": 1, "possible_impacts": 1, "shadow_events": 1}
PROBE_METHOD = {0: 0, 1: 1, 4: 6}
# The automatic method's thresholds, the same in the probe's request and the
# C fields: low enough that the wide impactor, whose target-plane point bends
# little over its spread, still gets its mixture.
PROBE_AUTO = "auto=1e-6,1e-5,1e-12"
AUTO_FIELDS = {"auto_low_threshold": 1e-6, "auto_high_threshold": 1e-5, "auto_ip_threshold": 1e-12,
               "auto_max_depth": 3, "auto_components_per_split": 3}
# (name, tier, scene, method code, event names that the case is for)
ENCOUNTER_CASES = [
    ("pass, second order", TIER, "pass", 1, {"close_approach_start", "close_approach_end", "periapsis"}),
    ("impactor", TIER, "impactor", 0, {"impact", "atmospheric_entry", "possible_impact"}),
    ("capture", TIER, "capture", 0, {"capture_start", "capture_end"}),
    ("mixture", TIER, "wide impactor", 4, {"covariance_regime_change", "possible_impact"}),
    ("standard tier, pass", 2, "pass", 1, {"close_approach_start", "periapsis"}),
    ("standard tier, impactor", 2, "impactor", 0, {"impact", "atmospheric_entry", "possible_impact"}),
]


@pytest.mark.parametrize("name,tier,scene,method,expected", ENCOUNTER_CASES, ids=[c[0] for c in ENCOUNTER_CASES])
def test_encounter_events_and_mixtures_equal_the_core_entry(request, lib, files, scenes, name, tier, scene, method,
                                                            expected):
    orbits, epochs = scenes[scene]
    if tier == 2:
        world, ctx = f"data={request.getfixturevalue('data_dir')}", request.getfixturevalue("data_context")
    else:
        world, ctx = files, request.getfixturevalue("context")
    auto = f" {PROBE_AUTO}" if method == 4 else ""
    line = probe_line(world, orbits, epochs, f"method={PROBE_METHOD[method]}{auto} events=1,1,1,1,1 capi=1 records=1",
                      tier)
    want = answer(line)
    events, chains, mixtures = parse_records(line)
    fields = EVENTS_ON | (AUTO_FIELDS if method == 4 else {})
    with c_propagate(lib, ctx, orbits, epochs, settings(force_model=tier, uncertainty_method=method, **fields)) as r:
        compare_with_probe(r, want, epochs)
        names = compare_events(r, events)
        compare_mixtures(r, chains, mixtures, [o["id"] for o in orbits])
        assert expected <= set(names), names
        if tier == 2:  # the orientation covers the runs: the surface points are there
            assert all(not math.isnan(r.events[k].impact_latitude_deg) for k in range(r.n_events)
                       if names[k] in ("impact", "atmospheric_entry"))
        if method == 4:
            assert any(m and any(c for _, c in m) for m in mixtures)
    print(f"{name}: {len(names)} events ({', '.join(sorted(set(names)))}), {len(mixtures)} mixture lists")


def test_degrees_at_the_boundary_against_conics(lib, context):
    """A Keplerian orbit (degrees) and the same orbit as a Cartesian state from
    CSPICE's conics, with the context's solar GM, 100 days on."""
    spiceypy = pytest.importorskip("spiceypy")
    a, e, inc, node, peri, mean = apollo_elements()
    gm_km = DE421_GM_SUN
    et = (T0 - 51544.5) * 86400.0
    km = np.array(spiceypy.conics([a * (1 - e) * AU_KM, e, inc, node, peri, mean, et, gm_km], et))
    cartesian = np.concatenate([km[:3] / AU_KM, km[3:] * 86400.0 / AU_KM])
    keplerian = [a, e, math.degrees(inc), math.degrees(node), math.degrees(peri), math.degrees(mean)]
    epochs = [T0 + 100.0]
    with c_propagate(lib, context, [orbit("k", keplerian, origin=10, representation=1)], epochs, settings()) as rk, \
            c_propagate(lib, context, [orbit("c", cartesian, origin=10)], epochs, settings()) as rc:
        pk = np.array([rk.states[0].x, rk.states[0].y, rk.states[0].z])
        pc = np.array([rc.states[0].x, rc.states[0].y, rc.states[0].z])
        print(f"Keplerian (degrees) against conics after 100 days: {np.max(np.abs(pk - pc)):.1e} AU")
        assert np.max(np.abs(pk - pc)) < 1e-11
