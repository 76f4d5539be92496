"""Orbit determination through the C interface (ctypes): the options record's
refusals, the determination, the residuals of a given orbit and its refinement on the shared
synthetic astrometry (CSPICE's view of the engine's own trajectory, with
seeded noise), the result records and their frees, and the search for the
NEODyS station-weight file in a process of its own.
"""

from __future__ import annotations

import ctypes
import math
import os
import subprocess
import sys
import textwrap
from ctypes import byref, c_double
from pathlib import Path

import numpy as np
import pytest

import fit_astrometry as fa
import vornalis_ctypes as vc
from references import REPO
from test_c_interface import Files, placed_data_directory
from vornalis_ctypes import BAD_ARGUMENT, NO_RESULT, OK

TIER = 1  # basic: the tier of the truth
SIGMA = 0.5  # arcseconds, the noise and the observations' own sigmas
N_OBS = 40
NAN = float("nan")
ARCSEC_PER_DEG = 3600.0


@pytest.fixture(scope="module")
def lib():
    return vc.load()


@pytest.fixture(scope="module")
def scene(lib, tmp_path_factory):
    """The main-belt truth over N_OBS observations, seeded noise, and a context
    from a placed data directory whose orientation and GM files are the
    astrometry's."""
    root = tmp_path_factory.mktemp("od_exports")
    f = fa.files(root)
    t = fa.epochs(N_OBS, seed=3)
    obs = fa.observers(f, t)
    truth_kernel = fa.truth_spk(f, "main_belt", obs, TIER)
    truth = fa.astrometry(truth_kernel, "main_belt", obs)
    noisy = fa.perturbed(truth, SIGMA, seed=11)
    # The injected noise as the residuals report it: RA times cos(Dec) and Dec, arcseconds.
    noise = np.column_stack([(np.mod(noisy[:, 0] - truth[:, 0] + np.pi, 2 * np.pi) - np.pi) * np.cos(noisy[:, 1]),
                             noisy[:, 1] - truth[:, 1]]) / fa.ARCSEC

    mp = pytest.MonkeyPatch()
    mp.setenv("XDG_CACHE_HOME", str(root / "cache"))
    d = placed_data_directory(root / "data", Files(root))
    for name in ("earth_latest_high_prec.bpc", "gm_de440.tpc"):
        (d / name).unlink()
    (d / "earth_latest_high_prec.bpc").symlink_to(f["bpc"])
    (d / "gm_de440.tpc").symlink_to(f["gm"])
    context = lib.vornalis_context_from_data_dir(str(d).encode())
    mp.undo()
    assert context, vc.last_error()
    yield dict(context=context, obs=obs, truth=truth, noisy=noisy, noise=noise, truth_kernel=truth_kernel)
    lib.vornalis_context_free(context)


class Observations:
    """A caller's array of optical records; the strings stay alive with it."""

    def __init__(self, lib, rows: list[dict]):
        self.keep = []
        self.array = (vc.VornalisObservation * max(len(rows), 1))()
        self.n = len(rows)
        for record, row in zip(self.array, rows):
            for name, _ in vc.VornalisObservation._fields_:
                if _ is c_double:
                    setattr(record, name, NAN)
            record.n_stars = -1
            record.stn = row["code"].encode()
            record.ra = row["ra"]
            record.dec = row["dec"]
            record.rms_ra = record.rms_dec = row.get("sigma", SIGMA)
            for name in ("perm_id", "obs_id", "obs_time"):
                if row.get(name) is not None:
                    buffer = ctypes.create_string_buffer(row[name].encode())
                    self.keep.append(buffer)
                    setattr(record, name, ctypes.addressof(buffer))


def iso_utc(lib, mjd_tdb: float) -> str:
    buffer = ctypes.create_string_buffer(64)
    assert lib.vornalis_mjd_to_iso(vc.TIME_SCALE_TDB, buffer, 64, mjd_tdb) == OK, vc.last_error()
    return buffer.value.decode()


