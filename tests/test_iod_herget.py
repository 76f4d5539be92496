"""Herget's method against independent references.

Synthetic observations of known orbits (CSPICE `prop2b`, real MPC sites on the
DE421 Earth; see iod_reference.py); residuals recomputed with CSPICE from the
states the engine returns.
"""

from __future__ import annotations

import math

import numpy as np
import pytest

from iod_reference import ARCSEC, SITES, T_MID, World, angles, ask, observe, propagate


def solutions(values: np.ndarray) -> list[dict]:
    count, rest = int(values[0]), values[1:]
    out = []
    for k in range(count):
        s = rest[k * 15:(k + 1) * 15]
        out.append(dict(lambda_max=s[0], lambda_min=s[1], rho1=s[2], rho2=s[3], chi2=s[4], reduced=s[5],
                        n=int(s[6]), iterations=int(s[7]), state=s[8:14], converged=bool(s[14])))
    return out


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    w = World(tmp_path_factory.mktemp("herget"))
    yield w
    w.close()


def arc(world, name, days, n, noise=0.0, seed=1):
    """n observations over `days` from the rotating list of sites, with the
    truth at the first epoch and the true topocentric ranges."""
    t = T_MID - days / 2 + np.linspace(0.0, days, n)
    codes = [SITES[k % len(SITES)] for k in range(n)]
    truth_mid = world.truth(name)
    ra, dec, obs = observe(world, truth_mid, T_MID, t, codes, noise_arcsec=noise, rng=np.random.default_rng(seed))
    first = propagate(truth_mid, t[0] - T_MID)
    last = propagate(truth_mid, t[-1] - T_MID)
    rho = (np.linalg.norm(first[:3] - obs[0, :3]), np.linalg.norm(last[:3] - obs[-1, :3]))
    return dict(ra=ra, dec=dec, t=t, obs=obs[:, :3], first=first, rho=rho)


def herget(a, **config):
    status, v, text = ask("herget", ra=a["ra"], dec=a["dec"], t=a["t"], obs=a["obs"], **config)
    assert status == "ok", text
    return solutions(v)


def residual_chi2(state, a):
    """Sum of squared inner residuals of a state at the first epoch, by CSPICE."""
    chi2 = 0.0
    for i in range(1, len(a["t"]) - 1):
        ra_c, dec_c = angles(propagate(state, a["t"][i] - a["t"][0])[:3] - a["obs"][i])
        d_ra = (a["ra"][i] - ra_c + math.pi) % (2 * math.pi) - math.pi
        chi2 += (d_ra * math.cos(a["dec"][i])) ** 2 + (a["dec"][i] - dec_c) ** 2
    return chi2


@pytest.mark.parametrize("name, days, n", [("main-belt", 20.0, 6), ("near-earth", 10.0, 6)])
def test_seeded_solve_reaches_the_truth(world, name, days, n):
    a = arc(world, name, days, n)
    for f1, f2 in ((1.05, 0.95), (0.95, 1.05)):
        (s,) = herget(a, seed=[a["rho"][0] * f1, a["rho"][1] * f2])
        assert s["converged"]
        err_rho = max(abs(s["rho1"] / a["rho"][0] - 1), abs(s["rho2"] / a["rho"][1] - 1))
        err_pos = np.linalg.norm(s["state"][:3] - a["first"][:3])
        print(f"{name} from ({f1}, {f2}): {s['iterations']} iterations, ranges {err_rho:.1e} relative, "
              f"position {err_pos:.1e} AU")
        assert err_rho <= 1e-9 and err_pos <= 1e-9


