"""The references of tests/test_lead_months_impacts.py: orbits fitted to
short arcs months to years before an Earth pass, their covariances scaled
until the line of variations bends across itself by tens to hundreds of its
widths, and
the probability of an Earth impact of each Gaussian, computed apart from the
engine.

Run from the repository root with the build's module (some minutes a row on
one core):
    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python bench/lead_months_truths.py [samples [name ...]]
For each arc (ARCS below) it makes the astrometry as
bench/short_arc_impact_mc.py does (tests/short_arc_scene.py), fits it with
the module's `_determine` (default configuration) and stores the fitted
mean, covariance and epoch; for each row (ROWS: an arc and a covariance
scale) the screened Monte Carlo of bench/short_arc_impact_mc.py at the
standard tier (DE421, the Earth's J2 to J4, scipy's DOP853), with a screen
wide enough that none of the draws between one and two screen radii hits
(checked here: a row whose band hits is not written). Everything goes into
tests/cases/lead_months_impacts.json (other rows stay).

With --engine first, the named rows' screens and draws (the same seed) are
read again by the engine's own plain runs at the standard tier (`_propagate`
without covariance, a hit where a run reports an Earth impact), stored as
the row's "engine" beside its "standard": how far the engine's model lies
from the reference, apart from any method of the engine's:
    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python bench/lead_months_truths.py --engine 4000 slow_months_x1
"""

from __future__ import annotations

import json
import os
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))

from encounter_truth import AU_KM, NBody  # noqa: E402
import short_arc_scene as scene  # noqa: E402
from short_arc_impact_mc import reference  # noqa: E402

OUT = ROOT / "tests" / "cases" / "lead_months_impacts.json"

# name, pass (MJD TDB), v_inf (km/s), direction, offset (km), its angle
# (deg), nights: a 3 km/s pass 7.5 months after a 5-day arc of nine rows;
# 20 km/s passes a year after 3-day arcs of nine rows (three nights, the
# second a day after the first) from three directions; an 8 km/s pass 1.6
# years after a 20-day arc of twelve rows (the orientation kernel's span
# holds no longer lead).
ARCS = [
    scene.ShortArc("slow_months", 60528.0, 3.0, (0.3, -0.6, 0.5), 2500.0, 150.0, (60300.2, 60302.2, 60305.2)),
    scene.ShortArc("fast_year", 60665.0, 20.0, (-0.5, -0.5, 1.0), 3000.0, 200.0, (60300.2, 60301.2, 60303.2)),
    scene.ShortArc("fast_year_bent", 60680.0, 20.0, (-0.3, 0.7, 0.6), 3000.0, 120.0, (60310.2, 60311.2, 60313.2)),
    scene.ShortArc("fast_year_head_on", 60675.0, 20.0, (-0.7, -0.3, -0.6), 3000.0, 340.0, (60310.2, 60311.2, 60313.2)),
    scene.ShortArc("fast_year_offset", 60680.0, 20.0, (-0.3, 0.7, 0.6), 5000.0, 30.0, (60310.2, 60311.2, 60313.2)),
    scene.ShortArc("deep_lead", 60690.0, 8.0, (0.0, 0.5, -0.5), 3000.0, 100.0, (60085.2, 60092.2, 60098.2, 60105.2)),
]

# name: arc, covariance scale, screen radii (in focused radii), the
# half-width (days) of the window about the pass in which the draws' least
# distances are sought (the line's timing spreads by days: its draws inside
# the screen pass up to 4.5 days apart). The fit's own Gaussian has
# nonlinearity index 93; x 10 and x 20 have 295 and 417, where the line at
# the pass is 8.4e7 km long and 2.3e6 km wide (x 20) and the Earth lies
# near its middle. The 20 km/s passes' windows are the default (a tenth of a
# day per screen radius): their lines pass within hours. Their indices:
# fast_year 14 and 24 (x 10, x 30), fast_year_bent 23 and 71 (x 1, x 10),
# fast_year_head_on 18 and 31 (x 1, x 3), fast_year_offset 38 (x 3);
# deep_lead 17 and 122 (x 1, x 50).
ROWS = {
    "slow_months_x1": ("slow_months", 1.0, 1.5, 5.0),
    "slow_months_x10": ("slow_months", 10.0, 4.0, 3.0),
    "slow_months_x20": ("slow_months", 20.0, 6.0, 4.0),
    "fast_year_x10": ("fast_year", 10.0, 2.0, None),
    "fast_year_x30": ("fast_year", 30.0, 2.5, None),
    "fast_year_bent_x1": ("fast_year_bent", 1.0, 3.0, None),
    "fast_year_bent_x10": ("fast_year_bent", 10.0, 4.0, None),
    "fast_year_head_on_x1": ("fast_year_head_on", 1.0, 2.5, None),
    "fast_year_head_on_x3": ("fast_year_head_on", 3.0, 3.0, None),
    "fast_year_offset_x3": ("fast_year_offset", 3.0, 3.0, None),
    "deep_lead_x1": ("deep_lead", 1.0, 2.0, None),
    "deep_lead_x50": ("deep_lead", 50.0, 4.0, None),
}


