"""The extension module `_vornalis_rs` of the build under test, shared by the
Python tests: importing it in this process, and running a short script in a
fresh interpreter (the engine context is set once per process)."""

from __future__ import annotations

import importlib
import os
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

from references import REPO, build_dir


def module_dir() -> Path:
    return build_dir() / "python_module"


def load():
    """The module, imported from the build (after the build's library folder
    and the tests' folder are on the path)."""
    path = str(module_dir())
    if not any(module_dir().glob("_vornalis_rs*.so")):
        raise FileNotFoundError(f"_vornalis_rs is not built in {path}; run the test command from the README")
    if path not in sys.path:
        sys.path.insert(0, path)
    return importlib.import_module("_vornalis_rs")


def run_child(code: str, env: dict[str, str] | None = None, timeout: float = 120.0, preexec_fn=None) -> str:
    """Runs `code` in a new interpreter that imports the module and the test
    helpers; returns its standard output and fails on a non-zero exit.
    `preexec_fn` runs in the child before the interpreter starts (limits,
    credentials)."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join([str(module_dir()), str(REPO / "tests")])
    full_env["VORNALIS_BUILD_DIR"] = str(build_dir())
    full_env.update(env or {})
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=full_env,
                         timeout=timeout, preexec_fn=preexec_fn)
    if out.returncode != 0:
        raise AssertionError(f"child failed ({out.returncode}):\n{out.stdout}\n{out.stderr}")
    return out.stdout


_INITIALISED = None


def load_initialised():
    """The module with its one engine context set for this process: a data
    directory placed by hand (DE421, the test GM kernel, the real MPC
    observatory codes, an Earth-like orientation), as the C tests place it."""
    global _INITIALISED
    if _INITIALISED is None:
        import tempfile

        from test_c_interface import placed_data_directory

        rs = load()
        root = Path(tempfile.mkdtemp(prefix="vornalis_module_"))
        data = placed_data_directory(root / "data", None)
        old = os.environ.get("XDG_CACHE_HOME")
        os.environ["XDG_CACHE_HOME"] = str(root / "cache")
        try:
            rs._initialize(data_dir=str(data))
        finally:
            if old is None:
                del os.environ["XDG_CACHE_HOME"]
            else:
                os.environ["XDG_CACHE_HOME"] = old
        _INITIALISED = (rs, data)
    return _INITIALISED[0]


def initialised_data_dir() -> Path:
    """The data directory behind the context of `load_initialised`."""
    load_initialised()
    return _INITIALISED[1]


def assert_lock_released_during(call, recorder, seconds: float = 1.0) -> None:
    """Runs `call`, which must fail on the proxy recorder held for `seconds`,
    while another Python thread ticks: the thread must advance throughout."""
    recorder.hold = seconds
    ticks, done = [], threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    worker = threading.Thread(target=tick)
    worker.start()
    try:
        start = time.monotonic()
        try:
            call()
        except RuntimeError as e:
            assert "HTTP error" in str(e), e
        else:
            raise AssertionError("the call did not fail on the recorder")
        end = time.monotonic()
    finally:
        done.set()
        worker.join()
    assert end - start >= seconds
    assert sum(start < t < end for t in ticks) > 20 * seconds
    assert len(recorder.take()) == 1


def counter_share_while(call, seconds: float = 0.1) -> tuple[float, float, int]:
    """How fast another Python thread counts inside the calls of `call`, as a
    share of the rate at which it counts alone, with `call` made once and
    repeated until it has run `seconds` in all; returns the share, the time
    inside `call` and the number of calls.

    A call that releases the interpreter lock leaves the counter at its own
    rate (a share near 1 when a core is free for it). One that holds the lock
    stops it but for the hand-overs at the start and end of each call, which
    under the default switch interval of 5 ms add thousands of counts: a raw
    count cannot tell the two apart. So the interval is cut to 0.1 ms, the
    counter stamps its count with the time every 256 counts, and only the
    inside of each call is measured, from half a millisecond (or a quarter of
    a short call) after its start to its middle: a call holding the lock leaves
    a share of 0 there."""
    import numpy as np

    count, stamps = [0], []
    stop = threading.Event()
    margin = 5e-4

    def counter():
        while not stop.is_set():
            count[0] += 1
            if count[0] % 256 == 0:
                stamps.append((time.perf_counter(), count[0]))

    windows = []
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    thread = threading.Thread(target=counter)
    thread.start()
    try:
        # The counter alone, before and after: the lock is free while this
        # thread sleeps.
        alone = [(time.perf_counter(), time.sleep(0.03), time.perf_counter())]
        elapsed = 0.0
        while True:
            start = time.perf_counter()
            call()
            end = time.perf_counter()
            windows.append((start, end))
            elapsed += end - start
            if elapsed >= seconds:
                break
        alone.append((time.perf_counter(), time.sleep(0.03), time.perf_counter()))
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)
    times = np.array([t for t, _ in stamps])
    counts = np.array([c for _, c in stamps])

    def counted(a, b):
        """Counts stamped in (a, b]: what the counter did in that span."""
        i, j = np.searchsorted(times, [a, b], side="right")
        return (counts[j - 1] if j > 0 else 0) - (counts[i - 1] if i > 0 else 0)

    rate = sum(counted(a, b) for a, _, b in alone) / sum(b - a for a, _, b in alone)
    # The end of a call as this thread sees it comes late by however long the
    # system takes to hand the lock back (milliseconds on a loaded machine,
    # with the counter running): each call is measured over the first half of
    # the shortest call's span, which the engine call itself fills.
    shortest = min(b - a for a, b in windows)
    assert shortest > 4e-4, f"calls of {shortest} s are too short to measure inside"
    margin = min(margin, 0.25 * shortest)
    inside = [(a + margin, a + 0.5 * shortest) for a, _ in windows]
    share = sum(counted(a, b) for a, b in inside) / (rate * sum(b - a for a, b in inside))
    return share, elapsed, len(windows)


def assert_other_threads_run_during(call, seconds: float = 0.1, rounds: int = 5) -> None:
    """The interpreter lock is released during `call`: inside it another
    thread keeps more than a fiftieth of its own rate. A call that holds the
    lock leaves it exactly none there (see `counter_share_while`), round after
    round; one that releases it leaves it its turn on a core even when the
    engine's threads fill them all. On cores that other processes keep busy
    the system may not wake the other thread inside any call of a round
    (shares of 0.00 to 0.09 measured for the session's 4 ms refinements on two
    cores, one of them busy with another process, beside a second test
    worker), so a round that shows nothing is measured again."""
    for _ in range(rounds):
        share, elapsed, calls = counter_share_while(call, seconds)
        print(f"another thread counted at {share:.2f} of its own rate during {calls} calls of {elapsed / calls:.4f} s")
        if share > 0.02:
            return
    raise AssertionError((share, elapsed, calls))
