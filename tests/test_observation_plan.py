"""`vornalis_evaluate_plan` through ctypes on DE421 with the real MPC
observatory codes and a year of Earth-like orientation.

- Optical candidates at real sites over a night and a year: `observable`
  against the Sun-observer-target angle from CSPICE (the engine's own
  trajectory written as an SPK of type 13, `spkcvo` from the observer states of
  `vornalis_get_observers`); the position angle against finite differences of
  RA cos(dec) and Dec; the prior sky-plane sigmas against J P J^T and every
  posterior against numpy's (P^-1 + sum J^T W J)^-1, J from central differences
  of `vornalis_generate_ephemeris` over perturbed initial states, within
  1e-3 relative.
- Radar candidates (Goldstone monostatic and to Green Bank): range and
  signal-to-noise ratio (through `plan_probe`) against CSPICE and the radar
  equation written out here; the posterior after a delay, a Doppler and a
  combined candidate against numpy, rows from the plan and from central
  differences of whole radar predictions.
- The same orbit given about the Sun and the barycentre, as Cartesian,
  Keplerian and cometary elements, gives the same entries.
- The record layouts, the refusals in one table, the frees.
"""

from __future__ import annotations

import ctypes
import json
import math

import numpy as np
import pytest
import spiceypy as sp

import references as ref
import vornalis_ctypes as vc
from body_states_probe import AU_KM, DAY_S, et_of
from test_ephemeris_export import SPK_ID, earth_icrf, get_observers, placed_world, settings, write_trajectory_spk
from test_radar import C, TARGET, ask, cspice_round_trip, radar_settings, target_spk

NAN = math.nan
ARCSEC = 206264.806247
KM2 = 149597870.7**2
MS2 = (149597870700.0 / 86400.0) ** 2
T0 = 60314.0
TIER = 1  # the tier of the trajectory harness
GM_SUN = 0.00029591220828411956
C_AU_DAY = 173.1446326742403
EPS = np.finfo(float).eps


@pytest.fixture(scope="module")
def lib():
    return vc.load()


@pytest.fixture(scope="module")
def world(lib, tmp_path_factory):
    yield from placed_world(lib, tmp_path_factory.mktemp("plan_context"), orientation_days=400)


def neo_elements() -> np.ndarray:
    """An Aten-like orbit about the Sun in the ecliptic of J2000 (a 0.85 AU,
    aphelion 1.15 AU, 8 degrees), at aphelion and in opposition at T0: over a
    year its solar elongation runs from 180 down to about 20 degrees."""
    sp.furnsh(str(ref.de421_path()))
    try:
        s, _ = sp.spkgeo(399, float(et_of(T0)), "ECLIPJ2000", 10)
    finally:
        sp.unload(str(ref.de421_path()))
    u = np.array(s[:3]) / np.linalg.norm(s[:3])
    aphelion, a, inc = 1.15, 0.85, math.radians(8.0)
    along = np.cross([0.0, 0.0, 1.0], u)
    along /= np.linalg.norm(along)
    v = math.sqrt(GM_SUN * (2 / aphelion - 1 / a))
    return np.concatenate([aphelion * u, v * (math.cos(inc) * along + math.sin(inc) * np.array([0.0, 0.0, 1.0]))])


def realistic_covariance() -> np.ndarray:
    """A correlated covariance of a few-week arc: about 300 km and 0.1 m/s."""
    rng = np.random.default_rng(80)
    a = rng.normal(size=(6, 6))
    scale = np.diag([2e-6] * 3 + [4e-8] * 3)
    return scale @ (a @ a.T / 6 + 0.05 * np.eye(6)) @ scale


def orbit_record(elements=None, covariance=None, representation=0, frame=1, origin=10, epoch=T0) -> vc.VornalisOrbit:
    o = vc.VornalisOrbit()
    o.state.epoch_mjd_tdb = epoch
    o.state.elements[:] = [float(x) for x in (neo_elements() if elements is None else elements)]
    o.state.representation, o.state.frame, o.state.origin = representation, frame, origin
    if covariance is not False:
        p = realistic_covariance() if covariance is None else covariance
        o.state.covariance[:] = [float(x) for x in np.asarray(p).ravel()]
        o.state.has_covariance = 1
    o.non_grav_dt = NAN
    o.phot_system = -1
    o.h_mag = NAN
    return o


