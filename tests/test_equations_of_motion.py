"""Cross-checks of the equations of motion and the propagation context on DE421.

The accelerations of the library (through `eom_probe`) are compared with the
independent numpy model of `force_model_reference`, which reads the same kernel
through jplephem and the GM values of the test text PCK:

- every force-model tier, barycentric, heliocentric and geocentric, with and
  without the relativistic term, in ICRF and in the ecliptic of J2000;
- the non-gravitational term (both laws, with and without time delay) and
  thrust arcs with their corrections;
- the indirect term as the acceleration of the origin body;
- excluded perturbers, which leave the point-mass sums but not the
  relativistic ones;
- the context's step limit, dominant body and body lookups.

Why 1e-14 relative: the two sides evaluate the kernels' Chebyshev series in
different orders, so perturber positions differ by a few units in the last
place of their ~1 AU barycentric values. About the Earth the solar tidal term
is the difference of two pulls some fifty times larger than the result, which
lifts those ulps to a few 1e-15 of the acceleration.
"""

from __future__ import annotations

import math

import numpy as np
import pytest

from force_model_reference import (AU_KM, GM_SCALE, TOP_LEVEL, Arc, ForceModel, NonGrav, Settings, eih,
                                   point_mass, text_pck_gms)
from references import TEXT_PCK_GM, de421_path, run_probe, write_text_pck

MJD = 60000.5
REL_TOL = 1e-14


def fx(x: float) -> str:
    return float(x).hex()


def vec(values) -> str:
    return ",".join(fx(v) for v in values)


@pytest.fixture(scope="module")
def de421(tmp_path_factory):
    from jplephem.spk import SPK

    tpc = write_text_pck(tmp_path_factory.mktemp("gm") / "gm.tpc")
    kernel = SPK.open(str(de421_path()))
    yield kernel, f"spk={de421_path()} tpc={tpc}"
    kernel.close()


GMS = text_pck_gms(TEXT_PCK_GM)


def request(verb: str, files: str, tier: int, frame: int, settings: Settings, mjd: float, r=None, v=None,
            relativity: bool = True, extra: str = "") -> str:
    words = [verb, files, f"tier={tier}", f"frame={frame}", f"rel={int(relativity)}", f"mjd={fx(mjd)}"]
    if tier == 3:
        words.append("fields=1")
    if settings.origin is not None:
        words.append(f"origin={settings.origin}")
    if settings.excluded:
        words.append("exclude=" + ",".join(str(b) for b in settings.excluded))
    if settings.non_grav is not None:
        words.append(settings.non_grav.words(fx))
    words += [a.words(fx) for a in settings.arcs]
    words += ["corr=" + vec(c) for c in settings.corrections]
    if r is not None:
        words.append("r=" + vec(r))
    if v is not None:
        words.append("v=" + vec(v))
    return " ".join(words + ([extra] if extra else []))


def parse(line: str) -> np.ndarray:
    assert not line.startswith("error"), line
    return np.array([float.fromhex(t) for t in line.split()])


def small_body_states(model: ForceModel, origin: int | None, mjd: float):
    """Test states relative to the origin: near it, at planetary distances, and
    inside, in and beyond Jupiter's blend zone (one to three Hill radii)."""
    states = model.states(mjd)
    o = states[origin][0] if origin is not None else np.zeros(3)
    w = states[origin][1] if origin is not None else np.zeros(3)
    earth, jupiter, sun = states[399], states[5], states[10]
    out = [
        (sun[0] - o + np.array([1.1, 0.3, 0.1]), sun[1] - w + np.array([-0.004, 0.015, 0.001])),
        (sun[0] - o + np.array([-2.2, 1.4, -0.3]), sun[1] - w + np.array([-0.006, -0.008, 0.002])),
        (earth[0] - o + np.array([0.01, 0.003, -0.002]), earth[1] - w + np.array([3e-4, 1e-3, 2e-4])),
        (earth[0] - o + np.array([4e-5, 2e-5, 1e-5]), earth[1] - w + np.array([4e-3, -2e-3, 1e-3])),
    ]
    for dist in (0.1, 0.5, 1.2):
        out.append((jupiter[0] - o + dist * np.array([0.6, 0.64, 0.48]), jupiter[1] - w + np.array([1e-3, 6e-3, 0])))
    return out