def test_seedless_search(world):
    a = arc(world, "main-belt", 20.0, 6)
    found = herget(a)
    assert found
    best = found[0]
    assert abs(best["rho1"] / a["rho"][0] - 1) <= 1e-8 and abs(best["rho2"] / a["rho"][1] - 1) <= 1e-8
    chi2s = [s["chi2"] for s in found]
    assert chi2s == sorted(chi2s)
    neo = arc(world, "near-earth", 10.0, 6)
    got = herget(neo)
    print(f"main belt: {len(found)} solutions, best chi2 {best['chi2']:.1e}; near-Earth: {len(got)} solutions, "
          + (f"best ranges {got[0]['rho1']:.6f}, {got[0]['rho2']:.6f} (true {neo['rho'][0]:.6f}, "
             f"{neo['rho'][1]:.6f}), chi2 {got[0]['chi2']:.1e}" if got else "none"))


def test_normal_matrix_and_step_from_jets_against_central_differences(world):
    """With one iteration the normal matrix is that of the seed ranges and the
    returned ranges are the seed plus one Gauss-Newton step. Both against the
    same built from central differences of residuals that CSPICE recomputes
    from the states `herget_evaluate_pair` gives for shifted ranges: the
    eigenvalues (invariant to the sign of a partial) and the step (which is not)."""
    a = arc(world, "main-belt", 20.0, 6)
    rho = np.array(a["rho"]) * np.array([1.01, 0.99])
    (s,) = herget(a, seed=rho, max_range_iterations=1)
    H = 1e-6

    def computed(r):
        status, v, text = ask("herget_pair", ra=a["ra"], dec=a["dec"], t=a["t"], obs=a["obs"], rho=r)
        assert status == "ok", text
        out = []
        for i in range(1, len(a["t"]) - 1):
            ra_c, dec_c = angles(propagate(v[1:7], a["t"][i] - a["t"][0])[:3] - a["obs"][i])
            out += [ra_c, dec_c]
        return np.array(out)

    cos_dec = np.repeat(np.cos(a["dec"][1:-1]), 2)
    cos_dec[1::2] = 1.0
    jac = np.empty((2 * (len(a["t"]) - 2), 2))
    for j in range(2):
        step = np.zeros(2)
        step[j] = H * rho[j]
        jac[:, j] = cos_dec * (computed(rho + step) - computed(rho - step)) / (2 * step[j])
    observed = np.ravel(np.column_stack([a["ra"][1:-1], a["dec"][1:-1]]))
    at_seed = computed(rho)
    residuals = observed - at_seed
    residuals[0::2] = ((residuals[0::2] + math.pi) % (2 * math.pi) - math.pi)
    residuals *= cos_dec
    normal = jac.T @ jac
    want = np.sort(np.linalg.eigvalsh(normal))[::-1]
    got = np.array([s["lambda_max"], s["lambda_min"]])
    # Relative to the matrix's size: the smaller eigenvalue is 2e4 times smaller
    # and carries the differences' rounding (1e-10 of the partials) magnified.
    err = np.max(np.abs(got - want)) / want[0]
    want_step = np.linalg.solve(normal, jac.T @ residuals)
    got_step = np.array([s["rho1"], s["rho2"]]) - rho
    err_step = np.max(np.abs(got_step - want_step)) / np.max(np.abs(want_step))
    print(f"normal-matrix eigenvalues {got} vs central differences {want}: {err:.1e} of the largest; "
          f"step {got_step} vs {want_step}: {err_step:.1e} relative")
    assert err <= 1e-6 and err_step <= 1e-6


def test_chi2_with_noise_against_cspice(world):
    a = arc(world, "main-belt", 20.0, 8, noise=1.0, seed=7)
    (s,) = herget(a, seed=a["rho"])
    want = residual_chi2(s["state"], a)
    print(f"1 arcsec noise: chi2 {s['chi2']:.6e} rad^2 (CSPICE {want:.6e}), {s['iterations']} iterations")
    assert abs(s["chi2"] / want - 1) <= 1e-6
    assert s["reduced"] == s["chi2"] / (2 * 8 - 6)
    # Of order (1 arcsec)^2 per residual.
    assert 0.05 < s["chi2"] / (2 * 6 * ARCSEC**2) < 20
