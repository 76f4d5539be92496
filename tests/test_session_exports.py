"""Sessions through the C interface (ctypes): counts, masks and their
messages, the six configuration fields a session reads, refinements on the
shared synthetic astrometry (the first one equal to a determination of the
same observations), the history read back and compared, and the records'
life beyond the session.
"""

from __future__ import annotations

import ctypes
import math
import random
import struct
from ctypes import byref

import numpy as np
import pytest

import fit_astrometry as fa
import vornalis_ctypes as vc
from test_od_exports import (N_OBS, TIER, Observations, config_record, determine, fitted_state, lib,  # noqa: F401
                             observation_rows, scene)
from vornalis_ctypes import BAD_ARGUMENT, NO_RESULT, OK

FAILED = -2
NOT_MASKED_ANSWER = 255


def values(record) -> object:
    """The record's fields as comparable values: doubles by their bits (NaN
    equals NaN, -0.0 differs from 0.0), strings by their text, arrays and
    nested records expanded; the pointer members of the result record by the
    records they point to."""
    if isinstance(record, float):
        return struct.pack("<d", record)
    if isinstance(record, ctypes.Array):
        return tuple(values(v) for v in record)
    if not isinstance(record, ctypes.Structure):
        return record
    out = []
    for name, *_ in record._fields_:
        v = getattr(record, name)
        if name == "residuals":
            v = [record.residuals[k] for k in range(record.n_residuals)]
        elif name == "station_biases":
            v = [record.station_biases[k] for k in range(record.n_station_biases)]
        out.append((name, [values(x) for x in v] if isinstance(v, list) else values(v)))
    return tuple(out)


def session_config(**fields) -> vc.VornalisOdConfig:
    """The tier of the truth and a tight tolerance; everything else zero."""
    return config_record(**fields)


def defaults_record(**fields) -> vc.VornalisOdConfig:
    """The record that reproduces `OdConfig::defaults()` (what the Python
    module sends for an empty configuration dict): VFC17 with one 0.5-day
    nightly layer, the default debiasing table, adaptive rejection 9.21/1/100,
    automatic origin and solve-for, the state-transition cache on."""
    c = config_record(**fields)
    layer = vc.VornalisWeightingLayer(kind=vc.LAYER_NIGHTLY_DEWEIGHTING, max_gap_days=0.5, scale=1.0)
    c._layers = (vc.VornalisWeightingLayer * 1)(layer)  # kept alive with the record
    c.weighting.enabled, c.weighting.preset, c.weighting.sigma_policy = 1, vc.WEIGHTING_PRESET_VFC17, -1
    c.weighting.default_sigma_arcsec = 1.0
    c.weighting.additional_layers, c.weighting.n_additional_layers = c._layers, 1
    c.debiasing.enabled = 1
    c.rejection.enabled, c.rejection.kind = 1, vc.REJECTION_ADAPTIVE
    c.rejection.chi2_base, c.rejection.max_threshold = 9.21, 100.0
    setattr(c.rejection, "lambda", 1.0)
    c.use_stm_cache = 1
    c.solve_for = 2
    return c


class Session:
    """A session handle that frees itself."""

    def __init__(self, lib, observations: Observations, config=None):
        self.lib = lib
        self.handle = lib.vornalis_session_new(observations.array, observations.n, byref(config or session_config()))
        assert self.handle, vc.last_error()

    def refine(self, context):
        out = vc.VornalisOdResult()
        return self.lib.vornalis_session_refine(self.handle, context, byref(out)), out

    def history(self, index):
        out = vc.VornalisOdResult()
        return self.lib.vornalis_session_get_history(self.handle, index, byref(out)), out

    def diff(self, prior):
        out = vc.VornalisSessionDiff()
        return self.lib.vornalis_session_diff(self.handle, prior, byref(out)), out

    def counts(self):
        lib = self.lib
        return (lib.vornalis_session_n_observations(self.handle), lib.vornalis_session_n_masked(self.handle),
                lib.vornalis_session_n_active(self.handle), lib.vornalis_session_history_len(self.handle))

    def free(self):
        self.lib.vornalis_session_free(self.handle)
        self.handle = None

    def __del__(self):
        if self.handle:
            self.free()


