"""`_read_ades` on 10^5 optical PSV rows: rows per second through the module
beside `vornalis_read_ades` alone through ctypes (the engine's reading and
its C records, released at once), so that the share of the dictionaries shows.

Run from the repository root after a Release build:
    VORNALIS_BUILD_DIR=$PWD/build/release .venv/bin/python bench/read_ades_bench.py
"""

from __future__ import annotations

import ctypes
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import vornalis_ctypes as vc  # noqa: E402
import vornalis_module  # noqa: E402
from references import de421_path, write_text_pck  # noqa: E402

N_ROWS = 100_000


def psv_text(n: int) -> str:
    lines = ["# version=2022", "# observatory", "! mpcCode F51",
             "permID |provID   |mode|stn |obsTime                 |ra          |dec         |rmsRA|rmsDec|astCat|"
             "mag  |band"]
    for i in range(n):
        lines.append(f"{i + 1:6d} |2024 AB{i % 100:<2d}|CCD |F51 |2024-01-{1 + i % 28:02d}T{i % 24:02d}:{i % 60:02d}:"
                     f"{i * 7 % 60:02d}.{i % 1000:03d}Z|{i * 0.0037 + 0.5:11.7f} |{i % 170 - 84.377:+11.7f} |0.10 "
                     f"|0.12  |Gaia3 |{18.0 + i % 400 * 0.01:5.2f}|w")
    return "\n".join(lines) + "\n"


def best_of(f, repeat=5):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def main() -> None:
    rs = vornalis_module.load()
    lib = vc.load()
    gm = write_text_pck(Path("/tmp") / "vornalis_bench_gm.tpc")
    rs._initialize(de440_path=str(de421_path()), gm_path=str(gm))
    text = psv_text(N_ROWS)
    content = text.encode()

    def engine_alone():
        optical = ctypes.POINTER(vc.VornalisObservation)()
        radar = ctypes.POINTER(vc.VornalisRadarObservation)()
        n_optical, n_radar = ctypes.c_size_t(), ctypes.c_size_t()
        assert lib.vornalis_read_ades(content, ctypes.byref(optical), ctypes.byref(n_optical), ctypes.byref(radar),
                                      ctypes.byref(n_radar)) == vc.OK
        assert n_optical.value == N_ROWS
        lib.vornalis_observations_free(optical, n_optical.value)
        lib.vornalis_radar_observations_free(radar, n_radar.value)

    def module():
        assert len(rs._read_ades(text)["stn"]) == N_ROWS

    engine = best_of(engine_alone)
    through_module = best_of(module)
    print(f"vornalis_read_ades (ctypes) {N_ROWS / engine:12.0f} rows/s")
    print(f"_read_ades                  {N_ROWS / through_module:12.0f} rows/s")
    print(f"module / engine time        {through_module / engine:12.2f}  (the dictionaries add "
          f"{(through_module - engine) / engine:.2f} of the engine's own time)")


if __name__ == "__main__":
    main()