def optical(epoch: float, station: bytes, sigma_ra=0.4, sigma_dec=0.3) -> vc.VornalisPlanCandidate:
    c = vc.VornalisPlanCandidate()
    c.epoch_mjd_tdb, c.kind, c.station = epoch, vc.PLAN_OPTICAL, station
    c.sigma_ra_arcsec, c.sigma_dec_arcsec = sigma_ra, sigma_dec
    return c


def radar(epoch: float, tx=vc.PLAN_GOLDSTONE, rx=vc.PLAN_GOLDSTONE, mode=vc.PLAN_BOTH, snr=NAN, **target):
    c = vc.VornalisPlanCandidate()
    c.epoch_mjd_tdb, c.kind = epoch, vc.PLAN_RADAR
    c.tx_station, c.rx_station, c.mode = tx, rx, mode
    c.bandwidth_hz, c.freq_resolution_hz, c.snr = 1e6, 1.0, snr
    for name in ("h_mag", "visual_albedo", "radar_albedo", "diameter_km", "spin_period_h"):
        setattr(c, name, target.get(name, NAN))
    c.integration_time_s = target.get("integration_time_s", 600.0)
    return c


def options(tier=TIER, epsilon=0.0, stations=None, n_stations=0) -> vc.VornalisPlanOptions:
    o = vc.VornalisPlanOptions()
    o.force_model, o.epsilon, o.n_stations, o.optional_index = tier, epsilon, n_stations, -1
    if stations is not None:
        o.stations = stations
    return o


class Plan:
    """One call of the export, its result freed on exit."""

    def __init__(self, world, orbit, candidates, opts=None, orbit_id=None, context=None):
        self.lib = world["lib"]
        self.r = vc.VornalisPlanResult()
        array = (vc.VornalisPlanCandidate * max(len(candidates), 1))(*candidates)
        self.code = self.lib.vornalis_evaluate_plan(world["context"] if context is None else context,
                                                    ctypes.byref(orbit), orbit_id, array, len(candidates),
                                                    ctypes.byref(opts or options()), ctypes.byref(self.r))
        self.error = vc.last_error()

    def __enter__(self):
        assert self.code == vc.OK, self.error
        return self

    def __exit__(self, *exc):
        self.lib.vornalis_plan_result_free(ctypes.byref(self.r))

    def entries(self):
        """Copies of the entries, their labels read out (valid after the free)."""
        out = []
        for k in range(self.r.n_entries):
            e = self.r.entries[k]
            copy = Entry({name: getattr(e, name) for name, *_ in vc.VornalisPlanEntry._fields_})
            copy.posterior = list(e.posterior)
            out.append(copy)
        return out


class Entry(dict):
    __getattr__ = dict.__getitem__

    def __setattr__(self, name, value):
        self[name] = value


def summary(p: np.ndarray) -> np.ndarray:
    """position_sigma_km, velocity_sigma_m_s, major and minor axis sigmas, log_det by numpy."""
    pos = p[:3, :3] * KM2
    eig = np.linalg.eigvalsh(pos)
    return np.array([math.sqrt(np.trace(pos)), math.sqrt(np.trace(p[3:, 3:] * MS2)), math.sqrt(max(eig[-1], 0)),
                     math.sqrt(max(eig[0], 0)), np.linalg.slogdet(p)[1]])


def sky_rows(world, orbit, observers) -> np.ndarray:
    """RA cos(dec) and Dec (radians) of the orbit at every observer."""
    lib = world["lib"]
    r = vc.VornalisEphemerisResult()
    one = (vc.VornalisOrbit * 1)(orbit)
    assert lib.vornalis_generate_ephemeris(world["context"], one, 1, observers, len(observers),
                                           ctypes.byref(settings()), ctypes.byref(r)) == vc.OK, vc.last_error()
    try:
        e = [r.entries[k] for k in range(r.n_entries)]
        return np.array([[math.radians(x.ra_deg), math.radians(x.dec_deg), x.rho_au, x.vrho_au_day] for x in e])
    finally:
        lib.vornalis_ephemeris_result_free(ctypes.byref(r))