CASES = [(tier, frame, origin, rel) for tier in (0, 1, 2, 3) for frame in (0, 1) for origin in (None, 10, 399)
         for rel in (True, False) if frame == 0 or (tier in (0, 2) and rel)]


def position_sensitivity(model: ForceModel, settings: Settings, mjd: float, r) -> float:
    """How far the pulls move when the bodies' positions relative to the origin
    move by 4 ulps of their barycentric coordinates: 3 GM |dp| / d^3 per body.

    It matters only for a barycentric state close to a planet, whose offset
    from the planet keeps just the digits left below ~1 AU.
    """
    states = model.states(mjd)
    o = states[settings.origin][0] if settings.origin is not None else np.zeros(3)
    eps = np.finfo(float).eps
    total = 0.0
    for body in [*TOP_LEVEL, 301]:
        if body == settings.origin:
            continue
        p = states[body][0]
        dp = 4 * eps * max(np.max(np.abs(p)), np.max(np.abs(o)))
        total += 3 * model.gm[body] * dp / np.linalg.norm(r - (p - o)) ** 3
    return total


def check(de421, cases):
    """Run (tier, frame, relativity, settings, mjd, r, v) cases through the probe and the model;
    returns the largest relative difference."""
    kernel, files = de421
    answers = run_probe("eom_probe", [request("accel", files, t, f, s, m, r, v, rel) for t, f, rel, s, m, r, v in cases])
    worst = 0.0
    for (tier, frame, rel, settings, mjd, r, v), line in zip(cases, answers):
        got = parse(line)
        model = ForceModel(kernel, GMS, tier, frame, rel)
        want = model.acceleration(settings, mjd, r, v)
        err = np.max(np.abs(got - want))
        tol = REL_TOL * np.linalg.norm(want) + position_sensitivity(model, settings, mjd, r)
        assert err <= tol, (tier, frame, rel, settings, r, got, want, err, tol)
        worst = max(worst, err / np.linalg.norm(want))
    return worst


def test_gravity_matches_independent_model(de421):
    kernel, _ = de421
    cases = []
    for tier, frame, origin, rel in CASES:
        model = ForceModel(kernel, GMS, tier, frame, rel)
        for r, v in small_body_states(model, origin, MJD):
            cases.append((tier, frame, rel, Settings(origin=origin), MJD, r, v))
    check(de421, cases)


def test_relativistic_term_is_the_eih_correction(de421):
    # The relativistic part alone, far from the Sun's J2 and the planets: the
    # difference of the runs with and without it against the EIH formula,
    # about the barycentre and about the Sun (where the Sun's own correction
    # among the planets is taken off).
    kernel, files = de421
    model = ForceModel(kernel, GMS, 0, 0)
    states = model.states(MJD)
    sources = model.relativistic_sources(states)
    r = states[10][0] + np.array([0.35, -0.1, 0.05])
    v = states[10][1] + np.array([0.005, 0.028, -0.002])
    lines = [request("accel", files, 0, 0, Settings(origin=o), MJD, r - off, v - voff, rel)
             for o, off, voff in ((None, 0, 0), (10, states[10][0], states[10][1])) for rel in (True, False)]
    a = [parse(x) for x in run_probe("eom_probe", lines)]
    bary = eih(r, v, sources)
    helio = bary - model.origin_relativity(states, 10)
    # The correction is 1e-8 of the pull: the difference of the two runs keeps
    # it to the rounding of the full acceleration.
    for got, want, full in ((a[0] - a[1], bary, a[0]), (a[2] - a[3], helio, a[2])):
        assert np.max(np.abs(got - want)) <= 4 * np.finfo(float).eps * np.linalg.norm(full), (got, want)
        assert np.linalg.norm(want) > 1e-9 * np.linalg.norm(full)


