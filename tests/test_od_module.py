"""The module's orbit-determination calls, `_determine`, `_refine_single` and
`_evaluate_single`, against the C exports through ctypes on the same
synthetic astrometry and the same data directory: every key of the module's
dict equals the field of the C record it comes from, NaN bits included. The
calls run in a child interpreter whose engine context reads the scene's own
orientation kernel (the shared module context covers ten days only)."""

from __future__ import annotations

import textwrap

import pytest

import fit_astrometry as fa
from od_module_child import write_scene
from vornalis_module import run_child

N_OBS = 30


@pytest.fixture(scope="module")
def scene(tmp_path_factory) -> dict:
    """Noisy main-belt astrometry of one object over a year, two delays from
    Goldstone, and a placed data directory, written for the child."""
    root = tmp_path_factory.mktemp("od_module")
    return dict(spec=write_scene(root, N_OBS, {"2299991": 13}, [fa.T0 + 0.3, fa.T0 + 40.7]))


PRELUDE = """
import ctypes
from ctypes import byref
import numpy as np
import vornalis_ctypes as vc
from od_module_child import *

scene, rs, lib, context, obs = open_scene({spec!r})
"""


def child(scene, body: str) -> str:
    return run_child(PRELUDE.format(spec=str(scene["spec"])) + textwrap.dedent(body), timeout=600)


def test_determine_equals_the_export(scene):
    child(scene, """
        def exported(optical, n, radar=None, n_radar=0, orbits=(), config=None):
            result = vc.VornalisOdResult()
            array = (vc.VornalisOrbit * max(len(orbits), 1))(*orbits)
            code = lib.vornalis_determine(context, optical, n, radar, n_radar, array if orbits else None,
                                          len(orbits), byref(config or default_config()), byref(result))
            assert code == 0, vc.last_error()
            want = expected_fit(result)
            lib.vornalis_od_result_free(byref(result))
            return want

        got = rs._determine(obs.dict, {})
        assert got["converged"] and got["summary_num_obs"] == obs.n
        same(got, exported(obs.array, obs.n), "optical rows")
        assert "covariance_9x9" not in got and "non_grav_delta" not in got and "orbit_a1" not in got

        # One observation 30" off: the adaptive rule rejects it in the first
        # pass and it stays out; its row keeps that pass's record.
        rows = [dict(r) for r in scene["rows"]]
        rows[7]["dec"] += 30.0 / 3600.0
        moved = Observations(rows)
        got = rs._determine(moved.dict, {})
        same(got, exported(moved.array, moved.n), "a rejected observation")
        k = got["obs_ids"].index(rows[7]["obs_id"])
        assert not got["selecteds"][k] and got["rejection_reasons"][k] == "adaptive", got["rejection_reasons"][k]
        assert got["rejection_criterions"][k] > got["rejection_effective_thresholds"][k] >= got["rejection_thresholds"][k]
        assert np.isfinite(got["rejection_information_losses"][k])

        # Radar rows beside the optical ones. The default of three light-time
        # iterations leaves the radar legs short of the tolerance.
        radar = Radar(scene["radar"])
        config = default_config()
        config.max_light_time_iterations = 10
        got = rs._determine(obs.dict, {"max_light_time_iterations": 10}, None, radar.dict)
        assert sorted(got["obs_codes"]).count("253") == 2
        same(got, exported(obs.array, obs.n, radar.array, radar.n, config=config), "radar rows")

        # Initial orbits: one per value in dict order, the first orbit of each;
        # a failed fit from a supplied orbit is final, so an orbit dated beyond
        # the kernels shows which one seeded the fit.
        t0 = scene["t0"]
        loose = np.diag([1e-8] * 3 + [1e-12] * 3)
        good = orbit_dict(scene["truth"], loose, 1, 0, t0)
        late = orbit_dict(scene["truth"], loose, 1, 0, 75000.0)
        both = {k: np.concatenate([good[k], late[k]]) if isinstance(good[k], np.ndarray) else good[k] * 2
                for k in good}
        sun = {"origin": {"mode": "Explicit", "naif_id": 10}, "output_epoch": {"mode": "epoch", "mjd_tdb": t0}}
        config = default_config()
        config.origin.policy, config.origin.explicit_naif = 1, 10
        config.output_epoch.mode, config.output_epoch.mjd_tdb = 2, t0
        got = rs._determine(obs.dict, sun, {"z": both, "a": late})
        assert got["orbit_epoch"] == t0
        same(got, exported(obs.array, obs.n, orbits=(c_orbit(good), c_orbit(late)), config=config), "orbits")
        try:
            rs._determine(obs.dict, sun, {"z": late, "a": both})
            raise AssertionError("a fit from the late orbit must fail")
        except RuntimeError as e:
            result = vc.VornalisOdResult()
            array = (vc.VornalisOrbit * 2)(c_orbit(late), c_orbit(good))
            assert lib.vornalis_determine(context, obs.array, obs.n, None, 0, array, 2, byref(config),
                                          byref(result)) == -3
            assert str(e) == vc.last_error() + " (code -3)", str(e)
        empty = rs._determine(obs.dict, {}, {})
        same(empty, rs._determine(obs.dict, {}, None), "no initial orbits")

        # ADES text with radar rows: the radar rows come from the text and a
        # malformed radar dictionary beside it is never read.
        optical, n_optical = ctypes.POINTER(vc.VornalisObservation)(), ctypes.c_size_t()
        radar_rows, n_radar = ctypes.POINTER(vc.VornalisRadarObservation)(), ctypes.c_size_t()
        assert lib.vornalis_read_ades(scene["ades"].encode(), byref(optical), byref(n_optical), byref(radar_rows),
                                      byref(n_radar)) == 0, vc.last_error()
        assert (n_optical.value, n_radar.value) == (obs.n, 2), (n_optical.value, n_radar.value)
        config = default_config()
        config.max_light_time_iterations = 10
        got = rs._determine({"ades": scene["ades"]}, {"max_light_time_iterations": 10}, None, {"obs_time": 5})
        same(got, exported(optical, n_optical.value, radar_rows, n_radar.value, config=config), "ADES text")
        lib.vornalis_observations_free(optical, n_optical)
        lib.vornalis_radar_observations_free(radar_rows, n_radar)
    """)


