"""Candidate generation, candidate refinement and the entry of initial orbit
determination against independent references.

Synthetic astrometry is made without the engine (iod_reference.py): the object
moved by CSPICE `prop2b` with the Sun's GM, observers at real MPC sites on the
DE421 Earth and a test binary PCK, light time iterated where asked. The entry
reads it as ADES text (UTC obsTime from TDB through ERFA) with the engine's
reader, conversion and observers. Independent fits: scipy `least_squares` on
CSPICE `prop2b`.
"""

from __future__ import annotations

import json
import math

import numpy as np
import pytest
import spiceypy as sp
from astropy.time import Time
from scipy.optimize import least_squares

import references as ref
from body_states_probe import earth_orientation_kernel
from iod_reference import ARCSEC, C_AU_PER_DAY, FIRST_DAY, MU_SUN, World, angles, observe, propagate
from references import run_probe

N_DAYS = 80                          # the orientation kernel's span, days after FIRST_DAY
T_REF = 51544.5 + FIRST_DAY + 40.0   # middle of the span, MJD TDB

# name -> (heliocentric distance at T_REF, semi-major axis, angle from
# opposition (rad), tilt of the orbit plane (rad), radial share of the speed)
ORBITS = {
    "main-belt": (2.6, 2.75, 0.05, 0.15, 0.08),
    "near-earth": (1.2, 1.45, 0.1, 0.3, 0.25),     # about 0.2 AU from the Earth
    "tno": (42.0, 44.0, 0.05, 0.3, 0.02),        # observed near opposition
    "comet": (1.25, 3.5, 0.6, 0.2, 0.03),          # near perihelion, e about 0.64
    "twilight": (0.7306, 0.95, -0.426, 0.227, 0.228),  # a 0.95, e 0.32; 0.48 AU from the Earth, 43 deg from the Sun
}
# name -> (days, observations, sites)
ARCS = {
    "main-belt": (28.0, 20, ["F51", "G96", "I41"]),
    "near-earth": (10.0, 12, ["F51", "G96", "I41"]),
    "tno": (60.0, 15, ["568", "309", "F51"]),
    "comet": (20.0, 12, ["G96", "I41", "W84"]),
    "twilight": (5.0, 9, ["F51", "G96", "I41"]),
}


class LongWorld(World):
    """The kernels of iod_reference.World over a longer span."""

    def __init__(self, tmp_path):
        self.bpc = earth_orientation_kernel(tmp_path / "earth.bpc", FIRST_DAY, N_DAYS)
        self.sites = json.loads(ref.obscodes_path().read_text())
        self.gm_pck = ref.write_text_pck(tmp_path / "gm.tpc")
        sp.kclear()
        sp.furnsh(str(ref.de421_path()))
        sp.furnsh(str(self.bpc))

    def truth(self, name: str) -> np.ndarray:
        r_h, a, off, tilt, radial = ORBITS[name]
        e_hat = self.earth(T_REF)[:3]
        e_hat /= np.linalg.norm(e_hat)
        north = np.array([0.0, -0.3977771559319137, 0.9174820620691818])
        side = np.cross(north, e_hat)
        r_dir = math.cos(off) * e_hat + math.sin(off) * side
        along = np.cross(north, r_dir)
        along = math.cos(tilt) * along + math.sin(tilt) * np.cross(r_dir, along)
        speed = math.sqrt(MU_SUN * (2.0 / r_h - 1.0 / a))
        v = speed * (math.sqrt(1.0 - radial**2) * along / np.linalg.norm(along) + radial * r_dir)
        return np.concatenate([r_h * r_dir, v])


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    w = LongWorld(tmp_path_factory.mktemp("iod_entry"))
    yield w
    w.close()


