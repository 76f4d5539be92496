"""`_compute_impact_probabilities` and `_compute_b_planes` of the extension
module: the same records as the two exports called through ctypes on the
records the module is meant to send, one Earth encounter against a numpy
construction of the rectilinear b-plane and the linear impact probability,
the refusals in check order, the empty results, the interpreter lock
released around the engine, and flat memory."""

from __future__ import annotations

import ctypes
import gc
import math

import numpy as np
import pytest

import vornalis_ctypes as vc
import vornalis_module

NAN = float("nan")
AU_KM = 149597870.7
DAY_S = 86400.0
EARTH_RADIUS_KM = 6378.137
T = 60400.0
V_REL = 0.01  # AU/day

IMPACT_KEYS = ["method_tag", "orbit_id", "object_id", "body", "body_naif_id", "epoch_mjd_tdb", "miss_distance_au",
               "miss_distance_km", "effective_radius_au", "effective_radius_km", "sigma_distance_au",
               "sigma_distance_km", "ip_linear", "relative_velocity_au_day", "ip_second_order", "nonlinearity",
               "conditioning_residual", "ip_agm", "ip_agm_error", "ip_mc", "mc_n_samples", "mc_n_impacts",
               "agm_status"]
B_PLANE_KEYS = ["method_tag", "body", "epoch_mjd_tdb", "b_dot_t_km", "b_dot_r_km", "b_mag_km", "v_inf_km_s",
                "effective_radius_km", "body_radius_km", "cov_tt_km2", "cov_tr_km2", "cov_rr_km2",
                "semi_major_3sig_km", "semi_minor_3sig_km", "ellipse_angle_rad", "ip_linear"]


def arrays(orbits: list[dict]) -> dict:
    n = len(orbits)
    cov = np.zeros((n, 6, 6))
    has = np.zeros(n, bool)
    for i, o in enumerate(orbits):
        if o.get("cov") is not None:
            cov[i], has[i] = o["cov"], True
    return dict(epochs=np.array([o["mjd"] for o in orbits], dtype=float),
                elements=np.array([o["state"] for o in orbits], dtype=float).reshape(n, 6), covariances=cov,
                has_covariance=has, representations=np.zeros(n, np.int32),
                frames=np.array([o.get("frame", 1) for o in orbits], np.int32),
                origins=np.array([o.get("origin", 0) for o in orbits], np.int32), a1s=np.zeros(n), a2s=np.zeros(n),
                a3s=np.zeros(n))


def call(fn, orbits, end, tags, **kw):
    return fn(end_mjd_tdb=end, method_tags=tags, **(arrays(orbits) | kw))


def propagate(rs, orbits, end, method=0, force_model=2, **config):
    """`_propagate` of the orbits (as `arrays` reads them, named o0, o1, ...)
    to the one epoch `end`, without photometry; `config` holds the entries of
    the propagation's configuration (the output frame the ecliptic unless it
    names another)."""
    n = len(orbits)
    ids = [f"o{i}" for i in range(n)]
    return rs._propagate(ids, ids, times_mjd_tdb=np.array([end], float), force_model=force_model,
                         uncertainty_method=method, phot_h=np.full(n, NAN), phot_slope1=np.zeros(n),
                         phot_system=np.full(n, -1, np.int32), propagation_config_dict={"frame": "ecliptic"} | config,
                         **arrays(orbits))


def c_orbits(orbits):
    records = (vc.VornalisOrbit * max(len(orbits), 1))()
    for i, o in enumerate(orbits):
        r = records[i]
        r.state.epoch_mjd_tdb = o["mjd"]
        r.state.elements[:] = list(o["state"])
        r.state.frame = o.get("frame", 1)
        r.state.origin = o.get("origin", 0)
        if o.get("cov") is not None:
            r.state.covariance[:] = list(np.ravel(o["cov"]))
            r.state.has_covariance = 1
        r.orbit_id = r.object_id = b""
        r.non_grav_dt = NAN
        r.phot_system, r.h_mag = -1, NAN
    return records


def c_methods(tags):
    """The method records as the module must fill them: each tag's fixed
    parameters, zeros elsewhere."""
    array = (vc.VornalisUncertaintyMethod * max(len(tags), 1))()
    for m, tag in zip(array, tags):
        m.method_tag = tag
        if tag == 2:
            m.sigma_n_sigma, m.sigma_samples_per_plane = 1.0, 8
        elif tag == 3:
            m.mc_n_samples, m.has_mc_seed, m.mc_seed = 1000, 1, 42
        elif tag == 4:
            m.auto_low_threshold, m.auto_high_threshold, m.auto_ip_threshold = 0.1, 10.0, 1e-12
            m.auto_max_depth = m.auto_components_per_split = 3
    return array


def c_records(lib, context, export, free, result_type, orbits, tags, end):
    out = result_type()
    code = export(context, c_orbits(orbits), len(orbits), c_methods(tags), len(tags), None, 0, end, ctypes.byref(out))
    assert code == vc.OK, vc.last_error()
    rows = [{name: getattr(out.records[i], name) for name, *_ in out.records[i]._fields_} for i in range(out.count)]
    for r in rows:
        for k, v in r.items():
            if isinstance(v, bytes):
                r[k] = v.decode()
    free(ctypes.byref(out))
    return rows


def same_bits(a, b) -> bool:
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


# ---- the encounter ----------------------------------------------------------------------

# The offset at T: perpendicular to the relative velocity (along x of the
# ecliptic frame) and off both plane axes, so that B.T and B.R are both large.
OFFSET_DIRECTION = np.array([0.0, 0.6, 0.8])


def encounter_starts(rs, offsets_km) -> list[np.ndarray]:
    """Barycentric ecliptic states at T - 20 of orbits that pass the Earth at
    T with the given offsets, run back by the module at the standard tier."""
    d = rs._get_states(399, 0, np.array([T]), 1)
    earth = np.array([d[k][0] for k in ("x", "y", "z", "vx", "vy", "vz")])
    at_t = [earth + np.concatenate([OFFSET_DIRECTION * off / AU_KM, [V_REL, 0.0, 0.0]]) for off in offsets_km]
    n = len(at_t)
    back = propagate(rs, [{"state": x, "mjd": T} for x in at_t], T - 20.0)
    assert back["frames"].tolist() == [1] * n
    return list(np.column_stack([back[k] for k in ("x", "y", "z", "vx", "vy", "vz")]))


@pytest.fixture(scope="module")
def scene(rs):
    """One orbit passing at 10 Earth radii with a full covariance, one at 1.5
    Earth radii whose miss distance has a 1-sigma of about one Earth radius."""
    wide, close = encounter_starts(rs, [10 * EARTH_RADIUS_KM, 1.5 * EARTH_RADIUS_KM])
    rng = np.random.default_rng(40)
    a = rng.normal(size=(6, 6)) * np.array([3e-6] * 3 + [3e-8] * 3)[:, None]
    # The close pass spreads along its offset only, so that the miss distance
    # is the one-dimensional Gaussian the linear method assumes (an isotropic
    # spread of one Earth radius in the plane hits less often than it says).
    s = EARTH_RADIUS_KM / AU_KM
    close_cov = np.zeros((6, 6))
    close_cov[:3, :3] = s * s * np.outer(OFFSET_DIRECTION, OFFSET_DIRECTION) + (1e-3 * s) ** 2 * np.eye(3)
    close_cov[3:, 3:] = 1e-20 * np.eye(3)
    return [{"state": wide, "mjd": T - 20.0, "cov": a @ a.T}, {"state": close, "mjd": T - 20.0, "cov": close_cov}]


