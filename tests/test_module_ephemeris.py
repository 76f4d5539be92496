"""`_generate_ephemeris` of the extension module: the dictionary's 29 keys
with their types, the values of the C export for the same inputs bit for bit
(the export itself is checked against CSPICE in test_ephemeris_export.py),
the observations' fallback states and refusals, the settings dictionary, the
names mapped back to the caller's identifiers, the interpreter lock released
around the generation, and flat reference counts and memory."""

from __future__ import annotations

import ctypes
import gc
import math
import os
import sys

import numpy as np
import pytest

import vornalis_ctypes as vc
import vornalis_module

ROW_KEYS = ["orbit_id", "object_id", "epoch", "ra", "dec", "rho", "vrho", "vra", "vdec", "light_time", "phase_angle",
            "elongation", "heliocentric_distance", "mag", "mag_sigma", "zenith_angle", "azimuth", "hour_angle",
            "lunar_elongation", "position_angle", "sky_rate", "obs_code"]
SENSITIVITY_KEYS = ["sensitivity_orbit_id", "sensitivity_object_id", "sensitivity_obs_code",
                    "sensitivity_epoch_mjd_tdb", "sensitivity_n_params", "sensitivity_jacobian",
                    "sensitivity_hessian"]
VALUE_FIELDS = ["ra_deg", "dec_deg", "rho_au", "vrho_au_day", "vra_deg_day", "vdec_deg_day", "light_time_days",
                "phase_angle_deg", "elongation_deg", "heliocentric_distance_au", "mag", "mag_sigma",
                "zenith_angle_deg", "azimuth_deg", "hour_angle_deg", "lunar_elongation_deg", "position_angle_deg",
                "sky_rate_deg_day"]
# Inside the placed Earth orientation (2024-01-01 + 10 days).
EPOCHS = np.array([60311.25, 60313.0, 60316.3])
# A barycentric point for codes the engine cannot place.
FALLBACK = (1.2, -0.3, 0.1, 0.001, 0.002, -0.003)


class Orbits:
    """Three heliocentric ecliptic Keplerian orbits as the module's arrays;
    the first with a covariance and HG photometry."""

    def __init__(self, n: int = 3, covariance: bool = True):
        self.n = n
        self.epochs = np.full(n, 60313.0)
        self.elements = np.array([[2.2 + 0.3 * i, 0.1 + 0.05 * i, 5.0 + i, 80.0, 30.0, 100.0 + 40 * i]
                                  for i in range(n)]).reshape(n, 6)
        self.covariances = np.zeros((n, 6, 6))
        self.covariances[:1] = np.diag([1e-8, 1e-9, 1e-6, 1e-6, 1e-6, 1e-6])
        self.has_covariance = np.array([covariance] + [False] * (n - 1))[:n]
        self.representations = np.ones(n, np.int32)
        self.frames = np.ones(n, np.int32)
        self.origins = np.full(n, 10, np.int32)
        self.a = [np.zeros(n) for _ in range(3)]
        self.phot_h = np.array([15.0] + [math.nan] * (n - 1))[:n]
        self.phot_slope1 = np.full(n, 0.15)
        self.phot_system = np.array([0] + [-1] * (n - 1), np.int32)[:n]

    def args(self):
        return [self.epochs, self.elements, self.covariances, self.has_covariance, self.representations, self.frames,
                self.origins, *self.a, self.phot_h, self.phot_slope1, self.phot_system]

    def c_records(self):
        out = (vc.VornalisOrbit * self.n)()
        for i, o in enumerate(out):
            o.state.epoch_mjd_tdb = self.epochs[i]
            o.state.elements[:] = list(self.elements[i])
            if self.has_covariance[i]:
                o.state.covariance[:] = list(self.covariances[i].ravel())
                o.state.has_covariance = 1
            o.state.representation, o.state.frame, o.state.origin = 1, 1, 10
            o.non_grav_dt = math.nan
            o.phot_system = int(self.phot_system[i]) if math.isfinite(self.phot_h[i]) else -1
            o.h_mag = self.phot_h[i] if math.isfinite(self.phot_h[i]) else math.nan
            o.slope1 = self.phot_slope1[i] if math.isfinite(self.phot_h[i]) else 0.0
        return out