def observation_rows(lib, scene, angles=None, extra=()) -> list[dict]:
    angles = scene["noisy"] if angles is None else angles
    rows = [dict(perm_id="2299991", obs_id=f"o{k}", code=o["code"], obs_time=iso_utc(lib, o["mjd"]),
                 ra=math.degrees(a), dec=math.degrees(d))
            for k, (o, (a, d)) in enumerate(zip(scene["obs"], angles))]
    return rows + list(extra)


def orbit_record(elements=None, covariance=None) -> vc.VornalisOrbit:
    o = vc.VornalisOrbit()
    o.state.epoch_mjd_tdb = fa.T0
    o.state.elements[:] = fa.barycentric_state("main_belt", 1) if elements is None else list(elements)
    o.state.frame = 1
    o.state.origin = 0
    if covariance is not None:
        o.state.covariance[:] = [float(v) for v in np.asarray(covariance).ravel()]
        o.state.has_covariance = 1
    o.non_grav_dt = NAN
    o.phot_system = -1
    o.h_mag = NAN
    return o


def config_record(**fields) -> vc.VornalisOdConfig:
    c = vc.VornalisOdConfig()
    c.force_model = TIER
    c.convergence_tol = 1e-8
    for name, value in fields.items():
        setattr(c, name, value)
    return c


def evaluate(lib, scene, observations: Observations, orbit=None, config=None):
    out = vc.VornalisEvaluateResult()
    code = lib.vornalis_evaluate(scene["context"], byref(orbit or orbit_record()), observations.array, observations.n,
                                 byref(config or config_record()), byref(out))
    return code, out


def rows_of(pointer, n) -> list[vc.VornalisResidualRow]:
    return [pointer[k] for k in range(n)]


def test_evaluate_the_truth_gives_the_injected_noise(lib, scene):
    # An observation from an unknown station, last in the input but early in time.
    unusable = dict(perm_id="2299991", obs_id="nowhere", code="ZZ9", obs_time=iso_utc(lib, scene["obs"][1]["mjd"] + 1e-3),
                    ra=10.0, dec=5.0)
    observations = Observations(lib, observation_rows(lib, scene, extra=[unusable]))
    code, out = evaluate(lib, scene, observations)
    assert code == OK, vc.last_error()
    rows = rows_of(out.residuals, out.n_residuals)
    assert len(rows) == N_OBS + 1
    epochs = [r.obs_epoch for r in rows]
    assert epochs == sorted(epochs)
    assert [r.obs_id for r in rows].index(b"nowhere") == 2
    [aside] = [r for r in rows if r.obs_id == b"nowhere"]
    assert aside.rejection_reason == 5 and aside.selected == 0 and aside.obs_code == b"ZZ9"
    assert math.isnan(aside.ra_residual) and math.isnan(aside.chi2)

    fitted = [r for r in rows if r.obs_id != b"nowhere"]
    assert [r.obs_id.decode() for r in fitted] == [f"o{k}" for k in range(N_OBS)]
    residuals = np.array([[r.ra_residual, r.dec_residual] for r in fitted])
    largest = np.max(np.abs(residuals - scene["noise"]))
    print(f"largest difference from the injected noise: {largest * 1e3:.3e} mas")
    assert largest < 1e-3
    chi2 = np.array([r.chi2 for r in fitted])
    np.testing.assert_allclose(chi2, np.sum(residuals**2, axis=1) / SIGMA**2, rtol=1e-12)
    assert all(r.rejection_reason == -1 and r.selected == 1 and r.dof == 2 for r in fitted)
    # The summary counts no fitted parameters: chi-square over all 2n degrees of freedom.
    s = out.summary
    assert (s.num_obs, s.num_selected, s.dof) == (N_OBS + 1, N_OBS, 2 * N_OBS)
    assert s.reduced_chi2 == pytest.approx(chi2.sum() / (2 * N_OBS), rel=1e-12)

    lib.vornalis_evaluate_result_free(byref(out))
    assert (bool(out.residuals), out.n_residuals) == (False, 0)
    lib.vornalis_evaluate_result_free(byref(out))
    lib.vornalis_evaluate_result_free(None)


