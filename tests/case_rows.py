"""Rows of the cases in tests/cases taken apart and put together again: a
case's rows read and written as ADES text, the rows it displaced or moved put
back from the offsets its truth records, and an opposition moved along great
circles, so that tests and benchmarks can make arcs of the cases' objects
with the cases' own noise."""

from __future__ import annotations

import json
import math
from datetime import datetime
from pathlib import Path

import numpy as np

CASES = Path(__file__).resolve().parent / "cases"
ARCSEC = math.pi / 180 / 3600


def read_rows(name: str) -> tuple[list[str], list[list[str]]]:
    """The header lines and the data rows (split on '|') of a case."""
    lines = (CASES / f"{name}.psv").read_text().splitlines()
    first = next(k for k, line in enumerate(lines) if line.startswith("provID|"))
    return lines[:first + 1], [line.split("|") for line in lines[first + 1:] if line]


def write_rows(header: list[str], rows: list[list[str]], angles: np.ndarray) -> str:
    out = list(header)
    for row, (ra, dec) in zip(rows, angles):
        row = list(row)
        row[4], row[5] = f"{math.degrees(ra) % 360.0:.9f}", f"{math.degrees(dec):+.9f}"
        out.append("|".join(row))
    return "\n".join(out) + "\n"


def angles_of(rows: list[list[str]]) -> np.ndarray:
    return np.radians(np.array([[float(r[4]), float(r[5])] for r in rows]))


def unit(ra: float, dec: float) -> np.ndarray:
    return np.array([math.cos(dec) * math.cos(ra), math.cos(dec) * math.sin(ra), math.sin(dec)])


def moved_along(ra: float, dec: float, angle: float, position_angle: float) -> tuple[float, float]:
    """The point `angle` (radians) from (ra, dec) along the great circle leaving
    it at `position_angle` (radians east of north)."""
    east = np.array([-math.sin(ra), math.cos(ra), 0.0])
    north = np.array([-math.sin(dec) * math.cos(ra), -math.sin(dec) * math.sin(ra), math.cos(dec)])
    d = math.sin(position_angle) * east + math.cos(position_angle) * north
    q = unit(ra, dec) * math.cos(angle) + d * math.sin(angle)
    return math.atan2(q[1], q[0]), math.asin(max(-1.0, min(1.0, q[2])))


def displaced(ra: float, dec: float, d_ra_cosdec: float, d_dec: float) -> tuple[float, float]:
    """A row displaced by small offsets (radians) in RA cos(Dec) and Dec."""
    return ra + d_ra_cosdec / math.cos(dec), dec + d_dec


def without_outliers(name: str) -> np.ndarray:
    """A case's angles with its displaced rows put back."""
    _, rows = read_rows(name)
    angles = angles_of(rows)
    for o in json.loads((CASES / f"{name}_truth.json").read_text()).get("outliers", []):
        ra, dec = angles[o["row"]]
        dec0 = dec - o["offset_dec_arcsec"] * ARCSEC
        angles[o["row"]] = (ra - o["offset_ra_cosdec_arcsec"] * ARCSEC / math.cos(dec0), dec0)
    return angles


def unmoved(name: str) -> np.ndarray:
    """A moved-opposition case's angles with the moved rows put back."""
    _, rows = read_rows(name)
    angles = angles_of(rows)
    truth = json.loads((CASES / f"{name}_truth.json").read_text())
    first, last = truth["moved_rows"]
    for i in range(first, last + 1):
        ra, dec = angles[i]
        if "moved_by_arcsec_ra_cosdec" in truth:
            angles[i] = (ra - truth["moved_by_arcsec_ra_cosdec"] * ARCSEC / math.cos(dec), dec)
            continue
        # The move's inverse by fixed point: p + (q - move(p)) until move(p) = q.
        angle, pa = math.radians(truth["moved_by_deg"]), math.radians(truth["moved_direction_deg_east_of_north"])
        p = np.array([ra, dec])
        for _ in range(50):
            m = np.array(moved_along(p[0], p[1], angle, pa))
            step = np.array([(ra - m[0] + math.pi) % (2 * math.pi) - math.pi, dec - m[1]])
            p = p + step
            if np.max(np.abs(step)) < 1e-15:
                break
        angles[i] = p
    return angles


def oppositions(rows: list[list[str]]) -> list[range]:
    """The rows of each opposition: runs of rows less than 100 days apart."""
    t = [datetime.fromisoformat(r[3].replace("Z", "+00:00")).timestamp() / 86400 for r in rows]
    starts = [0] + [k for k in range(1, len(t)) if t[k] - t[k - 1] > 100.0]
    return [range(a, b) for a, b in zip(starts, starts[1:] + [len(t)])]
