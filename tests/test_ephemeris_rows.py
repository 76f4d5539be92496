"""Ephemeris rows against CSPICE, sympy and finite differences.

The orbits are Kepler orbits about the Sun: the rows read them through the
stand-in of the ephemeris probe (the library's two-body propagation, samples
about the Sun re-centred with DE421), and CSPICE reads the same orbits from SPK
type 5 segments that it writes itself. Observers are placed by the library and
handed as the same numbers to both sides.
"""

from __future__ import annotations

import numpy as np
import pytest
import spiceypy as sp
import sympy

import references as ref
from ephemeris_scene import (AU_KM, C_AU_DAY, DAY_S, GM_AU, ORBITS, SPAN, T0, TARGET_ID, ask_ephemeris,
                             ecliptic_state, ecliptic_to_j2000, et_of, observers, orbit_record, rows, scene_files,
                             spherical_of)

MAS = np.radians(1.0 / 3.6e6)
ARCSEC = np.radians(1.0 / 3600.0)
EPOCHS = T0 + np.linspace(0.0, 365.0, 24) + 0.123


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return scene_files(tmp_path_factory.mktemp("ephemeris_rows"))


@pytest.fixture(scope="module")
def site_observers(files):
    return {code: observers(files, code, EPOCHS) for code in ("T01", "500", "BAR")}


@pytest.fixture
def cspice(files):
    sp.kclear()
    sp.furnsh(str(ref.de421_path()))
    for path in files["spk"].values():
        sp.furnsh(str(path))
    yield sp
    sp.kclear()


def observer_km(o: dict) -> np.ndarray:
    s = np.array(o["state"], float)
    return np.concatenate([s[:3] * AU_KM, s[3:] * AU_KM / DAY_S])


def test_rows_match_cspice_light_time_corrected_positions(site_observers, cspice):
    worst = dict(angle=0.0, rho=0.0, lt=0.0, lt_single=0.0, angle_single=0.0, rho_single=0.0, stellar=0.0,
                 rates=0.0)
    for name in ORBITS:
        for code, obs in site_observers.items():
            answer = rows(orbit_record(name), obs)
            assert "rows" in answer, answer
            for o, row in zip(obs, answer["rows"]):
                et = et_of(o["mjd"])
                state_km, lt = cspice.spkcvo(str(TARGET_ID[name]), et, "J2000", "OBSERVER", "CN", observer_km(o), et,
                                             "SOLAR SYSTEM BARYCENTER", "J2000")
                rho_ref, ra_ref, dec_ref = cspice.recrad(state_km[:3])
                rho, ra, dec, vrho, vra, vdec = row["state"]
                worst["rho"] = max(worst["rho"], abs(rho - rho_ref / AU_KM))
                worst["angle"] = max(worst["angle"], abs(np.angle(np.exp(1j * (ra - ra_ref)))) * np.cos(dec),
                                     abs(dec - dec_ref))
                worst["lt"] = max(worst["lt"], abs(row["light_time"] - lt / DAY_S))
                # A single light-time iteration agrees in direction and range, less so in light time.
                s_lt, lt1 = cspice.spkcvo(str(TARGET_ID[name]), et, "J2000", "OBSERVER", "LT", observer_km(o), et,
                                          "SOLAR SYSTEM BARYCENTER", "J2000")
                _, ra1, dec1 = cspice.recrad(s_lt[:3])
                worst["lt_single"] = max(worst["lt_single"], abs(row["light_time"] - lt1 / DAY_S))
                worst["angle_single"] = max(worst["angle_single"], sp.vsep(s_lt[:3], state_km[:3]))
                worst["rho_single"] = max(worst["rho_single"], abs(rho - sp.vnorm(s_lt[:3]) / AU_KM))
                # Stellar aberration is not applied by the rows.
                s_ab, _ = cspice.spkcvo(str(TARGET_ID[name]), et, "J2000", "OBSERVER", "CN+S", observer_km(o), et,
                                        "SOLAR SYSTEM BARYCENTER", "J2000")
                worst["stellar"] = max(worst["stellar"], sp.vsep(s_ab[:3], state_km[:3]))
                # Rates: the target's geometric velocity at emission minus the observer's.
                target, _ = cspice.spkezr(str(TARGET_ID[name]), et - row["light_time"] * DAY_S, "J2000", "NONE", "0")
                rel = np.concatenate([np.array(row["retarded"][:3]) - o["state"][:3],
                                      (np.array(target[3:]) / AU_KM * DAY_S) - o["state"][3:]])
                want = spherical_of(rel)
                for k in (3, 4, 5):
                    worst["rates"] = max(worst["rates"], abs(row["state"][k] - want[k]) / abs(want[k]))
    print("largest differences:", worst)
    assert worst["angle"] < 0.1 * MAS
    assert worst["rho"] < 1e-10
    assert worst["lt"] < 1e-11
    # One fixed-point pass leaves the emission epoch off by about tau v_r / c,
    # which moves the target by |v| tau v_r / c: below 2e-8 AU for these orbits.
    assert worst["lt_single"] < 2e-10
    assert worst["angle_single"] < 2e-8 and worst["rho_single"] < 2e-8
    assert 1.0 * ARCSEC < worst["stellar"] < 30.0 * ARCSEC
    assert worst["rates"] < 1e-9


