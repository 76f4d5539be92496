"""Inputs that no orbit, epoch or setting can hold, at the C boundary and in
the module: every export family refuses them with its code and message
(never an internal stop, never a result reported as success), the module's
functions raise the engine's text, refusals keep memory flat, and a seeded
run of random calls (tests/boundary_calls.py) ends every call in time with
no stop."""

from __future__ import annotations

import ctypes
import gc
import math
import os
import re
import subprocess
import sys
from pathlib import Path

import mpmath as mp
import numpy as np
import pytest

import vornalis_ctypes as vc
from ades_fixtures import mpc80
from boundary_calls import c_text, observation_records, orbit_batch
from references import REPO, build_dir
from test_module_propagate import rss_kib

NAN, INF = math.nan, math.inf
DBL_MAX = sys.float_info.max
U64_MAX = 2**64 - 1
T0 = 60000.0
EARTH_ORBIT = [1.0, 0.0, 0.0, 0.0, 0.0172, 0.0]  # heliocentric, AU and AU/day
COV = np.diag([1e-10] * 3 + [1e-14] * 3)
AU_KM = 149597870.7
C_AU_DAY = 299792.458 * 86400.0 / AU_KM
LIGHT = 173.1446326742403  # the engine's speed of light, AU/day
OUTSIDE = "Integration error for 'orbit_0': Force model error: SPK evaluation failed computing initial acceleration: "


# ---- records ------------------------------------------------------------------------

# The strongest non-gravitational acceleration a model may reach: a thousand
# times the Sun's gravity at its surface (GM 2.9591220828411956e-4 AU^3/day^2
# over the square of 695,700 km).
R_SUN_AU = 695700.0 / AU_KM
NG_CEILING = 1000.0 * 0.00029591220828411956 / R_SUN_AU**2


def law_peak(a1, ng_alpha=1.0, ng_r0=1.0, ng_m=2.0, ng_n=0.0, ng_k=0.0, digits=3):
    """A1 alpha g(r) at the Sun's surface, where each law of the table peaks,
    written to `digits` digits (beyond a double's range as mantissa and exponent)."""
    x = mp.mpf(R_SUN_AU) / ng_r0
    v = a1 * mp.mpf(ng_alpha) * x**-ng_m * (1 + x**ng_n) ** -ng_k
    if v < 1e300:
        return f"{float(v):.{digits}g}"
    e = int(mp.floor(mp.log10(v)))
    return f"{float(v / mp.mpf(10) ** e):.{digits}g}e+{e}"


def ceiling_texts(a1, **law):
    """The law's peak and the ceiling as the refusal writes them: each to the
    fewest digits, three at the least, at which the two texts differ."""
    for digits in range(3, 18):
        peak, ceiling = law_peak(a1, **law, digits=digits), f"{NG_CEILING:.{digits}g}"
        if peak != ceiling:
            return peak, ceiling
    raise AssertionError((a1, law))


def law_text(a1, ng_alpha=1.0, ng_r0=1.0, ng_m=2.0, ng_n=0.0, ng_k=0.0):
    def g(v):
        return repr(float(v)).removesuffix(".0")
    return (f"a1 {g(a1)}, a2 0, a3 0, ng_alpha {g(ng_alpha)}, ng_r0 {g(ng_r0)}, ng_m {g(ng_m)}, ng_n {g(ng_n)}, "
            f"ng_k {g(ng_k)}")



def orbit(elements=EARTH_ORBIT, epoch=T0, origin=10, cov=None, representation=0, **fields) -> vc.VornalisOrbit:
    o = vc.VornalisOrbit()
    o.state.representation = representation
    o.state.epoch_mjd_tdb = epoch
    o.state.elements[:] = [float(x) for x in elements]
    o.state.frame, o.state.origin = 1, origin
    if cov is not None:
        o.state.covariance[:] = [float(x) for x in np.ravel(cov)]
        o.state.has_covariance = 1
    o.non_grav_dt, o.phot_system, o.h_mag = NAN, -1, NAN
    for name, value in fields.items():
        if name == "non_grav_cov":
            o.non_grav_cov[:] = [float(x) for x in np.ravel(value)]
            o.has_non_grav_cov = 1
        else:
            setattr(o, name, value)
    return o


def settings(**fields) -> vc.VornalisPropagationSettings:
    s = vc.VornalisPropagationSettings()
    s.force_model, s.frame = 1, 1
    s.dt_initial = s.dt_min = NAN
    s.sensitivity_threshold = s.lyapunov_threshold = s.nonlinearity_threshold = NAN
    for name, value in fields.items():
        setattr(s, name, value)
    return s


def with_cov(changes: dict) -> np.ndarray:
    c = COV.copy()
    for (i, j), v in changes.items():
        c[i, j] = v
    return c


# The orbit records every family refuses alike, with the record's message
# after "orbit 0: " (the propagation export, the ephemeris export and the
# impact exports all name the orbit by its index).
ORBIT_REFUSALS = [
    ("NaN epoch", dict(epoch=NAN), "Invalid argument: epoch is not finite: nan"),
    ("infinite element", dict(elements=[1.0, INF, 0, 0, 0.0172, 0]), "Invalid argument: element 1 is not finite: inf"),
    ("NaN covariance entry", dict(cov=with_cov({(2, 3): NAN, (3, 2): NAN})),
     "Invalid argument: covariance entry (2, 3) is not finite: nan"),
    ("infinite variance", dict(cov=with_cov({(0, 0): INF})),
     "Invalid argument: covariance entry (0, 0) is not finite: inf"),
    ("negative variance", dict(cov=with_cov({(4, 4): -1e-14})),
     "Invalid argument: covariance has a negative variance at (4, 4): -1e-14"),
    ("asymmetric covariance", dict(cov=with_cov({(0, 1): 1e-11})),
     "Invalid argument: covariance is not symmetric: entry (0, 1) is 1e-11 but (1, 0) is 0"),
    ("huge variance", dict(cov=np.eye(6) * 1e300),
     "Invalid argument: covariance variance at (0, 0) exceeds 1e+100: 1e+300"),
    ("NaN A1", dict(a1=NAN), "Invalid argument: a1 is not finite: nan"),
    # Keplerian (1) and Cometary (2) elements of no conic, and a perihelion no conversion can reach.
    *[(name, dict(representation=rep, elements=elements), f"Invalid argument: {text}") for name, rep, elements, text in [
        ("negative e", 1, [1.3, -0.1, 10.0, 40.0, 50.0, 60.0], "Keplerian e must be at least 0: -0.1"),
        ("ellipse with a < 0", 1, [-1.3, 0.2, 10.0, 40.0, 50.0, 60.0], "Keplerian a must be positive for e < 1: -1.3"),
        ("hyperbola with a > 0", 1, [1.3, 2.0, 10.0, 40.0, 50.0, 60.0], "Keplerian a must be negative for e > 1: 1.3"),
        ("infinite ma", 1, [1.3, 0.2, 10.0, 40.0, 50.0, INF], "element 5 is not finite: inf"),
        ("zero q", 2, [0.0, 0.5, 10.0, 40.0, 50.0, T0], "Cometary q must be positive: 0"),
        ("far tp", 2, [1.0, 0.5, 10.0, 40.0, 50.0, 1e300],
         "Cometary tp must lie within 1e+12 days of the epoch: 1e+300 (-1e+300 days away)"),
    ]],
    # States no body has: Cometary q 0.001 AU with e 1e10 would move at
    # 5.4e4 AU/day at its epoch, with e 1e100 at 5e49 AU/day with a NaN
    # covariance; refused by their speed at the epoch.
    *[(name, dict(representation=2, elements=[0.001, e, 10.0, 20.0, 30.0, T0 + 655.0], **more),
       "Invalid argument: Cometary elements give a speed at the epoch of ")
      for name, e, more in [("Cometary e 1e10", 1e10, {}), ("Cometary e 1e100 with a covariance", 1e100,
                                                             dict(cov=np.diag([1e-12] * 5 + [1e-6])))]],
    # Positions whose squared distance from the origin no double holds
    # (beyond sqrt(DBL_MAX) = 1.34e154 AU), each component finite.
    *[(name, dict(representation=rep, elements=elements),
       f"Invalid argument: {text} AU from the origin, a distance whose square no double holds "
       f"(above {math.sqrt(DBL_MAX)!r} AU): no body is so far")
      for name, rep, elements, text in [
          ("position 1e155 AU", 0, [1e155, 0.0, 0.0, 0.0, 0.0172, 0.0], "the position (elements 0 to 2) is 1e+155"),
          ("position 1e308 AU", 0, [0.0, -1e308, 0.0, 0.0, 0.0172, 0.0], "the position (elements 0 to 2) is 1e+308"),
          ("position at the largest double", 0, [0.0, 0.0, DBL_MAX, 0.0, 0.0172, 0.0],
           f"the position (elements 0 to 2) is {DBL_MAX!r}"),
          ("spherical r 1e200", 3, [1e200, 10.0, 20.0, 0.0, 0.0, 0.0], "r is 1e+200"),
      ]],
    # Every component's square a double, their sum not.
    ("position 1e154 on two axes", dict(elements=[1e154, 1e154, 0.0, 0.0, 0.0172, 0.0]),
     "Invalid argument: the position (elements 0 to 2) is 1.41421356237309"),
    # A conic judged by the position it gives at the epoch: its perihelion.
    ("Cometary q 1e160", dict(representation=2, elements=[1e160, 0.5, 10.0, 20.0, 30.0, T0]),
     "Invalid argument: Cometary elements place the body at the epoch 1.0000000000000002e+160 AU from the origin"),
    ("velocity of light", dict(elements=[1.0, 0.0, 0.0, LIGHT, 0.0, 0.0]),
     f"Invalid argument: the velocity (elements 3 to 5) is {LIGHT} AU/day, at or above the speed of light "
     f"({LIGHT} AU/day): no body moves so"),
    # One bound on the time from perihelion for both element sets: ma / n.
    ("Keplerian ma 1e16 degrees", dict(representation=1, elements=[-2.0, 1.5, 10.0, 40.0, 50.0, 1e16]),
     "Invalid argument: Keplerian ma must lie within 1e+12 days of perihelion (ma / n): 1e+16 (2.8697"),
    # Correlations of 2 between x and y: variances that no variables can have.
    ("indefinite covariance", dict(cov=with_cov({(0, 1): 2e-10, (1, 0): 2e-10})),
     "Invalid argument: covariance is not positive semi-definite: its correlation matrix has the eigenvalue -"),
    ("law with r0 = 0", dict(a1=1e-9, ng_alpha=1.0, ng_m=2.0), "Invalid argument: ng_r0 is not positive: 0"),
    ("law with alpha and r0 -1e300", dict(a1=1e-9, ng_alpha=-1e300, ng_r0=-1e300),
     "Invalid argument: ng_r0 is not positive: -1e+300"),
    # Laws one of whose factors no double holds somewhere between the Sun's
    # surface and 1e10 AU, while the acceleration itself stays small.
    ("law with r0 5e-324", dict(a1=1e-8, ng_alpha=1.0, ng_r0=5e-324, ng_m=2.0),
     "Invalid argument: ng_r0 puts r/r0 outside [1e-100, 1e+100] between the Sun's surface and 1e+10 AU: 5e-324"),
    ("alpha 1e-300 against (r/r0)^-m of 1e305",
     dict(a1=1e-8, ng_alpha=1e-300, ng_r0=1.0, ng_m=131.0),
     "Invalid argument: ng_m makes (r/r0)^-m or a derivative of it exceed 1e+100 between the Sun's surface and "
     "1e+10 AU: 131"),
    # Non-gravitational accelerations no body undergoes (they would carry an
    # object 6e78 AU away in 10 days, or make its covariance and
    # state-transition matrix NaN): refused by the acceleration they reach at
    # the Sun's surface, with the parameters named.
    *[(f"non-gravitational {name}", dict(a1=a1, **law),
       "Invalid argument: the non-gravitational acceleration reaches "
       "{} AU/day^2 between the Sun's surface and 1e+10 AU, above {} AU/day^2, a thousand times the Sun's "
       "gravity at its surface: {}".format(*ceiling_texts(a1, **law), law_text(a1, **law)))
      for name, a1, law in [
          ("A1 1e10", 1e10, {}), ("A1 1e80", 1e80, {}), ("A1 1e90", 1e90, {}),
          ("alpha 1e98", 1e-8, dict(ng_alpha=1e98, ng_r0=1.0, ng_m=2.0)),
          ("law n 0, k -320", 1e-8, dict(ng_alpha=1.0, ng_r0=1.0, ng_m=2.0, ng_k=-320.0)),
          ("law n 0, k -332", 1e-8, dict(ng_alpha=1.0, ng_r0=1.0, ng_m=2.0, ng_k=-332.0)),
          ("law m 60", 1e-8, dict(ng_alpha=1.0, ng_r0=1.0, ng_m=60.0)),
          ("law r0 1e300", 1e-8, dict(ng_alpha=1.0, ng_r0=1e300, ng_m=2.0)),
          # The default law's ceiling is A1 = 1000 GM: 0.2959 AU/day^2 passes.
          # Just above it, the peak and the ceiling differ in their fourth
          # digit, and in their sixth.
          ("A1 0.296", 0.296, {}), ("A1 0.29592", 0.29592, {}),
      ]],
    # Delays of the law no comet's outgassing has: 1e10 days would make the
    # covariance NaN, 1e50 days would read the present distance for the
    # delayed one, and 1e200 days would leave the integrator no step size.
    *[(f"non_grav_dt {dt:g}", dict(a1=1e-8, a2=1e-9, non_grav_dt=dt),
       f"Invalid argument: non_grav_dt is not a delay in [-10000, 10000] days: {text}")
      for dt, text in [(1e10, "10000000000"), (-1e50, "-1e+50"), (1e200, "1e+200"), (10000.5, "10000.5")]],
    # Laws that switch on or off within a hair's breadth of r0: their
    # derivatives (the state-transition matrix) leave every bound.
    *[(f"law with {name}", dict(a1=1e-8, ng_alpha=1.0, ng_r0=1.0, ng_m=2.0, **law),
       f"Invalid argument: the derivative of order {order} of the non-gravitational acceleration with the "
       "distance from the Sun can reach ")
      for name, law, order in [("n 1e300 and k 1", dict(ng_n=1e300, ng_k=1.0), 1),
                               ("n 20 and k 1e300", dict(ng_n=20.0, ng_k=1e300), 2)]],
]


# ---- the transform export ------------------------------------------------------------

NO_CONIC = ("Invalid argument: the state has no {} elements: its position and velocity are parallel (r x v = 0: at "
            "rest, on a line through the origin, or at the origin), so it has no orbital plane and no conic")
CONVERTED = "Invalid argument: the state converts to {} elements the engine refuses as input: "
INCLINED = np.array([0.0, 0.6, 0.8])  # a unit vector out of the ecliptic
POLE_AXIS = ("on the pole axis (x^2 + y^2 = 0) lon does not exist, and a motion across the axis (vx or vy not 0) "
             "has no vlon and vlat that give it back")
AT_ORIGIN = ("at the origin (x^2 + y^2 + z^2 = 0) lon and lat do not exist, and a motion from there has no vr, vlon "
             "and vlat that give it back")


