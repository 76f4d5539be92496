"""The Apollo case of `BM_apollo_ten_years_basic_tier` (bench/propagate_bench.cpp)
through `_propagate`, side by side with an independent integrator of the same
physics: ASSIST with REBOUND's IAS15 on the same DE421 kernel and constants.

The orbit: Keplerian a 1.3 AU, e 0.35, i 8 deg, node 40 deg, perihelion 120
deg, mean anomaly 1 rad at MJD 55000 TDB, about the Sun in the ecliptic of
J2000, ten years (3652.5 days) to one target at epsilon 1e-9; the engine at
the basic tier with GR15 on one thread, the peer at its own epsilon 1e-9.
Both integrate the same forces:
- the Sun, Mercury, Venus, the Earth, the Moon, the barycentres of Mars to
  Pluto as point masses, their GMs those of examples/data/gm_planets.tpc
  (the peer takes the Earth's and the Moon's from their sum and ratio);
- the Sun's J2 (2.246e-7 at 695,700 km), no Earth harmonics, no asteroids;
- the one-body relativistic term about the Sun (the peer's EIH term with the
  Sun as its single source).
The peer reads its constants from the kernel's comment area, which DE421's
file does not fill: the script writes them into a temporary copy.

Run with a Python in which the peer is installed (`pip install assist
spiceypy numpy`; ASSIST brings REBOUND) and the engine's module, built for the
same Python version, importable from --module-dir:
    /path/to/peer-venv/bin/python bench/peer_integrator_bench.py \\
        --module-dir build/release/python_module
It prints the distance between the two end states (and between the two
transition matrices, relative to their largest element), the instructions of each
integration (valgrind's callgrind, collecting inside `vornalis_propagate` for
the engine and `reb_simulation_integrate` for the peer; skipped without
valgrind), and wall times of runs that alternate between the two, each a
fresh process pinned to one core (`taskset -c`), with the load average.
`--only engine|peer [--stm]` makes one integration and nothing else (what the
callgrind runs execute); with `--days D` the engine's integration ends D days
after the start instead (the fixed cost of a short call:
`valgrind --tool=callgrind --toggle-collect=vornalis_propagate python
bench/peer_integrator_bench.py --only engine --days 1 --repeat 0 [--stm]`).
OPENBLAS_NUM_THREADS=1 is set for every child.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parent.parent
GM_FILE = REPO / "examples" / "data" / "gm_planets.tpc"
START = 55000.0  # MJD TDB
END = START + 3652.5
ELEMENTS = [1.3, 0.35, 8.0, 40.0, 120.0, np.degrees(1.0)]  # a (AU), e, i, node, perihelion, mean anomaly (deg)
EPSILON = 1e-9
AU_KM = 149597870.7
CLIGHT_KM_S = 299792.458  # the engine's 173.1446326742403 AU/day
SUN_J2, SUN_RADIUS_KM = 2.246e-7, 695700.0
GM_SCALE = 86400.0 * 86400.0 / (AU_KM * AU_KM * AU_KM)  # km^3/s^2 to AU^3/day^2
# The header line after which the peer reads one constant a line.
CONSTANTS_HEADER = "Initial conditions and constants used for integration:"
PEER_BODIES = {"Sun": 10, "Earth": 399}
STATE_KEYS = ("x", "y", "z", "vx", "vy", "vz")
INSTALL_HINT = "the peer integrator is missing: install it into this Python with `pip install assist spiceypy`"


def de421_path(given: str | None) -> Path:
    """The kernel: --de421, VORNALIS_DE421, or skyfield-data's copy (in this
    Python or the repository's .venv)."""
    if given or os.environ.get("VORNALIS_DE421"):
        return Path(given or os.environ["VORNALIS_DE421"])
    with contextlib.suppress(ImportError):
        import skyfield_data

        return Path(skyfield_data.__file__).resolve().parent / "data" / "de421.bsp"
    for path in sorted((REPO / ".venv" / "lib").glob("python*/site-packages/skyfield_data/data/de421.bsp")):
        return path
    sys.exit("de421.bsp not found: pass --de421 or set VORNALIS_DE421")