def od_result_free_twice(lib, out: vc.VornalisOdResult) -> None:
    lib.vornalis_od_result_free(byref(out))
    assert (bool(out.residuals), out.n_residuals, bool(out.station_biases), out.n_station_biases) == (False, 0, False, 0)
    lib.vornalis_od_result_free(byref(out))
    lib.vornalis_od_result_free(None)


def refine(lib, scene, orbit, observations, config=None):
    out = vc.VornalisOdResult()
    code = lib.vornalis_refine(scene["context"], byref(orbit), observations.array, observations.n,
                               byref(config or config_record()), byref(out))
    return code, out


def fitted_state(out) -> np.ndarray:
    o = out.orbit
    return np.array([o.x, o.y, o.z, o.vx, o.vy, o.vz])


def test_refine_converges_and_a_second_refinement_stays_put(lib, scene):
    observations = Observations(lib, observation_rows(lib, scene))
    truth = np.array(fa.barycentric_state("main_belt", 1))
    loose = np.diag([1e-4] * 3 + [1e-8] * 3)
    start = truth + np.array([2e-5, -1e-5, 1e-5, 1e-8, 0.0, -1e-8])
    code, first = refine(lib, scene, orbit_record(start, loose), observations)
    assert code == OK, vc.last_error()
    assert first.converged == 1 and first.acceptability.converged_ok == 1
    assert first.n_residuals == N_OBS and first.solve_for_used == 0 and first.force_model_used == TIER
    assert first.orbit.epoch_mjd_tdb == fa.T0 and (first.orbit.origin, first.orbit.frame) == (0, 1)
    covariance = np.array(first.covariance).reshape(6, 6)
    np.testing.assert_array_equal(covariance, np.array(first.orbit.covariance).reshape(6, 6))
    assert first.orbit.has_covariance == 1 and first.has_covariance_9x9 == 0 and first.has_non_grav == 0
    assert math.isnan(first.non_grav_delta[0]) and first.has_non_grav_delta == 0
    # The fit lies within its own uncertainty of the truth (chi-square of 6 degrees of freedom).
    d = fitted_state(first) - truth
    assert d @ np.linalg.solve(covariance, d) < 22.5  # chi2(6) at 0.999

    # From its own result (the covariance as prior), the fit does not move.
    again = orbit_record(fitted_state(first), covariance)
    code, second = refine(lib, scene, again, observations)
    assert code == OK, vc.last_error()
    step = fitted_state(second) - fitted_state(first)
    moved = math.sqrt(step @ np.linalg.solve(covariance, step))
    print(f"second refinement: {second.iterations} iterations, moved {moved:.2e} sigma")
    assert second.converged == 1 and second.iterations <= 2
    assert moved < 1e-3
    od_result_free_twice(lib, first)
    od_result_free_twice(lib, second)


def test_refine_sets_an_unusable_observation_aside(lib, scene):
    unusable = dict(perm_id="2299991", obs_id="nowhere", code="ZZ9", obs_time=iso_utc(lib, scene["obs"][0]["mjd"] - 1),
                    ra=10.0, dec=5.0)
    observations = Observations(lib, observation_rows(lib, scene, extra=[unusable]))
    orbit = orbit_record(covariance=np.diag([1e-4] * 3 + [1e-8] * 3))
    # The automatic choice of parameters refines the state alone, and says so.
    code, out = refine(lib, scene, orbit, observations, config_record(solve_for=2))
    assert code == OK, vc.last_error()
    assert out.solve_for_used == 0
    rows = rows_of(out.residuals, out.n_residuals)
    assert rows[0].obs_id == b"nowhere" and rows[0].rejection_reason == 5
    # Six fitted parameters over all rows: 2 (n - 1) - 6 degrees of freedom.
    assert (out.summary.num_obs, out.summary.dof) == (N_OBS + 1, 2 * N_OBS - 6)
    od_result_free_twice(lib, out)