NON_GRAV = [
    NonGrav(0, 0.1112620426, 2.808, 2.15, 5.093, 4.6142, None, 1e-8, -3e-9, 2e-10),
    NonGrav(0, 0.1112620426, 2.808, 2.15, 5.093, 4.6142, 25.0, 1e-8, -3e-9, 2e-10),
    NonGrav(0, 1.0, 1.0, 2.0, 0.0, 0.0, -12.5, 4e-9, 1e-9, -5e-10),
    NonGrav(1, 0.75, 3.0, 1.0, 2.0, 3.0, 40.0, 2.5e-2, 0.0, 0.0),
]

# Epochs are dyadic fractions of a day, which both sides turn into kernel
# time without rounding: elsewhere the two conversions differ by a few ulps of
# the epoch, and the states by their rates over that time (1e-13 AU at 1 AU).
ARCS = [
    Arc(False, 0.0, 0, (0.3, -0.2), (0, 0, 0), 10, MJD - 2.0, MJD + 3.0, 0.09, 500.0, 8.0),
    Arc(True, 3000.0, 1, (0, 0), (0, 0, 0), 399, MJD - 1.0, MJD + 0.25, 2.0, 900.0, 40.0),
    Arc(True, 2500.0, 2, (0, 0), (0.3, -0.4, 1.2), 0, MJD - 0.0078125, MJD + 5.0, 0.5, 300.0, 100.0),
]


def test_non_gravitational_and_thrust_terms_match_independent_model(de421):
    kernel, _ = de421
    cases = []
    for origin in (None, 10, 399):
        model = ForceModel(kernel, GMS, 2, 0)
        states = small_body_states(model, origin, MJD)
        for ng in NON_GRAV:
            for r, v in states[:3]:
                cases.append((2, 0, True, Settings(origin=origin, non_grav=ng), MJD, r, v))
        thrust = Settings(origin=origin, arcs=ARCS, corrections=[(1e-6, -2e-6, 5e-7), (3e-5, 0.0, -1e-5)])
        for mjd in (MJD, MJD + 0.25, MJD + 4.9921875):
            for r, v in states[:3]:
                cases.append((2, 0, True, thrust, mjd, r, v))
    check(de421, cases)


def test_indirect_term_is_the_acceleration_of_the_origin_body(de421):
    # About the Sun, the acceleration is the barycentric one of the same body
    # minus the Sun's own: the pull of every other body once (the Earth and
    # the Moon each with its own GM at its own place) and the Sun's
    # relativistic correction among the planets.
    kernel, files = de421
    lines, expected = [], []
    for tier, rel in ((0, True), (2, True), (2, False)):
        model = ForceModel(kernel, GMS, tier, 0, rel)
        states = model.states(MJD)
        sun_p, sun_v = states[10]
        a_sun = model.origin_acceleration(states, 10) + (model.origin_relativity(states, 10) if rel else 0.0)
        for r, v in small_body_states(model, 10, MJD)[:3]:
            lines.append(request("accel", files, tier, 0, Settings(origin=10), MJD, r, v, rel))
            lines.append(request("accel", files, tier, 0, Settings(), MJD, r + sun_p, v + sun_v, rel))
            expected.append(a_sun)
    answers = [parse(x) for x in run_probe("eom_probe", lines)]
    for k, a_sun in enumerate(expected):
        relative, barycentric = answers[2 * k], answers[2 * k + 1]
        # r + sun_p rounds the position by an ulp of ~1 AU: 3 ulps of the pull.
        assert np.max(np.abs(relative - (barycentric - a_sun))) <= 1e-14 * np.linalg.norm(relative), k
    # Counting the Moon twice would shift the result by the Moon's pull on the
    # Sun, far above that tolerance.
    model = ForceModel(kernel, GMS, 0, 0)
    states = model.states(MJD)
    moon_on_sun = np.linalg.norm(point_mass(model.gm[301], states[10][0] - states[301][0]))
    assert moon_on_sun > 1e3 * 1e-14 * np.linalg.norm(answers[0])


