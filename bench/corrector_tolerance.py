"""How close GR15's answers at the everyday tolerance stay to a tight
reference, through close encounters and where rounding sets the error: the
measure of the corrector's convergence test.

Orbits at the basic tier on DE421 and the example GM file, through
`_propagate` as a user calls it, each at epsilon 1e-9 and 1e-11 and with
its transition matrix:
- the Apollo orbit of bench/propagate_bench.cpp over ten years;
- Apophis from January 2029 through its April pass of the Earth (the
  README's state), to 160 days after it;
- an orbit that passes 3,000 km from the Moon's centre at 2 km/s, twenty
  days either side of the pass;
- an orbit that hits the Earth at 10 km/s, 2,000 km off its centre line.
The lunar and impact orbits start from the states that the reference build
reaches at epsilon 1e-12 twenty days before their passes, so every build
flies the same starts.

The reference is the first build at epsilon 1e-12 (the builds compared can
be one revision before and one after a change of the integrator); each
build is run in its own interpreter. The table gives, per orbit, the
largest distance of its rows' states from the reference's (km and mm/s),
the largest differences of its located events' epochs and distances
(periapses and impacts; s, km) and the transition matrices' largest
difference relative to their largest element.

Where rounding, not the tolerance, sets the error: Kepler orbits of 100
revolutions about a two-body Sun (a = 1 AU, e = 0 to 0.95, eight
orientations each; tests/test_gr15.py's probe) at epsilon 1e-9 and 1e-7,
against CSPICE's prop2b: per build and tolerance the median and largest
position error (km), the geometric mean of each orbit's error over the
first build's, and the force evaluations, summed over the orbits. What
these figures resolve is shown by the first build flown again from starts
moved by one unit in the last place of x (and, apart, of y): rounding alone
moves them that much.
Run from the repository root:

    .venv/bin/python bench/corrector_tolerance.py REFERENCE_BUILD BUILD [BUILD ...]

where each build is a folder like build/release.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parent.parent
AU_KM = 149597870.7
DAY_S = 86400.0
FLYBY_T, IMPACT_T = 60000.0, 60500.0

CHILD = r"""
import json, sys, pathlib
import numpy as np
from jplephem.spk import SPK
import vornalis_module
from references import de421_path

rs = vornalis_module.load()
rs._initialize(de440_path=str(de421_path()), gm_path=str(pathlib.Path(sys.argv[1]) / "examples/data/gm_planets.tpc"))
request = json.loads(sys.stdin.read())
AU_KM, DAY_S = 149597870.7, 86400.0
LOCATED = ("periapsis", "impact")


def run(epoch, elements, representation, frame, origin, targets, eps, stm, ng=(0.0, 0.0)):
    one, z = np.ones(1), np.zeros(1)
    cfg = {"compute_stm": True} if stm else None
    out = rs._propagate(["o"], ["o"], np.array([epoch]), np.array([elements], float), np.zeros((1, 6, 6)),
                        np.array([False]), np.full(1, representation, np.int32), np.full(1, frame, np.int32),
                        np.full(1, origin, np.int32), np.array(targets, float), 1, 0, ng[0] * one, ng[1] * one, z,
                        np.full(1, np.nan), z, np.full(1, -1, np.int32), epsilon=eps, propagation_config_dict=cfg)
    states = np.array([out[k] for k in ("x", "y", "z", "vx", "vy", "vz")]).T
    ev = out["events"]
    # The located events: a zone's edges and the central body's periapses are
    # read at step ends.
    events = [(t, b, float(e), float(d)) for t, b, e, d in
              zip(ev["event_types"], ev["bodies"], ev["epochs"], ev["distance_km"]) if t in LOCATED]
    stms = np.asarray(out["stms"]).reshape(len(targets), 6, 6).tolist() if stm else None
    return {"states": states.tolist(), "events": events, "stms": stms}


def heliocentric(body, t):
    kernel = SPK.open(str(de421_path()))
    chains = {"earth": [(0, 3), (3, 399)], "moon": [(0, 3), (3, 301)], "sun": [(0, 10)]}
    jd = t + 2400000.5
    def bary(name):
        p, v = np.zeros(3), np.zeros(3)
        for c, tg in chains[name]:
            pp, vv = kernel[c, tg].compute_and_differentiate(jd)
            p, v = p + pp, v + vv
        return p, v
    (p, v), (ps, vs) = bary(body), bary("sun")
    return (p - ps) / AU_KM, (v - vs) / AU_KM  # AU, AU/day (velocities are km/day)