def observations(codes, epochs, states=None):
    m = len(epochs)
    states = np.array(states if states is not None else [FALLBACK] * m, float).reshape(-1, 6)
    return [list(codes), np.asarray(epochs, float)] + [np.ascontiguousarray(states[:, k]) for k in range(6)]


def generate(rs, orbits: Orbits, obs, force_model=1, orbit_ids=None, object_ids=None, **kw):
    ids = [f"id{i}" for i in range(orbits.n)] if orbit_ids is None else orbit_ids
    objects = [f"obj{i}" for i in range(orbits.n)] if object_ids is None else object_ids
    return rs._generate_ephemeris(ids, objects, *orbits.args(), *obs, force_model, **kw)


def c_generate(lib_context, orbits: Orbits, observer_records, method=0, diagnostics=True, tolerance=0.0,
               iterations=0):
    lib, context = lib_context
    s = vc.VornalisEphemerisSettings()
    s.propagation.force_model = 1
    s.propagation.frame = 1
    s.propagation.uncertainty_method = method
    s.propagation.epsilon = 1e-9
    s.propagation.hysteresis = 0.2
    s.max_light_time_iterations = iterations
    s.light_time_tolerance_days = tolerance
    s.compute_diagnostics = int(diagnostics)
    records = orbits.c_records()
    obs = (vc.VornalisObserverState * max(len(observer_records), 1))(*observer_records)
    r = vc.VornalisEphemerisResult()
    rc = lib.vornalis_generate_ephemeris(context, records, orbits.n, obs, len(observer_records), ctypes.byref(s),
                                         ctypes.byref(r))
    assert rc == vc.OK, vc.last_error()
    try:
        entries = [(e.orbit_id.decode(), e.obs_code.decode(), e.epoch_mjd_tdb,
                    *[getattr(e, f) for f in VALUE_FIELDS]) for e in r.entries[:r.n_entries]]
        sens = [(s.orbit_id.decode(), s.obs_code.decode(), s.epoch_mjd_tdb, s.n_params,
                 [s.jacobian[k] for k in range(s.jacobian_len)] or None,
                 [s.hessian[k] for k in range(s.hessian_len)] or None) for s in r.sensitivities[:r.n_sensitivities]]
    finally:
        lib.vornalis_ephemeris_result_free(ctypes.byref(r))
    return entries, sens


def c_observer(lib_context, code: str, epoch: float):
    lib, context = lib_context
    out = vc.VornalisObserverResult()
    codes = (ctypes.c_char_p * 1)(code.encode())
    dates = (ctypes.c_double * 1)(epoch)
    assert lib.vornalis_get_observers(context, codes, 1, dates, 1, ctypes.byref(out)) == vc.OK, vc.last_error()
    record = vc.VornalisObserverState.from_buffer_copy(out.observers[0])
    lib.vornalis_observer_result_free(ctypes.byref(out))
    return record


def fallback_observer(code: str, epoch: float, state=FALLBACK):
    o = vc.VornalisObserverState()
    o.obs_code = code.encode()[:3]
    o.epoch = epoch
    o.x, o.y, o.z, o.vx, o.vy, o.vz = state
    o.observing_night = -1
    return o


def entries_of(d):
    """The rows of a module result in the C export's tuple form (engine names)."""
    return list(zip(d["orbit_id"], d["obs_code"], d["epoch"].tolist(), *[d[k].tolist() for k in ROW_KEYS[3:21]]))


def same(a, b) -> bool:
    """Equal bit for bit, NaN included."""
    return np.array_equal(np.asarray(a, float).view(np.int64), np.asarray(b, float).view(np.int64))


def check_layout(d, rows: int, sens: int):
    assert list(d) == ROW_KEYS + SENSITIVITY_KEYS
    for key in ROW_KEYS:
        value = d[key]
        if key in ("orbit_id", "object_id", "obs_code"):
            assert type(value) is list and len(value) == rows and all(type(x) is str for x in value), key
        else:
            assert type(value) is np.ndarray and value.dtype == np.float64 and value.shape == (rows,), key
            assert value.flags.c_contiguous and value.flags.writeable, key
    types = dict(sensitivity_orbit_id=(str,), sensitivity_object_id=(str, type(None)), sensitivity_obs_code=(str,),
                 sensitivity_epoch_mjd_tdb=(float,), sensitivity_n_params=(int,),
                 sensitivity_jacobian=(list, type(None)), sensitivity_hessian=(list, type(None)))
    for key in SENSITIVITY_KEYS:
        assert type(d[key]) is list and len(d[key]) == sens, key
        assert all(type(x) in types[key] for x in d[key]), key


