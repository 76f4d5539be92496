"""`_propagate` of the extension module: the same bytes as `vornalis_propagate`
and the covariance series export called through ctypes on the records the
module is meant to send, matrices in their right order, the engine's orbit
names mapped back to the caller's labels on a DE421 Earth pass, the
refusals in check order, the dict's layout, the interpreter lock released
around the engine, and no leaks."""

from __future__ import annotations

import ctypes
import gc
import math
import sys
import threading
import weakref

import numpy as np
import pytest

import vornalis_ctypes as vc
import vornalis_module

NAN = float("nan")
T = 60400.0  # the Earth pass of the label scene, MJD TDB
BASIC = 1  # the basic tier: point masses, enough for the module's own work

STATE_KEYS = ["orbit_ids", "object_ids", "epochs", "x", "y", "z", "vx", "vy", "vz", "frames", "origins",
              "covariances", "has_covariance", "stms", "has_stm", "stts", "has_stt", "resolved_kind"]
EVENT_FLOATS_1 = ["distance_au", "distance_km", "relative_velocity_au_day", "two_body_energy", "jacobi_constant",
                  "jacobi_constant_sigma", "jacobi_constant_l1", "jacobi_constant_l2"]
EVENT_FLOATS_2 = ["impact_latitude_deg", "impact_longitude_deg", "impact_altitude_km", "shadow_fraction",
                  "illumination", "relative_x", "relative_y", "relative_z", "relative_vx", "relative_vy", "relative_vz",
                  "effective_radius_au", "effective_radius_km", "sigma_distance_au", "ip_linear", "ip_second_order",
                  "nonlinearity", "ip_agm", "ip_agm_error", "ip_mc"]
# The refinement status (int32) stands between ip_agm_error and ip_mc.
EVENT_VALUES_2 = EVENT_FLOATS_2[:-1] + ["agm_status"] + EVENT_FLOATS_2[-1:]
EVENT_FLOATS_3 = ["kappa", "threshold_below", "threshold_above"]
EVENT_KEYS = (["orbit_ids", "object_ids", "event_types", "bodies", "body_naif_ids", "epochs"] + EVENT_FLOATS_1
              + ["n_periapses"] + EVENT_VALUES_2 + ["previous_kind", "regime_resolved_kind"] + EVENT_FLOATS_3)
TAGGED_KEYS = ["matrix", "state", "kind", "mc_seed", "has_mc_seed", "mean_shift_prop", "has_mean_shift_prop",
               "mean_shift_input", "has_mean_shift_input", "quality", "quality_min_eig", "non_grav", "thrust_segments",
               "solved_width", "target_functional", "origin", "frame", "has_tagged"]


# ---- calls ------------------------------------------------------------------------


def columns(orbits: list[dict]) -> dict:
    """The per-orbit arrays of `_propagate` for orbits given as dicts
    (state, mjd, optional cov, origin, representation)."""
    n = len(orbits)
    cov = np.zeros((n, 6, 6))
    has = np.zeros(n, bool)
    for i, o in enumerate(orbits):
        if o.get("cov") is not None:
            cov[i] = o["cov"]
            has[i] = True
    return dict(epochs=np.array([o["mjd"] for o in orbits], dtype=float),
                elements=np.array([o["state"] for o in orbits], dtype=float).reshape(n, 6), covariances=cov,
                has_covariance=has, representations=np.array([o.get("repr", 0) for o in orbits], np.int32),
                frames=np.zeros(n, np.int32), origins=np.array([o.get("origin", 0) for o in orbits], np.int32),
                a1s=np.zeros(n), a2s=np.zeros(n), a3s=np.zeros(n), phot_h=np.full(n, NAN), phot_slope1=np.zeros(n),
                phot_system=np.full(n, -1, np.int32))


def propagate(rs, orbits, times, force_model=BASIC, method=0, ids=None, objects=None, **kw):
    ids = ["A", "B", "C"][:len(orbits)] if ids is None else ids
    objects = ["a", "b", "c"][:len(orbits)] if objects is None else objects
    return rs._propagate(ids, objects, times_mjd_tdb=np.asarray(times, dtype=float), force_model=force_model,
                         uncertainty_method=method, **(columns(orbits) | kw))