END = T + 10.0


def test_bit_for_bit_with_the_exports(rs, lib_context, scene):
    lib, context = lib_context
    tags = [0, 1, 4]
    ip = call(rs._compute_impact_probabilities, scene, END, tags)
    want = c_records(lib, context, lib.vornalis_compute_impact_probabilities,
                     lib.vornalis_compute_impact_probabilities_result_free, vc.VornalisImpactProbabilityResult, scene,
                     tags, END)
    assert list(ip) == IMPACT_KEYS and len(want) > 0
    assert ip["method_tag"].tolist() == [w["method_tag"] for w in want]
    assert ip["method_tag"].tolist() == sorted(ip["method_tag"].tolist(), key=tags.index)  # grouped by method
    assert ip["orbit_id"] == [w["orbit_id"] for w in want] and set(ip["orbit_id"]) <= {"orbit_0", "orbit_1"}
    assert ip["object_id"] == [""] * len(want)
    assert ip["body_naif_id"].tolist() == [w["body_naif_id"] for w in want]
    for key in IMPACT_KEYS[5:19]:
        assert same_bits(ip[key], [w[key] for w in want]), key
    for key in ("mc_n_samples", "mc_n_impacts"):
        assert ip[key].dtype == np.uint64 and ip[key].tolist() == [w[key] for w in want]
    # What became of each record's refinement: -1 where the method makes no
    # mixture, a status code (refined, or not) for the automatic method.
    assert ip["agm_status"].dtype == np.int32 and ip["agm_status"].tolist() == [w["agm_status"] for w in want]
    for tag, status, agm in zip(ip["method_tag"].tolist(), ip["agm_status"].tolist(), ip["ip_agm"]):
        assert (status == -1) if tag != 4 else (status == 1) == math.isfinite(agm), (tag, status, agm)

    bp = call(rs._compute_b_planes, scene, END, tags)
    want = c_records(lib, context, lib.vornalis_compute_b_planes, lib.vornalis_compute_b_planes_result_free,
                     vc.VornalisBPlaneResult, scene, tags, END)
    assert list(bp) == B_PLANE_KEYS and len(want) > 0
    assert bp["method_tag"].tolist() == [w["method_tag"] for w in want]
    assert bp["body"] == ["Earth" if w["body"] == "Earth" else w["body"] for w in want]
    for key in B_PLANE_KEYS[2:]:
        assert same_bits(bp[key], [w[key] for w in want]), key

    # None and an empty filter are both no filter.
    for filt in (None, []):
        again = call(rs._compute_b_planes, scene, END, tags, body_filter_naif=filt)
        assert all(same_bits(again[k], bp[k]) for k in B_PLANE_KEYS[2:])
    moon_only = call(rs._compute_b_planes, scene, END, [0], body_filter_naif=[301])
    assert moon_only["body"] == []


def rectilinear_plane(r_au, v_au_day):
    """B.T, B.R and |B| (km) of the rectilinear plane, T from the ecliptic pole."""
    r = np.asarray(r_au) * AU_KM
    v = np.asarray(v_au_day) * AU_KM / DAY_S
    s = v / np.linalg.norm(v)
    b = r - (r @ s) * s
    t = np.cross(s, [0.0, 0.0, 1.0])
    t /= np.linalg.norm(t)
    rr = np.cross(s, t)
    return b @ t, b @ rr, math.hypot(b @ t, b @ rr), t, rr


def test_b_plane_of_the_wide_pass(rs, scene):
    wide = scene[:1]
    bp = call(rs._compute_b_planes, wide, END, [0])
    assert bp["body"] == ["Earth"] and bp["method_tag"].tolist() == [0]
    # The relative state of the same pass from _propagate under the export's
    # fixed settings: standard tier, ecliptic output, STM on, first order.
    prop = propagate(rs, wide, END, compute_stm=True)
    ev = prop["events"]
    i = [k for k, kind in enumerate(ev["event_types"]) if kind == "periapsis" and ev["bodies"][k] == "Earth"][0]
    rel = [ev[k][i] for k in ("relative_x", "relative_y", "relative_z", "relative_vx", "relative_vy", "relative_vz")]
    bt, br, bmag, t_axis, r_axis = rectilinear_plane(rel[:3], rel[3:])
    assert bp["epoch_mjd_tdb"][0] == ev["epochs"][i]
    assert abs(bp["b_dot_t_km"][0] - bt) <= 1e-12 * bmag
    assert abs(bp["b_dot_r_km"][0] - br) <= 1e-12 * bmag
    assert abs(bp["b_mag_km"][0] - bmag) <= 1e-12 * bmag
    assert abs(bp["b_mag_km"][0] - ev["distance_km"][i]) <= 1e-9 * bmag
    assert abs(bp["v_inf_km_s"][0] - ev["relative_velocity_au_day"][i] * AU_KM / DAY_S) <= 1e-12 * bp["v_inf_km_s"][0]
    assert abs(bp["b_mag_km"][0] - 10 * EARTH_RADIUS_KM) < 50.0  # the scene's offset, a little focused
    # No GM reaches this export: no focusing, no linear probability.
    assert bp["effective_radius_km"][0] == bp["body_radius_km"][0]
    assert round(bp["body_radius_km"][0], 3) == EARTH_RADIUS_KM
    assert math.isnan(bp["ip_linear"][0])

    # The covariance: Phi P0 Phi^T at the encounter epoch, projected on T and R.
    at = propagate(rs, wide, bp["epoch_mjd_tdb"][0], compute_stm=True,
                   events={"close_approaches": False, "impacts": False, "atmospheric": False,
                           "possible_impacts": False, "shadow_events": False})
    phi = at["stms"][0]
    p = (phi @ wide[0]["cov"] @ phi.T)[:3, :3] * AU_KM**2
    tt, tr, rr = t_axis @ p @ t_axis, t_axis @ p @ r_axis, r_axis @ p @ r_axis
    for key, value in (("cov_tt_km2", tt), ("cov_tr_km2", tr), ("cov_rr_km2", rr)):
        assert abs(bp[key][0] - value) <= 1e-10 * max(tt, rr), key
    eig = np.linalg.eigvalsh(np.array([[bp["cov_tt_km2"][0], bp["cov_tr_km2"][0]],
                                       [bp["cov_tr_km2"][0], bp["cov_rr_km2"][0]]]))
    assert abs(bp["semi_major_3sig_km"][0] - 3 * math.sqrt(eig[1])) <= 1e-9 * bp["semi_major_3sig_km"][0]
    assert abs(bp["semi_minor_3sig_km"][0] - 3 * math.sqrt(eig[0])) <= 1e-9 * bp["semi_major_3sig_km"][0]


