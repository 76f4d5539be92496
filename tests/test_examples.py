"""The README's examples, run as a user runs them: the main job's Apophis
propagation from Python, and the programs over the C interface and the module
checked against CSPICE with the same DE421 kernel."""

from __future__ import annotations

import subprocess

import numpy as np
import pytest

from references import REPO, build_dir, de421_path

KM_PER_AU = 149597870.7
SECONDS_PER_DAY = 86400.0
NAIF = {"Sun": 10, "Mercury": 199, "Venus": 299, "Earth": 399, "Moon": 301, "Mars": 4, "Jupiter": 5, "Saturn": 6,
        "Uranus": 7, "Neptune": 8}


def run_example(*args: str) -> subprocess.CompletedProcess:
    exe = build_dir() / "examples" / "solar_system_states"
    if not exe.exists():
        pytest.fail(f"{exe} is not built")
    return subprocess.run([str(exe), str(de421_path()), str(REPO / "examples" / "data" / "gm_planets.tpc"), *args],
                          capture_output=True, text=True, timeout=60)


def test_solar_system_table_matches_cspice():
    """Printed with 12 decimals: within half a unit of the last digit (5e-13),
    plus the engine's rounding and the epoch read back from its 12 printed
    decimals (below 1e-13 AU together)."""
    import spiceypy as sp

    out = run_example("2024-06-01T00:00:00Z")
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].startswith("Barycentric ICRF states at 2024-06-01T00:00:00Z UTC (MJD 60462.00080")
    rows = {line.split()[0]: np.array([float(x) for x in line.split()[1:]]) for line in lines[3:13]}
    assert list(rows) == list(NAIF)
    mjd_tdb = float(lines[0].split("MJD ")[1].split()[0])
    et = (mjd_tdb - 51544.5) * SECONDS_PER_DAY
    sp.furnsh(str(de421_path()))
    try:
        for name, row in rows.items():
            state, _ = sp.spkezr(str(NAIF[name]), et, "J2000", "NONE", "0")
            want = np.array(state) / KM_PER_AU
            want[3:] *= SECONDS_PER_DAY
            assert np.max(np.abs(row - want)) <= 6e-13, name
    finally:
        sp.unload(str(de421_path()))


def test_defaults_to_now_and_reports_failures():
    out = run_example()
    assert out.returncode == 0, out.stderr
    assert len(out.stdout.splitlines()) == 15
    bad = run_example("2024-06-01 00:00")
    assert bad.returncode == 1 and bad.stdout == ""
    assert bad.stderr == ("solar_system_states: epoch: ISO parse failed: cannot parse time: missing 'T' separator in "
                          "'2024-06-01 00:00'\n")


def test_python_example_prints_the_earth_state():
    """The Python example, run as a user runs it, against CSPICE."""
    import os
    import sys

    import spiceypy as sp

    from vornalis_module import module_dir

    env = dict(os.environ, PYTHONPATH=str(module_dir()))
    out = subprocess.run([sys.executable, "examples/from_python.py", str(de421_path())], capture_output=True,
                         text=True, timeout=60, cwd=REPO, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("{'epoch': array([60310.]), 'x': array([")
    sp.furnsh(str(de421_path()))
    try:
        ref, _ = sp.spkezr("EARTH", (60310.0 - 51544.5) * SECONDS_PER_DAY, "J2000", "NONE", "SUN")
    finally:
        sp.kclear()
    x = float(out.stdout.split("'x': array([")[1].split("]")[0])
    assert abs(x - ref[0] / KM_PER_AU) < 1e-8  # printed with numpy's 8 significant digits


def test_python_propagation_example_finds_the_apophis_encounter():
    """The Apophis example, run as a user runs it: the closest approach of
    2029-04-13 against JPL's published one (38,012 km from the Earth's
    centre at 21:46 TDB, rounded to the minute)."""
    import os
    import re
    import sys

    import vornalis_module

    env = dict(os.environ, PYTHONPATH=str(vornalis_module.module_dir()))
    out = subprocess.run([sys.executable, "examples/propagate.py", str(de421_path())], capture_output=True,
                         text=True, timeout=120, cwd=REPO, env=env)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "(99942) Apophis, first-order propagation from 2029-01-02T00:50:41.12432152Z UTC"
    found = re.fullmatch(r"Closest approach to the Earth: (\S+) UTC, ([\d,.]+) \+/- ([\d.]+) km from the Earth's "
                         r"centre, ([\d.]+) km/s", lines[1])
    assert found, lines[1]
    rs = vornalis_module.load()
    tdb = rs._iso_to_mjd([found[1]], "tdb")[0]
    jpl = rs._iso_to_mjd(["2029-04-13T21:46:00Z"], "utc")[0]  # 21:46 read as a TDB clock
    # Within JPL's rounding to the minute; measured 12.7 s.
    assert abs(tdb - jpl) * SECONDS_PER_DAY <= 30.0
    # The basic tier (point masses, no Earth oblateness, no asteroid
    # perturbers) against JPL's full model: measured 0.5 km.
    assert abs(float(found[2].replace(",", "")) - 38012.0) <= 5.0
    assert 1.0 < float(found[3]) < 20.0  # a first-order 1-sigma of kilometres from a 1.5 km start
    assert abs(float(found[4]) - 7.42) < 0.01
    rows = lines[4:]
    assert [r.split()[0] for r in rows] == ["2029-03-01T00:00:00Z", "2029-04-13T00:00:00Z", "2029-04-14T00:00:00Z",
                                            "2030-01-01T00:00:00Z"]
