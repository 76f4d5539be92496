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