def test_transform_refusals(lib, context):
    """States with no conic, and states no body has, refused by name at the
    input, and every element set the conversion would return that the engine
    refuses as input refused in its place (NaN elements, q = 0 with i NaN, or
    elements that the export would refuse as input are no result); states the
    target set cannot hold (a Spherical motion on the pole axis, a conic
    within rounding of a line through the origin) and covariances past a
    double refused by name, never returned as other values with success."""
    far = [*(1e13 * INCLINED), *(INCLINED + [0.01, 0.0, 0.0])]
    cases = [
        *[(name, elements, 0, target, cov, NO_CONIC.format(set_name))
          for name, elements in [("at rest at the origin", [0.0] * 6), ("at rest", [*INCLINED, 0.0, 0.0, 0.0]),
                                 ("radial", [1.0, 0.0, 0.0, 0.01, 0.0, 0.0]),
                                 ("through the origin", [0.0, 0.0, 0.0, 0.0, 0.01, 0.0])]
          for target, set_name in [(1, "Keplerian"), (2, "Cometary")] for cov in (None, COV)],
        # 1e13 AU out and leaving at 1 AU/day: perihelion 1e13 days ago.
        ("far and leaving", far, 0, 2, None,
         CONVERTED.format("Cometary") + "Cometary tp must lie within 1e+12 days of the epoch: "),
        ("far and leaving", far, 0, 1, None,
         CONVERTED.format("Keplerian") + "Keplerian ma must lie within 1e+12 days of perihelion (ma / n): "),
        ("velocity of light", [1.0, 0.0, 0.0, 0.0, LIGHT, 0.0], 0, 2, None,
         f"Invalid argument: the velocity (elements 3 to 5) is {LIGHT} AU/day, at or above the speed of light "
         f"({LIGHT} AU/day): no body moves so"),
        ("spherical speed 200", [1.0, 10.0, 20.0, 200.0, 0.0, 0.0], 3, 0, None,
         "Invalid argument: vr, vlon and vlat give a speed of 200 AU/day, at or above the speed of light "),
        ("Cometary e 1e10", [0.001, 1e10, 10.0, 20.0, 30.0, T0 + 655.0], 2, 0, None,
         "Invalid argument: Cometary elements give a speed at the epoch of at least 54"),
        ("Keplerian a -1e-9, e 1.5", [-1e-9, 1.5, 10.0, 20.0, 30.0, 0.0], 1, 0, None,
         "Invalid argument: Keplerian elements give a speed at the epoch of "),
        # Conics whose slowest point is faster than light: no state forms.
        ("Cometary q 5e-316", [5e-316, 0.2, 10.0, 20.0, 30.0, T0], 2, 0, None,
         "Invalid argument: Cometary elements give a speed at the epoch of at least "),
        ("Cometary q 1e-12, e 1e250", [1e-12, 1e250, 10.0, 20.0, 30.0, T0 + 1.0], 2, 1, None,
         "Invalid argument: Cometary elements give a speed at the epoch of at least "),
        ("Cometary parabola q 1e-292", [1e-292, 1.0, 10.0, 20.0, 30.0, T0 + 1e-10], 2, 0, None,
         "Invalid argument: Cometary elements reach "),
        ("Keplerian perihelion beyond a double", [-5.6e157, 5.2e164, 10.0, 20.0, 30.0, 1e-10], 1, 0, None,
         "Invalid argument: Keplerian a and e give a perihelion distance no double holds, |a (1 - e)| = inf: "
         "a -5.6e+157, e 5.2e+164"),
        ("Keplerian ma 1e16 degrees", [-2.0, 1.5, 10.0, 40.0, 50.0, 1e16], 1, 2, None,
         "Invalid argument: Keplerian ma must lie within 1e+12 days of perihelion (ma / n): 1e+16 (2.8697"),
        # A perihelion farther out than any distance a double squares: named by its value.
        ("Cometary q DBL_MAX", [DBL_MAX, 0.5, 10.0, 20.0, 30.0, T0], 2, 0, None,
         f"Invalid argument: Cometary elements have the perihelion distance {DBL_MAX} AU, a distance whose square no "
         "double holds (above 1.3407807929942596e+154 AU): no body is so far"),
        # Variances past the bound of the exports that propagate a record, for
        # every representation, with the text they refuse them by.
        *[(f"variance 1e300, representation {representation}", elements, representation, target, np.eye(6) * 1e300,
           "Invalid argument: covariance variance at (0, 0) exceeds 1e+100: 1e+300")
          for elements, representation, target in [(EARTH_ORBIT, 0, 3), ([1.0, 0.5, 10.0, 20.0, 30.0, T0], 2, 0),
                                                   ([2.0, 0.5, 10.0, 20.0, 30.0, 40.0], 1, 2)]],
    ]
    cases = [(*case[:5], vc.BAD_ARGUMENT, case[5]) for case in cases] + [
        # A motion the angles cannot say: on the pole axis (or 1e-300 off it,
        # where x^2 + y^2 underflows) across it, or at the origin.
        *[(name, elements, 0, 3, cov, vc.BAD_ARGUMENT, f"Invalid argument: the state has no Spherical elements: {text}")
          for name, elements, text in [
              ("on the pole axis moving across", [0.0, 0.0, 1.0, 0.01, 0.0, 0.0], POLE_AXIS),
              ("below the pole moving across", [0.0, 0.0, -2.5, 0.0, 0.01, 0.0], POLE_AXIS),
              ("1e-300 off the pole axis", [1e-300, 0.0, 1.0, 0.01, 0.0, 0.0], POLE_AXIS),
              ("at the origin moving", [0.0, 0.0, 0.0, 0.01, 0.02, 0.0], AT_ORIGIN),
              ("at the origin moving along z", [0.0, 0.0, 0.0, 0.0, 0.0, 0.01], AT_ORIGIN)]
          for cov in (None, COV)],
        ("on the pole axis moving along it, with a covariance", [0.0, 0.0, 1.0, 0.0, 0.0, 0.01], 0, 3, COV,
         vc.BAD_ARGUMENT, "Invalid argument: the covariance of Spherical elements does not exist at this state: lon "
         "has no partial derivatives on the pole axis (x^2 + y^2 = 0), where it does not exist"),
        # Conics within rounding of a line through the origin: 1 AU out at
        # 0.017 AU/day, across it by little or nothing (|r x v| of 1e-300 has
        # no square).
        *[(f"{across} AU/day across to Cometary", [1.0, 0.0, 0.0, 0.017, across, 0.0], 0, 2, cov,
           vc.FAILED, "Transform error: Cometary elements cannot hold this state: its "
           "conic runs within rounding of a line through the origin (q ")
          for across, cov in [(1e-10, None), (1e-8, None), (1e-8, COV), (1e-6, None), (1e-300, None)]],
        # Keplerian elements of the same: e rounds to 1.
        *[(f"{across} AU/day across to Keplerian", [1.0, 0.0, 0.0, 0.017, across, 0.0], 0, 1, cov,
           vc.FAILED, "Transform error: Keplerian elements cannot hold this state: its e rounds "
           "to 1, a parabola, which has no semi-major axis (1.0 AU out); keep it as Cartesian elements: Cometary "
           "elements cannot hold it either")
          for across, cov in [(1e-12, None), (1e-300, None), (1e-300, COV)]],
        # 1.3e154 AU out, under the input's bound of 1.34e154 AU, where the
        # conversion's products pass a double: the state named, not an element
        # as if it had been given.
        *[(f"1.3e154 AU out to {set_name}", [1.3e154, 0.0, 0.0, 1e-3, 2e-3, 3e-4], 0, target, None, vc.BAD_ARGUMENT,
           f"Invalid argument: the state has no {set_name} elements that doubles hold: ap comes out NaN from a state "
           "1.3e+154 AU from its origin at 0.0022561028345356956 AU/day, where the conversion's products overflow")
          for target, set_name in [(1, "Keplerian"), (2, "Cometary")]],
        # Elements inside the rules whose period no double holds: their state is not formed.
        ("Keplerian a 1e300", [1e300, 1 - 1e-16, 10.0, 20.0, 30.0, 0.0], 1, 0, None, vc.BAD_ARGUMENT,
         "Invalid argument: Keplerian a gives a mean motion no double holds, |a|^1.5 / sqrt(GM) = inf days: a 1e+300"),
        # Variances a covariance may carry, through partials of a conic 1e110 AU across: past a double.
        ("Cometary q 1e110 with variances of 1e100", [1e110, 0.5, 10.0, 20.0, 30.0, T0], 2, 0, np.eye(6) * 1e100,
         vc.BAD_ARGUMENT, "Invalid argument: the covariance of Cartesian elements at this state overflows: entry ("),
    ]
    for name, elements, representation, target, cov, want, text in cases:
        state = orbit(elements=elements, representation=representation, cov=cov).state
        out = vc.VornalisCoordinateState()
        out.epoch_mjd_tdb = -1.0
        code = lib.vornalis_transform_coordinates(context, ctypes.byref(state), target, 1, 10, ctypes.byref(out))
        assert (code, out.epoch_mjd_tdb) == (want, -1.0), (name, target, code, list(out.elements))
        assert vc.last_error().startswith(text), (name, target, vc.last_error())


# ---- the propagation export ---------------------------------------------------------


@pytest.fixture(scope="module")
def lib():
    return vc.load()


@pytest.fixture(scope="module")
def context(lib_context):
    return lib_context[1]


def propagate(lib, context, orbits, epochs=(T0 + 10.0,), s=None, n_epochs=None):
    records = (vc.VornalisOrbit * max(len(orbits), 1))(*orbits)
    times = (ctypes.c_double * max(len(epochs), 1))(*epochs)
    out = vc.VornalisPropagationResult()
    code = lib.vornalis_propagate(context, records, len(orbits), times,
                                  len(epochs) if n_epochs is None else n_epochs, ctypes.byref(s or settings()),
                                  ctypes.byref(out))
    text = vc.last_error() if code != vc.OK else ""
    n = out.n_states
    states = [out.states[k] for k in range(n)]
    summary = dict(n_states=n, cov=[list(s.covariance) for s in states], x=[s.x for s in states])
    lib.vornalis_propagation_result_free(ctypes.byref(out))
    return code, text, summary


KEPLERIAN = [1.5, 0.2, 5.0, 30.0, 40.0, 50.0]


def earth_direction(mjd: float) -> np.ndarray:
    """The unit vector of the Earth's motion about the barycentre in the
    ecliptic of J2000, from DE421 through jplephem."""
    from jplephem.spk import SPK

    from references import de421_path

    with SPK.open(str(de421_path())) as kernel:
        v = kernel[0, 3].compute_and_differentiate(mjd + 2400000.5)[1] + \
            kernel[3, 399].compute_and_differentiate(mjd + 2400000.5)[1]
    e = math.radians(84381.448 / 3600.0)
    v = np.array([v[0], math.cos(e) * v[1] + math.sin(e) * v[2], -math.sin(e) * v[1] + math.cos(e) * v[2]])
    return v / np.linalg.norm(v)


def test_propagation_refusals(lib, context):
    ids = (ctypes.c_int32 * 1)(399)
    cases = [
        # an epoch outside the kernels: a failure of the orbit, whatever its origin
        *[(f"barycentric epoch {t}", [orbit(origin=0, epoch=t)], {}, {}, vc.FAILED, re.escape(OUTSIDE))
          for t in (0.0, 14000.0, 100700.0, 1e300, -1e9)],
        ("heliocentric epoch outside", [orbit(epoch=0.0)], {}, {}, vc.FAILED, r"Transform error for 'orbit_0'"),
        # a constant push of 1000 AU/day^2 (the flat law, under the ceiling)
        # passes the speed of light within a day: a failure, not a state
        ("faster than light", [orbit(a1=1000.0, ng_alpha=1.0, ng_r0=1.0)], {}, {}, vc.FAILED,
         r"Integration error for 'orbit_0': Speed of light exceeded: \d(\.\d+)?e[23] AU/day at t=6000\d\.\d{6}, above "
         r"c = 173\.1446326742403 AU/day; no force a body undergoes gives that speed$"),
        *[(name, [orbit(**fields)], {}, {}, vc.BAD_ARGUMENT, re.escape(f"orbit 0: {text}"))
          for name, fields, text in ORBIT_REFUSALS],
        ("second orbit at fault", [orbit(), orbit(epoch=INF)], {}, {}, vc.BAD_ARGUMENT,
         re.escape("orbit 1: Invalid argument: epoch is not finite: inf")),
        ("NaN non-gravitational covariance", [orbit(a1=1e-9, non_grav_cov=np.eye(3) * NAN)], {}, {},
         vc.BAD_ARGUMENT, re.escape("orbit 0: Invalid argument: non-gravitational covariance entry (0, 0) is not "
                                    "finite: nan")),
        ("NaN target", [orbit()], {}, dict(epochs=(NAN,)), vc.BAD_ARGUMENT, re.escape("epoch 0 is not finite: nan")),
        ("infinite second target", [orbit(), orbit()], {}, dict(epochs=(T0 + 1, INF)), vc.BAD_ARGUMENT,
         re.escape("epoch 1 is not finite: inf")),
        ("ITRF93 frame", [orbit()], dict(frame=2), {}, vc.BAD_ARGUMENT,
         re.escape("ITRF93 is not a valid integration frame")),
        ("excluded count", [orbit()], dict(n_excluded_perturbers=U64_MAX, excluded_perturbers_naif=ids), {},
         vc.BAD_ARGUMENT, re.escape(f"n_excluded_perturbers {U64_MAX} is above the 1000011 NAIF ids the engine knows")),
        ("body filter count", [orbit()], dict(n_body_filter=U64_MAX, body_filter_naif=ids), {}, vc.BAD_ARGUMENT,
         re.escape(f"n_body_filter {U64_MAX} is above the 1000011 NAIF ids the engine knows")),
        ("epsilon below resolution", [orbit()], dict(epsilon=1e-300), {}, vc.BAD_ARGUMENT,
         re.escape("epsilon 1e-300 is below the resolution of a double (2.220446049250313e-16)")),
        ("divisor that stalls the steps", [orbit()], dict(encounter_timescale_divisor=1e300, compute_stm=1), {},
         vc.BAD_ARGUMENT, re.escape("encounter_timescale_divisor 1e+300 is above 1000000000")),
        # Scales too small to move a sample, or that no double holds once
        # squared against the largest variance a record carries.
        *[(f"sigma scale {v}", [orbit(cov=COV)], dict(uncertainty_method=2, sigma_n_sigma=v, sigma_samples_per_plane=2),
           {}, vc.BAD_ARGUMENT, re.escape(f"sigma_n_sigma {v!r} cannot scale sigma points"))
          for v in (1e-300, INF, NAN, 1e300, DBL_MAX)],
        # A count of samples no list holds is refused whether or not the
        # orbits are sampled (Keplerian elements, or a covariance with a zero
        # pivot, are not).
        *[(f"sigma samples of {name}", [orbit(**fields)],
           dict(uncertainty_method=2, sigma_n_sigma=1.0, sigma_samples_per_plane=2**62), {}, vc.ALLOCATION_FAILED,
           re.escape(f"Allocation error: cannot hold 15 x {2**62} sigma-point samples per orbit"))
          for name, fields in [("Keplerian elements", dict(representation=1, elements=KEPLERIAN, cov=COV)),
                               ("a zero covariance", dict(cov=np.zeros((6, 6))))]],
        # Counts of samples this machine cannot hold (48 bytes of deviates a
        # Monte Carlo sample, 15 states a sigma point): refused for every call
        # that asks for them, whether or not its orbits draw samples (one
        # without a covariance, with a zero one, or given as elements).
        *[(f"{kind} count {n} with {name}", [orbit(**fields)], dict(uncertainty_method=tag, sigma_n_sigma=1.0,
                                                                  **{count: n}), {}, vc.ALLOCATION_FAILED,
           re.escape(f"Allocation error: cannot hold {text.format(n)}"))
          for kind, tag, count, text in [
              ("Monte Carlo", 3, "mc_n_samples", "the deviates of {} Monte Carlo samples"),
              ("sigma-point", 2, "sigma_samples_per_plane", "15 x {} sigma-point samples per orbit")]
          for n in (2**31, 2**32 + 1)
          for name, fields in [("a covariance", dict(cov=COV)), ("a zero covariance", dict(cov=np.zeros((6, 6)))),
                               ("no covariance", {}),
                               ("Keplerian elements", dict(representation=1, elements=KEPLERIAN, cov=COV))]],
        # Samples faster than light (a velocity sigma of half of c): refused
        # alike by Monte Carlo and sigma points.
        *[(f"{kind} samples faster than light", [orbit(cov=np.diag([1e-10] * 3 + [(0.5 * LIGHT) ** 2] * 3))],
           dict(uncertainty_method=tag, sigma_n_sigma=3.0, sigma_samples_per_plane=2, mc_n_samples=100,
                has_mc_seed=1, mc_seed=3), {}, vc.FAILED,
           rf"Integration error for 'orbit_0{suffix}': Speed of light exceeded: \d(\.\d+)?e2 AU/day at "
           r"t=60000\.000000, above c")
          for kind, tag, suffix in (("Monte Carlo", 3, ""), ("sigma-point", 2, r"__sigma_\d+"))],
        # Second-order partials of the pull that overflow a double far out
        # (|r|^2 near the largest double), where the drift itself stays finite.
        *[(f"second order at {r:g} AU", [orbit(origin=0, elements=[r, 0.0, 0.0, 0.0, 1e-3, 0.0], cov=COV)],
           dict(uncertainty_method=1), {}, vc.FAILED,
           r"Integration error for 'orbit_0': Force model error: the partials of the state with respect to its start "
           r"are not finite at t=60010\.000000 \(\|r\| = 1(\.3)?e\+154 AU\)")
          for r in (1e154, 1.3e154)],
        # A slow pass 1.5 radii from the Moon, and the Earth's passes at 1.5
        # radii (7 km/s) and 1.05 radii (11 km/s) run about the barycentre
        # (origin switching off; about the Earth they advance), under an
        # encounter floor far finer than the estimate's rounding needs: the
        # pass cannot advance, and fails by name well before its step limit.
        *[(f"divisor {divisor:g} and dt_min {dt_min:g} at {body}",
           [orbit(origin=naif, elements=[r_km / AU_KM, 0.0, 0.0, 0.0, speed * KM_S, 0.0])],
           dict(encounter_timescale_divisor=divisor, dt_min=dt_min, max_steps=300000, **switching),
           dict(epochs=(T0 + 1.0,)), vc.FAILED,
           r"Integration error for 'orbit_0': Step size too small: .* (encounter_timescale_divisor 1e[69] is too "
           r"fine|steps at dt_min)")
          for body, naif, r_km, speed, switching in (
              ("the Moon", 301, 1.5 * 1737.4, 1.0, {}),
              ("the Earth, 1.5 radii", 399, 1.5 * 6378.137, 7.0, dict(origin_switching=2)),
              ("the Earth, 1.05 radii", 399, 1.05 * 6378.137, 11.0, dict(origin_switching=2)))
          for divisor in (1e6, 1e9) for dt_min in (1e-12, 1e-9)],
        # Just under c about the Earth, along its motion: faster than light
        # about the barycentre, where the run starts and its rows are given.
        ("faster than light about the barycentre", [orbit(origin=399, elements=[1e-3, 0.0, 0.0, *(
            (1.0 - 1e-12) * LIGHT * earth_direction(T0))])], {}, dict(epochs=(T0,)), vc.FAILED,
         r"Integration error for 'orbit_0': Speed of light exceeded: 1\.7316\d*e2 AU/day at t=60000\.000000, above c"),
        # Steps shorter than the epoch resolves (dt_min 1e-12 day against an
        # ulp of 7.3e-12 day at MJD 60000) with no encounter floor: the run
        # stops at the first such step, not at its step limit.
        ("steps the epoch cannot hold", [orbit(origin=399, elements=FLYBY)],
         dict(encounter_timescale_divisor=INF, dt_min=1e-12, max_steps=100000), dict(epochs=(T0 + 1.0,)), vc.FAILED,
         r"Integration error for 'orbit_0': Step size too small: dt=\d(\.\d+)?e-1[12] at t=60000\.48\d+$"),
    ]
    for name, orbits, fields, call, code, pattern in cases:
        got, text, _ = propagate(lib, context, orbits, s=settings(**fields), **call)
        assert got == code and re.match(pattern, text), (name, got, text)
        assert "panic" not in text, name


