"""Seeded random calls of the C exports as a careless or hostile caller makes
them: valid and invalid fields mixed in orbits, settings, epochs, observers,
methods, astrometry text and orbit files ("propagation"), or in optical and
radar records, determination options, initial orbits, sessions and planned
observations around a track of astrometry the engine computed itself
("determination"). Every call runs in a worker process under a time limit; a
call that ends in an internal stop (-99), a message with "panic", a
successful result holding values no result can hold ("panic-like"), a crash
of the worker, a call over the limit or a worker grown by more than 1 GiB
is a fault. Call k depends only on the seed and k, so a fault is replayed
with `--first k --calls 1`.

The test suite runs a small sample; a larger run by hand:

    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python tests/boundary_calls.py --seed 1 --calls 100000
    ... --families determination --seed 1 --calls 100000

Prints one line per fault, the codes seen per export, and "calls: N"; exits
with 1 when there was a fault.
"""

from __future__ import annotations

import argparse
import collections
import ctypes
import math
import os
import select
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
U64_MAX = 2**64 - 1
NAN, INF = math.nan, math.inf

# Doubles a careless caller sends: ordinary, extreme and not finite.
ODD = [0.0, -0.0, NAN, INF, -INF, 1e-300, -1e-300, 1e300, -1e300, 1e9, -1e9, 5e-324, 1.0, -1.0, 1e-9, 1e-10,
       sys.float_info.max, 1e155]
# Orbit epochs: the usual one, or one outside the kernels (which fails at the
# start). Targets stay near the usual one: a propagation over decades is
# legitimate work of seconds, which the per-call limit would take for a hang.
EPOCHS = [60000.0, 60000.0, 60000.0, 0.0, 14000.0, 71200.0, 100700.0, 1e9, -1e9, 1e300]
# Orbits about the Sun in each representation (degrees; AU; MJD TDB).
ELEMENTS = {
    0: [1.0, 0.1, 0.0, -0.001, 0.0172, 0.0003],
    1: [1.5, 0.2, 5.0, 30.0, 40.0, 50.0],
    2: [1.1, 0.3, 5.0, 30.0, 40.0, 60050.0],
    3: [1.2, 30.0, 2.0, 0.001, 0.5, 0.001],
}
ORIGINS = [10, 10, 10, 0, 399, 301, 5, 2000001, 3, -1, 3000000]
# Starts that hit a body at once or soon: an Earth impactor 50,000 km out,
# 3,000 km off the centre line, at 20 km/s (AU, AU/day, about the Earth), and
# the Sun's centre.
IMPACTOR = [1.4477e-4, -2.1307e-4, 2.1391e-4, -5.5445e-3, 6.9306e-3, -7.3926e-3]
SUN_CENTRE = [0.0, 0.0, 0.0, 0.0, 0.0, 0.0]


# For epochs and positions that the propagation must reach: a finite value
# far outside the kernels is legitimate work (the run integrates to the
# kernels' edge, up to 45,000 days, before it fails), not a fault; it is left
# to the orbit epochs, which fail at once.
NOT_FINITE = [NAN, INF, -INF]


def odd_or(rng, value, p=0.15, pool=ODD):
    return float(rng.choice(pool)) if rng.random() < p else value


def covariance(rng):
    import numpy as np

    kind = rng.integers(0, 6)
    if kind == 0:
        return np.diag([1e-12] * 3 + [1e-16] * 3)
    if kind == 1:
        a = rng.normal(size=(6, 6)) * 1e-6
        return a @ a.T
    if kind == 2:
        return np.zeros((6, 6))
    c = np.diag([1e-12] * 6)
    i, j = rng.integers(0, 6, 2)
    c[i, j] = float(rng.choice(ODD))
    return c


def random_orbit(rng, vc, keep):
    o = vc.VornalisOrbit()
    rep = int(rng.choice([0, 0, 1, 2, 3, 4, -1])) if rng.random() < 0.2 else int(rng.integers(0, 4))
    o.state.representation = rep
    base = ELEMENTS.get(rep, ELEMENTS[0])
    noise = 1.0 + 0.05 * rng.normal(size=6)
    o.state.elements[:] = [odd_or(rng, b * n, 0.05) for b, n in zip(base, noise)]
    if rng.random() < 0.05:
        o.state.elements[:] = [float(rng.choice([0.0, 1e-9]))] * 6
    certain = rng.random() < 0.05
    if certain:
        o.state.representation = 0
        o.state.elements[:] = IMPACTOR if rng.random() < 0.5 else SUN_CENTRE
    o.state.epoch_mjd_tdb = float(rng.choice(EPOCHS)) if rng.random() < 0.3 else 60000.0
    o.state.frame = int(rng.choice([0, 1, 1, 2, 3, -1])) if rng.random() < 0.2 else 1
    o.state.origin = int(rng.choice(ORIGINS))
    if certain:
        o.state.origin = 399 if o.state.elements[0] else 10
    if rng.random() < 0.4:
        o.state.covariance[:] = [float(x) for x in covariance(rng).ravel()]
        o.state.has_covariance = int(rng.choice([1, 2, 255]))
    if rng.random() < 0.2:
        o.a1, o.a2, o.a3 = (odd_or(rng, 1e-9, 0.3) for _ in range(3))
        o.non_grav_dt = odd_or(rng, NAN, 0.3)
        if rng.random() < 0.5:
            o.has_non_grav_cov = 1
            o.non_grav_cov[:] = [odd_or(rng, 1e-20 if k % 4 == 0 else 0.0, 0.1) for k in range(9)]
    else:
        o.non_grav_dt = NAN
    o.phot_system, o.h_mag = -1, NAN
    if rng.random() < 0.3:
        ident = rng.bytes(int(rng.integers(0, 6)))
        keep.append(ident)
        o.orbit_id = ident.replace(b"\0", b"x")
    return o


