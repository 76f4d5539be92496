"""Catalogue debiasing against independent references: HEALPix nested pixels
from healpy, single-precision values from numpy, and the correction evaluated
in numpy from the table's float32 entries."""

from __future__ import annotations

import json
import math
import os
import subprocess
from decimal import Decimal
from fractions import Fraction

import healpy
import numpy as np
import pytest

from references import probe_path, run_probe

ARCSEC = 4.84813681109536e-6
POLAR_LIMIT = 1.570621793869697


def ask(request: dict) -> dict:
    return json.loads(run_probe("debiasing_probe", [json.dumps(request)])[0])


@pytest.mark.parametrize("nside", [1, 2, 64, 1024, 2**20, 2**29])
def test_pixels_match_healpy(nside):
    rng = np.random.default_rng(nside)
    n = 100_000
    ra = rng.uniform(0.0, 2 * np.pi, n)
    dec = np.arcsin(rng.uniform(-1.0, 1.0, n))
    # Poles, the equator, RA below zero and at or above 2 pi (debiased RA is not re-wrapped).
    extra_ra = [0.0, 1.0, 2.0, -0.3, -1e-12, 2 * np.pi, 2 * np.pi + 0.5, 7.0, 0.0, np.pi]
    extra_dec = [np.pi / 2, np.pi / 2, -np.pi / 2, 0.2, -0.7, 0.1, -np.pi / 2, np.pi / 2, 0.0, -1e-300]
    ra = np.concatenate([ra, extra_ra])
    dec = np.concatenate([dec, extra_dec])
    got = ask({"op": "pixels", "nside": nside, "ra": ra.tolist(), "dec": dec.tolist()})["pixels"]
    want = healpy.ang2pix(nside, np.pi / 2 - dec, ra, nest=True)
    assert np.array_equal(np.array(got, dtype=np.int64), want)


@pytest.mark.parametrize("nside, indexed_as", [(100, 64), (0, 1), (3, 2)])
def test_non_powers_of_two_index_at_the_lower_power(nside, indexed_as):
    rng = np.random.default_rng(5)
    ra = rng.uniform(0.0, 2 * np.pi, 1000)
    dec = np.arcsin(rng.uniform(-1.0, 1.0, 1000))
    got = ask({"op": "pixels", "nside": nside, "ra": ra.tolist(), "dec": dec.tolist()})["pixels"]
    assert np.array_equal(np.array(got), healpy.ang2pix(indexed_as, np.pi / 2 - dec, ra, nest=True))


def f32_nearest(token: str) -> np.float32:
    """The single-precision value nearest the decimal token, ties to even, exactly (fractions)."""
    exact = Fraction(Decimal(token))
    guess = np.float32(float(token))
    if np.isinf(guess):
        if abs(exact) < Fraction(2**128 - 2**103):
            return np.float32(math.copysign(np.finfo(np.float32).max, float(token)))
        return guess
    best = None
    for c in (np.nextafter(guess, np.float32(-np.inf)), guess, np.nextafter(guess, np.float32(np.inf))):
        if np.isinf(c):
            continue
        key = (abs(Fraction(float(c)) - exact), int(np.array(c).view(np.uint32)) & 1)
        if best is None or key < best[0]:
            best = (key, c)
    return best[1]


@pytest.mark.filterwarnings("ignore:overflow encountered")
def test_values_are_float32_of_their_tokens(tmp_path):
    rng = np.random.default_rng(3)
    # Decimal values that lie within a hair of a single-precision halfway point
    # round to a double exactly at that point, so numpy.float32(token), which
    # goes through a double, rounds them twice; the reader rounds once. Their
    # expected values come from exact rational arithmetic.
    double_rounded = ["3.40282356779733661637539395458142568447e38", "1.00000005960464477539062500001"]
    tokens = [
        "0", "-0", "+1.5", "1e-45", "7e-46", "1.4e-45", "3.4028234e38", "1.000000059604644775390625", "16777217",
        ".5", "5.", "-2.5E-3", "123456789012345678901234567890", "0.1", "0.30000001192092896", "9.99999974737875e-6",
    ] + double_rounded
    tokens += [f"{x:.{rng.integers(1, 18)}g}" for x in rng.normal(0.0, 10.0 ** rng.uniform(-8, 8, 200))]
    while len(tokens) % 24:
        tokens.append(f"{rng.normal():.9e}")
    rows = [tokens[k : k + 24] for k in range(0, len(tokens), 24)]
    path = tmp_path / "bias.dat"
    path.write_text("! NSIDE=8\n! V W X Y Z U\n" + "".join(" ".join(r) + "\n" for r in rows))
    answer = ask({"op": "read", "path": str(path)})
    assert answer["letters"] == "VWXYZU" and answer["nside"] == 8
    got = np.array(answer["entries"], dtype=np.float64).reshape(-1)
    assert np.array_equal(got, got.astype(np.float32).astype(np.float64))  # widened singles
    bits = got.astype(np.float32).view(np.uint32)
    for k, token in enumerate(tokens):
        want = np.float32(token) if token not in double_rounded else f32_nearest(token)
        assert bits[k] == np.array(want, dtype=np.float32).view(np.uint32), token
        assert bits[k] == np.array(f32_nearest(token), dtype=np.float32).view(np.uint32), token
    for token in double_rounded:  # the measured difference from numpy
        assert np.float32(token) != f32_nearest(token)