def c_settings(force_model=BASIC, method=0, compute_stm=False) -> vc.VornalisPropagationSettings:
    """The settings record as the module must fill it from its starting values."""
    s = vc.VornalisPropagationSettings()
    s.force_model = force_model
    s.uncertainty_method = method
    if method == 4:
        s.auto_low_threshold, s.auto_high_threshold, s.auto_ip_threshold = 0.1, 10.0, 1e-12
        s.auto_max_depth = s.auto_components_per_split = 3
    s.compute_stm = compute_stm
    s.frame = 0
    s.close_approaches = s.impacts = s.atmospheric = s.possible_impacts = s.shadow_events = 1
    s.dense_output_cadence_days = 0.003472222222222222
    s.sensitivity_threshold = s.lyapunov_threshold = s.nonlinearity_threshold = NAN
    s.epsilon = 1e-9
    s.dt_initial = s.dt_min = NAN
    s.encounter_timescale_divisor = 1000.0
    s.max_steps = 10000000
    s.max_dense_steps = 100000
    s.origin_switching = 1
    s.hysteresis = 0.2
    return s


def c_propagate(lib, context, orbits, times, settings, tagged=False) -> dict:
    """The export's result read into the module's layout (every value as the
    engine wrote it), then freed."""
    records = (vc.VornalisOrbit * max(len(orbits), 1))()
    for i, o in enumerate(orbits):
        r = records[i]
        r.state.epoch_mjd_tdb = o["mjd"]
        r.state.elements[:] = list(o["state"])
        r.state.representation = o.get("repr", 0)
        r.state.origin = o.get("origin", 0)
        if o.get("cov") is not None:
            r.state.covariance[:] = list(np.asarray(o["cov"]).ravel())
            r.state.has_covariance = 1
        r.orbit_id = b""
        r.object_id = b""
        r.non_grav_dt = NAN
        r.phot_system = -1
        r.h_mag = NAN
    epochs = (ctypes.c_double * max(len(times), 1))(*times)
    result = vc.VornalisPropagationResult()
    rc = lib.vornalis_propagate(context, records, len(orbits), epochs, len(times), ctypes.byref(settings),
                                ctypes.byref(result))
    assert rc == vc.OK, vc.last_error()
    try:
        states = [result.states[k] for k in range(result.n_states)]
        out = {
            "epochs": np.array([s.epoch_mjd_tdb for s in states]),
            "state": np.array([[s.x, s.y, s.z, s.vx, s.vy, s.vz] for s in states]).reshape(-1, 6),
            "frames": [s.frame for s in states], "origins": [s.origin for s in states],
            "covariances": np.array([list(s.covariance) if s.has_covariance else [0.0] * 36 for s in states]),
            "stms": np.array([list(s.stm) if s.has_stm else [NAN] * 36 for s in states]),
            "stts": np.array([list(s.stt) if s.has_stt else [NAN] * 216 for s in states]),
            "flags": [(s.has_covariance, s.has_stm, s.has_stt) for s in states],
            "resolved_kind": [s.resolved_kind for s in states],
        }
        events = [result.events[k] for k in range(result.n_events)]
        out["events"] = [(e.event_type.decode(), e.orbit_id.decode(), e.body_naif_id, e.n_periapses,
                          e.previous_kind, e.resolved_kind,
                          [getattr(e, k) for k in ["epoch_mjd_tdb"] + EVENT_FLOATS_1 + EVENT_VALUES_2 + EVENT_FLOATS_3])
                         for e in events]
        if tagged:
            out["tagged"] = []
            for i in range(len(orbits)):
                series = ctypes.POINTER(vc.VornalisTaggedCovarianceSeries)()
                rc = lib.vornalis_propagation_covariance_series_cartesian(ctypes.byref(result), i,
                                                                          ctypes.byref(series))
                if rc != vc.OK:
                    out["tagged"].append(None)
                    continue
                items = [series.contents.items[k] for k in range(series.contents.count)]
                out["tagged"].append([(list(t.matrix), list(t.state), t.kind, t.quality, t.quality_min_eig, t.origin,
                                       t.frame, t.solved_width, list(t.mean_shift_input), t.has_mean_shift_input)
                                      for t in items])
                lib.vornalis_tagged_covariance_series_free(series)
        return out
    finally:
        lib.vornalis_propagation_result_free(ctypes.byref(result))