def sky_jacobians(world, orbit, observers) -> np.ndarray:
    """d(RA cos(dec), Dec)/d(initial state) per observer by central differences."""
    base = np.array(orbit.state.elements[:])
    steps = [1e-6] * 3 + [1e-8] * 3
    dec = sky_rows(world, orbit, observers)[:, 1]
    out = np.zeros((len(observers), 2, 6))
    for i, h in enumerate(steps):
        rows = []
        for sign in (1, -1):
            o = vc.VornalisOrbit.from_buffer_copy(orbit)
            x = base.copy()
            x[i] += sign * h
            o.state.elements[:] = [float(v) for v in x]
            rows.append(sky_rows(world, o, observers))
        d = rows[0][:, :2] - rows[1][:, :2]
        d[:, 0] = np.angle(np.exp(1j * d[:, 0]))
        out[:, 0, i] = d[:, 0] * np.cos(dec) / (2 * h)
        out[:, 1, i] = d[:, 1] / (2 * h)
    return out


def along_cross(s: np.ndarray, theta: float) -> tuple[float, float]:
    u_along = np.array([math.sin(theta), math.cos(theta)])
    u_cross = np.array([math.cos(theta), -math.sin(theta)])
    return (math.sqrt(abs(u_along @ s @ u_along)) * ARCSEC, math.sqrt(abs(u_cross @ s @ u_cross)) * ARCSEC)


# A night at two sites, then a year of single visits from real sites.
NIGHT = [(T0 + 0.30, b"F51"), (T0 + 0.35, b"F51"), (T0 + 0.40, b"I41"), (T0 + 0.45, b"I41")]
YEAR = [(T0 + 20.0 + 28.0 * k, code) for k, code in
        enumerate([b"W68", b"568", b"G96", b"703", b"F51", b"I41", b"W68", b"568", b"G96", b"703", b"F51", b"I41"])]