@pytest.mark.parametrize("integrator", [0, 1], ids=["GR15", "DOP853"])
def test_a_kernel_state_that_is_not_a_number_is_named_as_the_force(lib, tmp_path, integrator):
    """A planetary kernel whose Sun records hold NaN (one record of four days
    from MJD 60002, refitted from DE421's Sun with a few samples missing) loads,
    and every propagation that reaches those epochs fails naming the force that
    is not a number, its epoch and the body whose kernel state is at fault,
    never "Step size too small": no shorter step gets past that epoch. A run
    that starts there fails at its start."""
    from jplephem.spk import SPK

    from references import de421_path, write_spk_with_replaced_body, write_text_pck

    with SPK.open(str(de421_path())) as kernel:
        mjd = np.arange(59990.0, 60010.0 + 1e-9, 0.5)
        sun_km = np.array([kernel[0, 10].compute(m + 2400000.5) for m in mjd])
    sun_km[(mjd > 60004.0) & (mjd < 60006.0)] = NAN
    spk = write_spk_with_replaced_body(tmp_path / "nan_sun.bsp", de421_path(), 10, 0, mjd, sun_km,
                                       interval_days=4.0, degree=7)
    gm = write_text_pck(tmp_path / "gm.tpc")
    nan_context = lib.vornalis_context_new_minimal(str(spk).encode(), str(gm).encode())
    assert nan_context, vc.last_error()
    try:
        cause = (r" from a finite state: the loaded kernels give Sun \(NAIF id 10\) a state that is not a finite "
                 r"number there$")
        # The second run starts about the barycentre: about the Sun its start
        # itself would not be a number.
        runs = ((T0, T0 + 8.0, 10, r"6000[23]\.\d{6}"), (T0 + 3.0, T0 + 5.0, 0, r"60003\.000000"))
        for start, end, origin, at in runs:
            code, text, _ = propagate(lib, nan_context, [orbit(epoch=start, origin=origin)], epochs=(end,),
                                      s=settings(integrator=integrator))
            assert code == vc.FAILED and re.match(
                r"Integration error for 'orbit_0': Force model error: acceleration is not a finite number at t="
                + at + cause, text), (start, text)
        # Before the bad record the kernel answers.
        code, text, _ = propagate(lib, nan_context, [orbit()], epochs=(T0 + 1.0,), s=settings(integrator=integrator))
        assert code == vc.OK, text
    finally:
        lib.vornalis_context_free(nan_context)


def test_accepted_edge_values(lib, context):
    """What stays a result: a zero covariance (a state known exactly maps to
    zeros), the largest finite divisor and the smallest epsilon still
    allowed, and element sets at the edges of the rules."""
    code, text, r = propagate(lib, context, [orbit(cov=np.zeros((6, 6)))])
    assert code == vc.OK, text
    assert r["n_states"] == 1 and not any(r["cov"][0])
    # Laws whose acceleration stays physical and whose factors stay doubles
    # over the reach are results: the water-ice law and the default law with
    # A1..A3 of 1e-6 AU/day^2 (the strongest comets), the default law just
    # under its ceiling (A1 = 1000 GM), a law steeper than any in use (m 30)
    # and reference distances far from any in use, scaled by alpha.
    water_ice = dict(ng_alpha=0.1112620426, ng_r0=2.808, ng_m=2.15, ng_n=5.093, ng_k=4.6142)
    for law in (dict(water_ice, a1=1e-8, a2=1e-9), dict(water_ice, a1=1e-6, a2=1e-6, a3=1e-6),
                dict(a1=1e-6, a2=-1e-6, a3=1e-6), dict(a1=0.2959),
                dict(a1=1e-8, ng_alpha=1e-3, ng_r0=0.01, ng_m=30.0), dict(a1=1e-8, ng_alpha=1.0, ng_r0=1e-89, ng_m=2.0),
                dict(a1=1e-8, ng_alpha=1e-60, ng_r0=1e30, ng_m=2.0, ng_n=1.0, ng_k=1.0)):
        code, text, r = propagate(lib, context, [orbit(cov=COV, **law)])
        assert code == vc.OK and np.isfinite(r["cov"]).all(), (law, text)
    # The longest delays of the law, on an orbit grazing the Sun's surface
    # (q 0.006 AU, e 0.5), where the delayed position's anomaly runs fastest.
    for dt in (1e4, -1e4):
        sungrazer = orbit(elements=[0.006, 0.5, 10.0, 20.0, 30.0, T0 + 0.1], representation=2, cov=COV * 1e-4,
                          a1=1e-8, a2=1e-9, non_grav_dt=dt)
        code, text, r = propagate(lib, context, [sungrazer], epochs=(T0 + 0.3,))
        assert code == vc.OK and np.isfinite(r["cov"]).all(), (dt, text)
    for fields in (dict(encounter_timescale_divisor=1e9), dict(encounter_timescale_divisor=INF),
                   dict(epsilon=2.220446049250313e-16, max_steps=200)):
        code, text, _ = propagate(lib, context, [orbit()], epochs=(T0 + 0.01,), s=settings(**fields))
        assert code in (vc.OK, vc.FAILED) and "panic" not in text, (fields, text)
    # Element sets at the edges of the rules that are states: an ellipse's ma
    # of 1e16 degrees (whole turns, which the conversion takes off exactly), a
    # comet's Keplerian ma 300 days short of a turn on an ellipse of a = 1e7
    # AU (q 1.5 AU), and a hyperbola of e 931 at 4,500 AU, 42,000 days before
    # perihelion, which runs as its own Cartesian state does.
    fast = [23.3, 931.2, 179.99995, 1.0, 2.0, T0 + 41757.0]
    n_deg = math.degrees(math.sqrt(0.00029591220828411956 / 1e7**3))
    for elements, representation in (([2.0, 0.5, 10.0, 40.0, 50.0, 1e16], 1),
                                      ([1e7, 1 - 1.5e-7, 70.0, 10.0, 20.0, 360.0 - 300.0 * n_deg], 1), (fast, 2)):
        code, text, r = propagate(lib, context, [orbit(elements=elements, representation=representation)])
        assert code == vc.OK and np.isfinite(r["x"]).all(), (elements, text)
    state = orbit(elements=fast, representation=2).state
    cartesian = vc.VornalisCoordinateState()
    assert lib.vornalis_transform_coordinates(context, ctypes.byref(state), 0, 1, 10, ctypes.byref(cartesian)) == 0
    assert 4000 < np.linalg.norm(cartesian.elements[:3]) < 5000, vc.last_error()
    runs = [propagate(lib, context, [orbit(elements=el, representation=rep)], epochs=(T0 + 10.0,))
            for el, rep in ((fast, 2), (list(cartesian.elements), 0))]
    assert [code for code, _, _ in runs] == [vc.OK, vc.OK] and runs[0][2]["x"] == runs[1][2]["x"], runs


def test_non_grav_ceiling_holds_over_the_reach(lib, context):
    """The largest A1 each law is accepted with (found by bisection through
    the propagation export) keeps the acceleration A1 alpha g(r) and its first
    three derivatives in r at or under a thousand times the Sun's gravity
    GM/r^2 at its surface and the matching derivatives (j+1)! GM/R^(j+2),
    everywhere from the Sun's surface to 1e10 AU (the law and its derivatives
    in mpmath on a grid of 600 distances): the check never lets through what
    it refuses, whether the law peaks at the Sun's surface (the default and the
    water-ice law) or between the ends (x^2 / (1 + x^5), largest at r = 0.92
    r0, invisible to a check at the ends). For the default law, a pure power,
    the bound is exact: the largest A1 is 1000 GM."""
    gm, r_sun = mp.mpf("0.00029591220828411956"), mp.mpf(R_SUN_AU)
    ceilings = [1000 * math.factorial(j + 1) * gm / r_sun ** (j + 2) for j in range(4)]
    grid = [r_sun * (mp.mpf(10) ** 10 / r_sun) ** (mp.mpf(i) / 599) for i in range(600)]
    laws = [("default", dict()),
            ("water ice", dict(ng_alpha=0.1112620426, ng_r0=2.808, ng_m=2.15, ng_n=5.093, ng_k=4.6142)),
            ("peak between the ends", dict(ng_alpha=1.0, ng_r0=1.0, ng_m=-2.0, ng_n=5.0, ng_k=1.0))]
    for name, law in laws:
        accepted, refused = 1e-12, 1e12
        for _ in range(48):
            a1 = math.sqrt(accepted * refused)
            code, text, _ = propagate(lib, context, [orbit(a1=a1, **law)], epochs=(T0,))
            assert code in (vc.OK, vc.BAD_ARGUMENT), (name, a1, text)
            accepted, refused = (a1, refused) if code == vc.OK else (accepted, a1)
        alpha, r0, m, n, k = (mp.mpf(law.get(f, d)) for f, d in
                              (("ng_alpha", 1), ("ng_r0", 1), ("ng_m", 2), ("ng_n", 0), ("ng_k", 0)))

        def acceleration(r):
            x = r / r0
            return accepted * alpha * x**-m * (1 + x**n) ** -k

        worst = max(abs(mp.diff(acceleration, r, j)) / ceilings[j] for r in grid for j in range(4))
        assert worst <= 1 + 1e-9, (name, accepted, worst)
        if name == "default":
            assert accepted == pytest.approx(1000 * float(gm), rel=1e-9), accepted


# ---- dives into the Sun ----------------------------------------------------------------

SUN_RADIUS_KM = 695700.0
GM_SUN = 1.3271244004127942e11 * 86400.0**2 / AU_KM**3  # the test GM kernel's, AU^3/day^2
E_DIVE = 1.0 - 1e-10
R_SUN = SUN_RADIUS_KM / AU_KM


def sun_state(mjd: float):
    """The Sun about the barycentre from DE421 through jplephem (AU, AU/day,
    ICRF), independent of the engine's kernel reader."""
    from jplephem.spk import SPK

    from references import de421_path

    with SPK.open(str(de421_path())) as kernel:
        p, v = kernel[0, 10].compute_and_differentiate(mjd + 2400000.5)
    return p / AU_KM, v / AU_KM


def two_body_surface_time(r, v, direction: float) -> float:
    """Days from the start until a Sun-centred two-body fall reaches the
    surface, in the direction of time given."""
    from scipy.integrate import solve_ivp

    def f(_, y):
        return np.concatenate([y[3:], -GM_SUN * y[:3] / np.linalg.norm(y[:3]) ** 3])

    def surface(_, y):
        return np.linalg.norm(y[:3]) - R_SUN

    surface.terminal = True
    sol = solve_ivp(f, (0.0, direction * 100.0), np.concatenate([r, v]), method="DOP853", rtol=1e-13,
                    atol=1e-16, events=surface)
    assert len(sol.t_events[0]) == 1, "the two-body fall reaches the surface within 100 days"
    return float(sol.t_events[0][0])


