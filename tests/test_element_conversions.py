"""Element conversions against CSPICE (oscltx, xfmsta) with the same GM and
against 50-digit mpmath on the same doubles (states of elements, elements of
states, the maps between element sets, with their conditioning), round trips,
and the Jacobians of the first-order-jet instances against central differences
of the plain instances or of the 50-digit references. CSPICE's conics makes
random states."""

from __future__ import annotations

import math

import mpmath as mp
import numpy as np
import pytest
import spiceypy as sp

from references import run_probe
from two_body_reference import MU_SUN, _exact_cometary, exact_cometary, fmt

EPS = np.finfo(float).eps
AU_KM = 149597870.7
TDB = 60000.0
TWO_PI = 2 * math.pi
ANGLES = {"c2k": (2, 3, 4, 5), "k2com": (2, 3, 4), "c2com": (2, 3, 4), "c2s": (1, 2)}  # angle outputs, wrapped when differenced


def convert(kind: str, elements_list, mu=MU_SUN, epoch=TDB, scale="TDB"):
    """(values, 6x6 Jacobian) per request; asserts that the jet values equal the plain ones bit for bit."""
    answers = run_probe("element_conversions_probe",
                        [f"{kind} {fmt(el)} {mu!r} {epoch!r} {scale}" for el in elements_list])
    out = []
    for line in answers:
        tokens = line.split()
        assert tokens[0] == "ok", line
        v = np.array([float(x) for x in tokens[1:43]])
        assert tokens[43] == "1", "jet values differ from plain values"
        out.append((v[:6], v[6:].reshape(6, 6)))
    return out


def random_orbits(rng, n):
    """Spice conic elements [q, e, i, raan, ap, M0]: ellipses and hyperbolas away
    from e = 0 and e = 1, inclinations away from 0 and pi."""
    orbits = []
    for k in range(n):
        e = rng.uniform(0.02, 0.95) if k % 3 else rng.uniform(1.05, 5.0)
        m0 = rng.uniform(0, TWO_PI) if e < 1 else rng.uniform(-4.0, 4.0)
        orbits.append([rng.uniform(0.1, 30.0), e, rng.uniform(0.02, math.pi - 0.02), rng.uniform(0, TWO_PI),
                       rng.uniform(0, TWO_PI), m0])
    return orbits


def relative_error(got, ref):
    """The larger of the relative position and velocity differences."""
    return max(np.linalg.norm(got[:3] - ref[:3]) / np.linalg.norm(ref[:3]),
               np.linalg.norm(got[3:] - ref[3:]) / np.linalg.norm(ref[3:]))


def angle_diff(x, y):
    return (x - y + math.pi) % TWO_PI - math.pi


def test_cartesian_to_keplerian_against_oscltx():
    rng = np.random.default_rng(11)
    states = [sp.conics(o + [TDB, MU_SUN], TDB) for o in random_orbits(rng, 300)]
    worst = np.zeros(6)
    for state, (got, _) in zip(states, convert("c2k", states)):
        ref = sp.oscltx(state, TDB, MU_SUN)  # rp ecc inc lnode argp m0 t0 mu nu a tau
        a_ref, e_ref = ref[9], ref[1]
        err = np.array([abs(got[0] - a_ref) / abs(a_ref), abs(got[1] - e_ref) / e_ref]
                       + [abs(angle_diff(got[k], ref[k])) for k in (2, 3, 4)]
                       + [abs(angle_diff(got[5], ref[5])) / max(1.0, abs(ref[5]))])
        worst = np.maximum(worst, err)
        assert 0 <= got[2] <= math.pi and 0 <= got[3] < TWO_PI and 0 <= got[4] <= TWO_PI
        if e_ref < 1:
            assert 0 <= got[5] <= TWO_PI
    print("Cartesian -> Keplerian vs oscltx: a, e relative; i, raan, ap, ma in rad:",
          " ".join(f"{w:.1e}" for w in worst))
    assert np.all(worst <= 1e-12)


def test_keplerian_and_cometary_to_cartesian_against_mpmath():
    """Ellipses and hyperbolas of every orientation and anomaly, as Keplerian and as Cometary elements of the
    same orbits, against the 50-digit state of the same doubles: within 4 units of the state's conditioning
    on its elements (EPS times |x| and sum_j |dx / d el_j| |el_j|; tp = 60000 - M/n brings the rounding of
    an MJD into it), as a few roundings on the way cost."""
    rng = np.random.default_rng(12)
    keplerian, cometary = [], []
    for q, e, i, raan, ap, m0 in random_orbits(rng, 60):
        a = q / (1 - e)
        n = math.sqrt(MU_SUN / abs(a) ** 3)
        keplerian.append([a, e, i, raan, ap, m0])
        cometary.append([q, e, i, raan, ap, TDB - m0 / n])
    worst = {kind: max(units_of_conditioning(got, el, kind == "com2c") for el, (got, _) in zip(els, convert(kind, els)))
             for kind, els in (("k2c", keplerian), ("com2c", cometary))}
    print("Keplerian/Cometary -> Cartesian vs mpmath, units of the conditioning:",
          ", ".join(f"{k} {v:.2f}" for k, v in worst.items()))
    assert max(worst.values()) <= 4


def test_near_parabolic_keplerian_to_cartesian_against_mpmath():
    """Keplerian elements with q = 0.5 AU and e from 0.99 to 1.01, mean anomalies round the whole circle
    (long-period comets and interstellar objects, near and far from perihelion), and ellipses of a = 1e3 to
    1e6 AU with q = 1 AU half a turn to a tenth of a radian from perihelion, against the 50-digit state of
    the same doubles: within 4 units of the state's conditioning on its elements, and the Jacobian within
    1e-10 of it (each entry times its element, against each component's conditioning). The conversion
    takes 1/a from the elements: the energy of the perihelion state holds it only to (1 + e) / |1 - e|
    roundings, and half a turn from perihelion the phase takes all of them. The same orbits as Cometary elements (Keplerian -> Cometary -> Cartesian) within 4 units of
    their own conditioning, which near e = 1 far from perihelion holds the rounding of e over 1 - e."""
    requests = []
    for e in (0.99, 0.999, 0.9999, 0.99999, 0.999999, 1.000001, 1.00001, 1.0001, 1.001, 1.01):
        requests += [[0.5 / (1 - e), e, 0.7, 2.1, 4.0, m]
                     for m in np.radians([-1.0, -0.1, 0.1, 1.0, 10.0, 90.0, 179.0, 181.0, 270.0, 359.0])]
    for a in (1e3, 1e4, 1e5, 1e6):
        requests += [[a, 1 - 1 / a, 1.1, 0.4, 5.0, m] for m in (math.pi, 3.0, 1.0, 0.1)]
    worst, worst_jac = 0.0, 0.0
    for el, (got, jac) in zip(requests, convert("k2c", requests)):
        partials, cond = exact_state_partials(el)
        worst = max(worst, np.max(np.abs(got - exact_keplerian_state(el)) / (EPS * cond)))
        worst_jac = max(worst_jac, np.max(np.abs(jac - partials) * np.abs(el)[None, :] / cond[:, None]))
    cometary = [c for c, _ in convert("k2com", requests)]
    worst_cometary = max(units_of_conditioning(got, el, cometary=True)
                         for el, (got, _) in zip(cometary, convert("com2c", cometary)))
    print(f"near-parabolic Keplerian -> Cartesian vs mpmath: {worst:.2f} units, Jacobian {worst_jac:.1e}; "
          f"as Cometary {worst_cometary:.2f} units")
    assert worst <= 4 and worst_jac <= 1e-10 and worst_cometary <= 4