def id_list(rng, keep):
    """A NAIF id list with its count: mostly true to the array, sometimes a
    count no array can have (which must be refused before any read)."""
    if rng.random() < 0.6:
        return None, 0
    ids = [int(rng.choice(ORIGINS)) for _ in range(int(rng.integers(1, 4)))]
    array = (ctypes.c_int32 * len(ids))(*ids)
    keep.append(array)
    count = len(ids) if rng.random() < 0.8 else int(rng.choice([U64_MAX, 1000012, 2**40]))
    return array, count


def random_settings(rng, vc, keep):
    s = vc.VornalisPropagationSettings()
    s.force_model = int(rng.choice([0, 1, 1, 1, 2, 3, 7]))
    s.excluded_perturbers_naif, s.n_excluded_perturbers = id_list(rng, keep)
    s.uncertainty_method = int(rng.choice([0, 0, 1, 2, 3, 4, 9]))
    s.sigma_n_sigma = odd_or(rng, 1.0, 0.3)
    s.sigma_samples_per_plane = int(rng.choice([0, 1, 2, 4, U64_MAX]))
    s.mc_n_samples = int(rng.choice([0, 1, 10, 50, U64_MAX]))
    s.has_mc_seed = int(rng.integers(0, 2))
    s.mc_seed = int(rng.integers(0, 2**63))
    s.auto_low_threshold, s.auto_high_threshold, s.auto_ip_threshold = (odd_or(rng, v, 0.2) for v in (0.1, 10.0, 1e-12))
    s.auto_max_depth = int(rng.choice([0, 1, 3, U64_MAX]))
    s.auto_components_per_split = int(rng.choice([0, 1, 3, U64_MAX]))
    s.compute_stm = int(rng.integers(0, 2))
    s.frame = int(rng.choice([0, 1, 1, 2, 3]))
    s.close_approaches, s.impacts, s.atmospheric, s.possible_impacts, s.shadow_events = (
        int(rng.integers(0, 2)) for _ in range(5))
    s.body_filter_naif, s.n_body_filter = id_list(rng, keep)
    s.dense_output = int(rng.random() < 0.1)
    s.dense_output_cadence_days = odd_or(rng, 0.0, 0.3)
    s.sensitivity, s.nonlinearity, s.lyapunov, s.keyholes, s.bifurcations = (
        int(rng.random() < 0.1) for _ in range(5))
    s.sample_stride = int(rng.choice([0, 1, 7]))
    s.sensitivity_threshold = s.lyapunov_threshold = s.nonlinearity_threshold = odd_or(rng, NAN, 0.2)
    s.num_threads = int(rng.choice([0, 1, 2]))
    s.integrator = int(rng.choice([0, 1, 2]))
    s.epsilon = odd_or(rng, 0.0, 0.3)
    s.dt_initial = odd_or(rng, NAN, 0.2)
    s.dt_min = odd_or(rng, NAN, 0.2)
    s.encounter_timescale_divisor = odd_or(rng, 0.0, 0.3)
    s.max_steps = int(rng.choice([0, 0, 1, 100, U64_MAX]))
    s.max_dense_steps = int(rng.choice([0, 1, U64_MAX]))
    s.origin_switching = int(rng.choice([0, 1, 2]))
    s.hysteresis = odd_or(rng, 0.0, 0.2)
    return s


def targets(rng, t0):
    n = int(rng.integers(0, 4))
    return [odd_or(rng, t0 + float(rng.uniform(-30.0, 30.0)), 0.15, NOT_FINITE) for _ in range(n)]


def orbit_batch(vc, records):
    """A caller's orbit batch over `records`, named "o0", "o1", ...; it keeps
    its arrays alive."""
    ids = (ctypes.c_char_p * len(records))(*[f"o{k}".encode() for k in range(len(records))])
    orbits = (vc.VornalisOrbit * len(records))(*records)
    b = vc.VornalisOrbitBatch()
    b.orbits = orbits
    b.orbit_ids = ctypes.cast(ids, type(b.orbit_ids))
    b.count = len(records)
    b._keep = (ids, orbits)
    return b


