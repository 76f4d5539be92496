"""Helpers for the SPK cross-checks: a byte-order converter for DAF files, the
condition magnitude of Hermite interpolation, and probe answer parsing."""

from __future__ import annotations

from pathlib import Path

import numpy as np

RECORD = 1024


def daf_to_big_endian(src: Path, dst: Path) -> Path:
    """Write the big-endian twin of a little-endian DAF file.

    Every field is swapped by its own width: the 32-bit integers of the file
    record, the control words and packed summaries of each summary record, and
    every 8-byte word of the data records. Text (identification words, the
    comment area, name records) is copied as it is.
    """
    data = bytearray(src.read_bytes())
    assert data[88:96] == b"LTL-IEEE"
    nd, ni, fward = (int(np.frombuffer(data, "<i4", 1, off)[0]) for off in (8, 12, 76))
    n_records = len(data) // RECORD

    def swap(offset: int, dtype: str, count: int) -> None:
        values = np.frombuffer(data, "<" + dtype, count, offset)
        data[offset : offset + values.nbytes] = values.astype(">" + dtype).tobytes()

    swap(8, "i4", 2)
    swap(76, "i4", 3)
    data[88:96] = b"BIG-IEEE"

    kind = ["data"] * (n_records + 1)  # 1-based
    kind[1] = "file"
    for r in range(2, fward):
        kind[r] = "comment"
    summary_words = nd + (ni + 1) // 2
    record = fward
    while record != 0:
        kind[record] = "summary"
        kind[record + 1] = "name"
        base = (record - 1) * RECORD
        control = np.frombuffer(data, "<f8", 3, base)
        next_record, n_summaries = int(control[0]), int(control[2])
        swap(base, "f8", 3)
        for i in range(n_summaries):
            at = base + 24 + 8 * summary_words * i
            swap(at, "f8", nd)
            swap(at + 8 * nd, "i4", ni)
        record = next_record
    for r in range(1, n_records + 1):
        if kind[r] == "data":
            swap((r - 1) * RECORD, "f8", RECORD // 8)
    dst.write_bytes(bytes(data))
    return dst


def hermite_condition(epochs: np.ndarray, states: np.ndarray, t: float) -> tuple[np.ndarray, np.ndarray]:
    """Condition magnitudes of Hermite interpolation at t, per axis.

    For the interpolant p = sum f_i H_i + f'_i K_i over the window's nodes, the
    position magnitude is sum |f_i H_i(t)| + |f'_i K_i(t)| and the velocity
    magnitude the same with the derivatives of H_i and K_i. The epoch itself is
    known only to eps |t| (ET is near 1e9 s), which adds |p'(t)| |t| and
    |p''(t)| |t|, with the rates estimated from the window's states. A stable
    evaluation of the interpolant is accurate to a small multiple of eps times
    these.
    """
    x = np.asarray(epochs, float)
    w = len(x)
    l = np.empty(w)
    dl = np.empty(w)
    dl_node = np.empty(w)
    for i in range(w):
        others = np.delete(x, i)
        denom = np.prod(x[i] - others)
        l[i] = np.prod(t - others) / denom
        dl[i] = sum(np.prod(np.delete(t - others, k)) for k in range(w - 1)) / denom
        dl_node[i] = np.sum(1.0 / (x[i] - others))
    a = 1.0 - 2.0 * dl_node * (t - x)
    h = a * l * l
    k = (t - x) * l * l
    dh = -2.0 * dl_node * l * l + a * 2.0 * l * dl
    dk = l * l + (t - x) * 2.0 * l * dl
    f = np.abs(states[:, :3])
    df = np.abs(states[:, 3:])
    rate = df.max(axis=0)
    accel = np.abs(np.diff(states[:, 3:], axis=0) / np.diff(x)[:, None]).max(axis=0) if w > 1 else np.zeros(3)
    pos = np.abs(h) @ f + np.abs(k) @ df + rate * abs(t)
    vel = np.abs(dh) @ f + np.abs(dk) @ df + accel * abs(t)
    return pos, vel


def parse_states(line: str) -> np.ndarray:
    """The probe's states answer as an (n, 6) array; any error text fails."""
    if line.startswith(("error:", "stop:")):
        raise AssertionError(line)
    return np.array(line.split(), float).reshape(-1, 6)


def states_request(target: int, center: int, mjds) -> str:
    return f"states {target} {center} " + " ".join(repr(float(m)) for m in mjds)
