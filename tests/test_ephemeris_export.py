"""`vornalis_generate_ephemeris` through ctypes, as a C caller would use it: a
data-directory context on DE421 with the real MPC observatory codes, observer
states from `vornalis_get_observers` at real sites, two orbits.

RA and Dec are checked against CSPICE as the batch generation is: the engine's
own trajectory of each orbit (the run that the generation makes, sampled by
`generation_probe` from the same kernels) written as an SPK of type 13, and
CSPICE's light-time solution ('CN') to the same observer states. The records'
order, names, absent values and sensitivity forms follow; the refusals, the
wide sensitivity form and the frees on fabricated core results are tested in
C++ (c_interface/tests/ephemeris_export_test.cpp), also under the sanitizers.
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
from test_c_interface import Files, earth_like_orientation, placed_data_directory

NAN = math.nan
MAS_RAD = math.radians(1.0 / 3.6e6)
# Inside the placed Earth orientation (2024-01-01 + 10 days), out of order.
EPOCHS = [60316.3, 60311.25, 60318.9, 60313.0]
SITES = [b"F51", b"I41", b"500"]
SPK_ID = {"orbit_0": 2199981, "orbit_1": 2199982}
OPTIONAL_FIELDS = ("light_time_days", "phase_angle_deg", "elongation_deg", "heliocentric_distance_au", "mag",
                   "mag_sigma", "zenith_angle_deg", "azimuth_deg", "hour_angle_deg", "lunar_elongation_deg",
                   "position_angle_deg", "sky_rate_deg_day")
TIER = 1


@pytest.fixture(scope="module")
def lib():
    return vc.load()


def placed_world(lib, root, orientation_days: int | None = None):
    """A data-directory context in `root` (with the Earth orientation over
    `orientation_days` from its usual start, when given): yields the world
    dict and frees the context."""
    mp = pytest.MonkeyPatch()
    mp.setenv("XDG_CACHE_HOME", str(root / "cache"))
    try:
        d = placed_data_directory(root / "data", Files(root))
        if orientation_days is not None:
            (d / "earth_latest_high_prec.bpc").unlink()
            earth_like_orientation(d / "earth_latest_high_prec.bpc", days=orientation_days)
        ctx = lib.vornalis_context_from_data_dir(str(d).encode())
    finally:
        mp.undo()
    assert ctx, vc.last_error()
    yield dict(lib=lib, context=ctx, data=d, tmp=root)
    lib.vornalis_context_free(ctx)


@pytest.fixture(scope="module")
def world(lib, tmp_path_factory):
    yield from placed_world(lib, tmp_path_factory.mktemp("ephemeris_context"))


def get_observers(world, codes=SITES, epochs=EPOCHS):
    """The observer records of the library, copied out of its result."""
    lib = world["lib"]
    out = vc.VornalisObserverResult()
    c_codes = (ctypes.c_char_p * len(codes))(*codes)
    c_epochs = (ctypes.c_double * len(epochs))(*epochs)
    assert lib.vornalis_get_observers(world["context"], c_codes, len(codes), c_epochs, len(epochs),
                                      ctypes.byref(out)) == vc.OK, vc.last_error()
    try:
        records = (vc.VornalisObserverState * out.count)()
        ctypes.memmove(records, out.observers, ctypes.sizeof(records))
    finally:
        lib.vornalis_observer_result_free(ctypes.byref(out))
    return records


def earth_icrf(mjd: float) -> np.ndarray:
    sp.furnsh(str(ref.de421_path()))
    try:
        s, _ = sp.spkgeo(399, float(et_of(mjd)), "J2000", 0)
    finally:
        sp.unload(str(ref.de421_path()))
    return np.concatenate([np.array(s[:3]) / AU_KM, np.array(s[3:]) / AU_KM * DAY_S])


def orbit_records(covariance: bool = False) -> vc.VornalisOrbit * 2:
    """A main-belt orbit (heliocentric ecliptic Cartesian, from CSPICE's
    conics) and a near-Earth orbit (barycentric ICRF, 0.03 AU from the Earth
    at its epoch, passing at about 7 km/s)."""
    gm_sun = 0.00029591220828411956
    a, e = 2.7, 0.12
    mb = sp.conics([a * (1 - e), e, math.radians(11.0), math.radians(80.0), math.radians(73.0),
                    math.radians(20.0), 0.0, gm_sun], 0.0)
    neo = earth_icrf(60314.0) + np.array([0.018, -0.02, 0.012, 0.0025, 0.0031, -0.0012])
    out = (vc.VornalisOrbit * 2)()
    for o, (epoch, elements, frame, origin) in zip(out, [(60313.0, mb, 1, 10), (60314.0, neo, 0, 0)]):
        o.state.epoch_mjd_tdb = epoch
        o.state.elements[:] = [float(x) for x in elements]
        o.state.representation, o.state.frame, o.state.origin = 0, frame, origin
        if covariance:
            o.state.covariance[:] = [float(x) for x in np.diag([1e-12] * 3 + [1e-15] * 3).ravel()]
            o.state.has_covariance = 1
        o.non_grav_dt = NAN
        o.phot_system = -1
        o.h_mag = NAN
    return out


def settings(method: int = 0, diagnostics: bool = False, frame: int = 1) -> vc.VornalisEphemerisSettings:
    s = vc.VornalisEphemerisSettings()
    s.propagation.force_model = TIER
    s.propagation.frame = frame
    s.propagation.uncertainty_method = method
    s.compute_diagnostics = int(diagnostics)
    return s


class Generated:
    """One call's result, freed on exit."""

    def __init__(self, world, orbits, observers, s):
        self.lib = world["lib"]
        self.r = vc.VornalisEphemerisResult()
        self.code = self.lib.vornalis_generate_ephemeris(world["context"], orbits, len(orbits), observers,
                                                         len(observers), ctypes.byref(s), ctypes.byref(self.r))
        self.error = vc.last_error()

    def __enter__(self):
        assert self.code == vc.OK, self.error
        return self

    def __exit__(self, *exc):
        self.lib.vornalis_ephemeris_result_free(ctypes.byref(self.r))

    def entries(self):
        return [self.r.entries[k] for k in range(self.r.n_entries)]

    def sensitivities(self):
        return [self.r.sensitivities[k] for k in range(self.r.n_sensitivities)]