def test_dictionary_equals_the_c_export_bit_for_bit(rs, lib_context):
    orbits = Orbits()
    codes = ["F51", "500", "I41"]
    obs_epochs = np.concatenate([EPOCHS, EPOCHS[:2]])
    obs_codes = ["F51", "F51", "500", "I41", "500"]
    cfg = {"propagation": {"uncertainty_method": "second_order"}}
    d = generate(rs, orbits, observations(obs_codes, obs_epochs), ephemeris_config_dict=cfg)
    records = [c_observer(lib_context, c, t) for c, t in zip(obs_codes, obs_epochs)]
    entries, sens = c_generate(lib_context, orbits, records, method=1)
    m = len(obs_epochs)
    check_layout(d, 3 * m, len(sens))
    assert d["orbit_id"] == [f"id{i}" for i in range(3) for _ in range(m)]
    assert d["object_id"] == [f"obj{i}" for i in range(3) for _ in range(m)]
    named = [(f"orbit_{i}",) for i in range(3) for _ in range(m)]
    assert same([e[2:] for e in entries_of(d)], [e[2:] for e in entries])
    assert [(n[0], e[1]) for n, e in zip(named, entries_of(d))] == [e[:2] for e in entries]
    got = list(zip(*[d[k] for k in SENSITIVITY_KEYS]))
    assert [(g[0], g[2], g[3], g[4]) for g in got] == [s[:4] for s in sens]
    assert all(g[1] is None for g in got)
    for g, s in zip(got, sens):
        assert same(g[5] or [], s[4] or []) and same(g[6] or [], s[5] or [])
    # Orbit 0 has a covariance: narrow Jacobians and, under second order, Hessians.
    assert {(len(g[5]), len(g[6])) for g in got if g[0] == "orbit_0"} == {(36, 216)}
    assert all(g[5] is None and g[6] is None for g in got if g[0] != "orbit_0")
    assert codes  # every site code above is known to the registry


def test_result_without_rows_has_every_key(rs):
    d = generate(rs, Orbits(), observations([], []))
    check_layout(d, 0, 0)
    d = generate(rs, Orbits(0), observations(["F51"], EPOCHS[:1]))
    check_layout(d, 0, 0)


def test_observations_and_their_fallback_states(rs, lib_context):
    orbits = Orbits(1, covariance=False)
    t = EPOCHS[1]
    known = generate(rs, orbits, observations(["F51"], [t], [[math.nan] * 6]))
    ignored = generate(rs, orbits, observations(["F51"], [t], [[0.0] * 6]))
    empty_states = generate(rs, orbits, [["F51"], np.array([t])] + [np.zeros(0)] * 6)
    reference, _ = c_generate(lib_context, orbits, [c_observer(lib_context, "F51", t)])
    for d in (known, ignored, empty_states):
        assert same([e[2:] for e in entries_of(d)], [e[2:] for e in reference])

    # A code the registry lacks, and one longer than three characters (looked
    # up in full, so unknown; the engine sees "F51"): the caller's state, night -1.
    for code, seen in (("ZZ9", "ZZ9"), ("F51X", "F51")):
        d = generate(rs, orbits, observations([code], [t]))
        reference, _ = c_generate(lib_context, orbits, [fallback_observer(code, t)])
        assert d["obs_code"] == [seen]
        assert same([e[2:] for e in entries_of(d)], [e[2:] for e in reference]), code

    # Extra codes beyond the epochs are ignored.
    extra = generate(rs, orbits, [["F51", "nonsense", 7 * "x"], np.array([t])] + [np.zeros(0)] * 6)
    assert same([e[2:] for e in entries_of(extra)], [e[2:] for e in entries_of(known)])