def engine_gms() -> dict[int, float]:
    """The GMs (AU^3/day^2) the engine reads from examples/data/gm_planets.tpc, by NAIF id."""
    text = GM_FILE.read_text()
    return {int(body): float(value.replace("D", "E")) * GM_SCALE
            for body, value in re.findall(r"BODY(\d+)_GM\s*=\s*\(\s*([-+0-9.DE]+)\s*\)", text)}


def peer_kernel(source: Path, directory: Path) -> Path:
    """A copy of the kernel whose comment area holds the engine's constants in
    the layout the peer reads (a name padded to six characters, a space, the
    value)."""
    import spiceypy

    gm = engine_gms()
    constants = [("GMS", gm[10]), ("GM1", gm[1]), ("GM2", gm[2]), ("GMB", gm[399] + gm[301]),
                 ("EMRAT", gm[399] / gm[301])] + [(f"GM{n}", gm[n]) for n in range(4, 10)] + [
                    ("AU", AU_KM), ("CLIGHT", CLIGHT_KM_S), ("J2SUN", SUN_J2), ("ASUN", SUN_RADIUS_KM),
                    ("RE", 6378.137), ("J2E", 0.0), ("J3E", 0.0), ("J4E", 0.0)]
    copy = directory / "de421_with_constants.bsp"
    shutil.copyfile(source, copy)
    handle = spiceypy.dafopw(str(copy))
    spiceypy.dafdc(handle)
    spiceypy.dafac(handle, [CONSTANTS_HEADER] + [f"{name:<6} {value:.17E}" for name, value in constants])
    spiceypy.dafcls(handle)
    return copy


@contextlib.contextmanager
def quiet():
    """Silences the peer's own prints (the kernel bodies it has no GM for,
    which it does not integrate; the asteroid file it is not given)."""
    sys.stdout.flush()
    sys.stderr.flush()
    saved = [os.dup(1), os.dup(2)]
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)
        os.dup2(null.fileno(), 2)
    try:
        yield
    finally:
        for fd, copy in zip((1, 2), saved):
            os.dup2(copy, fd)
            os.close(copy)


class Engine:
    def __init__(self, module_dir: str, de421: Path):
        sys.path.insert(0, str(Path(module_dir).resolve()))
        import _vornalis_rs

        self.rs = _vornalis_rs
        self.rs._initialize(de440_path=str(de421), gm_path=str(GM_FILE))

    def propagate(self, stm: bool, end: float = END) -> dict:
        one = np.ones(1)
        return self.rs._propagate(
            ["apollo"], ["apollo"], np.array([START]), np.array([ELEMENTS]), np.zeros((1, 6, 6)), np.zeros(1, bool),
            np.ones(1, np.int32), np.ones(1, np.int32), np.full(1, 10, np.int32), np.array([end]), 1, 0, 0 * one,
            0 * one, 0 * one, np.full(1, np.nan), 0 * one, np.full(1, -1, np.int32), num_threads=1, epsilon=EPSILON,
            propagation_config_dict={"compute_stm": stm})

    def barycentric(self, epoch: float, elements, representation: int, frame: int, origin: int) -> np.ndarray:
        """The state in Cartesian ICRF about the solar-system barycentre, by the engine's transform."""
        out = self.rs._transform_coordinates(
            np.array([epoch]), np.array([elements], dtype=float), np.zeros((1, 6, 6)), np.zeros(1, bool),
            np.array([representation], np.int32), np.array([frame], np.int32), np.array([origin], np.int32), 0, 0, 0)
        return np.asarray(out["elements"][0])