def probe_trajectory(world, orbit: vc.VornalisOrbit, observers, at) -> dict:
    """The barycentric ecliptic states of the run that the generation makes
    for this orbit, from the engine's C++ entry on the same kernels."""
    d = world["data"]
    context = dict(op="context", spk=[str(ref.de421_path())], gm=str(d / "gm_de440.tpc"),
                   bpc=[str(d / "earth_latest_high_prec.bpc")], obscodes=str(ref.obscodes_path()))
    s = orbit.state
    o = dict(id="X", object_id=None, repr=0, frame=s.frame, origin=s.origin, scale="TDB", mjd=s.epoch_mjd_tdb,
             elements=list(s.elements), covariance=None)
    b = [dict(mjd=x.epoch, scale="TDB", code=x.obs_code.decode(), state=[x.x, x.y, x.z, x.vx, x.vy, x.vz])
         for x in observers]
    request = dict(op="trajectory", orbit=o, observers=b, at=[float(t) for t in at],
                   settings=dict(iterations=3, tolerance=1e-10, diagnostics=False, frame=1, tier=TIER))
    answers = ref.run_probe("generation_probe", [json.dumps(context), json.dumps(request)], timeout=600)
    assert json.loads(answers[0]) == {"ok": True}
    return json.loads(answers[1])


def write_trajectory_spk(world, orbit, observers, name: str):
    [t_lo, t_hi] = probe_trajectory(world, orbit, observers, [])["span"]
    grid = np.linspace(t_lo, t_hi, int(np.ceil((t_hi - t_lo) / 0.125)) + 1)
    states = np.array(probe_trajectory(world, orbit, observers, grid)["states"])
    km = np.concatenate([states[:, :3] * AU_KM, states[:, 3:] * AU_KM / DAY_S], axis=1)
    path = world["tmp"] / f"{name}.bsp"
    if path.exists():
        path.unlink()
    return ref.write_spk_type13(path, SPK_ID[name], 0, "ECLIPJ2000", et_of(grid), km, 9)


def test_entries_against_cspice_and_their_order(world):
    observers = get_observers(world)
    n = len(observers)
    assert n == len(SITES) * len(EPOCHS)
    orbits = orbit_records(covariance=True)
    with Generated(world, orbits, observers, settings()) as g:
        entries = g.entries()
        assert len(entries) == 2 * n
        # Orbit-major, observers in input order, named by input index.
        assert [e.orbit_id for e in entries] == [b"orbit_0"] * n + [b"orbit_1"] * n
        assert [e.obs_code for e in entries] == [o.obs_code for o in observers] * 2
        assert [e.epoch_mjd_tdb for e in entries] == [o.epoch for o in observers] * 2
        # No diagnostics and no photometry: every optional value but the light time is NaN.
        for e in entries:
            assert math.isfinite(e.light_time_days)
            assert all(math.isnan(getattr(e, f)) for f in OPTIONAL_FIELDS[1:])
        worst = dict(angle=0.0, lt=0.0, rho=0.0)
        for k, name in enumerate(["orbit_0", "orbit_1"]):
            path = write_trajectory_spk(world, orbits[k], observers, name)
            sp.kclear()
            sp.furnsh(str(ref.de421_path()))
            sp.furnsh(str(path))
            try:
                for o, e in zip(observers, entries[k * n:(k + 1) * n]):
                    et = float(et_of(o.epoch))
                    obs_km = np.array([o.x, o.y, o.z, o.vx / DAY_S, o.vy / DAY_S, o.vz / DAY_S]) * AU_KM
                    state_km, lt = sp.spkcvo(str(SPK_ID[name]), et, "J2000", "OBSERVER", "CN", obs_km, et,
                                             "SOLAR SYSTEM BARYCENTER", "J2000")
                    rho_ref, ra_ref, dec_ref = sp.recrad(state_km[:3])
                    d_ra = np.angle(np.exp(1j * (math.radians(e.ra_deg) - ra_ref))) * math.cos(dec_ref)
                    worst["angle"] = max(worst["angle"], abs(d_ra), abs(math.radians(e.dec_deg) - dec_ref))
                    worst["rho"] = max(worst["rho"], abs(e.rho_au - rho_ref / AU_KM))
                    worst["lt"] = max(worst["lt"], abs(e.light_time_days - lt / DAY_S))
            finally:
                sp.kclear()
        print("largest differences:", {k: f"{v:.3g}" for k, v in worst.items()},
              f"(angle {worst['angle'] / MAS_RAD:.3g} mas)")
        assert worst["angle"] < 0.1 * MAS_RAD
        assert worst["lt"] < 1e-11
        assert worst["rho"] < 1e-10


