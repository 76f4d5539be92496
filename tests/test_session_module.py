"""The module's `Session` class against the C session exports through ctypes
on the synthetic astrometry of the orbit-determination tests (in a child
interpreter whose context reads the scene's own kernels), and on its own:
masks, refusals, borrows, threads, the class's published surface, memory."""

from __future__ import annotations

import gc
import random
import sys
import textwrap
import threading

import numpy as np
import pytest

import fit_astrometry as fa
from od_module_child import write_scene
from vornalis_module import load_initialised, run_child

N_OBS = 30
CONTEXT_MISSING = "vornalis not initialized. Call vornalis.initialize() first."
FOREIGN_CALL = "_vornalis_rs::PySession is unsendable, but sent to another thread"


@pytest.fixture(scope="module")
def scene(tmp_path_factory) -> dict:
    """The orbit-determination tests' scene: one main-belt object seen 30
    times over a year, two Goldstone delays, the same rows as ADES text."""
    root = tmp_path_factory.mktemp("session_module")
    return dict(spec=write_scene(root, N_OBS, {"2299991": 13}, [fa.T0 + 0.3, fa.T0 + 40.7]))


PRELUDE = """
import ctypes
from ctypes import byref
import numpy as np
import vornalis_ctypes as vc
from od_module_child import *

scene, rs, lib, context, obs = open_scene({spec!r})


def rss_kb():
    return int(open("/proc/self/statm").read().split()[1]) * 4


def c_fit(call, *args):
    result = vc.VornalisOdResult()
    code = call(*args, byref(result))
    assert code == 0, vc.last_error()
    want = expected_fit(result)
    lib.vornalis_od_result_free(byref(result))
    return want
"""


def child(scene, body: str) -> str:
    return run_child(PRELUDE.format(spec=str(scene["spec"])) + textwrap.dedent(body), timeout=600)


def test_sessions_equal_the_c_session(scene):
    child(scene, """
        # The ADES text's optical rows, as the C side reads them.
        optical, n_optical = ctypes.POINTER(vc.VornalisObservation)(), ctypes.c_size_t()
        radar, n_radar = ctypes.POINTER(vc.VornalisRadarObservation)(), ctypes.c_size_t()
        assert lib.vornalis_read_ades(scene["ades"].encode(), byref(optical), byref(n_optical), byref(radar),
                                      byref(n_radar)) == 0, vc.last_error()
        assert (n_optical.value, n_radar.value) == (obs.n, 2)

        # Radar rows of the text and of the dict never reach the session.
        from_text = rs.Session(scene["ades"], {})
        from_dict = rs.Session.from_observations_dict(obs.dict, {})
        from_dict_text = rs.Session.from_observations_dict({"ades": scene["ades"]}, {})
        for s in (from_text, from_dict, from_dict_text):
            assert (s.n_observations(), s.n_masked(), s.n_active(), s.history_len()) == (obs.n, 0, obs.n, 0)

        # Fields that sessions do not read leave the fits as they are.
        ignored = rs.Session.from_observations_dict(obs.dict, {"fit_station_biases": True,
                                                               "output_representation": "keplerian",
                                                               "rejection": {"enabled": False}})

        c_text = lib.vornalis_session_new(optical, n_optical, byref(default_config()))
        c_dict = lib.vornalis_session_new(obs.array, obs.n, byref(default_config()))
        assert c_text and c_dict, vc.last_error()

        determined = rs._determine(obs.dict, {})
        steps = [("refine",), ("mask", 3), ("mask", 7), ("mask", 3), ("refine",), ("unmask", 3), ("refine",),
                 ("unmask_all",), ("mask", 0), ("refine",)]
        masked = set()
        fits = {id(s): [] for s in (from_text, from_dict, ignored)}
        for step in steps:
            if step[0] != "refine":
                for s, c in ((from_text, c_text), (from_dict, c_dict), (ignored, None)):
                    assert getattr(s, step[0])(*step[1:]) is None
                    if c is not None:
                        assert getattr(lib, "vornalis_session_" + step[0])(c, *step[1:]) == 0
                masked = (masked | {step[1]} if step[0] == "mask" else
                          masked - {step[1]} if step[0] == "unmask" else set())
                continue
            for s, c, what in ((from_text, c_text, "ADES text"), (from_dict, c_dict, "dict")):
                got = s.refine()
                fits[id(s)].append(got)
                same(got, c_fit(lib.vornalis_session_refine, c, context), what)
                assert not {obs.dict["obs_id"][k] for k in masked} & set(got["obs_ids"]), masked
                assert len(got["obs_ids"]) == obs.n - len(masked)
            same(fits[id(from_dict)][-1], fits[id(from_text)][-1], "text against dict")
            fit = ignored.refine()
            fits[id(ignored)].append(fit)
            same(fit, fits[id(from_dict)][-1], "ignored fields")

        # The first refine is a determination from scratch, covariance and all.
        first = fits[id(from_dict)][0]
        same(first, determined, "first refine")
        assert any(v != 0.0 for v in first["covariance"]) and first["covariance"] == first["orbit_covariance"]

        for s, c in ((from_text, c_text), (from_dict, c_dict)):
            assert s.history_len() == lib.vornalis_session_history_len(c) == 4
            for i, fit in enumerate(fits[id(s)]):
                same(s.history(i), fit, f"history({i})")
                same(s.history(idx=i), c_fit(lib.vornalis_session_get_history, c, i), f"C history({i})")
                d = vc.VornalisSessionDiff()
                assert lib.vornalis_session_diff(c, i, byref(d)) == 0
                want = dict(reduced_chi2_delta=d.reduced_chi2_delta, iterations_delta=d.iterations_delta,
                            n_observations_delta=d.n_observations_delta, update_norm_current=d.update_norm_current,
                            update_norm_prior=d.update_norm_prior)
                same(s.diff(prior_idx=i), want, f"diff({i})")
            latest = s.diff(3)
            assert latest["reduced_chi2_delta"] == 0.0 and latest["iterations_delta"] == 0
            assert latest["n_observations_delta"] == 0
            assert latest["update_norm_current"] == latest["update_norm_prior"]
            lib.vornalis_session_free(c)
        lib.vornalis_observations_free(optical, n_optical)
        lib.vornalis_radar_observations_free(radar, n_radar)

        # An observation 30" off, rejected in the first pass and out to the
        # end: the history keeps the record of that pass, as the C session.
        rows = [dict(r) for r in scene["rows"]]
        rows[7]["dec"] += 30.0 / 3600.0
        moved = Observations(rows)
        s = rs.Session.from_observations_dict(moved.dict, {})
        c = lib.vornalis_session_new(moved.array, moved.n, byref(default_config()))
        s.refine()
        same(s.history(0), c_fit(lib.vornalis_session_refine, c, context), "a rejected observation")
        lib.vornalis_session_free(c)
        fit = s.history(0)
        k = fit["obs_ids"].index(rows[7]["obs_id"])
        assert not fit["selecteds"][k] and fit["rejection_reasons"][k] == "adaptive", fit["rejection_reasons"][k]
        assert fit["rejection_criterions"][k] > fit["rejection_effective_thresholds"][k]
    """)