def ask(world, requests: list[dict]) -> list[dict]:
    context = {"op": "context", "spk": [str(ref.de421_path())], "bpc": [str(world.bpc)],
               "obscodes": str(ref.obscodes_path()), "gm_pck": str(world.gm_pck)}
    answers = run_probe("iod_entry_probe", [json.dumps(r) for r in [context] + requests], timeout=600)
    assert json.loads(answers[0]) == {"ok": True}
    return [json.loads(a) for a in answers[1:]]


def utc_epochs(mjd_tdb) -> tuple[list[str], np.ndarray]:
    """ADES obsTime texts (UTC to the microsecond) of TDB dates, and the TDB
    dates of those texts, both through ERFA."""
    utc = Time(np.asarray(mjd_tdb), format="mjd", scale="tdb").utc
    utc.precision = 6
    texts = [t + "Z" for t in utc.isot]
    back = Time([t[:-1] for t in texts], format="isot", scale="utc").tdb.mjd
    return texts, np.asarray(back)


class Arc:
    """Observations of one object: TDB epochs, angles, heliocentric observer
    states, the truth at T_REF and the ADES text."""

    def __init__(self, world, name, light_time=True, noise=0.0, rms=0.1, seed=0, days=None, n=None, nominal=None):
        span, count, sites = ARCS[name]
        days, n = days or span, n or count
        if nominal is None:
            nominal = T_REF - days / 2 + np.linspace(0.0, days, n)
        n = len(nominal)
        self.texts, self.t = utc_epochs(nominal)
        self.codes = [sites[k % len(sites)] for k in range(n)]
        self.truth = world.truth(name)
        self.ra, self.dec, obs = observe(world, self.truth, T_REF, self.t, self.codes, light_time=light_time,
                                         noise_arcsec=noise, rng=np.random.default_rng(seed))
        self.obs = obs[:, :3]
        self.rms = rms
        rows = [f"1|CCD|{c}|{s}|{math.degrees(a)!r}|{math.degrees(d)!r}|{rms}|{rms}|Gaia2"
                for c, s, a, d in zip(self.codes, self.texts, self.ra, self.dec)]
        self.ades = "# version=2022\npermID|mode|stn|obsTime|ra|dec|rmsRA|rmsDec|astCat\n" + "\n".join(rows) + "\n"

    def truth_at(self, mjd):
        return propagate(self.truth, mjd - T_REF)


def iod_request(arc, **config):
    return {"op": "iod", "ades": arc.ades, "config": {"weighting": "own", **config}}


def wrap(x):
    return (x + math.pi) % (2 * math.pi) - math.pi


def weighted_fit(arc, indices, epoch, x0, t, observers):
    """The independent two-body fit without light time: weighted residuals of
    the chosen observations at their TDB dates `t` from the heliocentric
    `observers` for a state at `epoch`, scipy's Levenberg-Marquardt on CSPICE's
    two-body propagation."""
    sigma = arc.rms * ARCSEC

    def residuals(x):
        out = []
        for i in indices:
            ra_c, dec_c = angles(propagate(x, t[i] - epoch)[:3] - observers[i])
            out += [wrap(arc.ra[i] - ra_c) * math.cos(arc.dec[i]) / sigma, (arc.dec[i] - dec_c) / sigma]
        return np.array(out)

    scale = np.concatenate([np.full(3, np.linalg.norm(x0[:3])), np.full(3, np.linalg.norm(x0[3:]))])
    fit = least_squares(residuals, x0, jac="3-point", method="lm", x_scale=scale, xtol=1e-15, ftol=1e-15,
                        gtol=1e-15)
    return fit.x


# Central-difference steps (AU, AU/day): about the cube root of the rounding
# error times the size of position and velocity, where truncation and rounding
# balance (1e-7 and 1e-9 leave 7e-6 of rounding in the inverse).
STEP_POS, STEP_VEL = 1e-5, 1e-7
METHODS = {0: "Gauss", 1: "OriginCentric", 2: "Herget", 3: "SystematicRanging"}