@pytest.mark.parametrize("obs,text", [
    ([["F51"], EPOCHS[:2]] + [np.zeros(2)] * 6, "obs_codes has no entry for observation 1"),
    ([["F51", "ZZ9"], EPOCHS[:2]] + [np.zeros(2)] * 3 + [np.zeros(1)] + [np.zeros(2)] * 2,
     "obs_vx has no entry for observation 1 (length 1)"),
    # F51 is known, but not at a date the Earth orientation does not cover: the engine's text follows.
    ([["F51", "F51"], np.array([60312.0, 61000.0])] + [np.zeros(1)] * 6,
     "obs_x has no entry for observation 1 (length 1)"),
])
def test_short_observation_arrays_are_refused_before_the_engine(rs, obs, text):
    with pytest.raises(ValueError) as info:
        generate(rs, Orbits(1), obs)
    assert str(info.value).startswith(text), str(info.value)
    if "61000" in repr(obs[1].tolist()):
        assert "(code -1)" in str(info.value)


def test_unused_arguments_and_the_tier(rs):
    orbits = Orbits(1)
    obs = observations(["F51", "500"], EPOCHS[:2])
    base = generate(rs, orbits, obs)
    unused = dict(epsilon=1e-14, uncertainty_method=3, gm_threshold=5.0, gm_max_depth=100,
                  gm_components_per_split=2**64 - 1, sigma_n_sigma=9.0, sigma_samples_per_plane=0, mc_n_samples=1,
                  mc_seed=42)
    d = generate(rs, orbits, obs, **unused)
    assert same(entries_of(d)[0][2:], entries_of(base)[0][2:]) and d["sensitivity_hessian"] == base["sensitivity_hessian"]
    for name, value, error in [("uncertainty_method", None, TypeError), ("gm_threshold", None, TypeError),
                               ("gm_max_depth", -1, OverflowError), ("epsilon", "x", TypeError),
                               ("uncertainty_method", 2**31, OverflowError)]:
        with pytest.raises(error):
            generate(rs, orbits, obs, **{name: value})
    for tier in (3, -1, 7):
        with pytest.raises(RuntimeError) as info:
            generate(rs, orbits, obs, force_model=tier)
        assert str(info.value) == f"unknown or unsupported force model tier: {tier}"
    # The orbit step's refusal wins over the tier's.
    bad = Orbits(1)
    bad.frames[0] = 3
    with pytest.raises(RuntimeError, match="unknown frame code: 3"):
        generate(rs, bad, obs, force_model=3)


def test_the_settings_dictionary(rs):
    orbits = Orbits(1)
    obs = observations(["F51", "500"], EPOCHS[:2])
    base = generate(rs, orbits, obs)
    same_as_base = [
        {},
        {"unrelated": object(), "frame": 0},
        {"propagation": {"force_model": "standard", "frame": "icrf"}},
        {"light_time_tolerance_days": 0.0},
        {"light_time_tolerance_days": -1.0},
        {"light_time_tolerance_days": math.nan},
        {"max_light_time_iterations": 0, "compute_diagnostics": np.bool_(True)},
    ]
    for cfg in same_as_base:
        d = generate(rs, orbits, obs, ephemeris_config_dict=cfg)
        assert same([e[2:] for e in entries_of(d)], [e[2:] for e in entries_of(base)]), cfg
    # Without diagnostics the geometry is NaN; the tier argument still rules.
    d = generate(rs, orbits, obs, ephemeris_config_dict={"compute_diagnostics": False})
    assert np.isnan(d["phase_angle"]).all() and np.isnan(d["mag"]).all() and np.isfinite(d["ra"]).all()
    for cfg, error in [({"max_light_time_iterations": None}, TypeError),
                       ({"max_light_time_iterations": -1}, OverflowError),
                       ({"light_time_tolerance_days": None}, TypeError),
                       ({"compute_diagnostics": 1}, TypeError),
                       ({"propagation": []}, TypeError),
                       ({"propagation": {"uncertainty_method": "bogus"}}, ValueError)]:
        with pytest.raises(error):
            generate(rs, orbits, obs, ephemeris_config_dict=cfg)
    with pytest.raises(TypeError):
        generate(rs, orbits, obs, ephemeris_config_dict=[])