def same_bits(a, b) -> bool:
    a = np.ascontiguousarray(np.asarray(a, dtype=float))
    b = np.ascontiguousarray(np.asarray(b, dtype=float))
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


# ---- the scene: two orbits passing the Earth at T ------------------------------------

OFFSETS = (0.002, 0.003)
V_REL = 0.01  # AU/day


@pytest.fixture(scope="module")
def earth_pass(rs):
    """Two barycentric ICRF orbits that pass the Earth at T with the offsets
    along z, perpendicular to their relative velocity along x (a periapsis
    about the Earth at T), taken back 20 days by the module itself."""
    d = rs._get_states(399, 0, np.array([T]), 0)
    earth = np.array([d[k][0] for k in ("x", "y", "z", "vx", "vy", "vz")])
    at_t = [earth + np.array([0.0, 0.0, off, V_REL, 0.0, 0.0]) for off in OFFSETS]
    back = propagate(rs, [{"state": s, "mjd": T} for s in at_t], [T - 20.0], force_model=2)
    starts = np.column_stack([back[k] for k in ("x", "y", "z", "vx", "vy", "vz")])
    rng = np.random.default_rng(39)
    a = rng.normal(size=(6, 6)) * np.array([1e-7] * 3 + [1e-9] * 3)[:, None]
    p0 = a @ a.T  # a full, non-diagonal covariance: a transposed map shows
    return [{"state": starts[i], "mjd": T - 20.0, "cov": p0} for i in range(2)]


TIMES = [T + 1.0, T - 10.0, T + 5.0]


@pytest.mark.parametrize("method", [0, 1, 4], ids=["first-order", "second-order", "auto"])
def test_bit_for_bit_with_the_exports(rs, lib_context, earth_pass, method):
    lib, context = lib_context
    d = propagate(rs, earth_pass, TIMES, method=method, propagation_config_dict={"compute_stm": True},
                  with_tagged_covariance=True)
    want = c_propagate(lib, context, earth_pass, TIMES, c_settings(method=method, compute_stm=True), tagged=True)
    assert len(d["x"]) == 6
    assert same_bits(d["epochs"], want["epochs"])
    assert same_bits(np.column_stack([d[k] for k in ("x", "y", "z", "vx", "vy", "vz")]), want["state"])
    assert d["frames"].tolist() == want["frames"] and d["origins"].tolist() == want["origins"]
    assert same_bits(d["covariances"].reshape(-1, 36), want["covariances"])
    assert same_bits(d["stms"].reshape(-1, 36), want["stms"])
    assert same_bits(d["stts"].reshape(-1, 216), want["stts"])
    assert list(zip(d["has_covariance"], d["has_stm"], d["has_stt"])) == [tuple(map(bool, f)) for f in want["flags"]]
    assert d["resolved_kind"].tolist() == want["resolved_kind"]
    assert all(d["has_stm"]) and all(d["has_stt"]) == (method == 1)

    ev = d["events"]
    assert len(ev["event_types"]) == len(want["events"]) > 0
    for i, (kind, name, body, periapses, previous, resolved, floats) in enumerate(want["events"]):
        assert ev["event_types"][i] == kind
        assert ev["orbit_ids"][i] == {"orbit_0": "A", "orbit_1": "B"}[name]
        assert ev["body_naif_ids"][i] == (body if body in (0, 10, 199, 299, 399, 301, 4, 5, 6, 7, 8, 9) else -1)
        assert ev["n_periapses"][i] == (periapses if periapses >= 0 else -1)
        assert ev["previous_kind"][i] == (previous if previous <= 4 else -1)
        assert ev["regime_resolved_kind"][i] == (resolved if resolved <= 4 else -1)
        got = [ev[k][i] for k in ["epochs"] + EVENT_FLOATS_1 + EVENT_VALUES_2 + EVENT_FLOATS_3]
        assert same_bits(got, floats), kind

    tc = d["tagged_covariance"]
    for orbit, series in enumerate(want["tagged"]):
        rows = slice(3 * orbit, 3 * orbit + 3)
        if series is None:
            assert not tc["has_tagged"][rows].any()
            continue
        assert len(series) == 3 and tc["has_tagged"][rows].all()
        for k, (matrix, state, kind, quality, min_eig, origin, frame, width, shift, has_shift) in enumerate(series):
            r = 3 * orbit + k
            assert same_bits(tc["matrix"][r].ravel(), matrix) and same_bits(tc["state"][r], state)
            assert (tc["kind"][r], tc["quality"][r], tc["origin"][r], tc["frame"][r], tc["solved_width"][r]) == (
                kind, quality, origin, frame, width)
            assert same_bits([tc["quality_min_eig"][r]], [min_eig if quality else NAN])
            assert tc["has_mean_shift_input"][r] == bool(has_shift)
            assert same_bits(tc["mean_shift_input"][r], shift if has_shift else [0.0] * 6)
    assert all(s is not None for s in want["tagged"])