def observation_dict(n: int) -> dict:
    return dict(perm_id=["2299991"] * n, prov_id=[None] * n, obs_id=[f"o{k}" for k in range(n)], stn=["F51"] * n,
                obs_time=[f"2024-01-{1 + k % 28:02d}T00:00:00Z" for k in range(n)],
                ra=np.linspace(10.0, 11.0, n), dec=np.linspace(-5.0, -4.0, n), rms_ra=np.full(n, 0.5),
                rms_dec=np.full(n, 0.5))


def test_masks_against_a_list():
    rs = load_initialised()
    n = 9
    s = rs.Session.from_observations_dict(observation_dict(n), {})
    model = [False] * n
    rng = random.Random(75)
    for _ in range(300):
        action = rng.choice(["mask", "mask", "unmask", "unmask", "unmask_all"])
        if action == "unmask_all":
            assert s.unmask_all() is None
            model = [False] * n
        else:
            k = rng.randrange(n)
            assert getattr(s, action)(k) is None
            model[k] = action == "mask"
        assert [s.is_masked(k) for k in range(n + 2)] == model + [False, False]
        assert (s.n_observations(), s.n_masked(), s.n_active()) == (n, sum(model), n - sum(model))


def refused(call, *args):
    try:
        call(*args)
    except BaseException as e:  # noqa: BLE001 - the kind is what is checked
        return type(e), str(e)
    raise AssertionError(f"{call} accepted {args}")


