"""`pip install .` as the README has it: a fresh virtual environment, the
checkout built by scikit-build-core into a wheel and installed, then the
module imported from another directory, initialised on DE421 and asked for
its versions, and the README's Apophis example run through it. The installed
module finds libvornalis.so beside itself.

Two forms:
- "index": the README's command as a new user runs it, build isolation on,
  the build requirements and NumPy installed by pip from the package index
  this machine's pip is configured with. The example runs again under the
  oldest NumPy that the package's dependencies allow, since the module is
  built against NumPy 2's headers.
- "offline": no index at all, the build backend and NumPy taken from the
  project's environment (`--no-build-isolation`), for a machine without one.

Both build in the checkout's build/wheel (the project's setting), so the
second form recompiles only what depends on its interpreter; the project's
compiler cache (ccache, when installed) serves the objects that the test build
already made."""

from __future__ import annotations

import os
import re
import subprocess
import sysconfig
import textwrap
import venv
from pathlib import Path

import pytest

import vornalis_ctypes as vc
from references import REPO, build_dir, de421_path, write_text_pck

# The oldest NumPy of pyproject.toml's `dependencies` (one with wheels for
# every Python the package accepts).
OLDEST_NUMPY = "numpy==1.23.5"


def fresh_environment(root: Path) -> Path:
    venv.EnvBuilder(with_pip=True).create(root)
    return root / "bin" / "python"


def build_compilers() -> dict[str, str]:
    """CC and CXX as the test build names its compilers: the compiler cache
    keys its entries on the compiler's name as well (c++ and g++ are two), and
    CMake takes them from the environment when it first configures
    build/wheel, so that the command stays the README's."""
    cache = (build_dir() / "CMakeCache.txt").read_text()
    found = dict(re.findall(r"^CMAKE_(C|CXX)_COMPILER:FILEPATH=(.+)$", cache, flags=re.M))
    return {{"C": "CC", "CXX": "CXX"}[language]: path for language, path in found.items()}


def run_example(python: Path, env: dict[str, str], cwd: Path) -> None:
    example = subprocess.run([str(python), str(REPO / "examples" / "propagate.py"), str(de421_path())],
                             capture_output=True, text=True, env=env, cwd=cwd, timeout=300)
    assert example.returncode == 0, example.stderr
    assert example.stdout.splitlines()[1].startswith("Closest approach to the Earth: 2029-04-13T21:45:")


# NOTE: both forms build in the one build/wheel, so they must not run at the
# same time: two configures of one folder at once break each other's checks
# ("Failed to configure test project build system", seen with eight test
# workers). The group keeps them on one worker, one after the other.
@pytest.mark.xdist_group("build_wheel")
@pytest.mark.parametrize("form", ["index", "offline"])
def test_pip_install_then_import_from_elsewhere(tmp_path, form):
    python = fresh_environment(tmp_path / "fresh")
    env = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.pop("PYTHONPATH", None)
    env.pop("VIRTUAL_ENV", None)
    env.update(build_compilers())
    if os.environ.get("VORNALIS_JOBS"):
        env["CMAKE_BUILD_PARALLEL_LEVEL"] = os.environ["VORNALIS_JOBS"]
    command = [str(python), "-m", "pip", "install", "."]
    if form == "offline":
        site = subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                              capture_output=True, text=True, check=True).stdout.strip()
        (Path(site) / "project_environment.pth").write_text(sysconfig.get_paths()["purelib"] + "\n")
        env["PIP_NO_INDEX"] = "1"
        command += ["--no-build-isolation", "--no-deps"]
    install = subprocess.run(command, capture_output=True, text=True, env=env, cwd=REPO, timeout=3600)
    assert install.returncode == 0, install.stdout + install.stderr

    installed = list((tmp_path / "fresh" / "lib").glob("python3*/site-packages/_vornalis_rs*.so"))
    assert len(installed) == 1
    soname = f"libvornalis.so.{vc.version_macros()['ABI_VERSION']}"
    assert (installed[0].parent / soname).exists()
    dynamic = subprocess.run(["readelf", "-d", str(installed[0])], capture_output=True, text=True, check=True).stdout
    assert re.search(r"\(RUNPATH\)\s+Library runpath: \[\$ORIGIN\]", dynamic)
    assert f"Shared library: [{soname}]" in dynamic

    gm = write_text_pck(tmp_path / "gm.tpc")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    out = subprocess.run([str(python), "-c", textwrap.dedent(f"""
        import _vornalis_rs
        print(_vornalis_rs.__file__)
        print(_vornalis_rs._initialize(de440_path={str(de421_path())!r}, gm_path={str(gm)!r}))
        print(_vornalis_rs._version_string().splitlines()[0])
    """)], capture_output=True, text=True, env=env, cwd=elsewhere, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == str(installed[0]) and lines[1] == "None" and lines[2].startswith("vornalis-core ")

    # The README's main job: the Apophis example through the installed module.
    run_example(python, env, elsewhere)
    if form == "index":
        older = subprocess.run([str(python), "-m", "pip", "install", "-q", OLDEST_NUMPY],
                               capture_output=True, text=True, env=env, timeout=600)
        assert older.returncode == 0, older.stdout + older.stderr
        run_example(python, env, elsewhere)