@pytest.mark.parametrize("method,hessian_len", [(0, 0), (1, 216)])
def test_sensitivity_records_of_the_narrow_form(world, method, hessian_len):
    observers = get_observers(world, codes=[b"F51", b"500"], epochs=EPOCHS[:2])
    with Generated(world, orbit_records(covariance=True), observers, settings(method=method)) as g:
        records = g.sensitivities()
        # Per orbit, then per observatory in byte order, epochs in row order.
        keys = [(s.orbit_id, s.obs_code, s.epoch_mjd_tdb) for s in records]
        assert keys == [(f"orbit_{i}".encode(), c, t) for i in range(2) for c in (b"500", b"F51") for t in EPOCHS[:2]]
        for s in records:
            assert (s.n_params, s.jacobian_len, s.hessian_len) == (6, 36, hessian_len)
            assert s.object_id is None
            assert bool(s.hessian) == (hessian_len != 0)
            jac = np.ctypeslib.as_array(s.jacobian, (6, 6))
            assert np.all(np.isfinite(jac)) and np.any(jac != 0.0)
            assert (s.basis_code, s.basis_origin) == (1 if s.orbit_id == b"orbit_0" else 0, 0)


def test_photometry_padding_and_the_frame_code(world):
    """No magnitude for HG without H nor for an unknown system; a two-character
    code padded with NULs is used as "F5 " and echoed so; frames 0 to 2 give the
    same entries, bit for bit."""
    [site] = get_observers(world, codes=[b"I41"], epochs=[60312.0])
    padded = vc.VornalisObserverState.from_buffer_copy(site)
    padded.obs_code = b"F5\0\0"
    orbits = (vc.VornalisOrbit * 3)(*orbit_records(), orbit_records()[0])
    orbits[0].phot_system, orbits[0].h_mag, orbits[0].slope1 = 0, NAN, 0.15
    orbits[1].phot_system, orbits[1].h_mag, orbits[1].slope1 = 5, 14.0, 0.15
    orbits[2].phot_system, orbits[2].h_mag, orbits[2].slope1 = 0, 14.0, 0.15
    observers = (vc.VornalisObserverState * 2)(site, padded)
    results = []
    for frame in (0, 1, 2):
        with Generated(world, orbits, observers, settings(diagnostics=True, frame=frame)) as g:
            results.append([bytes(e) for e in g.entries()])
            if frame == 1:
                entries = g.entries()
                assert [math.isnan(e.mag) for e in entries] == [True, True, True, True, False, False]
                assert [e.obs_code for e in entries] == [b"I41", b"F5 "] * 3
                assert all(math.isfinite(e.phase_angle_deg) for e in entries)
    # Entries hold their own orbit_id pointers: compare everything after them.
    assert [[b[8:] for b in r] for r in results[1:]] == [[b[8:] for b in results[0]]] * 2


def test_codes_that_are_not_utf8_are_refused(world):
    """A code cut inside a character is refused as a bad record naming the
    observer, not carried into the rows."""
    [site] = get_observers(world, codes=[b"500"], epochs=[60312.0])
    bad = vc.VornalisObserverState.from_buffer_copy(site)
    bad.obs_code = b"X\xe2\x80\0"
    observers = (vc.VornalisObserverState * 2)(site, bad)
    g = Generated(world, orbit_records(), observers, settings())
    assert (g.code, g.error) == (vc.BAD_ARGUMENT,
                                 "observer 1: invalid UTF-8 in obs_code: incomplete utf-8 byte sequence from index 1")
    assert not g.r.entries and g.r.n_entries == 0


def test_frees_and_an_empty_request(world):
    lib = world["lib"]
    lib.vornalis_ephemeris_result_free(None)
    g = Generated(world, orbit_records(), (vc.VornalisObserverState * 0)(), settings())
    assert g.code == vc.OK, g.error
    assert (bool(g.r.entries), g.r.n_entries, bool(g.r.sensitivities), g.r.n_sensitivities) == (False, 0, False, 0)
    lib.vornalis_ephemeris_result_free(ctypes.byref(g.r))
    lib.vornalis_ephemeris_result_free(ctypes.byref(g.r))
