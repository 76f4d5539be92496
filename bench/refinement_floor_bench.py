"""What a pass's other bodies cost the automatic method: the long arc of
tests/test_impact_mixture.py (an Earth pass at 0.5 R after 548 days, whose
run also meets the Sun twice and the Moon at 66,000 km, both records of
probability 0), its mixture threshold lowered to 0.1 so that the Moon's
record (nonlinearity 0.29) opens its gate. The step through impacts_probe
with no body filter and with the Earth filter, in instructions (callgrind,
one thread): the records below the refinement floor cost nothing, so the two
calls are one cost.

Run from the repository root:
    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python bench/refinement_floor_bench.py
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import impact_scene as scene  # noqa: E402
import test_impact_mixture as mixture  # noqa: E402
from references import probe_path  # noqa: E402


class TempFactory:
    def __init__(self, root: Path):
        self.root = root

    def mktemp(self, name: str) -> Path:
        return Path(tempfile.mkdtemp(prefix=name, dir=self.root))


def instructions(request: str, work: Path) -> tuple[int, str]:
    out = work / "callgrind.out"
    run = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", str(probe_path("impacts_probe"))],
                         input=request + "\n", capture_output=True, text=True, check=True,
                         env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    collected = int(re.search(r"Collected : (\d+)", run.stderr).group(1))
    return collected, run.stdout.split("|")[1].split()[3]  # the re-propagations


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        enc, p = mixture.long_arc.__wrapped__(TempFactory(work))
        rows = {}
        for label, extra in (("no filter", "method=auto threshold=0.1 depth=3 n=3"),
                             ("Earth filter", "method=auto threshold=0.1 depth=3 n=3 filter=399")):
            request = enc.request("agm", enc.x0, f"cov={scene.vec(p.ravel())} {extra}")
            rows[label] = instructions(request, work)
            print(f"{label}: {rows[label][0]:,} instructions, {rows[label][1]} component runs", flush=True)
        print(f"ratio {rows['no filter'][0] / rows['Earth filter'][0]:.4f}")


if __name__ == "__main__":
    main()