def test_optical_candidates_against_cspice_and_numpy(world):
    orbit = orbit_record()
    p0 = realistic_covariance()
    plan = NIGHT + YEAR
    candidates = [optical(t, code) for t, code in plan]
    observers = get_observers(world, codes=[c for _, c in plan], epochs=[t for t, _ in plan])
    # get_observers crosses codes with epochs: keep the pairs of the plan.
    n = len(plan)
    observers = (vc.VornalisObserverState * n)(*[observers[k * n + k] for k in range(n)])
    with Plan(world, orbit, candidates) as result:
        entries = result.entries()
        prior, posterior = np.array(result.r.prior[:]), np.array(result.r.posterior[:])
    assert [e.label for e in entries] == [c for _, c in plan]
    assert [e.kind_index for e in entries] == list(range(n))
    np.testing.assert_allclose(prior, summary(p0), rtol=1e-12)

    # Sun-observer-target angles by CSPICE on the engine's trajectory.
    path = write_trajectory_spk(world, orbit, observers, "orbit_0")
    sp.kclear()
    sp.furnsh(str(ref.de421_path()))
    sp.furnsh(str(path))
    angles = []
    try:
        for o in observers:
            et = float(et_of(o.epoch))
            obs_km = np.array([o.x, o.y, o.z, o.vx / DAY_S, o.vy / DAY_S, o.vz / DAY_S]) * AU_KM
            target, _ = sp.spkcvo(str(SPK_ID["orbit_0"]), et, "J2000", "OBSERVER", "CN", obs_km, et,
                                  "SOLAR SYSTEM BARYCENTER", "J2000")
            sun, _ = sp.spkcvo("SUN", et, "J2000", "OBSERVER", "CN", obs_km, et, "SOLAR SYSTEM BARYCENTER", "J2000")
            angles.append(math.degrees(sp.vsep(target[:3], sun[:3])))
    finally:
        sp.kclear()
    print("elongations:", [f"{a:.1f}" for a in angles])
    assert min(angles) < 25.0 and max(angles) > 170.0
    for a, e in zip(angles, entries):
        if abs(a - 60.0) > 0.01:
            assert e.observable == (a >= 60.0), (a, e.label)

    # Position angles against finite differences of the sky position. The
    # plan reads the rows' rates, which leave out the change of the light time
    # (the target's velocity enters times 1, not 1 - rho'/c): the direction of
    # motion may then turn by up to |v| |rho'| / c over the sky rate, which the
    # bound adds to 0.01 degree (|v| at most the perihelion speed).
    dt = 1e-3
    v_max = math.sqrt(GM_SUN * (2 / 0.55 - 1 / 0.85))
    later = get_observers(world, codes=[c for _, c in plan], epochs=[t + dt for t, _ in plan])
    earlier = get_observers(world, codes=[c for _, c in plan], epochs=[t - dt for t, _ in plan])
    after = sky_rows(world, orbit, (vc.VornalisObserverState * n)(*[later[k * n + k] for k in range(n)]))
    before = sky_rows(world, orbit, (vc.VornalisObserverState * n)(*[earlier[k * n + k] for k in range(n)]))
    checked = 0
    for k, e in enumerate(entries):
        d_ra = np.angle(np.exp(1j * (after[k, 0] - before[k, 0]))) * math.cos((after[k, 1] + before[k, 1]) / 2)
        d_dec = after[k, 1] - before[k, 1]
        rate = math.hypot(d_ra, d_dec) / (2 * dt)  # rad/day
        if math.degrees(rate) > 0.01:
            diff = (e.position_angle_deg - math.degrees(math.atan2(d_ra, d_dec)) + 180.0) % 360.0 - 180.0
            turn = math.degrees(v_max * abs(after[k, 3]) / C_AU_DAY / (after[k, 2] * rate))
            assert abs(diff) < 0.01 + turn, (k, e.position_angle_deg, diff, turn)
            checked += 1
    assert checked == n

    # Sky-plane sigmas and every posterior against numpy.
    jac = sky_jacobians(world, orbit, observers)
    info = np.linalg.inv(p0)
    w = np.diag([1 / (0.4 / ARCSEC) ** 2, 1 / (0.3 / ARCSEC) ** 2])
    for k, e in enumerate(entries):
        before_c = np.linalg.inv(info)
        theta = math.radians(e.position_angle_deg)
        s_prior = jac[k] @ p0 @ jac[k].T
        np.testing.assert_allclose([e.prior_sigma_ra_arcsec, e.prior_sigma_dec_arcsec],
                                   np.sqrt(np.diag(s_prior)) * ARCSEC, rtol=1e-3)
        np.testing.assert_allclose([e.prior_along_track_arcsec, e.prior_cross_track_arcsec],
                                   along_cross(s_prior, theta), rtol=1e-3)
        info = info + jac[k].T @ w @ jac[k]
        c = np.linalg.inv(info)
        want = summary(c)
        got = np.array(e.posterior)
        np.testing.assert_allclose(got[:4], want[:4], rtol=1e-3)
        assert abs(got[4] - want[4]) < 1e-3 * abs(want[4])
        np.testing.assert_allclose(e.volume_factor, math.exp((want[4] - summary(before_c)[4]) / 6), rtol=1e-3)
        np.testing.assert_allclose(1 - e.position_sigma_reduction, want[0] / summary(before_c)[0], rtol=1e-3)
        np.testing.assert_allclose([e.posterior_along_track_arcsec, e.posterior_cross_track_arcsec],
                                   along_cross(jac[k] @ c @ jac[k].T, theta), rtol=1e-3)
        assert e.n_params == 6 and not e.is_radar
    assert list(posterior) == list(entries[-1].posterior)
    assert result.r.n_params == 6


def transformed(world, orbit, representation, origin) -> vc.VornalisOrbit:
    out = vc.VornalisOrbit.from_buffer_copy(orbit)
    state = vc.VornalisCoordinateState()
    assert world["lib"].vornalis_transform_coordinates(world["context"], ctypes.byref(orbit.state), representation,
                                                       orbit.state.frame, origin, ctypes.byref(state)) == vc.OK, \
        vc.last_error()
    out.state = state
    return out


def test_one_orbit_in_any_representation_and_origin(world):
    """Heliocentric and barycentric, Cartesian, Keplerian and cometary records
    of one orbit plan alike: an orbit not about the barycentre is taken, and
    a non-Cartesian covariance is mapped before it meets Cartesian partials."""
    orbit = orbit_record()
    candidates = [optical(t, code) for t, code in NIGHT[:2] + YEAR[:2]]
    results = []
    for representation, origin in [(0, 10), (0, 0), (1, 10), (2, 10), (1, 0)]:
        record = orbit if (representation, origin) == (0, 10) else transformed(world, orbit, representation, origin)
        with Plan(world, record, candidates) as result:
            results.append(np.array([[*e.posterior, e.prior_sigma_ra_arcsec, e.prior_along_track_arcsec,
                                      e.posterior_cross_track_arcsec, e.volume_factor, e.position_angle_deg]
                                     for e in result.entries()] + [list(result.r.prior[:]) + [0.0] * 5]))
    for other in results[1:]:
        np.testing.assert_allclose(other, results[0], rtol=1e-6)


