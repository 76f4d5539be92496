"""The real arc of (1979 HP) (tests/cases/real_1979HP_1989_2024.psv: the
MPC's 4,135 rows from 55 sites, 1989 to 2024, every row 1"), determined with
the adaptive rejection on and with rejection off, in one run: what rejection
costs on a long arc with a few outliers, where it should cost little more
than the fit itself.

Run from the repository root after a Release build (with the probes):
    OPENBLAS_NUM_THREADS=1 VORNALIS_BUILD_DIR=$PWD/build/release \\
        .venv/bin/python bench/real_arc_rejection_bench.py [repeats] [--callgrind]

The configuration of the cases' README: the basic tier, six parameters,
about the Sun, debiasing off, every row weighed 1", the orbit delivered at
MJD 60400.0 TDB; the rows observed on an Earth turned by ERFA. Each
determination runs through the determination probe, from the engine's own
initial orbit. Printed per rule: the rows kept, the force evaluations, the
median processor time of the determination over the repeats (default 5)
with its range, and the ratio on / off; the aim is at most 1.6. With
`--callgrind`, each rule's determination also runs once under callgrind
(one thread, the collection toggled on `determine_one` alone, so kernel
loading is left out), and the instruction counts and their ratio are
printed: the figure to compare across changes, where processor times on a
loaded machine are noise.
"""

from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import determination_astrometry as da  # noqa: E402
import references as ref  # noqa: E402

ARC = ref.REPO / "tests" / "cases" / "real_1979HP_1989_2024.psv"
# The Earth turns over the rows' whole span, 1989 January to 2024 November.
EARTH_FIRST_MJD = 47520.0
EARTH_DAYS = 13200
CONFIG = {"solve_for": 0, "origin": "sun", "tier": 1, "debiasing": "off", "default_sigma_only": 1.0,
          "output_mjd_tdb": 60400.0}
RULES = ["adaptive", "none"]
AIM = 1.6


def request(rule: str) -> dict:
    return {"op": "determine", "ades": ARC.read_text(), "radar": False, "config": {**CONFIG, "rejection": rule}}


def callgrind_instructions(context: dict, rule: str, tmp: Path) -> int:
    """Instructions of one determination under callgrind, the collection on
    inside `determine_one` only."""
    out = tmp / f"callgrind.{rule}.out"
    lines = [json.dumps(context), json.dumps(request(rule))]
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--collect-atstart=no",
                    "--toggle-collect=vornalis::determine_one(*", str(ref.probe_path("determine_probe"))],
                   input="\n".join(lines) + "\n", capture_output=True, text=True, check=True, timeout=36000,
                   env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})
    for line in out.read_text().splitlines():
        if line.startswith("totals:") or line.startswith("summary:"):
            return int(line.split()[1])
    raise RuntimeError(f"no instruction total in {out}")


def main() -> None:
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    repeats = int(args[0]) if args else 5
    tmp = Path(tempfile.mkdtemp(prefix="real_arc_"))
    f = da.Files(tmp, da.erfa_earth_orientation(tmp / "earth.bpc", EARTH_FIRST_MJD, EARTH_DAYS),
                 ref.write_text_pck(tmp / "gm.tpc", sun_gm=da.SUN_GM_KM3_S2))
    context = f.context()
    lines = [json.dumps(context)] + [json.dumps(request(rule)) for rule in RULES] * repeats
    answers = [json.loads(a) for a in ref.run_probe("determine_probe", lines, timeout=7200)[1:]]
    medians = {}
    for k, rule in enumerate(RULES):
        runs = answers[k::len(RULES)]
        for a in runs:
            if "error" in a or "stop" in a:
                raise RuntimeError(f"{rule}: {a}")
        seconds = [a["cpu_seconds"] for a in runs]
        medians[rule] = statistics.median(seconds)
        first = runs[0]
        kept = sum(1 for row in first["rows"] if row["selected"])
        print(f"rejection {rule:8s}: {kept} of {len(first['rows'])} rows kept, {first['forces']} force evaluations, "
              f"{medians[rule]:.3f} s (range {min(seconds):.3f} to {max(seconds):.3f} s over {len(seconds)})")
    print(f"processor time, on / off: {medians['adaptive'] / medians['none']:.3f} (aim at most {AIM})")
    if "--callgrind" in sys.argv:
        counts = {rule: callgrind_instructions(context, rule, tmp) for rule in RULES}
        for rule in RULES:
            print(f"rejection {rule:8s}: {counts[rule] / 1e9:.4f} G instructions in determine_one")
        print(f"instructions, on / off: {counts['adaptive'] / counts['none']:.4f} (aim at most {AIM})")


if __name__ == "__main__":
    main()