class Calls:
    """The exports driven with random arguments; each returns (code, text)."""

    def __init__(self, lib, vc, context, scratch: Path):
        self.lib, self.vc, self.context, self.scratch = lib, vc, context, scratch

    def outcome(self, code):
        return code, (self.vc.last_error() if code != 0 else "")

    def propagate(self, rng):
        vc, keep = self.vc, []
        orbits = [random_orbit(rng, vc, keep) for _ in range(int(rng.integers(0, 3)))]
        times = targets(rng, 60000.0)
        out = vc.VornalisPropagationResult()
        code = self.lib.vornalis_propagate(self.context, (vc.VornalisOrbit * max(len(orbits), 1))(*orbits),
                                           len(orbits), (ctypes.c_double * max(len(times), 1))(*times), len(times),
                                           ctypes.byref(random_settings(rng, vc, keep)), ctypes.byref(out))
        result = self.outcome(code)
        if code == 0 and out.n_states:
            # What a successful call reports is a state: finite numbers, one per orbit and target.
            if out.n_states != len(orbits) * len(times):
                result = (code, f"panic-like: {out.n_states} states for {len(orbits)} x {len(times)}")
        self.lib.vornalis_propagation_result_free(ctypes.byref(out))
        return result

    def ephemeris(self, rng):
        vc, keep = self.vc, []
        orbits = [random_orbit(rng, vc, keep) for _ in range(int(rng.integers(1, 3)))]
        observers = (vc.VornalisObserverState * 2)()
        for o in observers:
            o.obs_code = b"500"
            o.epoch = odd_or(rng, 60000.0 + float(rng.uniform(-20, 20)), 0.1, NOT_FINITE)
            o.x, o.y, o.z = (odd_or(rng, v, 0.05, NOT_FINITE) for v in (-0.9, 0.4, 0.0))
            o.vx, o.vy, o.vz = (odd_or(rng, v, 0.05) for v in (-0.007, -0.015, 0.0))
            o.observing_night = -1
        s = vc.VornalisEphemerisSettings()
        s.propagation = random_settings(rng, vc, keep)
        s.max_light_time_iterations = int(rng.choice([0, 1, 3, U64_MAX]))
        s.light_time_tolerance_days = odd_or(rng, 0.0, 0.3)
        out = vc.VornalisEphemerisResult()
        code = self.lib.vornalis_generate_ephemeris(self.context, (vc.VornalisOrbit * len(orbits))(*orbits),
                                                    len(orbits), observers, int(rng.integers(0, 3)),
                                                    ctypes.byref(s), ctypes.byref(out))
        result = self.outcome(code)
        self.lib.vornalis_ephemeris_result_free(ctypes.byref(out))
        return result

    def impacts(self, rng):
        vc, keep = self.vc, []
        orbits = [random_orbit(rng, vc, keep) for _ in range(int(rng.integers(0, 3)))]
        methods = (vc.VornalisUncertaintyMethod * 2)()
        for m in methods:
            m.method_tag = int(rng.choice([0, 1, 2, 3, 4, 9]))
            m.sigma_n_sigma = odd_or(rng, 1.0, 0.3)
            m.sigma_samples_per_plane = int(rng.choice([1, 2, U64_MAX]))
            m.mc_n_samples = int(rng.choice([0, 10, U64_MAX]))
            m.auto_low_threshold, m.auto_high_threshold, m.auto_ip_threshold = 0.1, 10.0, 1e-12
            m.auto_max_depth = int(rng.choice([0, 3, U64_MAX]))
            m.auto_components_per_split = int(rng.choice([0, 3, U64_MAX]))
        ids, n_ids = id_list(rng, keep)
        end = odd_or(rng, 60000.0 + float(rng.uniform(-30, 30)), 0.2, NOT_FINITE)
        export = "b_planes" if rng.random() < 0.5 else "impact_probabilities"
        out = (vc.VornalisBPlaneResult if export == "b_planes" else vc.VornalisImpactProbabilityResult)()
        code = getattr(self.lib, f"vornalis_compute_{export}")(
            self.context, (vc.VornalisOrbit * max(len(orbits), 1))(*orbits), len(orbits), methods,
            int(rng.integers(0, 3)), ids, n_ids, end, ctypes.byref(out))
        result = self.outcome(code)
        if code == 0 and export == "impact_probabilities":
            for k in range(out.count):
                r = out.records[k]
                if not (math.isfinite(r.ip_linear) and math.isfinite(r.miss_distance_km)):
                    result = (code, f"panic-like: an impact record with ip {r.ip_linear}, miss {r.miss_distance_km}")
        getattr(self.lib, f"vornalis_compute_{export}_result_free")(ctypes.byref(out))
        return result

    def ades(self, rng):
        vc = self.vc
        cells = [odd_or(rng, f"{float(rng.uniform(0, 360)):.6f}", 0.0) for _ in range(2)]
        words = ["1e999", "NaN", "inf", "-1e400", "", "12..5", "1e-400", "+0", "-0"]
        cells = [str(rng.choice(words)) if rng.random() < 0.3 else c for c in cells]
        text = ("# version=2017\n# observatory\n! mpcCode 500\npermID|stn|obsTime|ra|dec|astCat\n"
                f"433|500|2024-01-01T00:00:00Z|{cells[0]}|{cells[1]}|Gaia2\n")
        optical, n_optical = ctypes.POINTER(vc.VornalisObservation)(), ctypes.c_size_t()
        radar, n_radar = ctypes.POINTER(vc.VornalisRadarObservation)(), ctypes.c_size_t()
        code = self.lib.vornalis_read_ades(text.encode(), ctypes.byref(optical), ctypes.byref(n_optical),
                                           ctypes.byref(radar), ctypes.byref(n_radar))
        result = self.outcome(code)
        if code == 0:
            for k in range(n_optical.value):
                if not (math.isfinite(optical[k].ra) and math.isfinite(optical[k].dec)):
                    result = (code, "panic-like: a row with an angle that is not finite was read")
            self.lib.vornalis_observations_free(optical, n_optical.value)
            self.lib.vornalis_radar_observations_free(radar, n_radar.value)
        return result

    def orbit_file(self, rng):
        vc, keep = self.vc, []
        batch = orbit_batch(vc, [random_orbit(rng, vc, keep) for _ in range(int(rng.integers(1, 3)))])
        kind = str(rng.choice(["json", "csv", "parquet"]))
        path = str(self.scratch / f"orbits.{kind}").encode()
        code = getattr(self.lib, f"vornalis_orbits_write_{kind}")(path, ctypes.byref(batch))
        if code != 0:
            return self.outcome(code)
        out = vc.VornalisOrbitBatch()
        code = getattr(self.lib, f"vornalis_orbits_read_{kind}")(path, ctypes.byref(out))
        result = self.outcome(code)
        if code != 0:
            result = (code, f"panic-like: a written file is refused by its reader: {result[1]}")
        self.lib.vornalis_orbits_batch_free(ctypes.byref(out))
        return result


# ---- determination ------------------------------------------------------------------

