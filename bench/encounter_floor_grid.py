"""Passes of the Earth and the Moon under every encounter divisor and epsilon,
GR15 and DOP853, through the C interface and the module: how far each run
that returns a result ends from the default divisor's run, and how the others
fail.

Run from the repository root after a Release build:
    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python bench/encounter_floor_grid.py [--workers 4]
Four passes on DE421 (basic tier, periapsis at MJD 60000, started before it
and run through it): the Earth at 0.5 km/s 20,000 km out over 20 days, at
15 km/s with an impact parameter of three Earth radii and at 12 km/s 1 m
above the surface over 4 days, the Moon at 0.8 km/s with an impact parameter
of four lunar radii over 2 days. Divisors from the smallest double to 1e6,
epsilons 1e-15 to 1e-3. For each pass, method and epsilon the reference is
the default divisor's run and the spread the largest distance from it of the
runs at divisors 700 and 3000 and of a converged run (DOP853 at 1e-14). A run
with rc 0 is counted as held when it ends within 5 times that spread with the
reference's periapsis and impact events; the module must give the C result's
bits or its text.
"""

from __future__ import annotations

import argparse
import math
import sys
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

AU_KM = 149597870.7
KM_S = 86400.0 / AU_KM
T0 = 60000.0
GM_KM3_S2 = {399: 398600.435436, 301: 4902.800066}
# body, periapsis (km), speed far out (km/s), days from the start to periapsis
PASSES = {
    "Earth, 0.5 km/s at 20,000 km": (399, 20000.0, 0.5, 10.0),
    "Earth, 15 km/s at b = 3 R": (399, 17479.0, 15.0, 2.0),
    "Earth, 12 km/s grazing": (399, 6378.138, 12.0, 2.0),
    "Moon, 0.8 km/s at b = 4 R": (301, 2682.0, 0.8, 1.0),
}
DIVISORS = (5e-324, 1e-3, 1.0, 3.0, 5.0, 10.0, 30.0, 50.0, 100.0, 250.0, 300.0, 500.0, 700.0, 1000.0, 3000.0,
            16000.0, 1e5, 1e6)
EPSILONS = (1e-15, 1e-13, 1e-11, 1e-9, 1e-7, 1e-5, 1e-3)
METHODS = {0: "GR15", 1: "DOP853"}
KINDS = ("periapsis", "impact")

_lib = _context = _rs = None


def _setup():
    global _lib, _context, _rs
    import vornalis_ctypes as vc
    import vornalis_module

    _lib = vc.load()
    _context = _lib.vornalis_context_from_data_dir(str(vornalis_module.initialised_data_dir()).encode())
    assert _context, vc.last_error()
    _rs = vornalis_module.load_initialised()


def c_run(state, origin, epoch, end, **fields):
    """rc, text, the final position (AU) and the periapsis and impact events."""
    from test_encounter_floor import c_propagate

    rc, text, final, final_origin, events = c_propagate(_lib, _context, state, origin, epoch, end, **fields)
    return rc, text, final, final_origin, [e for e in events if e[0] in KINDS]


def module_run(state, origin, epoch, end, method, epsilon, divisor):
    from test_module_propagate import propagate

    try:
        d = propagate(_rs, [{"state": state, "mjd": epoch, "origin": origin}], [end], propagation_config_dict={
            "advanced": {"integrator": METHODS[method], "encounter_timescale_divisor": divisor, "epsilon": epsilon}})
    except RuntimeError as e:
        return str(e), None
    return None, np.array([d[k][0] for k in ("x", "y", "z", "vx", "vy", "vz")])


def one_pass(name):
    if _lib is None:
        _setup()
    body, q, v_inf, half_span = PASSES[name]
    speed = math.sqrt(v_inf**2 + 2.0 * GM_KM3_S2[body] / q)
    rc, text, start, origin, _ = c_run([q / AU_KM, 0.0, 0.0, 0.0, speed * KM_S, 0.0], body, T0, T0 - half_span,
                                       integrator=1, epsilon=1e-13)
    assert rc == 0, text
    run = (start, origin, T0 - half_span, T0 + half_span)
    converged = c_run(*run, integrator=1, epsilon=1e-14)
    rows = []
    for method in METHODS:
        for epsilon in EPSILONS:
            runs = {d: c_run(*run, integrator=method, epsilon=epsilon, encounter_timescale_divisor=d) for d in DIVISORS}
            reference = runs[1000.0]
            assert reference[0] == 0, (name, method, epsilon, reference[1])
            spread = max(np.linalg.norm(r[2][:3] - reference[2][:3]) for r in (runs[700.0], runs[3000.0], converged)
                         if r[0] == 0)
            for d, (rc, text, state, at, events) in runs.items():
                text_m, state_m = module_run(*run, method, epsilon, d)
                same = (state_m is not None and np.array_equal(state_m, state)) if rc == 0 else (
                    text_m == f"{text} (code {rc})")
                off = float(np.linalg.norm(state[:3] - reference[2][:3])) * AU_KM if rc == 0 else None
                rows.append(dict(method=method, epsilon=epsilon, divisor=d, rc=rc, text=text, off_km=off,
                                 spread_km=spread * AU_KM, same_events=rc == 0 and events == reference[4],
                                 module_same=same))
    return name, rows


def failure_kind(text: str) -> str:
    body = text.split("': ", 1)[-1]
    if body.startswith("Step size too small") and "the error estimate stayed above" in body:
        return "estimate at its rounding"
    return body.split(":", 1)[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workers", type=int, default=4)
    args = parser.parse_args()
    with ProcessPoolExecutor(args.workers) as pool:
        results = dict(pool.map(one_pass, PASSES))
    print("| pass | method | runs | held | rc 0 beyond 5x the spread (largest, km) | beyond 1,000 km | events "
          "differ | named failures | module differs |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name, rows in results.items():
        for method, label in METHODS.items():
            mine = [r for r in rows if r["method"] == method]
            ok = [r for r in mine if r["rc"] == 0]
            beyond = [r for r in ok if r["off_km"] > 5.0 * r["spread_km"] or not r["same_events"]]
            kinds: dict[str, int] = {}
            for r in mine:
                if r["rc"] != 0:
                    kinds[failure_kind(r["text"])] = kinds.get(failure_kind(r["text"]), 0) + 1
            largest = max((r["off_km"] for r in beyond), default=0.0)
            print(f"| {name} | {label} | {len(mine)} | {len(ok) - len(beyond)} | {len(beyond)} ({largest:.3g}) | "
                  f"{sum(r['off_km'] > 1000.0 for r in ok)} | {sum(not r['same_events'] for r in ok)} | "
                  f"{', '.join(f'{k} {v}' for k, v in sorted(kinds.items()))} | "
                  f"{sum(not r['module_same'] for r in mine)} |")
    print()
    print("Runs with rc 0 beyond 5x the spread:")
    for name, rows in results.items():
        for r in rows:
            if r["rc"] == 0 and (r["off_km"] > 5.0 * r["spread_km"] or not r["same_events"]):
                print(f"  {name}, {METHODS[r['method']]}, epsilon {r['epsilon']:g}, divisor {r['divisor']:g}: "
                      f"{r['off_km']:.3g} km (spread {r['spread_km']:.3g} km)"
                      + ("" if r["same_events"] else ", periapsis or impact events differ"))


if __name__ == "__main__":
    main()