def test_retarded_covariance_is_the_covariance_moved_by_prop2b(site_observers):
    """For an ICRF and an ecliptic orbit: M C M^T equals J C J^T with J from
    central differences of CSPICE's prop2b (in J2000 axes)."""
    rng = np.random.default_rng(41)
    a = rng.normal(size=(6, 6)) * np.array([1e-7] * 3 + [1e-9] * 3)
    cov = a @ a.T
    r = ecliptic_to_j2000()
    obs = site_observers["T01"][::6]
    worst = 0.0
    for frame in (0, 1):
        orbit = orbit_record("near_earth", frame=frame, covariance=cov)
        answer = rows(orbit, obs)
        x0 = np.array(orbit["state"])
        for o, row in zip(obs, answer["rows"]):
            dt = o["mjd"] - T0
            jac = np.zeros((6, 6))
            for j in range(6):
                h = 1e-6 if j < 3 else 1e-8
                plus, minus = x0.copy(), x0.copy()
                plus[j] += h
                minus[j] -= h

                def moved(x):
                    x_icrf = x if frame == 0 else np.concatenate([r @ x[:3], r @ x[3:]])
                    return np.array(sp.prop2b(GM_AU, x_icrf, dt))

                jac[:, j] = (moved(plus) - moved(minus)) / (2 * h)
            want = jac @ cov @ jac.T
            got = np.array(row["retarded_covariance"]).reshape(6, 6)
            worst = max(worst, np.linalg.norm(got - want) / np.linalg.norm(want))
    print("retarded covariance, largest relative difference:", worst)
    assert worst < 1e-6


def test_jacobians_against_rows_from_perturbed_initial_states(site_observers):
    """d(row)/d(initial state) by central differences of whole rows. The rows
    leave out the partials of the light time and take the state-transition
    matrix at the observer's epoch rather than at emission, so they agree to
    about tau / (t_obs - t0) in the velocity columns: ~1e-4 a few weeks or more
    after the orbit's epoch (1.3e-2 at 0.12 day, where tau ~ 0.01 day)."""
    cov = np.diag([1e-14] * 3 + [1e-18] * 3)
    obs = site_observers["T01"][1::5]
    worst = 0.0
    for frame in (0, 1):
        base = orbit_record("main_belt", frame=frame, covariance=cov)
        answer = rows(base, obs)
        x0 = np.array(base["state"])
        requests = []
        for j in range(6):
            h = 1e-6 if j < 3 else 1e-8
            for sign in (1, -1):
                x = x0.copy()
                x[j] += sign * h
                requests.append(dict(op="rows", orbit=orbit_record("main_belt", frame=frame, state=x), observers=obs,
                                     settings=dict(iterations=3, tolerance=1e-14)))
        perturbed = ask_ephemeris(requests)
        for i, row in enumerate(answer["rows"]):
            fd = np.zeros((6, 6))
            for j in range(6):
                h = 1e-6 if j < 3 else 1e-8
                plus = np.array(perturbed[2 * j]["rows"][i]["state"])
                minus = np.array(perturbed[2 * j + 1]["rows"][i]["state"])
                d = plus - minus
                d[1] = np.angle(np.exp(1j * d[1]))
                fd[:, j] = d / (2 * h)
            jac = np.array(row["jacobian"]).reshape(6, 6)
            wide = np.array(row["jacobian_wide"]).reshape(6, 9)
            for k in range(6):
                assert np.linalg.norm(wide[k, :6] - jac[k]) <= 1e-14 * np.linalg.norm(jac[k])
            assert np.all(wide[:, 6:] == 0.0)
            for k in range(6):
                worst = max(worst, np.linalg.norm(jac[k] - fd[k]) / np.linalg.norm(fd[k]))
            # The rotation matters at order one: the ecliptic reading of an ICRF orbit misses.
            if frame == 0:
                r6 = np.kron(np.eye(2), ecliptic_to_j2000())
                wrong = jac @ r6
                assert max(np.linalg.norm(wrong[k] - fd[k]) / np.linalg.norm(fd[k]) for k in range(6)) > 0.1
    print("jacobian vs central differences of rows, largest relative difference per output row:", worst)
    assert worst < 1e-3