def set_error(lib) -> str:
    """Leaves a known last error behind."""
    assert lib.vornalis_session_mask(None, 0) == BAD_ARGUMENT
    return vc.last_error()


def test_counts_masks_and_messages(lib, scene):
    rows = observation_rows(lib, scene)[:6]
    observations = Observations(lib, rows)
    config = session_config()

    # Count 0 with a pointer: a session without observations.
    empty = Session(lib, Observations(lib, []), config)
    assert empty.counts() == (0, 0, 0, 0)
    assert lib.vornalis_session_mask(empty.handle, 0) == BAD_ARGUMENT
    assert vc.last_error() == "mask index 0 out of bounds (session has 0 observations)"
    assert lib.vornalis_session_is_masked(empty.handle, 0) == NOT_MASKED_ANSWER
    diff = vc.VornalisSessionDiff()
    assert lib.vornalis_session_diff(empty.handle, 0, byref(diff)) == BAD_ARGUMENT
    assert vc.last_error() == "prior_idx 0 out of bounds (history has 0)"
    assert bytes(diff) == bytes(vc.VornalisSessionDiff())

    s = Session(lib, observations, config)
    h = s.handle
    assert s.counts() == (6, 0, 6, 0)
    assert lib.vornalis_session_mask(h, 2) == OK and lib.vornalis_session_mask(h, 2) == OK
    assert s.counts()[1] == 1
    assert lib.vornalis_session_unmask(h, 0) == OK  # already active
    assert s.counts()[:3] == (6, 1, 5)
    assert lib.vornalis_session_mask(h, 5) == OK
    assert [lib.vornalis_session_is_masked(h, i) for i in range(6)] == [0, 0, 1, 0, 0, 1]

    # Neutral answers leave the last error as it was.
    before = set_error(lib)
    assert lib.vornalis_session_is_masked(h, 6) == NOT_MASKED_ANSWER
    assert lib.vornalis_session_is_masked(None, 0) == NOT_MASKED_ANSWER
    assert [f(None) for f in (lib.vornalis_session_n_observations, lib.vornalis_session_n_masked,
                              lib.vornalis_session_n_active, lib.vornalis_session_history_len)] == [0, 0, 0, 0]
    assert vc.last_error() == before

    od = vc.VornalisOdResult()
    context = scene["context"]
    refusals = [
        (lambda: lib.vornalis_session_mask(h, 6), "mask index 6 out of bounds (session has 6 observations)"),
        (lambda: lib.vornalis_session_unmask(h, 7), "unmask index 7 out of bounds (session has 6 observations)"),
        (lambda: lib.vornalis_session_get_history(h, 0, byref(od)), "history index 0 out of bounds (history has 0)"),
        (lambda: lib.vornalis_session_diff(h, 3, byref(diff)), "prior_idx 3 out of bounds (history has 0)"),
        (lambda: lib.vornalis_session_mask(None, 0), "null session"),
        (lambda: lib.vornalis_session_unmask(None, 0), "null session"),
        (lambda: lib.vornalis_session_unmask_all(None), "null session"),
        (lambda: lib.vornalis_session_refine(None, context, byref(od)), "null pointer argument"),
        (lambda: lib.vornalis_session_refine(h, None, byref(od)), "null pointer argument"),
        (lambda: lib.vornalis_session_refine(h, context, None), "null pointer argument"),
        (lambda: lib.vornalis_session_get_history(None, 0, byref(od)), "null pointer argument"),
        (lambda: lib.vornalis_session_get_history(h, 0, None), "null pointer argument"),
        (lambda: lib.vornalis_session_diff(None, 0, byref(diff)), "null pointer argument"),
        (lambda: lib.vornalis_session_diff(h, 0, None), "null pointer argument"),
    ]
    for call, message in refusals:
        assert call() == BAD_ARGUMENT, message
        assert vc.last_error() == message
    assert s.counts() == (6, 2, 4, 0)
    assert bytes(od) == bytes(vc.VornalisOdResult()) and bytes(diff) == bytes(vc.VornalisSessionDiff())

    assert lib.vornalis_session_unmask_all(h) == OK
    assert s.counts() == (6, 0, 6, 0)

    # Sessions that are never made.
    no_time = Observations(lib, [dict(rows[0], obs_time=None)])
    refused = [
        (lambda: lib.vornalis_session_new(None, 0, byref(config)), "null pointer argument"),
        (lambda: lib.vornalis_session_new(observations.array, 6, None), "null pointer argument"),
        (lambda: lib.vornalis_session_new(observations.array, 6, byref(session_config(force_model=3))),
         "ForceModelTier::Full is not exposed in v0.7.0 \u2014 pass 2 for Standard tier"),
        (lambda: lib.vornalis_session_new(observations.array, 6, byref(session_config(force_model=7))),
         "unknown force model tier: 7"),
        (lambda: lib.vornalis_session_new(no_time.array, 1, byref(config)), "null obs_time pointer in observation"),
    ]
    for call, message in refused:
        set_error(lib)
        assert not call()
        assert vc.last_error() == message
    lib.vornalis_session_free(None)


