"""Request and answer text of the numerical probes (numerics_probe, covariance_map_probe)."""

from __future__ import annotations

import numpy as np

from references import run_probe


def fmt(*arrays) -> str:
    """Entries of the arrays, row-major, as round-trip decimal text."""
    return " ".join(repr(float(v)) for a in arrays for v in np.ravel(np.asarray(a, dtype=float)))


def ask(probe: str, requests: list[str]) -> list[np.ndarray | None]:
    """One answer per request: its numbers, or None for "none"."""
    answers = []
    for line in run_probe(probe, requests):
        if line.startswith("error"):
            raise RuntimeError(f"{probe}: {line}")
        answers.append(None if line == "none" else np.array([float(t) for t in line.split()]))
    return answers