TRACK_SITES = ["F51", "G96", "703", "I41", "568"]
# Inside the ten days of the test Earth orientation (placed_data_directory).
TRACK_T0 = 60310.0
TRACK_EPOCHS = [TRACK_T0 + d for d in (0.2, 0.22, 0.24, 1.0, 1.03, 2.0, 2.05, 4.0, 4.02, 6.0, 6.04, 9.0)]
# A near-Earth object about the Sun (Keplerian, ecliptic of J2000, degrees).
TRACK_ELEMENTS = [1.35, 0.3, 12.0, 40.0, 75.0, 20.0]
# Values that no observation can hold, or that stand at the edge of what it can.
BAD_ANGLES = [NAN, INF, -INF, 1e20, -1.0, 400.0, 95.0, -90.0000001, 90.0, -90.0]
BAD_SIGMAS = [0.0, -1.0, INF, 1.3e154, 1e155, 1e-300, 5e-324, NAN, 1e12, 1e-9]
BAD_CORRELATIONS = [2.0, 1.0000001, -1.0000001, INF, -INF, 1.0, -1.0, NAN]
BAD_TIMES = ["2024-01-01T00:00:NaNZ", "2024-01-01T00:00:infZ", "2024-01-01T00:00:1e999Z",
             "2024-01-01T00:00:" + "1" * 400 + "Z", "2023-02-30T00:00:00Z", "", "garbage", "1969-07-20T20:17:40Z",
             "9999-12-31T23:59:59Z", "-2147483648-01-01T00:00:00Z", None]
BAD_CODES = [b"ZZ9", b"500", b"", b"\xff\xfe\xfd", b"F5", b"247"]
U32_MAX = 2**32 - 1


def c_text(keep, text):
    """The address of a C string that lives as long as `keep`; None is NULL."""
    if text is None:
        return None
    buffer = ctypes.create_string_buffer(text.encode() if isinstance(text, str) else text)
    keep.append(buffer)
    return ctypes.addressof(buffer)


def make_track(lib, vc, context):
    """Astrometry of TRACK_ELEMENTS from TRACK_SITES as the engine computes it:
    one row per epoch, the site turning over the list."""
    start = vc.VornalisCoordinateState()
    start.representation, start.frame, start.origin, start.epoch_mjd_tdb = 1, 1, 10, TRACK_T0
    start.elements[:] = TRACK_ELEMENTS
    cartesian = vc.VornalisCoordinateState()
    assert lib.vornalis_transform_coordinates(context, ctypes.byref(start), 0, 1, 10, ctypes.byref(cartesian)) == 0, \
        vc.last_error()
    orbit = vc.VornalisOrbit()
    orbit.state = cartesian
    orbit.non_grav_dt, orbit.phot_system, orbit.h_mag = NAN, -1, NAN
    observers = []
    for k, t in enumerate(TRACK_EPOCHS):
        codes = (ctypes.c_char_p * 1)(TRACK_SITES[k % len(TRACK_SITES)].encode())
        result = vc.VornalisObserverResult()
        assert lib.vornalis_get_observers(context, codes, 1, (ctypes.c_double * 1)(t), 1, ctypes.byref(result)) == 0, \
            vc.last_error()
        observers.append(vc.VornalisObserverState.from_buffer_copy(result.observers[0]))
        lib.vornalis_observer_result_free(ctypes.byref(result))
    settings = vc.VornalisEphemerisSettings()
    settings.propagation.force_model, settings.propagation.frame = 1, 1
    out = vc.VornalisEphemerisResult()
    assert lib.vornalis_generate_ephemeris(context, ctypes.byref(orbit), 1,
                                           (vc.VornalisObserverState * len(observers))(*observers), len(observers),
                                           ctypes.byref(settings), ctypes.byref(out)) == 0, vc.last_error()
    rows = []
    for k in range(out.n_entries):
        e = out.entries[k]
        text = ctypes.create_string_buffer(64)
        assert lib.vornalis_mjd_to_iso(1, text, 64, e.epoch_mjd_tdb) == 0, vc.last_error()
        rows.append(dict(code=TRACK_SITES[k % len(TRACK_SITES)].encode(), obs_time=text.value.decode(),
                         ra=e.ra_deg, dec=e.dec_deg, mjd=e.epoch_mjd_tdb))
    lib.vornalis_ephemeris_result_free(ctypes.byref(out))
    return orbit, rows


def damaged_rows(rng, track, n, objects=("X1",)):
    """`n` rows of the track in a random order of a random subset; in half the
    calls some rows carry one value no observation holds."""
    picks = rng.choice(len(track), size=min(n, len(track)), replace=False) if n else []
    rows = []
    damage = rng.random() < 0.5
    for k in picks:
        row = dict(track[int(k)], rms_ra=0.5, rms_dec=0.5, rms_corr=NAN, mode=None, obs_id=f"o{int(k)}",
                   perm_id=str(rng.choice(list(objects))))
        if damage and rng.random() < 0.3:
            field = str(rng.choice(["ra", "dec", "rms_ra", "rms_dec", "rms_corr", "obs_time", "code", "mode",
                                    "perm_id", "obs_id"]))
            if field in ("ra", "dec"):
                row[field] = float(rng.choice(BAD_ANGLES))
            elif field in ("rms_ra", "rms_dec"):
                row[field] = float(rng.choice(BAD_SIGMAS))
            elif field == "rms_corr":
                row[field] = float(rng.choice(BAD_CORRELATIONS))
            elif field == "obs_time":
                row[field] = rng.choice(BAD_TIMES)
            elif field == "code":
                row[field] = bytes(rng.choice(BAD_CODES))
            elif field == "mode":
                row[field] = str(rng.choice(["RAD", "OCC", "occ", "CCD", "\u00e9t\u00e9"]))
            else:
                row[field] = rng.choice([None, "", "X2", "x" * 300])
        rows.append(row)
    return rows