def _k2com_mp(el, mu):
    """Keplerian -> Cometary at the working precision, naming the perihelion the engine names: ma modulo a
    turn into [0, 2 pi) below e = 0.9, into [-pi, pi] from it on (ellipses)."""
    a, e, i, raan, ap, ma = el
    if e < 1:
        turn = 2 * mp.pi
        ma = ma - turn * (mp.floor(ma / turn) if e < 0.9 else mp.nint(ma / turn))
    return [a * (1 - e), e, i, raan, ap, TDB - ma * mp.sqrt(abs(a) ** 3 / mu)]


def _com2k_mp(el, mu):
    """Cometary -> Keplerian at the working precision, ma in [0, 2 pi) for an ellipse."""
    q, e, i, raan, ap, tp = el
    a = q / (1 - e)
    ma = (TDB - tp) * mp.sqrt(mu / abs(a) ** 3)
    if e < 1:
        ma -= 2 * mp.pi * mp.floor(ma / (2 * mp.pi))
    return [a, e, i, raan, ap, ma]


def exact_element_map(fn, el, mu=MU_SUN):
    """fn at 50 digits on the binary elements: values, 6x6 partials (central differences, steps of 1e-25
    relative) and per output |y_k| + sum_j |d y_k / d el_j| |el_j|."""
    with mp.workdps(50):
        x = [mp.mpf(float(v)) for v in el]
        mu = mp.mpf(mu)
        base = fn(x, mu)
        partials = np.zeros((6, 6))
        for j in range(6):
            step = mp.mpf("1e-25") * max(abs(x[j]), 1)
            up, down = list(x), list(x)
            up[j] += step
            down[j] -= step
            partials[:, j] = [float((u - w) / (2 * step)) for u, w in zip(fn(up, mu), fn(down, mu))]
        values = np.array([float(v) for v in base])
        return values, partials, np.abs(values) + np.abs(partials) @ np.abs(np.asarray(el, float))


def test_keplerian_and_cometary_map_straight_into_each_other():
    """Keplerian -> Cometary and back with no Cartesian state between them: at i = 180 degrees exactly and
    1e-16 degrees, in the plane, at e = 0, 1e-14 and 1e-10, within 1e-12 of e = 1, and for ordinary
    ellipses (an anomaly of many turns among them) and hyperbolas, e, i, raan and ap come back as the same
    doubles with unit rows of the Jacobian; q and tp, a and ma within 4 units of their 50-digit values from
    the same doubles (EPS times the element plus its conditioning), their Jacobian rows within 1e-13 of the
    50-digit partials (each entry times its element, against the row's conditioning). Cometary e = 1 has no
    Keplerian elements, and Cometary elements within 1e-12 of e = 1 at perihelion have none that hold their
    state (half a unit of e would move it by 1e-5 of its size): they are refused by name."""
    d = math.radians
    keplerian = [[1.7, 0.3, math.pi, 0.8, 2.0, 1.0], [1.7, 0.3, d(1e-16), 0.8, 2.0, 1.0],
                 [1.7, 0.3, 0.0, 0.0, 2.0, 5.0], [1.7, 1e-14, 0.5, 0.8, 2.0, 1.0], [1.7, 1e-10, 0.5, 0.8, 2.0, 4.0],
                 [2.5, 0.0, 0.5, 0.8, 0.0, 4.0], [3.1, 0.95, 2.0, 5.0, 1.0, 5.5], [0.9, 0.6, 1.1, 3.0, 4.0, 40.0],
                 [-2.0, 1.5, 0.4, 3.0, 1.0, 7.5], [-0.125, 3.0, 0.4, 3.0, 1.0, 2e4], [0.5e12, 1 - 1e-12, 1.0, 2.0, 3.0, 1e-15],
                 [-0.5e12, 1 + 1e-12, 1.0, 2.0, 3.0, -1e-15]]
    worst_value, worst_jacobian = 0.0, 0.0
    to_cometary = convert("k2com", keplerian)
    cometary = [c for c, _ in to_cometary[:-2]]
    unheld = answers("com2k", [c for c, _ in to_cometary[-2:]])
    assert all(a.startswith(KEPLERIAN_UNHELD + "half a unit in the last place of e") and a.endswith(TO_COMETARY)
               for a in unheld), unheld
    for kind, inputs, answers_, fn in (("k2com", keplerian, to_cometary, _k2com_mp),
                                       ("com2k", cometary, convert("com2k", cometary), _com2k_mp)):
        for el, (got, jac) in zip(inputs, answers_):
            assert np.array_equal(got[1:5], el[1:5]) and np.array_equal(jac[1:5], np.eye(6)[1:5]), (kind, el)
            ref, partials, cond = exact_element_map(fn, el)
            for k in (0, 5):
                worst_value = max(worst_value, abs(got[k] - ref[k]) / (EPS * cond[k]))
                worst_jacobian = max(worst_jacobian, np.max(np.abs(jac[k] - partials[k]) * np.abs(el)) / cond[k])
    print(f"Keplerian <-> Cometary: {worst_value:.2f} units, Jacobian {worst_jacobian:.1e} of the conditioning")
    assert worst_value <= 4 and worst_jacobian <= 1e-13
    text = ("refused Keplerian elements with e = 1 describe a parabola, which has no semi-major axis: give the "
            "orbit as Cometary elements (q, e, i, raan, ap, tp)")
    assert answers("com2k", [[1.0, 1.0, 0.5, 0.8, 2.0, TDB - 30.0]]) == [text]


def test_spherical_against_xfmsta():
    """Both directions against CSPICE. The latitude comes from asin(z / r), whose
    rounding grows as 1 / cos(lat) towards the poles (CSPICE's atan2 form does
    not): the bound is a few ulps times that factor, relative to each element's
    own size or the natural scale of its group."""
    rng = np.random.default_rng(13)
    states = [np.concatenate([rng.normal(size=3) * rng.uniform(0.01, 50), rng.normal(size=3) * 0.02])
              for _ in range(300)]
    worst = 0.0
    to_sph = convert("c2s", states)
    for state, (got, _) in zip(states, to_sph):
        ref = sp.xfmsta(state, "RECTANGULAR", "LATITUDINAL", " ")  # r lon lat dr dlon dlat
        speed = np.linalg.norm(state[3:])
        scale = np.maximum(np.abs(ref), [ref[0], 1, 1, speed, speed / ref[0], speed / ref[0]])
        diff = got - ref
        diff[1] = angle_diff(got[1], ref[1])
        err = np.max(np.abs(diff) / scale) * math.cos(ref[2])
        worst = max(worst, err)
    back = convert("s2c", [got for got, _ in to_sph])
    for (sph, _), (got, _) in zip(to_sph, back):
        ref = sp.xfmsta(sph, "LATITUDINAL", "RECTANGULAR", " ")
        worst = max(worst, np.linalg.norm(got[:3] - ref[:3]) / np.linalg.norm(ref[:3]),
                    np.linalg.norm(got[3:] - ref[3:]) / np.linalg.norm(ref[3:]))
    print(f"spherical vs xfmsta, both ways: worst {worst:.1e} (times cos(lat) from Cartesian)")
    assert worst <= 16 * EPS


def test_round_trips():
    """Cartesian -> Keplerian -> Cartesian, -> Keplerian -> Cometary -> Cartesian,
    -> Cometary -> Cartesian and -> Spherical -> Cartesian, ellipses and
    hyperbolas."""
    rng = np.random.default_rng(14)
    states = [sp.conics(o + [TDB, MU_SUN], TDB) for o in random_orbits(rng, 300)]
    kep = [v for v, _ in convert("c2k", states)]
    com = [v for v, _ in convert("k2com", kep)]
    worst = {}
    direct = [v for v, _ in convert("c2com", states)]
    for name, back in (("Keplerian", convert("k2c", kep)), ("Cometary", convert("com2c", com)),
                       ("Cometary direct", convert("com2c", direct)),
                       ("Spherical", convert("s2c", [v for v, _ in convert("c2s", states)]))):
        worst[name] = max(max(np.linalg.norm(got[:3] - s[:3]) / np.linalg.norm(s[:3]),
                              np.linalg.norm(got[3:] - s[3:]) / np.linalg.norm(s[3:]))
                          for s, (got, _) in zip(states, back))
    print("round trips, worst relative:", ", ".join(f"{k} {v:.1e}" for k, v in worst.items()))
    assert worst["Keplerian"] <= 1e-12 and worst["Cometary"] <= 1e-12 and worst["Cometary direct"] <= 1e-12
    # The latitude's 1 / cos(lat) (see the CSPICE comparison) bounds the spherical road.
    lat_factor = max(1 / math.cos(v[2]) for v, _ in convert("c2s", states))
    assert worst["Spherical"] <= 16 * EPS * lat_factor