def test_covariances_are_the_mapped_input_and_the_tagged_series_matches(rs, earth_pass):
    d = propagate(rs, earth_pass, TIMES, propagation_config_dict={"compute_stm": True}, with_tagged_covariance=True)
    p0 = earth_pass[0]["cov"]
    tagged = d["tagged_covariance"]["matrix"]
    for r in range(6):
        phi = d["stms"][r]
        mapped = phi @ p0 @ phi.T
        scale = np.abs(mapped).max()
        assert np.abs(d["covariances"][r] - mapped).max() <= 1e-12 * scale, r
        assert np.abs(tagged[r] - d["covariances"][r]).max() <= 1e-12 * scale, r
    # Row r belongs to orbit r // T; the engine gives each orbit's epochs in time order.
    assert d["epochs"].tolist() == sorted(TIMES) * 2
    assert d["orbit_ids"] == ["A"] * 3 + ["B"] * 3 and d["object_ids"] == ["a"] * 3 + ["b"] * 3


def test_events_carry_the_callers_labels(rs, earth_pass, capsys):
    d = propagate(rs, earth_pass, [T + 5.0], force_model=2, ids=["A", "B"], objects=["a", "b"])
    ev = d["events"]
    report = []
    for label, obj, offset in [("A", "a", OFFSETS[0]), ("B", "b", OFFSETS[1])]:
        found = [i for i, kind in enumerate(ev["event_types"])
                 if kind == "periapsis" and ev["bodies"][i] == "Earth" and ev["orbit_ids"][i] == label]
        assert len(found) == 1, (label, list(zip(ev["event_types"], ev["orbit_ids"], ev["bodies"])))
        i = found[0]
        assert ev["body_naif_ids"][i] == 399 and ev["object_ids"][i] == obj
        dt, dd = ev["epochs"][i] - T, ev["distance_au"][i] - offset
        report.append(f"{label}: epoch {dt:+.3e} day, distance {dd:+.3e} AU")
        assert abs(dt) <= 1e-6 and abs(dd) <= 1e-8
    with capsys.disabled():
        print("\nperiapsis about the Earth against the scene:", "; ".join(report))
    # Labels follow the index of the engine's name, not the caller's lists' lengths.
    short = propagate(rs, earth_pass, [T + 5.0], ids=["A"], objects=[])
    kinds = short["events"]["event_types"]
    assert kinds.count("periapsis") == 2
    assert set(short["events"]["orbit_ids"]) == {"A", "orbit_1"} and set(short["events"]["object_ids"]) == {""}
    assert short["orbit_ids"] == ["A", ""] and short["object_ids"] == ["", ""]


# ---- refusals -----------------------------------------------------------------------


def one_orbit(**changes) -> dict:
    o = {"state": [1.0, 0.0, 0.0, 0.0, 0.0172, 0.0], "mjd": 60000.0, "origin": 10}
    o.update(changes)
    return o


