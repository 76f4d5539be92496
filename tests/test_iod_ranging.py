"""Attributables and systematic ranging against independent references.

The attributable against numpy's straight-line fits and inverse; the
admissible region against two-body energies computed in numpy; ranging on
synthetic observations of known orbits (CSPICE `prop2b`, real MPC sites on the
DE421 Earth, with light time and Gaussian noise where stated; see
iod_reference.py) must bracket the true range and range rate.
"""

from __future__ import annotations

import math

import numpy as np
import pytest

from iod_reference import ARCSEC, MU_SUN, SITES, T_MID, World, ask, observe, propagate

TWO_PI = 2 * math.pi


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    w = World(tmp_path_factory.mktemp("ranging"))
    yield w
    w.close()


def track(world, name, t, light_time=False, noise=0.0, seed=3):
    codes = [SITES[0]] * len(t) if t[-1] - t[0] < 1 else [SITES[k % len(SITES)] for k in range(len(t))]
    truth = world.truth(name)
    ra, dec, obs = observe(world, truth, T_MID, t, codes, light_time=light_time, noise_arcsec=noise,
                           rng=np.random.default_rng(seed))
    return dict(ra=ra, dec=dec, t=np.asarray(t, float), obs=obs[:, :3], vel=obs[:, 3:], truth=truth)


def attributable(tr):
    status, v, text = ask("attributable", ra=tr["ra"], dec=tr["dec"], t=tr["t"], obs=tr["obs"], vel=tr["vel"])
    assert status == "ok", text
    return dict(ra=v[0], dec=v[1], ra_rate=v[2], dec_rate=v[3], t_mid=v[4], cov=v[5:21].reshape(4, 4),
                position=v[21:24], velocity=v[24:27], n=int(v[27]), arc=v[28])


def ranging(tr, **config):
    status, v, text = ask("ranging", ra=tr["ra"], dec=tr["dec"], t=tr["t"], obs=tr["obs"], vel=tr["vel"], **config)
    assert status == "ok", text
    n_evaluated, n_nodes, n_admissible = int(v[0]), int(v[1]), int(v[2])
    grid, lower, upper = (v[3 + k * n_nodes:3 + (k + 1) * n_nodes] for k in range(3))
    rest = v[3 + 3 * n_nodes:]
    samples = rest[1:].reshape(int(rest[0]), 10)
    return dict(n_evaluated=n_evaluated, n_admissible=n_admissible, grid=grid, lower=lower, upper=upper,
                rho=samples[:, 0], rho_dot=samples[:, 1], chi2=samples[:, 2], reduced=samples[:, 3],
                states=samples[:, 4:])


@pytest.mark.parametrize("case", ["plain", "across 0/2pi", "uneven"])
def test_attributable_against_numpy(world, case):
    t = T_MID + np.array([0.0, 0.03, 0.05, 0.09, 0.12])
    if case == "uneven":
        t = T_MID + np.array([0.0, 0.01, 0.015, 0.02, 0.12])  # t_mid from the ends only
    tr = track(world, "near-earth", t)
    if case == "across 0/2pi":
        # Rotate the track so that it crosses RA 0 between the second and third observation.
        tr["ra"] = (tr["ra"] - 0.5 * (tr["ra"][1] + tr["ra"][2])) % TWO_PI
        assert tr["ra"][0] > math.pi > tr["ra"][-1] or tr["ra"][-1] > math.pi > tr["ra"][0]
    a = attributable(tr)
    t_mid = 0.5 * (t[0] + t[-1])
    assert a["t_mid"] == t_mid and a["n"] == 5 and a["arc"] == t[-1] - t[0]
    dt = t - t_mid
    cos_d = math.cos(np.mean(tr["dec"]))
    ra_unwrapped = np.unwrap(tr["ra"])
    ra_rate_c, ra_c = np.polyfit(dt, ra_unwrapped * cos_d, 1)
    dec_rate, dec0 = np.polyfit(dt, tr["dec"], 1)
    assert abs(((ra_c / cos_d) % TWO_PI) - a["ra"]) <= 1e-12 and 0 <= a["ra"] < TWO_PI
    assert abs(ra_rate_c / cos_d - a["ra_rate"]) <= 1e-12 * max(1, abs(a["ra_rate"]))
    assert abs(dec0 - a["dec"]) <= 1e-12 and abs(dec_rate - a["dec_rate"]) <= 1e-12 * max(1, abs(dec_rate))
    n_inv = np.linalg.inv(np.array([[5, dt.sum()], [dt.sum(), (dt * dt).sum()]]))
    want = np.zeros((4, 4))
    want[np.ix_([0, 2], [0, 2])] = n_inv / cos_d**2
    want[np.ix_([1, 3], [1, 3])] = n_inv
    assert np.all(np.abs(a["cov"] - want) <= 1e-12 * np.abs(want))
    # The observer at t_mid: piecewise linear over all epochs.
    for k in range(3):
        assert abs(a["position"][k] - np.interp(t_mid, t, tr["obs"][:, k])) <= 1e-15
        assert abs(a["velocity"][k] - np.interp(t_mid, t, tr["vel"][:, k])) <= 1e-17