def test_refine_and_evaluate_equal_the_exports(scene):
    child(scene, """
        loose = np.diag([1e-8] * 3 + [1e-12] * 3)
        orbit = orbit_dict(scene["truth"], loose, 1, 0, scene["t0"])
        result = vc.VornalisOdResult()
        assert lib.vornalis_refine(context, byref(c_orbit(orbit)), obs.array, obs.n, byref(default_config()),
                                   byref(result)) == 0, vc.last_error()
        want = expected_fit(result)
        lib.vornalis_od_result_free(byref(result))
        same(rs._refine_single(orbit, obs.dict, {}), want, "refine")
        # An ADES text's radar rows are left out.
        same(rs._refine_single(orbit, {"ades": scene["ades"]}, {}), want, "refine, ADES text")

        evaluation = vc.VornalisEvaluateResult()
        assert lib.vornalis_evaluate(context, byref(c_orbit(orbit)), obs.array, obs.n, byref(default_config()),
                                     byref(evaluation)) == 0, vc.last_error()
        want = residual_columns([evaluation.residuals[k] for k in range(evaluation.n_residuals)])
        want.update(summary_items(evaluation.summary))
        lib.vornalis_evaluate_result_free(byref(evaluation))
        got = rs._evaluate_single(orbit_dict=orbit, obs_dict=obs.dict, config_dict={})
        assert len(got) == 44
        same(got, want, "evaluate")
        same(rs._evaluate_single(orbit, {"ades": scene["ades"]}, {}), want, "evaluate, ADES text")

        # The orbit is read before the observations, the configuration last.
        for call in (rs._refine_single, rs._evaluate_single):
            for args, kind, text in [(({}, {"ra": 1}, {}), RuntimeError, "missing epochs"),
                                     ((orbit, {"ra": 1}, {"frame": "x"}), RuntimeError, "missing 'perm_id'"),
                                     ((orbit, obs.dict, {"frame": "GCRF"}), ValueError, "unknown frame: gcrf")]:
                try:
                    call(*args)
                    raise AssertionError(args)
                except kind as e:
                    assert str(e) == text, (str(e), text)
    """)