def test_cometary_tp_from_the_previous_perihelion_below_e_0_9():
    """Which perihelion tp names. Below e = 0.9 tp is epoch - ma / n with the
    Keplerian mean anomaly in [0, 2 pi), bit for bit: the previous perihelion
    for an ellipse before it. From 0.9 on (ellipses up to 0.999, hyperbolas to
    5) it is the nearest perihelion, within the 16 units of the state's
    conditioning of the near-parabolic table; for an ellipse before perihelion
    that is one period after the mean anomaly's. Keplerian -> Cometary names
    the same perihelion for the same orbit."""
    rng = np.random.default_rng(16)
    orbits = random_orbits(rng, 150)
    orbits += [[rng.uniform(0.1, 5.0), rng.uniform(0.9, 0.999), rng.uniform(0.02, 3.1), rng.uniform(0, TWO_PI),
                rng.uniform(0, TWO_PI), rng.uniform(0, TWO_PI)] for _ in range(50)]
    states = [sp.conics(o + [TDB, MU_SUN], TDB) for o in orbits]
    kep = [v for v, _ in convert("c2k", states)]
    moved, worst = 0, 0.0
    for state, k, (from_keplerian, _), (got, _) in zip(states, kep, convert("k2com", kep), convert("c2com", states)):
        # The engine's 1 / n = |a| sqrt(|a| / mu) and tp = epoch - ma / n, in the same order of roundings.
        abs_a = abs(k[0])
        previous = TDB - k[5] * (abs_a * math.sqrt(abs_a / MU_SUN))
        period = TWO_PI * math.sqrt(abs_a ** 3 / MU_SUN)
        assert abs(from_keplerian[5] - got[5]) < 1e-6 * period, (k, from_keplerian[5], got[5])
        if k[1] < 0.9:
            assert got[5] == previous == from_keplerian[5]
            continue
        ref, _, cond = exact_cometary(state, MU_SUN)
        unit = EPS * (abs(ref[5]) + cond[5]) + np.spacing(TDB)
        worst = max(worst, abs(got[5] - (TDB - ref[5])) / unit)
        assert abs(got[5] - (TDB - ref[5])) <= 16 * unit, (k, got[5], TDB - ref[5])
        if k[1] < 1 and k[5] > math.pi:
            assert abs(got[5] - previous - period) < 1e-6 * period
            moved += 1
    print(f"tp one period later than the mean anomaly's for {moved} of {len(states)} orbits;"
          f" from e = 0.9 on, worst {worst:.2f} units of the conditioning")
    assert moved > 0


def test_jacobians_against_central_differences():
    """Each Jacobian row against central differences of the plain conversion,
    relative to the row's largest entry times its input scale. Richardson's
    combination of steps of 2e-6 and 1e-6 of each input's scale cancels the h^2
    term, which for Cometary elements far from perihelion (phase n (t - tp)
    depending on e through n) would reach 1e-7; what is left is ~1e-10 rounding."""
    rng = np.random.default_rng(15)
    orbits = random_orbits(rng, 40)
    cart = [sp.conics(o + [TDB, MU_SUN], TDB) for o in orbits]
    kep = [v for v, _ in convert("c2k", cart)]
    com = [v for v, _ in convert("k2com", kep)]
    sph = [v for v, _ in convert("c2s", cart)]
    steps = (2e-6, 1e-6)
    worst = {}
    for kind, inputs in (("c2k", cart), ("c2com", cart), ("k2com", kep), ("c2s", cart), ("k2c", kep),
                         ("com2c", com), ("s2c", sph)):
        base = convert(kind, inputs)
        requests, scales = [], []
        for x in inputs:
            x = np.asarray(x, float)
            if kind in ("c2k", "c2com", "c2s"):
                scale = np.array([np.linalg.norm(x[:3])] * 3 + [np.linalg.norm(x[3:])] * 3)
            elif kind == "s2c":
                scale = np.array([x[0], 1, 1, *(3 * [np.linalg.norm(x[3:]) + abs(x[0]) * 1e-3])])
            else:
                scale = np.array([abs(x[0]), 1, 1, 1, 1, 1])
            scales.append(scale)
            for h in steps:
                for j in range(6):
                    for sign in (1, -1):
                        y = x.copy()
                        y[j] += sign * h * scale[j]
                        requests.append(y)
        shifted = iter(convert(kind, requests))
        w = 0.0
        for (_, jac), scale in zip(base, scales):
            fd = []
            for h in steps:
                d = np.empty((6, 6))
                for j in range(6):
                    plus, minus = next(shifted)[0], next(shifted)[0]
                    diff = plus - minus
                    for k in ANGLES.get(kind, ()):
                        diff[k] = angle_diff(plus[k], minus[k])
                    d[:, j] = diff / (2 * h * scale[j])
                fd.append(d)
            richardson = (4 * fd[1] - fd[0]) / 3
            row_scale = np.max(np.abs(jac * scale[None, :]), axis=1)
            w = max(w, np.max(np.abs((jac - richardson) * scale[None, :]) / row_scale[:, None]))
        worst[kind] = w
    print("Jacobians vs central differences:", ", ".join(f"{k} {v:.1e}" for k, v in worst.items()))
    assert max(worst.values()) <= 1e-7


def state_at_true_anomaly(q, e, i, raan, ap, nu, mu=MU_SUN):
    """The Cartesian state (rounded to doubles) at true anomaly nu on the conic (q, e), from 40-digit arithmetic."""
    with mp.workdps(40):
        q, e, i, raan, ap, nu = (mp.mpf(x) for x in (q, e, i, raan, ap, nu))
        p = q * (1 + e)
        r = p / (1 + e * mp.cos(nu))
        w = mp.sqrt(mp.mpf(mu) / p)
        pos = (r * mp.cos(nu), r * mp.sin(nu))
        vel = (-w * mp.sin(nu), w * (e + mp.cos(nu)))
        co, so, ci, si, cw, sw = mp.cos(raan), mp.sin(raan), mp.cos(i), mp.sin(i), mp.cos(ap), mp.sin(ap)
        pp = (co * cw - so * sw * ci, so * cw + co * sw * ci, sw * si)
        qq = (-co * sw - so * cw * ci, -so * sw + co * cw * ci, cw * si)
        return np.array([float(x[0] * pp[k] + x[1] * qq[k]) for x in (pos, vel) for k in range(3)])


def near_parabolic_table():
    """|1 - e| from 0 to 0.02 on both sides, q 0.1 to 5 AU, true anomalies
    before and after perihelion, next to it and far from it (hyperbolas up to
    97 % of their asymptote's angle)."""
    rng = np.random.default_rng(21)
    states = []
    for delta in (0.0, 1e-14, 1e-10, 1e-8, 1e-4, 0.02):
        for e in sorted({1 - delta, 1 + delta}):
            limit = math.degrees(math.acos(-1 / e)) * 0.97 if e > 1 else 178.0
            for q in (0.1, 1.0, 5.0):
                for nu in (-178.0, -120.0, -30.0, -1.0, 0.5, 20.0, 150.0, 178.0):
                    nu = math.copysign(min(abs(nu), limit), nu)
                    states.append(state_at_true_anomaly(q, e, rng.uniform(0.05, 3.0), rng.uniform(0, TWO_PI),
                                                        rng.uniform(0, TWO_PI), math.radians(nu)))
    return states