def test_impact_probabilities_of_the_close_pass(rs, scene):
    from scipy.stats import norm

    close = scene[1:]
    ip = call(rs._compute_impact_probabilities, close, END, [0, 3])
    assert ip["method_tag"].tolist() == [0, 3]
    assert ip["body"] == ["Earth", "Earth"] and ip["body_naif_id"].tolist() == [399, 399]
    assert ip["orbit_id"] == ["orbit_0", "orbit_0"]
    # The linear method's probability from the row's own |B|, R_eff and sigma:
    # the spread is a thin line along the offset, so the disc integral is the
    # strip of the disc's diameter along it (the line's width, 1e-3 of its
    # length, and its tilt from the radial direction leave less than 1e-4).
    d, r_eff, sigma = ip["miss_distance_km"][0], ip["effective_radius_km"][0], ip["sigma_distance_km"][0]
    assert 0.5 * EARTH_RADIUS_KM < sigma < 2 * EARTH_RADIUS_KM
    want = norm.cdf((r_eff - d) / sigma) - norm.cdf((-r_eff - d) / sigma)
    assert abs(ip["ip_linear"][0] - want) <= 1e-4
    assert math.isnan(ip["ip_mc"][0]) and ip["mc_n_samples"][0] == 0 and ip["mc_n_impacts"][0] == 0
    assert math.isnan(ip["ip_second_order"][0]) and math.isnan(ip["ip_agm"][0])
    assert ip["mc_n_samples"][1] == 1000
    assert ip["ip_mc"][1] == ip["mc_n_impacts"][1] / 1000
    # Monte Carlo: its impact fraction, against the linear method's value.
    assert ip["ip_linear"][1] == ip["ip_mc"][1]
    p = ip["ip_linear"][0]
    print(f"\nlinear {p:.4f}, Monte Carlo {ip['ip_mc'][1]:.4f} over 1000 samples")
    assert abs(ip["ip_mc"][1] - p) <= 4 * math.sqrt(p * (1 - p) / 1000) + 0.02


def test_the_record_reads_the_target_plane(rs, scene):
    """The record's miss distance is |B| of the encounter's incoming asymptote
    and its effective radius the focused radius R sqrt(1 + 2 mu / (R v_inf^2))
    of the disc |B| meets: from the periapsis of the same pass at the basic
    tier, where the Earth is a point mass (distance q, speed v_p), v_inf^2 =
    v_p^2 - 2 mu / q and |B| = q sqrt(1 + 2 mu / (q v_inf^2)) (two-body
    relations; the Sun moves the osculating conic by a few parts in 1e7 over
    the pass). The record, at the standard tier, reads the conic of the way
    in, which the Earth's zonal terms do not shape (at 1.5 R they move the
    periapsis conic's focused radius by 3e-5); the tiers' other forces over
    the 20 days (the asteroids, the zonal terms beyond 10 R) move |B| by
    about 2e-6 of it. Within the pass the zonal terms move the least distance
    of the paths that graze the surface, and the standard tier's disc with
    it: by a tenth of a kilometre at this speed, half a kilometre at most."""
    ip = call(rs._compute_impact_probabilities, scene[1:], END, [0])
    prop = propagate(rs, scene[1:], END, force_model=1)
    basic = propagate(rs, scene[1:], END, method=0, force_model=1)["events"]
    basic_radius = [basic["effective_radius_km"][i] for i, kind in enumerate(basic["event_types"])
                    if kind == "possible_impact" and basic["bodies"][i] == "Earth"]
    ev = prop["events"]
    k = [i for i, kind in enumerate(ev["event_types"]) if kind == "periapsis" and ev["bodies"][i] == "Earth"][0]
    mu = earth_gm_km3_s2()
    q, v_p = ev["distance_km"][k], ev["relative_velocity_au_day"][k] * AU_KM / DAY_S
    v_inf2 = v_p**2 - 2.0 * mu / q
    focused = EARTH_RADIUS_KM * math.sqrt(1.0 + 2.0 * mu / (EARTH_RADIUS_KM * v_inf2))
    assert basic_radius == [pytest.approx(focused, rel=1e-6)]
    assert ip["effective_radius_km"][0] == pytest.approx(focused, abs=0.5)
    assert ip["miss_distance_km"][0] == pytest.approx(q * math.sqrt(1.0 + 2.0 * mu / (q * v_inf2)), rel=1e-5)
    assert focused > 1.01 * EARTH_RADIUS_KM  # the distinction matters at this speed