def test_a_trial_orbit_into_the_sun_ends_at_its_impact(lib, scene):
    """A start 0.0099 AU from the Sun whose perihelion lies inside it, against
    two observations after its fall: the fit's evaluation ends the trajectory
    at its impact on the Sun (the rows after it rest there) instead of
    integrating on through the Sun's centre, so one evaluation costs no more
    than a few times the fall to the surface, and the refinement, a few
    evaluations per iteration, ends in time with a result or a refusal."""
    import time

    from jplephem.spk import SPK

    from references import DE421_GM_SUN, de421_path
    from test_boundary_refusals import R_SUN, two_body_surface_time

    with SPK.open(str(de421_path())) as kernel:
        sun = kernel[0, 10].compute(2400000.5, fa.T0) / fa.AU_KM
    eps = math.radians(84381.448 / 3600.0)
    sun = np.array([sun[0], math.cos(eps) * sun[1] + math.sin(eps) * sun[2],
                    -math.sin(eps) * sun[1] + math.cos(eps) * sun[2]])
    # Tangential at 0.0099 AU, a quarter of the speed of a circular orbit:
    # perihelion 0.0006 AU, an eighth of the Sun's radius.
    gm_sun = DE421_GM_SUN * 86400.0**2 / fa.AU_KM**3
    r, v = np.array([0.0099, 0.0, 0.0]), np.array([0.0, 0.25 * math.sqrt(gm_sun / 0.0099), 0.0])
    diver = orbit_record([*(sun + r), *v], np.diag([1e-4] * 3 + [1e-8] * 3))
    t_surface = fa.T0 + two_body_surface_time(r, v, 1.0)
    rows = [row for row in observation_rows(lib, scene) if row["obs_id"] in ("o21", "o22")]
    assert all(o["mjd"] > t_surface + 1.0 for o in scene["obs"][21:23])
    observations = Observations(lib, rows)

    def best_of_three(call):
        best = math.inf
        for _ in range(3):
            began = time.perf_counter()
            answer = call()
            best = min(best, time.perf_counter() - began)
        return best, answer

    def fall():
        times = (c_double * 8)(*np.linspace(fa.T0 + 0.01, t_surface - 1e-3, 8))
        s = vc.VornalisPropagationSettings()
        s.force_model, s.frame = TIER, 1
        s.dt_initial = s.dt_min = NAN
        out = vc.VornalisPropagationResult()
        code = lib.vornalis_propagate(scene["context"], byref(diver), 1, times, 8, byref(s), byref(out))
        lib.vornalis_propagation_result_free(byref(out))
        return code

    def evaluation():
        code, out = evaluate(lib, scene, observations, orbit=diver)
        if code == OK:
            lib.vornalis_evaluate_result_free(byref(out))
        return code

    def refinement():
        code, out = refine(lib, scene, diver, observations)
        text = vc.last_error() if code != OK else ""
        if code == OK:
            od_result_free_twice(lib, out)
        return code, text

    t_fall, code = best_of_three(fall)
    assert code == OK, vc.last_error()
    t_evaluation, code = best_of_three(evaluation)
    assert code == OK, vc.last_error()
    t_refinement, (code, text) = best_of_three(refinement)
    print(f"fall {t_fall * 1e3:.1f} ms, evaluation {t_evaluation * 1e3:.1f} ms, refinement {t_refinement * 1e3:.0f} ms "
          f"(code {code} {text!r})")
    assert code in (OK, vc.FAILED, NO_RESULT) and "panic" not in text
    # Measured 3.3 times the fall on a quiet machine (the evaluation also
    # builds its force model and predicts the rows), up to 23 times at a load
    # average of 50 on 8 cores; integrating on through the Sun's centre would
    # cost 1.46 s against the fall's 0.46 ms, over 3000 times. The bound sits
    # between the two so that a busy machine does not fail it.
    assert t_evaluation < 50.0 * t_fall
    # The default 50 iterations, each an evaluation with its partials and a
    # few trial steps. Each time is the best of three calls, so that a burst of
    # load on a busy machine during one call does not decide the ratio.
    assert t_refinement < 50 * 5 * t_evaluation