def test_refusals_in_check_order(rs):
    o = one_orbit()
    t = [60001.0]
    integrator_text = ('advanced.integrator = "ias\\"15"; valid choices are "GR15" (default) and "DOP853". '
                       'IAS15 is not built into the vornalis distribution.')
    cases = [
        # representation before force_model, which comes before the method
        (dict(orbits=[one_orbit(repr=-1)], force_model=3), RuntimeError, "unknown representation code: -1 (code -1)"),
        (dict(orbits=[one_orbit(origin=3)], force_model=3), ValueError, "unknown NAIF id for origin: 3"),
        (dict(force_model=3, method=2), RuntimeError, "unknown or unsupported force model tier: 3"),
        (dict(force_model=-1), RuntimeError, "unknown or unsupported force model tier: -1"),
        (dict(method=2), RuntimeError, "uncertainty method 2 is not supported (FirstOrder=0, SecondOrder=1, Auto=4)"),
        (dict(method=-1), RuntimeError, "uncertainty method -1 is not supported (FirstOrder=0, SecondOrder=1, Auto=4)"),
        (dict(propagation_config_dict={"force_model": " standard"}), ValueError, "unknown force_model:  standard"),
        (dict(propagation_config_dict={"advanced": {"integrator": 'IAS"15'}}), ValueError, integrator_text),
        (dict(propagation_config_dict={"excluded_perturbers_naif": [-1]}), ValueError,
         "unknown NAIF id in excluded_perturbers: -1"),
        (dict(propagation_config_dict={"events": {"body_filter_naif": [2000000]}}), ValueError,
         "unknown NAIF id in body_filter: 2000000"),
        (dict(propagation_config_dict={"events": {"body_filter_naif": [3000000]}}), ValueError,
         "unknown NAIF id in body_filter: 3000000"),
        (dict(propagation_config_dict={"frame": None}), TypeError, "key 'frame': expected str, got NoneType"),
        (dict(propagation_config_dict={"compute_stm": 1}), TypeError, "key 'compute_stm': expected bool, got int"),
        (dict(propagation_config_dict={"advanced": {"max_steps": 5.0}}), TypeError,
         "'float' object cannot be interpreted as an integer"),
        (dict(propagation_config_dict={"num_threads": -1}), OverflowError, "can't convert negative int to unsigned"),
        (dict(propagation_config_dict={"frame": "galactic", "events": {"impacts": "read?"}}), ValueError,
         "unknown frame: galactic"),
        (dict(times=[]), RuntimeError, "Times array is empty (code -2)"),
        (dict(gm_threshold=None), TypeError, "argument 'gm_threshold': expected float, got NoneType"),
        (dict(with_tagged_covariance=None), TypeError, "argument 'with_tagged_covariance': expected bool, got NoneType"),
        (dict(propagation_config_dict=[]), TypeError, "argument 'propagation_config_dict': expected dict, got list"),
        (dict(mc_seed=-1), OverflowError, "can't convert negative int to unsigned"),
    ]
    for kw, error, text in cases:
        orbits = kw.pop("orbits", [o])
        times = kw.pop("times", t)
        with pytest.raises(error) as raised:
            propagate(rs, orbits, times, **kw)
        assert str(raised.value) == text, kw


