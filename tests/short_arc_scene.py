"""Near-Earth asteroids found on short arcs a year or so before an Earth
pass, for the impact-probability cross-checks on fitted orbits.

Each object is set on a geocentric hyperbola one day before its pass (excess
speed, incoming direction and target-plane offset chosen) and run back to its
discovery arc by the independent integrator of encounter_truth.py (basic
tier). Its astrometry is that of determination_astrometry.py: CSPICE with
light time from real MPC sites on the Earth of DE421 turning by the test
orientation kernel, UTC texts through ERFA, Gaussian noise of 0.3" from a
seeded generator; three or four nights of three observations an hour apart.
"""

from __future__ import annotations

import json
import math
from dataclasses import dataclass
from pathlib import Path

import numpy as np

import references as ref
from encounter_truth import AU_KM, DAY_S, ICRF_TO_ECLIPTIC, NBody

SIGMA_ARCSEC = 0.3
SITES = ("F51", "G96", "703", "I41", "T05", "568")
KERNEL_FIRST, KERNEL_DAYS = 60080.0, 640  # the orientation kernel's span (MJD TDB)


@dataclass(frozen=True)
class ShortArc:
    """An object that passes the Earth at `t_pass` (MJD TDB) with excess
    speed `v_inf` (km/s) from `direction` (ecliptic, towards which it moves,
    in the Earth's velocity / Sun-to-Earth / pole axes), offset in the
    target plane by `b` km at `angle` degrees from the ecliptic pole's
    projection; seen on `nights` (MJD TDB of each night's first
    observation)."""
    name: str
    t_pass: float
    v_inf: float
    direction: tuple
    b: float
    angle: float
    nights: tuple
    seed: int = 1


def approach_state(model: NBody, case: ShortArc) -> np.ndarray:
    """The barycentric ecliptic state one day before the pass: on the
    straight line that the two-body hyperbola of the chosen offset and
    excess speed follows there."""
    mu = model.gm[399] * AU_KM**3 / DAY_S**2
    earth = model.earth(case.t_pass - 1.0)
    along, sun_to_earth = earth[3:] / np.linalg.norm(earth[3:]), earth[:3] / np.linalg.norm(earth[:3])
    pole = np.cross(sun_to_earth, along)
    u = np.array(case.direction, float) @ np.array([along, sun_to_earth, pole])
    u /= np.linalg.norm(u)
    t_axis = np.cross(u, [0.0, 0.0, 1.0])
    t_axis /= np.linalg.norm(t_axis)
    r_axis = np.cross(u, t_axis)
    a = math.radians(case.angle)
    offset_dir = math.cos(a) * r_axis + math.sin(a) * t_axis
    d = case.v_inf * DAY_S
    offset = case.b
    for _ in range(100):
        speed = math.sqrt(case.v_inf**2 + 2.0 * mu / math.hypot(d, offset))
        offset, last = case.b * case.v_inf / speed, offset
        if abs(offset - last) <= 1e-13 * offset:
            break
    rel = np.concatenate([(-d * u + offset * offset_dir) / AU_KM, speed * u * DAY_S / AU_KM])
    return earth + rel


def integrate(model: NBody, state: np.ndarray, t0: float, first: float, last: float):
    """The dense path (ecliptic, barycentric) of a state at t0 over
    [first, last] (two days added each side)."""
    from scipy.integrate import solve_ivp

    model.tabulate(min(first, t0) - 3.0, max(last, t0) + 3.0)
    fun = lambda t, z: model.derivative(t0 + t, z)  # noqa: E731
    legs = []
    for end in (first - 2.0 - t0, last + 2.0 - t0):
        if end != 0.0:
            run = solve_ivp(fun, (0.0, end), state, method="DOP853", rtol=1e-13, atol=1e-16, dense_output=True)
            assert run.success, run.message
            legs.append(run.sol)
    return lambda mjd: np.array(legs[0](mjd - t0) if mjd - t0 <= 0.0 or len(legs) == 1 else legs[1](mjd - t0))


def night_epochs(case: ShortArc) -> np.ndarray:
    return np.array([n + k / 24.0 for n in case.nights for k in range(3)])