# Starts whose Sun-centred perihelion lies below the surface: orbits with
# e = 1 - 1e-10 about the barycentre (whose own perihelion says nothing about
# the Sun, 2.6 solar radii from the barycentre at the epoch), Keplerian and
# cometary, falling forward or backward in time, deep or grazing; and starts
# about the Sun just above its surface heading down, whose first step already
# reaches it (the first step of a run is checked for an impact, not only
# recorded).
SUN_DIVES = [
    ("Keplerian, forward, deep", 1, 0, [0.34, E_DIVE, 163.8, 212.6, 30.2, 271.8]),
    ("Keplerian, forward, shallow", 1, 0, [1.919, E_DIVE, 73.8, 68.2, 282.2, 359.6]),
    ("Keplerian, backward", 1, 0, [0.353, E_DIVE, 34.1, 150.4, 219.6, 132.0]),
    ("cometary, forward", 2, 0, [7.8e-10, E_DIVE, 40.8, 9.3, 27.5, 60009.81]),
    ("cometary, backward", 2, 0, [1.3e-10, E_DIVE, 115.5, 176.0, 277.6, 59972.94]),
    ("cometary, grazing, forward", 2, 0, [4.2e-13, E_DIVE, 173.7, 173.1, 251.2, 59989.29]),
    ("cometary, grazing, backward", 2, 0, [4.2e-13, E_DIVE, 149.2, 117.3, 98.1, 59970.3]),
    # Bound close to the Sun: after the impact the backward leg passes through
    # the Sun and crosses its surface three more times within the day, each
    # crossing earlier than the impact it met first.
    ("cometary, backward, a day past the impact", 2, 0, [3.4e-14, E_DIVE, 166.2, 91.1, 53.1, 60039.48]),
    ("1e-8 radii above the Sun, at rest", 0, 10, [(1 + 1e-8) * R_SUN, 0, 0, 0, 0, 0]),
    ("1e-4 radii above, 620 km/s down", 0, 10, [(1 + 1e-4) * R_SUN, 0, 0, -0.36, 0, 0]),
    ("0.01 radii above, 86 km/s down", 0, 10, [0, 1.01 * R_SUN, 0, 0, -0.05, 0]),
    ("0.01 radii above, 620 km/s at 45 degrees", 0, 10, [0, 0, 1.01 * R_SUN, 0.2546, 0, -0.2546]),
]


@pytest.mark.parametrize("name, representation, origin, elements", SUN_DIVES, ids=[c[0] for c in SUN_DIVES])
def test_starts_whose_sun_perihelion_lies_below_the_surface_hit_it(lib, context, name, representation, origin,
                                                                   elements):
    start = orbit(elements=elements, origin=origin)
    start.state.representation = representation
    cartesian = vc.VornalisCoordinateState()
    assert lib.vornalis_transform_coordinates(context, ctypes.byref(start.state), 0, 0, origin,
                                              ctypes.byref(cartesian)) == vc.OK, vc.last_error()
    x = np.array(cartesian.elements[:])
    sun_p, sun_v = sun_state(T0) if origin == 0 else (np.zeros(3), np.zeros(3))
    r, v = x[:3] - sun_p, x[3:] - sun_v
    h = np.cross(r, v)
    e = np.linalg.norm(np.cross(v, h) / GM_SUN - r / np.linalg.norm(r))
    perihelion_km = float(h @ h / GM_SUN / (1.0 + e)) * AU_KM
    assert perihelion_km < SUN_RADIUS_KM < np.linalg.norm(r) * AU_KM, "the case dives into the Sun from above"
    direction = -1.0 if r @ v > 0 else 1.0
    t_surface = T0 + two_body_surface_time(r, v, direction)
    # The planets' pull moves the arrival against the two-body fall: measured
    # up to 1.5e-4 day over the 28-day falls here, far less for the short
    # ones. The last target lies 0.005 day past it, still inside the Sun (a
    # day for the case named so).
    tolerance = 1e-3 if abs(t_surface - T0) > 1.0 else 1e-6
    past = 1.0 if "a day past" in name else 0.005
    targets = list(T0 + direction * np.linspace(1e-3, abs(t_surface - T0) + tolerance + past, 50))
    records = (vc.VornalisOrbit * 1)(start)
    times = (ctypes.c_double * len(targets))(*targets)
    out = vc.VornalisPropagationResult()
    code = lib.vornalis_propagate(context, records, 1, times, len(targets),
                                  ctypes.byref(settings(impacts=1, epsilon=1e-11)), ctypes.byref(out))
    try:
        assert code == vc.OK, vc.last_error()
        hits = [(out.events[k].epoch_mjd_tdb, out.events[k].distance_km) for k in range(out.n_events)
                if ctypes.string_at(out.events[k].event_type) == b"impact"
                and ctypes.string_at(out.events[k].body) == b"Sun"]
    finally:
        lib.vornalis_propagation_result_free(ctypes.byref(out))
    assert len(hits) == 1, (perihelion_km, hits)
    epoch, distance_km = hits[0]
    assert abs(epoch - t_surface) <= tolerance, epoch - t_surface
    # The crossing's refinement stops within 1e-14 of the radius.
    assert distance_km == pytest.approx(SUN_RADIUS_KM, rel=1e-12)


# ---- impacts at the edges of a run ---------------------------------------------------

IMPACT_SETTINGS = dict(impacts=1, atmospheric=1)


def run(lib, context, orbits, epochs, **fields):
    """Rows (epoch, state) and the events (type, body, epoch, distance in km)
    of a successful propagation."""
    records = (vc.VornalisOrbit * len(orbits))(*orbits)
    times = (ctypes.c_double * len(epochs))(*epochs)
    out = vc.VornalisPropagationResult()
    code = lib.vornalis_propagate(context, records, len(orbits), times, len(epochs),
                                  ctypes.byref(settings(**IMPACT_SETTINGS, **fields)), ctypes.byref(out))
    try:
        assert code == vc.OK, vc.last_error()
        rows = [(s.epoch_mjd_tdb, np.array([s.x, s.y, s.z, s.vx, s.vy, s.vz]))
                for s in (out.states[k] for k in range(out.n_states))]
        events = [((e.event_type or b"").decode(), (e.body or b"").decode(), e.epoch_mjd_tdb, e.distance_km)
                  for e in (out.events[k] for k in range(out.n_events))]
    finally:
        lib.vornalis_propagation_result_free(ctypes.byref(out))
    return rows, events


def impacts_of(events, body):
    return [(t, d) for kind, name, t, d in events if kind == "impact" and name == body]


KM_S = 86400.0 / AU_KM  # AU/day per km/s


EARTH_POLAR_KM = 6356.752314245179
ECLIPTIC_POLE = np.array([0.0, math.sin(math.radians(84381.448 / 3600.0)), math.cos(math.radians(84381.448 / 3600.0))])
DOWN_A_TILTED_LINE = np.array([-0.6, 0.0, -0.8])
# Without an atmosphere the Moon's boundary is its surface; a launch run
# backward crosses it outwards in time.
MOON_HIT = [("atmospheric_entry", "Moon"), ("impact", "Moon")]
MOON_LAUNCH = [("atmospheric_exit", "Moon"), ("impact", "Moon")]
# Starts on a surface or on the Earth's entry interface (100 km above the
# ellipsoid), about the body: along the Earth's pole, where the ellipsoid's
# radius is the polar one, and anywhere on the Moon's sphere. Heading down
# (radially or obliquely) in the direction of the run they hit or enter at the
# start epoch; heading up (faster than they fall back within the run) they do
# not, and a launch run backward heads down.
SURFACE_STARTS = [
    ("Moon, 2 km/s straight down", 301, 1737.4, -2.0, "forward", MOON_HIT),
    ("Moon, 2 km/s obliquely down", 301, 1737.4, 2.0 * DOWN_A_TILTED_LINE, "forward", MOON_HIT),
    ("Moon, 3 km/s up", 301, 1737.4, 3.0, "forward", []),
    ("Moon, 3 km/s up, run backward", 301, 1737.4, 3.0, "backward", MOON_LAUNCH),
    ("Earth's pole, 2 km/s down", 399, EARTH_POLAR_KM, -2.0, "forward", [("impact", "Earth")]),
    ("Earth's entry interface, 2 km/s down", 399, EARTH_POLAR_KM + 100.0, -2.0, "forward",
     [("atmospheric_entry", "Earth")]),
    ("Earth's entry interface, 12 km/s up", 399, EARTH_POLAR_KM + 100.0, 12.0, "forward", []),
]


@pytest.mark.parametrize("name, naif, radius_km, velocity, leg, hit", SURFACE_STARTS, ids=[c[0] for c in SURFACE_STARTS])
def test_a_start_on_a_surface_heading_down_hits_at_its_epoch(lib, context, name, naif, radius_km, velocity, leg, hit):
    up = ECLIPTIC_POLE if naif == 399 else np.array([0.48, -0.6, 0.64])
    v = velocity * up if np.isscalar(velocity) else velocity
    start = orbit(elements=[*(up * radius_km / AU_KM), *(v * KM_S)], origin=naif)
    _, events = run(lib, context, [start], [T0 + (0.01 if leg == "forward" else -0.01)])
    crossings = [(kind, body, t) for kind, body, t, _ in events if kind.startswith(("impact", "atmospheric"))]
    if not hit:
        # (a start on the entry interface heading up may leave it at its epoch)
        assert [c for c in crossings if c[0] != "atmospheric_exit"] == [], crossings
    else:
        assert sorted((kind, body) for kind, body, t in crossings if t == T0) == hit, crossings


# Sun-surface starts heading up in the direction of the run at 10 km/s, below
# the escape speed: the object rises about 180 km and falls back within 73 s.
# The start comes out of the conversion to the barycentre a few rounding
# errors to either side of the surface, and the first step holds the whole
# rise and fall.
SUN_LAUNCHES = [(frame, leg, covariance) for frame in (0, 1) for leg in (1.0, -1.0) for covariance in (False, True)]


@pytest.mark.parametrize("frame, leg, covariance", SUN_LAUNCHES,
                         ids=[f"{'ICRF' if f == 0 else 'ecliptic'}, {'forward' if leg > 0 else 'backward'}, "
                              f"{'covariance' if c else 'plain'}" for f, leg, c in SUN_LAUNCHES])
def test_a_start_on_the_sun_heading_up_falls_back_onto_it(lib, context, frame, leg, covariance):
    from scipy.integrate import solve_ivp

    rng = np.random.default_rng(7)
    directions = rng.normal(size=(8, 3))
    directions /= np.linalg.norm(directions, axis=1)[:, None]
    # Radially up, and 30 degrees off the vertical.
    launches = [(u, u) for u in directions[:4]] + \
        [(u, math.cos(math.radians(30.0)) * u + math.sin(math.radians(30.0)) * np.cross(u, w) / np.linalg.norm(np.cross(u, w)))
         for u, w in zip(directions[4:], directions[:4])]
    for u, heading in launches:
        v = leg * 10.0 * KM_S * heading
        start = orbit(elements=[*(u * R_SUN), *v], origin=10, cov=COV if covariance else None)
        start.state.frame = frame

        def f(_, y):
            return np.concatenate([y[3:], -GM_SUN * y[:3] / np.linalg.norm(y[:3]) ** 3])

        def surface(_, y):
            return np.linalg.norm(y[:3]) - R_SUN

        surface.direction = -1.0
        fall = solve_ivp(f, (0.0, leg * 0.01), np.concatenate([u * R_SUN, v]), method="DOP853", rtol=1e-13,
                         atol=1e-16, events=surface)
        [t_fall] = fall.t_events[0]
        _, events = run(lib, context, [start], [T0 + leg * 0.01], frame=frame, uncertainty_method=0)
        hits = impacts_of(events, "Sun")
        assert len(hits) == 1, (u, heading, events)
        [(t_hit, d_hit)] = hits
        # The planets move the Sun-relative fall by far less than a millisecond.
        assert abs(t_hit - T0 - t_fall) * 86400.0 < 1e-3, ((t_hit - T0) * 86400.0, t_fall * 86400.0)
        assert d_hit == pytest.approx(SUN_RADIUS_KM, rel=1e-12)


# Starts inside a body, whatever their heading, latitude and the direction of
# the run, are taken, not refused: an impact at the start epoch, and every row
# beyond it at rest where the object started, carried with the body (a start
# at the body's centre, which rests there, for the reference). Inside the
# Earth means under its ellipsoid: 20 km under the equator lies 1.4 km above
# the polar radius. A start that coincides with the body's own state (at rest
# at its centre, or within 1000 km and 0.1 km/s of it) is such a start too, not
# the body answered from the ephemeris.
UP = np.array([0.48, -0.6, 0.64])
EQUATOR = np.array([1.0, 0.0, 0.0])  # the ecliptic's x axis lies on the equator
# A position spread of 0.15 km: within the body around each start below.
SMALL_COV = np.diag([1e-18] * 3 + [1e-22] * 3)
INSIDE_STARTS = [
    ("the Earth's centre, at rest", 399, 0.0, 0.0, 0.5, UP),
    ("1e-12 AU from the Earth's centre, at rest", 399, 1e-12 * AU_KM, 0.0, 0.5, UP),
    ("0.15 km from the Earth's centre", 399, 0.15, 1.0, 0.5, UP),
    ("20 km under the Earth's equator, 2 km/s up", 399, 6358.137, 2.0, 0.5, EQUATOR),
    ("20 km under the Earth's equator, 2 km/s up, run backward", 399, 6358.137, -2.0, -0.5, EQUATOR),
    ("half the Moon's radius, 3 km/s up", 301, 868.7, 3.0, 0.5, UP),
    ("half the Moon's radius, 3 km/s up, run backward", 301, 868.7, 3.0, -0.5, UP),
    ("half the Moon's radius, at rest", 301, 868.7, 0.0, 0.5, UP),
    ("half the Moon's radius, 1e-9 AU/day", 301, 868.7, 1e-9 / KM_S, 0.5, UP),
    ("the Sun's centre", 10, 0.0, 0.0, 0.5, UP),
]


@pytest.mark.parametrize("name, naif, r_km, speed, dt, up", INSIDE_STARTS, ids=[c[0] for c in INSIDE_STARTS])
def test_a_start_inside_a_body_hits_at_its_epoch(lib, context, name, naif, r_km, speed, dt, up):
    body = {399: "Earth", 301: "Moon", 10: "Sun"}[naif]
    # A plain run, and one with a covariance at second order.
    for cov, method in ((None, 0), (SMALL_COV, 1)):
        start = orbit(elements=[*(up * r_km / AU_KM), *(up * speed * KM_S)], origin=naif, cov=cov)
        rows, events = run(lib, context, [start], [T0 + dt, T0 + 2 * dt], uncertainty_method=method)
        [(t_hit, d_hit)] = impacts_of(events, body)
        assert t_hit == T0 and d_hit == pytest.approx(r_km, abs=1e-6), (method, events)
        assert [t for t, _ in rows] == [T0 + dt, T0 + 2 * dt]
    if naif == 10:
        return
    centre, _ = run(lib, context, [orbit(elements=[0.0] * 6, origin=naif)], [T0 + dt, T0 + 2 * dt])
    for (_, x), (_, c) in zip(rows, centre):
        # at rest on the body: at the start's distance from its centre (the
        # Moon turns the point with its axes), moving with it to within its
        # rotation (0.47 km/s at the Earth's equator)
        assert np.linalg.norm(x[:3] - c[:3]) * AU_KM == pytest.approx(r_km, abs=1e-6)
        assert np.linalg.norm(x[3:] - c[3:]) / KM_S < 0.5


def test_sigma_points_with_samples_inside_the_moon(lib, context):
    """A nominal 1 km above the Moon's surface heading out, 5 km of position
    sigma: samples start inside the Moon. Each is an impact at the start (its
    rows rest on the Moon), not a failure of the call ("Initial state of
    'orbit_0__sigma_1' lies inside Moon")."""
    up = np.array([0.48, -0.6, 0.64])
    cov = np.diag([(5.0 / AU_KM) ** 2] * 3 + [(0.01 * KM_S) ** 2] * 3)
    start = orbit(elements=[*(up * 1738.4 / AU_KM), *(up * 2.0 * KM_S)], origin=301, cov=cov)
    code, text, r = propagate(lib, context, [start], epochs=(T0 + 0.1,),
                              s=settings(uncertainty_method=2, sigma_n_sigma=1.0, sigma_samples_per_plane=2))
    assert code == vc.OK, text
    assert r["n_states"] == 1 and np.isfinite(r["cov"][0]).all() and r["cov"][0][0] > 0.0


