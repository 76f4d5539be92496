"""The b-plane and impact-probability exports through the real library, on a
synthetic Earth encounter on DE421 (impact_scene) from a data-directory
context (which carries the Earth's zonal field that the standard force model
needs).

- Every code and message of the two exports in one table, the output record
  untouched by each failure.
- Records of an encounter: method order and tags, NaN `ip_linear`, effective
  radius equal to the body radius, covariance fields set exactly for the orbit
  with a covariance, one shared second-pass epoch for two orbits, the body
  filter, no encounter before the end epoch.
- The b-plane covariance against the sample covariance of (B.T, B.R) over
  plain runs of states sampled with numpy from the initial covariance.
- The same orbit as ecliptic Cartesian, ICRF Cartesian and heliocentric
  Keplerian elements (converted with vornalis_transform_coordinates) gives the
  same covariance and ellipse: the covariance of the encounter comes from the
  second pass's own states, never from the input record's basis.
- A delayed comet keeps its delay in the batch conversion.
"""

from __future__ import annotations

import ctypes
import math

import numpy as np
import pytest

import impact_scene as scene
import vornalis_ctypes as vc
from test_c_interface import Files, placed_data_directory

NAN = math.nan
COV_FIELDS = ("cov_tt_km2", "cov_tr_km2", "cov_rr_km2", "semi_major_3sig_km", "semi_minor_3sig_km",
              "ellipse_angle_rad")
# Positions to ~1.5 km and velocities to ~0.2 mm/s: the b-plane stays linear.
P0 = np.diag([1e-16, 2e-16, 1.5e-16, 1e-20, 2e-20, 1.5e-20])


@pytest.fixture(scope="module")
def lib():
    return vc.load()


@pytest.fixture(scope="module")
def context(lib, tmp_path_factory):
    root = tmp_path_factory.mktemp("b_plane_context")
    mp = pytest.MonkeyPatch()
    mp.setenv("XDG_CACHE_HOME", str(root / "cache"))
    try:
        d = placed_data_directory(root / "data", Files(root))
        ctx = lib.vornalis_context_from_data_dir(str(d).encode())
    finally:
        mp.undo()
    assert ctx, vc.last_error()
    yield ctx
    lib.vornalis_context_free(ctx)


@pytest.fixture(scope="module")
def encounter(tmp_path_factory):
    return scene.build_encounter(scene.files_for(tmp_path_factory.mktemp("scene")),
                                 q_au=3 * scene.EARTH_RADIUS_AU, v_inf_kms=10.0)


def state_record(epoch: float, elements, representation=0, frame=1, origin=0, cov=None) -> vc.VornalisCoordinateState:
    s = vc.VornalisCoordinateState()
    s.epoch_mjd_tdb = epoch
    s.elements[:] = [float(x) for x in elements]
    s.representation, s.frame, s.origin = representation, frame, origin
    if cov is not None:
        s.covariance[:] = [float(x) for x in np.ravel(cov)]
        s.has_covariance = 1
    return s


def orbit_record(state: vc.VornalisCoordinateState, a=(0.0, 0.0, 0.0), dt=NAN) -> vc.VornalisOrbit:
    o = vc.VornalisOrbit()
    o.state = state
    o.a1, o.a2, o.a3 = a
    o.non_grav_dt = dt
    o.phot_system, o.h_mag = -1, NAN
    return o


def orbit_array(records):
    return (vc.VornalisOrbit * len(records))(*records)


def methods(*tags):
    array = (vc.VornalisUncertaintyMethod * max(len(tags), 1))()
    for m, tag in zip(array, tags):
        m.method_tag = tag
        m.auto_low_threshold, m.auto_high_threshold, m.auto_ip_threshold = 0.1, 10.0, 1e-12
        m.auto_max_depth = m.auto_components_per_split = 3
        m.sigma_n_sigma, m.sigma_samples_per_plane = 1.0, 2
    return array


