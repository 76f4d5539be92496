"""`pip install .` as a new user runs it: a fresh virtual environment, the
checkout built by scikit-build-core into a wheel and installed, then the
module imported from another directory, initialised on DE421 and asked for
its versions. The installed module finds libvornalis.so beside itself."""

from __future__ import annotations

import os
import re
import subprocess
import sysconfig
import textwrap
import venv
from pathlib import Path

from references import REPO, build_dir, de421_path, write_text_pck


def test_pip_install_then_import_from_elsewhere(tmp_path):
    env_dir = tmp_path / "fresh"
    venv.EnvBuilder(with_pip=True).create(env_dir)
    python = env_dir / "bin" / "python"
    site = subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                          capture_output=True, text=True, check=True).stdout.strip()
    # NOTE: no network in tests: numpy and the build backend come from the
    # project's environment through a path file instead of the package index.
    (Path(site) / "project_environment.pth").write_text(sysconfig.get_paths()["purelib"] + "\n")
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.pop("PYTHONPATH", None)
    # NOTE: the wheel builds in the checkout's build/wheel (the project's
    # setting) with the test build's compilers, so that the compiler cache
    # serves the objects the test build already made.
    cache = (build_dir() / "CMakeCache.txt").read_text()
    compilers = [f"--config-settings=cmake.define.{name}={value}"
                 for name, value in re.findall(r"^(CMAKE_(?:C|CXX)_COMPILER):FILEPATH=(.+)$", cache, flags=re.M)]
    install = subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps",
                              *compilers, str(REPO)], capture_output=True, text=True, env=env, timeout=1800)
    assert install.returncode == 0, install.stdout + install.stderr

    installed = list((env_dir / "lib").glob("python3*/site-packages/_vornalis_rs*.so"))
    assert len(installed) == 1
    assert (installed[0].parent / "libvornalis.so").exists()
    dynamic = subprocess.run(["readelf", "-d", str(installed[0])], capture_output=True, text=True, check=True).stdout
    assert re.search(r"\(RUNPATH\)\s+Library runpath: \[\$ORIGIN\]", dynamic)
    assert "Shared library: [libvornalis.so]" in dynamic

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
    example = subprocess.run([str(python), str(REPO / "examples" / "propagate.py"), str(de421_path())],
                             capture_output=True, text=True, env=env, cwd=elsewhere, timeout=120)
    assert example.returncode == 0, example.stderr
    assert example.stdout.splitlines()[1].startswith("Closest approach to the Earth: 2029-04-13T21:45:")
