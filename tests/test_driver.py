"""The integration driver with the full force model on DE421 (through `driver_probe`).

- Planets as test particles: the state of a planet's system barycentre taken
  from DE421, integrated with that planet left out of the force model, is
  compared with DE421's own planet at the end. The kernel was integrated with
  the same point masses and relativistic terms; what DE421 holds beyond a
  DE421-only context is the pull of its 343 asteroids, which moves Mars by
  about 1e-8 AU in a year (Ceres alone, 4.7e-10 solar masses at 1.5 AU or
  more, by some 4e-9 AU).
- The same near-Earth orbit integrated about the barycentre and about the Sun
  for five years. About the Sun the equations take the origin's acceleration
  from the planets of the force model, while the kernel's Sun also answers to
  DE421's asteroids: that difference, not the driver, separates the two runs.
  On a copy of DE421 whose Sun is the Sun integrated under the model's
  planets, the two runs agree to the integrators' accuracy.
- A close pass of the Earth with origin switching on and off, and the trace
  of its switches on standard error.

The planet's own mass is taken out of the relativistic term as well (the
probe's `unsourced`): the object is that planet, and the relativistic
potential of an excluded perturber at a distance of 1e-9 AU would otherwise
throw it out of its orbit.
"""

from __future__ import annotations

import math
import os
import re
import subprocess

import numpy as np
import pytest

from references import (DE421_GM_SUN, de421_path, probe_path, run_probe, write_spk_with_replaced_body,
                        write_text_pck)

AU_KM = 149597870.7
T0 = 55000.0


def fx(x: float) -> str:
    return float(x).hex()


def vec(values) -> str:
    return ",".join(fx(v) for v in values)


@pytest.fixture(scope="module")
def gm_kernel(tmp_path_factory):
    return write_text_pck(tmp_path_factory.mktemp("gm") / "gm.tpc", sun_gm=DE421_GM_SUN)


@pytest.fixture(scope="module")
def files(gm_kernel) -> str:
    return f"spk={de421_path()} tpc={gm_kernel}"


def body_state(files: str, body: int, mjd: float, frame: int = 0) -> np.ndarray:
    line = run_probe("driver_probe", [f"state {files} tier=2 frame={frame} mjd={fx(mjd)} body={body}"])[0]
    return np.array([float.fromhex(x) for x in line.split()])


def run_request(files: str, mjd: float, end: float, state: np.ndarray, frame: int = 1, extra: str = "") -> str:
    return (f"run {files} tier=2 frame={frame} mjd={fx(mjd)} end={fx(end)} r={vec(state[:3])} v={vec(state[3:])}"
            + (" " + extra if extra else ""))


def parse_run(line: str):
    assert not line.startswith("error"), line
    w = line.split()
    return {
        "t": float.fromhex(w[0]),
        "state": np.array([float.fromhex(x) for x in w[1:7]]),
        "origin": w[7],
        "steps": int(w[8]),
        "evaluations": int(w[9]),
        "switches": int(w[10]),
    }


def jpl_barycentric(body: int, mjd: float) -> np.ndarray:
    from jplephem.spk import SPK

    with SPK.open(str(de421_path())) as kernel:
        p, v = kernel[0, body].compute_and_differentiate(mjd + 2400000.5)
    return np.concatenate([p / AU_KM, v / AU_KM])


# NOTE: Jupiter ends 1.64e-7 AU from DE421's Jupiter after ten years from MJD
# 55000 (2009-06-18): the kernel's dynamics hold forces that a DE421-only
# context does not, the pull of its asteroids on Jupiter and on the Sun. As a
# mass added to the Sun they amount to 2.5e-9 of it over this decade (with it
# the miss falls to 2e-9 AU), and to about 1.5e-9 from J2000, where the miss is
# 1.19e-7 AU: the largest asteroids pull according to where they stand, not as
# a fixed central mass. The bound adds to the measured miss the 1.1e-8 AU by
# which the Sun's GM of DE440 instead of DE421's (1.8e-10 of its mass) moves
# it. A Sun's GM off by 1e-9 of itself moves the miss by 6.5e-8 AU, the
# relativistic term (3 GM / c^2 r = 5.7e-9 of the Sun's pull at Jupiter)
# weighs more still; GR15 has converged to 5e-13 AU.
@pytest.mark.parametrize(
    "body, days, bound",
    [(5, 3652.5, 1.8e-7), (4, 365.25, 1e-8)],
    ids=["jupiter-10-years", "mars-1-year"],
)
def test_planet_as_test_particle(files, body, days, bound):
    start = jpl_barycentric(body, T0)
    out = parse_run(run_probe("driver_probe", [
        run_request(files, T0, T0 + days, start, frame=0, extra=f"exclude={body} unsourced={body}")])[0])
    assert out["t"] == T0 + days
    assert out["origin"] == "none"
    end = jpl_barycentric(body, T0 + days)
    miss = np.linalg.norm(out["state"][:3] - end[:3])
    assert miss < bound, f"{miss:.3e} AU after {out['steps']} steps"


