"""The scene the ephemeris-row cross-checks share: Kepler orbits about the Sun
(the rows' stand-in for a propagation run), observers placed by the library
(a ground site and the geocentre through an Earth-orientation kernel that
CSPICE writes, and a fixed barycentric point), the same orbits written by
CSPICE as SPK type 5 segments about the Sun, and the ephemeris probe."""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import spiceypy as sp

import references as ref
from body_states_probe import AU_KM, DAY_S, ask, earth_orientation_kernel, et_of, km_to_au, write_obscodes

GM_AU = 0.00029591220828411956  # AU^3/day^2, the Sun's GM of the rows
GM_KM = GM_AU * AU_KM**3 / DAY_S**2
C_AU_DAY = 173.1446326742403
T0 = 59000.0  # MJD TDB: the orbits' epoch
FIRST_DAY = T0 - 51544.5 - 40.0  # the orientation kernel starts 40 days before
N_DAYS = 450
SPAN = (T0 - 40.0, T0 + 400.0)

# (a AU, e, i deg, node deg, argument of perihelion deg, mean anomaly deg)
ORBITS = {
    "main_belt": (2.7, 0.12, 11.0, 80.0, 73.0, 20.0),
    "near_earth": (1.3, 0.35, 8.0, 40.0, 120.0, 300.0),
}
TARGET_ID = {"main_belt": 2099991, "near_earth": 2099992}


def ecliptic_state(name: str) -> np.ndarray:
    """Heliocentric ecliptic state (AU, AU/day) at T0 from CSPICE's `conics`."""
    a, e, inc, node, peri, m = ORBITS[name]
    rp = a * (1.0 - e)
    elts = [rp, e, np.radians(inc), np.radians(node), np.radians(peri), np.radians(m), 0.0, GM_AU]
    return np.array(sp.conics(elts, 0.0))


def ecliptic_to_j2000() -> np.ndarray:
    return np.array(sp.pxform("ECLIPJ2000", "J2000", 0.0))


def write_orbit_spk(path: Path, name: str) -> Path:
    """The orbit as an SPK type 5 segment about the Sun in ECLIPJ2000 (km, km/s),
    its states every 20 days from CSPICE's `prop2b`, so CSPICE rotates to J2000
    itself."""
    x0 = ecliptic_state(name)
    x0_km = np.concatenate([x0[:3] * AU_KM, x0[3:] * AU_KM / DAY_S])
    mjd = np.arange(SPAN[0] - 20.0, SPAN[1] + 40.0, 20.0)
    states = [sp.prop2b(GM_KM, x0_km, (t - T0) * DAY_S) for t in mjd]
    if path.exists():
        path.unlink()
    handle = sp.spkopn(str(path), "orbit", 0)
    sp.spkw05(handle, TARGET_ID[name], 10, "ECLIPJ2000", et_of(mjd[0]), et_of(mjd[-1]), name, GM_KM, len(mjd),
              np.array(states), et_of(mjd))
    sp.spkcls(handle)
    return path


def scene_files(tmp: Path) -> dict:
    bpc = earth_orientation_kernel(tmp / "earth.bpc", FIRST_DAY, N_DAYS)
    # A mid-latitude site (rho cos phi', rho sin phi' of latitude ~ 33 deg) and the geocentre.
    obscodes = write_obscodes(tmp / "obscodes.json", {"T01": (249.2113, 0.845, 0.535), "500": (0.0, 0.0, 0.0)})
    spk = {name: write_orbit_spk(tmp / f"{name}.bsp", name) for name in ORBITS}
    return dict(bpc=bpc, obscodes=obscodes, spk=spk)


def observers(files: dict, code: str, mjd: np.ndarray, scale: str = "TDB") -> list[dict]:
    """Observer records of the library for a site code, or a fixed barycentric
    point for code "BAR"."""
    if code == "BAR":
        return [dict(mjd=float(t), scale=scale, state=[1.2, -0.3, 0.1, 0.0, 0.0, 0.0], code="BAR") for t in mjd]
    [answer] = ask(dict(spk=[ref.de421_path()], bpc=[files["bpc"]], obscodes=files["obscodes"]),
                   [dict(op="observers", code=code, scale=scale, mjd=[float(t) for t in mjd])])
    assert "observers" in answer, answer
    return [dict(mjd=float(t), scale=scale, state=o["state"], code=code) for t, o in zip(mjd, answer["observers"])]


def orbit_record(name: str, frame: int = 1, state: np.ndarray | None = None, covariance=None, photometry=None,
                 orbit_id: str = "X", **extra) -> dict:
    """The probe's orbit: the Kepler orbit in the given frame (ICRF = 0 rotates
    the ecliptic state with CSPICE's matrix)."""
    if state is None:
        state = ecliptic_state(name)
        if frame == 0:
            r = ecliptic_to_j2000()
            state = np.concatenate([r @ state[:3], r @ state[3:]])
    return dict(id=orbit_id, object_id=None, frame=frame, state=[float(x) for x in state], t0=T0, gm=GM_AU,
                span=list(SPAN), covariance=None if covariance is None else [float(x) for x in np.ravel(covariance)],
                photometry=photometry, **extra)


def ask_ephemeris(requests: list[dict], spk: list | None = None) -> list[dict]:
    lines = [json.dumps({"op": "context", "spk": [str(p) for p in (spk or [ref.de421_path()])]})]
    lines += [json.dumps(r) for r in requests]
    answers = [json.loads(a) for a in ref.run_probe("ephemeris_probe", lines)]
    assert answers[0] == {"ok": True}, answers[0]
    return answers[1:]


def rows(orbit: dict, obs: list[dict], iterations: int = 3, tolerance: float = 1e-10, diagnostics: bool = False,
         second_order: list[bool] | None = None, spk: list | None = None) -> dict:
    req = dict(op="rows", orbit=orbit, observers=obs,
               settings=dict(iterations=iterations, tolerance=tolerance, diagnostics=diagnostics))
    if second_order is not None:
        req["second_order"] = second_order
    return ask_ephemeris([req], spk)[0]


def spherical_of(rel: np.ndarray) -> np.ndarray:
    """(rho, ra, dec, vrho, vra, vdec) of a relative state by numpy."""
    x, y, z, vx, vy, vz = rel
    rho = np.sqrt(x * x + y * y + z * z)
    h2 = x * x + y * y
    vrho = (x * vx + y * vy + z * vz) / rho
    return np.array([rho, np.arctan2(y, x) % (2 * np.pi), np.arcsin(z / rho), vrho, (x * vy - y * vx) / h2,
                     (vz - z * vrho / rho) / np.sqrt(h2)])


__all__ = ["AU_KM", "DAY_S", "GM_AU", "GM_KM", "C_AU_DAY", "T0", "SPAN", "ORBITS", "TARGET_ID", "et_of", "km_to_au",
           "ecliptic_state", "ecliptic_to_j2000", "scene_files", "observers", "orbit_record", "ask_ephemeris", "rows",
           "spherical_of"]