def test_an_impact_under_dop853_keeps_its_result(lib, context):
    """A fall straight onto the Earth at 15 km/s from 40000 km: DOP853 reports
    the impact where GR15 does, and the run's rows stand."""
    down = np.array([0.48, -0.6, 0.64])
    start = orbit(elements=[*(down * 40000.0 / AU_KM), *(-down * 15.0 * KM_S)], origin=399)
    epochs = [T0 + 0.01, T0 + 0.05, T0 + 0.5, T0 + 1.0]
    hits = {}
    for code, name in ((0, "GR15"), (1, "DOP853")):
        rows, events = run(lib, context, [start], epochs, integrator=code)
        assert [t for t, _ in rows] == epochs, name
        [(t_hit, _)] = impacts_of(events, "Earth")
        hits[name] = t_hit
    # Each integrator's error over the fall, held to its tolerance 1e-9 step
    # by step, is centimetres: at 15 km/s the arrival moves by microseconds.
    # Measured 2.2e-11 day apart (1.9 us, 3 cm); 1e-10 day allows 13 cm.
    print(f"impact epochs: DOP853 - GR15 = {hits['DOP853'] - hits['GR15']:.2e} day")
    assert abs(hits["DOP853"] - hits["GR15"]) < 1e-10


def test_an_ephemeris_after_an_impact_sees_the_object_at_rest(lib, context):
    """The fall onto the Earth seen from the Earth's centre half a day and two
    days after the impact: the ephemeris sees the object where the
    propagation's rows put it, at rest on the Earth (carried with its centre
    where the orientation data do not reach); integrated through the Earth it
    flew off at 15 km/s, frozen at its state at impact it lay 1.3 and 5.2
    million km away."""
    from jplephem.spk import SPK

    from references import de421_path

    down = np.array([0.48, -0.6, 0.64])
    start = orbit(elements=[*(down * 40000.0 / AU_KM), *(-down * 15.0 * KM_S)], origin=399)
    _, events = run(lib, context, [start], [T0 + 0.1])
    [(t_hit, _)] = impacts_of(events, "Earth")
    epochs = [t_hit + 0.5, t_hit + 2.0]
    rows, _ = run(lib, context, [start], epochs)
    eps = math.radians(84381.448 / 3600.0)
    to_ecliptic = np.array([[1, 0, 0], [0, math.cos(eps), math.sin(eps)], [0, -math.sin(eps), math.cos(eps)]])
    observers, expected_km = [], []
    with SPK.open(str(de421_path())) as kernel:
        for t, (_, state) in zip(epochs, rows):
            p, v = np.zeros(3), np.zeros(3)
            for center, target in ((0, 3), (3, 399)):
                dp, dv = kernel[center, target].compute_and_differentiate(2400000.5, t)
                p, v = p + dp / AU_KM, v + dv / AU_KM
            observers.append(observer(epoch=t, x=p[0], y=p[1], z=p[2], vx=v[0], vy=v[1], vz=v[2]))
            # The light left the object 21 ms earlier, when the Earth carrying
            # it stood 0.6 km back along its velocity.
            rho = np.linalg.norm(state[:3] - to_ecliptic @ p)
            for _ in range(3):
                rho = np.linalg.norm(state[:3] - state[3:] * rho / C_AU_DAY - to_ecliptic @ p)
            expected_km.append(rho * AU_KM)
    s = vc.VornalisEphemerisSettings()
    s.propagation = settings()
    out = vc.VornalisEphemerisResult()
    code = lib.vornalis_generate_ephemeris(context, (vc.VornalisOrbit * 1)(start), 1,
                                           (vc.VornalisObserverState * 2)(*observers), 2, ctypes.byref(s),
                                           ctypes.byref(out))
    try:
        assert code == vc.OK, vc.last_error()
        rho_km = [out.entries[k].rho_au * AU_KM for k in range(out.n_entries)]
    finally:
        lib.vornalis_ephemeris_result_free(ctypes.byref(out))
    # The ephemeris's run has one more target (its light-time pad), so its
    # steps and the impact point differ within the integration's error:
    # measured 3 cm; 1 m allowed.
    print(f"distances after the impact {rho_km} km, rows {expected_km} km")
    assert rho_km == pytest.approx(expected_km, abs=1e-3)


def de421_ecliptic(naif: int, t: float) -> np.ndarray:
    """A body's barycentric state from DE421 (jplephem), AU and AU/day in the
    ecliptic of J2000."""
    from jplephem.spk import SPK

    from references import de421_path

    chain = [(0, 3), (3, naif)] if naif in (399, 301) else [(0, naif)]
    p, v = np.zeros(3), np.zeros(3)
    with SPK.open(str(de421_path())) as kernel:
        for center, target in chain:
            dp, dv = kernel[center, target].compute_and_differentiate(2400000.5, t)
            p, v = p + dp / AU_KM, v + dv / AU_KM
    eps = math.radians(84381.448 / 3600.0)
    m = np.array([[1, 0, 0], [0, math.cos(eps), math.sin(eps)], [0, -math.sin(eps), math.cos(eps)]])
    return np.concatenate([m @ p, m @ v])


def test_rows_after_an_impact_on_the_moon_rest_on_it(lib, context):
    """A fall onto the Moon at 2.5 km/s from 20000 km, with a covariance: the
    rows half a day and a day and a half after the impact lie on the Moon's
    surface and move with it (this context holds no orientation of the Moon's
    principal axes, so the point keeps its offset from the centre in inertial
    axes; where the orientation data hold them it turns with the Moon, which
    tests/test_event_geometry.py checks), and keep the covariance and the
    state-transition matrix of the last row before the impact. Frozen at the
    barycentric state at impact, they lay 1.3 and 3.9 million km from the
    Moon."""
    down = np.array([0.48, -0.6, 0.64])
    sigma = np.diag([(15.0 / AU_KM) ** 2] * 3 + [(1e-3 * KM_S) ** 2] * 3)
    start = orbit(elements=[*(down * 20000.0 / AU_KM), *(-down * 2.5 * KM_S)], origin=301, cov=sigma)
    epochs = [T0 + 0.01, T0 + 0.6, T0 + 1.6]
    s = settings(**IMPACT_SETTINGS, compute_stm=1)

    def propagated(epochs):
        out = vc.VornalisPropagationResult()
        code = lib.vornalis_propagate(context, (vc.VornalisOrbit * 1)(start), 1,
                                      (ctypes.c_double * len(epochs))(*epochs), len(epochs), ctypes.byref(s),
                                      ctypes.byref(out))
        try:
            assert code == vc.OK, vc.last_error()
            states = [out.states[k] for k in range(out.n_states)]
            rows = [(r.epoch_mjd_tdb, np.array([r.x, r.y, r.z, r.vx, r.vy, r.vz]), np.array(r.covariance[:]),
                     r.has_covariance, np.array(r.stm[:]), r.has_stm) for r in states]
            hits = [out.events[k].epoch_mjd_tdb for k in range(out.n_events)
                    if (out.events[k].event_type or b"") == b"impact"]
        finally:
            lib.vornalis_propagation_result_free(ctypes.byref(out))
        return rows, hits

    rows, hits = propagated(epochs)
    [t_hit] = hits
    assert [t for t, *_ in rows] == epochs and epochs[0] < t_hit < epochs[1]
    assert rows[0][5] and np.any(rows[0][4] != np.eye(6).ravel())
    for t, state, covariance, has, stm, has_stm in rows[1:]:
        moon = de421_ecliptic(301, t)
        r_km = np.linalg.norm(state[:3] - moon[:3]) * AU_KM
        dv_km_s = np.linalg.norm(state[3:] - moon[3:]) * AU_KM / 86400.0
        print(f"{t - t_hit:.2f} d after the impact: {r_km:.9f} km from the Moon's centre, {dv_km_s:.1e} km/s")
        # The crossing is refined to 1e-14 of the radius. jplephem and the
        # engine turn the date into their Chebyshev arguments with different
        # roundings: an ulp of MJD 60001 (0.6 us) moves the Moon's barycentric
        # position by 2 cm; 10 cm allowed (measured 3 mm).
        assert abs(r_km - 1737.4) < 1e-4
        assert dv_km_s < 1e-9
        assert has and np.array_equal(covariance, rows[0][2])
        assert has_stm and np.array_equal(stm, rows[0][4])
    # Without a row before the impact there is nothing to lend.
    [(_, _, _, has, _, has_stm)] = propagated(epochs[1:2])[0]
    assert not has and not has_stm


# An Earth impactor: 50000 km out, heading in at 20 km/s 3000 km off the
# centre, 15 km position sigma: every sample hits.
AIM = np.array([0.48, -0.6, 0.64])
OFFSET = np.cross(AIM, [0.0, 0.0, 1.0]) / np.linalg.norm(np.cross(AIM, [0.0, 0.0, 1.0]))
IMPACTOR = dict(elements=[*((AIM * 50000.0 + OFFSET * 3000.0) / AU_KM), *(-AIM * 20.0 * KM_S)], origin=399,
                cov=np.diag([(15.0 / AU_KM) ** 2] * 3 + [(1e-4 * KM_S) ** 2] * 3))
# An Earth flyby: 58,000 km out at 10 km/s, periapsis 28,000 km.
FLYBY = [*((AIM * 50000.0 + OFFSET * 30000.0) / AU_KM), *(-AIM * 10.0 * KM_S)]
DE421_END = 69807.0  # MJD TDB, a little before the kernel's last day


@pytest.mark.parametrize("end", [71185.0, 1e9])
def test_an_impactor_run_past_the_kernel_end(lib, context, end):
    """Run to an end past the planetary kernel's: the b-plane and
    impact-probability exports give the encounter's records, the same as
    with an end inside the kernel (nothing past the impact needs it); the
    propagation, whose row at the end rests on the Earth there, fails with
    the kernel's -2 naming that epoch, not an internal stop (-99 "panic in
    vornalis_propagate", -3 "panic in ...")."""
    start = orbit(**IMPACTOR)

    def records(export, method, at):
        result = (vc.VornalisBPlaneResult if export == "b_planes" else vc.VornalisImpactProbabilityResult)()
        code = getattr(lib, f"vornalis_compute_{export}")(context, (vc.VornalisOrbit * 1)(start), 1, method, 1, None,
                                                          0, at, ctypes.byref(result))
        text = vc.last_error() if code != vc.OK else ""
        got = [{name: getattr(result.records[i], name) for name, *_ in result.records[i]._fields_}
               for i in range(result.count)] if code == vc.OK else None
        getattr(lib, f"vornalis_compute_{export}_result_free")(ctypes.byref(result))
        return code, text, got

    def plain(rows):
        # Texts and numbers as text, so that NaN fields compare equal.
        return [{k: repr(v) for k, v in r.items()} for r in rows]

    for export in ("b_planes", "impact_probabilities"):
        for tag in (0, 1, 3, 4):
            method = methods(tag, mc_n_samples=20, has_mc_seed=1, mc_seed=7)
            code, text, got = records(export, method, end)
            assert code == vc.OK, (export, tag, code, text)
            _, _, inside = records(export, method, DE421_END)
            # (An impactor's closest approach lies inside the Earth: it gives
            # no b-plane, inside the kernel either.)
            assert plain(got) == plain(inside) and (got or export == "b_planes"), (export, tag)

    out = vc.VornalisPropagationResult()
    code = lib.vornalis_propagate(context, (vc.VornalisOrbit * 1)(start), 1, (ctypes.c_double * 1)(end), 1,
                                  ctypes.byref(settings(**IMPACT_SETTINGS)), ctypes.byref(out))
    text = vc.last_error() if code != vc.OK else ""
    lib.vornalis_propagation_result_free(ctypes.byref(out))
    print(f"end {end}: {code} {text}")
    assert code == vc.FAILED and f"No SPK segment covers epoch MJD TDB {end:.0f} " in text, (code, text)


# States known exactly along some directions or along all: with each, the
# impactor's hit stays certain (a spread of metres against a miss of 3,000 km
# inside a disc of 6,700 km).
ALONG = np.array([1.0, 2.0, 3.0, 1e-3, 2e-3, 3e-3]) / np.linalg.norm([1.0, 2.0, 3.0, 1e-3, 2e-3, 3e-3])
KNOWN_EXACTLY = {"no covariance": None, "a zero covariance": np.zeros((6, 6)),
                 "a rank-1 covariance": np.outer(ALONG, ALONG) * 1e-18,
                 "a position-only covariance": np.diag([1e-18] * 3 + [0.0] * 3),
                 "a velocity-only covariance": np.diag([0.0] * 3 + [1e-22] * 3)}
SUN_CENTRE_EPOCH = 60245.613316837196


# The probabilities each method tag gives a record (linear, second order,
# sigma points, Monte Carlo, automatic), and its finite spread measures.
OWN_PROBABILITIES = {0: ("ip_linear",), 1: ("ip_linear", "ip_second_order"), 2: ("ip_linear",),
                     3: ("ip_linear", "ip_mc"), 4: ("ip_linear", "ip_second_order")}
OWN_MEASURES = {1: ("nonlinearity",), 4: ("nonlinearity",)}


def impact_records(lib, context, start, tag, epoch, body, n_samples=20):
    """The impact export's code, message and the records of `body` for one
    orbit under method `tag`, run to a day past `epoch`."""
    method = methods(tag, sigma_n_sigma=1.0, sigma_samples_per_plane=2, mc_n_samples=n_samples, has_mc_seed=1,
                     mc_seed=7)
    result = vc.VornalisImpactProbabilityResult()
    code = lib.vornalis_compute_impact_probabilities(context, (vc.VornalisOrbit * 1)(start), 1, method, 1, None, 0,
                                                     epoch + 1.0, ctypes.byref(result))
    text = vc.last_error() if code != vc.OK else ""
    hits = [{f: getattr(result.records[i], f) for f, *_ in vc.VornalisImpactProbability._fields_}
            for i in range(result.count) if result.records[i].body == body.encode()]
    lib.vornalis_compute_impact_probabilities_result_free(ctypes.byref(result))
    return code, text, hits


def test_certain_impacts_are_recorded_by_every_method(lib, context):
    """An Earth impactor known exactly (without a covariance, or with one that
    is zero, of rank 1, or over the position or the velocity alone), a start
    1e-4 of the radius under the Earth's surface, starts that coincide with
    the Earth's or the Moon's own state (at rest at the centre or a rounding
    from it, at rest or nearly so at half the Moon's radius), and starts at
    the Sun's centre or a rounding from it, at rest or moving, with and
    without a covariance: every method (linear, second order, sigma points, Monte
    Carlo, automatic) gives one record of the body hit, with ip_linear and
    every probability of its own at 1 (to the disc integral's relative
    tolerance of 1e-9 where a spread is integrated), its own spread measures
    and every distance finite, and Monte Carlo's samples all hitting (each is
    the nominal where the state is known exactly)."""
    starts = [(f"Earth impactor with {name}", orbit(origin=399, elements=IMPACTOR["elements"], cov=cov), T0, "Earth")
              for name, cov in KNOWN_EXACTLY.items()]
    starts.append(("1e-4 of the radius under the Earth",
                   orbit(origin=399, elements=[0.0, 0.0, (1.0 - 1e-4) * EARTH_POLAR_KM / AU_KM, 0.0, 0.0, -1e-3]),
                   T0, "Earth"))
    # Starts that coincide with the body's own state: at rest at the Earth's
    # centre or a rounding from it, at rest or nearly so at half the Moon's
    # radius.
    half_moon = 0.5 * 1737.4 / AU_KM
    starts += [(name, orbit(origin=naif, elements=elements), T0, body) for name, naif, elements, body in [
        ("the Earth's centre, at rest", 399, [0.0] * 6, "Earth"),
        ("1e-12 AU from the Earth's centre", 399, [1e-12, 0.0, 0.0, 0.0, 0.0, 0.0], "Earth"),
        ("5e-324 AU from the Earth's centre", 399, [5e-324, 0.0, 0.0, 0.0, 0.0, 0.0], "Earth"),
        ("half the Moon's radius, at rest", 301, [half_moon, 0.0, 0.0, 0.0, 0.0, 0.0], "Moon"),
        ("half the Moon's radius, 1e-9 AU/day", 301, [half_moon, 0.0, 0.0, 0.0, 1e-9, 0.0], "Moon")]]
    starts += [(f"{where}, {'moving' if any(v) else 'at rest'}, {'with' if cov is not None else 'without'} a "
                "covariance", orbit(elements=[*xyz, *v], epoch=SUN_CENTRE_EPOCH, cov=cov), SUN_CENTRE_EPOCH, "Sun")
               for where, xyz in [("the Sun's centre", [0.0] * 3), ("a rounding from it", [5e-324, 5e-324, 0.0])]
               for v in ([0.0] * 3, [0.01, 0.0, 0.0]) for cov in (None, COV)]
    for name, start, epoch, body in starts:
        for tag in range(5):
            code, text, hits = impact_records(lib, context, start, tag, epoch, body)
            assert code == vc.OK and len(hits) == 1, (name, tag, code, text, hits)
            r = hits[0]
            for field in OWN_PROBABILITIES[tag]:
                assert abs(r[field] - 1.0) <= 1e-9, (name, tag, field, r)
            for field in ("miss_distance_km", "sigma_distance_km", "effective_radius_km", "relative_velocity_au_day",
                          *OWN_MEASURES.get(tag, ())):
                assert math.isfinite(r[field]), (name, tag, field, r)
            if tag == 3:
                assert r["mc_n_impacts"] == r["mc_n_samples"] == 20, (name, r)