@pytest.fixture(scope="module")
def near_parabolic():
    """The table's states, the engine's Cometary elements with their Jacobians,
    and the 60-digit elements, partials and conditioning of each state."""
    states = near_parabolic_table()
    return states, convert("c2com", states), [exact_cometary(s, MU_SUN) for s in states]


def test_cartesian_to_cometary_near_parabolic_against_mpmath(near_parabolic):
    """Every element within a few units of the state's own conditioning: EPS
    times (|element| + sum_j |d element / d x_j| s_j), s_j = |r| or |v|; the
    angles against 2 pi, tp (= epoch - days since the nearest perihelion, these
    orbits being ellipses with e >= 0.98, parabolas and hyperbolas) against the
    days and with its own rounding at MJD 60000 added; ap comes from the arc
    cosine of its cosine, which turns each rounding of that cosine into
    1 / |sin ap| units. Each rounding on the way
    costs at most one unit, as the state's own would: 16 units for the longest
    chain (1/a = 2/r - v^2/mu alone rounds seven times, the anomaly and the sum
    for tp nine more)."""
    states, got_all, refs = near_parabolic
    worst = np.zeros(6)
    for state, (got, _), (ref, _, cond) in zip(states, got_all, refs):
        assert np.all(np.isfinite(got)), (state, got)
        want = ref.copy()
        want[5] = TDB - ref[5]
        size = np.array([abs(ref[0]), 1.0, TWO_PI, TWO_PI, TWO_PI, abs(ref[5])])
        unit = EPS * (size + cond) * acos_factor(ref[4])
        unit[5] += np.spacing(TDB)
        diff = got - want
        for k in (3, 4):
            diff[k] = angle_diff(got[k], want[k])
        worst = np.maximum(worst, np.abs(diff) / unit)
    print("Cartesian -> Cometary near e = 1 vs mpmath, in units of the conditioning:",
          " ".join(f"{w:.2f}" for w in worst))
    assert np.all(worst <= 16)


def acos_factor(ap):
    """1 for every element but ap, 1 + 1 / |sin ap| for it."""
    return np.array([1.0, 1.0, 1.0, 1.0, 1.0 + 1.0 / abs(math.sin(ap)), 1.0])


def test_cometary_jacobian_near_parabolic_against_mpmath(near_parabolic):
    """The jet Jacobian of each state against central differences of the 60-digit
    conversion, each entry's difference times its input's scale against its
    row's conditioning (the row's derivatives times the scales, summed). A
    wrong or missing term of a derivative is off by the order of that
    conditioning; the chain rule's rounding, through the cancellations that the
    values see too, stays many orders below it: 1e-10 (and 1 / |sin ap| more
    for ap, as for its value)."""
    states, got_all, refs = near_parabolic
    worst = np.zeros(6)
    for state, (_, jac), (ref, partials, cond) in zip(states, got_all, refs):
        scale = np.array([np.linalg.norm(state[:3])] * 3 + [np.linalg.norm(state[3:])] * 3)
        want = partials.copy()
        want[5] = -partials[5]  # tp = epoch - t
        assert np.all(np.isfinite(jac))
        worst = np.maximum(worst, np.max(np.abs(jac - want) * scale[None, :], axis=1) / (cond * acos_factor(ref[4])))
    print("Cometary Jacobian near e = 1 vs mpmath central differences, of the row's conditioning:",
          " ".join(f"{w:.1e}" for w in worst))
    assert np.all(worst <= 1e-10)


def test_catalogue_parabolic_comets_round_trip():
    """Cometary elements with e = 1.0 exactly, as catalogues list them (q 0.1 to
    5 AU, perihelion within 400 days of the epoch or up to 20 years away), to
    Cartesian and back: every element within 1 km of the start (q itself, the
    angles times |r|, tp times the speed)."""
    rng = np.random.default_rng(22)
    comets = []
    for k in range(200):
        span = 400.0 if k % 2 else 7300.0
        comets.append([rng.uniform(0.1, 5.0), 1.0, rng.uniform(0.05, 3.0), rng.uniform(0, TWO_PI),
                       rng.uniform(0, TWO_PI), TDB + rng.uniform(-span, span)])
    cartesian = convert("com2c", comets)
    back = convert("c2com", [c for c, _ in cartesian])
    worst = 0.0
    for start, (state, _), (got, _) in zip(comets, cartesian, back):
        assert np.all(np.isfinite(got)), (start, got)
        r, v = np.linalg.norm(state[:3]), np.linalg.norm(state[3:])
        km = np.array([1.0, 0.0, r, r, r, v]) * AU_KM
        diff = np.asarray(got) - start
        for k in (3, 4):
            diff[k] = angle_diff(got[k], start[k])
        worst = max(worst, np.max(np.abs(diff) * km))
        assert abs(got[1] - 1.0) < 1e-12
    print(f"e = 1.0 comets, Cometary -> Cartesian -> Cometary: worst {worst:.2e} km")
    assert worst <= 1.0


def test_long_period_comets_before_perihelion_round_trip():
    """Cartesian -> Cometary -> Cartesian of comets with e 0.999 to 0.999999
    (periods of 3e4 to 3e10 years) on their way in and out: within 1 km. tp is
    that of the coming perihelion, so the way back moves the state by days to
    years, not by a period known only to a part in 1e10 or worse."""
    states = [state_at_true_anomaly(q, e, 1.1, 0.4, 5.0, math.radians(nu))
              for e in (0.999, 0.9999, 0.99999, 0.999999) for q in (0.5, 2.0) for nu in (-150.0, -90.0, -20.0, -2.0, 60.0)]
    back = convert("com2c", [c for c, _ in convert("c2com", states)])
    worst = max(np.linalg.norm(got[:3] - s[:3]) * AU_KM for s, (got, _) in zip(states, back))
    print(f"long-period comets, Cartesian -> Cometary -> Cartesian: worst {worst:.2e} km")
    assert worst <= 1.0


# ---- over the whole range: retrograde planar orbits, angles next to 0 and pi, ellipses just before
# perihelion, parabolas to Keplerian ----------------------------------------------------------------------


def _keplerian_state_mp(el, mu):
    """The state of Keplerian elements (a, e, i, raan, ap, ma) given as mpf, at the working precision:
    Kepler's equation by bisection, then Newton, then the perifocal rotation."""
    a, e, i, raan, ap, m = el
    if e < 1:
        m = m - 2 * mp.pi * mp.nint(m / (2 * mp.pi))
        f, df, lo, hi = (lambda x: x - e * mp.sin(x) - m), (lambda x: 1 - e * mp.cos(x)), -math.pi, math.pi
        f_double = lambda x: x - float(e) * math.sin(x) - float(m)  # noqa: E731
    else:
        f, df = (lambda x: e * mp.sinh(x) - x - m), (lambda x: e * mp.cosh(x) - 1)
        hi = math.asinh(abs(float(m)) / float(e)) + 2
        lo = -hi
        f_double = lambda x: float(e) * math.sinh(x) - x - float(m)  # noqa: E731
    # Bisection in doubles to their resolution, then Newton at the working precision from there, each step
    # doubling the digits.
    for _ in range(1100):
        mid = (lo + hi) / 2
        if mid in (lo, hi):
            break
        lo, hi = (mid, hi) if f_double(mid) < 0 else (lo, mid)
    x = mp.mpf((lo + hi) / 2)
    for _ in range(5):
        x -= f(x) / df(x)
    assert abs(f(x)) <= mp.mpf(10) ** (8 - mp.mp.dps) * (1 + abs(m)), "the reference's Kepler solve did not converge"
    if e < 1:
        nu = 2 * mp.atan2(mp.sqrt(1 + e) * mp.sin(x / 2), mp.sqrt(1 - e) * mp.cos(x / 2))
    else:
        nu = 2 * mp.atan(mp.sqrt((e + 1) / (e - 1)) * mp.tanh(x / 2))
    p = a * (1 - e * e)
    r = p / (1 + e * mp.cos(nu))
    w = mp.sqrt(mu / p)
    pos = (r * mp.cos(nu), r * mp.sin(nu))
    vel = (-w * mp.sin(nu), w * (e + mp.cos(nu)))
    co, so, ci, si, cw, sw = mp.cos(raan), mp.sin(raan), mp.cos(i), mp.sin(i), mp.cos(ap), mp.sin(ap)
    pp = (co * cw - so * sw * ci, so * cw + co * sw * ci, sw * si)
    qq = (-co * sw - so * cw * ci, -so * sw + co * cw * ci, cw * si)
    return [v[0] * pp[k] + v[1] * qq[k] for v in (pos, vel) for k in range(3)]


