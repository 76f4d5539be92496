"""`_get_states` and `_get_observers` of the extension module: the same
doubles as the C exports called through ctypes, CSPICE for the body states,
the dictionaries' layout, the refusals in check order, and the interpreter
lock released around the engine work."""

from __future__ import annotations

import ctypes

import numpy as np
import pytest

import vornalis_ctypes as vc
import vornalis_module
from references import de421_path

KM_PER_AU = 149597870.7
SECONDS_PER_DAY = 86400.0
STATE_KEYS = ["epoch", "x", "y", "z", "vx", "vy", "vz", "frame", "origin"]
OBSERVER_KEYS = ["obs_code", "epoch", "x", "y", "z", "vx", "vy", "vz", "observing_night"]


def c_states(lib, context, target, center, epochs, frame):
    arr = np.ascontiguousarray(epochs, dtype=float)
    result = vc.VornalisStateResult()
    rc = lib.vornalis_get_states(context, target, center, arr.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), len(arr),
                                 frame, ctypes.byref(result))
    assert rc == vc.OK, vc.last_error()
    rows = [(s.epoch, s.x, s.y, s.z, s.vx, s.vy, s.vz, s.frame, s.origin) for s in result.states[:result.count]]
    lib.vornalis_state_result_free(ctypes.byref(result))
    return rows


def c_observers(lib, context, codes, epochs):
    arr = np.ascontiguousarray(epochs, dtype=float)
    pointers = (ctypes.c_char_p * max(len(codes), 1))(*[c.encode() for c in codes])
    result = vc.VornalisObserverResult()
    rc = lib.vornalis_get_observers(context, pointers, len(codes), arr.ctypes.data_as(ctypes.POINTER(ctypes.c_double)),
                                    len(arr), ctypes.byref(result))
    assert rc == vc.OK, vc.last_error()
    rows = [(o.obs_code.decode(), o.epoch, o.x, o.y, o.z, o.vx, o.vy, o.vz, o.observing_night)
            for o in result.observers[:result.count]]
    lib.vornalis_observer_result_free(ctypes.byref(result))
    return rows


def rows_of(d, keys):
    columns = [d[k] if isinstance(d[k], list) else d[k].tolist() for k in keys]
    return list(zip(*columns))


def check_columns(d, keys, n):
    assert list(d) == keys
    for k in keys:
        if k == "obs_code":
            assert isinstance(d[k], list) and len(d[k]) == n
            continue
        a = d[k]
        want = np.int32 if k in ("frame", "origin", "observing_night") else np.float64
        assert a.dtype == want and a.shape == (n,) and a.flags.c_contiguous and a.flags.writeable
        assert not a.flags.owndata and a.base is not None


def test_get_states_equal_the_export_for_any_stride(rs, lib_context):
    lib, context = lib_context
    base = np.linspace(60000.0, 60400.0, 41)
    for epochs in (base, base[::3], base[::-2]):
        for target, center, frame in [(399, 10, 0), (301, 399, 1), (5, 0, 2), (10, 0, 0)]:
            d = rs._get_states(target, center, epochs, frame)
            check_columns(d, STATE_KEYS, len(epochs))
            assert rows_of(d, STATE_KEYS) == c_states(lib, context, target, center, epochs, frame)
    empty = rs._get_states(399, 10, np.array([]), 0)
    check_columns(empty, STATE_KEYS, 0)


def test_get_states_columns_keep_their_values_while_blocks_are_reused(rs, lib_context):
    """The nine columns share one block that is reused once all of them are
    gone: a result still held is never written over, one column alone keeps
    the block, and a larger call after smaller ones gets room of its own."""
    lib, context = lib_context
    small, large = np.linspace(60000.0, 60040.0, 5), np.linspace(60000.0, 60400.0, 41)
    first = rs._get_states(399, 10, small, 0)
    kept_x = first["x"]
    want_small = c_states(lib, context, 399, 10, small, 0)
    del first
    second = rs._get_states(301, 399, small, 1)  # may not take the block kept_x still holds
    assert kept_x.tolist() == [row[1] for row in want_small]
    assert rows_of(second, STATE_KEYS) == c_states(lib, context, 301, 399, small, 1)
    del kept_x, second
    third = rs._get_states(5, 0, large, 2)
    assert rows_of(third, STATE_KEYS) == c_states(lib, context, 5, 0, large, 2)
    del third
    fourth = rs._get_states(399, 10, small, 0)  # in the larger block left by the third
    assert rows_of(fourth, STATE_KEYS) == want_small