def first_fit(lib, scene, config) -> tuple:
    """The first refinement's return code and record."""
    s = Session(lib, Observations(lib, observation_rows(lib, scene)), config)
    code, out = s.refine(scene["context"])
    outcome = (code, values(out))
    lib.vornalis_od_result_free(byref(out))
    return outcome


def test_only_six_configuration_fields_are_read(lib, scene):
    plain = first_fit(lib, scene, session_config())
    assert plain[0] == OK, vc.last_error()
    others = session_config(solve_for=1, output_representation=1, use_stm_cache=1, auto_force_model=1)
    others.weighting.enabled, others.weighting.preset = 1, vc.WEIGHTING_PRESET_NEODYS  # its file is never looked for
    others.debiasing.table_id = 99  # refused by the determination's options
    others.rejection.kind = 7
    others.origin.policy, others.origin.explicit_naif = 1, 399
    others.output_epoch.mode, others.output_epoch.mjd_tdb = 2, fa.T0 + 100.0
    others.acceptability.reduced_chi2 = 1e-6
    assert first_fit(lib, scene, others) == plain

    # A looser integration moves the fit; one iteration does not converge.
    assert first_fit(lib, scene, session_config(epsilon=1e-6)) != plain
    code, _ = first_fit(lib, scene, session_config(max_iterations=1))
    assert code == FAILED and "did not converge after 1 iterations" in vc.last_error()


def mahalanobis(a: vc.VornalisOdResult, b: vc.VornalisOdResult) -> float:
    d = fitted_state(a) - fitted_state(b)
    return math.sqrt(d @ np.linalg.solve(np.array(b.covariance).reshape(6, 6), d))