@pytest.mark.parametrize("name", ["main-belt", "near-earth", "tno", "comet"])
def test_end_to_end_matches_an_independent_weighted_fit(world, name):
    arc = Arc(world, name)
    (out,) = ask(world, [iod_request(arc)])
    assert "error" not in out, out
    assert out["converged"] and out["covariance"] is not None
    indices = out["subset"] if out["subset"] is not None else list(range(len(arc.t)))
    epoch = out["epoch"]
    state = np.array(out["state"])
    # NOTE: the fit reads the observation times as the engine does, and places
    # the observers (CSPICE) at those dates. The engine's UTC to TDB conversion
    # keeps four terms of TDB - TT on a Julian date (40 us resolution,
    # astrodynamics/src/time/epoch.cpp) and differs from ERFA's by 17 to 81 us
    # here; with ERFA's dates and observers the fit of the TNO moves by 7e-3 AU
    # (0.3 sigma of its covariance), those of the others by less than 1e-9 AU.
    t = np.array(out["t"])
    observers = np.array([world.observer(c, ti)[:3] for c, ti in zip(arc.codes, t)])
    fit = weighted_fit(arc, indices, epoch, state, t, observers)
    truth = arc.truth_at(epoch)
    d_pos = np.linalg.norm(state[:3] - fit[:3])
    d_vel = np.linalg.norm(state[3:] - fit[3:]) / np.linalg.norm(fit[3:])
    t_pos = np.linalg.norm(fit[:3] - truth[:3])
    t_vel = np.linalg.norm(fit[3:] - truth[3:]) / np.linalg.norm(truth[3:])
    print(f"{name}: method {METHODS[out['method']]}, triplet {out['triplet']}, {len(indices)} of {len(arc.t)} "
          f"observations, {out['iterations']} iterations; against the fit {d_pos:.1e} AU, {d_vel:.1e} relative; "
          f"fit against the truth {t_pos:.1e} AU, {t_vel:.1e} relative")
    bound = 1e-6 if name == "tno" else 1e-7
    assert d_pos <= bound and d_vel <= bound
    # Two-body fits without light time to light-time data: the state absorbs
    # the retardation, to these bounds.
    if name in ("main-belt", "near-earth"):
        assert t_pos <= 4e-4 and t_vel <= 5e-4
    elif name == "tno":
        # Measured 5.8e-3 AU (7.6e-4 relative): over 60 days the range of a TNO
        # is determined to about 0.02 AU, and the retardation of 0.24 day that
        # the fit absorbs moves it along that weak direction.
        assert t_pos <= 6e-3 and t_vel <= 6e-3


def tracklets(nights, per_night=3, minutes=20.0):
    """Epochs of `per_night` observations `minutes` apart on each of the
    nights (days from the first), about T_REF."""
    days = np.array([d + k * minutes / 1440.0 for d in nights for k in range(per_night)])
    return T_REF - 4.5 + days


def test_low_elongation_keeps_the_root_that_fits(world):
    """The inner object 43 degrees from the Sun in tracklets of three on days
    0, 2, 5 and 9: the range equation of its triplets has more than one
    admissible root, and the first estimate settles on none that gives a
    solution; the Herget search on all observations then finds another minimum
    of the two-body fit, 0.13 AU from the truth. The entry must land in the
    basin of the truth: its state matches the independent two-body fit started
    from the truth, as in the end-to-end cross-check above."""
    nights = (0, 2, 5, 9)
    arc = Arc(world, "twilight", nominal=tracklets(nights))
    (out,) = ask(world, [iod_request(arc)])
    assert "error" not in out, out
    indices = out["subset"] if out["subset"] is not None else list(range(len(arc.t)))
    epoch, state, t = out["epoch"], np.array(out["state"]), np.array(out["t"])
    observers = np.array([world.observer(c, ti)[:3] for c, ti in zip(arc.codes, t)])
    fit = weighted_fit(arc, indices, epoch, arc.truth_at(epoch), t, observers)
    d_pos = np.linalg.norm(state[:3] - fit[:3])
    d_vel = np.linalg.norm(state[3:] - fit[3:]) / np.linalg.norm(fit[3:])
    print(f"nights {nights}: method {METHODS[out['method']]}, triplet {out['triplet']}; against the fit from the "
          f"truth {d_pos:.1e} AU, {d_vel:.1e} relative; the truth {np.linalg.norm(fit[:3] - arc.truth_at(epoch)[:3]):.1e} AU")
    assert d_pos <= 1e-7 and d_vel <= 1e-7