def as_dicts(result) -> list[dict]:
    return [{name: getattr(result.records[i], name) for name, *_ in result.records[i]._fields_}
            for i in range(result.count)]


def same(a: dict, b: dict) -> bool:
    """Field by field, NaN equal to NaN."""
    return a.keys() == b.keys() and all(
        a[k] == b[k] or (isinstance(a[k], float) and math.isnan(a[k]) and math.isnan(b[k])) for k in a)


def b_planes(lib, context, orbits, method_array, n_methods=None, filter_ids=None, end=None, enc=None):
    out = vc.VornalisBPlaneResult()
    ids = None if filter_ids is None else (ctypes.c_int32 * len(filter_ids))(*filter_ids)
    n_filter = 0 if filter_ids is None else len(filter_ids)
    code = lib.vornalis_compute_b_planes(context, orbit_array(orbits), len(orbits), method_array,
                                         len(method_array) if n_methods is None else n_methods, ids, n_filter,
                                         end, ctypes.byref(out))
    assert code == vc.OK, vc.last_error()
    rows = as_dicts(out)
    lib.vornalis_compute_b_planes_result_free(ctypes.byref(out))
    assert not out.records and out.count == 0
    return rows


def impacts(lib, context, orbits, method_array, end):
    out = vc.VornalisImpactProbabilityResult()
    code = lib.vornalis_compute_impact_probabilities(context, orbit_array(orbits), len(orbits), method_array,
                                                     len(method_array), None, 0, end, ctypes.byref(out))
    assert code == vc.OK, vc.last_error()
    rows = as_dicts(out)
    lib.vornalis_compute_impact_probabilities_result_free(ctypes.byref(out))
    return rows


def test_codes_and_messages(lib, context, encounter):
    good = orbit_array([orbit_record(state_record(encounter.t0, encounter.x0))])
    bad = orbit_array([orbit_record(state_record(encounter.t0, encounter.x0)),
                       orbit_record(state_record(encounter.t0, encounter.x0, frame=3))])
    end = encounter.t1
    unknown_body = (ctypes.c_int32 * 2)(399, 3)
    negative_body = (ctypes.c_int32 * 1)(-5)
    cases = [
        # (context, orbits, n_orbits, methods, n_methods, filter, n_filter, output, code, message)
        (None, good, 1, methods(0), 1, None, 0, True, -1, "null pointer argument"),
        (context, None, 0, methods(0), 1, None, 0, True, -1, "null pointer argument"),
        (context, bad, 2, None, 0, None, 0, True, -1, "null pointer argument"),
        (context, good, 1, methods(0), 1, None, 0, False, -1, "null pointer argument"),
        (context, bad, 2, methods(0), 0, None, 0, True, -1, "methods array must be non-empty"),
        (context, bad, 2, methods(0), 1, None, 0, True, -1, "orbit 1: Invalid argument: unknown frame code: 3"),
        (context, good, 1, methods(0), 1, unknown_body, 2, True, -1, "unknown NAIF id in body_filter: 3"),
        (context, good, 1, methods(0), 1, negative_body, 1, True, -1, "unknown NAIF id in body_filter: -5"),
        (context, good, 1, methods(0, 7), 2, None, 0, True, -1, "unknown uncertainty method tag: 7"),
    ]
    with_cov = orbit_array([orbit_record(state_record(encounter.t0, encounter.x0, cov=P0))])
    for export, result_type, free in [
            (lib.vornalis_compute_b_planes, vc.VornalisBPlaneResult, lib.vornalis_compute_b_planes_result_free),
            (lib.vornalis_compute_impact_probabilities, vc.VornalisImpactProbabilityResult,
             lib.vornalis_compute_impact_probabilities_result_free)]:
        for ctx, orbits, n, meth, n_meth, ids, n_ids, with_out, code, message in cases:
            out = result_type()
            out.count = 12345
            got = export(ctx, orbits, n, meth, n_meth, ids, n_ids, end, ctypes.byref(out) if with_out else None)
            assert (got, vc.last_error()) == (code, message)
            assert out.count == 12345 and not out.records
        # Sigma points (code 2) run: the expansion's nominal run gives the records.
        out = result_type()
        assert export(context, with_cov, 1, methods(2), 1, None, 0, end, ctypes.byref(out)) == vc.OK, vc.last_error()
        assert out.count > 0
        free(ctypes.byref(out))
    lib.vornalis_compute_b_planes_result_free(None)
    lib.vornalis_compute_impact_probabilities_result_free(None)


