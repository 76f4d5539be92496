"""The sigma-point expansion through `propagate` on DE421 (through
`propagation_probe`), on the Apollo orbit of test_propagation.py.

- At the initial epoch the rings give the initial covariance back.
- On a 100-day arc of a comet the sample covariance is the first-order one;
  samples without the comet's forces would not be.
- Rows are paired with samples by epoch (a NaN target, a repeated one).
- Counts that cannot be held fail cleanly, and the next call succeeds.
- With dense output, the samples keep none of their own: the peak memory of a
  run through an Earth pass is that of the first-order run.
"""

from __future__ import annotations

import subprocess
import sys

import numpy as np
import pytest

from first_order_probe import request
from references import DE421_GM_SUN, de421_path, probe_path, run_probe, write_text_pck
from test_propagation import ENCOUNTER, T0, apollo_barycentric, earth_pass_start

NAN = float("nan")


@pytest.fixture(scope="module")
def files(tmp_path_factory) -> str:
    tpc = write_text_pck(tmp_path_factory.mktemp("gm") / "gm.tpc", sun_gm=DE421_GM_SUN)
    return f"spk={de421_path()} tpc={tpc}"


def covariance(seed: int, position_sigma: float) -> np.ndarray:
    rng = np.random.default_rng(seed)
    scale = np.array([position_sigma] * 3 + [position_sigma * 1e-2] * 3)
    a = rng.normal(size=(6, 6)) * 0.3 + np.eye(6)
    return scale[:, None] * (a @ a.T) * scale[None, :]


def covs(answer: str) -> list:
    assert not answer.startswith("error"), answer
    w = answer.split(" covs ", 1)[1].split()
    out, i = [], 1
    for _ in range(int(w[0])):
        if w[i] == "1":
            out.append(np.array([float.fromhex(x) for x in w[i + 1:i + 37]]).reshape(6, 6))
            i += 37
        else:
            out.append(None)
            i += 1
    return out


def rows_epochs(answer: str) -> list[float]:
    w = answer.split()
    return [float.fromhex(w[2 + 10 * k + 1]) for k in range(int(w[1]))]


def sigma_request(files, orbit, epochs, n_sigma, n) -> str:
    return request(files, [orbit], epochs, f"method=3 sigma={n_sigma!r},{n} covs=1")


def test_rings_give_the_initial_covariance_back(files):
    p = covariance(1, 1e-3)
    orbit = {"id": "A", "state": apollo_barycentric(), "mjd": T0, "cov": p}
    cases = [(n_sigma, n) for n in (3, 8, 16) for n_sigma in (0.5, 1.0, 3.0)]
    answers = run_probe("propagation_probe", [sigma_request(files, orbit, [T0], s, n) for s, n in cases], timeout=600)
    for (n_sigma, n), answer in zip(cases, answers):
        (c,) = covs(answer)
        assert np.linalg.norm(c - p) <= 1e-10 * np.linalg.norm(p), (n_sigma, n)


def test_comet_arc_against_first_order(files):
    """100 days of an orbit with A1..A3 and position sigma 1e-5 AU."""
    p = covariance(2, 1e-5)
    ng = [3e-8, -5e-9, 1e-9]
    comet = {"id": "C", "state": apollo_barycentric(), "mjd": T0, "cov": p, "ng": ng}
    inert = {**comet, "ng": None}
    epochs = [T0 + 50.0, T0 + 100.0]
    answers = run_probe("propagation_probe", [
        sigma_request(files, comet, epochs, 1.0, 8),
        request(files, [comet], epochs, "covs=1"),
        sigma_request(files, inert, epochs, 1.0, 8),
    ], timeout=900)
    sigma, first, without = (covs(a) for a in answers)
    for s, f, w in zip(sigma, first, without):
        scale = np.linalg.norm(f)
        # NOTE: measured 2e-9 and 1e-9 at 50 and 100 days for the samples
        # with the comet's forces; 5e-5 and 1.3e-4 for samples without them
        # (the fault that giving the samples their orbit's forces mends).
        assert np.linalg.norm(s - f) <= 1e-6 * scale
        assert np.linalg.norm(w - f) > 1e-5 * scale


def test_rows_paired_by_epoch(files):
    p = covariance(3, 1e-5)
    orbit = {"id": "A", "state": apollo_barycentric(), "mjd": T0, "cov": p}
    with_nan = [T0 + 20.0, NAN, T0 - 10.0, T0 + 20.0, T0 + 5.0]
    clean = [T0 + 20.0, T0 - 10.0, T0 + 20.0, T0 + 5.0]
    a, b = run_probe("propagation_probe", [sigma_request(files, orbit, e, 1.0, 4) for e in (with_nan, clean)],
                     timeout=600)
    assert rows_epochs(a) == rows_epochs(b) == [T0 + 5.0, T0 + 20.0, T0 + 20.0, T0 - 10.0]
    ca, cb = covs(a), covs(b)
    for x, y in zip(ca, cb):
        assert np.array_equal(x, y)
    # The repeated epoch's rows carry the same covariance.
    assert np.array_equal(ca[1], ca[2])


def test_counts_that_cannot_be_held(files):
    p = covariance(4, 1e-5)
    orbit = {"id": "A", "state": apollo_barycentric(), "mjd": T0, "cov": p}
    epochs = [T0 + 1.0]
    answers = run_probe("propagation_probe", [
        request(files, [orbit], epochs, f"method=3 sigma=1,{2**62}"),
        request(files, [orbit], epochs, f"method=4 mc={2**61},1"),
        sigma_request(files, orbit, epochs, 1.0, 2),
        request(files, [orbit], epochs, "method=4 mc=3,1 covs=1"),
    ], timeout=600)
    assert answers[0] == f"error: Allocation error: cannot hold 15 x {2**62} sigma-point samples per orbit"
    assert answers[1] == f"error: Allocation error: cannot hold the deviates of {2**61} Monte Carlo samples"
    assert covs(answers[2])[0] is not None
    assert covs(answers[3]) == [None]


def probe_peak_mib(line: str) -> float:
    """The peak resident memory of one propagation probe run on `line`, in a
    process of its own."""
    code = ("import resource, subprocess, sys\n"
            "out = subprocess.run([sys.argv[1]], input=sys.stdin.read(), capture_output=True, text=True, check=True)\n"
            "assert not out.stdout.startswith('error'), out.stdout\n"
            "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    done = subprocess.run([sys.executable, "-c", code, str(probe_path("propagation_probe"))], input=line + "\n",
                          capture_output=True, text=True, timeout=300, check=True)
    return int(done.stdout) / 1024.0


def test_dense_output_is_the_nominal_runs_only(files):
    """Sigma points with dense output at the default cadence through the
    4e-4 AU Earth pass, 40 days: the 15 x 8 samples run for their states at
    the targets only, so the peak memory is the first-order run's (within 30
    MiB: the samples' states and integrators). Were every sample to keep its
    dense output and have its encounter sampled on the cadence, the peak
    would be seven times as high, and grow with each encounter of a longer
    span."""
    p = covariance(1, 1e-5)
    orbit = {"id": "A", "state": earth_pass_start(files), "mjd": ENCOUNTER - 30.0, "cov": p}
    epochs = [ENCOUNTER + 10.0]
    first_order = probe_peak_mib(request(files, [orbit], epochs, "method=0 dense=1"))
    sigma = probe_peak_mib(request(files, [orbit], epochs, "method=3 sigma=1.0,8 dense=1"))
    assert sigma < first_order + 30.0, (sigma, first_order)