def fit_arcs(names: list[str]) -> dict:
    import vornalis_module
    from od_module_child import Observations

    tmp = Path(tempfile.mkdtemp(prefix="lead_months_"))
    data = scene.data_directory(tmp)
    os.environ["XDG_CACHE_HOME"] = str(tmp / "cache")
    rs = vornalis_module.load()
    rs._initialize(data_dir=str(data))
    basic = NBody(False)
    out = {}
    for case in (c for c in ARCS if c.name in names):
        start = scene.approach_state(basic, case)
        path = scene.integrate(basic, start, case.t_pass - 1.0, case.nights[0], case.nights[-1] + 1.0)
        rows = scene.observe(basic, path, case, tmp)
        fit = rs._determine(Observations(rows).dict, {})
        m, cov, epoch = scene.fitted_gaussian(fit)
        print(f"{case.name}: fit at {epoch:.4f}, {np.linalg.norm(m[:3] - basic.earth(epoch)[:3]):.3f} AU from "
              f"the Earth, position sigmas {np.sqrt(np.linalg.eigvalsh(cov[:3, :3])) * AU_KM} km", flush=True)
        out[case.name] = dict(rows=rows, epoch=epoch, mean=[float(x).hex() for x in m],
                              covariance=[float(x).hex() for x in cov.ravel()], t_pass=case.t_pass)
    return out


def engine_hit_test(rs):
    """Which states (rows, at t0) hit the Earth by the engine's plain runs to
    the window's end."""
    def hit_test(states: np.ndarray, t0: float, window: tuple[float, float]) -> np.ndarray:
        hit = np.zeros(len(states), bool)
        for k in range(0, len(states), 500):
            chunk = states[k:k + 500]
            n = len(chunk)
            ids = [str(i) for i in range(n)]
            out = rs._propagate(
                ids, ids, times_mjd_tdb=np.array([window[1]]), force_model=2, uncertainty_method=0,
                phot_h=np.full(n, np.nan), phot_slope1=np.zeros(n), phot_system=np.full(n, -1, np.int32),
                propagation_config_dict={"frame": "ecliptic", "num_threads": 1}, epochs=np.full(n, t0),
                elements=chunk, covariances=np.zeros((n, 6, 6)), has_covariance=np.zeros(n, bool),
                representations=np.zeros(n, np.int32), frames=np.ones(n, np.int32), origins=np.zeros(n, np.int32),
                a1s=np.zeros(n), a2s=np.zeros(n), a3s=np.zeros(n))
            ev = out["events"]
            for i, kind, body in zip(ev["orbit_ids"], ev["event_types"], ev["bodies"]):
                if kind == "impact" and body == "Earth":
                    hit[k + int(i)] = True
        return hit
    return hit_test


def main() -> None:
    engine = sys.argv[1:2] == ["--engine"]
    args = sys.argv[2:] if engine else sys.argv[1:]
    samples = int(args[0]) if args else 4000
    names = args[1:] or list(ROWS)
    stored = json.loads(OUT.read_text()) if OUT.exists() else {"arcs": {}, "rows": {}}
    missing = sorted({ROWS[n][0] for n in names} - set(stored["arcs"]))
    if missing:
        stored["arcs"].update(fit_arcs(missing))
        OUT.write_text(json.dumps(stored, indent=1) + "\n")
    model = NBody(True)
    hit_test = None
    if engine:
        import vornalis_module

        hit_test = engine_hit_test(vornalis_module.load_initialised())
    for name in names:
        arc, scale, screen_radii, half = ROWS[name]
        a = stored["arcs"][arc]
        m = np.array([float.fromhex(x) for x in a["mean"]])
        cov = scale * np.array([float.fromhex(x) for x in a["covariance"]]).reshape(6, 6)
        ref = reference(model, m, np.linalg.cholesky(cov), a["epoch"], a["t_pass"], samples,
                        np.random.default_rng(7), screen_radii, half, hit_test)
        print(f"{name}: {json.dumps(ref)}", flush=True)
        if ref["band_hits"]:
            print(f"{name}: draws beyond the screen hit; widen it", flush=True)
            continue
        stored = json.loads(OUT.read_text())
        if engine:
            stored["rows"][name]["engine"] = ref
        else:
            stored["rows"][name] = dict(arc=arc, covariance_scale=scale, standard=ref)
        OUT.write_text(json.dumps(stored, indent=1) + "\n")


if __name__ == "__main__":
    main()