# Starts inside the Earth whose position spread reaches far beyond it
# (position sigma 1e-5, 1e-3 and 0.1 AU; at 0.1 AU about 1e-10 of the spread
# lies inside): at the centre at rest, at half the radius at rest, and there
# falling outward at 3 km/s.
HALF_EARTH = 0.5 * 6378.137 / AU_KM
WIDE_INSIDE = [("the centre, at rest", [0.0] * 6), ("half the radius, at rest", [HALF_EARTH, 0, 0, 0, 0, 0]),
               ("half the radius, 3 km/s out", [HALF_EARTH, 0, 0, 3.0 * KM_S, 0, 0])]


def test_a_spread_beyond_the_body_is_no_certain_impact(lib, context):
    """A start inside a body hits it for certain only where its position
    spread lies within the body. Around a start inside the Earth with a
    spread far wider than the Earth, the linear, second-order, sigma-point
    and automatic methods give the probability of the spread (every one of
    their own probabilities below 1) or refuse by name where the conic
    through the start cannot map it; none reads a certain impact. A spread
    within the body is the certain impact, at the start's distance from the
    centre, which the Monte Carlo reads too."""
    for sigma in (1e-5, 1e-3, 0.1):
        cov = np.diag([sigma**2] * 3 + [1e-10] * 3)
        for name, elements in WIDE_INSIDE:
            for tag in (0, 1, 2, 4):
                code, text, hits = impact_records(lib, context, orbit(origin=399, elements=elements, cov=cov), tag,
                                                  T0, "Earth")
                if code != vc.OK:
                    assert code == vc.FAILED and re.search(r"starts inside Earth, [\d.e+-]+ km from its centre, with a "
                                                           r"position spread .* Monte Carlo samples it$", text), \
                        (sigma, name, tag, code, text)
                    continue
                for r in hits:
                    for field in OWN_PROBABILITIES[tag]:
                        assert r[field] < 1.0 - 1e-9, (sigma, name, tag, field, r)
    # Within the body: 1.5 km of position sigma at half the Earth's radius,
    # and 1500 km at 1e-6 AU from the Sun's centre, where the conic through
    # the start read a miss of 9e-43 km against the Monte Carlo's 149.598 km.
    for start, epoch, body, d_km in [
            (orbit(origin=399, elements=[HALF_EARTH, 0, 0, 0, 0, 0], cov=np.diag([1e-16] * 3 + [1e-20] * 3)), T0,
             "Earth", 0.5 * 6378.137),
            (orbit(elements=[1e-6, 0, 0, 0, 0, 0], epoch=SUN_CENTRE_EPOCH, cov=COV), SUN_CENTRE_EPOCH, "Sun",
             1e-6 * AU_KM)]:
        for tag in range(5):
            code, text, hits = impact_records(lib, context, start, tag, epoch, body)
            assert code == vc.OK and len(hits) == 1, (body, tag, code, text, hits)
            r = hits[0]
            assert r["miss_distance_km"] == pytest.approx(d_km, rel=1e-9), (body, tag, r)
            for field in OWN_PROBABILITIES[tag]:
                assert r[field] == 1.0, (body, tag, field, r)


def test_sigma_points_of_elements_are_those_of_their_cartesian_state(lib, context):
    """Sigma points asked for on Keplerian or Cometary elements sample the
    Cartesian state and covariance that the engine's transform gives them:
    their covariances are those of the same orbit given as that Cartesian
    record, not the first-order covariance of the nominal run."""
    # 0.01 AU in a, 0.01 in e and a degree in each angle: over 100 days the
    # samples' covariance leaves the first-order one by 1.3e-3 of its largest
    # entry.
    element_cov = np.diag([1e-4, 1e-4, 1.0, 1.0, 1.0, 1.0])
    sigma_points = settings(uncertainty_method=2, sigma_n_sigma=1.0, sigma_samples_per_plane=8)
    for representation, elements in ((1, KEPLERIAN), (2, [1.2, 0.2, 5.0, 30.0, 40.0, T0 + 50.0])):
        record = orbit(representation=representation, elements=elements, cov=element_cov)
        cartesian = vc.VornalisCoordinateState()
        assert lib.vornalis_transform_coordinates(context, ctypes.byref(record.state), 0, 1, 10,
                                                  ctypes.byref(cartesian)) == vc.OK, vc.last_error()
        same = orbit(elements=list(cartesian.elements), cov=np.array(cartesian.covariance[:]).reshape(6, 6))
        runs = [propagate(lib, context, [o], epochs=(T0 + 100.0,), s=s)
                for o, s in ((record, sigma_points), (same, sigma_points), (record, settings()))]
        assert [code for code, _, _ in runs] == [vc.OK] * 3, runs
        (_, _, sampled), (_, _, reference), (_, _, first_order) = runs
        got, want, linear = (np.array(r["cov"][0]).reshape(6, 6) for r in (sampled, reference, first_order))
        # The same samples but for the rounding of the two conversions (the
        # export's and the propagation's own), which moves the steps of each
        # sample's run: measured within 5.3e-12 of the largest entry.
        assert np.max(np.abs(got - want)) <= 1e-9 * np.max(np.abs(want)), (representation, got, want)
        assert np.max(np.abs(got - linear)) > 1e-4 * np.max(np.abs(linear)), (representation, got, linear)


def test_a_sun_diver_costs_no_more_than_its_fall(lib, context):
    """A bound orbit 0.0099 AU from the Sun whose perihelion lies at a
    hundredth of its radius: integrated through, it passed the Sun's centre
    every four hours, each pass in ever shorter steps. Its integration ends at
    the impact: rows ten days past it cost about what the fall itself does."""
    import time

    r0, q = 0.0099, 0.01 * R_SUN
    speed = math.sqrt(2.0 * GM_SUN * q / (r0 * (r0 + q)))
    r, v = np.array([r0, 0.0, 0.0]), np.array([0.0, speed, 0.0])
    start = orbit(elements=[*r, *v], origin=10)
    t_surface = T0 + two_body_surface_time(r, v, 1.0)

    def timed(end):
        targets = list(np.linspace(T0 + 0.01, end, 20))
        best = math.inf
        for _ in range(5):
            began = time.perf_counter()
            _, events = run(lib, context, [start], targets)
            best = min(best, time.perf_counter() - began)
        return best, events

    fall, _ = timed(t_surface - 1e-3)
    past, events = timed(t_surface + 10.0)
    [(t_hit, _)] = impacts_of(events, "Sun")
    assert abs(t_hit - t_surface) < 1e-3
    # Measured below the fall's own time (the rows past the impact need no
    # integration); integrated through, 600 times it.
    print(f"fall {fall * 1e3:.1f} ms, ten days past the impact {past * 1e3:.1f} ms")
    assert past < 5.0 * fall


# ---- ephemerides --------------------------------------------------------------------


def observer(**fields) -> vc.VornalisObserverState:
    o = vc.VornalisObserverState()
    o.obs_code = b"500"
    o.epoch = T0 + 5.0
    o.x, o.y, o.z = -0.9, 0.4, 0.0
    o.vx, o.vy, o.vz = -0.007, -0.015, 0.0
    o.observing_night = -1
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def ephemeris(lib, context, orbits, observers, **fields):
    s = vc.VornalisEphemerisSettings()
    s.propagation = settings(**fields)
    out = vc.VornalisEphemerisResult()
    code = lib.vornalis_generate_ephemeris(context, (vc.VornalisOrbit * len(orbits))(*orbits), len(orbits),
                                           (vc.VornalisObserverState * len(observers))(*observers), len(observers),
                                           ctypes.byref(s), ctypes.byref(out))
    text = vc.last_error() if code != vc.OK else ""
    lib.vornalis_ephemeris_result_free(ctypes.byref(out))
    return code, text


def test_ephemeris_refusals(lib, context):
    cases = [
        ("infinite observer velocity", [orbit()], [observer(vy=-INF)], {}, -4,
         "Invalid argument: observer 0 has a non-finite position or velocity"),
        ("NaN observer position", [orbit()], [observer(), observer(z=NAN)], {}, -4,
         "Invalid argument: observer 1 has a non-finite position or velocity"),
        *[(f"observer at {vx} AU/day", [orbit()], [observer(vx=vx, vy=0.0)], {}, -4,
           f"Invalid argument: observer 0 moves at or above the speed of light: {text} AU/day")
          for vx, text in [(1.7976931348623157e308, "1.7976931348623157e308"), (-173.1446326742403,
                                                                                 "173.1446326742403")]],
        ("barycentric epoch outside", [orbit(origin=0, epoch=1e300)], [observer()], {}, -4,
         "Propagation error: propagation error: " + OUTSIDE),
        *[(name, [orbit(**fields)], [observer()], {}, vc.BAD_ARGUMENT, f"orbit 0: {text}")
          for name, fields, text in ORBIT_REFUSALS if name != "NaN A1"],
    ]
    for name, orbits, observers, fields, code, prefix in cases:
        got, text = ephemeris(lib, context, orbits, observers, **fields)
        assert got == code and text.startswith(prefix), (name, got, text)


# ---- b-planes and impact probabilities ----------------------------------------------


def methods(tag: int, **fields):
    m = (vc.VornalisUncertaintyMethod * 1)()
    m[0].method_tag = tag
    m[0].auto_low_threshold, m[0].auto_high_threshold, m[0].auto_ip_threshold = 0.1, 10.0, 1e-12
    m[0].auto_max_depth = m[0].auto_components_per_split = 3
    for name, value in fields.items():
        setattr(m[0], name, value)
    return m


def impact_call(lib, context, export: str, orbits, method, end=T0 + 10.0, body_filter=None, n_filter=0):
    out = (vc.VornalisBPlaneResult if export == "b_planes" else vc.VornalisImpactProbabilityResult)()
    fn = getattr(lib, f"vornalis_compute_{export}")
    code = fn(context, (vc.VornalisOrbit * len(orbits))(*orbits), len(orbits), method, 1, body_filter, n_filter,
              end, ctypes.byref(out))
    text = vc.last_error() if code != vc.OK else ""
    getattr(lib, f"vornalis_compute_{export}_result_free")(ctypes.byref(out))
    return code, text


@pytest.mark.parametrize("export", ["b_planes", "impact_probabilities"])
def test_impact_export_refusals(lib, context, export):
    ids = (ctypes.c_int32 * 1)(399)
    cases = [
        ("NaN end", [orbit()], methods(0), dict(end=NAN), vc.BAD_ARGUMENT, "end_mjd_tdb is not finite: nan"),
        ("infinite end at a body", [orbit(elements=[0] * 6, origin=399)], methods(0), dict(end=INF),
         vc.BAD_ARGUMENT, "end_mjd_tdb is not finite: inf"),
        ("barycentric epoch outside", [orbit(origin=0, epoch=100700.0)], methods(4), {}, vc.FAILED, OUTSIDE),
        ("body filter count", [orbit()], methods(0), dict(body_filter=ids, n_filter=U64_MAX), vc.BAD_ARGUMENT,
         f"n_body_filter {U64_MAX} is above"),
        *[("sigma scale", [orbit(cov=COV)], methods(2, sigma_n_sigma=v, sigma_samples_per_plane=2), {},
           vc.BAD_ARGUMENT, f"sigma_n_sigma {v!r} cannot scale sigma points") for v in (1e-300, DBL_MAX)],
        ("sigma samples of Keplerian elements", [orbit(representation=1, elements=KEPLERIAN, cov=COV)],
         methods(2, sigma_n_sigma=1.0, sigma_samples_per_plane=2**62), {}, vc.ALLOCATION_FAILED,
         f"Allocation error: cannot hold 15 x {2**62} sigma-point samples per orbit"),
        *[(name, [orbit(**fields)], methods(0), {}, vc.BAD_ARGUMENT, f"orbit 0: {text}")
          for name, fields, text in ORBIT_REFUSALS],
    ]
    for name, orbits, method, call, code, prefix in cases:
        got, text = impact_call(lib, context, export, orbits, method, **call)
        assert got == code and text.startswith(prefix), (name, got, text)


# ---- astrometry and orbit files -----------------------------------------------------

ADES = "# version=2017\n# observatory\n! mpcCode 500\npermID|stn|obsTime|ra|dec|astCat\n"


def ades_angles(ra: str, dec: str) -> str:
    bad, field = (ra, "ra") if ra != "10.0" else (dec, "dec")
    return f"PSV parse error: line 5: cannot parse '{bad}' as float for '{field}'"


# (text, the reader's message after "ADES parse error: Invalid argument: ")
NO_DIRECTION = [
    *[(ADES + f"433|500|2024-01-01T00:00:00Z|{ra}|{dec}|Gaia2\n", ades_angles(ra, dec))
      for ra, dec in [("1e999", "10.0"), ("NaN", "10.0"), ("inf", "10.0"), ("10.0", "-1e400"), ("10.0", "-Infinity")]],
    # 80-column records: seconds of RA and Dec hold six characters.
    (mpc80(perm="00433", ra="12 30 nan   "), "MPC80 parse error: MPC 80-col line 1: bad RA seconds: 'nan   '"),
    (mpc80(perm="00433", ra="12 30   inf "), "MPC80 parse error: MPC 80-col line 1: bad RA seconds: '  inf '"),
    (mpc80(perm="00433", dec="-00 30-1e999"), "MPC80 parse error: MPC 80-col line 1: bad Dec seconds: '-1e999'"),
]


def test_ades_rows_with_angles_that_are_no_direction(lib):
    for text, message in NO_DIRECTION:
        optical, n_optical = ctypes.POINTER(vc.VornalisObservation)(), ctypes.c_size_t(7)
        radar, n_radar = ctypes.POINTER(vc.VornalisRadarObservation)(), ctypes.c_size_t(7)
        code = lib.vornalis_read_ades(text.encode(), ctypes.byref(optical), ctypes.byref(n_optical),
                                      ctypes.byref(radar), ctypes.byref(n_radar))
        assert code == vc.FAILED, (text, code)
        assert vc.last_error() == "ADES parse error: Invalid argument: " + message, vc.last_error()
        assert n_optical.value == 7 and n_radar.value == 7


# Radar values no measurement holds, in the second row of a table (PSV line
# 4): the field, its cell, the reader's text after "line 4: " and the
# records' after "radar observation 1: ". The first row is sound.
RADAR_PSV = ("# version=2022\npermID|trx|rcv|obsTime|delay|rmsDelay|doppler|rmsDoppler|frq\n"
             "101955|253|253|2011-09-21T06:40:00Z|1222.7|1.0|||8560\n")
