"""Number forms of messages against Python's repr, which prints the shortest
decimal that reads back to the same double (and chooses the nearest among
equally short ones) and switches to an exponent below 1e-4 and from 1e16 up,
as the debug form does; and the fixed and exponent forms with a given number
of digits against Python's "f" and "e" formats, which round the exact binary
value correctly (ties to even)."""

from __future__ import annotations

import re
import struct
from decimal import Decimal

import numpy as np

from references import run_probe

PLAIN = re.compile(r"-?\d+(\.\d*[1-9])?")


def sample() -> list[float]:
    rng = np.random.default_rng(13)
    bits = rng.integers(0, 2**64, 20000, dtype=np.uint64, endpoint=False)  # every magnitude and sign
    subnormal = rng.integers(1, 2**52, 2000, dtype=np.uint64) | (rng.integers(0, 2, 2000, dtype=np.uint64) << 63)
    xs = [struct.unpack("<d", struct.pack("<Q", int(b)))[0] for b in np.concatenate([bits, subnormal])]
    xs = [x for x in xs if x == x and abs(x) != float("inf")]
    # Short decimals near the debug form's thresholds and whole numbers.
    xs += [s * d * 10.0**e for s in (1, -1) for d in (1, 2.5, 9.999999999999998, 1.5) for e in range(-8, 20)]
    xs += [float(n) for n in rng.integers(-(2**53), 2**53, 500)]
    xs += [0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1.7976931348623157e308]
    return xs


def repr_debug(x: float) -> str:
    r = repr(x)
    if "e" in r:
        mantissa, exponent = r.split("e")
        r = f"{mantissa}e{int(exponent)}"
    return r


def test_shortest_digits_equal_python_repr():
    xs = sample()
    answers = run_probe("format_probe", [x.hex() for x in xs])
    for x, answer in zip(xs, answers):
        plain, debug = answer.split("\t")
        assert debug == repr_debug(x), x
        assert PLAIN.fullmatch(plain), (x, plain)
        # The same decimal value, hence the same shortest digits.
        assert Decimal(plain) == Decimal(repr(x)), (x, plain)
        assert plain.startswith("-") == (str(x)[0] == "-"), (x, plain)


def test_non_finite_forms():
    answers = run_probe("format_probe", ["nan", "inf", "-inf", "nan 2", "inf 3", "-inf 0"])
    assert answers == ["NaN\tNaN", "inf\tinf", "-inf\t-inf"] * 2


def test_fixed_and_exponent_forms_equal_python_formats():
    xs = sample()[::8] + [60310.5, 0.000123, -2500.0, 150.0, 0.0015, 2.0, 2.5, 0.125, -0.0, 9.995, 1e300]
    digits = [0, 1, 2, 3, 6]
    answers = run_probe("format_probe", [f"{x.hex()} {d}" for x in xs for d in digits])
    for (x, d), answer in zip(((x, d) for x in xs for d in digits), answers):
        fixed, exp = answer.split("\t")
        assert fixed == f"{x:.{d}f}", (x, d, fixed)
        mantissa, exponent = f"{x:.{d}e}".split("e")
        assert exp == f"{mantissa}e{int(exponent)}", (x, d, exp)