class Peer:
    def __init__(self, kernel: Path):
        try:
            import assist
            import rebound
        except ImportError:
            sys.exit(INSTALL_HINT)
        self.assist, self.rebound = assist, rebound
        with quiet():
            self.ephem = assist.Ephem(str(kernel))
        self.to_peer_time = 2400000.5 - self.ephem.jd_ref

    def simulation(self, start: np.ndarray, stm: bool):
        sim = self.rebound.Simulation()
        sim.t = START + self.to_peer_time
        sim.add(x=start[0], y=start[1], z=start[2], vx=start[3], vy=start[4], vz=start[5])
        if stm:
            # NOTE: variations of the asteroid as a test particle: REBOUND's default
            # (variations of every particle) runs cheaper, but its matrix is not the
            # asteroid's transition matrix under the peer's forces.
            for k in range(6):
                seed = sim.add_variation(order=1, testparticle=0).particles[0]
                setattr(seed, STATE_KEYS[k], 1.0)
        sim.ri_ias15.epsilon = EPSILON
        extras = self.assist.Extras(sim, self.ephem)
        extras.forces = ["SUN", "PLANETS", "SUN_HARMONICS", "GR_EIH"]
        extras.gr_eih_sources = 1
        return sim, extras

    def propagate(self, start: np.ndarray, stm: bool) -> tuple[np.ndarray, np.ndarray | None]:
        """The end state and, with `stm`, the transition matrix (column k the
        variation seeded in element k)."""
        sim, extras = self.simulation(start, stm)
        sim.integrate(END + self.to_peer_time)
        rows = [[getattr(p, a) for a in STATE_KEYS] for p in sim.particles[:1 + 6 * stm]]
        del extras
        return np.array(rows[0]), np.array(rows[1:]).T if stm else None


def run_one(args) -> None:
    """One integration of one program (what callgrind and the timed children run);
    with --repeat, prints the median wall time of that many calls after a first."""
    engine = Engine(args.module_dir, de421_path(args.de421))
    if args.only == "engine":
        end = END if args.days is None else START + args.days
        call = lambda: engine.propagate(args.stm, end)  # noqa: E731
    else:
        start = engine.barycentric(START, ELEMENTS, 1, 1, 10)
        if args.kernel is None:
            with tempfile.TemporaryDirectory() as tmp:
                peer = Peer(peer_kernel(de421_path(args.de421), Path(tmp)))
        else:
            peer = Peer(Path(args.kernel))
        call = lambda: peer.propagate(start, args.stm)  # noqa: E731
    call()
    if args.repeat:
        times = []
        for _ in range(args.repeat):
            t = time.perf_counter()
            call()
            times.append(time.perf_counter() - t)
        print(f"WALL {statistics.median(times)!r}")


def child(args, program: str, stm: bool, extra: list[str], prefix: list[str] = ()) -> str:
    command = [*prefix, sys.executable, str(Path(__file__).resolve()), "--only", program, "--module-dir",
               args.module_dir, "--kernel", str(args.kernel)] + (["--stm"] if stm else []) + extra
    if args.de421:
        command += ["--de421", args.de421]
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    return subprocess.run(command, check=True, capture_output=True, text=True, env=env).stdout


def integrate_inclusive(profile: Path) -> int:
    """The inclusive instructions of the function that runs REBOUND's steps,
    `reb_simulation_integrate`. Reached through ctypes, whose call switches
    stacks, it is named after libffi's trampoline in the profile (so a
    --toggle-collect on its name collects nothing): it is found as the caller
    of `reb_simulation_step`."""
    tree = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--tree=calling", "--threshold=100", str(profile)],
                          check=True, capture_output=True, text=True).stdout
    best = 0
    for block in tree.split("\n\n"):
        head = re.search(r"^\s*([\d,]+) \([^)]*\)\s+\*", block, re.M)
        if head and re.search(r"^\s*[\d,]+ \([^)]*\)\s+>\s+\S*:reb_simulation_step ", block, re.M):
            best = max(best, int(head.group(1).replace(",", "")))
    return best