def test_a_start_inside_the_field_radius_reads_one_conic_whatever_the_end(rs):
    """A pass at 5 km/s (b 1.2 focused radii) started 2 hours before its
    periapsis, 8 Earth radii out, where the Earth's zonal terms still shape
    the osculating conic: the record is the same whatever end the call asks
    (half a day to 5 days after the periapsis), and its |B| and focused
    radius are the basic tier's periapsis relations (as above) to the zonal
    terms' share of the potential at the start, J2 (R / r)^2 = 1.7e-5: |B| at
    the nominal's v_inf, the radius at the v_inf of the states that meet the
    disc's edge."""
    mu = earth_gm_km3_s2()
    v_inf, r_eff = 5.0, EARTH_RADIUS_KM * math.sqrt(1.0 + 2.0 * mu / (EARTH_RADIUS_KM * 25.0))
    b = 1.2 * r_eff
    a, e = -mu / v_inf**2, math.sqrt(1.0 + (b * v_inf**2 / mu) ** 2)
    n = math.sqrt(mu / -a**3)
    f = math.asinh(-2.0 * 3600.0 * n)  # e sinh F - F = M by Newton
    for _ in range(50):
        f -= (e * math.sinh(f) - f + 2.0 * 3600.0 * n) / (e * math.cosh(f) - 1.0)
    r = a * (1.0 - e * math.cosh(f))
    along, across = a * (math.cosh(f) - e), -a * math.sqrt(e * e - 1.0) * math.sinh(f)
    v_along, v_across = -math.sqrt(-mu * a) * math.sinh(f) / r, math.sqrt(-mu * a) * math.sqrt(e * e - 1.0) * \
        math.cosh(f) / r
    p_hat, q_hat = np.array([0.6, 0.0, 0.8]), np.array([0.0, 1.0, 0.0])
    rho, vel = along * p_hat + across * q_hat, v_along * p_hat + v_across * q_hat
    assert 7.5 * EARTH_RADIUS_KM < r < 9.0 * EARTH_RADIUS_KM
    t0 = T - 2.0 / 24.0
    d = rs._get_states(399, 0, np.array([t0]), 1)
    earth = np.array([d[k][0] for k in ("x", "y", "z", "vx", "vy", "vz")])
    cov = np.diag([(0.3 * EARTH_RADIUS_KM / AU_KM) ** 2] * 3 + [1e-20] * 3)
    start = [{"state": earth + np.concatenate([rho / AU_KM, vel * DAY_S / AU_KM]), "mjd": t0, "cov": cov}]
    keys = ("miss_distance_km", "effective_radius_km", "sigma_distance_km", "ip_linear")
    rows = [call(rs._compute_impact_probabilities, start, T + end, [0]) for end in (0.5, 1.0, 2.0, 5.0)]
    for ip in rows:
        assert ip["body"] == ["Earth"]
        assert [ip[k][0] for k in keys] == [rows[0][k][0] for k in keys]
    prop = propagate(rs, start, T + 1.0, force_model=1)
    ev = prop["events"]
    k = [i for i, kind in enumerate(ev["event_types"]) if kind == "periapsis" and ev["bodies"][i] == "Earth"][0]
    q, v_p = ev["distance_km"][k], ev["relative_velocity_au_day"][k] * AU_KM / DAY_S
    v_inf2 = v_p**2 - 2.0 * mu / q
    share = 1.0826e-3 * (EARTH_RADIUS_KM / r) ** 2
    assert rows[0]["miss_distance_km"][0] == pytest.approx(q * math.sqrt(1.0 + 2.0 * mu / (q * v_inf2)), rel=share)
    # The start spreads 0.3 R across 8 R of the Earth's potential, so the
    # states' own v_inf differ by parts in 100 and their discs with them: the
    # record's is the mean focused radius of the start's draws whose own
    # conic's |B| lies at its edge (within 0.5 %), to 2e-3 (one radius read
    # at one state for the whole edge, from the point's second-order picture:
    # measured 1.2e-3), where the nominal's is 3.9e-3 off.
    radius = rows[0]["effective_radius_km"][0]
    draws = rho + np.random.default_rng(7).standard_normal((400000, 3)) * 0.3 * EARTH_RADIUS_KM
    v2 = vel @ vel - 2.0 * mu / np.linalg.norm(draws, axis=1)
    b_size = np.linalg.norm(np.cross(draws, vel), axis=1) / np.sqrt(v2)
    focused = EARTH_RADIUS_KM * np.sqrt(1.0 + 2.0 * mu / (EARTH_RADIUS_KM * v2))
    edge = np.abs(b_size / focused - 1.0) < 5e-3
    nominal = EARTH_RADIUS_KM * math.sqrt(1.0 + 2.0 * mu / (EARTH_RADIUS_KM * v_inf2))
    print(f"radius {radius:.2f} km, edge states {focused[edge].mean():.2f} ({edge.sum()} draws), nominal {nominal:.2f}")
    assert radius == pytest.approx(focused[edge].mean(), rel=2e-3)


def test_one_linear_answer_whatever_the_method(rs):
    """An input's linear probability and disc are those of its first-order
    picture, the same in the export's linear, second-order and automatic
    records (tags 0, 1 and 4): thin spreads 10 Earth radii long started 2.2
    and 9 radii out at 2 km/s, where the states' v_inf at their own starts
    moves the disc by tens of percent along the spread, near-limb tails from
    9 radii, and passes 1 to 5 days out."""
    from test_target_plane_probabilities import encounter

    mu = earth_gm_km3_s2()

    def approach_for(start_radii, b, v_inf):
        # The approach line's distance that puts the start `start_radii` out.
        r_eff = EARTH_RADIUS_KM * math.sqrt(1.0 + 2.0 * mu / (EARTH_RADIUS_KM * v_inf**2))
        r = start_radii * EARTH_RADIUS_KM
        offset = b * r_eff * v_inf / math.sqrt(v_inf**2 + 2.0 * mu / r)
        return math.sqrt(r * r - offset * offset)

    approach = np.array([0.3, -0.9, 0.25])
    # b / R_eff, v_inf, sigma / R, ratio, angle from the offset, lead (days), start (radii out; None: 100,000 km)
    rows = [(1.0, 2.0, 10.0, 1000.0, 45.0, 0.0, 9.0), (1.0, 2.0, 10.0, 1000.0, 45.0, 0.0, 2.2),
            (1.045, 2.0, 1.0, 100.0, 75.0, 0.0, 9.0), (1.035, 2.0, 1.0, 100.0, 75.0, 0.0, 9.0),
            (1.0, 2.0, 3.0, 100.0, 90.0, 0.0, 9.0), (1.186, 2.0, 9.0, 300.0, 60.0, 5.0, None),
            (1.057, 7.0, 30.0, 3000.0, 75.0, 1.0, None)]
    orbits = []
    for b, v_inf, sigma, ratio, angle, lead, start in rows:
        distance = None if start is None else approach_for(start, b, v_inf)
        orbit, *_ = encounter(rs, 399, b, v_inf, sigma, ratio, angle, approach, lead=lead, approach_km=distance)
        orbits.append(orbit)
    ip = call(rs._compute_impact_probabilities, orbits, max(o["mjd"] for o in orbits) + 6.0, [0, 1, 4],
              body_filter_naif=[399])
    by_tag = {}
    for k, (tag, orbit) in enumerate(zip(ip["method_tag"].tolist(), ip["orbit_id"])):
        by_tag.setdefault(tag, {})[orbit] = (ip["ip_linear"][k], ip["effective_radius_km"][k])
    assert sorted(by_tag) == [0, 1, 4] and all(len(v) == len(rows) for v in by_tag.values()), by_tag
    assert all(p > 1e-12 for p, _ in by_tag[0].values()), by_tag[0]
    for tag in (1, 4):
        for orbit, (p, radius) in by_tag[tag].items():
            assert (p, radius) == pytest.approx(by_tag[0][orbit], rel=1e-12), (tag, orbit)


def stored_impact_rows() -> list[tuple[str, dict, float]]:
    """Every orbit the impact tests hold against stored independent truths,
    with the end its test asks: thin spreads by the limb, bent spreads that
    mix, passes where the Earth's field decides a few percent, slow passes
    started inside the well, and the fitted short arcs' Gaussians (their
    covariances scaled as the references are)."""
    import test_field_pass_impacts as field
    import test_mixture_spreads as mixture
    import test_short_arc_impacts as arcs
    import test_thin_spread_impacts as thin
    import test_well_pass_impacts as well

    rows = [(f"thin spread {case[:6]}", o, thin.END) for case, o in zip(thin.CASES, thin.ORBITS)]
    rows += [(f"mixture spread {name}", mixture.orbit(name), mixture.end(name)) for name in mixture.NAMES]
    rows += [(f"field pass {r['name']}", {"state": np.array(r["state"]), "mjd": r["mjd"],
                                          "cov": np.array(r["cov"]).reshape(6, 6)}, field.CASES["aim_mjd"] + 1.0)
             for r in field.CASES["rows"]]
    rows += [(f"well pass {name}", o, well.END) for name, o in zip(well.NAMES, well.ORBITS)]
    for name in arcs.NAMES:
        mean, cov = arcs.reference(name)
        rows.append((f"short arc {name}", {"state": mean, "mjd": arcs.CASES[name]["epoch"],
                                           "cov": arcs.CASES[name].get("covariance_scale", 1.0) * cov},
                     arcs.CASES[name]["t_pass"] + 1.0))
    return rows