def pass_start(body, t, offset_km, miss_km, speed_km_s):
    # The state that passes `body` at `t`: `offset_km` before it along the line
    # of approach, `miss_km` off it, approaching at `speed_km_s`; then flown back
    # twenty days.
    p, v = heliocentric(body, t)
    d = np.cross(v, [0.0, 0.0, 1.0]); d /= np.linalg.norm(d)
    e = np.cross(d, [0.0, 0.0, 1.0]); e /= np.linalg.norm(e)
    pos = p + (offset_km * d + miss_km * e) / AU_KM
    vel = v - speed_km_s * DAY_S / AU_KM * d
    # The states come back about the barycentre.
    back = run(t, list(pos) + list(vel), 0, 0, 10, [t - 20.0], 1e-12, False)
    return back["states"][0]


results = {}
for name, spec in request["cases"].items():
    start = spec["start"]
    if isinstance(start, dict):
        start = pass_start(**start)
    results[name] = {"start": list(start)}
    for eps in request["epsilons"]:
        for stm in (False, True):
            key = f"{eps:.0e}{' stm' if stm else ''}"
            results[name][key] = run(spec["epoch"], start, spec["representation"], spec["frame"], spec["origin"],
                                     spec["targets"], eps, stm, tuple(spec.get("ng", (0.0, 0.0))))