def test_noisy_solutions_follow_their_covariance(world):
    """200 realisations of 0.5" noise: the squared Mahalanobis distance of each
    solution from the noise-free one, under its returned covariance, is chi-square
    with 6 degrees of freedom."""
    n_runs = 200
    clean = Arc(world, "main-belt", rms=0.5)
    arcs = [Arc(world, "main-belt", noise=0.5, rms=0.5, seed=1000 + k) for k in range(n_runs)]
    answers = ask(world, [iod_request(clean)] + [iod_request(a) for a in arcs])
    reference = answers[0]
    x0 = np.array(reference["state"])
    d2 = []
    for out in answers[1:]:
        assert "error" not in out, out
        assert out["epoch"] == reference["epoch"], "the noisy solutions share the noise-free epoch"
        delta = np.array(out["state"]) - x0
        cov = np.array(out["covariance"]).reshape(6, 6)
        d2.append(float(delta @ np.linalg.solve(cov, delta)))
    d2 = np.array(d2)
    mean, above = d2.mean(), np.mean(d2 > 16.81)
    print(f"Mahalanobis d^2 over {n_runs} runs: mean {mean:.2f}, {100 * above:.1f} % above 16.81")
    assert abs(mean - 6.0) <= 1.0
    assert above <= 0.03


def test_refinement_against_cspice(world):
    """Noise-free data without light time, a start off by 1e-3 AU and 1e-5 AU/day."""
    arc = Arc(world, "main-belt", light_time=False, days=20.0, n=8)
    epoch = float(arc.t[3])
    truth = arc.truth_at(epoch)
    sigma = 0.5 * ARCSEC
    w = [[1 / sigma**2, 0.0, 0.0, 1 / sigma**2]] * len(arc.t)
    start = truth + np.array([1e-3, -1e-3, 1e-3, 1e-5, -1e-5, 1e-5])
    base = {"op": "refine", "state": list(start), "epoch": epoch, "gm": MU_SUN, "obs": arc.obs.tolist(),
            "t": list(arc.t), "ra": list(arc.ra), "dec": list(arc.dec), "w": w, "tolerance": 1e-9}
    (out,) = ask(world, [{**base, "max_iterations": 100}])
    assert out["converged"]
    k = out["iterations"]
    error = np.linalg.norm(np.array(out["state"][:3]) - truth[:3])
    (before,) = ask(world, [{**base, "max_iterations": k - 1}])
    print(f"refinement: {k} iterations, {error:.1e} AU from the truth")
    assert error <= 1e-9

    # J by central differences of CSPICE's angles at the state before the last
    # correction; the covariance is the inverse of J^T W J.
    x = np.array(before["state"])
    steps = np.array([STEP_POS] * 3 + [STEP_VEL] * 3)

    def predicted(y):
        out_ = []
        for i in range(len(arc.t)):
            ra_c, dec_c = angles(propagate(y, arc.t[i] - epoch)[:3] - arc.obs[i])
            out_ += [ra_c, dec_c]
        return np.array(out_)

    jac = np.zeros((2 * len(arc.t), 6))
    for j in range(6):
        e = np.zeros(6)
        e[j] = steps[j]
        d = predicted(x + e) - predicted(x - e)
        d[0::2] = [wrap(v) for v in d[0::2]]
        jac[:, j] = d / (2 * steps[j])
    jac[0::2] *= np.cos(arc.dec)[:, None]
    normal = jac.T @ jac / sigma**2
    expected = np.linalg.inv(normal)
    got = np.array(out["covariance"]).reshape(6, 6)
    scale = np.sqrt(np.outer(np.diag(expected), np.diag(expected)))
    worst = np.max(np.abs(got - expected) / scale)
    print(f"covariance against numpy: {worst:.1e} of sqrt(C_ii C_jj)")
    assert worst <= 1e-6