@pytest.mark.parametrize("a_max", [100.0, math.inf])
def test_admissible_region_bounds_have_the_limiting_energy(world, a_max):
    tr = track(world, "main-belt", T_MID + np.linspace(0.0, 0.1, 4))
    att = attributable(tr)
    r = ranging(tr, a_max=a_max, rho_samples=0)
    assert r["n_admissible"] == np.count_nonzero(~np.isnan(r["lower"])) > 0
    ra, dec = att["ra"], att["dec"]
    u = np.array([math.cos(dec) * math.cos(ra), math.cos(dec) * math.sin(ra), math.sin(dec)])
    u_a = np.array([-math.cos(dec) * math.sin(ra), math.cos(dec) * math.cos(ra), 0.0])
    u_d = np.array([-math.sin(dec) * math.cos(ra), -math.sin(dec) * math.sin(ra), math.cos(dec)])
    e_max = -MU_SUN / (2 * a_max) if math.isfinite(a_max) else 0.0
    worst = 0.0
    for rho, lo, hi in zip(r["grid"], r["lower"], r["upper"]):
        if np.isnan(lo):
            continue
        pos = att["position"] + rho * u
        w = att["velocity"] + rho * (att["ra_rate"] * u_a + att["dec_rate"] * u_d)

        def energy(rho_dot):
            v = w + rho_dot * u
            return 0.5 * v @ v - MU_SUN / np.linalg.norm(pos)

        scale = MU_SUN / np.linalg.norm(pos)
        for bound in (lo, hi):
            worst = max(worst, abs(energy(bound) - e_max) / scale)
        assert energy(0.5 * (lo + hi)) < e_max
    print(f"a_max {a_max}: {r['n_admissible']} admissible nodes, worst energy offset {worst:.1e} of GM/r")
    assert worst <= 1e-12


@pytest.mark.parametrize("name", ["main-belt", "near-earth"])
def test_ranging_brackets_the_true_range_and_rate(world, name):
    """One night: 4 observations over 2 hours with light time and 0.3 arcsec
    noise. Samples within three sigma (chi2 per residual below (0.9 arcsec)^2)
    span the true topocentric range at t_mid, and at the two sampled ranges
    around it their range rates span the true range rate."""
    t = T_MID + np.linspace(0.0, 2.0 / 24.0, 4)
    tr = track(world, name, t, light_time=True, noise=0.3)
    limit = (3 * 0.3 * ARCSEC) ** 2
    r = ranging(tr, max_reduced_chi2=limit)
    t_mid = 0.5 * (t[0] + t[-1])
    obj = propagate(tr["truth"], t_mid - T_MID)
    att = attributable(tr)
    d = obj[:3] - att["position"]
    true_rho = np.linalg.norm(d)
    true_rate = d @ (obj[3:] - att["velocity"]) / true_rho
    assert len(r["rho"]) > 0
    assert r["rho"].min() < true_rho < r["rho"].max()
    sampled = np.unique(r["rho"])
    below, above = sampled[sampled < true_rho].max(), sampled[sampled > true_rho].min()
    for rho in (below, above):
        rates = r["rho_dot"][r["rho"] == rho]
        assert rates.min() < true_rate < rates.max(), (rho, rates.min(), rates.max(), true_rate)
    print(f"{name}: {len(r['rho'])} of {r['n_evaluated']} samples retained, ranges {r['rho'].min():.4f} to "
          f"{r['rho'].max():.4f} AU around {true_rho:.4f}")


def test_dense_ranging_finds_the_range_of_a_noise_free_arc(world):
    t = T_MID - 5.0 + np.linspace(0.0, 10.0, 6)
    tr = track(world, "main-belt", t)
    r = ranging(tr, rho_samples=200, rho_dot_samples=200, rho_min=0.5, rho_max=5.0)
    t_mid = 0.5 * (t[0] + t[-1])
    obj = propagate(tr["truth"], t_mid - T_MID)
    att = attributable(tr)
    d = obj[:3] - att["position"]
    true_rho = np.linalg.norm(d)
    true_rate = d @ (obj[3:] - att["velocity"]) / true_rho
    best_rho, best_rate = r["rho"][0], r["rho_dot"][0]
    print(f"10-day arc, 200 x 200 samples: best range {best_rho:.5f} AU (true {true_rho:.5f}, "
          f"{abs(best_rho / true_rho - 1):.1e} off), range rate {best_rate:.3e} AU/day (true {true_rate:.3e}), "
          f"chi2 {r['chi2'][0]:.1e}")
    assert abs(best_rho / true_rho - 1) <= 0.05
    assert np.all(np.diff(r["chi2"]) >= 0)