def observation_records(vc, rows, keep):
    array = (vc.VornalisObservation * max(len(rows), 1))()
    for record, row in zip(array, rows):
        for name, kind in vc.VornalisObservation._fields_:
            if kind is ctypes.c_double:
                setattr(record, name, NAN)
        record.n_stars = -1
        record.stn = row["code"]
        record.ra, record.dec = row["ra"], row["dec"]
        record.rms_ra, record.rms_dec, record.rms_corr = row["rms_ra"], row["rms_dec"], row["rms_corr"]
        for name in ("perm_id", "obs_id", "obs_time", "mode"):
            setattr(record, name, c_text(keep, row[name]))
    keep.append(array)
    return array


def radar_records(rng, vc, keep):
    n = int(rng.integers(0, 3)) if rng.random() < 0.15 else 0
    array = (vc.VornalisRadarObservation * max(n, 1))()
    for r in array[:n]:
        r.perm_id = c_text(keep, "X1")
        r.obs_time = c_text(keep, str(rng.choice(["2024-01-05T12:00:00Z", *[t for t in BAD_TIMES if t]])))
        r.trx = r.rcv = bytes(rng.choice([b"253", b"251", b"ZZ9", b""]))
        r.kind = int(rng.choice([0, 1, 7]))
        r.delay, r.rms_delay, r.doppler, r.rms_doppler = (odd_or(rng, v, 0.3) for v in (20.0, 1.0, 1e5, 0.1))
        r.frq = odd_or(rng, 8560.0, 0.3)
        r.com = int(rng.choice([0, 1, 255]))
        r.log_snr = NAN
    keep.append(array)
    return array, n


def weighting_layers(rng, vc, keep):
    n = int(rng.integers(0, 3))
    layers = (vc.VornalisWeightingLayer * max(n, 1))()
    for layer in layers[:n]:
        layer.kind = int(rng.choice([0, 0, 1, 4]))
        layer.obs_code = bytes(rng.choice([b"F51", b"G96", b"", b"  "]))
        layer.sigma_ra_arcsec, layer.sigma_dec_arcsec = (odd_or(rng, 0.4, 0.3, BAD_SIGMAS) for _ in range(2))
        layer.start_epoch_mjd_tdb, layer.end_epoch_mjd_tdb = odd_or(rng, NAN, 0.3), odd_or(rng, NAN, 0.3)
        layer.scale = odd_or(rng, 1.0, 0.3)
        layer.max_gap_days = odd_or(rng, 0.5, 0.3)
    keep.append(layers)
    return layers, n


def od_config(rng, vc, keep):
    """Options as a careless caller fills them; half the calls take plain
    options of the approximate model, which keep real fits short."""
    c = vc.VornalisOdConfig()
    c.force_model = 0
    c.max_iterations = 15
    if rng.random() < 0.5:
        return c
    c.force_model = int(rng.choice([0, 0, 1, 2, 3, 9]))
    c.epsilon = odd_or(rng, 0.0, 0.2)
    c.max_light_time_iterations = int(rng.choice([0, 0, 1, 3, U64_MAX]))
    c.num_threads = int(rng.choice([0, 1, 2]))
    if rng.random() < 0.3:
        w = c.weighting
        w.enabled = 1
        w.preset = int(rng.choice([0, 1, 2, 7]))
        w.default_sigma_arcsec = odd_or(rng, 0.0, 0.3, BAD_SIGMAS)
        w.sigma_policy = int(rng.choice([-1, 0, 1, 2]))
        layers, n = weighting_layers(rng, vc, keep)
        w.additional_layers, w.n_additional_layers = layers, n
    if rng.random() < 0.1:
        c.debiasing.enabled = 1
        c.debiasing.table_id = int(rng.choice([0, 3]))
        c.debiasing.resolution = int(rng.choice([0, 1, 5]))
    c.excluded_perturbers_naif, c.n_excluded_perturbers = id_list(rng, keep)
    c.origin.policy = int(rng.choice([0, 0, 1, 4]))
    c.origin.explicit_naif = int(rng.choice(ORIGINS))
    c.iod.max_triplet_attempts = int(rng.choice([0, 0, 1, U32_MAX]))
    c.iod.max_triplet_span_days, c.iod.opposition_gap_days, c.iod.max_iod_arc_days = (
        odd_or(rng, 0.0, 0.2) for _ in range(3))
    c.iod.curvature_snr_threshold, c.iod.max_iod_fractional_sigma_a = (odd_or(rng, 0.0, 0.2) for _ in range(2))
    c.output_epoch.mode = int(rng.choice([0, 1, 2, 3, 6]))
    c.output_epoch.mjd_tdb = odd_or(rng, TRACK_T0 + 5.0, 0.3, ODD + NOT_FINITE)
    c.max_iterations = int(rng.choice([0, 1, 5, 15]))
    c.convergence_tol = odd_or(rng, 0.0, 0.2)
    c.use_stm_cache = int(rng.integers(0, 2))
    c.solve_for = int(rng.choice([0, 0, 1, 2, 3]))
    c.auto_escalation.reduced_chi2, c.auto_escalation.at_ct_ratio, c.auto_escalation.min_arc_days = (
        odd_or(rng, 0.0, 0.2) for _ in range(3))
    c.auto_escalation.min_n_obs = int(rng.choice([0, 1, U32_MAX]))
    for name in ("reduced_chi2", "rms_arcsec", "at_ct_ratio", "min_arc_days", "fractional_sigma_a"):
        setattr(c.acceptability, name, odd_or(rng, 0.0, 0.2))
    c.station_biases.station_radec = int(rng.random() < 0.2)
    c.station_biases.sigma_prior_arcsec = odd_or(rng, 0.0, 0.3)
    c.station_biases.min_obs_per_station = int(rng.choice([0, 1, 2, U64_MAX]))
    c.rejection.enabled = int(rng.random() < 0.4)
    c.rejection.kind = int(rng.choice([0, 1, 5]))
    for name in ("chi2_base", "lambda", "max_threshold", "chi2_rej", "chi2_rec"):
        setattr(c.rejection, name, odd_or(rng, 0.0, 0.3))
    c.rejection.max_passes = int(rng.choice([0, 1, 3]))
    c.auto_force_model = int(rng.random() < 0.2)
    c.output_representation = int(rng.choice([0, 0, 0, 1, 3, 5]))
    return c