def test_light_time_refinement(world):
    """The Gauss triplet refined for light time on data made in heliocentric
    terms: the state at the emission time of the middle observation."""
    arc = Arc(world, "main-belt", light_time=True, days=20.0, n=5)
    triplet = [0, 2, 4]
    base = {"op": "light_time", "triplet": triplet, "t": list(arc.t), "ra": list(arc.ra), "dec": list(arc.dec),
            "obs": arc.obs.tolist(), "tolerance": 1e-12}
    refined, unrefined = ask(world, [{**base, "max_iterations": 50}, {**base, "max_iterations": 0}])
    t2 = arc.t[2]
    # The emission time of the middle observation, by CSPICE.
    tau = 0.0
    for _ in range(6):
        tau = np.linalg.norm(arc.truth_at(t2 - tau)[:3] - arc.obs[2]) / C_AU_PER_DAY
    truth = arc.truth_at(t2 - tau)
    error = np.linalg.norm(np.array(refined["refined"][:3]) - truth[:3])
    gauss_error = np.linalg.norm(np.array(refined["gauss"][:3]) - truth[:3])
    print(f"light time: Gauss {gauss_error:.1e} AU, refined {error:.1e} AU from the state at t2 - rho2/c")
    assert refined["epoch"] == t2
    assert error <= 1e-9
    assert unrefined["refined"] == unrefined["gauss"]


@pytest.mark.parametrize("with_covariance", [False, True])
def test_curvature_snr_against_numpy(world, with_covariance):
    arc = Arc(world, "main-belt", light_time=False, days=10.0, n=7)
    rng = np.random.default_rng(7)
    covs = []
    for _ in arc.t:
        if with_covariance:
            sa, sd, r = rng.uniform(0.2, 1.0) * ARCSEC, rng.uniform(0.2, 1.0) * ARCSEC, rng.uniform(-0.5, 0.5)
            covs.append([sa * sa, r * sa * sd, r * sa * sd, sd * sd])
        else:
            covs.append(None)
    sigma = 0.7 * ARCSEC
    (out,) = ask(world, [{"op": "snr", "ra": list(arc.ra), "dec": list(arc.dec), "cov": covs, "sigma": sigma}])

    def u(a, d):
        return np.array([math.cos(d) * math.cos(a), math.cos(d) * math.sin(a), math.sin(d)])

    normal = np.cross(u(arc.ra[0], arc.dec[0]), u(arc.ra[-1], arc.dec[-1]))
    n_hat = normal / np.linalg.norm(normal)
    total = 0.0
    for i in range(1, len(arc.t) - 1):
        a, d = arc.ra[i], arc.dec[i]
        # Derivatives along the sky-plane pair (RA cos Dec, Dec) of the sigmas.
        g = np.array([n_hat @ [-math.sin(a), math.cos(a), 0.0],
                      n_hat @ [-math.sin(d) * math.cos(a), -math.sin(d) * math.sin(a), math.cos(d)]])
        c = np.array(covs[i]).reshape(2, 2) if covs[i] is not None else sigma**2 * np.eye(2)
        total += (n_hat @ u(a, d)) ** 2 / (g @ c @ g)
    expected = math.sqrt(total / (len(arc.t) - 2))
    print(f"curvature S/N {out['snr']:.6g} against {expected:.6g}")
    # The deviations are sines of angles of 1e-5 to 1e-4 rad from dot products
    # of unit vectors (rounding 1e-16 absolute): 1e-11 relative each.
    assert out["snr"] == pytest.approx(expected, rel=1e-10)