def test_every_fit_refuses_rows_given_twice(scene):
    """An arc whose every row is given twice weighs each row twice and would
    fit with its covariance halved: the refinement refuses it as the
    determination and the session do, naming each repeated identifier once.
    One row given again under an identifier of its own is one measurement
    weighed twice all the same, and is refused naming both identifiers; the
    arc given once refines."""
    child(scene, """
        orbit = orbit_dict(scene["truth"], np.diag([1e-8] * 3 + [1e-12] * 3), 1, 0, scene["t0"])
        assert rs._refine_single(orbit, obs.dict, {})["converged"]
        twice = Observations(scene["rows"] + scene["rows"])
        repeated = "duplicate obs_ids: " + ", ".join(row["obs_id"] for row in scene["rows"])
        again = dict(scene["rows"][4], obs_id="again")
        renamed = Observations(scene["rows"] + [again])
        same_measurement = ("one measurement under two obs_ids: " + scene["rows"][4]["obs_id"] +
                            " and again (same station, epoch and angles)")
        for rows, text in [(twice, repeated), (renamed, same_measurement)]:
            for entry, call in [("refine", lambda: rs._refine_single(orbit, rows.dict, {})),
                                ("orbit determination", lambda: rs._determine(rows.dict, {})),
                                ("session.refine",
                                 lambda: rs.Session.from_observations_dict(rows.dict, {}).refine())]:
                try:
                    call()
                    raise AssertionError(entry + " fitted the rows given twice")
                except RuntimeError as e:
                    assert str(e).startswith(entry + " failed: " + text + " (code "), str(e)
    """)


def test_rows_at_one_instant_are_refused_by_name(scene):
    """The arc's rows all dated at its first row's instant show no motion: the
    determination and the session refuse them naming the instant, not with
    the symptom a method meets on them (a range behind the observer)."""
    child(scene, """
        rows = [dict(r, obs_time=scene["rows"][0]["obs_time"]) for r in scene["rows"]]
        still = Observations(rows)
        for entry, call in [("orbit determination", lambda: rs._determine(still.dict, {})),
                            ("session.refine", lambda: rs.Session.from_observations_dict(still.dict, {}).refine())]:
            try:
                call()
                raise AssertionError(entry + " fitted rows at one instant")
            except RuntimeError as e:
                text = entry + " failed: IOD failed: all IOD methods failed: the 30 observations share one instant, MJD TDB "
                assert str(e).startswith(text), str(e)
                assert "an orbit needs observations at two times at least" in str(e), str(e)
    """)


def test_type_errors_come_before_the_missing_context():
    out = run_child("""
        import _vornalis_rs as rs
        for call, args in [(rs._determine, ([], {})), (rs._determine, ({}, {}, 5)), (rs._refine_single, ({}, {}, None)),
                           (rs._evaluate_single, ({}, [], {}))]:
            try:
                call(*args)
            except TypeError as e:
                print("TypeError", e)
        for call, args in [(rs._determine, ({"ra": 1}, {"frame": 3})), (rs._refine_single, ({}, {}, {})),
                           (rs._evaluate_single, ({}, {}, {}))]:
            try:
                call(*args)
            except RuntimeError as e:
                print("RuntimeError", e)
    """)
    lines = out.splitlines()
    assert [line.split()[0] for line in lines] == ["TypeError"] * 4 + ["RuntimeError"] * 3
    assert lines[0] == "TypeError argument 'obs_dict': expected dict, got list", lines[0]
    assert lines[1].startswith("TypeError argument 'initial_orbits_dict'"), lines[1]
    assert all(line == "RuntimeError vornalis not initialized. Call vornalis.initialize() first." for line in lines[4:])