def test_refusals_before_any_work(lib, scene):
    observations = Observations(lib, observation_rows(lib, scene)[:3])
    context = scene["context"]
    orbit = orbit_record()
    config = config_record()
    ev, od = vc.VornalisEvaluateResult(), vc.VornalisOdResult()
    nan_a1 = orbit_record()
    nan_a1.a1 = NAN
    inf_x = orbit_record()
    inf_x.state.elements[0] = math.inf
    full = config_record(force_model=3)
    keplerian_output = config_record(output_representation=1)
    missing_time = Observations(lib, [dict(perm_id="x", code="F51", ra=1.0, dec=2.0)])
    cases = [
        (lambda: lib.vornalis_evaluate(None, byref(orbit), observations.array, 3, byref(config), byref(ev)),
         "null pointer argument"),
        (lambda: lib.vornalis_evaluate(context, byref(orbit), None, 0, byref(config), byref(ev)),
         "null pointer argument"),
        (lambda: lib.vornalis_refine(context, None, observations.array, 3, byref(config), byref(od)),
         "null pointer argument"),
        (lambda: lib.vornalis_refine(context, byref(orbit), observations.array, 3, None, byref(od)),
         "null pointer argument"),
        (lambda: lib.vornalis_refine(context, byref(orbit), observations.array, 3, byref(config), None),
         "null pointer argument"),
        (lambda: lib.vornalis_evaluate(context, byref(nan_a1), observations.array, 3, byref(config), byref(ev)),
         "orbit conversion: Invalid argument: a1 is not finite: nan"),
        (lambda: lib.vornalis_refine(context, byref(inf_x), observations.array, 3, byref(config), byref(od)),
         "orbit conversion: Invalid argument: element 0 is not finite: inf"),
        (lambda: lib.vornalis_refine(context, byref(orbit), observations.array, 3, byref(full), byref(od)),
         "ForceModelTier::Full is not exposed in v0.7.0 \u2014 pass 2 for Standard tier"),
        (lambda: lib.vornalis_refine(context, byref(orbit), observations.array, 3, byref(keplerian_output), byref(od)),
         "unsupported output_representation = 1 (the result record holds a Cartesian orbit: expected 0)"),
        (lambda: lib.vornalis_evaluate(context, byref(orbit), missing_time.array, 1, byref(config), byref(ev)),
         None),
    ]
    for call, message in cases:
        assert call() == BAD_ARGUMENT
        if message is not None:
            assert vc.last_error() == message
        # Nothing written on failure.
        assert bytes(ev) == bytes(vc.VornalisEvaluateResult()) and bytes(od) == bytes(vc.VornalisOdResult())

    # The evaluation writes no orbit and takes any output representation.
    code, out = evaluate(lib, scene, observations, config=keplerian_output)
    assert code == OK, vc.last_error()
    assert out.n_residuals == 3
    lib.vornalis_evaluate_result_free(byref(out))

    # A computation without a usable result: a Keplerian orbit is no trial state.
    kepler = orbit_record([2.6, 0.15, 9.0, 110.0, 60.0, 30.0])
    kepler.state.representation = 1
    kepler.state.origin = 10
    code, out = evaluate(lib, scene, observations, orbit=kepler)
    assert code == NO_RESULT and vc.last_error().startswith("evaluate failed: ")
    assert bytes(out) == bytes(vc.VornalisEvaluateResult())
    code, od = refine(lib, scene, kepler, observations)
    assert code == NO_RESULT and vc.last_error().startswith("refine failed: ")


NEODYS_CHILD = textwrap.dedent("""
    import ctypes, sys
    sys.path.insert(0, sys.argv[1])
    import vornalis_ctypes as vc
    lib = vc.load()
    context = lib.vornalis_context_new_minimal(sys.argv[2].encode(), sys.argv[3].encode())
    assert context, vc.last_error()
    config = vc.VornalisOdConfig()
    config.weighting.enabled = 1
    config.weighting.preset = vc.WEIGHTING_PRESET_NEODYS
    config.weighting.sigma_policy = -1
    orbit = vc.VornalisOrbit()
    orbit.state.epoch_mjd_tdb = 60000.0
    orbit.state.elements[0] = 1.0
    orbit.state.elements[4] = 0.017
    orbit.state.origin = 10
    observations = (vc.VornalisObservation * 1)()
    out = vc.VornalisEvaluateResult()
    code = lib.vornalis_evaluate(context, ctypes.byref(orbit), observations, 0, ctypes.byref(config),
                                 ctypes.byref(out))
    print(code, vc.last_error())
""")