def test_one_linear_answer_on_every_stored_row(rs):
    """The linear probability and disc of every orbit the impact tests hold
    against stored truths are one answer in the export's linear and
    second-order records (second-order jets carry the same first-order
    picture): probabilities from 1e-9 to 0.15, inside the well and a year
    out. The tails' disc integrals turn rounding of the point into a relative
    change of z times its share of the minor sigma; across these rows the
    records agree to 1.4e-9 (a 4e-9 tail) and the radii to 3e-12."""
    rows = stored_impact_rows()
    by_end: dict[float, list[int]] = {}
    for i, (_, _, end) in enumerate(rows):
        by_end.setdefault(end, []).append(i)
    failures = []
    for end, members in by_end.items():
        ip = call(rs._compute_impact_probabilities, [rows[i][1] for i in members], end, [0, 1],
                  body_filter_naif=[399])
        by_tag: dict[int, dict[str, tuple[float, float]]] = {}
        for k, (tag, orbit) in enumerate(zip(ip["method_tag"].tolist(), ip["orbit_id"])):
            by_tag.setdefault(tag, {})[orbit] = (ip["ip_linear"][k], ip["effective_radius_km"][k])
        assert sorted(by_tag) == [0, 1] and all(len(v) == len(members) for v in by_tag.values()), (end, by_tag)
        for orbit, (p, radius) in by_tag[1].items():
            p0, radius0 = by_tag[0][orbit]
            label = rows[members[int(orbit.split("_")[1])]][0]
            print(f"{label}: linear {p0:.6g} / {p:.6g}, radius {radius0:.3f} / {radius:.3f} km")
            if not (abs(p - p0) <= 1e-8 * p0 and abs(radius - radius0) <= 1e-10 * radius0):
                failures.append((label, p / p0 - 1.0 if p0 else p, radius / radius0 - 1.0))
    assert not failures, failures


def earth_gm_km3_s2() -> float:
    """The Earth's GM of the module's data directory (its text PCK)."""
    text = (vornalis_module.initialised_data_dir() / "gm_de440.tpc").read_text()
    for line in text.splitlines():
        if "BODY399_GM" in line:
            return float(line.split("(")[1].split(")")[0].replace("D", "e"))
    raise AssertionError("no BODY399_GM")


# ---- refusals and empty results ----------------------------------------------------------------


def test_an_impactor_past_the_kernel_end(rs):
    """An Earth impactor run to an end past DE421's: the impact functions
    give the records that an end inside the kernel gives (nothing past the
    impact needs it), and `_propagate`, whose row at the end rests on the
    Earth there, raises the kernel's -2 naming the epoch, not an internal
    stop (-3 "panic in ...", -99 "panic in vornalis_propagate")."""
    from test_boundary_refusals import DE421_END, IMPACTOR, T0

    impactor = [{"state": IMPACTOR["elements"], "mjd": T0, "origin": 399, "cov": IMPACTOR["cov"]}]
    for fn in (rs._compute_impact_probabilities, rs._compute_b_planes):
        past, inside = (call(fn, impactor, end, [0, 1]) for end in (71185.0, DE421_END))
        # (An impactor's closest approach lies inside the Earth: no b-plane.)
        assert list(past) == list(inside) and (len(past["method_tag"]) > 0 or fn is rs._compute_b_planes)
        for key in past:
            np.testing.assert_equal(past[key], inside[key], err_msg=key)
    with pytest.raises(RuntimeError) as raised:
        propagate(rs, impactor, 71185.0, force_model=1)
    text = str(raised.value)
    assert "No SPK segment covers epoch MJD TDB 71185 " in text and text.endswith("(code -2)"), text


def test_refusals_in_check_order(rs):
    ok = {"state": [1.0, 0.0, 0.0, 0.0, 0.0172, 0.0], "mjd": 60000.0, "origin": 10}
    bad = lambda **kw: ok | kw  # noqa: E731
    rows = [ok, ok, bad(frame=3), ok, ok, bad(frame=7)]
    table = [
        (lambda f: call(f, [ok], 60001.0, "04"), TypeError, "argument 'method_tags': a str is not accepted"),
        (lambda f: call(f, [ok], 60001.0, [0], a1s=np.zeros(1, np.float32)), TypeError, "argument 'a1s': "),
        (lambda f: call(f, [ok], "x", [0]), TypeError, "argument 'end_mjd_tdb': "),
        (lambda f: call(f, [ok], 60001.0, [0], body_filter_naif="399"), TypeError, "argument 'body_filter_naif': "),
        # a bad row 2 before a bad row 5; the representation before the frame
        (lambda f: call(f, rows, 60001.0, [5]), RuntimeError, "unknown frame code: 3 (code -1)"),
        (lambda f: f(end_mjd_tdb=60001.0, method_tags=[0], **(arrays([ok, ok, ok]) | {
            "representations": np.array([0, 0, 4], np.int32), "frames": np.array([0, 0, 3], np.int32)})),
         RuntimeError, "unknown representation code: 4 (code -1)"),
        (lambda f: f(end_mjd_tdb=60001.0, method_tags=[0], **(arrays([ok]) | {"origins": np.array([3], np.int32)})),
         ValueError, "unknown NAIF id for origin: 3"),
        (lambda f: call(f, [ok], 60001.0, [0, 5], body_filter_naif=[12345]), RuntimeError,
         "unknown uncertainty method tag: 5 (expected 0..=4)"),
        (lambda f: call(f, [ok], 60001.0, [0], body_filter_naif=[399, 12345]), ValueError,
         "unknown NAIF id for origin: 12345"),
        (lambda f: call(f, [ok], 60001.0, []), RuntimeError, "methods array must be non-empty (code -1)"),
        (lambda f: call(f, [ok], 60001.0, [0], elements=np.zeros((1, 5))), ValueError,
         "elements has 5 columns; it needs 6"),
        (lambda f: call(f, [ok, ok], 60001.0, [0], a3s=np.zeros(1)), ValueError,
         "a3s has length 1; it needs at least 2 for the orbit count"),
    ]
    for fn in (rs._compute_impact_probabilities, rs._compute_b_planes):
        for run, error, text in table:
            with pytest.raises(error) as raised:
                run(fn)
            message = str(raised.value)
            assert message == text or (text.endswith(": ") or text.endswith("accepted")) and message.startswith(text), \
                message


def test_not_initialised_before_bad_rows_in_a_fresh_process():
    out = vornalis_module.run_child("""
        import numpy as np
        import _vornalis_rs as rs
        z = np.zeros(1)
        i = np.zeros(1, np.int32)
        for fn in (rs._compute_impact_probabilities, rs._compute_b_planes):
            for args in ((z, np.zeros((1, 6)), np.zeros((1, 6, 6)), np.zeros(1, bool), np.array([9], np.int32), i, i,
                          1.0, z, z, z, [7]),
                         (z, np.zeros((1, 6)), np.zeros((1, 6, 6)), np.zeros(1, bool), i, i, i, 1.0, z, z, z, "0")):
                try:
                    fn(*args)
                except Exception as e:
                    print(type(e).__name__, str(e).split(":")[0])
    """)
    assert out.splitlines() == ["RuntimeError vornalis not initialized. Call vornalis.initialize() first.",
                                "TypeError argument 'method_tags'"] * 2