@pytest.mark.parametrize("frame, spice_frame", [(0, "J2000"), (1, "ECLIPJ2000")])
def test_get_states_against_cspice(rs, frame, spice_frame):
    import spiceypy as sp

    sp.furnsh(str(de421_path()))
    try:
        epochs = np.linspace(55000.0, 62000.0, 15)
        d = rs._get_states(399, 10, epochs, frame)
        ours = np.column_stack([d[k] for k in ("x", "y", "z", "vx", "vy", "vz")])
        for row, mjd in zip(ours, epochs):
            et = (mjd - 51544.5) * SECONDS_PER_DAY
            ref, _ = sp.spkezr("EARTH", et, spice_frame, "NONE", "SUN")
            ref = np.concatenate([np.array(ref[:3]) / KM_PER_AU, np.array(ref[3:]) / KM_PER_AU * SECONDS_PER_DAY])
            eps = np.finfo(float).eps
            assert np.abs(row[:3] - ref[:3]).max() <= 8 * eps * 1.1  # barycentric sizes are about 1 AU
            assert np.abs(row[3:] - ref[3:]).max() <= 8 * eps * 0.02
    finally:
        sp.kclear()


def test_get_observers_equal_the_export(rs, lib_context):
    lib, context = lib_context
    base = np.linspace(60312.0, 60315.0, 7)
    codes = ["F51", "X05", "500"]
    for epochs in (base, base[::2], base[::-3]):
        d = rs._get_observers(codes, epochs)
        check_columns(d, OBSERVER_KEYS, len(codes) * len(epochs))
        assert rows_of(d, OBSERVER_KEYS) == c_observers(lib, context, codes, epochs)
        assert d["obs_code"] == [c for c in codes for _ in epochs]  # code-major
        assert d["epoch"].tolist() == list(epochs) * len(codes)
        assert set(d["observing_night"][-len(epochs):]) == {-1}  # the geocentre has no night
    for codes, epochs in [([], base), (("F51",), np.array([]))]:
        check_columns(rs._get_observers(codes, epochs), OBSERVER_KEYS, 0)


def test_refusals_in_check_order(rs):
    out = vornalis_module.run_child("""
        import numpy as np, _vornalis_rs as rs
        for call in (lambda: rs._get_states(3, 10, np.zeros(1), 7), lambda: rs._get_observers(["XYZ"], np.zeros(1))):
            try:
                call()
            except RuntimeError as e:
                print(e)
    """)
    assert out.splitlines() == ["vornalis not initialized. Call vornalis.initialize() first."] * 2
    one = np.array([60312.5])
    cases = [
        (lambda: rs._get_states(3, 10, one, 7), ValueError, "unknown NAIF id for origin: 3"),
        (lambda: rs._get_states(399, 2, one, 0), ValueError, "unknown NAIF id for origin: 2"),
        (lambda: rs._get_states(399, 10, one, 3), RuntimeError, "unknown frame code: 3 (code -1)"),
        (lambda: rs._get_states(399, 10, one, -1), RuntimeError, "unknown frame code: -1 (code -1)"),
        (lambda: rs._get_states(399, 10, [60000.0], 0), TypeError, "argument 'epochs_mjd_tdb': "),
        (lambda: rs._get_states(399.0, 10, one, 0), TypeError, "argument 'target_naif_id': "),
        (lambda: rs._get_states(2**31, 10, one, 0), OverflowError, "out of range integral type conversion attempted"),
        (lambda: rs._get_states(399, 10, np.array([1e9]), 0), RuntimeError, None),
        (lambda: rs._get_observers("F51", one), TypeError, "argument 'obs_codes': "),
        (lambda: rs._get_observers(["F51"], one.astype(np.float32)), TypeError, "argument 'epochs_mjd_tdb': "),
        (lambda: rs._get_observers(["F5\0"], one), RuntimeError, "observatory code has NUL byte (code -1)"),
        (lambda: rs._get_observers(["F51", "XYZ"], one), RuntimeError,
         "Invalid argument: unknown observatory code: XYZ (code -1)"),
    ]
    for call, kind, text in cases:
        with pytest.raises(kind) as info:
            call()
        assert type(info.value) is kind
        if text is None:
            assert str(info.value).endswith("(code -2)"), str(info.value)
        elif text.endswith(": "):
            assert str(info.value).startswith(text), str(info.value)
        else:
            assert str(info.value) == text


def test_interpreter_lock_is_released_around_the_engine(rs):
    epochs = np.linspace(55000.0, 62000.0, 100_000)
    vornalis_module.assert_other_threads_run_during(lambda: rs._get_states(399, 10, epochs, 0))
    n = 100_000
    elements = np.tile([1.3, 0.2, 10.0, 40.0, 50.0, 60.0], (n, 1))
    args = (np.full(n, 60000.0), elements, np.zeros((n, 6, 6)), np.zeros(n, bool), np.ones(n, np.int32),
            np.ones(n, np.int32), np.full(n, 10, np.int32), 0, 0, 0)
    vornalis_module.assert_other_threads_run_during(lambda: rs._transform_coordinates(*args))