def test_records_of_an_encounter(lib, context, encounter):
    with_cov = orbit_record(state_record(encounter.t0, encounter.x0, cov=P0))
    plain = orbit_record(state_record(encounter.t0, encounter.x0))
    rows = b_planes(lib, context, [with_cov, plain], methods(0, 1), end=encounter.t1)
    # A NULL filter with a count is no filter either: the Moon's approach is reported too.
    out = vc.VornalisBPlaneResult()
    assert lib.vornalis_compute_b_planes(context, orbit_array([with_cov, plain]), 2, methods(0, 1), 2, None, 3,
                                         encounter.t1, ctypes.byref(out)) == vc.OK
    assert all(same(a, b) for a, b in zip(as_dicts(out), rows, strict=True))
    lib.vornalis_compute_b_planes_result_free(ctypes.byref(out))

    assert [r["method_tag"] for r in rows] == [0] * (len(rows) // 2) + [1] * (len(rows) // 2)
    half = rows[: len(rows) // 2]
    assert sorted({r["body"] for r in half}) == [b"Earth", b"Moon"]
    assert all(math.isnan(r["ip_linear"]) for r in rows)
    assert all(r["effective_radius_km"] == r["body_radius_km"] for r in rows)
    earth = [r for r in half if r["body"] == b"Earth"]
    assert len(earth) == 2  # both orbits, one shared epoch of the second pass
    assert abs(earth[0]["epoch_mjd_tdb"] - scene.T_CA) < 1e-6
    assert earth[0]["body_radius_km"] == 6378.137
    # Records come in event order, by epoch: tell the two orbits apart by their fields.
    with_fields = [r for r in earth if not math.isnan(r["cov_tt_km2"])]
    without = [r for r in earth if math.isnan(r["cov_tt_km2"])]
    assert len(with_fields) == 1 and len(without) == 1
    assert all(not math.isnan(with_fields[0][k]) for k in COV_FIELDS)
    assert all(math.isnan(without[0][k]) for k in COV_FIELDS)
    assert with_fields[0]["b_dot_t_km"] == without[0]["b_dot_t_km"]

    only_earth = b_planes(lib, context, [with_cov], methods(0), filter_ids=[399], end=encounter.t1)
    assert [r["body"] for r in only_earth] == [b"Earth"]
    assert b_planes(lib, context, [with_cov], methods(0), end=encounter.t0 + 5.0) == []


def test_b_plane_covariance_against_sampled_runs(lib, context, encounter):
    n = 1000
    rng = np.random.default_rng(20261214)
    samples = rng.multivariate_normal(encounter.x0, P0, size=n)
    plain = [orbit_record(state_record(encounter.t0, x)) for x in samples]
    rows = b_planes(lib, context, plain, methods(0), filter_ids=[399], end=encounter.t1)
    assert len(rows) == n
    bt = np.array([r["b_dot_t_km"] for r in rows])
    br = np.array([r["b_dot_r_km"] for r in rows])
    sample = np.cov(np.vstack([bt, br]))

    linear = b_planes(lib, context, [orbit_record(state_record(encounter.t0, encounter.x0, cov=P0))], methods(0),
                      filter_ids=[399], end=encounter.t1)[0]
    c = np.array([[linear["cov_tt_km2"], linear["cov_tr_km2"]], [linear["cov_tr_km2"], linear["cov_rr_km2"]]])
    # Standard error of a Gaussian sample covariance: sqrt((C_ii C_jj + C_ij^2) / (n - 1)).
    for i, j in [(0, 0), (0, 1), (1, 1)]:
        se = math.sqrt((c[i, i] * c[j, j] + c[i, j] ** 2) / (n - 1))
        assert abs(sample[i, j] - c[i, j]) < 5 * se, (i, j, sample[i, j], c[i, j], se)


def test_ellipse_does_not_depend_on_the_input_representation(lib, context, encounter):
    ecliptic = state_record(encounter.t0, encounter.x0, cov=P0)
    converted = []
    for representation, frame, origin in [(0, 0, 0), (1, 1, 10)]:
        out = vc.VornalisCoordinateState()
        assert lib.vornalis_transform_coordinates(context, ctypes.byref(ecliptic), representation, frame, origin,
                                                  ctypes.byref(out)) == vc.OK, vc.last_error()
        converted.append(out)
    rows = [b_planes(lib, context, [orbit_record(s)], methods(0), filter_ids=[399], end=encounter.t1)[0]
            for s in [ecliptic] + converted]
    for other in rows[1:]:
        for key in COV_FIELDS + ("b_dot_t_km", "b_dot_r_km"):
            assert other[key] == pytest.approx(rows[0][key], rel=1e-8, abs=0.0), key


def test_impact_records_and_a_delayed_comet(lib, context, encounter):
    with_cov = orbit_record(state_record(encounter.t0, encounter.x0, cov=P0))
    rows = impacts(lib, context, [with_cov], methods(0, 1, 4), encounter.t1)
    assert [r["method_tag"] for r in rows] == [0] * (len(rows) // 3) + [1] * (len(rows) // 3) + [4] * (len(rows) // 3)
    assert all(math.isnan(r["ip_second_order"]) != (r["method_tag"] == 1) for r in rows)
    earth = [r for r in rows if r["body"] == b"Earth"][0]
    assert (earth["orbit_id"], earth["object_id"], earth["body_naif_id"]) == (b"orbit_0", b"", 399)
    assert earth["miss_distance_km"] == pytest.approx(earth["miss_distance_au"] * scene.AU_KM, rel=1e-15)
    assert earth["sigma_distance_au"] > 0 and earth["ip_linear"] == 0.0
    assert math.isnan(earth["ip_mc"]) and earth["mc_n_samples"] == 0 and earth["mc_n_impacts"] == 0

    # The same comet with and without its 30-day delay: the delay reaches the
    # propagation (a non-finite offset is none).
    a = (1e-8, 1e-9, 0.0)
    miss = {}
    for dt in (30.0, NAN, math.inf):
        comet = orbit_record(state_record(encounter.t0, encounter.x0, cov=P0), a=a, dt=dt)
        miss[dt] = [r["miss_distance_au"] for r in impacts(lib, context, [comet], methods(0), encounter.t1)
                    if r["body"] == b"Earth"][0]
    assert miss[NAN] == miss[math.inf]
    assert miss[30.0] != miss[NAN]


# The impact export's fields and the names the propagation export's events
# give them.
IMPACT_AS_EVENT = {"orbit_id": "orbit_id", "object_id": "object_id", "body": "body", "body_naif_id": "body_naif_id",
                   "epoch_mjd_tdb": "epoch_mjd_tdb", "miss_distance_au": "distance_au",
                   "miss_distance_km": "distance_km", "effective_radius_au": "effective_radius_au",
                   "effective_radius_km": "effective_radius_km", "sigma_distance_au": "sigma_distance_au",
                   "ip_linear": "ip_linear", "relative_velocity_au_day": "relative_velocity_au_day",
                   "ip_second_order": "ip_second_order", "nonlinearity": "nonlinearity", "ip_agm": "ip_agm",
                   "ip_mc": "ip_mc"}


def export_settings(tag: int) -> vc.VornalisPropagationSettings:
    """The propagation settings the impact export fixes, through the propagation export's record."""
    s = vc.VornalisPropagationSettings()
    s.force_model = 2
    s.uncertainty_method = tag
    s.sigma_n_sigma, s.sigma_samples_per_plane = 1.0, 2
    s.compute_stm = 1
    s.frame = 1
    s.close_approaches = s.impacts = s.atmospheric = s.possible_impacts = s.shadow_events = 1
    s.sensitivity_threshold = s.lyapunov_threshold = s.nonlinearity_threshold = NAN
    s.epsilon = 1e-9
    s.dt_initial = s.dt_min = NAN
    s.integrator = 0  # GR15
    return s


def propagated_possible_impacts(lib, context, orbits, tag: int, end: float) -> list[dict]:
    result = vc.VornalisPropagationResult()
    epochs = (ctypes.c_double * 1)(end)
    s = export_settings(tag)
    code = lib.vornalis_propagate(context, orbit_array(orbits), len(orbits), epochs, 1, ctypes.byref(s),
                                  ctypes.byref(result))
    assert code == vc.OK, vc.last_error()
    try:
        events = [result.events[i] for i in range(result.n_events)]
        return [{name: getattr(e, field) for name, field in IMPACT_AS_EVENT.items()} | {"method_tag": tag}
                for e in events if ctypes.string_at(e.event_type) == b"possible_impact"]
    finally:
        lib.vornalis_propagation_result_free(ctypes.byref(result))


def as_event_fields(row: dict) -> dict:
    return {name: row[name] for name in ("method_tag", *IMPACT_AS_EVENT)}


def test_impact_records_equal_the_propagation_export(lib, context, encounter):
    """Bit for bit, method by method: the impact export is the propagation
    export's possible-impact events under the export's fixed settings (the
    sigma points' with their samples run, and equal to the linear method's,
    whose records they are); a comet with a 30-day delay keeps it through
    both, and differs from the undelayed one."""
    with_cov = orbit_record(state_record(encounter.t0, encounter.x0, cov=P0))
    plain = orbit_record(state_record(encounter.t0, encounter.x0))
    tags = (0, 1, 2, 4)
    rows = impacts(lib, context, [with_cov, plain], methods(*tags), encounter.t1)
    want = [r for tag in tags for r in propagated_possible_impacts(lib, context, [with_cov, plain], tag, encounter.t1)]
    assert len(want) > 0
    assert len(rows) == len(want)
    for got, expected in zip(rows, want):
        assert same(as_event_fields(got), expected), (got, expected)
        assert got["sigma_distance_km"] == pytest.approx(got["sigma_distance_au"] * scene.AU_KM, rel=1e-15)
    linear = [r | {"method_tag": 2} for r in rows if r["method_tag"] == 0]
    sigma = [r for r in rows if r["method_tag"] == 2]
    assert len(sigma) == len(linear) > 0
    assert all(same(a, b) for a, b in zip(sigma, linear)), (sigma, linear)

    a = (1e-8, 1e-9, 0.0)
    delayed = orbit_record(state_record(encounter.t0, encounter.x0, cov=P0), a=a, dt=30.0)
    undelayed = orbit_record(state_record(encounter.t0, encounter.x0, cov=P0), a=a)
    got = [as_event_fields(r) for r in impacts(lib, context, [delayed], methods(0), encounter.t1)]
    with_delay = propagated_possible_impacts(lib, context, [delayed], 0, encounter.t1)
    without = propagated_possible_impacts(lib, context, [undelayed], 0, encounter.t1)
    assert len(got) == len(with_delay) == len(without) > 0
    assert all(same(g, w) for g, w in zip(got, with_delay))
    assert all(g["miss_distance_au"] != w["miss_distance_au"] for g, w in zip(got, without))