def test_refusals():
    rs = load_initialised()
    S = rs.Session
    s = S.from_observations_dict(observation_dict(4), {})
    s.mask(2)
    cases = [
        (lambda: s.mask(4), RuntimeError, "mask index 4 out of bounds (session has 4 observations) (code -1)"),
        (lambda: s.unmask(2**64 - 1), RuntimeError,
         f"unmask index {2**64 - 1} out of bounds (session has 4 observations) (code -1)"),
        (lambda: s.history(0), RuntimeError, "history index 0 out of bounds (history has 0) (code -1)"),
        (lambda: s.diff(0), RuntimeError, "prior_idx 0 out of bounds (history has 0) (code -1)"),
        (lambda: s.mask(-1), OverflowError, "can't convert negative int to unsigned"),
        (lambda: s.mask(2**64), OverflowError, "int too big to convert"),
        (lambda: s.history("x"), TypeError, "argument 'idx': expected int, got str"),
        (lambda: s.diff(1.0), TypeError, "argument 'prior_idx': expected int, got float"),
        (lambda: s.mask(), TypeError, "mask() missing required argument 'idx' (pos 1)"),
        (lambda: s.is_masked(1, 2), TypeError, "is_masked() takes at most 1 argument (2 given)"),
        (lambda: s.diff(idx=0), TypeError, "diff() got an unexpected keyword argument 'idx'"),
        (lambda: S(5, []), TypeError, "argument 'ades_path_or_content': expected str, got int"),
        (lambda: S("", []), TypeError, "argument 'config_dict': expected dict, got list"),
        (lambda: S("a\0b", {}), RuntimeError, "input contains a NUL byte (code -1)"),
        (lambda: S.from_observations_dict([], 5), TypeError, "argument 'obs_dict': expected dict, got list"),
        (lambda: S.from_observations_dict({}, 5), TypeError, "argument 'config_dict': expected dict, got int"),
        (lambda: S.from_observations_dict({"ra": 1}, {}), RuntimeError, "missing 'perm_id'"),
        (lambda: S.from_observations_dict(observation_dict(2), {"frame": "GCRF"}), ValueError,
         "unknown frame: gcrf"),
        (lambda: S.n_masked(42), TypeError,
         "descriptor 'n_masked' for '_vornalis_rs.Session' objects doesn't apply to a 'int' object"),
    ]
    for call, kind, text in cases:
        assert refused(call) == (kind, text), text
    # A refused index changes no mask byte; one beyond the observations is not masked.
    assert [s.is_masked(k) for k in range(6)] == [False, False, True, False, False, False]
    assert s.is_masked(2**64 - 1) is False
    assert (s.n_masked(), s.history_len()) == (1, 0)


def test_a_bad_configuration_frees_the_observations(scene):
    out = child(scene, """
        def tries(n):
            for _ in range(n):
                for call, args in ((rs.Session, (scene["ades"], {"frame": "x"})),
                                   (rs.Session.from_observations_dict, (obs.dict, {"max_iterations": -1}))):
                    try:
                        call(*args)
                        raise AssertionError(args)
                    except (ValueError, OverflowError, TypeError):
                        pass

        tries(500)
        before, heap_before = rss_kb(), heap_kb()
        tries(10000)
        grown, heap_grown = rss_kb() - before, heap_kb() - heap_before
        print("refused configurations: RSS grew by", grown, "kB, the heap in use by", heap_grown, "kB")
        assert grown < 2048 and heap_grown < 64, (grown, heap_grown)
    """)
    print(out)


def test_before_initialize_creation_refuses():
    out = run_child("""
        import _vornalis_rs as rs
        for call, args in ((rs.Session, ("permID|stn\\n", {})), (rs.Session.from_observations_dict, ({}, {}))):
            try:
                call(*args)
            except RuntimeError as e:
                print(e)
    """)
    # `refine` makes the same check, but no session exists without a context
    # and the context, once set, stays: that refusal cannot be reached.
    assert out.splitlines() == [CONTEXT_MISSING] * 2


def test_borrows():
    rs = load_initialised()
    s = rs.Session.from_observations_dict(observation_dict(3), {})
    seen = []

    class CallsBack:
        def __init__(self, call):
            self.call = call

        def __index__(self):
            seen.append(refused(self.call))
            return 0

    s.mask(CallsBack(s.n_masked))
    assert seen.pop() == (RuntimeError, "Already mutably borrowed")
    assert s.is_masked(0)

    answers = []

    class Reads:
        def __index__(self):
            seen.append(refused(s.mask, 1))
            answers.append(s.n_masked())
            return 0

    assert refused(s.history, Reads()) == (RuntimeError, "history index 0 out of bounds (history has 0) (code -1)")
    assert seen.pop() == (RuntimeError, "Already borrowed") and answers == [1]
    # Free again afterwards, also after a refused call.
    assert s.unmask(0) is None and s.n_masked() == 0


def test_other_threads():
    rs = load_initialised()
    s = rs.Session.from_observations_dict(observation_dict(3), {})
    s.mask(1)
    results = []

    def use():
        for call in (s.n_observations, s.unmask_all, s.refine, lambda: s.mask(0), lambda: s.history(0)):
            results.append(refused(call))

    thread = threading.Thread(target=use)
    thread.start()
    thread.join()
    kinds = {kind for kind, _ in results}
    assert len(kinds) == 1
    kind = kinds.pop()
    assert issubclass(kind, BaseException) and not issubclass(kind, Exception)
    assert all(FOREIGN_CALL in text for _, text in results)
    assert (s.n_masked(), s.is_masked(1), s.history_len()) == (1, True, 0)

    # The last reference dropped on another thread: reported, not freed, no crash.
    reports = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda u: reports.append((type(u.exc_value), str(u.exc_value)))
    try:
        box = [rs.Session.from_observations_dict(observation_dict(2), {})]
        thread = threading.Thread(target=box.clear)
        thread.start()
        thread.join()
        gc.collect()
    finally:
        sys.unraisablehook = old_hook
    assert reports == [(RuntimeError, "_vornalis_rs::PySession is unsendable, but is being dropped on another thread")]


