"""Peak memory of the sigma-point expansion with dense output at the default
cadence (five minutes), against the span and the number of samples.

One orbit through an Earth pass 4e-4 AU out at 5e-3 AU/day (tests/
test_propagation.py's pass), started 30 days before it with a position sigma
of about 1e-5 AU, propagated over spans of 10 to 287 days (the pass lies in
every span but the first) through `propagation_probe`, each run in a process
of its own: sigma points with N = 4, 8 and 16 samples per plane (15 N sample
orbits) with dense output, and the first-order run with dense output, whose
retained output the expansion keeps for the nominal. The peak is the probe
process's resident high-water mark (`ru_maxrss`), of which about 40 MiB is the
kernels and the program. Prints the median of `runs` processes per case and
the machine's load average before and after.

    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python bench/sigma_points_memory_bench.py [runs]
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from first_order_probe import request  # noqa: E402
from references import DE421_GM_SUN, de421_path, probe_path, write_text_pck  # noqa: E402
from test_propagation import ENCOUNTER, earth_pass_start  # noqa: E402
from test_sigma_points import covariance  # noqa: E402

SPANS = [10.0, 40.0, 100.0, 287.0]
CASES = [("first order", "method=0 dense=1"), ("sigma N=4", "method=3 sigma=1.0,4 dense=1"),
         ("sigma N=8", "method=3 sigma=1.0,8 dense=1"), ("sigma N=16", "method=3 sigma=1.0,16 dense=1")]

CHILD = """
import resource, subprocess, sys
out = subprocess.run([sys.argv[1]], input=sys.stdin.read(), capture_output=True, text=True, check=True)
assert not out.stdout.startswith("error"), out.stdout
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
"""


def peak_mib(line: str) -> float:
    done = subprocess.run([sys.executable, "-c", CHILD, str(probe_path("propagation_probe"))], input=line + "\n",
                          capture_output=True, text=True, timeout=3600, check=True)
    return int(done.stdout) / 1024.0


def main() -> None:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    print(f"load average before: {os.getloadavg()}")
    with tempfile.TemporaryDirectory() as folder:
        files = f"spk={de421_path()} tpc={write_text_pck(Path(folder) / 'gm.tpc', sun_gm=DE421_GM_SUN)}"
        t0 = ENCOUNTER - 30.0
        orbit = {"id": "A", "state": earth_pass_start(files), "mjd": t0, "cov": covariance(1, 1e-5)}
        print("peak resident memory (MiB), median of", runs, "runs")
        print(f"{'span (days)':>12}" + "".join(f"{name:>14}" for name, _ in CASES))
        for span in SPANS:
            cells = []
            for _, extra in CASES:
                line = request(files, [orbit], [t0 + span], extra)
                cells.append(statistics.median(peak_mib(line) for _ in range(runs)))
            print(f"{span:12.0f}" + "".join(f"{c:14.1f}" for c in cells))
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