def test_array_refusals_before_the_engine(rs):
    base = columns([one_orbit(), one_orbit()])
    cases = [
        ("elements", np.zeros((2, 5)), "elements has 5 columns; it needs 6"),
        ("elements", np.zeros((1, 6)), "elements has length 1; it needs at least 2 for the orbit count"),
        ("a2s", np.zeros(1), "a2s has length 1; it needs at least 2 for the orbit count"),
        ("phot_system", np.zeros(0, np.int32), "phot_system has length 0; it needs at least 1 for the orbit count"),
    ]
    for name, value, text in cases:
        args = dict(base, **{name: value})
        with pytest.raises(ValueError, match="^" + text.replace("(", r"\(").replace(")", r"\)") + "$"):
            rs._propagate(["A"], ["a"], times_mjd_tdb=np.array([60001.0]), force_model=1, uncertainty_method=0,
                          **args)
    # A flagged orbit needs its block; an unflagged one does not.
    args = dict(base, has_covariance=np.array([False, True]), covariances=np.zeros((1, 6, 6)))
    with pytest.raises(ValueError, match="^covariances has length 1; it needs at least 2 for the orbit count$"):
        rs._propagate(["A"], ["a"], times_mjd_tdb=np.array([60001.0]), force_model=1, uncertainty_method=0, **args)
    args = dict(base, has_covariance=np.array([True, False]), covariances=np.zeros((1, 6, 5)))
    with pytest.raises(ValueError, match="^covariances has blocks of 6x5; they need to be 6x6$"):
        rs._propagate(["A"], ["a"], times_mjd_tdb=np.array([60001.0]), force_model=1, uncertainty_method=0, **args)
    args = dict(base, has_covariance=np.array([True, False]), covariances=np.eye(6)[None].repeat(1, 0))
    d = rs._propagate(["A"], ["a"], times_mjd_tdb=np.array([60001.0]), force_model=1, uncertainty_method=0, **args)
    assert d["has_covariance"].tolist() == [True, False]
    # Wrong dtypes and kinds name the argument.
    for name, value in [("origins", np.zeros(2, np.int64)), ("orbit_ids", "AB"), ("covariances", np.zeros((2, 36))),
                        ("has_covariance", np.zeros(2, np.uint8))]:
        args = dict(base)
        ids = ["A", "B"]
        if name == "orbit_ids":
            ids = value
        else:
            args[name] = value
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            rs._propagate(ids, ["a"], times_mjd_tdb=np.array([60001.0]), force_model=1, uncertainty_method=0, **args)


def test_thrust_arcs_and_the_missing_context_in_a_fresh_process():
    out = vornalis_module.run_child("""
        import numpy as np
        import _vornalis_rs as rs
        z = np.zeros(1)
        i = np.zeros(1, np.int32)
        args = (["A"], ["a"], z, np.zeros((1, 6)), np.zeros((1, 6, 6)), np.zeros(1, bool), i, i, i, z, 1, 0, z, z, z,
                z, z, i)
        for kw in ({"thrust_arcs": ""}, {"thrust_arcs": None}):
            try:
                rs._propagate(*args, **kw)
            except Exception as e:
                print(type(e).__name__, e)
    """)
    assert out.splitlines() == ["ValueError thrust_arcs is not supported in vornalis v0.7.0",
                                "RuntimeError vornalis not initialized. Call vornalis.initialize() first."]


# ---- the dict -----------------------------------------------------------------------


def check_array(a, dtype, shape):
    assert a.dtype == dtype and a.shape == shape
    assert a.flags.c_contiguous and a.flags.writeable
    assert not a.flags.owndata and a.base is not None  # the native buffer, taken over