RADAR_SOUND = {"delay": "1222.7", "rmsDelay": "1.0", "doppler": "-4.25", "rmsDoppler": "0.25", "frq": "8560"}
ROUND_TRIP = "delay is not a round trip in [0.0001, 100000] seconds: "
FREQUENCY = "frq is not a frequency in [0.001, 1e+06] MHz: "
# Twice the sound row's carrier of 8560 MHz: no target slower than light
# shifts its echo that far.
DOPPLER = "doppler is not a shift smaller than 17120000000 Hz in size, twice the carrier (a target slower than light): "
RADAR_REFUSALS = [
    *[("delay", cell, f"cannot parse '{cell}' as float for 'delay'", ROUND_TRIP + value)
      for cell, value in [("NaN", "nan"), ("inf", "inf"), ("1e999", "inf")]],
    *[("delay", cell, ROUND_TRIP + text, ROUND_TRIP + text)
      for cell, text in [("-5", "-5"), ("0", "0"), ("5e-324", "5e-324"), ("1e300", "1e+300")]],
    # A Doppler row's frequency (a delay row does not read it: the sound
    # delay row of the records and the module's columns carries NaN).
    *[("frq", cell, FREQUENCY + text, FREQUENCY + text)
      for cell, text in [("NaN", "nan"), ("0", "0"), ("-1", "-1"), ("5e-324", "5e-324"), ("9e-4", "0.0009"),
                         ("1e300", "1e+300"), ("1e999", "inf")]],
    *[("rmsDelay", cell, f"cannot parse '{cell}' as float for 'rmsDelay'",
       f"rms_delay is not a sigma in [1e-06, 1e+12] microseconds: {value}")
      for cell, value in [("NaN", "nan"), ("1e999", "inf")]],
    *[("rmsDelay", cell, f"rmsDelay is not a sigma in [1e-06, 1e+12] microseconds: {text}",
       f"rms_delay is not a sigma in [1e-06, 1e+12] microseconds: {text}")
      for cell, text in [("-1", "-1"), ("0", "0"), ("1e300", "1e+300")]],
    *[("doppler", cell, f"cannot parse '{cell}' as float for 'doppler'", f"doppler is not finite: {value}")
      for cell, value in [("NaN", "nan"), ("-inf", "-inf"), ("1e999", "inf")]],
    *[("doppler", cell, DOPPLER + text, DOPPLER + text)
      for cell, text in [("1e200", "1e+200"), ("-17120000000", "-17120000000"), ("17120000000", "17120000000")]],
    *[("rmsDoppler", cell, f"cannot parse '{cell}' as float for 'rmsDoppler'",
       f"rms_doppler is not a sigma in [1e-06, 1e+12] Hz: {value}") for cell, value in [("inf", "inf")]],
    *[("rmsDoppler", cell, f"rmsDoppler is not a sigma in [1e-06, 1e+12] Hz: {text}",
       f"rms_doppler is not a sigma in [1e-06, 1e+12] Hz: {text}")
      for cell, text in [("-0.5", "-0.5"), ("1e-7", "1e-07"), ("2e12", "2000000000000")]],
]


def radar_cells(field: str, cell: str) -> dict:
    """The four cells of a row whose `field` holds `cell`: a delay row for the
    delay fields, a Doppler row for the others."""
    cells = dict(RADAR_SOUND, **{field: cell})
    if field.lower().endswith("delay"):
        cells["doppler"] = cells["rmsDoppler"] = ""
    else:
        cells["delay"] = cells["rmsDelay"] = ""
    return cells


def record_frq(cells: dict) -> float:
    """The frequency of a record or module row: NaN (absent) for a delay."""
    return NAN if cells["delay"] else float(cells["frq"])


def radar_records(rows: list[dict], keep: list):
    array = (vc.VornalisRadarObservation * len(rows))()
    for record, cells in zip(array, rows):
        record.perm_id, record.obs_time = c_text(keep, "101955"), c_text(keep, "2011-09-21T06:50:00Z")
        record.trx = record.rcv = b"253"
        record.kind = vc.RADAR_KIND_DELAY if cells["delay"] else vc.RADAR_KIND_DOPPLER
        for name, key in [("delay", "delay"), ("rms_delay", "rmsDelay"), ("doppler", "doppler"),
                          ("rms_doppler", "rmsDoppler")]:
            setattr(record, name, float(cells[key] or "nan"))
        record.frq, record.com, record.log_snr = record_frq(cells), 255, NAN
    keep.append(array)
    return array


def test_radar_values_that_no_measurement_holds(lib, context, rs):
    """The reader refuses the line naming field and cell; the radar records
    (copied, fitted, or the module's columns) refuse the row naming field and
    value, before any work."""
    for field, cell, read_text, record_text in RADAR_REFUSALS:
        cells = radar_cells(field, cell)
        line = "101955|253|253|2011-09-21T06:50:00Z|{delay}|{rmsDelay}|{doppler}|{rmsDoppler}|{frq}\n".format(**cells)
        optical, n_optical = ctypes.POINTER(vc.VornalisObservation)(), ctypes.c_size_t(7)
        radar, n_radar = ctypes.POINTER(vc.VornalisRadarObservation)(), ctypes.c_size_t(7)
        code = lib.vornalis_read_ades((RADAR_PSV + line).encode(), ctypes.byref(optical), ctypes.byref(n_optical),
                                      ctypes.byref(radar), ctypes.byref(n_radar))
        assert (code, vc.last_error()) == (vc.FAILED, "ADES parse error: Invalid argument: PSV parse error: "
                                                      f"line 4: {read_text}"), (field, cell, code)

        keep = []
        rows = [RADAR_SOUND, cells]
        copied, n_copied = ctypes.POINTER(vc.VornalisRadarObservation)(), ctypes.c_size_t(7)
        code = lib.vornalis_radar_observations_from_array(radar_records(rows, keep), 2, ctypes.byref(copied),
                                                          ctypes.byref(n_copied))
        if code == vc.OK:
            lib.vornalis_radar_observations_free(copied, n_copied)
        assert (code, vc.last_error()) == (vc.BAD_ARGUMENT, f"radar observation 1: {record_text}"), (field, cell)
        out = vc.VornalisOdResult()
        code = lib.vornalis_determine(context, observation_records(vc, [ROW], keep), 1, radar_records(rows, keep), 2,
                                      None, 0, ctypes.byref(od_config()), ctypes.byref(out))
        if code == vc.OK:
            lib.vornalis_od_result_free(ctypes.byref(out))
        assert (code, vc.last_error()) == (vc.BAD_ARGUMENT, f"radar observation 1: {record_text}"), (field, cell)

        doppler = not cells["delay"]
        column = {key: np.array([float(c[key] or "nan") for c in rows]) for key in RADAR_SOUND if key != "frq"}
        radar_dict = dict(observable=["delay", "doppler" if doppler else "delay"], trx=["253"] * 2, rcv=["253"] * 2,
                          obs_time=["2011-09-21T06:40:00Z", "2011-09-21T06:50:00Z"], perm_id=["101955"] * 2,
                          prov_id=[None] * 2, trk_sub=[None] * 2, remarks=[None] * 2, delay=column["delay"],
                          rms_delay=column["rmsDelay"], doppler=column["doppler"],
                          rms_doppler=column["rmsDoppler"], frq=np.array([record_frq(c) for c in rows]))
        obs = dict(perm_id=["X1"], prov_id=[None], obs_id=["o0"], stn=["F51"], obs_time=[ROW["obs_time"]],
                   ra=np.full(1, 10.0), dec=np.full(1, 5.0), rms_ra=np.full(1, 0.5), rms_dec=np.full(1, 0.5),
                   rms_corr=np.full(1, NAN))
        with pytest.raises(RuntimeError) as raised:
            rs._determine(obs, {}, None, radar_dict)
        assert str(raised.value) == f"radar observation 1: {record_text} (code -1)", (field, cell)


@pytest.mark.parametrize("kind", ["json", "csv", "parquet"])
def test_orbit_files_read_back_what_they_write(lib, tmp_path, kind):
    """Values that are not finite: JSON, which writes them null and refuses
    null on reading, refuses them on writing and leaves the file as it was;
    CSV and Parquet store them and read them back."""
    write = getattr(lib, f"vornalis_orbits_write_{kind}")
    read = getattr(lib, f"vornalis_orbits_read_{kind}")
    cases = [
        (orbit(epoch=NAN), "orbit 0: epoch is not finite: nan"),
        (orbit(elements=[1.0, 0, 0, 0, -INF, 0]), "orbit 0: element 4 is not finite: -inf"),
        (orbit(cov=with_cov({(5, 5): NAN})), "orbit 0: covariance entry (5, 5) is not finite: nan"),
        (orbit(a2=INF), "orbit 0: a2 is not finite: inf"),
    ]
    path = tmp_path / f"o.{kind}"
    for record, text in cases:
        code = write(str(path).encode(), ctypes.byref(orbit_batch(vc, [record])))
        if kind == "json":
            assert code == vc.FAILED and vc.last_error() == text, (code, vc.last_error())
            assert not path.exists()
            continue
        assert code == vc.OK, vc.last_error()
        out = vc.VornalisOrbitBatch()
        assert read(str(path).encode(), ctypes.byref(out)) == vc.OK, (text, vc.last_error())
        got = out.orbits[0]
        values = [got.state.epoch_mjd_tdb, *got.state.elements, got.a2]
        want = [record.state.epoch_mjd_tdb, *record.state.elements, record.a2]
        if kind == "csv" or not math.isinf(record.a2):  # Parquet stores no model without a1
            assert all(a == b or (math.isnan(a) and math.isnan(b)) for a, b in zip(values, want)), (kind, values)
        lib.vornalis_orbits_batch_free(ctypes.byref(out))


# ---- determination ------------------------------------------------------------------

# A row whose values a fit can use (the observatory, the time and the angles
# need not belong to any object: every case here is refused before a fit).
ROW = dict(code=b"F51", obs_time="2023-03-01T00:00:00Z", ra=10.0, dec=5.0, rms_ra=0.5, rms_dec=0.5, rms_corr=NAN,
           mode=None, perm_id="X1", obs_id="o0")

# Values of the second row that no observation can hold, and the text after
# "observation 1: ".
OBSERVATION_REFUSALS = [
    ("Dec beyond the pole", dict(dec=95.0), "dec is not within [-90, 90] degrees: 95"),
    ("infinite Dec", dict(dec=-INF), "dec is not within [-90, 90] degrees: -inf"),
    ("NaN RA", dict(ra=NAN), "ra is not finite: nan"),
    ("infinite RA", dict(ra=INF), "ra is not finite: inf"),
    ("negative rms_ra", dict(rms_ra=-1.0), "rms_ra is not a sigma in [1e-09, 1e+12] arcsec: -1"),
    ("zero rms_dec", dict(rms_dec=0.0), "rms_dec is not a sigma in [1e-09, 1e+12] arcsec: 0"),
    ("infinite rms_ra", dict(rms_ra=INF), "rms_ra is not a sigma in [1e-09, 1e+12] arcsec: inf"),
    ("rms_ra whose square overflows", dict(rms_ra=1.4e154), "rms_ra is not a sigma in [1e-09, 1e+12] arcsec: 1.4e+154"),
    ("rms_dec whose square underflows", dict(rms_dec=1e-300),
     "rms_dec is not a sigma in [1e-09, 1e+12] arcsec: 1e-300"),
    *[(f"rms_corr {text}", dict(rms_corr=v), f"rms_corr is not a correlation in [-1, 1]: {text}")
      for v, text in [(1.0000001, "1.0000001"), (2.0, "2"), (INF, "inf"), (-INF, "-inf")]],
]
# Seconds that read as numbers but date nothing.
EPOCH_TEXTS = ["2023-03-01T00:00:NaNZ", "2023-03-01T00:00:infZ", "2023-03-01T00:00:1e999Z",
               "2023-03-01T00:00:" + "9" * 400 + "Z"]
OD_FAILED = {"determine": (vc.NO_RESULT, "orbit determination failed: "), "refine": (vc.NO_RESULT, "refine failed: "),
             "evaluate": (vc.NO_RESULT, "evaluate failed: "), "session": (vc.FAILED, "session.refine failed: ")}


def layer(**fields) -> vc.VornalisWeightingLayer:
    w = vc.VornalisWeightingLayer()
    w.kind, w.obs_code, w.sigma_ra_arcsec, w.sigma_dec_arcsec = vc.LAYER_OBSERVATORY_RULE, b"F51", 0.3, 0.3
    w.start_epoch_mjd_tdb = w.end_epoch_mjd_tdb = NAN
    for name, value in fields.items():
        setattr(w, name, value)
    return w


def od_config(layers=(), **weighting) -> vc.VornalisOdConfig:
    c = vc.VornalisOdConfig()
    c.force_model = 0
    if layers or weighting:
        c.weighting.enabled = 1
        array = (vc.VornalisWeightingLayer * max(len(layers), 1))(*layers)
        c.weighting.additional_layers, c.weighting.n_additional_layers = array, len(layers)
        c._keep = array
        for name, value in weighting.items():
            setattr(c.weighting, name, value)
    return c


def od_call(lib, context, export: str, rows, config=None, the_orbit=None):
    """(code, text, result fields) of one determination export on `rows`; a
    session is made and refined once."""
    keep = []
    array = observation_records(vc, rows, keep)
    config = config or od_config()
    given = the_orbit or orbit(cov=COV)
    out = vc.VornalisEvaluateResult() if export == "evaluate" else vc.VornalisOdResult()
    if export == "determine":
        initial = (vc.VornalisOrbit * 1)(the_orbit) if the_orbit else None
        code = lib.vornalis_determine(context, array, len(rows), None, 0, initial, 1 if the_orbit else 0,
                                      ctypes.byref(config), ctypes.byref(out))
    elif export == "session":
        session = lib.vornalis_session_new(array, len(rows), ctypes.byref(config))
        if not session:
            return vc.BAD_ARGUMENT, vc.last_error(), {}
        code = lib.vornalis_session_refine(session, context, ctypes.byref(out))
        lib.vornalis_session_free(session)
    else:
        code = getattr(lib, f"vornalis_{export}")(context, ctypes.byref(given), array, len(rows),
                                                  ctypes.byref(config), ctypes.byref(out))
    text = vc.last_error() if code != vc.OK else ""
    rows_out = [out.residuals[k] for k in range(out.n_residuals)]
    fields = dict(epochs=[r.obs_epoch for r in rows_out], chi2=[r.chi2 for r in rows_out])
    if code == vc.OK:
        (lib.vornalis_evaluate_result_free if export == "evaluate" else lib.vornalis_od_result_free)(ctypes.byref(out))
    return code, text, fields