def test_refine_lets_other_threads_run_and_memory_stays_flat(scene):
    out = child(scene, """
        def round_trip():
            s = rs.Session.from_observations_dict(obs.dict, {"num_threads": 1})
            s.refine()

        for _ in range(5):
            round_trip()
        before, heap_before = rss_kb(), heap_kb()
        for _ in range(100):
            round_trip()
        grown, heap_grown = rss_kb() - before, heap_kb() - heap_before
        print("100 sessions: RSS grew by", grown, "kB, the heap in use by", heap_grown, "kB")
        assert grown < 2048 and heap_grown < 64, (grown, heap_grown)

        s = rs.Session.from_observations_dict(obs.dict, {"num_threads": 1})

        def refine_after_a_mask():
            s.unmask_all()
            s.mask(s.history_len() % obs.n)
            s.refine()

        from vornalis_module import assert_other_threads_run_during
        assert_other_threads_run_during(refine_after_a_mask)
    """)
    print(out)


CLASS_DOC = ("Stateful orbit-determination session.\n\n"
             "Wraps `vornalis::Session`. Owns its observation set (consumed at\n"
             "construction from a Python dict that was previously read via\n`_read_ades`), the mask state, and the fit "
             "history. The session is\n**not** thread-safe \u2014 Python's GIL is sufficient for single-threaded\n"
             "use; share via `multiprocessing` rather than threads.")
METHODS = [("from_observations_dict", "(obs_dict, config_dict)"), ("n_observations", "($self)"),
           ("n_masked", "($self)"), ("n_active", "($self)"), ("mask", "($self, idx)"), ("unmask", "($self, idx)"),
           ("unmask_all", "($self)"), ("is_masked", "($self, idx)"), ("refine", "($self)"),
           ("history_len", "($self)"), ("history", "($self, idx)"), ("diff", "($self, prior_idx)")]
DOCS = {
    "refine": "Run an OD refine using the current mask state. Pushes the new\nfit onto the session's history and "
              "returns it as a dict matching\nthe `_determine` output shape.",
    "diff": "Diff the current fit against the prior_idx-th history entry.\nReturns a dict with keys: "
            "reduced_chi2_delta, iterations_delta,\nn_observations_delta, update_norm_current, update_norm_prior.",
    "from_observations_dict": "Construct a session from a pre-parsed observations flat-dict\n(the same shape "
                              "`_determine` consumes). The Python-level session\nwrapper uses it to take an already "
                              "parsed, typed table of ADES\nobservations directly, without writing and re-reading "
                              "ADES PSV.",
}


def test_the_class():
    rs = load_initialised()
    S = rs.Session
    assert rs.__all__[-1] == "Session" and S.__name__ == "Session" and S.__module__ == "_vornalis_rs"
    assert S.__doc__ == CLASS_DOC and S.__text_signature__ == "(ades_path_or_content, config_dict)"
    own = [name for name in vars(S) if not name.startswith("__")]
    assert own == [name for name, _ in METHODS]
    for name, signature in METHODS:
        method = getattr(S, name)
        assert method.__text_signature__ == signature, name
        assert (method.__doc__ or "") == DOCS.get(name, ""), name
    assert isinstance(vars(S)["from_observations_dict"], staticmethod)
    # The methods without parameters take no arguments at all; the others
    # take theirs by position or by keyword.
    s = S.from_observations_dict(obs_dict=observation_dict(2), config_dict={})
    for name, signature in METHODS[1:]:
        if signature == "($self)":
            assert refused(getattr(s, name), 1) == (TypeError, f"Session.{name}() takes no arguments (1 given)")
    assert s.is_masked(idx=1) is False and s.mask(idx=1) is None and s.unmask(idx=1) is None
    assert not isinstance(vars(S)["mask"], staticmethod)
    assert refused(S.mask, object(), 0)[0] is TypeError

    class Sub(S):
        pass

    sub = Sub("permID|mode|stn|obsTime|ra|dec|rmsRA|rmsDec\n", {})
    assert type(sub) is Sub and sub.n_observations() == 0 and sub.history_len() == 0
    plain = Sub.from_observations_dict(observation_dict(2), {})
    assert type(plain) is S and plain.n_observations() == 2
    del sub
    gc.collect()
