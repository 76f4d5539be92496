"""`vornalis_determine` against the determination probe on the same synthetic
astrometry: the C boundary (ADES text read by `vornalis_read_ades`, the
options record, the result record and its residual rows) adds nothing and
loses nothing, to the last bit."""

from __future__ import annotations

import ctypes
import math
from ctypes import byref

import numpy as np
import pytest

import determination_astrometry as da
import vornalis_ctypes as vc
from test_c_interface import Files, placed_data_directory
from test_determine_one import ask
from vornalis_ctypes import OK


@pytest.fixture(scope="module")
def lib():
    return vc.load()


@pytest.fixture(scope="module")
def world(lib, tmp_path_factory):
    """The astrometry's kernels, for the probe and as a placed data directory
    whose orientation and GM files are the astrometry's."""
    root = tmp_path_factory.mktemp("determine_export")
    f = da.files(root)
    mp = pytest.MonkeyPatch()
    mp.setenv("XDG_CACHE_HOME", str(root / "cache"))
    d = placed_data_directory(root / "data", Files(root))
    for name in ("earth_latest_high_prec.bpc", "gm_de440.tpc"):
        (d / name).unlink()
    (d / "earth_latest_high_prec.bpc").symlink_to(f.bpc)
    (d / "gm_de440.tpc").symlink_to(f.gm)
    context = lib.vornalis_context_from_data_dir(str(d).encode())
    mp.undo()
    assert context, vc.last_error()
    yield f, context
    lib.vornalis_context_free(context)


def same(a: float, b) -> bool:
    """Equal to the last bit; the probe writes a non-finite number as null."""
    if b is None:
        return not math.isfinite(a)
    return np.float64(a).tobytes() == np.float64(b).tobytes()


def test_the_export_equals_the_core_determination(lib, world):
    f, context = world
    _, sighting = da.scene(f, da.SPECS["near_earth"])
    noisy = da.noisy(sighting, 41, radar=False)

    [core] = ask(f, [{"op": "determine", "ades": noisy.ades, "radar": False,
                      "config": {"weighting": "off", "debiasing": "off", "origin": "sun", "solve_for": 0}}])
    assert "error" not in core, core

    optical = ctypes.POINTER(vc.VornalisObservation)()
    radar = ctypes.POINTER(vc.VornalisRadarObservation)()
    n_optical, n_radar = ctypes.c_size_t(), ctypes.c_size_t()
    assert lib.vornalis_read_ades(noisy.ades.encode(), byref(optical), byref(n_optical), byref(radar),
                                  byref(n_radar)) == OK, vc.last_error()
    # The probe's configuration: the defaults with weighting and debiasing off
    # (a zero field keeps the default; a zero `enabled` turns a block off).
    config = vc.VornalisOdConfig()
    config.force_model = 2
    config.use_stm_cache = 1
    config.origin.policy = 1
    config.origin.explicit_naif = 10
    config.solve_for = 0
    config.rejection.enabled = 1  # the adaptive rule with its default thresholds
    config.rejection.kind = 0  # adaptive
    setattr(config.rejection, "lambda", 1.0)
    out = vc.VornalisOdResult()
    code = lib.vornalis_determine(context, optical, n_optical.value, None, 0, None, 0, byref(config), byref(out))
    lib.vornalis_observations_free(optical, n_optical.value)
    lib.vornalis_radar_observations_free(radar, n_radar.value)
    assert code == OK, vc.last_error()

    o = out.orbit
    assert same(o.epoch_mjd_tdb, core["mjd"])
    assert all(same(v, w) for v, w in zip([o.x, o.y, o.z, o.vx, o.vy, o.vz], core["elements"]))
    assert o.frame == core["frame"] and core["repr"] == 0
    assert all(same(v, w) for v, w in zip(out.covariance, core["covariance"]))
    assert all(same(v, w) for v, w in zip(o.covariance, core["covariance"])) and o.has_covariance == 1
    assert out.iterations == core["iterations"]
    assert (out.force_model_used, out.solve_for_used) == (core["force_model_used"], core["solve_for_used"])
    for name, value in core["summary"].items():
        assert same(getattr(out.summary, name), value) if isinstance(value, float) or value is None \
            else getattr(out.summary, name) == value, name
    a = out.acceptability
    assert same(a.reduced_chi2_value, core["acceptability"]["reduced_chi2"])
    assert same(a.at_ct_ratio_value, core["acceptability"]["at_ct_ratio"])
    assert (a.fit_acceptable, a.converged_ok) == (core["acceptability"]["fit_acceptable"],
                                                  core["acceptability"]["converged"])
    assert out.n_residuals == len(core["rows"])
    for k, want in enumerate(core["rows"]):
        row = out.residuals[k]
        assert row.obs_id.decode() == want["obs_id"] and same(row.obs_epoch, want["epoch"])
        assert bool(row.selected) == want["selected"]
        assert same(row.chi2, want["chi2"]) and same(row.ra_residual, want["ra"]) and same(row.dec_residual, want["dec"])
        assert (row.rejection_reason == -1) == (want["reason"] is None)
        if not want["selected"]:
            # Rejected by the adaptive rule (code 4 here) with its record.
            j = want["rejection"]
            assert row.rejection_reason == 4 and same(row.rejection_criterion, j["criterion"])
            assert same(row.rejection_threshold, j["threshold"])
            assert same(row.rejection_effective_threshold, j["effective_threshold"])
            assert same(row.rejection_information_loss, j["information_loss"])
            assert row.rejection_criterion > row.rejection_effective_threshold
    assert sum(not r["selected"] for r in core["rows"]) >= len(noisy.outliers)
    lib.vornalis_od_result_free(byref(out))