def neo_heliocentric(gm: float) -> np.ndarray:
    """An Apollo orbit (a 1.3 AU, e 0.35, i 8 deg) in the ecliptic, from its elements."""
    a, e, inc, node, peri, mean = 1.3, 0.35, math.radians(8.0), math.radians(40.0), math.radians(120.0), 1.0
    ecc = mean
    for _ in range(50):
        ecc -= (ecc - e * math.sin(ecc) - mean) / (1.0 - e * math.cos(ecc))
    x, y = a * (math.cos(ecc) - e), a * math.sqrt(1 - e * e) * math.sin(ecc)
    rate = math.sqrt(gm / a**3) / (1.0 - e * math.cos(ecc))
    vx, vy = -a * math.sin(ecc) * rate, a * math.sqrt(1 - e * e) * math.cos(ecc) * rate

    def rotate(u, w):
        cw, sw, ci, si, cn, sn = math.cos(peri), math.sin(peri), math.cos(inc), math.sin(inc), math.cos(node), \
            math.sin(node)
        px, py = cw * u - sw * w, sw * u + cw * w
        return [cn * px - sn * ci * py, sn * px + cn * ci * py, si * py]

    return np.array(rotate(x, y) + rotate(vx, vy))


def test_heliocentric_and_barycentric_runs_agree(files):
    # NOTE: 1e-8 AU (6.4e-9 measured): DE421's Sun is accelerated by 2.4e-14
    # AU/day^2 more than the planets' pull (its asteroids; the finite-difference
    # check below), a force the heliocentric equations do not see; on this
    # orbit (n = 0.0116 rad/day) it displaces the heliocentric solution by
    # about F t / n = 4e-9 AU in five years. The step control contributes below 1e-12 (the difference is the
    # same from epsilon 1e-9 to 1e-11, and on a kernel whose Sun obeys the
    # model the runs agree within 1e-12: the next test).
    difference = heliocentric_minus_barycentric(files)
    assert difference < 1e-8, f"{difference:.3e} AU"


def heliocentric_minus_barycentric(files: str) -> float:
    gm_sun = DE421_GM_SUN * 86400.0**2 / AU_KM**3
    helio = neo_heliocentric(gm_sun)
    sun = body_state(files, 10, T0, frame=1)
    end = T0 + 5 * 365.25
    lines = run_probe("driver_probe", [
        run_request(files, T0, end, helio + sun),
        run_request(files, T0, end, helio, extra="origin=10"),
    ])
    bary, about_sun = parse_run(lines[0]), parse_run(lines[1])
    assert bary["origin"] == "none" and about_sun["origin"] == "10"
    return float(np.linalg.norm(bary["state"][:3] - about_sun["state"][:3]))


def test_heliocentric_and_barycentric_runs_agree_on_a_sun_that_obeys_the_model(files, gm_kernel, tmp_path_factory):
    """DE421 with its Sun replaced by the Sun integrated under the planets of the
    force model: the origin then moves exactly as the heliocentric equations
    assume, and the two runs must agree to the integrators' accuracy."""
    start, stop = T0 - 4.0, T0 + 5 * 365.25 + 4.0
    # The Sun is the object here, so it is left out of the sources as well; no
    # encounter step floor: for a body at the Sun every perturber's period at
    # its distance exceeds 1e5 days, and the floor would take 100-day steps
    # through Mercury's 88-day pull.
    line = run_probe("driver_probe", [run_request(files, start, stop, jpl_barycentric(10, start), frame=0,
                                                  extra="exclude=10 unsourced=10 divisor=inf sample=0.25")])[0]
    assert not line.startswith("error"), line
    samples = np.array([float.fromhex(x) for x in line.split()]).reshape(-1, 7)
    kernel = write_spk_with_replaced_body(tmp_path_factory.mktemp("spk") / "model_sun.bsp", de421_path(), 10, 0,
                                          samples[:, 0], samples[:, 1:4] * AU_KM, interval_days=8.0, degree=14)
    difference = heliocentric_minus_barycentric(f"spk={kernel} tpc={gm_kernel}")
    assert difference < 1e-10, f"{difference:.3e} AU"


