"""Evaluating trial orbits end to end on DE421 (through `fit_probe`): the
residual rows of a given orbit against CSPICE's astrometry of the engine's own
trajectory, the partials of the fit against central differences of fresh
predictions, and the linearised predictions about the state-transition cache.
"""

from __future__ import annotations

import numpy as np
import pytest
from scipy import stats

import fit_astrometry as fa

ARCSEC = np.radians(1.0 / 3600.0)
TIER = 1  # the basic force model: the benchmark's tier and the fastest real one


@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    f = fa.files(tmp_path_factory.mktemp("fit"))
    t = fa.epochs(100)
    obs = fa.observers(f, t)
    truths = {name: fa.astrometry(fa.truth_spk(f, name, obs, TIER), name, obs) for name in fa.ORBITS}
    return f, obs, truths


@pytest.mark.parametrize("name", list(fa.ORBITS))
def test_the_truth_scores_below_a_milliarcsecond(scene, name):
    f, obs, truths = scene
    angles = truths[name]
    # +1" on one RA cos(dec), by hand.
    shifted = angles.copy()
    shifted[37, 0] += ARCSEC / np.cos(shifted[37, 1])
    requests = [dict(op="evaluate", orbits=[fa.orbit(name, frame)], observers=obs,
                     obs=[[float(a), float(d), 0.5] for a, d in a_], config=dict(tier=TIER))
                for frame in (0, 1) for a_ in (angles, shifted)]
    answers = fa.fit_ask(f, requests)
    for frame, (plain, moved) in zip((0, 1), (answers[0:2], answers[2:4])):
        rows = np.array(plain["rows"], float)
        largest = np.max(np.abs(rows[:, :2]))
        print(f"{name} frame {frame}: largest residual {largest * 1e3:.3e} mas")
        assert largest < 1e-3, (frame, largest)
        # chi2 of sigma 0.5": (ra^2 + dec^2) / 0.25; the probability is the chi2(2) tail.
        chi2 = rows[:, 2]
        np.testing.assert_allclose(chi2, (rows[:, 0] ** 2 + rows[:, 1] ** 2) / 0.25, rtol=1e-12, atol=1e-300)
        np.testing.assert_allclose(rows[:, 3], stats.chi2.sf(chi2, 2), rtol=1e-13)
        m = np.array(moved["rows"], float)
        assert abs(m[37, 0] - 1.0) < 1e-3, m[37, 0]
        np.testing.assert_allclose(m[37, 3], stats.chi2.sf(m[37, 2], 2), rtol=1e-13)
        # The track block rotates the residual pair: its length is kept.
        np.testing.assert_allclose(np.hypot(m[37, 4], m[37, 5]), np.hypot(m[37, 0], m[37, 1]), rtol=1e-12)
        assert np.all(m[:, 6] == 1)


def test_two_orbits_or_a_keplerian_orbit_are_refused(scene):
    f, obs, truths = scene
    angles = truths["main_belt"][:3]
    two = fa.orbit("main_belt", 1)
    kepler = dict(fa.orbit("main_belt", 1), repr=1, elements=[2.6, 0.15, 0.1, 0.2, 0.3, 0.4])
    answers = fa.fit_ask(f, [dict(op="evaluate", orbits=o, observers=obs[:3],
                                  obs=[[float(a), float(d), 0.5] for a, d in angles], config=dict(tier=TIER))
                             for o in ([two, two], [kepler])])
    assert answers[0]["error"] == "orbits collection must contain exactly one orbit"
    assert answers[1]["error"] == "initial orbit must be Cartesian"