def test_refinements_history_and_diffs(lib, scene):
    rows = observation_rows(lib, scene)
    observations = Observations(lib, rows)
    context = scene["context"]
    s = Session(lib, observations, session_config())

    # The first refinement starts from an initial orbit: the determination's fit.
    code, first = s.refine(context)
    assert code == OK, vc.last_error()
    code, determined = determine(lib, scene, observations, config=defaults_record())
    assert code == OK, vc.last_error()
    assert values(first) == values(determined)
    # The fields after the converged flag are the fit's.
    covariance = np.array(first.covariance).reshape(6, 6)
    assert np.all(np.diag(covariance) > 0) and first.covariance_representation == 0
    assert first.force_model_used == TIER and first.acceptability.converged_ok == 1
    assert first.acceptability.reduced_chi2_value == first.summary.reduced_chi2
    np.testing.assert_array_equal(covariance, np.array(first.orbit.covariance).reshape(6, 6))
    vc_free = lib.vornalis_od_result_free
    vc_free(byref(determined))

    # The second from the first fit: a few iterations, within its uncertainty.
    code, second = s.refine(context)
    assert code == OK, vc.last_error()
    moved = mahalanobis(second, first)
    print(f"second refinement: {second.iterations} iterations, moved {moved:.2e} sigma")
    assert second.converged == 1 and second.iterations <= 3 and moved < 1e-2

    # Masked observations leave the next fit; earlier fits stay as they were.
    fits = [first, second]
    snapshots = [values(first), values(second)]
    rng = random.Random(5)
    masked: set[int] = set()
    for step in range(5):
        if step < 2:
            index = [7, 21][step]
            assert lib.vornalis_session_mask(s.handle, index) == OK
            masked.add(index)
        else:
            for index in rng.sample(range(N_OBS), 3):
                if index in masked:
                    assert lib.vornalis_session_unmask(s.handle, index) == OK
                    masked.discard(index)
                else:
                    assert lib.vornalis_session_mask(s.handle, index) == OK
                    masked.add(index)
        code, fit = s.refine(context)
        assert code == OK, vc.last_error()
        ids = {fit.residuals[k].obs_id.decode() for k in range(fit.n_residuals)}
        assert ids == {f"o{k}" for k in range(N_OBS) if k not in masked}
        fits.append(fit)
        snapshots.append(values(fit))
        assert s.counts() == (N_OBS, len(masked), N_OBS - len(masked), len(fits))
        if step < 2:  # one, then two observations fewer than the second fit
            code, d = s.diff(1)
            assert code == OK and d.n_observations_delta == -1 - step
    for prior, fit in enumerate(fits):
        code, d = s.diff(prior)
        assert code == OK, vc.last_error()
        latest = fits[-1]
        assert values(d) == values(vc.VornalisSessionDiff(
            latest.summary.reduced_chi2 - fit.summary.reduced_chi2, latest.iterations - fit.iterations,
            latest.n_residuals - fit.n_residuals, latest.update_norm, fit.update_norm))
    assert (d.reduced_chi2_delta, d.iterations_delta, d.n_observations_delta) == (0.0, 0, 0)
    assert d.update_norm_current == d.update_norm_prior

    # Every fit reads back as refine returned it.
    read_back = []
    for i, snapshot in enumerate(snapshots):
        code, entry = s.history(i)
        assert code == OK, vc.last_error()
        assert values(entry) == snapshot, i
        read_back.append(entry)

    # The records are the caller's: they outlive the session.
    s.free()
    assert [values(r) for r in fits + read_back] == snapshots + snapshots
    for r in fits + read_back:
        vc_free(byref(r))


def test_failed_refinements_leave_the_history(lib, scene):
    s = Session(lib, Observations(lib, observation_rows(lib, scene)))
    context = scene["context"]
    for i in range(N_OBS):
        assert lib.vornalis_session_mask(s.handle, i) == OK
    code, out = s.refine(context)
    assert code == FAILED and vc.last_error().startswith("session.refine failed: IOD failed: ")
    assert bytes(out) == bytes(vc.VornalisOdResult()) and s.counts()[3] == 0

    assert lib.vornalis_session_unmask_all(s.handle) == OK
    code, out = s.refine(context)
    assert code == OK, vc.last_error()
    lib.vornalis_od_result_free(byref(out))
    for i in range(N_OBS):
        assert lib.vornalis_session_mask(s.handle, i) == OK
    code, out = s.refine(context)
    assert code == FAILED and vc.last_error().startswith("session.refine failed: ")
    assert "IOD" not in vc.last_error()
    assert s.counts()[3] == 1