def test_matrices_present_as_the_orbit_and_run_allow(site_observers):
    obs = site_observers["BAR"][:2]
    cov = np.eye(6) * 1e-16
    cases = [
        (dict(covariance=None), dict(covariance=False, retarded_covariance=False, jacobian=False, jacobian_wide=True)),
        (dict(covariance=cov), dict(covariance=True, retarded_covariance=True, jacobian=True, jacobian_wide=True)),
        (dict(covariance=cov, stm=False, wide=False),
         dict(covariance=False, retarded_covariance=False, jacobian=False, jacobian_wide=False)),
        (dict(covariance=cov, stm=False), dict(covariance=False, retarded_covariance=False, jacobian=False,
                                                jacobian_wide=True)),
    ]
    for orbit_args, present in cases:
        answer = rows(orbit_record("main_belt", **orbit_args), obs, second_order=[False, True])
        for row in answer["rows"]:
            for key, want in present.items():
                assert (row[key] is not None) == want, (orbit_args, key)
            assert row["hessian_wide"] is None
        assert answer["rows"][0]["hessian"] is None and answer["rows"][1]["hessian"] is not None


@pytest.mark.parametrize("frame,name", [(2, "ITRF93"), (3, "Galactic")])
@pytest.mark.parametrize("with_covariance", [False, True])
def test_orbits_in_other_frames_are_refused(site_observers, frame, name, with_covariance):
    orbit = orbit_record("main_belt", frame=frame, covariance=np.eye(6) * 1e-16 if with_covariance else None,
                         orbit_id="odd")
    answer = rows(orbit, site_observers["BAR"][:3])
    assert answer == {"error": f"propagation error: Transform error for 'odd': Unsupported frame rotation: {name} → "
                               "EclipticJ2000", "rows_appended": 0}


def test_spherical_jacobian_and_hessian_against_sympy():
    x = sympy.symbols("x y z vx vy vz", real=True)
    px, py, pz, vx, vy, vz = x
    rho = sympy.sqrt(px**2 + py**2 + pz**2)
    vrho = (px * vx + py * vy + pz * vz) / rho
    h = sympy.sqrt(px**2 + py**2)
    funcs = [rho, sympy.atan2(py, px), sympy.asin(pz / rho), vrho, (px * vy - py * vx) / h**2,
             (vz - pz * vrho / rho) / h]
    jac = sympy.lambdify(x, sympy.Matrix(funcs).jacobian(x), "mpmath")
    hess = [sympy.lambdify(x, sympy.hessian(f, x), "mpmath") for f in funcs]
    rng = np.random.default_rng(7)
    states = [np.concatenate([rng.normal(size=3) * s, rng.normal(size=3) * 0.01]) for s in (0.01, 1.0, 3.0)]
    states.append(np.array([0.3, -1e-3, 2.0, 0.01, 0.02, -0.003]))  # near the pole
    answers = ask_ephemeris([dict(op="spherical", state=[float(v) for v in s]) for s in states])
    for s, a in zip(states, answers):
        want_j = np.array(jac(*s).tolist(), dtype=float)
        got_j = np.array(a["jacobian"]).reshape(6, 6)
        for i in range(6):
            assert np.linalg.norm(got_j[i] - want_j[i]) <= 1e-12 * np.linalg.norm(want_j[i])
        got_h = np.array(a["hessian"]).reshape(6, 6, 6)
        for i in range(6):
            want_h = np.array(hess[i](*s).tolist(), dtype=float)
            assert np.linalg.norm(got_h[i] - want_h) <= 1e-10 * np.linalg.norm(want_h)
        assert a["values"] == a["plain"]
        np.testing.assert_allclose(a["values"], spherical_of(s), rtol=1e-14)