def test_dict_layout_and_absent_blocks(rs):
    cov = np.diag([1e-10] * 3 + [1e-14] * 3)
    orbits = [one_orbit(), one_orbit(cov=cov, state=[1.1, 0.0, 0.0, 0.0, 0.0164, 0.0])]
    d = propagate(rs, orbits, [60010.0, 60020.0, 60005.0], with_tagged_covariance=True)
    assert list(d) == STATE_KEYS + ["tagged_covariance", "events"]
    s = 6
    for key in ("epochs", "x", "y", "z", "vx", "vy", "vz"):
        check_array(d[key], np.float64, (s,))
    check_array(d["frames"], np.int32, (s,))
    check_array(d["origins"], np.int32, (s,))
    check_array(d["covariances"], np.float64, (s, 6, 6))
    check_array(d["stms"], np.float64, (s, 6, 6))
    check_array(d["stts"], np.float64, (s, 6, 6, 6))
    for key in ("has_covariance", "has_stm", "has_stt"):
        check_array(d[key], np.bool_, (s,))
    check_array(d["resolved_kind"], np.uint8, (s,))
    assert d["has_covariance"].tolist() == [False] * 3 + [True] * 3
    assert not d["covariances"][:3].any()
    assert np.isnan(d["stts"]).all() and not d["has_stt"].any()
    assert np.isnan(d["stms"][:3]).all() and not d["has_stm"][:3].any()
    assert d["origins"].tolist() == [0] * 6  # barycentric output

    tc = d["tagged_covariance"]
    assert list(tc) == TAGGED_KEYS
    dtypes = {"matrix": (np.float64, (s, 6, 6)), "state": (np.float64, (s, 6)), "kind": (np.uint8, (s,)),
              "mc_seed": (np.uint64, (s,)), "mean_shift_prop": (np.float64, (s, 6)),
              "mean_shift_input": (np.float64, (s, 6)), "quality": (np.uint8, (s,)),
              "quality_min_eig": (np.float64, (s,)), "non_grav": (np.bool_, (s, 3)),
              "thrust_segments": (np.uint32, (s,)), "solved_width": (np.uint32, (s,)),
              "target_functional": (np.uint8, (s,)), "origin": (np.int32, (s,)), "frame": (np.int32, (s,))}
    for key in TAGGED_KEYS:
        dtype, shape = dtypes.get(key, (np.bool_, (s,)))
        check_array(tc[key], dtype, shape)
    # The orbit without a covariance keeps empty rows; nothing is raised.
    assert tc["has_tagged"].tolist() == [False] * 3 + [True] * 3
    assert not tc["matrix"][:3].any() and np.isnan(tc["quality_min_eig"][:3]).all()
    assert np.abs(tc["matrix"][3:] - d["covariances"][3:]).max() <= 1e-12 * np.abs(d["covariances"][3:]).max()

    ev = d["events"]
    assert list(ev) == EVENT_KEYS and len(EVENT_KEYS) == 41
    n = len(ev["event_types"])
    for key in EVENT_KEYS:
        if key in ("orbit_ids", "object_ids", "event_types", "bodies"):
            assert isinstance(ev[key], list) and len(ev[key]) == n
        else:
            dtype = {"body_naif_ids": np.int32, "n_periapses": np.int32, "agm_status": np.int32, "previous_kind": np.int16,
                     "regime_resolved_kind": np.int16}.get(key, np.float64)
            check_array(ev[key], dtype, (n,))

    plain = propagate(rs, orbits, [60010.0])
    assert list(plain) == STATE_KEYS + ["events"]


def test_no_orbits_and_read_only_strided_inputs(rs):
    d = propagate(rs, [], [60001.0], ids=[], objects=[], with_tagged_covariance=True)
    assert d["orbit_ids"] == [] and d["stts"].shape == (0, 6, 6, 6) and d["covariances"].shape == (0, 6, 6)
    assert d["tagged_covariance"]["matrix"].shape == (0, 6, 6) and d["events"]["event_types"] == []

    orbits = [one_orbit(), one_orbit(state=[1.2, 0.0, 0.0, 0.0, 0.0157, 0.0])]
    plain = propagate(rs, orbits, [60003.0, 60001.0])
    args = {}
    for key, value in columns(orbits).items():
        wide = np.repeat(value, 2, axis=0)[::-2][::-1]  # strided (and flipped twice) views of the same rows
        assert not wide.flags.c_contiguous or value.ndim == 0 or len(value) < 2
        wide.flags.writeable = False
        args[key] = wide
    times = np.array([60003.0, 0.0, 60001.0])[::2]
    times.flags.writeable = False
    snapshot = {k: v.copy() for k, v in args.items()}
    d = rs._propagate(["A", "B"], ["a", "b"], times_mjd_tdb=times, force_model=BASIC, uncertainty_method=0, **args)
    for key in ("x", "vy", "epochs"):
        assert same_bits(d[key], plain[key])
    for key, value in args.items():
        assert same_bits(value, snapshot[key]) if value.dtype == float else np.array_equal(value, snapshot[key])