def test_no_encounter_gives_every_key_empty(rs):
    far = [{"state": [1.5, 0.0, 0.0, 0.0, 0.014, 0.0], "mjd": 60000.0, "origin": 10, "frame": 0}]
    ip = call(rs._compute_impact_probabilities, far, 60010.0, [0])
    assert list(ip) == IMPACT_KEYS
    for key in IMPACT_KEYS:
        if key in ("orbit_id", "object_id", "body"):
            assert ip[key] == []
        else:
            want = {"method_tag": np.int32, "body_naif_id": np.int32, "agm_status": np.int32,
                    "mc_n_samples": np.uint64, "mc_n_impacts": np.uint64}.get(key, np.float64)
            assert ip[key].dtype == want and ip[key].shape == (0,), key
    bp = call(rs._compute_b_planes, far, 60010.0, [0])
    assert list(bp) == B_PLANE_KEYS and bp["body"] == []
    for key in B_PLANE_KEYS:
        if key != "body":
            assert bp[key].dtype == (np.int32 if key == "method_tag" else np.float64) and bp[key].shape == (0,)
    empty = call(rs._compute_b_planes, [], 60010.0, [0])
    assert empty["body"] == []


def test_other_threads_run_and_memory_stays_flat(rs, scene):
    columns = arrays(scene)  # made beforehand: inside the call only the module runs
    vornalis_module.assert_other_threads_run_during(
        lambda: rs._compute_b_planes(end_mjd_tdb=END, method_tags=[0, 1], **columns), seconds=0.0)

    def rss_kib():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))

    far = [{"state": [1.5, 0.0, 0.0, 0.0, 0.014, 0.0], "mjd": 60000.0, "origin": 10, "frame": 0}]

    def calls(n):
        for k in range(n):
            fn = rs._compute_b_planes if k % 2 else rs._compute_impact_probabilities
            call(fn, far, 60001.0, [0])
            with pytest.raises(RuntimeError):
                call(fn, far, 60001.0, [])

    calls(200)
    gc.collect()
    warm = rss_kib()
    calls(1000)
    gc.collect()
    assert rss_kib() - warm < 2048


def test_a_pass_near_an_asteroid_perturber(tmp_path):
    """The engine names its asteroid perturbers "Asteroid {n} ({name})": a
    b-plane of a pass 0.001 AU from asteroid 1 comes back with body
    "asteroid_1" instead of failing the whole call. A data directory whose
    asteroid kernel (written by CSPICE) holds asteroid 1 on a circular
    heliocentric orbit, and its GM in the text PCK."""
    out = vornalis_module.run_child(f"""
        import math
        import os
        from pathlib import Path

        import numpy as np
        import _vornalis_rs as rs
        from references import write_spk_type13
        from test_c_interface import placed_data_directory

        root = Path({str(tmp_path)!r})
        data = placed_data_directory(root / "data", None)
        T = 60400.0
        gm_sun = 1.32712440041e11
        r_km = 2.77 * 149597870.7
        n = math.sqrt(gm_sun / r_km**3)  # rad/s
        et = (np.arange(T - 60.0, T + 40.0, 0.5) - 51544.5) * 86400.0
        angle = n * et
        states = np.column_stack([r_km * np.cos(angle), r_km * np.sin(angle), np.zeros_like(et),
                                  -r_km * n * np.sin(angle), r_km * n * np.cos(angle), np.zeros_like(et)])
        (data / "sb441-n16.bsp").unlink()
        write_spk_type13(data / "sb441-n16.bsp", 2000001, 10, "J2000", et, states, 7)
        pck = data / "gm_de440.tpc"
        pck.write_text(pck.read_text() + "\\n\\\\begindata\\n\\n    BODY2000001_GM = ( 6.26284D+01 )\\n\\n\\\\begintext\\n")
        os.environ["XDG_CACHE_HOME"] = str(root / "cache")
        rs._initialize(data_dir=str(data))

        ceres, sun = (rs._get_states(body, 0, np.array([T]), 0) for body in (2000001, 10))
        c, s = (np.array([b[k][0] for k in ("x", "y", "z", "vx", "vy", "vz")]) for b in (ceres, sun))
        at_t = c + np.array([0.0, 0.0, 0.001, 0.0, 0.0, 0.0])
        # Outward from the Sun, in the orbit's plane: square to the offset, so
        # that the closest approach falls at T. (Along the barycentric position,
        # which leaves the plane by the Sun's own z, it falls 12.6 s later.)
        helio = (c - s)[:3]
        at_t[3:] += 0.003 * helio / np.linalg.norm(helio)
        one = lambda v: np.array([v])
        back = rs._propagate(["x"], ["x"], one(T), at_t[None], np.zeros((1, 6, 6)), np.zeros(1, bool),
                             np.zeros(1, np.int32), np.zeros(1, np.int32), np.zeros(1, np.int32), one(T - 20.0), 2, 0,
                             np.zeros(1), np.zeros(1), np.zeros(1), one(float("nan")), np.zeros(1),
                             one(-1).astype(np.int32))
        start = np.array([back[k][0] for k in ("x", "y", "z", "vx", "vy", "vz")])
        bp = rs._compute_b_planes(one(T - 20.0), start[None], np.zeros((1, 6, 6)), np.zeros(1, bool),
                                  np.zeros(1, np.int32), np.zeros(1, np.int32), np.zeros(1, np.int32), T + 20.0,
                                  np.zeros(1), np.zeros(1), np.zeros(1), [0])
        for body, epoch, b in zip(bp["body"], bp["epoch_mjd_tdb"], bp["b_mag_km"]):
            print(body, abs(round(epoch - T, 4)), round(b / 149597870.7, 5))
    """)
    assert "asteroid_1 0.0 0.001" in out.splitlines(), out


# ---- passages below the surface -------------------------------------------------------

T_HIT = 60460.0
BODY_RADIUS_KM = {399: EARTH_RADIUS_KM, 301: 1737.4}  # the event bodies' radii
BODY_NAME = {399: "Earth", 301: "Moon"}
APPROACH_KM = 50000.0
APPROACH_SPEED_KM_S = 20.0
IMPACTOR_SIGMA_KM = 15.0


