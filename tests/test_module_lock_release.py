"""The module functions that release the interpreter lock around engine work
that can run long: inside each call another Python thread keeps running
(`assert_other_threads_run_during`). Each call's arguments are made
beforehand, so that inside it only the module runs.

Checked beside their own fixtures: `_propagate` (test_module_propagate),
`_compute_b_planes` (test_module_impacts), `_generate_ephemeris`
(test_module_ephemeris), `_get_states` and `_transform_coordinates`
(test_module_states), `_determine` (test_od_module) and `Session.refine`
(test_session_module); the service queries, held up by a proxy that answers
late (test_module_horizons, test_module_sbdb, test_module_astrometry_queries).
`_download_data` releases the lock too but only names a folder."""

from __future__ import annotations

from functools import partial

import numpy as np
import pytest

from od_module_child import write_scene
from test_module_files import FORMATS, interrupted_inputs
from test_module_impacts import END, arrays, scene  # noqa: F401 (a fixture)
from vornalis_module import assert_other_threads_run_during, run_child

# Enough rows that a file call lasts some milliseconds, the time the check
# needs inside each call.
ROWS = 20_000
FILE_FUNCTIONS = [f"_read_orbits_{fmt}" for fmt in FORMATS] + [name for name, _ in interrupted_inputs(1).values()]


def file_calls(rs, directory) -> dict:
    """Each orbit reader on a file of `ROWS` orbits, each writer on `ROWS` rows."""
    calls = {}
    for target, (name, given) in interrupted_inputs(ROWS).items():
        calls[name] = partial(getattr(rs, name), str(directory / target), given)
        if name.startswith("_write_orbits_"):
            read = name.replace("_write_", "_read_")
            source = str(directory / f"read_{target}")
            getattr(rs, name)(source, given)
            calls[read] = partial(getattr(rs, read), source)
    return calls


@pytest.fixture(scope="module")
def files(rs, tmp_path_factory) -> dict:
    return file_calls(rs, tmp_path_factory.mktemp("lock_files"))


@pytest.mark.parametrize("name", FILE_FUNCTIONS)
def test_file_functions(files, name):
    assert_other_threads_run_during(files[name])


def test_impact_probabilities(rs, scene):  # noqa: F811 (the fixture)
    columns = arrays(scene)
    assert_other_threads_run_during(
        lambda: rs._compute_impact_probabilities(end_mjd_tdb=END, method_tags=[0, 1], **columns), seconds=0.0)


def test_observers(rs):
    codes, epochs = ["F51", "X05", "500", "I41"], np.linspace(60312.0, 60315.0, 20_000)
    assert_other_threads_run_during(lambda: rs._get_observers(codes, epochs))


@pytest.fixture(scope="module")
def fit_scene(tmp_path_factory):
    return write_scene(tmp_path_factory.mktemp("lock_fits"), 30, {"2299991": 13})


@pytest.mark.parametrize("name", ["_refine_single", "_evaluate_single"])
def test_single_orbit_fits(fit_scene, name):
    """In a child whose engine context reads the scene's orientation kernel
    (as test_od_module's). The observations come as an ADES text, read with
    the lock held: the columns of a dict are converted with it released, at
    the start of the call, where the check would see that release too."""
    out = run_child(f"""
        import numpy as np
        from od_module_child import open_scene, orbit_dict
        from vornalis_module import assert_other_threads_run_during

        scene, rs, lib, context, obs = open_scene({str(fit_scene)!r})
        orbit = orbit_dict(scene["truth"], np.diag([1e-8] * 3 + [1e-12] * 3), 1, 0, scene["t0"])
        call, config = rs.{name}, {{"num_threads": 1}}
        ades = {{"ades": scene["ades"]}}
        assert_other_threads_run_during(lambda: call(orbit, ades, config))
    """, timeout=600)
    print(out)


def test_initialize(tmp_path):
    """The context is built once per process, so each round of the check is a
    child of its own (up to five, as the helper's rounds), on a placed data
    directory: the build reads the kernels and downloads nothing."""
    from test_c_interface import placed_data_directory

    data = placed_data_directory(tmp_path / "data", None)
    code = f"""
        import os
        os.environ["XDG_CACHE_HOME"] = {str(tmp_path / "cache")!r}
        import _vornalis_rs as rs
        from vornalis_module import counter_share_while
        share, elapsed, _ = counter_share_while(lambda: rs._initialize(data_dir={str(data)!r}), 0.0)
        print(share, elapsed)
    """
    for _ in range(5):
        share, elapsed = map(float, run_child(code).split())
        print(f"another thread counted at {share:.2f} of its own rate during a build of {elapsed:.4f} s")
        if share > 0.02:
            return
    raise AssertionError((share, elapsed))