def test_correction_matches_numpy(tmp_path):
    rng = np.random.default_rng(11)
    nside, letters = 64, ["V", "W", "X", "Y", "Z", "U"]
    n_pix = 12 * nside * nside
    # Biases of a fraction of an arcsecond, rates of a few mas/yr, written with 7 digits.
    values = np.empty((n_pix, len(letters), 4))
    values[:, :, :2] = rng.normal(0.0, 0.1, (n_pix, len(letters), 2))
    values[:, :, 2:] = rng.normal(0.0, 3.0, (n_pix, len(letters), 2))
    values[7, 1, :] = 0.0  # a four-zero entry
    text = ["! NSIDE=64", "! " + " ".join(letters)]
    text += [" ".join(f"{v:.7g}" for v in values[p].reshape(-1)) for p in range(n_pix)]
    path = tmp_path / "bias.dat"
    path.write_text("\n".join(text) + "\n")
    entries = np.array([[np.float32(f"{v:.7g}") for v in values[p].reshape(-1)] for p in range(n_pix)], dtype=np.float32)
    entries = entries.reshape(n_pix, len(letters), 4).astype(np.float64)

    names = {"Gaia2": 0, "Gaia3": 1, "Gaia3E": 2, "UCAC5": 3, "ATLAS2": 4, "Gaia1": 5}
    choices = list(names) + ["UCAC4", "gaia3", None, "Gaia3"]
    n = 1000
    ra = rng.uniform(0.0, 2 * np.pi, n)
    dec = np.arcsin(rng.uniform(-1.0, 1.0, n))
    dec[:3] = [1.5707, -1.5707, 1.570621793869697]  # polar: declination only
    mjd = rng.uniform(47892.0, 66154.0, n)  # 1990 to 2040
    mjd[3] = 51544.5
    cats = [choices[k] for k in rng.integers(0, len(choices), n)]
    cats[:4] = ["Gaia3"] * 4
    # One observation in the four-zero entry.
    theta, phi = healpy.pix2ang(nside, 7, nest=True)
    ra[4], dec[4], cats[4] = phi, np.pi / 2 - theta, "Gaia3"

    answer = ask({"op": "debias", "path": str(path), "observations": [
        [float(ra[i]), float(dec[i]), float(mjd[i]), cats[i]] for i in range(n)]})

    pix = healpy.ang2pix(nside, np.pi / 2 - dec, ra, nest=True)
    want_ra, want_dec = ra.copy(), dec.copy()
    corrected = uncorrected = 0
    unrecognised: dict[str, int] = {}
    for i in range(n):
        cat = cats[i]
        if cat is None or cat == "gaia3":
            key = "(none)" if cat is None else cat
            unrecognised[key] = unrecognised.get(key, 0) + 1
            continue
        if cat not in names:
            uncorrected += 1
            continue
        e = entries[pix[i], names[cat]]
        y = (2000.0 + (mjd[i] - 51544.5) / 365.25) - 2000.0
        c_ra, c_dec = y * e[2] / 1000.0 + e[0], y * e[3] / 1000.0 + e[1]
        if c_ra == 0.0 and c_dec == 0.0:
            uncorrected += 1
            continue
        if abs(dec[i]) < POLAR_LIMIT:
            want_ra[i] = ra[i] - c_ra * ARCSEC / math.cos(dec[i])
        want_dec[i] = dec[i] - c_dec * ARCSEC
        corrected += 1

    assert np.max(np.abs(np.array(answer["ra"]) - want_ra)) <= 1e-15
    assert np.max(np.abs(np.array(answer["dec"]) - want_dec)) <= 1e-15
    assert answer["ra"][:3] == ra[:3].tolist()
    assert answer["ra"][4] == ra[4] and answer["dec"][4] == dec[4]
    assert (answer["corrected"], answer["uncorrected"]) == (corrected, uncorrected)
    assert answer["unrecognised"] == sum(unrecognised.values())
    assert answer["catalogs"] == unrecognised
    # At J2000.0 the correction is the bias alone.
    e = entries[pix[3], names["Gaia3"]]
    assert answer["dec"][3] == dec[3] - e[1] * ARCSEC


@pytest.mark.parametrize("layout", ["missing_dir", "no_file", "bad_file", "table"])
def test_default_table_is_read_once(tmp_path, layout):
    data = tmp_path / "data"
    if layout != "missing_dir":
        data.mkdir()
    if layout == "bad_file":
        (data / "bias.dat").write_text("! NSIDE=x\n")
    if layout == "table":
        (data / "bias.dat").write_text("! NSIDE=1\n! V W X Y Z U\n" + ("0.1 " * 24 + "\n") * 12)
    env = dict(os.environ, VORNALIS_DATA_DIR=str(data))
    out = subprocess.run([str(probe_path("debiasing_probe"))], input='{"op": "default", "threads": 16}\n',
                         capture_output=True, text=True, env=env, timeout=60, check=True)
    answer = json.loads(out.stdout)
    assert answer == {"present": layout == "table", "same": True, "reads": 1}