def test_an_opposition_candidate_is_observable(world):
    """The plan's predictions carry the elongation, so an optical candidate at
    opposition reads as observable (without it every one would read as
    unobservable)."""
    with Plan(world, orbit_record(), [optical(T0 + 0.4, b"F51")]) as result:
        [entry] = result.entries()
    assert entry.observable == 1


def radar_equation(range_m: float, diameter_km: float, radar_albedo: float, t: float, tx_power: float, g_tx: float,
                   g_rx: float, t_sys: float, df: float, f: float = 8560e6) -> float:
    lam = 299792458.0 / f
    sigma = math.pi / 4 * (1000 * diameter_km) ** 2 * radar_albedo
    return (math.sqrt(t) * tx_power * g_tx * g_rx * lam**2 * sigma /
            (math.sqrt(df) * (4 * math.pi) ** 3 * range_m**4 * 1.380649e-23 * t_sys))


TR = T0 + 30.0  # epoch of the passing orbit


def radar_files(world) -> dict:
    """The radar harness's kernel files for this context's data directory."""
    d = world["data"]
    return dict(gm=d / "gm_de440.tpc", bpc=d / "earth_latest_high_prec.bpc", obscodes=ref.obscodes_path(),
                tmp=world["tmp"])


def probe_orbit(elements, covariance=None) -> dict:
    return dict(id="orbit_0", object_id=None, repr=0, frame=0, origin=0, scale="TDB", mjd=TR,
                elements=[float(v) for v in elements],
                covariance=None if covariance is None else [float(v) for v in np.asarray(covariance).ravel()])


def predicted(files, elements, reqs, partials=False) -> np.ndarray:
    """Delay (s) and Doppler shift (Hz) of each request with the plan's
    settings, or their partials with respect to the initial state."""
    [answer] = ask([dict(op="radar", orbit=probe_orbit(elements, np.eye(6) * 1e-12), requests=reqs,
                         settings=radar_settings(iterations=3, tolerance=1e-10))], files)
    assert "predictions" in answer, answer
    if partials:
        return np.array([[p["delay_partials"], p["doppler_partials"]] for p in answer["predictions"]])
    return np.array([[p["delay_s"], p["doppler_hz"]] for p in answer["predictions"]])


def plan_probe_radar(files, x0, p0, candidates) -> list[dict]:
    """The plan's own handling of each radar candidate (range, ratio, notes,
    rows and accuracies) through `plan_probe`."""
    context = dict(op="context", spk=[str(ref.de421_path())], gm=str(files["gm"]), bpc=[str(files["bpc"])],
                   obscodes=str(files["obscodes"]))
    orbit = dict(frame=0, origin=0, mjd=TR, elements=[float(v) for v in x0], covariance=[float(v) for v in p0.ravel()])
    lines = [dict(op="radar", orbit=orbit, tier=TIER, epsilon=1e-9, mjd=c.epoch_mjd_tdb, tx=c.tx_station,
                  rx=c.rx_station, mode=c.mode, bandwidth_hz=c.bandwidth_hz, freq_resolution_hz=c.freq_resolution_hz,
                  target=dict(diameter_km=c.diameter_km, radar_albedo=c.radar_albedo,
                              integration_time_s=c.integration_time_s)) for c in candidates]
    answers = [json.loads(a) for a in ref.run_probe("plan_probe", [json.dumps(x) for x in [context] + lines])]
    assert answers[0] == {"ok": True}, answers[0]
    return answers[1:]