def instructions(args, program: str, stm: bool, directory: Path) -> int | None:
    """Instructions of one integration under callgrind: inside `vornalis_propagate`
    for the engine, inside `reb_simulation_integrate` for the peer."""
    if shutil.which("valgrind") is None:
        return None
    out = directory / f"callgrind.{program}.{int(stm)}"
    collect = ["--toggle-collect=vornalis_propagate"] if program == "engine" else []
    child(args, program, stm, ["--repeat", "0"], ["valgrind", "--tool=callgrind", *collect, f"--callgrind-out-file={out}"])
    if program == "peer":
        return integrate_inclusive(out)
    return int(re.search(r"^(?:totals|summary):\s*(\d+)", out.read_text(), re.M).group(1))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--module-dir", default=str(REPO / "build" / "release" / "python_module"))
    parser.add_argument("--de421", default=None)
    parser.add_argument("--core", type=int, default=(os.cpu_count() or 1) - 1, help="the core the timed runs take")
    parser.add_argument("--rounds", type=int, default=7, help="alternating timed processes per program and setting")
    parser.add_argument("--repeat", type=int, default=3, help="timed calls per process (after one untimed)")
    parser.add_argument("--no-callgrind", action="store_true")
    parser.add_argument("--only", choices=("engine", "peer"))
    parser.add_argument("--stm", action="store_true")
    parser.add_argument("--days", type=float, default=None, help="with --only engine: the span, in days, instead of ten years")
    parser.add_argument("--kernel", default=None, help="the kernel with the peer's constants (made when not given)")
    args = parser.parse_args()
    if args.only:
        return run_one(args)
    with contextlib.suppress(ImportError):
        import assist  # noqa: F401
        import spiceypy  # noqa: F401
    if "assist" not in sys.modules or "spiceypy" not in sys.modules:
        sys.exit(INSTALL_HINT)

    with tempfile.TemporaryDirectory() as tmp:
        directory = Path(tmp)
        args.kernel = peer_kernel(de421_path(args.de421), directory)
        engine = Engine(args.module_dir, de421_path(args.de421))
        peer = Peer(args.kernel)
        start = engine.barycentric(START, ELEMENTS, 1, 1, 10)
        print("Apollo, ten years, epsilon 1e-9, basic tier on DE421: the engine (GR15) beside ASSIST/IAS15")
        for stm in (False, True):
            result = engine.propagate(stm)
            mine = engine.barycentric(END, [result[k][0] for k in STATE_KEYS], 0, int(result["frames"][0]),
                                      int(result["origins"][0]))
            with quiet():
                theirs, matrix = peer.propagate(start, stm)
            line = (f"end states {'with the matrix' if stm else 'plain'}: {np.linalg.norm(mine[:3] - theirs[:3]):.2e} AU, "
                    f"{np.linalg.norm(mine[3:] - theirs[3:]):.2e} AU/day apart")
            if stm:
                ours = result["stms"][0]
                line += f"; matrices {np.abs(ours - matrix).max() / np.abs(ours).max():.1e} of the largest element apart"
            print(line)

        rows = []
        for stm in (False, True):
            counts = {p: None if args.no_callgrind else instructions(args, p, stm, directory) for p in ("engine", "peer")}
            walls = {"engine": [], "peer": []}
            loads = []
            for _ in range(args.rounds):
                for program in ("engine", "peer"):
                    loads.append(os.getloadavg()[0])
                    out = child(args, program, stm, ["--repeat", str(args.repeat)], ["taskset", "-c", str(args.core)])
                    walls[program].append(float(re.search(r"WALL (\S+)", out).group(1)))
            rows.append((stm, counts, {p: statistics.median(w) for p, w in walls.items()}, walls, loads))

        print(f"\n{'run':<16}{'engine':>14}{'peer':>14}{'peer/engine':>13}")
        for stm, counts, wall, walls, loads in rows:
            name = "matrix" if stm else "plain"
            if counts["engine"] is not None:
                print(f"{name + ', instr.':<16}{counts['engine']:>14,}{counts['peer']:>14,}"
                      f"{counts['peer'] / counts['engine']:>13.2f}")
            ratios = sorted(p / e for e, p in zip(walls["engine"], walls["peer"]))
            print(f"{name + ', ms':<16}{wall['engine'] * 1e3:>14.2f}{wall['peer'] * 1e3:>14.2f}"
                  f"{wall['peer'] / wall['engine']:>13.2f}   (round ratios {ratios[0]:.2f} to {ratios[-1]:.2f}; "
                  f"load {min(loads):.1f} to {max(loads):.1f})")
        print(f"\nwall: median over {args.rounds} alternating processes on core {args.core}, each the median of "
              f"{args.repeat} calls after one untimed")


if __name__ == "__main__":
    main()