def test_settings_arguments_reach_the_engine(rs):
    o = [one_orbit(cov=np.diag([1e-10] * 3 + [1e-14] * 3))]
    base = propagate(rs, o, [60300.0])
    # epsilon not greater than 0 leaves 1e-9; the kept-for-older-callers arguments change nothing.
    for kw in (dict(epsilon=0.0), dict(epsilon=-1.0), dict(epsilon=NAN), dict(epsilon=1e-9),
               dict(gm_threshold=5.0, mc_n_samples=3, mc_seed=7, sigma_n_sigma=2.0, num_threads=2),
               dict(num_threads=0), dict(ng_alphas=np.ones(1), ng_r0s=np.ones(1), ng_ms=np.ones(1), ng_ns=np.ones(1)),
               dict(non_grav_dts=np.array([NAN]))):
        d = propagate(rs, o, [60300.0], **kw)
        assert same_bits(d["x"], base["x"]) and same_bits(d["covariances"], base["covariances"]), kw
    loose = propagate(rs, o, [60300.0], epsilon=1e-3)
    assert not same_bits(loose["x"], base["x"])
    # A non-gravitational A2 reaches the engine.
    pushed = propagate(rs, o, [60300.0], a2s=np.array([1e-8]))
    assert not same_bits(pushed["x"], base["x"])


# ---- the interpreter lock and ownership ---------------------------------------------------


def test_other_threads_run_during_the_engine_work(rs, earth_pass):
    # The arguments made beforehand: inside the call only the module runs.
    times, columns_ = np.asarray(TIMES, dtype=float), columns(earth_pass)
    ids = ["A", "B", "C"][:len(earth_pass)]
    vornalis_module.assert_other_threads_run_during(
        lambda: rs._propagate(ids, ids, times_mjd_tdb=times, force_model=2, uncertainty_method=1, **columns_))


def test_two_threads_in_the_engine_at_once_get_their_lone_results(rs, earth_pass):
    """Two Python threads inside the module together (each batch on its own
    pool of workers) get, call after call, the bytes that a lone call gets."""
    keys = ("x", "y", "z", "vx", "vy", "vz", "covariances")
    lone = {m: propagate(rs, earth_pass, TIMES, method=m) for m in (0, 1)}
    start = threading.Barrier(2)
    mismatches: list[str] = []

    def calls(method):
        try:
            start.wait()
            for k in range(3):
                d = propagate(rs, earth_pass, TIMES, method=method)
                mismatches.extend(f"method {method} call {k}: {key}" for key in keys
                                  if not same_bits(d[key], lone[method][key]))
        except Exception as e:  # a thread's failure must fail the test
            mismatches.append(f"method {method}: {e!r}")

    threads = [threading.Thread(target=calls, args=(m,)) for m in lone]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert mismatches == []


def rss_kib() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_no_leaks_over_many_calls(rs, capsys):
    cov = np.diag([1e-10] * 3 + [1e-14] * 3)
    cols = columns([one_orbit(cov=cov)])
    ids, objects = ["A"], ["a"]
    times = np.array([60000.5])
    config = {"compute_stm": True}
    watched = [ids, objects, times, config] + list(cols.values())
    refs = [sys.getrefcount(x) for x in watched]

    def calls(n):
        for k in range(n):
            kind = k % 3
            try:
                if kind == 0:
                    rs._propagate(ids, objects, times_mjd_tdb=times, force_model=0, uncertainty_method=0,
                                  propagation_config_dict=config, with_tagged_covariance=True, **cols)
                elif kind == 1:
                    rs._propagate(ids, objects, times_mjd_tdb=times, force_model=7, uncertainty_method=0, **cols)
                else:
                    rs._propagate(ids, objects, times_mjd_tdb=times[:0], force_model=0, uncertainty_method=0, **cols)
            except (RuntimeError, ValueError):
                pass

    calls(1500)
    gc.collect()
    warm = rss_kib()
    calls(10000)
    gc.collect()
    grown = rss_kib() - warm
    with capsys.disabled():
        print(f"\nRSS growth over 10,000 _propagate calls after warm-up: {grown} KiB")
    assert grown < 2048
    assert [sys.getrefcount(x) for x in watched] == refs

    d = rs._propagate(ids, objects, times_mjd_tdb=times, force_model=0, uncertainty_method=0, **cols)
    probes = [weakref.ref(d["x"]), weakref.ref(d["stts"]), weakref.ref(d["events"]["epochs"])]
    del d
    gc.collect()
    assert all(p() is None for p in probes)
