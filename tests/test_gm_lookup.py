"""GM lookup against the values CSPICE reads from a text PCK kernel.

CSPICE (spiceypy) parses the kernel and hands over each body's GM in km^3/s^2;
the lookup must give that value times 86400^2 / 149597870.7^3 bit for bit, and
for the solar-system barycentre the sum of the Sun, planets, Moon and system
barycentres in the fixed order, as IEEE double additions from -0.0.
"""

from __future__ import annotations

import pytest
import spiceypy as spice

from references import run_probe, write_text_pck

SCALE = 86400.0**2 / 149597870.7**3
SSB_SUM_ORDER = [10, 199, 299, 399, 301, 4, 5, 6, 7, 8, 9]


@pytest.fixture(scope="module")
def kernel_gm(tmp_path_factory):
    path = write_text_pck(tmp_path_factory.mktemp("pck") / "gm.tpc")
    spice.furnsh(str(path))
    try:
        ids = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 199, 299, 399, 301]
        return {i: float(spice.bodvcd(i, "GM", 1)[1][0]) for i in ids}
    finally:
        spice.unload(str(path))


def ask(origin: int, table: dict[int, float]) -> str:
    pairs = " ".join(f"{k}={v.hex()}" for k, v in table.items())
    return f"{origin} ; {pairs}"


def test_scale_is_the_unit_conversion():
    assert SCALE == 2.2297247205467538e-15


def test_body_gm_scaled(kernel_gm):
    origins = [10, 199, 299, 399, 301, 4, 5, 6, 7, 8, 9]
    answers = run_probe("gm_probe", [ask(o, kernel_gm) for o in origins])
    for origin, answer in zip(origins, answers):
        assert float.fromhex(answer) == kernel_gm[origin] * SCALE, origin


def test_barycentre_sum_and_fallbacks(kernel_gm):
    total = -0.0
    for body in SSB_SUM_ORDER:
        total += kernel_gm[body] * SCALE
    only_sun = {10: kernel_gm[10]}
    requests = [
        ask(0, kernel_gm),
        ask(0, only_sun),
        ask(0, {10: kernel_gm[10], 399: -kernel_gm[10]}),  # sum not positive: the Sun alone
        ask(0, {399: -1.0}),
        ask(0, {}),
        ask(0, {**kernel_gm, 0: 1.0}),
        ask(2000433, kernel_gm),
    ]
    answers = run_probe("gm_probe", requests)
    assert float.fromhex(answers[0]) == total
    assert float.fromhex(answers[1]) == kernel_gm[10] * SCALE
    assert float.fromhex(answers[2]) == kernel_gm[10] * SCALE
    assert answers[3] == "error: No gravitational parameter found for origin Sun"
    assert answers[4] == "error: No gravitational parameter found for origin Sun"
    assert float.fromhex(answers[5]) == SCALE
    assert answers[6] == "error: No gravitational parameter found for origin Asteroid(433)"