def test_neodys_file_search_order(tmp_path):
    """Each candidate holds a line that fails with its own text, so the error
    names the file read; candidates are removed one by one."""
    work = tmp_path / "a" / "b"
    (work / "data").mkdir(parents=True)
    (tmp_path / "a" / "data").mkdir()
    (tmp_path / "data").mkdir()
    places = {"zelto": tmp_path / "zelto.tab", "neodys": tmp_path / "neodys.tab",
              "up": tmp_path / "a" / "data" / "station_weight.tab", "here": work / "data" / "station_weight.tab",
              "two_up": tmp_path / "data" / "station_weight.tab"}
    for name, path in places.items():
        path.write_text(f"! {name}\n{name}\n")
    gm = tmp_path / "gm.tpc"
    from references import de421_path, write_text_pck

    write_text_pck(gm)
    env = {k: v for k, v in os.environ.items() if k not in ("ZELTO_NEODYS_WEIGHTS", "NEODYS_WEIGHTS")}
    env["ZELTO_NEODYS_WEIGHTS"] = str(places["zelto"])
    env["NEODYS_WEIGHTS"] = str(places["neodys"])

    def outcome() -> str:
        out = subprocess.run([sys.executable, "-c", NEODYS_CHILD, str(REPO / "tests"), str(de421_path()), str(gm)],
                             cwd=work, env=env, capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        return out.stdout.strip()

    prefix = "-1 failed to load NEODyS weighting preset: "
    for name in ["zelto", "neodys", "up", "here", "two_up"]:
        assert outcome() == f'{prefix}parse error at line 2 ("{name}"): expected \u22653 fields, got 1', name
        places[name].unlink()
    tried = [str(places["zelto"]), str(places["neodys"]), "../data/station_weight.tab", "data/station_weight.tab",
             "../../data/station_weight.tab"]
    assert outcome() == f"{prefix}no NEODyS weight file found; tried: {', '.join(tried)}"
    # A sigma that no weighting can square and invert.
    places["here"].write_text("F51 inf 0.2\n")
    assert outcome() == f'{prefix}parse error at line 1 ("F51 inf 0.2"): \u03c3_RA is not a sigma in [1e-09, 1e+12] ' \
                        'arcsec: inf'
    # A good file gives the rules, and the evaluation of no observations succeeds.
    places["here"].write_text("F51 0.2 0.2\n")
    assert outcome() == "0"


# ---- determination ---------------------------------------------------------------------------

def determine(lib, scene, observations: Observations, orbits=(), config=None, radar=None, n_radar=0):
    out = vc.VornalisOdResult()
    array = (vc.VornalisOrbit * max(len(orbits), 1))(*orbits)
    code = lib.vornalis_determine(scene["context"], observations.array, observations.n, radar, n_radar,
                                  array if orbits else None, len(orbits), byref(config or config_record()),
                                  byref(out))
    return code, out


def about_the_sun(**fields) -> vc.VornalisOdConfig:
    """Origin explicit at the Sun, output at T0."""
    c = config_record(**fields)
    c.origin.policy = 1
    c.origin.explicit_naif = 10
    c.output_epoch.mode = 2
    c.output_epoch.mjd_tdb = fa.T0
    return c


def heliocentric_truth(frame: int) -> np.ndarray:
    import spiceypy as sp

    a, e, inc, node, peri, m = fa.ORBITS["main_belt"]
    x = np.array(sp.conics([a * (1 - e), e, np.radians(inc), np.radians(node), np.radians(peri), np.radians(m), 0.0,
                            fa.GM_AU], 0.0))
    if frame == 0:
        r = np.array(sp.pxform("ECLIPJ2000", "J2000", 0.0))
        x = np.concatenate([r @ x[:3], r @ x[3:]])
    return x


def test_determine_from_an_initial_orbit(lib, scene):
    observations = Observations(lib, observation_rows(lib, scene))
    code, out = determine(lib, scene, observations, config=about_the_sun())  # radar NULL, count 0
    assert code == OK, vc.last_error()
    assert out.acceptability.fit_acceptable == 1 and out.converged == 1
    assert (out.orbit.epoch_mjd_tdb, out.n_residuals) == (fa.T0, N_OBS)
    assert out.orbit.origin in (0, 10), out.orbit.origin
    frame = out.orbit.frame
    truth = heliocentric_truth(frame) if out.orbit.origin == 10 else np.array(fa.barycentric_state("main_belt", frame))
    covariance = np.array(out.covariance).reshape(6, 6)
    d = fitted_state(out) - truth
    chi2 = d @ np.linalg.solve(covariance, d)
    print(f"determined orbit: chi-square {chi2:.2f} from the truth (6 degrees of freedom)")
    assert chi2 < 22.5  # chi2(6) at 0.999
    rows = rows_of(out.residuals, out.n_residuals)
    assert [r.obs_epoch for r in rows] == sorted(r.obs_epoch for r in rows)

    # Refining the determined orbit (its covariance as prior) converges at once.
    start = orbit_record(fitted_state(out), covariance)
    start.state.frame, start.state.origin = out.orbit.frame, out.orbit.origin
    code, refined = refine(lib, scene, start, observations)
    assert code == OK, vc.last_error()
    step = fitted_state(refined) - fitted_state(out)
    moved = math.sqrt(step @ np.linalg.solve(covariance, step))
    print(f"refining the determined orbit: {refined.iterations} iterations, moved {moved:.2e} sigma")
    assert refined.converged == 1 and refined.iterations <= 2 and moved < 1e-2
    od_result_free_twice(lib, out)
    od_result_free_twice(lib, refined)


def test_initial_orbits_are_keyed_by_object_in_order(lib, scene):
    """A failed fit from a supplied orbit is final, so an orbit dated beyond
    the kernels tells whether it seeded the fit: the first orbit takes the
    object's key, the second "orbit_1", which names no object."""
    observations = Observations(lib, observation_rows(lib, scene))
    loose = np.diag([1e-8] * 3 + [1e-12] * 3)
    good, late = orbit_record(covariance=loose), orbit_record(covariance=loose)
    late.state.epoch_mjd_tdb = 75000.0  # DE421 ends at MJD 71184
    code, out = determine(lib, scene, observations, (good, late), config=about_the_sun())
    assert code == OK, vc.last_error()
    assert out.acceptability.fit_acceptable == 1
    od_result_free_twice(lib, out)
    code, out = determine(lib, scene, observations, (late, good), config=about_the_sun())
    assert code == NO_RESULT
    assert vc.last_error().startswith("orbit determination failed: differential correction failed: ")


def test_determination_failures(lib, scene):
    rows = observation_rows(lib, scene)
    context = scene["context"]
    config = config_record()
    od = vc.VornalisOdResult()
    observations = Observations(lib, rows[:5])
    assert lib.vornalis_determine(context, None, 0, None, 0, None, 0, byref(config), byref(od)) == BAD_ARGUMENT
    assert vc.last_error() == "null pointer argument"
    assert lib.vornalis_determine(context, observations.array, 5, None, 1, None, 0, byref(config),
                                  byref(od)) == BAD_ARGUMENT
    assert vc.last_error() == "radar pointer is null but num_radar > 0"
    assert lib.vornalis_determine(context, observations.array, 5, None, 0, None, 2, byref(config),
                                  byref(od)) == BAD_ARGUMENT
    assert vc.last_error() == "initial_orbits pointer is null but num_initial_orbits > 0"
    bad = orbit_record()
    bad.a1 = NAN
    code, od = determine(lib, scene, observations, (orbit_record(), bad))
    assert code == BAD_ARGUMENT
    assert vc.last_error() == "initial orbit 1: orbit conversion: Invalid argument: a1 is not finite: nan"
    code, od = determine(lib, scene, observations, config=config_record(output_representation=2))
    assert code == BAD_ARGUMENT
    assert vc.last_error() == "unsupported output_representation = 2 (the result record holds a Cartesian orbit: " \
                              "expected 0)"

    # Rows without an object identifier join no object.
    anonymous = Observations(lib, [{k: v for k, v in r.items() if k != "perm_id"} for r in rows[:5]])
    code, od = determine(lib, scene, anonymous)
    assert code == NO_RESULT and vc.last_error() == "orbit determination produced no results"

    # Every object fails: the error of the first in key order. Two observations
    # cannot give an initial orbit; a repeated identifier is refused.
    too_few = [dict(r, perm_id="A") for r in rows[:2]]
    repeated = [dict(r, perm_id="B", obs_id="same") for r in rows[10:14]]

    def failure(objects) -> str:
        code, od = determine(lib, scene, Observations(lib, objects))
        assert code == NO_RESULT
        assert bytes(od) == bytes(vc.VornalisOdResult())
        return vc.last_error()

    alone_a, alone_b = failure(too_few), failure(repeated)
    assert alone_a.startswith("orbit determination failed: ") and alone_a != alone_b
    assert failure(repeated + too_few) == alone_a
    assert failure(too_few + [dict(r, perm_id="0") for r in repeated]) == alone_b


class RadarRecords:
    """Round-trip delays from Goldstone ("253") at the given TDB dates: twice
    the geocentric range of the truth over c, good to some 0.1 s (the light
    time's motion and the station's offset are left out), so their sigma is
    1 s and they steer the fit by little."""

    def __init__(self, lib, scene, mjds):
        import spiceypy as sp
        from body_states_probe import et_of
        from references import de421_path

        self.keep = []
        self.array = (vc.VornalisRadarObservation * len(mjds))()
        sp.furnsh(str(de421_path()))
        sp.furnsh(str(scene["truth_kernel"]))
        try:
            for record, mjd in zip(self.array, mjds):
                position, _ = sp.spkpos(str(fa.TARGET_ID["main_belt"]), float(et_of(mjd)), "J2000", "NONE", "399")
                for name, text in (("perm_id", "2299991"), ("obs_time", iso_utc(lib, mjd))):
                    buffer = ctypes.create_string_buffer(text.encode())
                    self.keep.append(buffer)
                    setattr(record, name, ctypes.addressof(buffer))
                record.trx = record.rcv = b"253"
                record.kind = vc.RADAR_KIND_DELAY
                record.delay = 2.0 * float(np.linalg.norm(position)) / 299792.458
                record.rms_delay = 1e6  # microseconds
                record.doppler = record.rms_doppler = record.log_snr = NAN
                record.frq = 8560.0
                record.com = 255
        finally:
            sp.unload(str(scene["truth_kernel"]))
            sp.unload(str(de421_path()))


def test_radar_rows_of_a_determination(lib, scene):
    observations = Observations(lib, observation_rows(lib, scene))
    radar = RadarRecords(lib, scene, [fa.T0 + 0.3, fa.T0 + 40.7])
    # NOTE: the default of 3 light-time iterations leaves the radar legs of an
    # object 1.6 AU away 1e-10 day short of the tolerance: the fit fails.
    config = about_the_sun(max_light_time_iterations=10)
    code, out = determine(lib, scene, observations, config=config, radar=radar.array, n_radar=2)
    assert code == OK, vc.last_error()
    rows = rows_of(out.residuals, out.n_residuals)
    assert len(rows) == N_OBS + 2
    radar_rows = [r for r in rows if r.obs_code == b"253"]
    assert len(radar_rows) == 2
    for r in radar_rows:
        assert all(math.isnan(v) for v in (r.ra_residual, r.dec_residual, r.chi2, r.probability))
        assert (r.dof, r.selected, r.rejection_reason) == (0, 1, -1)
        assert math.isfinite(r.cooks_distance) and math.isfinite(r.leverage)
    epochs = [r.obs_epoch for r in rows]
    assert epochs == sorted(epochs)
    od_result_free_twice(lib, out)