def test_radar_candidates_against_cspice_and_numpy(world):
    """Goldstone monostatic and Goldstone to Green Bank, 0.02 to 0.1 AU from
    the Earth: the posterior after a delay, a Doppler and a combined candidate
    against numpy, with rows from central differences of whole predictions and
    accuracies from the radar equation written out here, at the range of the
    CSPICE solution."""
    files = radar_files(world)
    x0 = earth_icrf(TR) + np.array([0.012, -0.014, 0.009, 0.0025, 0.0031, -0.0012])
    p0 = np.diag([1e-10] * 3 + [1e-12] * 3)
    rec = orbit_record(elements=x0, covariance=p0, frame=0, origin=0, epoch=TR)
    plan = [(TR + 2.5, vc.PLAN_DELAY, "256"), (TR + 6.0, vc.PLAN_DOPPLER, "253"), (TR + 12.0, vc.PLAN_BOTH, "256")]
    presets = {"253": vc.PLAN_GOLDSTONE, "256": vc.PLAN_GREEN_BANK}
    target = dict(diameter_km=0.3, radar_albedo=0.15, integration_time_s=600.0)
    candidates = [radar(t, rx=presets[rx], mode=mode, **target) for t, mode, rx in plan]
    with Plan(world, rec, candidates) as result:
        entries = result.entries()
    assert [(e.label, e.is_radar, e.kind_index, e.observable) for e in entries] == \
        [(rx.encode(), 1, k, 1) for k, (_, _, rx) in enumerate(plan)]

    reqs = [dict(tx="253", rx=rx, mjd=t, scale="TDB", f=8560e6) for t, _, rx in plan]
    orbit = probe_orbit(x0)
    path = target_spk(files, orbit, reqs)
    sp.kclear()
    for kernel in (ref.de421_path(), files["bpc"], path):
        sp.furnsh(str(kernel))
    try:
        delays = [cspice_round_trip(q, float(et_of(q["mjd"])), TARGET) for q in reqs]
    finally:
        sp.kclear()
    ranges_au = [d / 2 * C / DAY_S for d in delays]
    print("ranges (AU):", [f"{r:.3f}" for r in ranges_au])
    assert 0.02 < min(ranges_au) and max(ranges_au) < 0.1

    # Rows by central differences, and the predictor's own partials: against
    # the differences within 1e-3.
    differenced = np.zeros((len(reqs), 2, 6))
    for i, h in enumerate([1e-6] * 3 + [1e-8] * 3):
        up, down = x0.copy(), x0.copy()
        up[i] += h
        down[i] -= h
        differenced[:, :, i] = (predicted(files, up, reqs) - predicted(files, down, reqs)) / (2 * h)
    own = predicted(files, x0, reqs, partials=True)
    np.testing.assert_allclose(own, differenced, rtol=1e-3, atol=1e-3 * np.abs(differenced).max())

    # The plan's range and signal-to-noise ratio against CSPICE and the radar
    # equation; its rows against the differences.
    plan_side = plan_probe_radar(files, x0, p0, candidates)
    snrs = []
    for k, ((_, mode, rx), delay, got) in enumerate(zip(plan, delays, plan_side)):
        assert "rows" in got, got
        receiver = GREEN_BANK if rx == "256" else GOLDSTONE
        range_m = delay * 299792458.0 / 2
        snr = radar_equation(range_m, 0.3, 0.15, 600.0, GOLDSTONE["power"], GOLDSTONE["gain"], receiver["gain"],
                             receiver["t_sys"], 1.0)
        snrs.append(snr)
        assert abs(got["range_km"] - range_m / 1000) < 0.01
        assert got["snr"] == pytest.approx(snr, rel=1e-6)
        assert got["notes"] == ["spin period unknown \u2014 coherent integration uncapped"]
        picked = {vc.PLAN_DELAY: [0], vc.PLAN_DOPPLER: [1], vc.PLAN_BOTH: [0, 1]}[mode]
        np.testing.assert_allclose(got["rows"], own[k, picked], rtol=1e-6, atol=1e-6 * np.abs(own[k]).max())
        np.testing.assert_allclose(got["sigmas"], [[1 / (2 * 1e6 * math.sqrt(2 * snr)), 1 / math.sqrt(2 * snr)][j]
                                                   for j in picked], rtol=1e-6)
    print("SNR:", [f"{x:.3g}" for x in snrs])

    # The posteriors against numpy: with the plan's own rows within the
    # rounding of an inversion of the information's condition number kappa
    # (kappa eps, 4e-3 at kappa 2e13 here; measured 6e-5), with the
    # differenced rows within 1e-3 as well. The smallest position axis is left
    # out: after a delay it is the range, 10^3 times shorter than the largest
    # axis, so its variance is a difference of terms 10^6 times larger, and
    # neither inversion holds it (it moves by half between numpy and the plan
    # with the same rows).
    plan_rows = [np.array(a["rows"]) for a in plan_side]
    for rows, fd in [(plan_rows, False), (differenced, True)]:
        info = np.linalg.inv(p0)
        for k, ((_, mode, rx), snr) in enumerate(zip(plan, snrs)):
            sigma = [1 / (2 * 1e6 * math.sqrt(2 * snr)), 1.0 / math.sqrt(2 * snr)]
            picked = {vc.PLAN_DELAY: [0], vc.PLAN_DOPPLER: [1], vc.PLAN_BOTH: [0, 1]}[mode]
            for i, j in enumerate(picked):
                row = rows[k, j] if fd else rows[k][i]
                info = info + np.outer(row, row) / sigma[j] ** 2
            rtol = max(1e-3, np.linalg.cond(info) * EPS) if fd else np.linalg.cond(info) * EPS
            want = summary(np.linalg.inv(info))
            got = np.array(entries[k].posterior)
            np.testing.assert_allclose(got[:3], want[:3], rtol=rtol)
            assert abs(got[4] - want[4]) < rtol * abs(want[4])
            assert entries[k].prior_sigma_ra_arcsec == 0.0 and entries[k].position_angle_deg == 0.0