def impactors(rs, naif, offsets_km, approach_km=APPROACH_KM) -> list[dict]:
    """Orbits at T_HIT, `approach_km` from the body's centre and heading in at
    20 km/s along a line offset by b from the centre, with a 15 km position
    sigma (and none to speak of in velocity)."""
    d = rs._get_states(naif, 0, np.array([T_HIT]), 1)
    body = np.array([d[k][0] for k in ("x", "y", "z", "vx", "vy", "vz")])
    u = np.array([0.3, 0.9, 0.1]) / np.linalg.norm([0.3, 0.9, 0.1])
    w = np.cross(u, [0.0, 0.0, 1.0])
    w /= np.linalg.norm(w)
    s = IMPACTOR_SIGMA_KM / AU_KM
    cov = np.zeros((6, 6))
    cov[:3, :3] = s * s * np.eye(3)
    cov[3:, 3:] = 1e-24 * np.eye(3)
    return [{"state": body + np.concatenate([(-approach_km * u + b * w) / AU_KM,
                                             APPROACH_SPEED_KM_S * u * DAY_S / AU_KM]),
             "mjd": T_HIT, "cov": cov} for b in offsets_km]


def offset_for_periapsis(naif, q_km) -> float:
    """The offset b of `impactors` whose two-body conic about the body has
    periapsis q (the body's GM of DE421's text kernel)."""
    mu = {399: 398600.435420, 301: 4902.800066}[naif]
    r = APPROACH_KM
    v_inf2 = APPROACH_SPEED_KM_S**2 - 2.0 * mu / r
    for _ in range(3):
        h = math.sqrt(2.0 * mu * q_km + q_km * q_km * v_inf2)
        b = h / APPROACH_SPEED_KM_S
        v_inf2 = APPROACH_SPEED_KM_S**2 - 2.0 * mu / math.hypot(r, b)
    return b


def possible_impacts(result) -> list[dict]:
    ev = result["events"]
    keys = ("orbit_ids", "bodies", "ip_linear", "ip_second_order", "ip_agm")
    return [{k: ev[k][i] for k in keys} for i, kind in enumerate(ev["event_types"]) if kind == "possible_impact"]


IMPACT_OFFSETS = [0.0, 0.05, 0.3, 0.95]  # of the body's radius


def test_certain_impactors_reach_one_with_every_method(rs):
    """Near-central impactors of the Earth and the Moon: one record per orbit
    and method, every probability 1 within the normal approximation's 7.5e-8
    (at least 0.999), and every Monte Carlo sample an impact."""
    for naif in (399, 301):
        orbits = impactors(rs, naif, [f * BODY_RADIUS_KM[naif] for f in IMPACT_OFFSETS])
        ip = call(rs._compute_impact_probabilities, orbits, T_HIT + 0.2, [0, 1, 3, 4])
        rows = list(zip(ip["method_tag"].tolist(), ip["orbit_id"], ip["body"]))
        want = [(tag, f"orbit_{i}", BODY_NAME[naif]) for tag in (0, 1, 3, 4) for i in range(len(orbits))]
        assert sorted(rows) == sorted(want), (naif, rows)
        for k, (tag, orbit, _) in enumerate(rows):
            label = (naif, tag, orbit, ip["miss_distance_km"][k])
            # The Gaussian records read |B| against the focused radius; the
            # Monte Carlo's the nominal run's distance (for a passage into the
            # body, where its root search puts the surface crossing, 1e-9 of R
            # off the sphere) against the radius.
            assert ip["miss_distance_km"][k] <= ip["effective_radius_km"][k] * (1.0 + 1e-8), label
            assert ip["ip_linear"][k] >= 0.999, label
            if tag in (1, 4):
                assert ip["ip_second_order"][k] >= 0.999, label
            if tag == 4 and not math.isnan(ip["ip_agm"][k]):
                assert ip["ip_agm"][k] >= 0.999, label
            if tag == 3:
                assert ip["mc_n_impacts"][k] == ip["mc_n_samples"][k] == 1000, label


@pytest.mark.parametrize("force_model", [1, 2])
@pytest.mark.parametrize("integrator", ["GR15", "DOP853"])
def test_certain_impactors_through_propagate(rs, force_model, integrator):
    """The same through `_propagate` with a covariance, basic and standard
    tiers, both integrators: offsets down to the centre line, where the
    closest approach of the integrated point mass lay next to its singular
    centre."""
    orbits = impactors(rs, 399, [0.0, 1.0, 100.0, 0.5 * EARTH_RADIUS_KM])
    bodies = ["Earth"] * 4
    orbits += impactors(rs, 301, [0.0, 0.5 * BODY_RADIUS_KM[301]])
    bodies += ["Moon"] * 2
    ids = [f"o{i}" for i in range(len(orbits))]
    for method in (0, 1, 4):
        d = propagate(rs, orbits, T_HIT + 0.2, method, force_model, advanced={"integrator": integrator})
        got = possible_impacts(d)
        assert sorted((g["orbit_ids"], g["bodies"]) for g in got) == list(zip(ids, bodies)), (method, got)
        for g in got:
            assert g["ip_linear"] >= 0.999, (method, g)
            if method != 0:
                assert g["ip_second_order"] >= 0.999, (method, g)
            if not math.isnan(g["ip_agm"]):
                assert g["ip_agm"] >= 0.999, (method, g)


@pytest.mark.parametrize("method", [0, 1])
def test_an_impactor_s_records_carry_the_surface_crossing(rs, method):
    """A central Earth and Moon impactor: its close-approach and
    possible-impact records are those of the surface crossing on the way in,
    the impact event's epoch (never after it) and relative speed (within 0.01
    km/s), not a periapsis of the conic inside the body (where the speed of a
    central pass has no bound)."""
    orbits = impactors(rs, 399, [0.0]) + impactors(rs, 301, [0.0])
    ids = ["o0", "o1"]  # the Earth's impactor and the Moon's
    d = propagate(rs, orbits, T_HIT + 0.2, method)
    ev = d["events"]
    for orbit, body in zip(ids, ("Earth", "Moon")):
        rows = {kind: i for i, kind in enumerate(ev["event_types"])
                if ev["orbit_ids"][i] == orbit and ev["bodies"][i] == body}
        assert {"impact", "possible_impact"} <= set(rows), (orbit, rows)
        hit = rows["impact"]
        for kind in {"periapsis", "possible_impact"} & set(rows):
            k = rows[kind]
            assert ev["epochs"][k] <= ev["epochs"][hit] + 1e-9 / DAY_S, (orbit, kind)
            assert abs(ev["epochs"][k] - ev["epochs"][hit]) * DAY_S < 0.01, (orbit, kind)
            speed = ev["relative_velocity_au_day"][k] * AU_KM / DAY_S
            want = ev["relative_velocity_au_day"][hit] * AU_KM / DAY_S
            assert abs(speed - want) < 0.01, (orbit, kind, speed, want)


