"""The Monte Carlo generator and factorisation (through `monte_carlo_probe`).

- ChaCha with 20 rounds against the `cryptography` package's ChaCha20, and
  with 12 rounds against the published ChaCha12 keystream and a short
  pure-Python ChaCha kept here (counter in words 12-13 with its carry, stream
  in 14-15, 64-bit draws low word first).
- The PCG-32 key expansion against a Python model of the step.
- The ziggurat's layer table against one recomputed with mpmath, and its
  deviates against the normal distribution (scipy's KS test, the tail).
- `cholesky_6x6` against numpy.
"""

from __future__ import annotations

import math
import struct

import numpy as np
import pytest

from references import run_probe

M32 = 0xFFFFFFFF
M64 = (1 << 64) - 1


def chacha_block(key: bytes, counter: int, stream: int, rounds: int) -> list[int]:
    """One ChaCha block (Bernstein 2008): constants, key, 64-bit counter, 64-bit stream."""
    s = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574, *struct.unpack("<8I", key),
         counter & M32, counter >> 32, stream & M32, stream >> 32]
    x = list(s)

    def qr(a, b, c, d):
        for p, q, r, n in ((a, b, d, 16), (c, d, b, 12), (a, b, d, 8), (c, d, b, 7)):
            x[p] = (x[p] + x[q]) & M32
            x[r] ^= x[p]
            x[r] = ((x[r] << n) | (x[r] >> (32 - n))) & M32

    for _ in range(rounds // 2):
        qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15)
        qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14)
    return [(x[i] + s[i]) & M32 for i in range(16)]


def draws(key: bytes, counter: int, stream: int, rounds: int, n: int) -> list[int]:
    words: list[int] = []
    while len(words) < 2 * n:
        words += chacha_block(key, counter, stream, rounds)
        counter = (counter + 1) & M64
    return [words[2 * k] | words[2 * k + 1] << 32 for k in range(n)]


def pcg32_key(seed: int) -> bytes:
    out = b""
    s = seed
    for _ in range(8):
        s = (s * 6364136223846793005 + 11634580027462260723) & M64
        x = ((((s >> 18) ^ s) >> 27) & M32)
        r = s >> 59
        out += struct.pack("<I", ((x >> r) | (x << (32 - r))) & M32)
    return out


def probe(lines: list[str], timeout: float = 120.0) -> list[str]:
    answers = run_probe("monte_carlo_probe", lines, timeout=timeout)
    for a in answers:
        assert not a.startswith("error"), a
    return answers


KEYS = [bytes(32), bytes(range(32)), bytes.fromhex("c0ffee" * 10 + "0102")]


def test_chacha20_against_cryptography():
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms

    cases = [(key, counter, stream) for key in KEYS for counter, stream in [(0, 0), (1, 7), (12345, 2**63 + 5)]]
    lines = [f"block key={k.hex()} counter={c + b} stream={s} rounds=20" for k, c, s in cases for b in range(3)]
    answers = probe(lines)
    for n, (key, counter, stream) in enumerate(cases):
        nonce = struct.pack("<QQ", counter, stream)
        stream_bytes = Cipher(algorithms.ChaCha20(key, nonce), mode=None).encryptor().update(bytes(192))
        got = b"".join(struct.pack("<16I", *[int(w, 16) for w in answers[3 * n + b].split()]) for b in range(3))
        assert got == stream_bytes


def test_chacha12_keystream_and_draws():
    # The published ChaCha12 keystream of the zero key and zero IV starts so.
    first = probe(["block key=" + "00" * 32 + " counter=0 stream=0 rounds=12"])[0].split()
    assert struct.pack("<2I", int(first[0], 16), int(first[1], 16)) == bytes.fromhex("9bf49a6a0755f953")
    # Draws over block boundaries, and across the carry from word 12 into 13.
    cases = [(KEYS[1], 0, 0, 40), (KEYS[2], 2**32 - 1, 3, 20), (KEYS[0], M64, M64, 12)]
    answers = probe([f"draws key={k.hex()} counter={c} stream={s} rounds=12 n={n}" for k, c, s, n in cases])
    for (key, counter, stream, n), answer in zip(cases, answers):
        assert [int(x, 16) for x in answer.split()] == draws(key, counter, stream, 12, n)