GOLDSTONE = dict(code="253", power=450000.0, gain=10 ** 7.4, t_sys=15.0)
GREEN_BANK = dict(code="256", gain=10 ** 7.6, t_sys=18.0)


def test_record_layouts():
    layout = vc.header_layout()
    assert {name: layout[name]["sizeof"] for name in ("VornalisPlanCandidate", "VornalisPlanOptions",
                                                      "VornalisPlanStation", "VornalisPlanResult",
                                                      "VornalisPlanEntry")} == {
        "VornalisPlanCandidate": 120, "VornalisPlanOptions": 40, "VornalisPlanStation": 40,
        "VornalisPlanResult": 112, "VornalisPlanEntry": 144}
    assert vc.layout_mismatches() == []


DASH = " \u2014 "
TRANSMIT_ARECIBO = "transmit station 251 is defunct (since 2020)" + DASH + "cannot be scheduled"


def refusal_cases():
    """(name, orbit, orbit_id, candidates, options, code, message or prefix)."""
    good = orbit_record()
    bare = orbit_record(covariance=False)
    opt = optical(T0 + 0.4, b"F51")

    def changed(c, **fields):
        out = vc.VornalisPlanCandidate.from_buffer_copy(c)
        for k, v in fields.items():
            setattr(out, k, v)
        return out

    bad_station = (vc.VornalisPlanStation * 1)()
    bad_station[0].code = b"F\xe2\x80"
    physical = dict(diameter_km=0.5, radar_albedo=0.2)
    rad = radar(T0 + 0.4, mode=vc.PLAN_BOTH, **physical)
    return [
        ("count 0", good, None, [], options(), vc.NO_RESULT, "planning failed: no observations provided"),
        ("no covariance first", bare, None, [], options(), vc.NO_RESULT,
         "planning failed: orbit must carry a covariance matrix"),
        ("transmit preset", good, None, [changed(rad, tx_station=5)], options(), vc.BAD_ARGUMENT,
         "unknown radar transmit station preset 5 (0=Goldstone, 1=GreenBank, 2=Arecibo)"),
        ("receive preset", good, None, [changed(rad, rx_station=5)], options(), vc.BAD_ARGUMENT,
         "unknown radar receive station preset 5 (0=Goldstone, 1=GreenBank, 2=Arecibo)"),
        ("mode", good, None, [changed(rad, mode=3)], options(), vc.BAD_ARGUMENT,
         "unknown radar mode 3 (0=Delay, 1=Doppler, 2=Both)"),
        ("kind", good, None, [changed(opt, kind=2)], options(), vc.BAD_ARGUMENT,
         "unknown planned-observation kind 2 (0=optical, 1=radar)"),
        ("NULL station", good, None, [changed(opt, station=None)], options(), vc.BAD_ARGUMENT,
         "optical station code: null string pointer"),
        ("orbit_id UTF-8", good, b"orbit\xff", [opt], options(), vc.BAD_ARGUMENT,
         "orbit_id: invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 5"),
        ("full tier", good, None, [opt], options(tier=3), vc.BAD_ARGUMENT,
         "ForceModelTier::Full is not exposed in v0.7.0" + DASH + "pass 2 for Standard tier"),
        ("tier 4", good, None, [opt], options(tier=4), vc.BAD_ARGUMENT, "unknown force model tier: 4"),
        ("station code UTF-8", good, None, [opt], options(stations=bad_station, n_stations=1), vc.BAD_ARGUMENT,
         "observatory code: invalid UTF-8: incomplete utf-8 byte sequence from index 1"),
        ("NaN epoch", good, None, [opt, changed(opt, epoch_mjd_tdb=NAN)], options(), vc.BAD_ARGUMENT,
         "planned observation 1: epoch_mjd_tdb must be finite, got NaN"),
        ("infinite epoch", good, None, [changed(rad, epoch_mjd_tdb=-math.inf)], options(), vc.BAD_ARGUMENT,
         "planned observation 0: epoch_mjd_tdb must be finite, got -inf"),
        ("Arecibo transmits", good, None, [changed(rad, tx_station=vc.PLAN_ARECIBO)], options(), vc.NO_RESULT,
         "planning failed: invalid radar measurement spec: " + TRANSMIT_ARECIBO),
        ("Arecibo receives", good, None, [changed(rad, rx_station=vc.PLAN_ARECIBO, snr=50.0)], options(),
         vc.NO_RESULT, "planning failed: invalid radar measurement spec: receive station 251 is defunct "
                       "(since 2020)" + DASH + "cannot be scheduled"),
        ("Green Bank transmits", good, None, [changed(rad, tx_station=vc.PLAN_GREEN_BANK)], options(),
         vc.NO_RESULT, "planning failed: invalid radar measurement spec: effective SNR must be finite and > 0, got 0"),
        ("delay without resolution", good, None, [changed(rad, mode=vc.PLAN_DELAY, freq_resolution_hz=0.0)],
         options(), vc.NO_RESULT,
         "planning failed: invalid radar measurement spec: effective SNR must be finite and > 0, got inf"),
        ("unknown site", good, None, [optical(T0 + 0.4, b"ZZZ")], options(), vc.NO_RESULT,
         "planning failed: observer construction failed for ZZZ: "),
    ]


