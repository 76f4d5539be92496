"""The determination of an arc whose one opposition is moved (no orbit fits
all three), which needs the stage search: processor time of the whole
determination (both origins of the automatic choice), not wall time.

Run from the repository root after a Release build (with the probes):
    OPENBLAS_NUM_THREADS=1 VORNALIS_BUILD_DIR=$PWD/build/release \\
        .venv/bin/python bench/moved_opposition_bench.py [repeats]
The cases of tests/cases, each determined through the determination probe
from its own initial orbit, the rows observed on an Earth turned by ERFA,
output at the truth's epoch:
- `three_oppositions_moved_second_comet_like` (second opposition moved 3
  degrees) under the default configuration, and weighed by its 0.3" noise
  with adaptive rejection under `solve_for` auto and state;
- `three_oppositions_shifted_third` (third opposition moved 120") weighed by
  its noise, CMC2003 under auto and adaptive under state.
Each line: the median processor time over the repeats, its range, and the
rows kept (good of 48, moved); aim: at most 5 s on one core.
"""

from __future__ import annotations

import json
import statistics
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import determination_astrometry as da  # noqa: E402
import references as ref  # noqa: E402

CASES = ref.REPO / "tests" / "cases"
NOISE = {"debiasing": "off", "default_sigma_only": 0.3}
RUNS = [
    ("comet-like, default configuration", "three_oppositions_moved_second_comet_like", {}),
    ("comet-like, noise weights, adaptive, auto", "three_oppositions_moved_second_comet_like",
     {**NOISE, "solve_for": 2}),
    ("comet-like, noise weights, adaptive, state", "three_oppositions_moved_second_comet_like",
     {**NOISE, "solve_for": 0}),
    ("inner belt, noise weights, CMC2003, auto", "three_oppositions_shifted_third",
     {**NOISE, "solve_for": 2, "rejection": "cmc2003"}),
    ("inner belt, noise weights, adaptive, state", "three_oppositions_shifted_third", {**NOISE, "solve_for": 0}),
]


def main() -> None:
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    tmp = Path(tempfile.mkdtemp(prefix="moved_opposition_"))
    f = da.Files(tmp, da.erfa_earth_orientation(tmp / "earth.bpc", 61100.0, 1140),
                 ref.write_text_pck(tmp / "gm.tpc", sun_gm=da.SUN_GM_KM3_S2))
    requests = []
    for _, case, config in RUNS:
        epoch = json.loads((CASES / f"{case}_truth.json").read_text())["epoch_mjd_tdb"]
        requests.append({"op": "determine", "ades": (CASES / f"{case}.psv").read_text(), "radar": False,
                         "config": {**config, "output_mjd_tdb": epoch}})
    lines = [json.dumps(f.context())] + [json.dumps(r) for r in requests] * repeats
    answers = [json.loads(a) for a in ref.run_probe("determine_probe", lines, timeout=7200)[1:]]
    for k, (name, case, _) in enumerate(RUNS):
        outs = answers[k::len(RUNS)]
        seconds = [o["cpu_seconds"] for o in outs]
        first, last = json.loads((CASES / f"{case}_truth.json").read_text())["moved_rows"]
        out = outs[0]
        if "error" in out:
            print(f"{name}: error {out['error']}")
            continue
        kept = {i for i, r in enumerate(out["rows"]) if r["selected"]}
        moved = {i for i in kept if first <= i <= last}
        print(f"{name}: {statistics.median(seconds):.2f} s of processor time (range {min(seconds):.2f} to "
              f"{max(seconds):.2f}), {len(kept) - len(moved)} of 48 good rows and {len(moved)} moved kept")


if __name__ == "__main__":
    main()