def _conic_state_mp(el, mu, cometary):
    """The state of Keplerian elements, or of Cometary ones (q, e, i, raan, ap, tp at the epoch TDB) through
    a = q / (1 - e) and ma = n (TDB - tp), all given as mpf."""
    if cometary:
        q, e, i, raan, ap, tp = el
        a = q / (1 - e)
        el = [a, e, i, raan, ap, (TDB - tp) * mp.sqrt(mu / abs(a) ** 3)]
    return _keplerian_state_mp(el, mu)


def exact_keplerian_state(el, mu=MU_SUN, cometary=False):
    """The Cartesian state, rounded to doubles, of Keplerian (or Cometary) elements taken as the binary values
    given, at 50 digits."""
    with mp.workdps(50):
        return np.array([float(x) for x in _conic_state_mp([mp.mpf(float(x)) for x in el], mp.mpf(mu), cometary)])


def exact_state_partials(el, mu=MU_SUN, cometary=False):
    """The 6x6 partials d x_k / d el_j of the state on its elements (central differences at 50 digits, steps
    of 1e-25 relative), and per Cartesian component |x_k| + sum_j |d x_k / d el_j| |el_j|: what one rounding
    of each element moves it by, in units of EPS."""
    _, partials, total = exact_element_map(lambda x, m: _conic_state_mp(x, m, cometary), el, mu)
    return partials, total


def exact_state_conditioning(el, mu=MU_SUN, cometary=False):
    """The conditioning of `exact_state_partials`."""
    return exact_state_partials(el, mu, cometary)[1]


def units_of_conditioning(got, el, cometary=False):
    """The largest difference of a converted state from the 50-digit state of its elements, in units of
    EPS times its conditioning on them."""
    return np.max(np.abs(np.asarray(got) - exact_keplerian_state(el, cometary=cometary))
                  / (EPS * exact_state_conditioning(el, cometary=cometary)))


def answers(kind, elements_list):
    """The probe's raw answer lines (ok ..., refused <text>, fail ...)."""
    return run_probe("element_conversions_probe", [f"{kind} {fmt(el)} {MU_SUN!r} {TDB!r} TDB" for el in elements_list])


def test_retrograde_orbits_in_the_reference_plane_round_trip():
    """z = vz = 0 with the angular momentum along -z (i = pi), eccentric and circular, and their prograde
    mirrors: Keplerian and Cometary elements rebuild the state, through the engine and through a
    50-digit rotation of the engine's elements, to 1e-14 relative (a few roundings of the state)."""
    circular = math.sqrt(MU_SUN)  # r = 1, v = sqrt(mu / r)
    states = [np.array(s, float) for s in ([1.0, 0.0, 0.0, 0.005, -0.02, 0.0], [0.3, -1.2, 0.0, 0.011, 0.006, 0.0],
                                           [-0.8, 0.5, 0.0, 0.004, 0.02, 0.0], [1.0, 0.0, 0.0, 0.0, -circular, 0.0],
                                           [0.0, 2.0, 0.0, circular / math.sqrt(2.0), 0.0, 0.0],
                                           [1.0, 0.0, 0.0, 0.005, 0.02, 0.0], [1.0, 0.0, 0.0, 0.0, circular, 0.0])]
    kep = [v for v, _ in convert("c2k", states)]
    com = [v for v, _ in convert("c2com", states)]
    for s, k in zip(states, kep):
        retrograde = s[0] * s[4] - s[1] * s[3] < 0
        assert k[2] == (math.pi if retrograde else 0.0) and k[3] == 0.0, k
        assert all(0 <= k[j] < TWO_PI for j in (3, 4, 5)), k
    worst = 0.0
    for back, tp_rounding in ((convert("k2c", kep), 0.0), (convert("com2c", com), np.spacing(TDB)),
                              ([(exact_keplerian_state(k), None) for k in kep], 0.0)):
        for s, (got, _) in zip(states, back):
            # tp is an MJD: its ulp at 60000 (7e-12 day) moves the state by that time.
            bound = 1e-14 + 2 * tp_rounding * np.linalg.norm(s[3:]) / np.linalg.norm(s[:3])
            worst = max(worst, relative_error(got, s) / bound)
    print(f"planar orbits, both senses, Keplerian and Cometary round trips: worst {worst:.2f} of the bound")
    assert worst <= 1


def test_angles_next_to_0_and_pi_keep_the_conditioning_of_the_state():
    """i and ap at 0, 1e-9 rad, 1e-7 and 1e-6 degrees, pi - 1e-9 and 180 degrees: the angles of the rounded
    state within 4 units of their conditioning (the 60-digit reference's), where an arc cosine of the
    cosine loses 1.5e-8 rad, and Keplerian -> Cartesian -> Keplerian -> Cartesian within a metre."""
    d = math.radians
    starts = [[1.7, 0.3, i, 0.8, ap, 1.0] for i, ap in [(1e-9, 2.0), (d(1e-6), 2.0), (d(1e-7), d(1e-6)),
                                                        (0.5, math.pi), (0.5, d(1e-6)), (math.pi - 1e-9, 4.0),
                                                        (0.0, 2.0), (math.pi, 2.0), (d(1e-6), math.pi)]]
    states = [exact_keplerian_state(el) for el in starts]
    kep = [v for v, _ in convert("c2k", states)]
    worst = 0.0
    for el, state, got in zip(starts, states, kep):
        assert all(0 <= got[j] < TWO_PI for j in (3, 4, 5)) and 0 <= got[2] <= math.pi
        if state[2] == 0.0 and state[5] == 0.0:
            continue  # in the plane: raan is 0 and ap the longitude of perihelion, checked by the round trip
        ref, _, cond = exact_cometary(state, MU_SUN)
        for k in (2, 3, 4):
            unit = EPS * (TWO_PI + cond[k])
            worst = max(worst, abs(angle_diff(got[k], ref[k])) / unit)
    again = convert("k2c", [v for v, _ in convert("c2k", [g for g, _ in convert("k2c", kep)])])
    metres = max(np.linalg.norm(g[:3] - s[:3]) * AU_KM * 1e3 for s, (g, _) in zip(states, again))
    print(f"i and ap next to 0 and pi: worst {worst:.2f} units of the conditioning; round trip {metres:.1e} m")
    assert worst <= 4 and metres <= 1.0


