"""Passes of the Earth and the Moon, slow and fast, under encounter divisors
from 300 down to the smallest double, with GR15 and DOP853, through the C
interface and the module: the divisor sets the shortest step near a body, and
a floor too coarse to meet epsilon there fails the run by name. A result is
reported only where it agrees with the default run as closely as the default
runs of the two methods agree with each other, with the same events."""

from __future__ import annotations

import ctypes
import math

import numpy as np
import pytest

import vornalis_ctypes as vc
from test_module_propagate import c_settings, propagate

AU_KM = 149597870.7
KM_S = 86400.0 / AU_KM
T0 = 60000.0
GM_KM3_S2 = {399: 398600.435436, 301: 4902.800066}
DIVISORS = (300.0, 100.0, 30.0, 10.0, 3.0, 1.0, 1e-3, 5e-324)
METHODS = {0: "GR15", 1: "DOP853"}
FAILURE = "Integration error for 'orbit_0': Encounter step floor too coarse: dt="


def c_propagate(lib, context, state, origin, epoch, end, **fields):
    """rc, text, the final state (AU, AU/day, ICRF), its origin and the
    events as (type, NAIF id) of one orbit run from `epoch` to `end` through
    the C interface, the settings' `fields` set on the test's defaults."""
    record = (vc.VornalisOrbit * 1)()
    r = record[0]
    r.state.epoch_mjd_tdb, r.state.elements[:], r.state.origin = epoch, list(state), origin
    r.non_grav_dt, r.phot_system, r.h_mag = math.nan, -1, math.nan
    s = c_settings()
    for name, value in fields.items():
        setattr(s, name, value)
    times = (ctypes.c_double * 1)(end)
    out = vc.VornalisPropagationResult()
    rc = lib.vornalis_propagate(context, record, 1, times, 1, ctypes.byref(s), ctypes.byref(out))
    try:
        if rc != vc.OK:
            return rc, vc.last_error(), None, None, []
        st = out.states[0]
        events = [(out.events[i].event_type.decode(), out.events[i].body_naif_id) for i in range(out.n_events)]
        return rc, "", np.array([st.x, st.y, st.z, st.vx, st.vy, st.vz]), st.origin, events
    finally:
        lib.vornalis_propagation_result_free(ctypes.byref(out))


def c_run(lib, context, state, origin, epoch, end, **fields):
    """rc, text, the final state (AU, AU/day, ICRF) with its origin, and the event count."""
    rc, text, final, final_origin, events = c_propagate(lib, context, state, origin, epoch, end, **fields)
    return rc, text, None if final is None else (final, final_origin), len(events)


@pytest.mark.parametrize("body, periapsis_km, v_inf_km_s, half_span", [
    (399, 20000.0, 0.5, 10.0),  # slow, 20,000 km out
    (301, 3000.0, 0.5, 10.0),
    (399, 17479.0, 15.0, 2.0),  # fast, an impact parameter of three Earth radii
    (399, 6378.139, 12.0, 2.0),  # grazing the surface
    (301, 2682.0, 0.8, 1.0),  # an impact parameter of four lunar radii
])
def test_encounter_floors_meet_epsilon_or_fail_by_name(rs, lib_context, body, periapsis_km, v_inf_km_s, half_span):
    lib, context = lib_context
    # A pass from afar: periapsis at T0, started half_span days before it and
    # run through it for twice that.
    speed = math.sqrt(v_inf_km_s**2 + 2.0 * GM_KM3_S2[body] / periapsis_km)
    periapsis = [periapsis_km / AU_KM, 0.0, 0.0, 0.0, speed * KM_S, 0.0]
    rc, text, (start, origin), _ = c_run(lib, context, periapsis, body, T0, T0 - half_span)
    assert rc == vc.OK, text
    run = dict(lib=lib, context=context, state=start, origin=origin, epoch=T0 - half_span, end=T0 + half_span)

    default = {m: c_run(**run, integrator=m) for m in METHODS}
    tight = c_run(**run, epsilon=1e-12)
    for m, (code, why, _, events) in default.items():
        assert code == vc.OK and events > 0, why
    (reference, reference_origin), events = default[0][2], default[0][3]
    assert default[1][2][1] == tight[2][1] == reference_origin
    tolerance = 5.0 * max(np.linalg.norm(default[1][2][0][:3] - reference[:3]),
                          np.linalg.norm(tight[2][0][:3] - reference[:3])) * AU_KM

    orbit = [{"state": start, "mjd": T0 - half_span, "origin": origin}]
    failures = 0
    for method, name in METHODS.items():
        for divisor in DIVISORS:
            rc, text, state, n_events = c_run(**run, integrator=method, encounter_timescale_divisor=divisor)
            try:
                d = propagate(rs, orbit, [T0 + half_span], propagation_config_dict={
                    "advanced": {"integrator": name, "encounter_timescale_divisor": divisor}})
                module = None, np.array([d[k][0] for k in ("x", "y", "z", "vx", "vy", "vz")]), len(
                    d["events"]["event_types"])
            except RuntimeError as e:
                module = str(e), None, 0
            case = (name, divisor, text)
            if rc == vc.OK:
                state, at = state
                assert at == reference_origin, case
                off_km = np.linalg.norm(state[:3] - reference[:3]) * AU_KM
                assert off_km <= tolerance and n_events == events, (case, off_km, tolerance, n_events)
                assert module[0] is None and np.array_equal(module[1], state), (case, module[0])
            else:
                failures += 1
                assert rc == vc.FAILED and text.startswith(FAILURE), case
                assert module[0] == f"{text} (code -2)", (case, module[0])
    # The smallest divisors put the floor past the whole pass, for either method.
    assert failures >= 2 * 4
