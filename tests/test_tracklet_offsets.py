"""A tracklet displaced by a few times its noise on a near-Earth asteroid's
short arc (through `determine_probe`, the truth by the tests' independent
integrator, as in test_determine_one.py): the orbit bends to it with one of
its rows rejected or none, and only the tracklet's own offset against what
its noise and the covariance allow shows it. No such answer is graded
acceptable with the truth outside its 99.9 % region; the same arcs without
a displaced tracklet stay acceptable."""

from __future__ import annotations

import pytest

import determination_astrometry as da
from test_determine_one import CHI2_6_999, ask, distance2, parameters


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return da.files(tmp_path_factory.mktemp("tracklet_offsets"))


def arcs(files: da.Files) -> dict:
    """The near-Earth asteroid in tracklets of six, 0.5" noise: on ten nights
    four days apart, and on two (days 0 and 1) or three nights (days 0, 1 and
    3) with two tracklets a night 1.9 hours apart."""
    g = da.SPECS["near_earth"]
    first = da.T_MID - 0.4
    nights = {"ten nights": ("displaced_tracklet", 2399505,
                             tuple((da.T_MID - 15 + d, da.T_MID - 15 + d + 0.03, 6) for d in range(0, 40, 4))),
              "two nights": ("two_nights_displaced_tracklet", 2399506,
                             tuple((first + day + later, first + day + later + 0.03, 6)
                                   for day in (0.0, 1.0) for later in (0.0, 0.08))),
              "three nights": ("three_nights_displaced_tracklet", 2399507,
                               tuple((first + day + later, first + day + later + 0.03, 6)
                                     for day in (0.0, 1.0, 3.0) for later in (0.0, 0.08)))}
    return {label: da.scene(files, da.ArcSpec(name, target, da.T_MID, g.r_h, g.a, g.e, g.off, g.tilt, windows))
            for label, (name, target, windows) in nights.items()}


# (arc, tracklet moved 3" or None, noise seed): the first eight moved draws
# have the orbit bend to the moved tracklet (d^2 77 to 140, none or one of
# its rows rejected); the next two keep it whole and set the honest
# tracklet beside it aside (d^2 182 and 239: the answer that sets the moved
# one aside comes within noise of it once the rows both keep count); in
# the next, the moved tracklet is kept whole and half of the honest one
# beside it set aside (d^2 182: the rows set aside lie within noise of
# their kept siblings, and the honest tracklet as a whole lies off the bent
# orbit); in the last three, the rejection keeps two or three rows of the
# moved tracklet, those that noise brings nearest the orbit, and sets the
# others aside (d^2 26 to 31). The honest draws are graded acceptable.
DRAWS = (("ten nights", 0, 2), ("ten nights", 0, 10), ("two nights", 0, 0), ("two nights", 1, 4),
         ("two nights", 2, 5), ("two nights", 3, 21), ("three nights", 0, 47), ("three nights", 4, 42),
         ("ten nights", 0, 29), ("ten nights", 0, 262), ("ten nights", 0, 265),
         ("ten nights", 0, 140), ("ten nights", 9, 137), ("ten nights", 9, 140),
         ("ten nights", None, 0), ("two nights", None, 0), ("three nights", None, 0))


def test_a_tracklet_displaced_by_a_few_times_its_noise_is_never_graded_acceptable_far_from_the_truth(files):
    scenes = arcs(files)
    requests = []
    for arc, moved, seed in DRAWS:
        rows = list(range(6 * moved, 6 * moved + 6)) if moved is not None else []
        noisy = da.noisy(scenes[arc][1], seed, sigma=0.5, n_outliers=0, radar=False,
                         moved=(rows, 3.0) if rows else None)
        requests.append({"op": "determine", "ades": noisy.ades, "radar": False, "config": {}})
    for (arc, moved, seed), out in zip(DRAWS, ask(files, requests)):
        assert "error" not in out, (arc, moved, seed, out["error"])
        d2 = distance2(out, scenes[arc][0])
        acceptable = out["acceptability"]["fit_acceptable"]
        left_out = [i for i, r in enumerate(out["rows"]) if not r["selected"]]
        print(f"{arc}, tracklet {moved} moved 3\", seed {seed}: {parameters(out)} parameters, rows left out "
              f"{left_out}, d^2 {d2:.3g}, fit acceptable {acceptable}")
        assert parameters(out) == 6
        assert not (acceptable and d2 > CHI2_6_999), (arc, moved, seed, left_out, d2)
        if moved is None:
            assert acceptable and d2 < CHI2_6_999, (arc, seed, d2)
