"""Seeded random calls of the C exports as a careless or hostile caller makes
them: valid and invalid fields mixed in orbits, settings, epochs, observers,
methods, astrometry text and orbit files. Every call runs in a worker
process under a time limit; a call that ends in an internal stop (-99), a
message with "panic", a crash of the worker or a call over the limit is a
fault. Call k depends only on the seed and k, so a fault is replayed with
`--first k --calls 1`.

The test suite runs a small sample; a larger run by hand:

    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python tests/boundary_calls.py --seed 1 --calls 100000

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
ODD = [0.0, -0.0, NAN, INF, -INF, 1e-300, -1e-300, 1e300, -1e300, 1e9, -1e9, 5e-324, 1.0, -1.0, 1e-9, 1e-10]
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
    o.state.epoch_mjd_tdb = float(rng.choice(EPOCHS)) if rng.random() < 0.3 else 60000.0
    o.state.frame = int(rng.choice([0, 1, 1, 2, 3, -1])) if rng.random() < 0.2 else 1
    o.state.origin = int(rng.choice(ORIGINS))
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


FAMILIES = ["propagate", "propagate", "ephemeris", "impacts", "ades", "orbit_file"]


def worker(seed: int, first: int, count: int) -> None:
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
    calls = Calls(lib, vc, context, root)
    print("ready", flush=True)
    for k in range(first, first + count):
        rng = np.random.default_rng([seed, k])
        family = FAMILIES[int(rng.integers(0, len(FAMILIES)))]
        print(f"start {k} {family}", flush=True)
        code, text = getattr(calls, family)(rng)
        print(f"done {k} {family} {code} {text!r}", flush=True)


def worker_lines(child, limit_of):
    """The worker's output lines as they come, or None when no line came
    within `limit_of()` seconds of the previous one. Raw reads: a buffered
    reader may hold a line that select() no longer reports."""
    fd = child.stdout.fileno()
    pending = b""
    last = time.monotonic()
    while True:
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            last = time.monotonic()
            yield line.decode("utf-8", "replace")
        ready, _, _ = select.select([fd], [], [], 0.5)
        if not ready:
            if time.monotonic() - last > limit_of():
                yield None
                return
            continue
        chunk = os.read(fd, 65536)
        if not chunk:
            return
        pending += chunk


def run(seed: int, first: int, calls: int, per_call: float) -> int:
    faults: list[str] = []
    codes: dict[str, collections.Counter] = collections.defaultdict(collections.Counter)
    k = first
    end = first + calls
    while k < end:
        child = subprocess.Popen([sys.executable, __file__, "--worker", "--seed", str(seed), "--first", str(k),
                                  "--calls", str(end - k)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        current, family, timed_out = None, "", False
        limit = [120.0]  # the context is built first
        for line in worker_lines(child, lambda: limit[0]):
            if line is None:
                child.kill()
                timed_out = True
                faults.append(f"call {current} ({family}) over the limit of {limit[0]} s")
                break
            words = line.split(" ", 4)
            if words[0] == "ready":
                limit[0] = per_call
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
        elif k < end and rc != 0 and limit[0] != per_call:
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
    p.add_argument("--build-dir", help="the build under test (else VORNALIS_BUILD_DIR)")
    p.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.build_dir:
        os.environ["VORNALIS_BUILD_DIR"] = a.build_dir
    if a.worker:
        worker(a.seed, a.first, a.calls)
        return
    sys.exit(run(a.seed, a.first, a.calls, a.per_call_seconds))


if __name__ == "__main__":
    main()