def observe(model: NBody, path, case: ShortArc, tmp: Path, target: int = 2398001) -> list[dict]:
    """The noisy astrometry of the path: rows of code, UTC text, RA and Dec
    (degrees) and the sigma."""
    import spiceypy as sp

    from body_states_probe import earth_orientation_kernel, et_of
    from determination_astrometry import clear_of_records, loaded
    from fit_astrometry import perturbed
    from test_iod_entry import utc_epochs

    texts, mjd = utc_epochs(clear_of_records(night_epochs(case)))
    grid = np.arange(mjd[0] - 1.0, mjd[-1] + 1.0, 0.125)
    states = np.array([path(t) for t in grid])
    rot = ICRF_TO_ECLIPTIC.T
    km = np.concatenate([states[:, :3] @ rot.T * AU_KM, states[:, 3:] @ rot.T * AU_KM / DAY_S], axis=1)
    spk = ref.write_spk_type13(tmp / f"{case.name}.bsp", target, 0, "J2000", et_of(grid), km, 9)
    bpc = orientation_kernel(tmp)
    codes = json.loads(ref.obscodes_path().read_text())
    sites = [SITES[k % len(SITES)] for k in range(len(case.nights)) for _ in range(3)]
    angles = []
    with loaded(ref.de421_path(), bpc, spk):
        for t, code in zip(mjd, sites):
            s = codes[code]
            lam = math.radians(s["Longitude"])
            site = 6378.137 * np.array([s["cos"] * math.cos(lam), s["cos"] * math.sin(lam), s["sin"]])
            state, _ = sp.spkcpo(str(target), float(et_of(t)), "J2000", "OBSERVER", "CN", site, "EARTH", "ITRF93")
            _, ra, dec = sp.recrad(state[:3])
            angles.append((ra, dec))
    noisy = perturbed(np.array(angles), SIGMA_ARCSEC, case.seed)
    return [dict(perm_id="2398001", obs_id=f"o{k:02d}", code=code, obs_time=text, ra=math.degrees(ra),
                 dec=math.degrees(dec), sigma=SIGMA_ARCSEC)
            for k, (code, text, (ra, dec)) in enumerate(zip(sites, texts, noisy))]


def orientation_kernel(tmp: Path) -> Path:
    from body_states_probe import earth_orientation_kernel

    path = tmp / "earth_arcs.bpc"
    if not path.exists():
        earth_orientation_kernel(path, KERNEL_FIRST - 51544.5, KERNEL_DAYS)
    return path


def data_directory(tmp: Path) -> Path:
    """A placed data directory whose Earth turns by the scene's kernel."""
    from test_c_interface import Files, placed_data_directory

    d = tmp / "data"
    if not d.exists():
        placed_data_directory(d, Files(tmp))
        (d / "earth_latest_high_prec.bpc").unlink()
        (d / "earth_latest_high_prec.bpc").symlink_to(orientation_kernel(tmp))
    return d


def fitted_gaussian(fit: dict) -> tuple[np.ndarray, np.ndarray, float]:
    """The barycentric ecliptic mean, its covariance and epoch of a
    `_determine` result."""
    from jplephem.spk import SPK

    x = np.array([fit["orbit_" + k] for k in ("x", "y", "z", "vx", "vy", "vz")])
    cov = np.array(fit["covariance"]).reshape(6, 6)
    epoch = fit["orbit_epoch"]
    assert fit["orbit_frame"] in (0, 1) and fit["orbit_origin"] in (0, 10), (fit["orbit_frame"], fit["orbit_origin"])
    if fit["orbit_origin"] == 10:
        with SPK.open(str(ref.de421_path())) as kernel:
            p, v = kernel[0, 10].compute_and_differentiate(2400000.5, epoch)
        sun = np.concatenate([p, v]) / AU_KM
        if fit["orbit_frame"] == 1:
            sun = np.concatenate([ICRF_TO_ECLIPTIC @ sun[:3], ICRF_TO_ECLIPTIC @ sun[3:]])
        x = x + sun
    if fit["orbit_frame"] == 0:
        rot = np.kron(np.eye(2), ICRF_TO_ECLIPTIC)
        x, cov = rot @ x, rot @ cov @ rot.T
    return x, cov, epoch
