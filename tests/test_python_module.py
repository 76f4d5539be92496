"""The extension module `_vornalis_rs`: its entry and function table, the
set-once engine context, initialisation and versions, the time conversions
against the C exports (ctypes) and against ERFA/astropy, and its refusals."""

from __future__ import annotations

import ctypes
import gc
import inspect
import math
import pathlib
import re
import subprocess
import sys
from ctypes import byref, c_double

import erfa
import numpy as np
import pytest

import vornalis_ctypes as vc
import vornalis_module
from references import de421_path, write_text_pck

JD_STEP = 2.0**-31  # spacing of doubles near a Julian date of 2.4e6
NOT_INITIALIZED = "vornalis not initialized. Call vornalis.initialize() first."

# The published text signatures, in table order.
SIGNATURES = {
    "_initialize": "data_dir=None, de440_path=None, gm_path=None",
    "_download_data": "data_dir=None",
    "_default_data_dir": "",
    "_version_string": "",
    "_versions": "",
    "_transform_coordinates": "epochs, elements, covariances, has_covariance, representations, frames, origins, "
                              "target_rep, target_frame, target_origin",
    "_query_sbdb": "names, cache_dir=None",
    "_query_horizons": "names, obs_code, times, cache_dir=None",
    "_query_horizons_vectors": "command, epoch_mjd_tdb, cache_dir=None",
    "_query_observations": "designations, cache_dir=None",
    "_query_radar": "designations, cache_dir=None",
    "_propagate": "orbit_ids, object_ids, epochs, elements, covariances, has_covariance, representations, frames, "
                  "origins, times_mjd_tdb, force_model, uncertainty_method, a1s, a2s, a3s, phot_h, phot_slope1, "
                  "phot_system, phot_slope2=None, num_threads=None, epsilon=None, thrust_arcs=None, ng_alphas=None, "
                  "ng_r0s=None, ng_ms=None, ng_ns=None, ng_ks=None, non_grav_dts=None, gm_threshold=1.0, "
                  "gm_max_depth=3, gm_components_per_split=3, sigma_n_sigma=1.0, sigma_samples_per_plane=8, "
                  "mc_n_samples=1000, mc_seed=None, propagation_config_dict=None, with_tagged_covariance=False",
    "_compute_impact_probabilities": "epochs, elements, covariances, has_covariance, representations, frames, "
                                     "origins, end_mjd_tdb, a1s, a2s, a3s, method_tags, body_filter_naif=None, "
                                     "ng_alphas=None, ng_r0s=None, ng_ms=None, ng_ns=None, ng_ks=None, "
                                     "non_grav_dts=None",
    "_compute_b_planes": "epochs, elements, covariances, has_covariance, representations, frames, origins, "
                         "end_mjd_tdb, a1s, a2s, a3s, method_tags, body_filter_naif=None, ng_alphas=None, "
                         "ng_r0s=None, ng_ms=None, ng_ns=None, ng_ks=None, non_grav_dts=None",
    "_get_observers": "obs_codes, epochs_mjd_tdb",
    "_generate_ephemeris": "orbit_ids, object_ids, epochs, elements, covariances, has_covariance, representations, "
                           "frames, origins, a1s, a2s, a3s, phot_h, phot_slope1, phot_system, obs_codes, obs_epochs, "
                           "obs_x, obs_y, obs_z, obs_vx, obs_vy, obs_vz, force_model, epsilon=None, "
                           "uncertainty_method=0, ng_alphas=None, ng_r0s=None, ng_ms=None, ng_ns=None, ng_ks=None, "
                           "non_grav_dts=None, phot_slope2=None, gm_threshold=1.0, gm_max_depth=3, "
                           "gm_components_per_split=3, sigma_n_sigma=1.0, sigma_samples_per_plane=8, "
                           "mc_n_samples=1000, mc_seed=None, ephemeris_config_dict=None",
    "_get_states": "target_naif_id, center_naif_id, epochs_mjd_tdb, frame",
    "_read_ades": "path_or_content",
    "_determine": "obs_dict, config_dict, initial_orbits_dict=None, radar_dict=None",
    "_evaluate_single": "orbit_dict, obs_dict, config_dict",
    "_refine_single": "orbit_dict, obs_dict, config_dict",
    "_convert_epochs": "mjd, from_scale, to_scale",
    "_iso_to_mjd": "iso, scale",
    "_mjd_to_iso": "mjd, scale",
    "_split_gaussian": "mean, covariance, k",
    "_eigenvector_max_6x6": "matrix",
    "_read_orbits_parquet": "path",
    "_read_orbits_json": "path",
    "_read_orbits_csv": "path",
    "_write_orbits_parquet": "path, batch",
    "_write_orbits_json": "path, batch",
    "_write_orbits_csv": "path, batch",
    "_write_ephemeris_parquet": "path, entries",
    "_write_ephemeris_json": "path, entries",
    "_write_ephemeris_csv": "path, entries",
    "_write_events_parquet": "path, events",
    "_write_events_json": "path, events",
    "_write_events_csv": "path, events",
    "_write_residuals_parquet": "path, residuals",
    "_write_residuals_json": "path, residuals",
    "_write_residuals_csv": "path, residuals",
}