def test_covariance_partials_next_to_the_plane():
    """At i = 1e-9 rad and pi - 1e-9 (a state on the node at perihelion among them) the Jacobian of Cartesian ->
    Cometary is finite and within 1e-10 of each row's conditioning of the 60-digit central differences, as
    elsewhere; the Keplerian rows of i, raan and ap are the same numbers."""
    # e = 0.95 at perihelion: tp is the nearest perihelion, as in the reference.
    starts = [[1.7, 0.3, 1e-9, 0.8, 2.0, 1.0], [1.7, 0.95, 1e-9, 0.8, 0.0, 0.0], [2.5, 0.6, math.pi - 1e-9, 4.0, 1.0, 2.0]]
    states = [exact_keplerian_state(el) for el in starts]
    worst = np.zeros(6)
    for state, (_, jac), (_, kjac) in zip(states, convert("c2com", states), convert("c2k", states)):
        assert np.all(np.isfinite(jac)) and np.array_equal(jac[2:5], kjac[2:5])
        ref, partials, cond = exact_cometary(state, MU_SUN)
        scale = np.array([np.linalg.norm(state[:3])] * 3 + [np.linalg.norm(state[3:])] * 3)
        want = partials.copy()
        want[5] = -partials[5]
        worst = np.maximum(worst, np.max(np.abs(jac - want) * scale[None, :], axis=1) / cond)
    print("Cometary Jacobian next to the plane vs mpmath, of the row's conditioning:",
          " ".join(f"{w:.1e}" for w in worst))
    assert np.all(worst <= 1e-10)


def test_keplerian_ellipses_just_before_perihelion():
    """Keplerian -> Cartesian of ellipses with ma just below 2 pi (a = 1000 AU, e 0.999 to 0.999999) against
    the 50-digit state of the same doubles, within 4 units of the state's conditioning (a turn from
    perihelion there is 21 km to 3e7 km); and Cartesian -> Keplerian -> Cartesian before perihelion
    (e 0.99 to 0.9999, q 0.5 and 2 AU) within a kilometre, where ma's own rounding next to 2 pi, over the
    mean motion, moves the state by metres to tens of metres."""
    starts = [[1000.0, e, 1.1, 0.4, 5.0, m] for e in (0.999, 0.9999, 0.99999, 0.999999)
              for m in (math.radians(359.99999), TWO_PI - 1e-3, math.nextafter(TWO_PI, 0.0))]
    worst = 0.0
    for el, (got, _) in zip(starts, convert("k2c", starts)):
        want = exact_keplerian_state(el)
        unit = EPS * exact_state_conditioning(el)
        worst = max(worst, np.max(np.abs(got - want) / unit))
    states = [state_at_true_anomaly(q, e, 1.1, 0.4, 5.0, math.radians(nu))
              for e in (0.99, 0.999, 0.9999) for q in (0.5, 2.0) for nu in (-150.0, -90.0, -20.0, -2.0)]
    back = convert("k2c", [k for k, _ in convert("c2k", states)])
    km = max(np.linalg.norm(got[:3] - s[:3]) * AU_KM for s, (got, _) in zip(states, back))
    print(f"ma just below 2 pi: worst {worst:.2f} units of the conditioning; round trip before perihelion {km:.2e} km")
    assert worst <= 4 and km <= 1.0


def true_anomaly_at(q, a, r):
    """The true anomaly (after perihelion) at which the ellipse (q, a) reaches the distance r."""
    e = 1 - q / a
    return math.acos((q * (1 + e) / r - 1) / e)


def test_conics_far_from_perihelion_to_keplerian():
    """Hyperbolas of e 1.01 to 10 (e 3 with q 0.25 AU, as an interstellar visitor's) from near perihelion out
    along the asymptote to 1e-7 of its angle (H up to 16, 2e7 AU), and long-period comets on ellipses of q 1
    to 1.5 AU and a 1e4 to 1e7 AU, 4 to 5,000 AU from the Sun on the way out and on the way in:
    Cartesian -> Keplerian a, e and ma within 4 units of the state's conditioning (EPS times the element
    plus its conditioning, from the 60-digit elements of the same doubles), and their Jacobian rows within
    1e-8 of it: a wrong or missing term is off by the order of the conditioning, while the chain rule's
    rounding through the eccentricity vector, a difference of terms r v^2 / mu (4e5 here) times its size,
    reaches 5e-10. H and E come from e cosh H = 1 + r / |a| (e cos E = 1 - r / a) and e sinh H (e sin E)
    = r.v / sqrt(mu |a|); from the true anomaly, H = ln((1 + N) / (1 - N)) with N -> 1 keeps only what
    e^(-2H) leaves of 1 - N, and E through sqrt(1 - e) takes the rounding of e over 1 - e. On the way in
    ma lies next to 2 pi, whose rounding the nearest of these comets cannot take (a 1e7 AU 1,000 AU out,
    a 1.5e6 AU 4 AU out): they are refused by name, the rest converted."""
    states = [state_at_true_anomaly(q, e, 0.7, 2.1, 4.0, math.acos(-1 / e) * fraction)
              for e, q in ((3.0, 0.25), (1.5, 1.0), (1.01, 0.5), (10.0, 2.0))
              for fraction in (0.5, 0.9, 0.99, 0.999, 0.9999, 0.99999, 1 - 1e-6, 1 - 1e-7)]
    states += [state_at_true_anomaly(q, 1 - q / a, 1.2, 0.3, 5.5, side * true_anomaly_at(q, a, r))
               for q, a, r in ((1.0, 1e4, 5000.0), (1.0, 1e5, 5000.0), (1.0, 1e7, 1000.0), (1.0, 1e7, 5000.0),
                               (1.5, 1.5e6, 4.0), (1.0, 1e5, 30.0))
               for side in (1, -1)]
    held = []
    for state, answer in zip(states, answers("c2k", states)):
        if answer.startswith("ok"):
            held.append(state)
        else:
            assert answer.startswith(KEPLERIAN_UNHELD + "half a unit in the last place of ma"), answer
            assert np.dot(state[:3], state[3:]) < 0
    assert len(held) >= len(states) - 3
    worst, worst_jacobian = np.zeros(6), np.zeros(6)
    worst_e = 0.0
    for state, (got, jac) in zip(held, convert("c2k", held)):
        ref, partials, cond = exact_cometary(state, MU_SUN, keplerian=True)
        scale = np.array([np.linalg.norm(state[:3])] * 3 + [np.linalg.norm(state[3:])] * 3)
        # e within half a unit of the 60-digit e (what its double can hold) plus 4 units of its
        # conditioning: near e = 1 far out that is some 0.1 of a unit, and each unit more moves the
        # state the elements give by |a| times it in q (5 km for a = 1e7 AU 1000 AU out).
        worst_e = max(worst_e, abs(got[1] - ref[1]) / (0.5 * np.spacing(ref[1]) + 4 * EPS * cond[1]))
        for k in (0, 1, 5):
            # An ellipse's ma comes in [0, 2 pi): before perihelion it is 2 pi less the reference's, and
            # holds no more than the rounding of a number next to 2 pi.
            diff = angle_diff(got[k], ref[k]) if k == 5 else got[k] - ref[k]
            worst[k] = max(worst[k], abs(diff) / (EPS * (max(abs(ref[k]), abs(got[k])) + cond[k])))
            worst_jacobian[k] = max(worst_jacobian[k], np.max(np.abs(jac[k] - partials[k]) * scale) / cond[k])
    print("conics far out, Cartesian -> Keplerian a, e, ma in units of the conditioning:",
          " ".join(f"{worst[k]:.2f}" for k in (0, 1, 5)), "; Jacobian rows",
          " ".join(f"{worst_jacobian[k]:.1e}" for k in (0, 1, 5)), f"; e {worst_e:.2f} of its bound")
    assert np.all(worst <= 4) and np.all(worst_jacobian <= 1e-8) and worst_e <= 1