def test_station_biases_memory_and_the_lock(scene):
    out = child(scene, """
        import resource, sys, threading, time

        # An offset of one arcsecond in declination at one site.
        shifted = [dict(r, dec=r["dec"] + 1.0 / 3600.0) if r["code"] == "F51" else r for r in scene["rows"]]
        biased = Observations(shifted)
        got = rs._determine(biased.dict, {"fit_station_biases": True})
        config = default_config()
        config.station_biases.station_radec = 1
        result = vc.VornalisOdResult()
        assert lib.vornalis_determine(context, biased.array, biased.n, None, 0, None, 0, byref(config),
                                      byref(result)) == 0, vc.last_error()
        same(got, expected_fit(result), "station biases")
        lib.vornalis_od_result_free(byref(result))
        assert "F51" in got["station_bias_obs_codes"], got["station_bias_obs_codes"]
        print("biases", got["station_bias_obs_codes"], got["station_bias_dec_arcsec"].tolist())

        # Every refused path keeps the arguments' reference counts and the heap flat.
        loose = np.diag([1e-8] * 3 + [1e-12] * 3)
        orbit = orbit_dict(scene["truth"], loose, 1, 0, scene["t0"])
        bad_layers = {"weighting": {"additional_layers": [{"kind": "observatory_rule", "obs_code": "F51",
                                                           "sigma": [1.0]}]}}
        failing = [(rs._determine, (obs.dict, {"frame": "gcrf"})),
                   (rs._determine, (obs.dict, bad_layers)),
                   (rs._determine, (obs.dict, {}, {"a": {"epochs": 1}})),
                   (rs._determine, (obs.dict, {}, None, {"obs_time": ["x"]})),
                   (rs._determine, ({"ra": 1}, {})),
                   (rs._determine, ({"ades": "permID|stn\\n"}, {})),
                   (rs._determine, (obs.dict, {"output_representation": "keplerian"})),
                   (rs._refine_single, (orbit, obs.dict, {"max_iterations": -1})),
                   (rs._evaluate_single, ({}, obs.dict, {})),
                   (rs._evaluate_single, (orbit, obs.dict, {"origin": {"mode": "explicit", "naif_id": 3}}))]
        arguments = [a for _, args in failing for a in args if a is not None]  # None is shared by everything
        counts = [sys.getrefcount(a) for a in arguments]

        def refused(rounds):
            for _ in range(rounds):
                for call, args in failing:
                    try:
                        call(*args)
                    except (ValueError, TypeError, RuntimeError, OverflowError):
                        continue
                    raise AssertionError(f"{call.__name__} accepted {args}")

        # 10,000 refusals: anything left behind by each, an error text of 16
        # bytes or more, adds 160 kB or more to the heap in use.
        refused(100)
        before = heap_kb()
        refused(1000)
        grown = heap_kb() - before
        after = [sys.getrefcount(a) for a in arguments]
        assert after == counts, [(i, c, a) for i, (c, a) in enumerate(zip(counts, after)) if c != a]
        print("refused calls: the heap in use grew by", grown, "kB")
        assert grown < 64, grown

        # A fit's result record (rows, covariances, texts) is some 7 kB here:
        # left unfreed once per fit it adds 350 kB to the heap in use.
        for _ in range(3):
            rs._determine(obs.dict, {})
        before = heap_kb()
        for _ in range(50):
            rs._determine(obs.dict, {})
        grown = heap_kb() - before
        print("fits: the heap in use grew by", grown, "kB")
        assert grown < 64, grown

        # Another thread runs while the engine fits.
        from vornalis_module import assert_other_threads_run_during
        assert_other_threads_run_during(lambda: rs._determine(obs.dict, {"num_threads": 1}))
    """)
    print(out)