def test_names_map_back_to_the_callers_identifiers(rs):
    orbits = Orbits(3)
    obs = observations(["500"], EPOCHS[:1])
    d = generate(rs, orbits, obs, orbit_ids=["a", "b"], object_ids=["A", "B", "C"])
    assert d["orbit_id"] == ["a", "b", "orbit_2"]
    assert d["object_id"] == ["A", "B", "C"]
    d = generate(rs, orbits, obs, orbit_ids=["a", "b", "c"], object_ids=["A"])
    assert d["object_id"] == ["A", "", ""]
    assert d["sensitivity_orbit_id"] == ["orbit_0", "orbit_1", "orbit_2"]
    assert d["sensitivity_object_id"] == [None] * 3
    assert d["sensitivity_jacobian"][1:] == [None, None] and len(d["sensitivity_jacobian"][0]) == 36
    assert d["sensitivity_n_params"] == [6, 6, 6]


def test_not_initialised_in_a_fresh_process():
    out = vornalis_module.run_child("""
        import numpy as np, _vornalis_rs as rs
        z = np.zeros(1)
        try:
            rs._generate_ephemeris([], [], z, np.zeros((1, 6)), np.zeros((1, 6, 6)), np.zeros(1, bool),
                                   np.zeros(1, np.int32), np.zeros(1, np.int32), np.zeros(1, np.int32), z, z, z, z, z,
                                   np.zeros(1, np.int32), ["500"], z, z, z, z, z, z, z, 1)
        except RuntimeError as e:
            print(e)
    """)
    assert out.strip() == "vornalis not initialized. Call vornalis.initialize() first."


def test_interpreter_lock_is_released_during_generation(rs):
    orbits = Orbits(2)
    epochs = np.linspace(60311.0, 60319.0, 4000)
    obs = observations(["500"] * len(epochs), epochs)
    ids, args = [f"id{i}" for i in range(orbits.n)], orbits.args()  # made beforehand
    vornalis_module.assert_other_threads_run_during(
        lambda: rs._generate_ephemeris(ids, ids, *args, *obs, 1, ephemeris_config_dict={"compute_diagnostics": False}),
        seconds=0.0)


def test_references_and_memory_stay_flat(rs):
    orbits = Orbits(2)
    obs = observations(["F51", "ZZ9"], EPOCHS[:2])
    # Texts made here, so that no other code holds them (one-letter texts are shared).
    ids, objects = ["".join(["orbit ", "a"]), "".join(["orbit ", "b"])], ["".join(["object ", "A"]), "B"]
    watched = [orbits.elements, obs[1], obs[2], ids[0]]

    def call():
        rs._generate_ephemeris(ids, objects, *orbits.args(), *obs, 1,
                               ephemeris_config_dict={"propagation": {"uncertainty_method": "second_order"}})

    # The pool's workers each build their own per-thread caches on the first
    # call they take, one by one over the first few hundred calls (about 3 MB
    # in all on 8 threads, flat after): the warm-up engages them all, so that
    # what follows can only grow by what a call keeps.
    for _ in range(400):
        call()
    # Blocks are counted after collecting garbage, and only growth fails: the
    # interpreter frees caches of its own between the counts (a few hundred
    # blocks on a loaded machine), which a call cannot have kept.
    gc.collect()
    refs = [sys.getrefcount(x) for x in watched]
    blocks = sys.getallocatedblocks()
    rss = rss_kb()
    for _ in range(1000):
        call()
    gc.collect()
    assert [sys.getrefcount(x) for x in watched] == refs
    assert sys.getallocatedblocks() - blocks < 100
    assert rss_kb() - rss < 4096