def near_truth(rng, vc, truth, keep, covariance=True):
    """The track's orbit moved a little, with a covariance; or, in a fifth
    of the calls, a random orbit record."""
    if rng.random() < 0.2:
        return random_orbit(rng, vc, keep)
    o = vc.VornalisOrbit()
    ctypes.pointer(o)[0] = truth
    scale = float(rng.choice([0.0, 1e-7, 1e-5, 1e-3]))
    o.state.elements[:] = [x + scale * float(rng.normal()) * (1.0 if k < 3 else 0.01)
                           for k, x in enumerate(truth.state.elements)]
    if covariance:
        import numpy as np

        o.state.covariance[:] = [float(x) for x in np.diag([1e-6] * 3 + [1e-10] * 3).ravel()]
        o.state.has_covariance = 1
        if rng.random() < 0.2:
            i, j = (int(x) for x in rng.choice(3, 2, replace=False))
            o.state.covariance[i * 6 + j] = o.state.covariance[j * 6 + i] = float(rng.choice([2e-6, 1e-6, -1e-6]))
    return o


class DeterminationCalls:
    """The determination exports around one track; each returns (code, text)."""

    def __init__(self, lib, vc, context):
        self.lib, self.vc, self.context = lib, vc, context
        self.truth, self.track = make_track(lib, vc, context)

    def outcome(self, code):
        return code, (self.vc.last_error() if code != 0 else "")

    def checked_rows(self, result, rows, n):
        """A success whose selected rows hold no chi-square, or a negative one,
        reports what no fit can give."""
        for k in range(n):
            r = rows[k]
            if r.selected and r.dof > 0 and not (math.isfinite(r.chi2) and r.chi2 >= 0.0):
                return (result[0], f"panic-like: selected row {k} with chi-square {r.chi2}")
        return result

    def checked_fit(self, result, out):
        o = out.orbit
        if not all(math.isfinite(x) for x in (o.epoch_mjd_tdb, o.x, o.y, o.z, o.vx, o.vy, o.vz)):
            return (result[0], "panic-like: a fitted state that is not finite")
        if o.has_covariance and not all(math.isfinite(x) for x in o.covariance):
            return (result[0], "panic-like: a fitted covariance that is not finite")
        if out.solve_for_used not in (0, 1):
            return (result[0], f"panic-like: solve_for_used {out.solve_for_used}")
        return self.checked_rows(result, out.residuals, out.n_residuals)

    def fit_outcome(self, code, out):
        """The outcome of a call that writes a fit, checked and released."""
        result = self.outcome(code)
        if code == 0:
            result = self.checked_fit(result, out)
            self.lib.vornalis_od_result_free(ctypes.byref(out))
        return result

    def determine(self, rng):
        vc, keep = self.vc, []
        rows = damaged_rows(rng, self.track, int(rng.integers(0, 9)), ("X1", "X1", "X2") if rng.random() < 0.2
                            else ("X1",))
        observations = observation_records(vc, rows, keep)
        radar, n_radar = radar_records(rng, vc, keep)
        orbits = [near_truth(rng, vc, self.truth, keep) for _ in range(int(rng.integers(0, 3)))]
        out = vc.VornalisOdResult()
        code = self.lib.vornalis_determine(self.context, observations, len(rows), radar, n_radar,
                                           (vc.VornalisOrbit * max(len(orbits), 1))(*orbits), len(orbits),
                                           ctypes.byref(od_config(rng, vc, keep)), ctypes.byref(out))
        return self.fit_outcome(code, out)

    def refine(self, rng):
        vc, keep = self.vc, []
        rows = damaged_rows(rng, self.track, int(rng.integers(0, 10)))
        out = vc.VornalisOdResult()
        code = self.lib.vornalis_refine(self.context, ctypes.byref(near_truth(rng, vc, self.truth, keep)),
                                        observation_records(vc, rows, keep), len(rows),
                                        ctypes.byref(od_config(rng, vc, keep)), ctypes.byref(out))
        return self.fit_outcome(code, out)

    def evaluate(self, rng):
        vc, keep = self.vc, []
        rows = damaged_rows(rng, self.track, int(rng.integers(0, 13)))
        out = vc.VornalisEvaluateResult()
        code = self.lib.vornalis_evaluate(self.context,
                                          ctypes.byref(near_truth(rng, vc, self.truth, keep, rng.random() < 0.5)),
                                          observation_records(vc, rows, keep), len(rows),
                                          ctypes.byref(od_config(rng, vc, keep)), ctypes.byref(out))
        result = self.outcome(code)
        if code == 0:
            result = self.checked_rows(result, out.residuals, out.n_residuals)
            self.lib.vornalis_evaluate_result_free(ctypes.byref(out))
        return result

    def session(self, rng):
        vc, keep, lib = self.vc, [], self.lib
        rows = damaged_rows(rng, self.track, int(rng.integers(0, 9)))
        session = lib.vornalis_session_new(observation_records(vc, rows, keep), len(rows),
                                           ctypes.byref(od_config(rng, vc, keep)))
        if not session:
            return -1, vc.last_error()
        result = (0, "")
        try:
            for _ in range(int(rng.integers(0, 4))):
                step = str(rng.choice(["refine", "mask", "unmask", "history", "diff", "is_masked"]))
                index = int(rng.choice([0, 1, 3, len(rows), U64_MAX]))
                if step == "refine":
                    out = vc.VornalisOdResult()
                    result = self.fit_outcome(lib.vornalis_session_refine(session, self.context, ctypes.byref(out)),
                                              out)
                elif step == "history":
                    out = vc.VornalisOdResult()
                    code = lib.vornalis_session_get_history(session, index, ctypes.byref(out))
                    result = self.outcome(code)
                    if code == 0:
                        lib.vornalis_od_result_free(ctypes.byref(out))
                elif step == "diff":
                    result = self.outcome(lib.vornalis_session_diff(session, index,
                                                                    ctypes.byref(vc.VornalisSessionDiff())))
                elif step == "is_masked":
                    lib.vornalis_session_is_masked(session, index)
                else:
                    result = self.outcome(getattr(lib, f"vornalis_session_{step}")(session, index))
                if result[0] == -99 or "panic" in result[1]:
                    break
        finally:
            lib.vornalis_session_free(session)
        return result

    def plan(self, rng):
        vc, keep = self.vc, []
        orbit = near_truth(rng, vc, self.truth, keep)
        if rng.random() < 0.2:
            orbit.state.covariance[:] = [float(x) for x in covariance(rng).ravel()]
        n = int(rng.integers(0, 4))
        p = 0.2 if rng.random() < 0.5 else 0.0  # half the calls plan what can be planned
        candidates = (vc.VornalisPlanCandidate * max(n, 1))()
        for c in candidates[:n]:
            c.epoch_mjd_tdb = odd_or(rng, TRACK_T0 + float(rng.uniform(1, 9)), p / 2, ODD + NOT_FINITE)
            c.kind = int(rng.choice([0, 1, 3])) if rng.random() < p else int(rng.integers(0, 2))
            c.station = rng.choice([b"ZZ9", None, b"\xff"]) if rng.random() < p else rng.choice([b"F51", b"G96"])
            c.sigma_ra_arcsec, c.sigma_dec_arcsec = (odd_or(rng, 0.3, p, BAD_SIGMAS) for _ in range(2))
            c.tx_station, c.rx_station, c.mode = (int(rng.choice([0, 1, 2, 5] if rng.random() < p else [0, 1, 2]))
                                                  for _ in range(3))
            c.bandwidth_hz, c.freq_resolution_hz = odd_or(rng, 1e6, p), odd_or(rng, 0.1, p)
            c.snr = odd_or(rng, NAN, 0.3)
            c.h_mag, c.visual_albedo, c.radar_albedo, c.diameter_km, c.spin_period_h = (
                odd_or(rng, v, p) for v in (20.0, 0.15, 0.1, 0.4, 5.0))
            c.integration_time_s = odd_or(rng, 600.0, p)
        options = vc.VornalisPlanOptions()
        options.force_model = int(rng.choice([0, 0, 1, 3])) if p else 0
        options.epsilon = odd_or(rng, 0.0, p)
        out = vc.VornalisPlanResult()
        code = self.lib.vornalis_evaluate_plan(self.context, ctypes.byref(orbit), rng.choice([None, b"p"]),
                                               candidates, n, ctypes.byref(options), ctypes.byref(out))
        result = self.outcome(code)
        if code == 0:
            values = [*out.prior[:4], *out.posterior[:4]]
            for k in range(out.n_entries):
                values += [*out.entries[k].posterior[:4]]
            if any(math.isnan(v) for v in values):
                result = (code, "panic-like: a plan with a NaN sigma")
            self.lib.vornalis_plan_result_free(ctypes.byref(out))
        return result

    def records(self, rng):
        vc, keep, lib = self.vc, [], self.lib
        if rng.random() < 0.5:
            rows = damaged_rows(rng, self.track, int(rng.integers(0, 4)))
            out, n_out = ctypes.POINTER(vc.VornalisObservation)(), ctypes.c_size_t()
            if rng.random() < 0.1:  # no input: refused unless the count is 0
                code = lib.vornalis_observations_from_array(None, int(rng.choice([0, 3])), ctypes.byref(out),
                                                            ctypes.byref(n_out))
            else:
                code = lib.vornalis_observations_from_array(observation_records(vc, rows, keep), len(rows),
                                                            ctypes.byref(out), ctypes.byref(n_out))
            result = self.outcome(code)
            if code == 0 and out:
                lib.vornalis_observations_free(out, n_out.value)
            return result
        heads = ["permID|ra", "permID|stn|obsTime|ra|dec", "permID|stn|obsTime|dec", "trx|rcv|obsTime|delay",
                 "permID|stn|obsTime|ra|dec|rmsRA|rmsCorr", "provID|mag"]
        cells = ["x", "1", "", "NaN", "1e999", "C51", "2024-01-01T00:00:00Z", "95", "-1", "2"]
        lines = [str(rng.choice(heads))]
        width = lines[0].count("|") + 1
        for _ in range(int(rng.integers(0, 3))):
            lines.append("|".join(str(rng.choice(cells)) for _ in range(width + int(rng.integers(-1, 2)))))
        optical, n_optical = ctypes.POINTER(vc.VornalisObservation)(), ctypes.c_size_t()
        radar, n_radar = ctypes.POINTER(vc.VornalisRadarObservation)(), ctypes.c_size_t()
        code = lib.vornalis_read_ades("\n".join(lines).encode(), ctypes.byref(optical), ctypes.byref(n_optical),
                                      ctypes.byref(radar), ctypes.byref(n_radar))
        result = self.outcome(code)
        if code == 0:
            lib.vornalis_observations_free(optical, n_optical.value)
            lib.vornalis_radar_observations_free(radar, n_radar.value)
        return result