@pytest.mark.parametrize("seed", [0, 1, 2**64 - 1])
def test_pcg32_key_expansion(seed):
    key = bytes.fromhex(probe([f"pcg seed={seed}"])[0])
    assert key == pcg32_key(seed)
    if seed == 0:
        assert struct.unpack("<I", key[:4])[0] == 0xF973F2EC


def test_ziggurat_table_against_mpmath():
    import mpmath

    mpmath.mp.dps = 40
    values = [float.fromhex(x) for x in probe(["tables"])[0].split()]
    x, f = np.array(values[:257]), np.array(values[257:])
    r, v = mpmath.mpf(3.654152885361009), mpmath.mpf("0.00492867323399")
    ref = [v / mpmath.exp(-r * r / 2), r]
    for _ in range(2, 256):
        ref.append(mpmath.sqrt(-2 * mpmath.log(v / ref[-1] + mpmath.exp(-ref[-1] ** 2 / 2))))
    ref.append(mpmath.mpf(0))
    ref_x = np.array([float(t) for t in ref])
    ref_f = np.array([float(mpmath.exp(-t * t / 2)) for t in ref])
    # NOTE: the recurrence loses digits towards the top layers, where
    # sqrt(-2 log y) is taken of y close to 1: 254 steps of double rounding
    # give the measured 3.9e-14 at the last edge (densities 7e-15).
    assert np.max(np.abs(x - ref_x) / np.maximum(ref_x, 1e-300)) < 1e-13
    assert np.max(np.abs(f - ref_f) / ref_f) < 2e-14
    assert x[256] == 0.0 and f[256] == 1.0


def test_normal_deviates(tmp_path):
    from scipy import stats

    path = tmp_path / "z.bin"
    n = 1_000_000
    probe([f"normals seed=42 n={n} out={path}"], timeout=300)
    z = np.fromfile(path, dtype="<f8")
    assert z.size == n
    assert stats.kstest(z, "norm").pvalue > 1e-3
    r = 3.654152885361009
    expected = 2.0 * stats.norm.sf(r) * n
    assert abs(np.count_nonzero(np.abs(z) > r) - expected) < 0.2 * expected


def test_cholesky_against_numpy():
    rng = np.random.default_rng(11)
    mats = []
    for scale in (1.0, 1e-6, 1e-12):
        a = rng.standard_normal((6, 6))
        mats.append((a @ a.T + 0.1 * np.eye(6)) * scale)
    # A covariance with position and velocity scales far apart.
    d = np.diag([1e-4, 2e-4, 1e-4, 1e-6, 3e-6, 1e-6])
    c = rng.standard_normal((6, 6))
    corr = c @ c.T + 6 * np.eye(6)
    corr /= np.sqrt(np.outer(np.diag(corr), np.diag(corr)))
    mats.append(d @ corr @ d)
    special = [np.eye(6), np.diag([0.0, 1, 1, 1, 1, 1]), -np.eye(6)]
    nan_pivot = np.eye(6)
    nan_pivot[2, 2] = math.nan
    answers = probe(["cholesky a=" + ",".join(float(v).hex() for v in m.ravel())
                     for m in mats + special + [nan_pivot]])
    for m, answer in zip(mats, answers):
        got = np.array([float.fromhex(v) for v in answer.split()]).reshape(6, 6)
        ref = np.linalg.cholesky(m)
        assert np.all(np.triu(got, 1) == 0.0)
        assert np.max(np.abs(got - ref)) <= 1e-13 * np.max(np.abs(ref))
    assert np.array_equal(np.array([float.fromhex(v) for v in answers[len(mats)].split()]).reshape(6, 6), np.eye(6))
    assert answers[len(mats) + 1] == "none" and answers[len(mats) + 2] == "none"
    nan_l = np.array([float.fromhex(v) for v in answers[-1].split()]).reshape(6, 6)
    assert math.isnan(nan_l[2, 2]) and nan_l[0, 0] == 1.0 and nan_l[1, 1] == 1.0