print(json.dumps(results))
"""


def cases(starts: dict | None = None) -> dict:
    deg = np.pi / 180.0
    out = {
        "Apollo, ten years": dict(epoch=55000.0, start=[1.3, 0.35, 8.0 * deg, 40.0 * deg, 120.0 * deg, 1.0],
                                  representation=1, frame=1, origin=10, targets=[55000.0 + 3652.5]),
        "Apophis, 2029": dict(epoch=62138.0359989386,
                              start=[-5.5946538550488512e-1, 8.5647564757574512e-1, 3.0415066217102493e-1,
                                     -1.3818324735921638e-2, -6.0088275597939191e-3, -2.5805044631309632e-3],
                              representation=0, frame=0, origin=10, targets=[62239.0, 62241.0, 62400.0],
                              ng=[4.999999873689e-13, -2.901085508711e-14]),
        "Moon, 3,000 km at 2 km/s": dict(epoch=FLYBY_T - 20.0,
                                         start=dict(body="moon", t=FLYBY_T, offset_km=0.0, miss_km=3000.0,
                                                    speed_km_s=2.0),
                                         representation=0, frame=0, origin=0, targets=[FLYBY_T, FLYBY_T + 20.0]),
        "Earth impact, 10 km/s": dict(epoch=IMPACT_T - 20.0,
                                      start=dict(body="earth", t=IMPACT_T, offset_km=40000.0, miss_km=2000.0,
                                                 speed_km_s=10.0),
                                      representation=0, frame=0, origin=0, targets=[IMPACT_T + 5.0]),
    }
    if starts:
        for name, start in starts.items():
            out[name]["start"] = start
    return out


def run_build(build: str, epsilons: list[float], starts: dict | None) -> dict:
    env = dict(os.environ, VORNALIS_BUILD_DIR=str(Path(build).resolve()), OPENBLAS_NUM_THREADS="1",
               PYTHONPATH=str(REPO / "tests"))
    request = json.dumps({"cases": cases(starts), "epsilons": epsilons})
    done = subprocess.run([sys.executable, "-c", CHILD, str(REPO)], input=request, capture_output=True, text=True,
                          env=env, check=True, timeout=3600)
    return json.loads(done.stdout)


def differences(got: dict, ref: dict) -> str:
    g, r = np.array(got["states"]), np.array(ref["states"])
    dp = np.max(np.linalg.norm(g[:, :3] - r[:, :3], axis=1)) * AU_KM
    dv = np.max(np.linalg.norm(g[:, 3:] - r[:, 3:], axis=1)) * AU_KM / DAY_S * 1e6
    text = f"{dp:10.3e} km {dv:10.3e} mm/s"
    if len(got["events"]) != len(ref["events"]) or any(a[:2] != b[:2] for a, b in zip(got["events"], ref["events"])):
        text += f"  events differ: {[e[:2] for e in got['events']]} vs {[e[:2] for e in ref['events']]}"
    elif ref["events"]:
        de = max(abs(a[2] - b[2]) for a, b in zip(got["events"], ref["events"])) * DAY_S
        dd = max(abs(a[3] - b[3]) for a, b in zip(got["events"], ref["events"]))
        text += f"  events {len(ref['events'])}: {de:9.2e} s {dd:9.2e} km"
    if got["stms"] is not None:
        # Rows past an impact hold no matrix (NaN).
        a, b = np.array(got["stms"], float), np.array(ref["stms"], float)
        kept = np.isfinite(b).all(axis=(1, 2))
        if kept.any():
            a, b = a[kept], b[kept]
            text += f"  matrix {np.max(np.abs(a - b)) / np.max(np.abs(b)):9.2e}"
    return text


GM_SUN = 0.00029591220828411956  # AU^3/day^2, the probe's two-body Sun
KEPLER_ECCENTRICITIES = (0.0, 0.1, 0.3, 0.5, 0.7, 0.9, 0.95)
KEPLER_TOLERANCES = (1e-9, 1e-7)


def kepler_cases() -> list[tuple[float, float, list[float], float, np.ndarray]]:
    """(e, epsilon, start, t, prop2b's end) for 100 revolutions of each orbit
    in eight orientations."""
    import spiceypy as sp

    period = 2.0 * np.pi / np.sqrt(GM_SUN)
    rng = np.random.default_rng(7)
    out = []
    for e in KEPLER_ECCENTRICITIES:
        q = 1.0 - e
        s = np.array([q, 0.0, 0.0, 0.0, np.sqrt(GM_SUN * (1.0 + e) / q), 0.0])
        for angles in rng.uniform(0.0, np.pi, size=(8, 3)):
            rot = np.array(sp.eul2m(*angles, 3, 1, 3))
            start = np.concatenate([rot @ s[:3], rot @ s[3:]])
            t = 100.0 * period
            end = np.array(sp.prop2b(GM_SUN, start, t))
            for eps in KEPLER_TOLERANCES:
                out.append((e, eps, start.tolist(), t, end))
    return out


def kepler(build: str, cases: list) -> dict:
    """Per tolerance: the position errors (km) and the force evaluations."""
    lines = ["kepler " + " ".join(repr(float(x)) for x in (*start, t, eps)) for _, eps, start, t, _ in cases]
    done = subprocess.run([str(Path(build) / "probes" / "gr15_probe")], input="\n".join(lines) + "\n",
                          capture_output=True, text=True, check=True, timeout=3600)
    out: dict = {}
    for (_, eps, _, _, end), line in zip(cases, done.stdout.splitlines()):
        toks = line.split()
        got = np.array([float.fromhex(x) for x in toks[:6]])
        row = out.setdefault(eps, {"errors": [], "evaluations": 0})
        row["errors"].append(float(np.linalg.norm(got[:3] - end[:3]) * AU_KM))
        row["evaluations"] += int(toks[8])
    return out


def main() -> None:
    builds = sys.argv[1:]
    if len(builds) < 2:
        sys.exit(__doc__)
    reference = run_build(builds[0], [1e-12], None)
    starts = {name: r["start"] for name, r in reference.items()}
    runs = {build: run_build(build, [1e-9, 1e-11], starts) for build in builds}
    for name, ref in reference.items():
        print(name)
        for e in ref["1e-12"]["events"]:
            print(f"  {e[0]} {e[1]} at MJD {e[2]:.6f}, {e[3]:.1f} km")
        for build, got in runs.items():
            for key in ("1e-09", "1e-09 stm", "1e-11", "1e-11 stm"):
                against = ref["1e-12 stm" if "stm" in key else "1e-12"]
                print(f"  {build} {key:10s} {differences(got[name][key], against)}")
    cases = kepler_cases()
    print(f"Kepler orbits, 100 revolutions, {len(cases) // len(KEPLER_TOLERANCES)} orbits, against prop2b")

    def nudged(axis: int) -> list:
        out = []
        for e, eps, start, t, end in cases:
            moved = list(start)
            moved[axis] = float(np.nextafter(moved[axis], np.inf))
            out.append((e, eps, moved, t, end))
        return out

    first = kepler(builds[0], cases)
    flights = [(build, kepler(build, cases)) for build in builds]
    flights += [(f"{builds[0]}, start's {'xy'[axis]} one unit up", kepler(builds[0], nudged(axis))) for axis in (0, 1)]
    for label, flown in flights:
        for eps, row in flown.items():
            errors = np.array(row["errors"])
            ratio = np.exp(np.mean(np.log(errors / np.array(first[eps]["errors"]))))
            print(f"  {label} {eps:.0e}  median {np.median(errors):9.3e} km  largest {errors.max():9.3e} km"
                  f"  over the first {ratio:5.2f}  evaluations {row['evaluations']}")


if __name__ == "__main__":
    main()