# The calls of each set, drawn with equal chance (a name twice is twice as likely).
FAMILY_SETS = {
    "propagation": ["propagate", "propagate", "ephemeris", "impacts", "ades", "orbit_file"],
    "determination": ["determine", "refine", "refine", "evaluate", "evaluate", "evaluate", "session", "plan",
                      "records", "records"],
}


def worker(seed: int, first: int, count: int, families: str) -> None:
    import numpy as np

    sys.path.insert(0, str(HERE))
    import vornalis_ctypes as vc
    from test_c_interface import placed_data_directory

    root = Path(tempfile.mkdtemp(prefix="vornalis_boundary_"))
    os.environ["XDG_CACHE_HOME"] = str(root / "cache")
    lib = vc.load()
    context = lib.vornalis_context_from_data_dir(str(placed_data_directory(root / "data", None)).encode())
    if not context:
        raise SystemExit(f"no context: {vc.last_error()}")
    calls = Calls(lib, vc, context, root) if families == "propagation" else DeterminationCalls(lib, vc, context)
    names = FAMILY_SETS[families]
    print("ready", flush=True)
    for k in range(first, first + count):
        rng = np.random.default_rng([seed, k])
        family = names[int(rng.integers(0, len(names)))]
        print(f"start {k} {family}", flush=True)
        code, text = getattr(calls, family)(rng)
        print(f"done {k} {family} {code} {text!r}", flush=True)