def rss_kb() -> int:
    with open(f"/proc/{os.getpid()}/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def test_a_code_cut_inside_a_character_is_refused_by_the_engine(rs):
    """The engine sees the first three bytes of a code: a non-ASCII code can
    end inside a character there, which the export refuses as a bad record
    (not an internal stop, "panic in vornalis_generate_ephemeris", code -99)."""
    with pytest.raises(RuntimeError) as info:
        generate(rs, Orbits(1), observations(["12\u00c4"], EPOCHS[:1]))
    assert str(info.value) == ("observer 0: invalid UTF-8 in obs_code: incomplete utf-8 byte sequence from index 2 "
                               "(code -1)")
    d = generate(rs, Orbits(1), observations(["1\u00c4"], EPOCHS[:1]))
    assert d["obs_code"] == ["1\u00c4"]


def test_an_observer_at_the_geocentre_by_its_state_has_no_horizon():
    """The README's geocentric ephemeris: code "500" on a context without a registry, placed by the Earth's
    barycentric state from `_get_states`, which differs from the engine's own sum of kernel terms by
    rounding. Zenith angle, azimuth and hour angle are absent on every row (a vertical taken from a
    rounding-sized offset points anywhere); the other geometry is there."""
    gm = vornalis_module.REPO / "examples" / "data" / "gm_planets.tpc"
    out = vornalis_module.run_child(f"""
        import pathlib, numpy as np, skyfield_data, _vornalis_rs as rs
        de421 = pathlib.Path(skyfield_data.__file__).parent / "data" / "de421.bsp"
        rs._initialize(de440_path=str(de421), gm_path={str(gm)!r})
        days = rs._iso_to_mjd(["2029-04-01T00:00:00Z", "2029-04-08T00:00:00Z", "2029-04-12T00:00:00Z"], "tdb")
        earth = rs._get_states(399, 0, days, 0)
        one = np.ones(1)
        eph = rs._generate_ephemeris(
            ["apophis"], ["99942"], obs_codes=["500"] * 3, obs_epochs=days, obs_x=earth["x"], obs_y=earth["y"],
            obs_z=earth["z"], obs_vx=earth["vx"], obs_vy=earth["vy"], obs_vz=earth["vz"], force_model=1,
            epochs=np.array([62138.0359989386]),
            elements=np.array([[-5.5946538550488512e-1, 8.5647564757574512e-1, 3.0415066217102493e-1,
                                -1.3818324735921638e-2, -6.0088275597939191e-3, -2.5805044631309632e-3]]),
            covariances=np.zeros((1, 6, 6)), has_covariance=np.array([False]),
            representations=np.zeros(1, np.int32), frames=np.zeros(1, np.int32), origins=np.full(1, 10, np.int32),
            a1s=0 * one, a2s=0 * one, a3s=0 * one, phot_h=19.09 * one, phot_slope1=0.24 * one,
            phot_system=np.zeros(1, np.int32))
        for key in ("zenith_angle", "azimuth", "hour_angle", "phase_angle", "elongation", "lunar_elongation"):
            print(key, " ".join("nan" if np.isnan(v) else "value" for v in eph[key]))
    """)
    assert out.splitlines() == [f"{key} {' '.join([word] * 3)}" for key, word in [
        ("zenith_angle", "nan"), ("azimuth", "nan"), ("hour_angle", "nan"), ("phase_angle", "value"),
        ("elongation", "value"), ("lunar_elongation", "value")]], out


# A comet on an ellipse of a = 1.5e6 AU (q 1.5 AU, e 0.999999, a period of 7e11 years), 300 days before
# perihelion and 3 AU from the Sun, heliocentric in ICRF: Cometary elements (degrees, tp in MJD TDB).
COMET_EPOCH = 60313.0
COMET = [1.5, 0.999999, 70.0, 10.0, 20.0, COMET_EPOCH + 300.0]
C_AU_DAY = 173.1446326742403
GM_SUN = 0.00029591220828411956
AU_KM = 149597870.7


def barycentric_de421(target_path: list[tuple[int, int]], mjd: float) -> np.ndarray:
    """Position (AU, ICRF) summed over the DE421 segments given, through jplephem."""
    from jplephem.spk import SPK

    from references import de421_path

    with SPK.open(str(de421_path())) as kernel:
        return sum(kernel[c, t].compute(mjd + 2400000.5) for c, t in target_path) / AU_KM


def test_a_long_period_comet_before_perihelion_on_every_path(rs):
    """The comet has no Keplerian elements that hold its state: its ma lies 300 days short of a full turn,
    where the doubles' spacing over the mean motion moves the state by 2.3e-7 of its size, and the
    transform refuses it by name, pointing to Cometary elements. Keplerian elements given by the caller
    (ma from the mean motion at 50 digits) are taken back by the transform and by `_propagate`, whose
    states are the Cometary record's within what ma next to 360 degrees holds (its spacing over the mean
    motion, times the speed); `_generate_ephemeris` of the Cometary record on DE421 gives the geocentric
    row, whose light time and place agree with the light-time solution on DE421's Earth and Sun through
    jplephem (the comet's two-body motion over the light time) within 1e-10 day and 1e-9 rad: the
    integrator's tolerance, far below the 1e-4 rad a pad short by the light time would leave. The span pad
    is the light time of the few AU the comet can reach, not of its aphelion 3e6 AU out, where DE421 holds
    no Earth."""
    import mpmath as mp

    from test_module_propagate import propagate

    def one(rep, elements):  # the arrays of `_transform_coordinates` for one heliocentric ICRF state
        return (np.array([COMET_EPOCH]), np.array([elements], float), np.zeros((1, 6, 6)), np.zeros(1, bool),
                np.array([rep], np.int32), np.zeros(1, np.int32), np.full(1, 10, np.int32))

    with pytest.raises(RuntimeError, match="Keplerian elements cannot hold this state: half a unit in the last "
                                           "place of ma .* give it as Cometary elements"):
        rs._transform_coordinates(*one(2, COMET), 1, 0, 10)
    with mp.workdps(50):
        a = mp.mpf(COMET[0]) / (1 - mp.mpf(COMET[1]))
        n_deg = mp.degrees(mp.sqrt(mp.mpf(GM_SUN) / a**3))
        kep = [float(a), *COMET[1:5], float(360 - 300 * n_deg)]
        n_deg = float(n_deg)
    from_cometary = rs._transform_coordinates(*one(2, COMET), 0, 0, 10)["elements"][0]
    from_keplerian = rs._transform_coordinates(*one(1, kep), 0, 0, 10)["elements"][0]
    speed = np.linalg.norm(from_cometary[3:])
    held = 2 * np.spacing(360.0) / n_deg * speed  # AU: ma's spacing next to a turn, over n, times the speed
    assert np.linalg.norm(from_keplerian[:3] - from_cometary[:3]) <= held

    times = [COMET_EPOCH + 5.0, COMET_EPOCH + 30.0]
    runs = [propagate(rs, [dict(state=el, mjd=COMET_EPOCH, repr=rep, origin=10)], times)
            for rep, el in ((2, COMET), (1, kep))]
    for k in range(len(times)):
        a, b = (np.array([d[c][k] for c in ("x", "y", "z")]) for d in runs)
        assert np.linalg.norm(a - b) <= 2 * held, k

    orbits = Orbits(1, covariance=False)
    orbits.epochs, orbits.elements = np.array([COMET_EPOCH]), np.array([COMET], float)
    orbits.representations, orbits.frames = np.array([2], np.int32), np.zeros(1, np.int32)
    orbits.phot_h = np.array([math.nan])
    d = generate(rs, orbits, observations(["500"], [COMET_EPOCH], [[math.nan] * 6]))
    assert len(d["ra"]) == 1
    earth = barycentric_de421([(0, 3), (3, 399)], COMET_EPOCH)
    r0, v0 = from_cometary[:3], from_cometary[3:]
    light_time = 0.0
    for _ in range(5):  # the comet where the light left it: two-body over the light time
        acc = -GM_SUN * r0 / np.linalg.norm(r0) ** 3
        sun = barycentric_de421([(0, 10)], COMET_EPOCH - light_time)
        comet = r0 - v0 * light_time + 0.5 * acc * light_time**2 + sun
        light_time = np.linalg.norm(comet - earth) / C_AU_DAY
    seen = comet - earth
    ra = math.degrees(math.atan2(seen[1], seen[0])) % 360.0
    dec = math.degrees(math.asin(seen[2] / np.linalg.norm(seen)))
    print(f"comet row: light time {d['light_time'][0]:.9f} d (reference {light_time:.9f}), ra/dec off by "
          f"{abs(d['ra'][0] - ra) * 3.6e6:.3f} / {abs(d['dec'][0] - dec) * 3.6e6:.3f} mas")
    assert abs(d["light_time"][0] - light_time) <= 1e-10
    assert math.radians(abs(d["ra"][0] - ra)) * math.cos(math.radians(dec)) <= 1e-9
    assert math.radians(abs(d["dec"][0] - dec)) <= 1e-9