DOCSTRINGS = {
    "_version_string": "Multi-line version report \u2014 `vornalis-core <ver>\\ndravenholt <ver>\\n\u2026`.\n"
                       "Mirrors `vornalis::version_string`.",
    "_versions": "Per-library versions of the vornalis stack as a 4-tuple\n"
                 "`(vornalis_core, dravenholt, zelto, tavik)`. The Python wrapper\n"
                 "turns this into a `Versions` dataclass on import.",
    "_transform_coordinates": "Each state in the target representation, frame and origin, its covariance\n"
                              "carried by the Jacobian of the change. Angles in degrees, in [0, 360)\n"
                              "(i in [0, 180]). A cometary tp is the previous perihelion for an ellipse\n"
                              "with e < 0.9 and the nearest one from e = 0.9 on: it jumps by a period at\n"
                              "aphelion there, and where e crosses 0.9 for a state past aphelion. A\n"
                              "state within rounding of a parabola has no Keplerian elements and is\n"
                              "refused; cometary elements hold it. States that are no orbit (elements\n"
                              "not finite, e < 0, a of the wrong sign for e, q not positive) are refused\n"
                              "by name, as is a Keplerian or cometary covariance from a Cartesian state\n"
                              "(or another frame or origin) exactly in the reference plane or of an\n"
                              "exactly circular orbit. Between Keplerian and cometary elements in one\n"
                              "frame about one origin, e, i, raan and ap come back as given.",
    "_propagate": "Propagate orbits to target epochs.\n\n"
                  "v0.7.0: drops thrust arcs, MonteCarlo / SigmaPoint /\n"
                  "GaussianMixture uncertainty methods, ForceModelTier::Full, and\n"
                  "num_threads. Those unused kwargs are accepted for ABI\n"
                  "compatibility with older Python callers and rejected with a\n"
                  "clear error if used. Photometric params (`phot_h`, `phot_slope1`,\n"
                  "`phot_slope2`, `phot_system`) ARE wired \u2014 propagation is\n"
                  "agnostic to V-magnitude, but the photometry attached here flows\n"
                  "downstream to ephemeris generation. `Auto` uncertainty (tag 4)\n"
                  "is wired.",
}


@pytest.fixture(scope="module")
def rs():
    return vornalis_module.load()


@pytest.fixture(scope="module")
def lib():
    return vc.load()


@pytest.fixture(scope="module")
def gm_path(tmp_path_factory):
    return str(write_text_pck(tmp_path_factory.mktemp("module_gm") / "gm.tpc"))


# ---- the entry and the function table ---------------------------------------------------