def test_excluded_perturbers_leave_the_point_masses_but_not_the_relativistic_sums(de421):
    kernel, files = de421
    model = ForceModel(kernel, GMS, 2, 0)
    states = model.states(MJD)
    cases = []
    for origin, excluded in ((None, [5]), (10, [5, 399]), (399, [10, 6])):
        for r, v in small_body_states(model, origin, MJD)[:3]:
            cases.append((2, 0, True, Settings(origin=origin, excluded=excluded), MJD, r, v))
    check(de421, cases)
    # Excluding Jupiter takes off exactly its Newtonian pull on the body and on
    # the Sun; the relativistic term keeps it among its sources.
    r, v = small_body_states(model, 10, MJD)[0]
    both = run_probe("eom_probe", [request("accel", files, 2, 0, Settings(origin=10, excluded=e), MJD, r, v)
                                   for e in ([], [5])])
    diff = parse(both[0]) - parse(both[1])
    jupiter = (point_mass(model.gm[5], r - (states[5][0] - states[10][0]))
               - point_mass(model.gm[5], states[10][0] - states[5][0]))
    assert np.max(np.abs(diff - jupiter)) <= 8 * np.finfo(float).eps * np.linalg.norm(parse(both[0]))


def test_step_limit_dominant_body_and_lookups(de421):
    kernel, files = de421
    model = ForceModel(kernel, GMS, 0, 0)
    states = model.states(MJD)
    sun, earth, moon = states[10][0], states[399][0], states[301][0]
    far = sun + np.array([0.0, 0.0, 1.0])  # 1 AU from the Sun, far from every planet
    near_earth = earth + np.array([3e-4, 1e-4, 0.0])
    zero = np.zeros(3)

    def ask(verb, settings=Settings(), r=zero, extra=""):
        return run_probe("eom_probe", [request(verb, files, 0, 0, settings, MJD, r, zero, extra=extra)])[0]

    def period(d, gm):
        return 2 * math.pi * math.sqrt(d**3 / gm)

    # About the barycentre and about the Sun, the same point; the Sun's term:
    # 2 pi / sqrt(GM_sun) = 365.26 days at 1 AU, divided by 1000.
    for settings, r in ((Settings(), far), (Settings(origin=10), far - sun)):
        limit = float.fromhex(ask("limit", settings, r))
        assert limit == pytest.approx(period(np.linalg.norm(far - sun), model.gm[10]) / 1000, rel=1e-14)
        assert limit == pytest.approx(0.36526, rel=1e-3)
    # Close to the Earth the Earth's own period is the shortest.
    limit = float.fromhex(ask("limit", Settings(origin=399), near_earth - earth))
    assert limit == pytest.approx(period(np.linalg.norm(near_earth - earth), model.gm[399]) / 1000, rel=1e-14)
    assert ask("limit", Settings(excluded=TOP_LEVEL), far) == "none"

    # The dominant body: the Earth close to it, none in interplanetary space,
    # never the Sun (its Hill radius is infinite), even at its surface.
    words = ask("dominant", Settings(), near_earth).split()
    assert words[0] == "399"
    assert np.allclose([float.fromhex(t) for t in words[3:9]], np.concatenate(states[399]), rtol=0, atol=1e-15)
    assert float.fromhex(words[1]) == model.gm[399]
    assert ask("dominant", Settings(), far) == "none"
    assert ask("dominant", Settings(), sun + np.array([0.005, 0.0, 0.0])) == "none"

    # Lookups: the Moon is a satellite, found among the event bodies after the
    # Earth but not by its GM; the barycentre is no origin body.
    assert float.fromhex(ask("gm", extra="body=399")) == model.gm[399]
    assert ask("gm", extra="body=301") == "none"
    bodies = [b.split(":")[0] for b in ask("bodies").split()]
    assert bodies == ["10", "199", "299", "399", "301", "4", "5", "6", "7", "8", "9"]
    assert ask("origin_body", Settings(origin=0)) == "none"
    assert ask("origin_body", Settings(origin=399)) == "399"

    # Body states relative to the origin: the Moon about the Earth from the
    # kernel; the origin itself is at rest at zero.
    got = parse(ask("state", Settings(origin=399), extra="body=301"))
    assert np.allclose(got[:3], moon - earth, rtol=0, atol=1e-15)
    assert np.all(parse(ask("state", Settings(origin=399), extra="body=399")) == 0)