def resident_kib(pid: int) -> int:
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def worker_lines(child, limit_of, over_memory=lambda: False):
    """The worker's output lines as they come, None when no line came within
    `limit_of()` seconds of the previous one, or "memory" when
    `over_memory()` says so. Raw reads: a buffered reader may hold a line
    that select() no longer reports."""
    fd = child.stdout.fileno()
    pending = b""
    last = time.monotonic()
    while True:
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            last = time.monotonic()
            yield line.decode("utf-8", "replace")
        ready, _, _ = select.select([fd], [], [], 0.5)
        if over_memory():
            yield "memory"
            return
        if not ready:
            if time.monotonic() - last > limit_of():
                yield None
                return
            continue
        chunk = os.read(fd, 65536)
        if not chunk:
            return
        pending += chunk


def run(seed: int, first: int, calls: int, per_call: float, families: str = "propagation",
        memory_limit_kib: int = 1024 * 1024) -> int:
    faults: list[str] = []
    codes: dict[str, collections.Counter] = collections.defaultdict(collections.Counter)
    k = first
    end = first + calls
    while k < end:
        child = subprocess.Popen([sys.executable, __file__, "--worker", "--seed", str(seed), "--first", str(k),
                                  "--calls", str(end - k), "--families", families], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
        current, family, timed_out = None, "", False
        limit = [120.0]  # the context is built first
        ready_kib = [None]

        def over_memory():
            return ready_kib[0] is not None and resident_kib(child.pid) - ready_kib[0] > memory_limit_kib

        for line in worker_lines(child, lambda: limit[0], over_memory):
            if line is None or line == "memory":
                child.kill()
                timed_out = True
                faults.append(f"call {current} ({family}) over the limit of {limit[0]} s" if line is None else
                              f"call {current} ({family}) grew the worker by more than {memory_limit_kib} KiB")
                break
            words = line.split(" ", 4)
            if words[0] == "ready":
                limit[0] = per_call
                ready_kib[0] = resident_kib(child.pid)
            elif words[0] == "start":
                current, family = int(words[1]), words[2]
            elif words[0] == "done":
                code, text = int(words[3]), words[4] if len(words) > 4 else ""
                codes[family][code] += 1
                if code == -99 or "panic" in text:
                    faults.append(f"call {current} ({family}): {code} {text}")
                current = None
                k += 1
        rc = child.wait()
        if current is not None:
            if not timed_out:
                faults.append(f"call {current} ({family}) ended the worker (exit {rc})")
            k = current + 1
        elif k < end and (timed_out or (rc != 0 and limit[0] != per_call)):
            # Stopped or failed between calls: a new worker would do the same.
            if not timed_out:
                faults.append(f"worker failed before call {k} (exit {rc})")
            return report(faults, codes, k - first)
    return report(faults, codes, k - first)


def report(faults, codes, n) -> int:
    for f in faults:
        print("FAULT", f)
    for family, counter in sorted(codes.items()):
        print(family, dict(sorted(counter.items())))
    print(f"calls: {n}")
    return 1 if faults else 0


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--first", type=int, default=0)
    p.add_argument("--calls", type=int, default=1000)
    p.add_argument("--per-call-seconds", type=float, default=10.0)
    p.add_argument("--families", choices=sorted(FAMILY_SETS), default="propagation")
    p.add_argument("--memory-limit-mib", type=int, default=1024, help="growth of the worker that is a fault")
    p.add_argument("--build-dir", help="the build under test (else VORNALIS_BUILD_DIR)")
    p.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.build_dir:
        os.environ["VORNALIS_BUILD_DIR"] = a.build_dir
    if a.worker:
        worker(a.seed, a.first, a.calls, a.families)
        return
    sys.exit(run(a.seed, a.first, a.calls, a.per_call_seconds, a.families, a.memory_limit_mib * 1024))


if __name__ == "__main__":
    main()