def test_function_table_signatures_and_docstrings(rs):
    assert rs.__all__ == list(SIGNATURES) + ["Session"]
    for name, params in SIGNATURES.items():
        f = getattr(rs, name)
        assert f.__name__ == name and f.__module__ == "_vornalis_rs" and f.__self__ is rs
        assert str(inspect.signature(f)) == f"({params})", name
        assert f.__doc__ == DOCSTRINGS.get(name), name
    assert isinstance(rs.Session, type)
    with pytest.raises(TypeError, match="takes no arguments"):
        rs._default_data_dir(1)


def test_linked_only_to_the_c_interface():
    module = next(vornalis_module.module_dir().glob("_vornalis_rs*.so"))
    dynamic = subprocess.run(["readelf", "-d", str(module)], capture_output=True, text=True, check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", dynamic)
    assert [n for n in needed if "vornalis" in n] == [f"libvornalis.so.{vc.version_macros()['ABI_VERSION']}"]
    runpath = re.search(r"\(RUNPATH\)\s+Library runpath: \[(.+)\]", dynamic).group(1)
    assert runpath.split(":")[0] == "$ORIGIN"
    symbols = subprocess.run(["nm", "-D", "--undefined-only", str(module)], capture_output=True, text=True,
                             check=True).stdout
    used = set(re.findall(r"\b(vornalis_\w+)", symbols))
    assert used and used <= set(vc.header_exports())


def test_one_module_per_process_and_no_sub_interpreters():
    main_first = vornalis_module.run_child("""
        import sys, _xxsubinterpreters as si
        import _vornalis_rs as a
        del sys.modules["_vornalis_rs"]
        import _vornalis_rs as b
        print(a is b)
        interp = si.create()
        try:
            si.run_string(interp, "import _vornalis_rs")
        except si.RunFailedError as e:
            print("refused", "ImportError" in str(e) and "sub-interpreters" in str(e))
    """)
    assert main_first.split() == ["True", "refused", "True"]
    sub_first = vornalis_module.run_child("""
        import _xxsubinterpreters as si
        interp = si.create()
        si.run_string(interp, "import _vornalis_rs")
        try:
            import _vornalis_rs
        except ImportError as e:
            print("refused", "sub-interpreters" in str(e))
    """)
    assert sub_first.split() == ["refused", "True"]


# ---- the engine context -----------------------------------------------------------------


def test_engine_context_is_set_once(gm_path, tmp_path):
    out = vornalis_module.run_child(f"""
        import ctypes, pathlib, _vornalis_rs as rs
        import vornalis_ctypes as vc
        lib = vc.load()
        missing = {str(tmp_path / "missing.bsp")!r}
        try:
            rs._initialize(de440_path=missing, gm_path={gm_path!r})
        except RuntimeError as e:
            assert not lib.vornalis_context_new_minimal(missing.encode(), {gm_path!r}.encode())
            print(str(e) == vc.last_error() + " (code -1)", "failed to load SPK" in str(e))
        try:  # the cell is still empty: the path is examined
            rs._initialize(data_dir="a\\0b")
        except RuntimeError as e:
            print(str(e))
        try:
            rs._initialize(de440_path="x\\0", gm_path="y\\0")
        except RuntimeError as e:
            print(str(e))
        print(rs._initialize({str(de421_path())!r}, gm_path={gm_path!r}, de440_path={str(de421_path())!r}))
        print(rs._initialize(data_dir="a\\0b"))  # set: returns at once
        try:
            rs._initialize(data_dir=pathlib.Path("x"))
        except TypeError as e:
            print(str(e).startswith("argument 'data_dir': "))
    """)
    assert out.splitlines() == ["True True", "path contains a NUL byte (code -1)", "path contains a NUL byte (code -1)",
                                "None", "None", "True"]


def test_lone_kernel_path_uses_the_data_directory(tmp_path):
    from test_c_interface import placed_data_directory

    data = placed_data_directory(tmp_path / "data", None)
    out = vornalis_module.run_child(f"""
        import _vornalis_rs as rs
        print(rs._initialize(de440_path={str(tmp_path / "missing.bsp")!r}))
    """, env={"VORNALIS_DATA_DIR": str(data), "XDG_CACHE_HOME": str(tmp_path / "cache")})
    assert out.split() == ["None"]


def test_concurrent_first_initialisations(gm_path):
    out = vornalis_module.run_child(f"""
        import threading, _vornalis_rs as rs
        results = []
        def init():
            results.append(rs._initialize(de440_path={str(de421_path())!r}, gm_path={gm_path!r}))
        threads = [threading.Thread(target=init) for _ in range(2)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(results)
    """)
    assert out.strip() == "[None, None]"


# ---- versions and the data directory ----------------------------------------------------


def test_versions_and_data_directory(rs, lib, tmp_path, monkeypatch):
    report = rs._version_string()
    lines = report.split("\n")
    assert not report.endswith("\n") and len(lines) == 4
    names = ["vornalis-core", "dravenholt", "zelto", "tavik"]
    assert [line[:14] for line in lines] == [n.ljust(14) for n in names]
    versions = rs._versions()
    assert type(versions) is tuple and len(versions) == 4
    assert [line[14:] for line in lines] == list(versions)
    assert report == vc.take_string(lib.vornalis_version_string())

    target = tmp_path / "never" / "made"
    monkeypatch.setenv("VORNALIS_DATA_DIR", str(target))
    assert rs._download_data("") == ""
    assert rs._download_data("a\0b") == "a\0b"
    assert rs._download_data() == rs._default_data_dir() == vc.take_string(lib.vornalis_default_data_dir())
    assert rs._default_data_dir() == str(target)
    assert not target.parent.exists()


# ---- time conversions -------------------------------------------------------------------


def c_iso_to_mjd(lib, text: str, scale: int) -> float:
    out = c_double()
    assert lib.vornalis_iso_to_mjd(text.encode(), scale, byref(out)) == vc.OK, vc.last_error()
    return out.value


def c_mjd_to_iso(lib, mjd: float, scale: int) -> str:
    buf = ctypes.create_string_buffer(64)
    assert lib.vornalis_mjd_to_iso(scale, buf, 64, mjd) == vc.OK, vc.last_error()
    return buf.value.decode()


def random_texts(n: int, seed: int) -> list[str]:
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(n):
        y, mo, d = int(rng.integers(1973, 2026)), int(rng.integers(1, 13)), int(rng.integers(1, 29))
        h, mi, s = int(rng.integers(0, 24)), int(rng.integers(0, 60)), float(rng.uniform(0, 60))
        out.append(f"{y:04d}-{mo:02d}-{d:02d}T{h:02d}:{mi:02d}:{s:012.9f}Z")
    return out


def test_time_conversions_equal_the_c_exports(rs, lib):
    texts = random_texts(300, 1)
    for scale_word, scale in [("utc", 0), ("TDB", 1)]:
        mjd = rs._iso_to_mjd(texts, scale_word)
        assert mjd.dtype == np.float64 and mjd.shape == (300,)
        assert mjd.tolist() == [c_iso_to_mjd(lib, t, scale) for t in texts]
        back = rs._mjd_to_iso(mjd, scale_word)
        assert back == [c_mjd_to_iso(lib, m, scale) for m in mjd]
    utc = rs._iso_to_mjd(texts, "utc")
    tdb = rs._convert_epochs(utc, "utc", "tdb")
    assert tdb.tolist() == [c_iso_to_mjd(lib, c_mjd_to_iso(lib, m, 0), 1) for m in utc]
    assert rs._convert_epochs(tdb, "tdb", "utc").tolist() == [
        c_iso_to_mjd(lib, c_mjd_to_iso(lib, m, 1), 0) for m in tdb]


def test_time_conversions_against_erfa_and_astropy(rs):
    from astropy.time import Time

    texts = random_texts(2000, 2)
    utc = rs._iso_to_mjd(texts, "utc")
    parts = [(int(t[:4]), int(t[5:7]), int(t[8:10]), int(t[11:13]), int(t[14:16]), float(t[17:-1])) for t in texts]
    d1, d2 = erfa.dtf2d("UTC", *map(np.array, zip(*parts)))
    reference = (d1 - 2400000.5) + d2
    # Half a Julian-date spacing (the engine goes through the Julian date) plus one ulp of the MJD.
    assert np.max(np.abs(utc - reference)) <= 2.0**-32 + np.spacing(utc).max()

    tdb = rs._iso_to_mjd(texts, "tdb")
    tai1, tai2 = erfa.utctai(d1, d2)
    tt1, tt2 = erfa.taitt(tai1, tai2)
    full = (tt1 - 2400000.5) + tt2 + erfa.dtdb(tt1, tt2, 0.0, 0.0, 0.0, 0.0) / 86400.0
    # The four-term TDB-TT series differs from ERFA's full one by up to 51 us.
    assert np.max(np.abs(tdb - full)) * 86400.0 < 1e-4

    printed = rs._mjd_to_iso(tdb, "tdb")
    ours = Time([p.rstrip("Z") for p in printed], format="isot", scale="utc")
    seconds = np.abs((ours - Time(tdb, format="mjd", scale="tdb")).sec)
    assert seconds.max() < 1e-4

    anywhere = np.random.default_rng(3).uniform(41318.0, 61000.0, 2000)
    back = rs._convert_epochs(rs._convert_epochs(anywhere, "utc", "tdb"), "tdb", "utc")
    worst = np.max(np.abs(back - anywhere)) / JD_STEP
    print(f"utc -> tdb -> utc: worst {worst:.2f} Julian-date spacings")
    assert worst <= 4.0


def test_equal_scales_copy_and_strides_read_in_order(rs):
    values = np.array([60000.25, np.nan, 60100.5, -np.inf, 51544.5])
    same = rs._convert_epochs(values, "utc", "UTC")
    assert not np.shares_memory(same, values)
    np.testing.assert_array_equal(same, values)
    base = np.linspace(59000.0, 61000.0, 21)
    for view in (base[::3], base[::-2], base[5:0:-1]):
        assert rs._convert_epochs(view, "tdb", "utc").tolist() == rs._convert_epochs(view.copy(), "tdb",
                                                                                     "utc").tolist()
        assert rs._mjd_to_iso(view, "tdb") == rs._mjd_to_iso(np.ascontiguousarray(view), "tdb")
    result = rs._convert_epochs(base[::2], "utc", "tdb")
    assert result.flags.c_contiguous and result.flags.writeable and not result.flags.owndata
    assert result.base is not None
    assert rs._iso_to_mjd([], "utc").shape == (0,)
    assert rs._mjd_to_iso(np.array([]), "utc") == []
    assert rs._iso_to_mjd(("2024-01-01T00:00:00Z",), "utc").tolist() == [60310.0]
    assert rs._mjd_to_iso(np.array([60310.0]), "tdb")[0].endswith("Z")


# ---- refusals ---------------------------------------------------------------------------

F32 = np.zeros(2, dtype=np.float32)
F2D = np.zeros((2, 2))


def refusal_cases(tmp):
    return [
        (lambda rs: rs._initialize(data_dir=pathlib.Path("x")), TypeError, "argument 'data_dir': "),
        (lambda rs: rs._initialize(gm_path=b"x"), TypeError, "argument 'gm_path': "),
        (lambda rs: rs._convert_epochs(np.zeros(1), "tdb ", "utc"), ValueError,
         'unknown time scale: tdb  (expected "utc" or "tdb") (code -1)'),
        (lambda rs: rs._convert_epochs(np.zeros(1), "utc", "TT"), ValueError,
         'unknown time scale: tt (expected "utc" or "tdb") (code -1)'),
        (lambda rs: rs._iso_to_mjd(["2024-01-01\0T00:00:00Z"], "utc"), RuntimeError,
         "ISO string contains an interior NUL byte (code -1)"),
        (lambda rs: rs._iso_to_mjd(["2024-13-45"], "utc"), RuntimeError, "ISO parse failed: "),
        (lambda rs: rs._iso_to_mjd(["1969-07-20T20:17:40Z"], "tdb"), RuntimeError,
         "UTC\u2192TDB conversion failed: "),
        (lambda rs: rs._iso_to_mjd("2024-01-01T00:00:00Z", "utc"), TypeError, "argument 'iso': "),
        (lambda rs: rs._iso_to_mjd(["ok", 3], "utc"), TypeError, "argument 'iso': "),
        (lambda rs: rs._iso_to_mjd(5, "utc"), TypeError, "argument 'iso': "),
        (lambda rs: rs._iso_to_mjd([], 0), TypeError, "argument 'scale': "),
        (lambda rs: rs._mjd_to_iso(F32, "utc"), TypeError, "argument 'mjd': "),
        (lambda rs: rs._mjd_to_iso(F2D, "utc"), TypeError, "argument 'mjd': "),
        (lambda rs: rs._mjd_to_iso([60000.0], "utc"), TypeError, "argument 'mjd': "),
        (lambda rs: rs._convert_epochs(np.zeros(1), "utc"), TypeError, "missing required argument 'to_scale'"),
        (lambda rs: rs._iso_to_mjd([], "utc", scale="utc"), TypeError, "multiple values for argument 'scale'"),
        (lambda rs: rs._mjd_to_iso(mjd=np.zeros(1), scales="utc"), TypeError, "unexpected keyword argument"),
        (lambda rs: rs._propagate(*range(18)), TypeError, "argument 'orbit_ids': "),
    ]


def test_refusals_word_for_word(rs):
    # (Refusals that need an empty engine context run in a child process above.)
    for call, kind, text in refusal_cases(None):
        with pytest.raises(kind) as info:
            call(rs)
        assert type(info.value) is kind
        message = str(info.value)
        assert message == text or (text.endswith((": ", "available", "'to_scale'", "'scale'", "argument"))
                                   and text in message), message
    # UTC before 1972 asked in TDB: the engine's code -3.
    with pytest.raises(RuntimeError, match=r"\(code -3\)$"):
        rs._iso_to_mjd(["1969-07-20T20:17:40Z"], "tdb")
    with pytest.raises(RuntimeError, match=r"\(code -2\)$"):
        rs._iso_to_mjd(["2024-13-45"], "utc")


def test_not_initialised_before_initialize():
    out = vornalis_module.run_child("""
        import _vornalis_rs as rs, numpy as np
        # Functions without a context need none.
        print(rs._convert_epochs(np.array([60000.0]), "utc", "utc").tolist())
    """)
    assert out.strip() == "[60000.0]"


def test_calls_keep_memory_and_reference_counts_flat(rs):
    import resource

    mjd = np.linspace(59000.0, 60000.0, 8)
    texts = ["2024-01-01T00:00:00Z", "2024-02-03T04:05:06.5Z"]
    bad = ["not a date"]
    scale = "".join(["u", "tc"])  # not interned: its count is ours alone
    before = [sys.getrefcount(o) for o in (mjd, texts, bad, scale)]

    def round_of_calls(n):
        for _ in range(n):
            rs._convert_epochs(mjd, "utc", "tdb")
            rs._iso_to_mjd(texts, scale)
            rs._mjd_to_iso(mjd, scale)
            rs._versions()
            try:
                rs._iso_to_mjd(bad, scale)
            except RuntimeError:
                pass
            try:
                rs._convert_epochs(mjd, scale, "tt")
            except ValueError:
                pass

    round_of_calls(2000)
    gc.collect()
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    round_of_calls(100_000 // 6)
    gc.collect()
    grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - rss
    assert grown_kib < 2048, grown_kib
    assert [sys.getrefcount(o) for o in (mjd, texts, bad, scale)] == before
