"""The module's orbit-determination calls, `_determine`, `_refine_single` and
`_evaluate_single`, against the C exports through ctypes on the same
synthetic astrometry and the same data directory: every key of the module's
dict equals the field of the C record it comes from, NaN bits included. The
calls run in a child interpreter whose engine context reads the scene's own
orientation kernel (the shared module context covers ten days only)."""

from __future__ import annotations

import ctypes
import json
import math
import textwrap

import numpy as np
import pytest

import fit_astrometry as fa
import vornalis_ctypes as vc
from test_c_interface import Files, placed_data_directory
from vornalis_module import run_child

N_OBS = 30
SIGMA = 0.5
TIER = 1


@pytest.fixture(scope="module")
def scene(tmp_path_factory) -> dict:
    """Noisy main-belt astrometry over a year and a placed data directory with
    the scene's orientation and GM kernels, written for the child."""
    root = tmp_path_factory.mktemp("od_module")
    f = fa.files(root)
    t = fa.epochs(N_OBS, seed=5)
    obs = fa.observers(f, t)
    truth = fa.astrometry(fa.truth_spk(f, "main_belt", obs, TIER), "main_belt", obs)
    noisy = fa.perturbed(truth, SIGMA, seed=13)
    d = placed_data_directory(root / "data", Files(root))
    for name in ("earth_latest_high_prec.bpc", "gm_de440.tpc"):
        (d / name).unlink()
    (d / "earth_latest_high_prec.bpc").symlink_to(f["bpc"])
    (d / "gm_de440.tpc").symlink_to(f["gm"])
    lib = vc.load()
    rows = []
    for k, (o, (ra, dec)) in enumerate(zip(obs, noisy)):
        buffer = ctypes.create_string_buffer(64)
        assert lib.vornalis_mjd_to_iso(vc.TIME_SCALE_TDB, buffer, 64, o["mjd"]) == vc.OK
        rows.append(dict(perm_id="2299991", obs_id=f"o{k}", code=o["code"], obs_time=buffer.value.decode(),
                         ra=math.degrees(ra), dec=math.degrees(dec), sigma=SIGMA))
    spec = root / "scene.json"
    spec.write_text(json.dumps(dict(rows=rows, data=str(d), cache=str(root / "cache"), t0=fa.T0,
                                    truth=fa.barycentric_state("main_belt", 1))))
    return dict(spec=spec)


PRELUDE = """
import ctypes, json, os, math
from ctypes import byref
import numpy as np
import vornalis_ctypes as vc
from od_module_child import *

scene = json.loads(open({spec!r}).read())
os.environ["XDG_CACHE_HOME"] = scene["cache"]
import _vornalis_rs as rs
rs._initialize(data_dir=scene["data"])
lib = vc.load()
context = lib.vornalis_context_from_data_dir(scene["data"].encode())
assert context, vc.last_error()
obs = Observations(scene["rows"])
"""


def child(scene, body: str) -> str:
    return run_child(PRELUDE.format(spec=str(scene["spec"])) + textwrap.dedent(body), timeout=600)


def test_determine_equals_the_export(scene):
    out = child(scene, """
        got = rs._determine(obs.dict, {})
        result = vc.VornalisOdResult()
        code = lib.vornalis_determine(context, obs.array, obs.n, None, 0, None, 0, byref(default_config()),
                                      byref(result))
        assert code == 0, vc.last_error()
        same(got, expected_fit(result), "determine")
        lib.vornalis_od_result_free(byref(result))
        print(got["converged"], got["summary_num_obs"], len(got))
    """)
    print(out)
