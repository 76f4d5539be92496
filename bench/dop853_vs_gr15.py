"""Steps and force evaluations of DOP853 against GR15 for the same accuracy.

Ten years of a near-Earth orbit (a = 1.3 AU, e = 0.35, i = 10 deg) and of a
Jupiter test particle (Jupiter left out of the perturbers and of the
relativistic point masses), each through the integration driver and the force
model at tier 2 on DE421, with both methods over a range of tolerances. The
error is the distance from GR15 at 1e-12, which is converged: GR15 at 1e-11
and 1e-10 lands within 1e-11 AU of it. Run from the repository root after a
build:

    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python bench/dop853_vs_gr15.py
"""

from __future__ import annotations

import math
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import spiceypy as sp
from jplephem.spk import SPK

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from references import de421_path, run_probe, write_text_pck  # noqa: E402

AU_KM = 149597870.7
T0, T1 = 51544.5, 51544.5 + 3652.5
GR15_TOLERANCES = [1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9, 1e-10, 1e-11, 1e-12]
DOP853_TOLERANCES = [1e-8, 1e-9, 1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15]


def _vec(values) -> str:
    return ",".join(float(v).hex() for v in values)


def table(title: str, files: str, start, extra: str) -> None:
    runs = [(0, eps) for eps in GR15_TOLERANCES] + [(1, eps) for eps in DOP853_TOLERANCES]
    lines = [f"run {files} tier=2 frame=0 mjd={T0.hex()} end={T1.hex()} r={_vec(start[:3])} v={_vec(start[3:])} "
             f"eps={eps!r} method={m} {extra}" for m, eps in runs]
    begin = time.perf_counter()
    answers = run_probe("driver_probe", lines, timeout=600.0)
    seconds = time.perf_counter() - begin
    results = {}
    for run, line in zip(runs, answers):
        w = line.split()
        results[run] = (np.array([float.fromhex(t) for t in w[1:4]]), int(w[8]), int(w[9]))
    reference = results[(0, 1e-12)][0]
    print(f"\n{title} ({seconds:.1f} s for all runs)")
    print(" method  tolerance  error (AU)  steps  rejected  evaluations  evaluations/step")
    for (m, eps), (r, steps, evaluations) in results.items():
        # A DOP853 attempt costs 12 evaluations; GR15's cost varies.
        rejected = f"{evaluations // 12 - steps:8d}" if m else "       -"
        print(f" {'DOP853' if m else 'GR15  '}  {eps:9.0e}  {np.linalg.norm(r - reference):10.2e}  {steps:5d}  "
              f"{rejected}  {evaluations:11d}  {evaluations / max(steps, 1):16.1f}")


def main() -> None:
    with SPK.open(str(de421_path())) as kernel:
        sun_p, sun_v = kernel[0, 10].compute_and_differentiate(T0 + 2400000.5)
        jup_p, jup_v = kernel[0, 5].compute_and_differentiate(T0 + 2400000.5)
    # Heliocentric conic elements (km, rad) placed about the Sun's barycentric
    # state, in the kernels' frame.
    elements = [1.3 * (1 - 0.35) * AU_KM, 0.35, math.radians(10), math.radians(40), math.radians(120),
                math.radians(30), 0.0, 1.32712440041e11]
    helio = sp.conics(elements, 0.0)
    nea = np.concatenate([helio[:3] + sun_p, helio[3:] * 86400.0 + sun_v]) / AU_KM
    jupiter = np.concatenate([jup_p, jup_v]) / AU_KM
    with tempfile.TemporaryDirectory() as folder:
        files = f"spk={de421_path()} tpc={write_text_pck(Path(folder) / 'gm.tpc')}"
        table("Near-Earth orbit, 10 years", files, nea, "")
        table("Jupiter test particle, 10 years", files, jupiter, "exclude=5 unsourced=5")


if __name__ == "__main__":
    main()