def test_a_close_approach_event_is_kept_exactly_when_the_pass_stays_above_the_surface(rs):
    """The run's events keep a close approach unless its passage goes below
    the surface, where the impact stands for it: central Earth and Moon
    impactors under both integrators and orders have no close-approach event
    for the body they hit, whichever side of the sphere or ellipsoid the
    rounding of their crossing falls on; a pass 9 km above the Earth's
    surface at a latitude of 65 degrees, inside the equatorial radius, misses
    and keeps its event."""
    earth = rs._get_states(399, 0, np.array([T_HIT]), 1)
    earth = np.array([earth[k][0] for k in ("x", "y", "z", "vx", "vy", "vz")])
    # In along the ecliptic's x axis, offset towards its pole: the two-body
    # periapsis 6,370 km from the centre at an ecliptic latitude of 82
    # degrees, 65 degrees north of the equator, where the surface lies 6,360
    # km out.
    b = offset_for_periapsis(399, 6370.0)
    polar = {"state": earth + np.concatenate([np.array([-APPROACH_KM, 0.0, b]) / AU_KM,
                                              np.array([APPROACH_SPEED_KM_S, 0.0, 0.0]) * DAY_S / AU_KM]),
             "mjd": T_HIT, "cov": impactors(rs, 399, [0.0])[0]["cov"]}
    orbits = impactors(rs, 399, [0.0, 0.5 * EARTH_RADIUS_KM]) + impactors(rs, 301, [0.0]) + [polar]
    hit = ["Earth", "Earth", "Moon", None]
    ids = [f"o{i}" for i in range(len(orbits))]
    for integrator in ("GR15", "DOP853"):
        for method in (0, 1):
            d = propagate(rs, orbits, T_HIT + 0.2, method, advanced={"integrator": integrator})
            ev = d["events"]
            for orbit, body in zip(ids, hit):
                kinds = {(ev["event_types"][i], ev["bodies"][i]) for i in range(len(ev["event_types"]))
                         if ev["orbit_ids"][i] == orbit}
                label = (integrator, method, orbit, sorted(kinds))
                if body is None:
                    assert ("periapsis", "Earth") in kinds and ("impact", "Earth") not in kinds, label
                    k = next(i for i in range(len(ev["event_types"]))
                             if ev["orbit_ids"][i] == orbit and ev["event_types"][i] == "periapsis")
                    assert 6357.0 < ev["distance_km"][k] < EARTH_RADIUS_KM, (label, ev["distance_km"][k])
                else:
                    assert ("impact", body) in kinds and ("periapsis", body) not in kinds, label


def test_grazing_and_near_miss_against_the_monte_carlo(rs):
    """At the limb every method agrees with the Monte Carlo of the same run
    (1,000 samples) within four of its standard errors: a pass whose conic
    dips 10 km below the Earth's radius (a passage into the body, its record
    from the conic), and one whose conic stays 25 km above it (a miss whose
    record is the integrated closest approach, some samples hitting)."""
    cases = {"grazing": -10.0, "near miss": 25.0}
    orbits = impactors(rs, 399, [offset_for_periapsis(399, EARTH_RADIUS_KM + dq) for dq in cases.values()])
    ip = call(rs._compute_impact_probabilities, orbits, T_HIT + 0.2, [0, 1, 3, 4])
    for i, name in enumerate(cases):
        mine = {tag: k for k, (tag, orbit) in enumerate(zip(ip["method_tag"].tolist(), ip["orbit_id"]))
                if orbit == f"orbit_{i}"}
        assert sorted(mine) == [0, 1, 3, 4], name
        p_mc = ip["ip_mc"][mine[3]]
        tolerance = 4.0 * math.sqrt(max(p_mc * (1.0 - p_mc), 1.0 / 1000) / 1000)
        values = [ip["ip_linear"][mine[0]], ip["ip_second_order"][mine[1]], ip["ip_second_order"][mine[4]]]
        if not math.isnan(ip["ip_agm"][mine[4]]):
            values.append(ip["ip_agm"][mine[4]])
        print(f"\n{name}: miss {ip['miss_distance_km'][mine[0]] - EARTH_RADIUS_KM:+.2f} km from R, "
              f"Monte Carlo {p_mc:.4f}, methods {[round(v, 4) for v in values]}")
        assert 0.02 < p_mc < 0.98, name
        for v in values:
            assert abs(v - p_mc) <= tolerance, (name, v, p_mc)


def surface_starts(rs, naif, depths_km, backward) -> list[dict]:
    """Orbits at T_HIT that start `depth` below the body's surface along the x
    axis (on the Earth's equator, where its surface is the equatorial
    radius), heading straight down at 2 km/s in the run's direction (outward
    when run backward), with a 15 km position sigma."""
    d = rs._get_states(naif, 0, np.array([T_HIT]), 1)
    body = np.array([d[k][0] for k in ("x", "y", "z", "vx", "vy", "vz")])
    u = np.array([1.0, 0.0, 0.0])
    speed = 2.0 * DAY_S / AU_KM * (1.0 if backward else -1.0)
    s = IMPACTOR_SIGMA_KM / AU_KM
    cov = np.zeros((6, 6))
    cov[:3, :3] = s * s * np.eye(3)
    cov[3:, 3:] = 1e-24 * np.eye(3)
    return [{"state": body + np.concatenate([(BODY_RADIUS_KM[naif] - depth) * u / AU_KM, speed * u]),
             "mjd": T_HIT, "cov": cov} for depth in depths_km]


@pytest.mark.parametrize("backward", [False, True], ids=["forward", "backward"])
@pytest.mark.parametrize("naif", [399, 301])
def test_a_start_on_or_in_the_surface_is_a_certain_impact_of_its_epoch(rs, naif, backward):
    """A start on the surface (which the conversion to the barycentre leaves
    a few rounding errors to either side of it, and half of whose samples
    start inside the body), one a millimetre below it and one 100 km inside,
    heading down: each hits at its own epoch, so each
    method gives the body exactly one record, with probability 1 (at least
    0.999, the normal approximation's reach), every Monte Carlo sample a hit,
    and the epoch and relative speed of the start, Earth and Moon alike and
    in either direction of the run; and no other body gets one from an orbit
    run on through the body's centre."""
    orbits = surface_starts(rs, naif, [0.0, 1e-6, 100.0], backward)
    end = T_HIT - 0.2 if backward else T_HIT + 0.2
    ip = call(rs._compute_impact_probabilities, orbits, end, [0, 1, 3])
    rows = list(zip(ip["method_tag"].tolist(), ip["orbit_id"], ip["body"]))
    want = [(tag, f"orbit_{i}", BODY_NAME[naif]) for tag in (0, 1, 3) for i in range(len(orbits))]
    assert sorted(rows) == sorted(want), rows
    for k, (tag, orbit, _) in enumerate(rows):
        label = (tag, orbit)
        assert ip["ip_linear"][k] >= 0.999, label
        if tag == 1:
            assert ip["ip_second_order"][k] >= 0.999, label
        if tag == 3:
            assert ip["mc_n_impacts"][k] == ip["mc_n_samples"][k] == 1000, label
        # The surface lies within 1e-9 of the radius of the start: the crossing
        # is within nanoseconds of it at 2 km/s.
        assert abs(ip["epoch_mjd_tdb"][k] - T_HIT) * DAY_S < 1e-3, (label, ip["epoch_mjd_tdb"][k])
        speed = ip["relative_velocity_au_day"][k] * AU_KM / DAY_S
        assert abs(speed - 2.0) < 0.01, (label, speed)