def test_long_period_comets_far_out_keplerian_round_trip():
    """Comets of q 1 AU on the way out, a 1e4 and 1e5 AU at 5,000 AU and a 1e7 AU at 1,000 and 5,000 AU:
    Cartesian -> Keplerian -> Cartesian comes back as the correctly rounded elements do (their 60-digit
    state, 1.5e-4 to 2.3e-3 km from the given one), up to 16 units of each angle's own rounding (what i,
    raan and ap move the state by, from the 60-digit partials: 0.002 to 0.013 km). A unit of e moves these
    states 0.01 to 12 km, and a, or ma as E - e sin E, from differences of near equals 1e4 units off, by
    0.1 to 0.4 km. (Before perihelion ma's rounding next to 2 pi over the mean motion holds less.)"""
    starts = [(1.0, 1e4, 5000.0), (1.0, 1e5, 5000.0), (1.0, 1e7, 1000.0), (1.0, 1e7, 5000.0)]
    states = [state_at_true_anomaly(q, 1 - q / a, 1.2, 0.3, 5.5, true_anomaly_at(q, a, r)) for q, a, r in starts]
    back = convert("k2c", [k for k, _ in convert("c2k", states)])
    worst, kms = 0.0, []
    for state, (got, _) in zip(states, back):
        rounded = [float(x) for x in exact_cometary(state, MU_SUN, keplerian=True)[0]]
        partials, _ = exact_state_partials(rounded)
        rounded_km = np.linalg.norm(exact_keplerian_state(rounded)[:3] - state[:3]) * AU_KM
        angles_km = sum(16 * np.spacing(rounded[j]) * np.linalg.norm(partials[:3, j]) for j in (2, 3, 4)) * AU_KM
        km = np.linalg.norm(got[:3] - state[:3]) * AU_KM
        kms.append(km)
        worst = max(worst, km / (rounded_km + angles_km))
    print("far-out comets, Keplerian round trip km:", " ".join(f"{k:.1e}" for k in kms), f"; {worst:.2f} of the bound")
    assert worst <= 1


def test_fast_hyperbolas_far_from_perihelion_to_cartesian():
    """Cometary hyperbolas of e 280 to 931 (q 21 to 23 AU) 13,000 to 42,000 days from perihelion, thousands of
    AU out at a tenth of an AU a day: where the universal-variable solve's bracket halves to an anomaly at
    which F is finite and its slope overflows, a step of 0 says nothing of the root. Each state within 4
    units of its conditioning on the elements, as the other conics (50-digit reference of the same
    doubles)."""
    elements = [[q, e, math.radians(179.99995), 1.0, 2.0, TDB + days]
                for q, e, days in ((23.3, 931.2, 41753.0), (23.3, 931.2, 41755.5), (23.3, 931.2, 41757.0),
                                   (23.3, 931.2, 41761.0), (20.9, 279.85, -13484.0), (20.9, 279.85, -13480.0))]
    worst = max(units_of_conditioning(got, el, cometary=True)
                for el, (got, _) in zip(elements, convert("com2c", elements)))
    print(f"fast hyperbolas far out, Cometary -> Cartesian: {worst:.2f} units of the conditioning")
    assert worst <= 4


def test_states_within_rounding_of_a_parabola_have_no_keplerian_elements():
    """Parabolic states (as catalogue comets with e = 1.0 give) and those within 1e-9 of e = 1 are refused as
    Keplerian, by both instances, with the text of Keplerian input e = 1; from 1e-7 off they convert where
    the Keplerian doubles hold the state, with a finite a within 1e-6 of the 60-digit one and a finite
    Jacobian, and come back within a kilometre or within 4 units of what those doubles can say (the state's
    conditioning on them: q = a (1 - e) to |a| times the spacing of e); the others (at perihelion 1e-7 from
    e = 1, where half a unit of e moves q by 1.1e-9 of itself, and before perihelion, where ma lies next to
    2 pi) are refused by name, pointing to Cometary elements."""
    rng = np.random.default_rng(31)
    refused, kept = [], []
    for delta in (0.0, 1e-15, -1e-15, 1e-12, -1e-12, 1e-9, -1e-9, 1e-7, -1e-7, 1e-5, -1e-5):
        for nu in (-120.0, -3.0, 0.0, 40.0):
            state = state_at_true_anomaly(rng.uniform(0.2, 4.0), 1.0 + delta, rng.uniform(0.05, 3.0),
                                          rng.uniform(0, TWO_PI), rng.uniform(0, TWO_PI), math.radians(nu))
            (refused if abs(delta) <= 1e-9 else kept).append(state)
    text = ("refused Keplerian elements with e = 1 describe a parabola, which has no semi-major axis: give the "
            "orbit as Cometary elements (q, e, i, raan, ap, tp)")
    assert answers("c2k", refused) == [text] * len(refused)
    held = []
    for state, answer in zip(kept, answers("c2k", kept)):
        if answer.startswith("ok"):
            held.append(state)
        else:
            assert answer.startswith(KEPLERIAN_UNHELD) and answer.endswith(TO_COMETARY), answer
    assert 0 < len(held) < len(kept)
    worst_a, worst = 0.0, 0.0
    kep = convert("c2k", held)
    for state, (got, jac), (back, _) in zip(held, kep, convert("k2c", [k for k, _ in kep])):
        ref, _, _ = exact_cometary(state, MU_SUN)
        a_ref = ref[0] / (1 - ref[1])
        assert np.all(np.isfinite(jac))
        worst_a = max(worst_a, abs(got[0] / a_ref - 1))
        bound = max(1.0, 4 * EPS * np.linalg.norm(exact_state_conditioning(got)[:3]) * AU_KM)
        worst = max(worst, np.linalg.norm(back[:3] - state[:3]) * AU_KM / bound)
    print(f"near-parabolic Keplerian: a within {worst_a:.1e}, round trip {worst:.2f} of the bound")
    assert worst_a <= 1e-6 and worst <= 1


def test_elements_that_cannot_carry_the_state_are_refused_and_sungrazers_kept():
    """A body 1 AU out moving 0.017 AU/day outward with 1e-6 AU/day across has no Cometary elements: half a
    unit of e would move the state they give by 3e-8 of its size (0.75 km); its Keplerian elements hold
    it. ISON (q 0.012445 AU, e 1.000002) from perihelion out to 1e4 AU and a Kreutz comet (q 0.00779 AU,
    e 0.99992) out to aphelion, before and after perihelion, and that body with 1e-4 and 1e-5 AU/day
    across, keep both sets (before perihelion the Kreutz comet's Keplerian set only where ma's rounding next
    to 2 pi, over the mean motion, holds the state; else it is refused by name), and every accepted set
    comes back within a part in a billion of the state."""
    tilt = 0.5
    radial = {across: np.array([1.0, 0.0, 0.0, 0.017, across * math.cos(tilt), across * math.sin(tilt)])
              for across in (1e-4, 1e-5, 1e-6)}
    comets = []
    for q, e, distances in ((0.012445, 1.000002, (0.012445, 0.1, 1.0, 6.3, 30.0, 1e4)),
                            (0.00779, 0.99992, (0.00779, 0.1, 1.0, 6.3, 30.0, 194.0))):
        for r in distances:
            nu = math.acos(min(1.0, (q * (1 + e) / r - 1) / e))
            comets += [(side, state_at_true_anomaly(q, e, 2.5, 0.3, 1.2, side * nu)) for side in (1, -1)]
    refused = answers("c2com", [radial[1e-6]])
    assert refused[0].startswith("refused Cometary elements cannot hold this state: its conic runs within rounding "
                                 "of a line through the origin"), refused
    worst = 0.0
    for kind, back_kind, rows in (("c2com", "com2c", [*comets, (0, radial[1e-4]), (0, radial[1e-5])]),
                                  ("c2k", "k2c", [*comets, *((0, s) for s in radial.values())])):
        held = []
        for (side, state), answer in zip(rows, answers(kind, [s for _, s in rows])):
            if answer.startswith("ok"):
                held.append(state)
            else:
                assert kind == "c2k" and side < 0 and answer.startswith(KEPLERIAN_UNHELD), answer
        assert len(held) >= len(rows) - 6
        back = convert(back_kind, [el for el, _ in convert(kind, held)])
        for state, (got, _) in zip(held, back):
            worst = max(worst, relative_error(got, state))
    print(f"sungrazers and nearly radial states kept: round trips within {worst:.1e} of the state")
    assert worst <= 1e-9


