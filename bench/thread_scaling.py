"""Speed-up of the batches on n threads against one, measured so that a
shared or noisy machine cannot fake it either way.

On a virtual machine the one-thread time of the same program varies between
processes by up to a factor of two (memory latency set by whoever else uses
the host), while the n-thread time stays put. So each round runs, back to
back: the one-thread benchmark, the n-thread benchmark, and n copies of the
one-thread benchmark at once. The last is what the machine gives n
independent programs with nothing shared: the batch cannot beat
`n * t1 / t_copies`, and a batch that reaches it loses nothing to its own
threading. Medians over the rounds.

    python3 bench/thread_scaling.py [build/release/bench] [--rounds 5] [--threads 8]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

# (program, benchmark name with {t} for the thread count)
BATCHES = [
    ("batch_scaling_bench", "BM_batch_of_64_two_years/{t}/real_time"),
    ("monte_carlo_bench", "BM_monte_carlo_16_orbits/{t}/real_time"),
    ("monte_carlo_bench", "BM_monte_carlo_one_orbit/{t}/1000/real_time"),
    ("monte_carlo_bench", "BM_monte_carlo_one_orbit/{t}/10000/real_time"),
    ("ephemeris_generation_bench", "BM_batch_64_orbits_2000_epochs/{t}/real_time"),
]


def run(program: Path, name: str) -> float:
    """Wall milliseconds of one benchmark (its mean over the iterations)."""
    out = subprocess.run([str(program), f"--benchmark_filter=^{name}$", "--benchmark_format=json"],
                         capture_output=True, text=True, check=True).stdout
    found = [b for b in json.loads(out)["benchmarks"] if b["name"] == name]
    if not found or "error_message" in found[0]:
        raise SystemExit(f"{program.name} {name}: {found[0].get('error_message') if found else 'not run'}")
    return float(found[0]["real_time"])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("bench_dir", nargs="?", default="build/release/bench")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--threads", type=int, default=8)
    args = parser.parse_args()
    n = args.threads
    print(f"nproc {os.cpu_count()}, load before {os.getloadavg()[0]:.2f}, {args.rounds} rounds, {n} threads")
    print(f"{'batch':58} {'t1 ms':>8} {'tn ms':>8} {'t1/tn':>6} {'copies':>7} {'bound':>6} {'of bound':>8}")
    for program, pattern in BATCHES:
        path = Path(args.bench_dir) / program
        one, many = pattern.format(t=1), pattern.format(t=n)
        t1, tn, copies = [], [], []
        for _ in range(args.rounds):
            t1.append(run(path, one))
            tn.append(run(path, many))
            with ThreadPoolExecutor(n) as pool:
                copies.append(statistics.median(pool.map(lambda _: run(path, one), range(n))))
        speedup = statistics.median(a / b for a, b in zip(t1, tn))
        bound = statistics.median(n * a / c for a, c in zip(t1, copies))
        share = statistics.median(c / (n * b) for b, c in zip(tn, copies))
        print(f"{pattern.format(t='n'):58} {statistics.median(t1):8.1f} {statistics.median(tn):8.1f} "
              f"{speedup:6.2f} {statistics.median(copies):7.1f} {bound:6.2f} {share:8.2f}")
    print(f"load after {os.getloadavg()[0]:.2f}")
    print("t1/tn: median of the rounds' ratios; copies: one-thread time of each of n copies run at once;\n"
          "bound: n * t1 / copies, what n independent programs get; of bound: copies / (n * tn), 1 = no loss.")


if __name__ == "__main__":
    main()
