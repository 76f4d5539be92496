"""An orbit bound to the Earth whose apogee lies beyond the distance where
the Earth's and the Sun's pulls balance (259,000 km), as the Earth-centred
orbit determination starts from: a 167,000 km, e 0.79 (perigee 35,000 km,
apogee 299,000 km), period 7.9 days, i 30 deg, node 40 deg, perigee 120 deg
about the ecliptic of J2000, started at apogee at MJD 55000 TDB; its states
every 10 days for 60 days (7.6 revolutions).

The engine through `propagation_probe` (DE421 with DE421's GM values,
standard tier, epsilon 1e-9; plain numbers and with the transition matrix)
against scipy's DOP853 (rtol 1e-13, atol 1e-16) on the numpy force model of
tests/force_model_reference.py at the same tier, integrated about the Earth:
there the Sun's tidal pull varies slowly, so neither the integrator's error
estimate nor the states carry the rounding of the Earth's barycentric
position at each epoch. Writes the truth to tests/cases/earth_bound_orbit.json
(barycentric, ecliptic of J2000, AU and AU/day, hexadecimal floats) for
tests/test_propagation.py, and prints the largest distance from it over the
six states and the engine's integration steps (its dense segments), at
epsilon 1e-9 and 1e-12.

Run from the repository root after a Release build (with the probes; the
truth takes about a minute on one core):
    OPENBLAS_NUM_THREADS=1 VORNALIS_BUILD_DIR=$PWD/build/release \\
        .venv/bin/python bench/earth_bound_orbit_bench.py
"""

from __future__ import annotations

import json
import math
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from force_model_reference import ForceModel, Settings, text_pck_gms  # noqa: E402
from references import DE421_GM_SUN, de421_path, run_probe, write_text_pck  # noqa: E402

AU_KM = 149597870.7
T0 = 55000.0
EPOCHS = [T0 + 10.0 * k for k in range(1, 7)]
# a (km), e, i, node, perigee (deg); the start at apogee.
ELEMENTS = (167000.0, 0.79, 30.0, 40.0, 120.0)
TRUTH = Path(__file__).resolve().parent.parent / "tests" / "cases" / "earth_bound_orbit.json"


def geocentric_start(gm: float) -> np.ndarray:
    """The state at apogee from the elements, AU and AU/day, ecliptic of J2000."""
    a_km, e, inc, node, peri = ELEMENTS
    a = a_km / AU_KM
    r = a * (1.0 + e)
    speed = math.sqrt(gm / a * (1.0 - e) / (1.0 + e))
    u, w = -r, 0.0
    vu, vw = 0.0, -speed
    ci, si = math.cos(math.radians(inc)), math.sin(math.radians(inc))
    cn, sn = math.cos(math.radians(node)), math.sin(math.radians(node))
    cw, sw = math.cos(math.radians(peri)), math.sin(math.radians(peri))

    def rotate(x, y):
        px, py = cw * x - sw * y, sw * x + cw * y
        return [cn * px - sn * ci * py, sn * px + cn * ci * py, si * py]

    return np.array(rotate(u, w) + rotate(vu, vw))


def engine(spk_tpc: str, start: np.ndarray, extra: str) -> tuple[list[np.ndarray], int]:
    """The engine's states at EPOCHS and its dense segments."""
    words = (f"propagate {spk_tpc} tier=2 frame=1 epochs={','.join(t.hex() for t in EPOCHS)} orbits=1 "
             f"o0=E,0,0,1,{T0.hex()},{','.join(float(x).hex() for x in start)} dense=1 {extra}")
    line = run_probe("propagation_probe", [words], timeout=600)[0]
    assert not line.startswith("error"), line
    w = line.split()
    states = [np.array([float.fromhex(x) for x in w[2 + 10 * k + 2:2 + 10 * k + 8]]) for k in range(int(w[1]))]
    return states, int(w[w.index("dense") + 1])


def main() -> None:
    from jplephem.spk import SPK
    from scipy.integrate import solve_ivp

    tpc = write_text_pck(Path(tempfile.mkdtemp(prefix="earth_bound_")) / "gm.tpc", sun_gm=DE421_GM_SUN)
    gms = text_pck_gms(tpc.read_text())
    with SPK.open(str(de421_path())) as kernel:
        model = ForceModel(kernel, gms, 2, 1)
        about_earth = Settings(origin=399)
        start = geocentric_start(model.gm[399])

        def rhs(t, y):
            return np.concatenate([y[3:], model.acceleration(about_earth, T0 + t, y[:3], y[3:])])

        run = solve_ivp(rhs, (0.0, EPOCHS[-1] - T0), start, method="DOP853", rtol=1e-13, atol=1e-16,
                        t_eval=[t - T0 for t in EPOCHS])
        assert run.success, run.message
        earth = [np.concatenate(model.states(t)[399]) for t in [T0, *EPOCHS]]
    truth = [run.y[:, k] + earth[k + 1] for k in range(len(EPOCHS))]
    TRUTH.write_text(json.dumps({"mjd": T0.hex(), "epochs": [t.hex() for t in EPOCHS],
                                 "start": [float(x).hex() for x in start + earth[0]],
                                 "states": [[float(x).hex() for x in s] for s in truth]}, indent=1) + "\n")
    for label, extra in (("plain", ""), ("with the transition matrix", "method=0 stm=1"),
                         ("plain, epsilon 1e-12", f"eps={(1e-12).hex()}")):
        states, steps = engine(f"spk={de421_path()} tpc={tpc}", start + earth[0], extra)
        worst = max(np.linalg.norm(s[:3] - t[:3]) * AU_KM for s, t in zip(states, truth))
        print(f"{label}: {worst * 1000.0:.3f} m from the truth at worst, {steps} steps")


if __name__ == "__main__":
    main()