def test_kernel_sun_acceleration_beyond_the_planets(files):
    """What the heliocentric equations miss: the kernel's Sun acceleration less the planets' pull."""
    from jplephem.spk import SPK

    gms = {1: 2.2031868551400003e4, 2: 3.2485859200000000e5, 399: 3.9860043550702266e5,
           301: 4.9028001184575496e3, 4: 4.2828375815756102e4, 5: 1.2671276409999998e8,
           6: 3.7940584841799997e7, 7: 5.7945563999999985e6, 8: 6.8365271005803989e6, 9: 9.755e2}
    with SPK.open(str(de421_path())) as kernel:
        def position(body, jd):
            if body in (399, 301):
                return kernel[0, 3].compute(jd) + kernel[3, body].compute(jd)
            return kernel[0, body].compute(jd)

        for mjd in (T0, T0 + 900.0, T0 + 1800.0):
            jd = mjd + 2400000.5
            h = 0.01
            velocity = lambda t: kernel[0, 10].compute_and_differentiate(t)[1]  # noqa: E731
            kernel_acc = (velocity(jd + h) - velocity(jd - h)) / (2 * h)
            sun = position(10, jd)
            model = sum(gm * 86400.0**2 * (position(b, jd) - sun) / np.linalg.norm(position(b, jd) - sun)**3
                        for b, gm in gms.items())
            missing = np.linalg.norm(kernel_acc - model) / AU_KM
            # Ceres, Pallas and Vesta alone pull the Sun by about 2.5e-14 AU/day^2.
            assert 1e-14 < missing < 5e-14, missing


ENCOUNTER = 58500.0


# A close Mars passage (1.4e6 km, MJD 68689) of a state at MJD 60593.74.
MARS_PASSAGE = (60593.74192285605, np.array([1.222285066407772, 0.7220197277854735, 0.009636751384041659,
                                             -0.006967920938748359, 0.011795779782173279, 0.0005117911829427698]))


def test_gr15_at_an_epsilon_below_its_rounding_near_mars_fails_promptly(files):
    """At epsilon 1e-11 with the encounter floor off, the error estimate near
    Mars stays at its rounding floor (about 5e-11 of the acceleration) however
    short the step: the steps reach dt_min, and the run fails there with "Step
    size too small" within a thousand such steps instead of running to the
    step limit, naming the cause and the settings that move it. With the
    floor on, or at the default epsilon, it passes."""
    t0, state = MARS_PASSAGE
    lines = [run_request(files, t0, 68800.0, state, extra="eps=1e-11 divisor=inf"),
             run_request(files, t0, 68800.0, state, extra="eps=1e-11"),
             run_request(files, t0, 68800.0, state, extra="divisor=inf")]
    stalled, floored, default = run_probe("driver_probe", lines, timeout=60)
    head, cause = stalled.split(": the error estimate ", 1)
    assert head.startswith("error: Step size too small: dt=1e-6 at t="), stalled
    assert 68680.0 < float(head.rsplit("=", 1)[1]) < 68700.0, stalled
    assert cause == ("stayed above epsilon=1e-11 on 1000 steps at dt_min, where it is the rounding of the "
                     "accelerations and no shorter step lowers it; raise epsilon, or lower "
                     "encounter_timescale_divisor so that the encounter step floor lies above dt_min"), stalled
    for line in (floored, default):
        assert parse_run(line)["steps"] < 5000, line



@pytest.fixture(scope="module")
def encounter_start(files):
    """A barycentric state 30 days before a pass 4e-4 AU from the Earth at 5e-3 AU/day,
    integrated back from the pass about the Earth."""
    earth = body_state(files, 399, ENCOUNTER, frame=1)
    radial = earth[:3] / np.linalg.norm(earth[:3])
    across = np.cross(radial, [0.0, 0.0, 1.0])
    across /= np.linalg.norm(across)
    across = 0.6 * across + 0.8 * np.array([0.0, 0.0, 1.0])
    relative = np.concatenate([4e-4 * radial, 5e-3 * across])
    back = parse_run(run_probe("driver_probe", [
        run_request(files, ENCOUNTER, ENCOUNTER - 30.0, relative, extra="origin=399")])[0])
    return back["state"]