# ---- what Keplerian elements can hold: e next to 1 and ma next to 2 pi ------------------------------------------

KEPLERIAN_UNHELD = "refused Keplerian elements cannot hold this state: "
TO_COMETARY = "give it as Cometary elements (q, e, i, raan, ap, tp), which hold it"
TO_CARTESIAN = "keep it as Cartesian elements: Cometary elements cannot hold it either"
TO_GIVEN = "keep it as the Cometary elements it is given in"


def inbound_comets():
    """Long-period and near-parabolic comets (a 1e4 to 1e8 AU, q 0.1 to 5 AU) 1.25 to 50,000 AU out on the
    way in, and a few of them on the way out."""
    rows = []
    for a in (1e4, 1e5, 1e6, 1e7, 1e8):
        for q in (0.1, 1.0, 5.0):
            for r in (1.25, 10.0, 100.0, 1000.0, 5e4):
                if q < r < 1.9 * a:
                    for side in ((-1, 1) if r in (10.0, 1000.0) else (-1,)):
                        rows.append(state_at_true_anomaly(q, 1 - q / a, 1.2, 0.3, 5.5,
                                                          side * true_anomaly_at(q, a, r)))
    return rows


def radial_hyperbolas():
    """Nearly radial fast hyperbolas: 10 times the escape speed inward, 5.7 to 524 AU out, 8e-11 to 1e-6 of
    the speed across."""
    rows = []
    along, across = np.array([0.6, -0.48, 0.64]), np.array([0.8, 0.36, -0.48])  # orthonormal, out of the plane
    for r in (5.7, 50.0, 524.0):
        speed = 10 * math.sqrt(2 * MU_SUN / r)
        for fraction in (8e-11, 1.5e-10, 3e-10, 5e-10, 1e-9, 3e-9, 1e-8, 1e-6):
            velocity = speed * (-math.sqrt(1 - fraction**2) * along + fraction * across)
            rows.append(np.array([*(r * along), *velocity]))
    return rows


def cometary_sets(states):
    """Cometary elements of each state: the 50-digit ones rounded to doubles, tp = epoch - t."""
    sets = []
    with mp.workdps(50):
        for state in states:
            x = [mp.mpf(float(c)) for c in state]
            q, e, i, raan, ap, t = _exact_cometary(x[:3], x[3:], mp.mpf(MU_SUN))
            sets.append([float(q), float(e), float(i), float(raan), float(ap), TDB - float(t)])
    return sets


def test_keplerian_elements_hold_their_state_or_are_refused_by_name():
    """Inbound long-period and near-parabolic comets and nearly radial fast hyperbolas, as Cartesian states
    and as Cometary elements (their 50-digit ones rounded): every Keplerian set a conversion returns gives,
    at 50 digits, a state within 2e-9 of the one given (for Cometary elements, their own 50-digit state;
    a part in a billion for half a unit of each element, which the rule bounds, times the unit or so each
    returned element carries), or the set is refused by name. The refusal names Cometary elements where
    those hold the state (their own 50-digit state within a part in a billion) and Cartesian ones where
    they do not. Both kinds of row occur in each group: ma just below 2 pi before perihelion, where the
    doubles are 8.9e-16 rad apart, and e a few units above 1 along a nearly radial line."""
    groups = {"comets": inbound_comets(), "hyperbolas": radial_hyperbolas()}
    worst, worst_cometary = 0.0, 0.0
    for name, states in groups.items():
        cometary_given = cometary_sets(states)
        for kind, inputs, given in (("c2k", states, states),
                                    ("com2k", cometary_given,
                                     [exact_keplerian_state(c, cometary=True) for c in cometary_given])):
            counts = {"kept": 0, TO_COMETARY: 0, TO_CARTESIAN: 0, TO_GIVEN: 0}
            for row, state, answer in zip(inputs, given, answers(kind, inputs)):
                if answer.startswith("ok"):
                    elements = [float(x) for x in answer.split()[1:7]]
                    worst = max(worst, relative_error(exact_keplerian_state(elements), state))
                    counts["kept"] += 1
                    continue
                assert answer.startswith(KEPLERIAN_UNHELD), (name, kind, row, answer)
                pointer = next((p for p in (TO_COMETARY, TO_CARTESIAN, TO_GIVEN) if answer.endswith(p)), answer)
                # Cometary elements given are where the state stays; a state
                # given otherwise goes where it is held.
                assert pointer in ((TO_COMETARY, TO_GIVEN) if kind == "com2k" else (TO_COMETARY, TO_CARTESIAN)), (
                    kind, answer)
                counts[pointer] += 1
                cometary = answers("c2com", [state])[0]
                assert cometary.startswith("ok") == (pointer == TO_COMETARY), (kind, state, cometary)
                if pointer == TO_COMETARY:
                    elements = [float(x) for x in cometary.split()[1:7]]
                    worst_cometary = max(worst_cometary,
                                         relative_error(exact_keplerian_state(elements, cometary=True), state))
            print(name, kind, counts)
            assert counts["kept"] > 0 and counts[TO_COMETARY] + counts[TO_CARTESIAN] + counts[TO_GIVEN] > 0, (
                name, kind, counts)
    print(f"kept Keplerian sets within {worst:.2e} of the state; Cometary sets in their place within "
          f"{worst_cometary:.2e}")
    assert worst <= 2e-9 and worst_cometary <= 1e-9


def test_keplerian_ma_next_to_360_degrees_to_cartesian_through_the_module(rs):
    """Keplerian records in degrees with ma just below 360 (1e-3, 1e-5 and 1e-8 degrees and one spacing of
    doubles before perihelion) on near-parabolic ellipses (a 1e3 to 2.3e6 AU, e 0.999 to 1 - 4.4e-8):
    `_transform_coordinates` to Cartesian about the same origin and frame gives the 50-digit state of the
    given doubles (degrees to radians at 50 digits) within 4 units of its conditioning on the elements, with
    ma's own size counted as its distance from 360, as for the same angle written as ma - 360 (exact in
    doubles): ma pi / 180 next to 2 pi would round to 4.4e-16 rad, days over the mean motion of these
    comets."""
    rows = [[a, e, 10.0, 40.0, 50.0, m]
            for a, e in ((1e3, 0.999), (1e5, 1 - 1e-5), (2.27e6, 1 - 4.4e-8))
            for m in (360.0 - 1e-3, 360.0 - 1e-5, 360.0 - 1e-8, math.nextafter(360.0, 0.0))]
    n = len(rows)
    got = rs._transform_coordinates(np.full(n, TDB), np.array(rows), np.zeros((n, 6, 6)), np.zeros(n, bool),
                                    np.ones(n, np.int32), np.zeros(n, np.int32), np.full(n, 10, np.int32),
                                    0, 0, 10)["elements"]
    worst = 0.0
    for row, state in zip(rows, got):
        with mp.workdps(50):
            exact = _keplerian_state_mp([mp.mpf(row[0]), mp.mpf(row[1])] + [mp.mpf(x) * mp.pi / 180 for x in row[2:]],
                                        mp.mpf(MU_SUN))
            want = np.array([float(x) for x in exact])
        same_angle = [row[0], row[1]] + [math.radians(x) for x in row[2:5]] + [math.radians(row[5] - 360.0)]
        worst = max(worst, np.max(np.abs(state - want) / (EPS * exact_state_conditioning(same_angle))))
    print(f"Keplerian ma next to 360 degrees to Cartesian: {worst:.2f} units of the conditioning")
    assert worst <= 4