@pytest.mark.parametrize("export", ["determine", "refine", "evaluate", "session"])
def test_determination_refusals(lib, context, export):
    """Records, options and orbits that no fit can use: refused with their
    value named before any work (never an internal stop, never a result with
    a NaN epoch or chi-square)."""
    cases = [(name, [ROW, dict(ROW, obs_id="o1", **fields)], {}, vc.BAD_ARGUMENT, f"observation 1: {text}")
             for name, fields, text in OBSERVATION_REFUSALS]
    if export != "session":  # a session reads six fields of the options and no orbit
        cases += [
            ("infinite sigma of a rule", [ROW], dict(config=od_config([layer(), layer(sigma_dec_arcsec=INF)])),
             vc.BAD_ARGUMENT, "weighting layer 1: sigma_dec_arcsec is not a sigma in [1e-09, 1e+12] arcsec: inf"),
            ("zero sigma of a rule", [ROW], dict(config=od_config([layer(sigma_ra_arcsec=0.0)])), vc.BAD_ARGUMENT,
             "weighting layer 0: sigma_ra_arcsec is not a sigma in [1e-09, 1e+12] arcsec: 0"),
            ("infinite scale of a rule", [ROW], dict(config=od_config([layer(scale=INF)])), vc.BAD_ARGUMENT,
             "weighting layer 0: scale is above 1e+12: inf"),
            ("default sigma 1e300", [ROW], dict(config=od_config([layer()], default_sigma_arcsec=1e300)),
             vc.BAD_ARGUMENT, "weighting.default_sigma_arcsec is not a sigma in [1e-09, 1e+12] arcsec: 1e+300"),
        ]
    if export != "session":
        cases.append(("orbit at the largest double", [ROW],
                      dict(the_orbit=orbit(elements=[DBL_MAX, 0.0, 0.0, 0.0, 0.0172, 0.0], cov=COV)), vc.BAD_ARGUMENT,
                      ("initial orbit 0: " if export == "determine" else "") +
                      f"orbit conversion: Invalid argument: the position (elements 0 to 2) is {DBL_MAX!r} AU"))
    if export in ("refine", "evaluate"):
        # vx and vy correlated beyond 1 (3e-14 over 1e-14).
        cases.append(("indefinite orbit covariance", [ROW],
                      dict(the_orbit=orbit(cov=with_cov({(3, 4): 3e-14, (4, 3): 3e-14}))), vc.BAD_ARGUMENT,
                      "orbit conversion: Invalid argument: covariance is not positive semi-definite: its correlation "
                      "matrix has the eigenvalue -"))
    for name, rows, call, code, prefix in cases:
        got, text, _ = od_call(lib, context, export, rows, **call)
        assert got == code and text.startswith(prefix), (name, got, text)

    # Dates that are no number: a failure of the computation naming the text,
    # whether the row stands alone or among others.
    failed, words = OD_FAILED[export]
    for t in EPOCH_TEXTS:
        for rows in ([dict(ROW, obs_time=t)], [ROW, dict(ROW, obs_id="o1", obs_time=t)]):
            got, text, fields = od_call(lib, context, export, rows)
            assert (got, text[:len(words)]) == (failed, words), (t, len(rows), got, text, fields)
            assert text.endswith(f"time conversion failed for '{t}': the epoch is not a number"), text


def test_determination_of_no_observations(lib, context):
    code, text, _ = od_call(lib, context, "determine", [])
    assert (code, text) == (vc.BAD_ARGUMENT, "no observations")


# Four damaged rows of the boundary track: two wrapped angles, a pole and a
# date that belongs to none of them. The trial orbits of this fit pass through
# the Earth's centre; the impact ends each trial there, where integrating on
# through the centre would take up to 1e5 jet steps a leg (about 380 MB and
# 79 s on one core).
DAMAGED_TRACK = """
import ctypes, math, resource, sys
from pathlib import Path
import vornalis_ctypes as vc
from boundary_calls import make_track, observation_records
from test_c_interface import placed_data_directory
lib = vc.load()
context = lib.vornalis_context_from_data_dir(str(placed_data_directory(Path(sys.argv[1]) / "data", None)).encode())
_, track = make_track(lib, vc, context)
damaged = [(9, "o3", "F51", None, -1.0, None), (4, "o0", "F51", None, 1e20, None),
           (10, "o1", "703", None, None, 90.0), (5, "o2", "I41", "2024-01-07T21:00:00Z", None, None)]
rows = []
for k, obs_id, code, time, ra, dec in damaged:
    row = dict(track[k], code=code.encode(), rms_ra=0.5, rms_dec=0.5, rms_corr=math.nan, mode=None,
               perm_id="X1", obs_id=obs_id)
    row.update({key: v for key, v in (("obs_time", time), ("ra", ra), ("dec", dec)) if v is not None})
    rows.append(row)
keep = []
config = vc.VornalisOdConfig()
config.force_model = 1
out = vc.VornalisOdResult()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
code = lib.vornalis_determine(context, observation_records(vc, rows, keep), len(rows), None, 0, None, 0,
                              ctypes.byref(config), ctypes.byref(out))
print(code, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""


def test_trial_orbits_through_the_earth_keep_memory_flat(tmp_path):
    """A fit of damaged rows whose trial orbits cross the Earth's centre ends
    each trial at its impact: its peak grows by a few MB, not by the hundreds
    an integration through the body kept."""
    out = subprocess.run([sys.executable, "-c", DAMAGED_TRACK, str(tmp_path)], capture_output=True, text=True,
                         timeout=600, cwd=REPO / "tests",
                         env=dict(os.environ, VORNALIS_BUILD_DIR=str(build_dir()), XDG_CACHE_HOME=str(tmp_path)))
    assert out.returncode == 0, out.stderr[-4000:]
    code, grown_kib = (int(x) for x in out.stdout.split())
    assert code != vc.INTERNAL_STOP and grown_kib < 64 * 1024, (code, grown_kib)


def test_plan_prior_that_no_variables_can_have(lib, context):
    candidate = (vc.VornalisPlanCandidate * 1)()
    # Inside the ten days of the test Earth orientation.
    candidate[0].epoch_mjd_tdb, candidate[0].kind, candidate[0].station = 60315.0, vc.PLAN_OPTICAL, b"F51"
    candidate[0].sigma_ra_arcsec = candidate[0].sigma_dec_arcsec = 0.3
    # x and y correlated beyond 1 (1.5e-10 over 1e-10), which planned as a
    # NaN posterior sigma with code 0.
    prior = orbit(cov=with_cov({(0, 1): 1.5e-10, (1, 0): 1.5e-10}), epoch=60310.0)
    out = vc.VornalisPlanResult()
    code = lib.vornalis_evaluate_plan(context, ctypes.byref(prior), None, candidate, 1,
                                      ctypes.byref(vc.VornalisPlanOptions()), ctypes.byref(out))
    if code == vc.OK:
        values = list(out.posterior)
        lib.vornalis_plan_result_free(ctypes.byref(out))
        pytest.fail(f"a plan from an indefinite prior: {values}")
    assert code == vc.BAD_ARGUMENT
    assert vc.last_error().startswith("orbit conversion: Invalid argument: covariance is not positive semi-definite: "
                                      "its correlation matrix has the eigenvalue -"), vc.last_error()


def test_ades_data_under_a_header_that_makes_no_table(lib):
    for text, line, field in [("permID|ra\n1|x\n", 2, "dec"),
                              ("# version=2017\npermID|stn|obsTime|dec\n433|C51|2024-01-01T00:00:00Z|2\n", 3, "ra")]:
        optical, n_optical = ctypes.POINTER(vc.VornalisObservation)(), ctypes.c_size_t(7)
        radar, n_radar = ctypes.POINTER(vc.VornalisRadarObservation)(), ctypes.c_size_t(7)
        code = lib.vornalis_read_ades(text.encode(), ctypes.byref(optical), ctypes.byref(n_optical),
                                      ctypes.byref(radar), ctypes.byref(n_radar))
        assert (code, vc.last_error()) == (vc.FAILED, "ADES parse error: Invalid argument: PSV parse error: "
                                                      f"line {line}: missing required field '{field}'"), text


# ---- the module ---------------------------------------------------------------------


def columns(elements=EARTH_ORBIT, epoch=T0, origin=10, cov=None, a1=0.0, **more):
    return dict(epochs=np.array([epoch]), elements=np.array([elements], dtype=float),
                covariances=(np.zeros((1, 6, 6)) if cov is None else np.asarray(cov, dtype=float)[None]),
                has_covariance=np.array([cov is not None]), representations=np.zeros(1, np.int32),
                frames=np.ones(1, np.int32), origins=np.array([origin], np.int32), a1s=np.array([a1]),
                a2s=np.zeros(1), a3s=np.zeros(1), **{key: np.array([value]) for key, value in more.items()})


def test_module_raises_the_engine_refusals(rs):
    """The module's functions pass the same inputs to the engine and raise
    its text with its code."""
    def propagate(times=(T0 + 10.0,), options=None, **orbit_fields):
        c = columns(**orbit_fields)
        rs._propagate(["A"], ["a"], times_mjd_tdb=np.array(times, dtype=float), force_model=1,
                      phot_h=np.full(1, NAN), phot_slope1=np.zeros(1), phot_system=np.full(1, -1, np.int32),
                      **{"uncertainty_method": 0, **(options or {})}, **c)

    def b_planes(end=T0 + 10.0, **orbit_fields):
        c = columns(**orbit_fields)
        rs._compute_b_planes(c["epochs"], c["elements"], c["covariances"], c["has_covariance"],
                             c["representations"], c["frames"], c["origins"], end, c["a1s"], c["a2s"], c["a3s"], [0])

    def transform(representation=0, target=1, **orbit_fields):
        c = columns(**orbit_fields)
        rs._transform_coordinates(c["epochs"], c["elements"], c["covariances"], c["has_covariance"],
                                  np.array([representation], np.int32), c["frames"], c["origins"], target, 1, 10)

    cases = [
        (lambda: propagate(origin=0, epoch=100700.0), OUTSIDE, -2),
        (lambda: propagate(times=(NAN,)), "epoch 0 is not finite: nan", -1),
        (lambda: propagate(cov=with_cov({(4, 4): -1e-14})),
         "orbit 0: Invalid argument: covariance has a negative variance at (4, 4): -1e-14", -1),
        (lambda: propagate(a1=NAN), "orbit 0: Invalid argument: a1 is not finite: nan", -1),
        (lambda: propagate(a1=1e-8, non_grav_dts=1e10),
         "orbit 0: Invalid argument: non_grav_dt is not a delay in [-10000, 10000] days: 10000000000", -1),
        *[(lambda call=call: call(elements=[0.0, 1e308, 0.0, 0.0, 0.0172, 0.0]),
           "orbit 0: Invalid argument: the position (elements 0 to 2) is 1e+308 AU from the origin, a distance whose "
           "square no double holds", -1) for call in (propagate, b_planes)],
        (lambda: b_planes(end=NAN), "end_mjd_tdb is not finite: nan", -1),
        (lambda: propagate(origin=0, elements=[1e154, 0.0, 0.0, 0.0, 1e-3, 0.0], cov=COV,
                           options=dict(uncertainty_method=1)),
         "Integration error for 'orbit_0': Force model error: the partials of the state with respect to its start are not "
         "finite", -2),
        *[(lambda call=call: call(origin=399, elements=[0.5 * 6378.137 / AU_KM, 0, 0, 0, 0, 0],
                                  cov=np.diag([1e-6] * 3 + [1e-10] * 3)),
           "Not implemented: orbit 'orbit_0' starts inside Earth, 3189.07 km from its centre, with a position spread",
           -2) for call in (propagate, b_planes)],
        (lambda: b_planes(cov=np.eye(6) * NAN), "orbit 0: Invalid argument: covariance entry (0, 0) is not finite",
         -1),
        # The transform takes one record: its refusals name no orbit.
        *[(lambda kwargs=kwargs: transform(**kwargs, cov=np.eye(6) * 1e300),
           "Invalid argument: covariance variance at (0, 0) exceeds 1e+100: 1e+300", -1)
          for kwargs in (dict(target=3), dict(representation=2, target=0, elements=[1.0, 0.5, 10.0, 20.0, 30.0, T0]))],
        (lambda: transform(representation=2, target=0, elements=[DBL_MAX, 0.5, 10.0, 20.0, 30.0, T0]),
         f"Invalid argument: Cometary elements have the perihelion distance {DBL_MAX} AU, a distance whose square no "
         "double holds", -1),
        # Keplerian elements of a state 1.3e154 AU out: the conversion's products pass a double.
        (lambda: transform(elements=[1.3e154, 0.0, 0.0, 1e-3, 2e-3, 3e-4]),
         "Invalid argument: the state has no Keplerian elements that doubles hold: ap comes out NaN from a state "
         "1.3e+154 AU from its origin at 0.0022561028345356956 AU/day", -1),
        # A comet of a 1e6 AU 10 AU out on its way in: ma next to 360 degrees.
        (lambda: transform(elements=[10.0, 0.0, 0.0, -0.007692343319, 1e-4, 0.0]),
         "Transform error: Keplerian elements cannot hold this state: half a unit in the last "
         "place of ma moves the state they give by ", -2),
    ]
    for call, prefix, code in cases:
        with pytest.raises(RuntimeError) as raised:
            call()
        text = str(raised.value)
        assert text.startswith(prefix) and text.endswith(f"(code {code})"), text


def test_module_determination_refusals(rs):
    """The determination functions pass the observation columns to the engine,
    which names the value it refuses; columns of no rows say so."""
    def obs(n=40, row=0, **changes):
        d = dict(perm_id=["X1"] * n, prov_id=[None] * n, obs_id=[f"o{k}" for k in range(n)], stn=["F51"] * n,
                 obs_time=[ROW["obs_time"]] * n, ra=np.full(n, 10.0), dec=np.full(n, 5.0), rms_ra=np.full(n, 0.5),
                 rms_dec=np.full(n, 0.5), rms_corr=np.full(n, NAN))
        for key, value in changes.items():
            d[key][row] = value
        return d

    given = dict(orbit_ids=["o"], object_ids=[""], **columns(cov=COV))
    cases = [
        (lambda: rs._determine(obs(row=17, ra=NAN), {}), "observation 17: ra is not finite: nan", -1),
        (lambda: rs._determine({key: value[:0] for key, value in obs().items()}, {}), "no observations", -1),
        (lambda: rs._evaluate_single(given, obs(row=3, dec=95.0), {}),
         "observation 3: dec is not within [-90, 90] degrees: 95", -1),
        (lambda: rs._refine_single(given, obs(rms_ra=-1.0), {}),
         "observation 0: rms_ra is not a sigma in [1e-09, 1e+12] arcsec: -1", -1),
        (lambda: rs._refine_single(given, obs(row=39, rms_corr=2.0), {}),
         "observation 39: rms_corr is not a correlation in [-1, 1]: 2", -1),
    ]
    for call, text, code in cases:
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == f"{text} (code {code})"


# ---- memory and the random calls ----------------------------------------------------


def test_refusals_keep_memory_flat(lib, context):
    """Calls of each refusal path after a warm-up: the resident set stays
    within what the allocator keeps for reuse. The boundary's own refusals
    run 20,000 times; the epoch outside the kernels, which builds the force
    model before it fails (a few ms a call), 2,000 times on one thread (on the
    pool's default thread count every propagation call, a successful one too,
    leaves about 17 KB behind: a matter of the batch pool, not of a refusal)."""
    one = settings(num_threads=1)
    paths = [
        (2000, lambda: propagate(lib, context, [orbit(origin=0, epoch=100700.0)], s=one)),
        (20000, lambda: propagate(lib, context, [orbit(cov=with_cov({(0, 1): 1e-11}))])),
        (20000, lambda: propagate(lib, context, [orbit()], epochs=(NAN,))),
        (20000, lambda: propagate(lib, context, [orbit()], s=settings(frame=2))),
        (20000, lambda: impact_call(lib, context, "b_planes", [orbit()], methods(0), end=NAN)),
        (20000, lambda: ephemeris(lib, context, [orbit()], [observer(vx=INF)])),
    ]
    for n, path in paths:
        for _ in range(500):
            path()
        gc.collect()
        warm = rss_kib()
        for _ in range(n):
            path()
        gc.collect()
        # A leak of one orbit record per call would be n x 560 bytes (1.1 MB
        # for 2,000 calls); the pool's 17 KB per call, 34 MB.
        assert rss_kib() - warm < 1024, (n, rss_kib() - warm)


@pytest.mark.parametrize("families, calls", [("propagation", 2000), ("determination", 2000)])
def test_seeded_random_calls(families, calls):
    """A few thousand random calls in a child process, each under its own time
    limit: no stop, no panic text, no result that no result can hold, no
    crash, no call over the limit, no growth of the worker beyond 1 GiB."""
    out = subprocess.run([sys.executable, str(REPO / "tests" / "boundary_calls.py"), "--seed", "82", "--calls",
                          str(calls), "--per-call-seconds", "10", "--families", families, "--build-dir",
                          str(build_dir())], capture_output=True, text=True, timeout=1200)
    assert out.returncode == 0, out.stdout[-4000:] + out.stderr[-4000:]
    assert f"calls: {calls}" in out.stdout, out.stdout
