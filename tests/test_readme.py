"""The README's tour from Python, run as written: its python blocks in order in
one fresh interpreter from the top of the checkout, on the embedded default
data, each block's output against the text block the README shows after it."""

from __future__ import annotations

import os
import re
import subprocess
import sys

from references import REPO
from vornalis_module import module_dir

# A fenced block: its language and its body.
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.S | re.M)
SEPARATOR = "---- end of a README block ----"


def tour() -> list[tuple[str, str | None]]:
    """The python blocks of the tour section, each with the text block that
    follows it before the next python block (None where there is none)."""
    text = (REPO / "README.md").read_text()
    start = text.index("## A tour from Python")
    section = text[start:text.index("\n## ", start + 1)]
    blocks: list[tuple[str, str | None]] = []
    for kind, body in FENCE.findall(section):
        if kind == "python":
            blocks.append((body, None))
        elif kind == "text" and blocks and blocks[-1][1] is None:
            blocks[-1] = (blocks[-1][0], body)
    return blocks


def test_tour_prints_what_the_readme_shows():
    blocks = tour()
    assert len(blocks) >= 5 and blocks[0][1] is None  # the set-up prints nothing
    script = f"\nprint({SEPARATOR!r})\n".join(code for code, _ in blocks)
    env = dict(os.environ, PYTHONPATH=str(module_dir()))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300, cwd=REPO,
                         env=env)
    assert out.returncode == 0, out.stderr
    printed = out.stdout.split(SEPARATOR + "\n")
    assert len(printed) == len(blocks)
    for (code, shown), got in zip(blocks, printed):
        assert got == (shown or ""), code.splitlines()[0]