def run_traced(request: str):
    env = dict(os.environ, SWITCH_TRACE="1")
    done = subprocess.run([str(probe_path("driver_probe"))], input=request + "\n", capture_output=True, text=True,
                          env=env, timeout=120, check=True)
    return done.stdout, done.stderr


def test_encounter_with_and_without_origin_switching(files, encounter_start):
    end = ENCOUNTER + 30.0
    off_out, off_err = run_traced(run_request(files, ENCOUNTER - 30.0, end, encounter_start))
    on_out, on_err = run_traced(run_request(files, ENCOUNTER - 30.0, end, encounter_start, extra="switching=0.2"))
    off, on = parse_run(off_out.strip()), parse_run(on_out.strip())
    # One line of standard output each (the answer), nothing traced without switches.
    assert off_out.count("\n") == 1 and on_out.count("\n") == 1
    assert off_err == ""
    assert off["switches"] == 0
    # The event initialisation ran twice: still one switch each way, one line each.
    assert on["switches"] == 2 and on["origin"] == "none"
    lines = on_err.splitlines(keepends=True)
    assert len(lines) == 2, on_err
    line = r"\[switch_origin\] t = 58\d{3}\.\d{6} MJD: "
    assert re.fullmatch(line + r"SSB -> Earth\n", lines[0]), lines[0]
    assert re.fullmatch(line + r"Earth -> SolarSystemBarycenter\n", lines[1]), lines[1]
    t_in, t_out = (float(line.split()[3]) for line in lines)
    assert ENCOUNTER - 1.0 < t_in < ENCOUNTER < t_out < ENCOUNTER + 1.0

    difference = np.linalg.norm(on["state"][:3] - off["state"][:3])
    assert difference < 1e-9, f"{difference:.3e} AU"


@pytest.mark.parametrize("extra", ["", "switching=0.2", "jet=1 switching=0.2"])
def test_encounter_events_do_not_depend_on_distance_bounds(files, encounter_start, extra):
    """The close pass with its zone entry and exit, close approach and shadow
    (and its origin switches): the same run, events and end state to the last
    bit, whether the detectors are shown the distance bounds (and skip their
    work on far bodies) or evaluate in full."""
    request = run_request(files, ENCOUNTER - 30.0, ENCOUNTER + 30.0, encounter_start, extra=extra + " events=1")
    with_bounds, without_bounds = run_probe("driver_probe", [request, request + " bounds=off"])
    assert not with_bounds.startswith("error"), with_bounds
    assert with_bounds == without_bounds
    events = with_bounds.split("|")[1].split(";")
    # The Earth's zone entry and exit (variant indices 0 and 1), its close
    # approach (2) and its shadow's entry and exit (8 and 9).
    kinds = {(e.split()[0], e.split()[2]) for e in events if e.strip()}
    assert {("0", "399"), ("1", "399"), ("2", "399"), ("8", "399"), ("9", "399")} <= kinds, kinds


@pytest.mark.parametrize("extra", ["", "switching=0.2"])
def test_a_pass_in_rows_of_one_step_answers_as_evaluated_in_full(files, encounter_start, extra):
    """A propagation reaches each of its rows by a call of its own, from the
    last call's end state; 0.01 day apart, each far row is one step. What the
    detectors screened by the distance bounds leave for later, and the rest
    of their runs, go on from one call to the next: the pass answers with the
    same events, switches and end state to the last bit as it does with every
    detector evaluated in full on every step."""
    request = run_request(files, ENCOUNTER - 30.0, ENCOUNTER + 30.0, encounter_start,
                          extra=extra + " events=1 calls=6000")
    with_bounds, without_bounds = run_probe("driver_probe", [request, request + " bounds=off"])
    assert not with_bounds.startswith("error"), with_bounds
    assert with_bounds == without_bounds
    run = parse_run(with_bounds.split("|")[0])
    assert run["steps"] >= 6000
    events = with_bounds.split("|")[1].split(";")
    kinds = {(e.split()[0], e.split()[2]) for e in events if e.strip()}
    assert {("0", "399"), ("1", "399"), ("2", "399"), ("8", "399"), ("9", "399")} <= kinds, kinds
