"""Synthetic Earth encounters on DE421 for the impact-probability cross-checks,
and the checks of the engine's answers against reference probabilities that
the impact tests share.

An encounter is built at its closest approach: a geocentric hyperbola with
periapsis distance q and excess speed v_inf, in the ecliptic frame of the
integration, placed on the Earth of DE421 at t_ca and integrated back to
t0 = t_ca - back with the full force model (through `impacts_probe`). Forward
runs from t0 then meet the Earth near t_ca again.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from references import de421_path, run_probe, write_text_pck, DE421_GM_SUN

AU_KM = 149597870.7
DAY_S = 86400.0
EARTH_RADIUS_AU = 6378.137 / AU_KM  # the event body's radius
T_CA = 55200.0


def fx(x: float) -> str:
    return float(x).hex()


def vec(values) -> str:
    return ",".join(fx(v) for v in values)


def parse(line: str) -> list[float]:
    assert not line.startswith("error"), line
    return [float.fromhex(x) for x in line.split()]


@dataclass
class Encounter:
    files: str
    t0: float
    t1: float
    x0: np.ndarray  # barycentric ecliptic state at t0 (AU, AU/day)
    geo: np.ndarray  # the geocentric state at t_ca (periapsis)

    def request(self, verb: str, x: np.ndarray, extra: str = "", end: float | None = None) -> str:
        end = self.t1 if end is None else end
        return (f"{verb} {self.files} tier=2 mjd={fx(self.t0)} end={fx(end)} r={vec(x[:3])} v={vec(x[3:])}"
                + (" " + extra if extra else ""))


def files_for(tmp_dir) -> str:
    gm = write_text_pck(tmp_dir / "gm.tpc", sun_gm=DE421_GM_SUN)
    return f"spk={de421_path()} tpc={gm}"


def earth_gm_au() -> float:
    # DE421's Earth GM as the text PCK gives it, km^3/s^2 -> AU^3/day^2.
    return 398600.435420 * DAY_S**2 / AU_KM**3


def earth_state(files: str, mjd: float) -> np.ndarray:
    """The Earth's barycentric ecliptic state from the probe's own kernels."""
    line = run_probe("driver_probe", [f"state {files} tier=2 frame=1 mjd={fx(mjd)} body=399"])[0]
    return np.array(parse(line))


def build_encounter(files: str, q_au: float, v_inf_kms: float, back_days: float = 10.0,
                    direction_deg: float = 30.0, earth: np.ndarray | None = None, after: bool = False) -> Encounter:
    """The state at t_ca - back of an orbit whose Earth periapsis is q at t_ca
    (at t_ca + back with `after`, for runs that meet the Earth going backward)."""
    mu = earth_gm_au()
    v_inf = v_inf_kms * DAY_S / AU_KM
    vp = math.sqrt(v_inf**2 + 2.0 * mu / q_au)
    a = math.radians(direction_deg)
    p_hat = np.array([math.cos(a), math.sin(a), 0.15])
    p_hat /= np.linalg.norm(p_hat)
    w = np.cross(p_hat, [0.0, 0.0, 1.0])
    w /= np.linalg.norm(w)
    geo = np.concatenate([q_au * p_hat, vp * w])
    at_ca = (earth_state(files, T_CA) if earth is None else earth) + geo
    sign = 1.0 if after else -1.0
    line = run_probe("impacts_probe", [
        f"state {files} tier=2 mjd={fx(T_CA)} end={fx(T_CA + sign * back_days)} r={vec(at_ca[:3])} v={vec(at_ca[3:])}"])[0]
    x0 = np.array(parse(line))
    return Encounter(files, T_CA + sign * back_days, T_CA - sign * min(back_days, 10.0), x0, geo)


def automatic_answer(linear: float, second_order: float, mixture: float) -> float:
    """The automatic method's answer: the mixture's where it ran, else the
    second order's, else the linear one."""
    return next(x for x in (mixture, second_order, linear) if not math.isnan(x))


def misses(rows) -> list[str]:
    """Each row (label, value, reference, allowed) printed with its deviation
    from the reference; the lines of those further from it than `allowed`."""
    out = []
    for label, value, reference, allowed in rows:
        line = f"{label}: {value:.4g} against {reference:.4g} ({value / reference - 1.0:+.1%})"
        print(line)
        if abs(value - reference) > allowed:
            out.append(line)
    return out


def further_than_second_order(label: str, mixture: float, second_order: float, reference: float,
                              error: float) -> str | None:
    """The line of a mixture answer further from the reference than the
    second-order answer of the same record by more than the reference's own
    error can account for, None otherwise. `error` is the reference's
    standard error (or its quadrature's); three of it bound how far the
    reference lies from the truth, and that moves each of the two distances
    by as much, so the mixture may lie up to twice that further than second
    order before the reference can tell."""
    excess = abs(mixture - reference) - abs(second_order - reference)
    line = (f"{label}: mixture {mixture:.6g} ({mixture / reference - 1.0:+.2%}), second order {second_order:.6g} "
            f"({second_order / reference - 1.0:+.2%}), reference {reference:.6g} +- {error / reference:.2%}")
    print(line)
    return line if excess > 2.0 * 3.0 * error else None
