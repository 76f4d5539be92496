"""The library's two versions as a user meets them.

The release: one number, the public header's three macros, wherever a user
reads it (the build's project version, the Python package's version, the
version exports of the library and the module).

The ABI version: the header's VORNALIS_ABI_VERSION is the number in the
library's soname, so a program built against the header records
libvornalis.so.N and the loader never pairs it with a library whose records
are laid out otherwise. Every record's layout (its size and field offsets,
as the header asserts them) is kept in tests/abi_layouts.json beside the ABI
version it belongs to: a layout that changes while the ABI version stays
fails here.

Run as a script, it prints the table for tests/abi_layouts.json from today's
header (after raising the ABI version)."""

from __future__ import annotations

import hashlib
import json
import os
import re
import shutil
import subprocess
import tomllib
from pathlib import Path

import pytest

import vornalis_ctypes as vc
from references import REPO, build_dir

HEADER = vc.HEADER
LAYOUTS = Path(__file__).resolve().parent / "abi_layouts.json"


def header_release() -> str:
    m = vc.version_macros()
    return f"{m['VERSION_MAJOR']}.{m['VERSION_MINOR']}.{m['VERSION_PATCH']}"


def layout_digests() -> dict[str, str]:
    """Each record's asserted size and offsets, as a short digest."""
    return {record: hashlib.sha256(json.dumps(sorted(fields.items())).encode()).hexdigest()[:16]
            for record, fields in sorted(vc.header_layout().items())}


def dynamic_section(path: Path) -> str:
    return subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True, check=True).stdout


def needed(path: Path) -> list[str]:
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", dynamic_section(path))


def test_one_release_number_wherever_it_is_read(rs):
    release = header_release()
    cache = (build_dir() / "CMakeCache.txt").read_text()
    assert re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", cache, flags=re.M).group(1) == release

    # The package's version as scikit-build-core reads it from pyproject.toml.
    from scikit_build_core.metadata.regex import dynamic_metadata
    settings = tomllib.loads((REPO / "pyproject.toml").read_text())["tool"]["scikit-build"]["metadata"]["version"]
    assert dynamic_metadata("version", {k: v for k, v in settings.items() if k != "provider"}) == release

    lib = vc.load()
    assert vc.take_string(lib.vornalis_version_string()).splitlines()[0] == f"vornalis-core {release}"
    assert rs._version_string().splitlines()[0] == f"vornalis-core {release}"


def test_the_soname_and_every_caller_carry_the_abi_version():
    soname = f"libvornalis.so.{vc.version_macros()['ABI_VERSION']}"
    library = build_dir() / "c_interface" / "libvornalis.so"
    assert re.search(r"\(SONAME\)\s+Library soname: \[(.+)\]", dynamic_section(library)).group(1) == soname
    # The link name callers build with, and the file under the soname.
    assert library.is_symlink() and (library.parent / soname).exists()
    module = next((build_dir() / "python_module").glob("_vornalis_rs*.so"))
    for caller in (build_dir() / "examples" / "solar_system_states", module):
        assert [n for n in needed(caller) if "vornalis" in n] == [soname], caller


@pytest.mark.skipif(shutil.which("cc") is None, reason="no C compiler")
def test_a_caller_built_against_the_header_runs_only_on_its_abi(tmp_path):
    """A C program built against today's header with the library's link name
    reads the header's macros, runs on the library of its ABI version, and
    is refused by the loader where only a library of another ABI version is
    found."""
    abi = vc.version_macros()["ABI_VERSION"]
    source = tmp_path / "caller.c"
    source.write_text('#include <stdio.h>\n#include "vornalis.h"\n'
                      "int main(void) {\n"
                      "  char* text = vornalis_version_string();\n"
                      '  printf("%d %s\\n%s\\n", VORNALIS_ABI_VERSION, VORNALIS_VERSION, text);\n'
                      "  vornalis_string_free(text);\n  return 0;\n}\n")
    library_dir = build_dir() / "c_interface"
    exe = tmp_path / "caller"
    subprocess.run(["cc", "-std=c11", "-Wall", "-Werror", f"-I{HEADER.parent}", str(source), "-o", str(exe),
                    f"-L{library_dir}", "-lvornalis"], check=True, capture_output=True, text=True)
    assert needed(exe) == [f"libvornalis.so.{abi}"] + [n for n in needed(exe) if "vornalis" not in n]

    env = dict(os.environ, LD_LIBRARY_PATH=str(library_dir))
    ran = subprocess.run([str(exe)], capture_output=True, text=True, env=env, timeout=60)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.splitlines()[:2] == [f"{abi} {header_release()}", f"vornalis-core {header_release()}"]

    other = tmp_path / "other"
    other.mkdir()
    (other / f"libvornalis.so.{abi + 1}").symlink_to((library_dir / "libvornalis.so").resolve())
    (other / "libvornalis.so").symlink_to(other / f"libvornalis.so.{abi + 1}")
    refused = subprocess.run([str(exe)], capture_output=True, text=True, env=dict(env, LD_LIBRARY_PATH=str(other)),
                             timeout=60)
    assert refused.returncode != 0 and f"libvornalis.so.{abi}" in refused.stderr


def test_the_record_layouts_belong_to_the_abi_version():
    """A record whose size or field offsets differ from those kept for
    today's ABI version needs a raised ABI version; a new record is added
    to the table without one."""
    kept = json.loads(LAYOUTS.read_text())
    abi = vc.version_macros()["ABI_VERSION"]
    assert kept["abi_version"] == abi, (
        f"the header's ABI version is {abi}, the kept layouts are those of {kept['abi_version']}: "
        f"run `python {Path(__file__).relative_to(REPO)}` and keep its table")
    today = layout_digests()
    changed = sorted(r for r in kept["records"] if today.get(r) != kept["records"][r])
    assert not changed, f"layouts changed under ABI version {abi}: {changed}; raise VORNALIS_ABI_VERSION"
    assert not sorted(set(today) - set(kept["records"])), "new records: add them to tests/abi_layouts.json"


if __name__ == "__main__":
    print(json.dumps({"abi_version": vc.version_macros()["ABI_VERSION"], "records": layout_digests()}, indent=1))