@pytest.mark.parametrize("case", refusal_cases(), ids=lambda c: c[0])
def test_refusals(world, case):
    _, orbit, orbit_id, candidates, opts, code, message = case
    plan = Plan(world, orbit, candidates, opts, orbit_id=orbit_id)
    assert plan.code == code
    assert plan.error.startswith(message) if message.endswith(": ") else plan.error == message
    assert not plan.r.orbit_id and not plan.r.entries and plan.r.n_entries == 0


def test_null_pointers_accepted_forms_and_frees(world):
    lib = world["lib"]
    orbit = orbit_record()
    out = vc.VornalisPlanResult()
    cand = (vc.VornalisPlanCandidate * 1)(optical(T0 + 0.4, b"F51"))
    opts = options()
    args = [world["context"], ctypes.byref(orbit), None, cand, 1, ctypes.byref(opts), ctypes.byref(out)]
    for k in (0, 1, 3, 5, 6):
        nulled = list(args)
        nulled[k] = None
        assert lib.vornalis_evaluate_plan(*nulled) == vc.BAD_ARGUMENT
        assert vc.last_error() == "null pointer argument"
    empty = list(args)
    empty[3], empty[4] = None, 0
    assert lib.vornalis_evaluate_plan(*empty) == vc.BAD_ARGUMENT

    # NULL stations with a count is an empty list; a NULL orbit_id is "orbit_0".
    stations = options(n_stations=3)
    radar_given = radar(T0 + 0.6, tx=vc.PLAN_GREEN_BANK, rx=vc.PLAN_GREEN_BANK, mode=vc.PLAN_DOPPLER, snr=40.0)
    radar_given.bandwidth_hz = 0.0
    with Plan(world, orbit, [optical(T0 + 0.4, b"F51"), radar_given], stations) as plan:
        assert plan.r.orbit_id == b"orbit_0"
        assert plan.r.n_entries == 2 and plan.r.n_params == 6
        [o, r] = plan.entries()
    assert (o.label, o.is_radar, r.label, r.is_radar, r.observable) == (b"F51", 0, b"256", 1, 1)
    with Plan(world, orbit, [optical(T0 + 0.4, b"F51")], orbit_id=b"2024 AB") as plan:
        assert plan.r.orbit_id == b"2024 AB"
        plan.lib.vornalis_plan_result_free(ctypes.byref(plan.r))
        assert (plan.r.orbit_id, bool(plan.r.entries), plan.r.n_entries) == (None, False, 0)
        assert plan.r.n_params == 6  # the summaries and n_params are left as they are
    lib.vornalis_plan_result_free(None)
